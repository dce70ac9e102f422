#pragma once

// The user name is kept between runs in ".vorn-username" in the working
// directory: the name's bytes exactly, nothing added.
inline constexpr char kUsernameFile[] = ".vorn-username";

// Stores options.MessageSender as the user name, replacing the file's content
// in place (an existing file keeps its mode; a new one gets 0644) and logs
// the confirmation. A file that cannot be opened or fully written is a fatal
// log line naming the operation, the file and the system's reason.
void createUsernameFile();

// Loads the stored name into options.MessageSender, byte for byte. A missing,
// unreadable or empty file, anything but a regular file, and a file of more
// than 64 KiB end the run with the hint to set a name first; it never waits.
void readUsernameFile();
