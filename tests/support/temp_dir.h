// A scratch directory for one test, removed with everything in it when the test ends.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
 public:
  TempDir();  // under $TMPDIR (or /tmp); aborts the test binary when that fails
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(std::string_view name) const;

 private:
  std::string path_;
};

// Writes content to path, replacing the file; aborts when that fails.
void WriteFile(const std::string& path, std::string_view content);
// Appends content to path.
void AppendFile(const std::string& path, std::string_view content);
// The whole file, or empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace testsupport
