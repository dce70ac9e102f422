#pragma once

// Posts options.MessageContent, signed with options.MessageSender, to the
// message server at options.MessageServerEndpoint and reports the reply on
// the console log. A request that fails, or a reply body that cannot be read,
// is a fatal log line.
void sendMessage();
