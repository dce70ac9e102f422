#pragma once

#include "wire/message.h"

// Appends the message text and a newline to "<Username>.messages.log" in the
// working directory, opening and closing the file for this one line. A
// username holding "/" or a NUL byte is refused. Failures are reported on the
// console log; the caller learns nothing.
void appendMessage(MessageEvent message);
