// Text taken from traces (host names, URIs, SQL, messages) made safe to print on a terminal:
// a request can carry any bytes, and printed raw, ESC and the other control characters would
// let it clear the screen, retitle the window or write the clipboard (OSC 52) of whoever runs
// the tools.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Appends s with every control character made visible: C0 (U+0000-U+001F), DEL and C1
// (U+0080-U+009F) as \t, \n, \r or \xNN (C1 as \u0080...), and bytes that are not part of
// valid UTF-8 as \xNN, since some terminals take a lone 0x9B for CSI. Everything else,
// including multi-byte characters, is copied as it is.
void AppendTermSafe(std::string& out, std::string_view s);
std::string TermSafe(std::string_view s);

}  // namespace base
