#pragma once

#include <string>
#include <string_view>

namespace morvalen::utils {

// Text from the service or a file made safe to print on a terminal: C0
// control characters, DEL, C1 control characters, the line and paragraph
// separators (U+2028, U+2029) and the bidirectional controls (U+202A-U+202E,
// U+2066-U+2069) are shown as escapes ("\x1b", "\x7f", "\u009b", "\u202e")
// instead of being sent raw, so that a project or transaction name cannot
// move the cursor, retitle the window, reorder or hide text.
// A byte 0x80-0x9f that is not part of valid UTF-8 is shown as "\x9b" too,
// since 8-bit terminals read it as a C1 control. Everything else, other
// non-ASCII text included, stays as it is. Line feeds are kept only for
// texts that span several lines by design.
enum class LineFeeds { Escape, Keep };
std::string ForTerminal(std::string_view text, LineFeeds lineFeeds = LineFeeds::Escape);

}  // namespace morvalen::utils
