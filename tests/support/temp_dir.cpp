// TempDir and small file helpers for tests.
#include "temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vembra-test-XXXXXX";
  // mkdtemp replaces the X's inside tmpl, so path_ can be set only afterwards. An empty TMPDIR
  // counts as unset.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal in ec, which is ignored, rather than throwing
  // from a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(std::string_view name) const { return path_ + "/" + std::string(name); }

namespace {
void writeMode(const std::string& path, std::string_view content, std::ios::openmode mode) {
  std::ofstream out(path, std::ios::binary | mode);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closed before the check, because buffered data may reach the file only here and a full disk
  // would otherwise go unnoticed.
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}
}  // namespace

void WriteFile(const std::string& path, std::string_view content) {
  writeMode(path, content, std::ios::trunc);
}

void AppendFile(const std::string& path, std::string_view content) {
  writeMode(path, content, std::ios::app);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that is empty or did not open inserts no characters; that only sets a fail bit on ss,
  // and the result is an empty string.
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testsupport
