#pragma once

#include <cstddef>
#include <shared_mutex>
#include <vector>

#include "wire/message.h"

// Appends the message text and a newline to "<Username>.messages.log" in the
// working directory, opening and closing the file for this one line. A
// username holding "/" or a NUL byte is refused. Failures are reported on the
// console log; the caller learns nothing.
//
// A line that could be written only in part (a full disk) stays as it is;
// the next message stored in that file by this process starts on a line of
// its own, so the fragment never joins it. The file is known by its device
// and inode, not by its name: a file that takes the name after the torn one
// was renamed or removed starts with its first line.
void appendMessage(MessageEvent message);

// Stores `count` messages as appendMessage would store them one after
// another, in this order, and logs the same lines in the same order; the
// messages for one file are written with one open, one write and one close.
// The texts are left as they were.
void appendMessages(MessageEvent* messages, std::size_t count);

// As appendMessages, for a thread that must not wait for a file (one that
// serves connections): only the messages for regular files that open at
// once, whose turn no other thread has, are stored. The indexes of the
// others go to `left`, in order, for a storing thread; nothing is logged
// for them. The descriptor in reserve is not used.
void appendMessagesWithoutWaiting(MessageEvent* messages, std::size_t count, std::vector<std::size_t>& left);

// Takes a descriptor for this thread to keep in reserve. When the process has
// no other free, appendMessage gives it up for the open of the file and takes
// it back afterwards, so that a server whose connections hold every other
// descriptor still stores what it answered. A thread that stores messages
// calls this when it starts; calling it again is harmless.
void reserveDescriptor();

// A call outside the storing threads that makes a descriptor (the listener's
// accept) holds this shared while it makes it, taken with try_to_lock. A
// storing thread that gives up its descriptor in reserve for an open holds
// it alone from the close of the reserve to the open, and again from the
// close of the file to taking the reserve back, so that nothing else takes
// the number it frees. One that is refused waits a while and tries again: a
// storing thread's open may take long (a FIFO waits for its reader).
std::shared_mutex& reserveTurn();
