// Pieces of the configuration reader that only its own code and tests use.
#pragma once

#include <string>
#include <string_view>

namespace config {

// The value with a trailing "# comment" removed (and then trimmed); a "#" inside double quotes,
// where a backslash escapes the next character, does not start a comment.
std::string stripInlineComment(std::string_view value);

}  // namespace config
