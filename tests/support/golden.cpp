// Golden file comparison with a readable report of the first difference.
#include "golden.h"

#include <cstdlib>

#include "base/quote.h"
#include "temp_dir.h"

namespace testsupport {
namespace {

// Each line keeps its line break, so a missing final newline shows up as a difference: "a\nb"
// gives "a\n" and "b". Empty text gives no lines.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(s.substr(start, nl + 1 - start));
  }
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

}  // namespace

::testing::AssertionResult MatchesGolden(const std::string& dir, const std::string& name,
                                         const std::string& actual) {
  const std::string path = dir + "/" + name;
  const char* update = std::getenv("VEMBRA_UPDATE_GOLDEN");
  // Only the exact value 1 rewrites, and then nothing is compared, so the assertion succeeds
  // whatever the output is.
  if (update != nullptr && std::string(update) == "1") {
    WriteFile(path, actual);
    return ::testing::AssertionSuccess() << "rewrote " << path;
  }
  const std::string want = ReadFile(path);
  if (want == actual) return ::testing::AssertionSuccess();
  const auto a = splitLines(actual);
  const auto w = splitLines(want);
  size_t i = 0;
  while (i < a.size() && i < w.size() && a[i] == w[i]) ++i;
  auto line = [](const std::vector<std::string>& v, size_t k) {
    return k < v.size() ? base::Quote(v[k]) : std::string("(end of output)");
  };
  return ::testing::AssertionFailure()
         << "output differs from " << path << " at line " << i + 1 << "\n  want: " << line(w, i)
         << "\n  got:  " << line(a, i)
         << "\n(run with VEMBRA_UPDATE_GOLDEN=1 to rewrite the file, then review the diff)";
}

}  // namespace testsupport
