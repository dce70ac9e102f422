#pragma once

#include <string_view>
#include <utility>

// One header line of a request head as the parser read it: its name and its
// value, views into the parser's own copy of the head.
using HeaderField = std::pair<std::string_view, std::string_view>;
