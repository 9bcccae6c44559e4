// Double-quoted text with escapes, for messages that show a value verbatim ("%q").
#pragma once

#include <string>
#include <string_view>

namespace base {

// Wraps s in double quotes, escaping quotes, backslashes, control characters (\n, \t, \x01,
// \u00a0...) and bytes that are not valid UTF-8 (\xff). Printable UTF-8 is kept as is.
std::string Quote(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets len, or returns -1 with
// len 1 for an invalid byte. Overlong forms and surrogates are invalid.
int DecodeUTF8(std::string_view s, size_t i, size_t& len);

}  // namespace base
