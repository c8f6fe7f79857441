// Making text from elsewhere safe to print on a terminal: control characters
// shown in caret notation, or (for log lines a user's own code wrote) colour
// sequences kept and every other control sequence dropped. Nothing here
// writes; the results are what a terminal would show.
#pragma once

#include <string>
#include <string_view>

namespace lib::term {

// Every C0 control character but tab and line feed, DEL, and every C1
// control (U+0080-U+009F, and lone bytes 0x80-0x9F) in caret notation:
// ESC -> "^[", NUL -> "^@", DEL -> "^?", CSI (U+009B) -> "M-^[". Other text,
// invalid UTF-8 included, is kept byte for byte.
std::string caretNotation(std::string_view s);

// Keeps SGR sequences ("\x1b[...m", colours and styles) and tab and line
// feed; drops every other escape sequence (cursor moves, clears, titles,
// hyperlinks) whole, and shows the remaining control characters in caret
// notation.
std::string keepColours(std::string_view s);

// True when caretNotation would change s (a fast path for the common case).
bool hasControls(std::string_view s);

}  // namespace lib::term
