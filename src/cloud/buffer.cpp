// The cloud buffer's files.
#include "cloud/buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include "base/fd.h"

namespace cloud {

namespace fs = std::filesystem;

// Creates dir with its missing parents; only that failure is an error. A zero or negative maxBytes
// selects kDefaultMaxBytes, so the cap cannot be turned off this way.
base::Result<std::unique_ptr<CloudBuffer>> CloudBuffer::New(const std::string& dir,
                                                            int64_t maxBytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Error::FromErrno(fmt::format("mkdir {}", dir), ec.value());
  ::chmod(dir.c_str(), 0750);  // best effort: the directory may belong to someone else
  if (maxBytes <= 0) maxBytes = kDefaultMaxBytes;
  return std::unique_ptr<CloudBuffer>(new CloudBuffer(dir, maxBytes));
}

// Only the last path component of name is used: "x/a.json" gives dir_/a.json, so directories named
// in it are ignored.
std::string CloudBuffer::pathOf(const std::string& name) const {
  return dir_ + "/" + fs::path(name).filename().string();
}

// Writes body to a ".tmp" file and renames it into place. listLocked takes only names ending in
// ".json", so a half-written file is never listed, counted or trimmed.
base::Status CloudBuffer::Store(const std::string& kind, const std::string& batchID,
                                const std::string& body) {
  std::lock_guard lk(mu_);
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // Each name gets a larger number than the last, even when the clock stands still or steps back:
  // with lastNs_ 1000 and a clock reading of 990, ns becomes 1001.
  ns = std::max(ns, lastNs_ + 1);
  lastNs_ = ns;
  const std::string id = batchID.rfind("b_", 0) == 0 ? batchID.substr(2) : batchID;
  // The zero-padded 20 digits make the order by name the order of storing, which trimLocked needs
  // to find the oldest file.
  const std::string name = fmt::format("{:020d}-{}-{}.json", ns, kind, id);
  const std::string path = pathOf(name), tmp = path + ".tmp";

  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
  if (!fd.valid()) return base::Error::FromErrno(fmt::format("open {}", tmp), errno);
  size_t off = 0;
  // write may take only part of the data, so the loop goes on from off. A result of 0 is reported
  // as EIO, since errno is not set then.
  while (off < body.size()) {
    const ssize_t n = ::write(fd.get(), body.data() + off, body.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::unlink(tmp.c_str());  // a partial file is never left behind
      return base::Error::FromErrno(fmt::format("write {}", tmp), e);
    }
    off += static_cast<size_t>(n);
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Error::FromErrno(fmt::format("rename {}", tmp), e);
  }
  // Runs after the rename, so the new file counts towards the cap and can itself be removed.
  trimLocked();
  return base::OkStatus();
}

// The caller holds mu_. A directory that cannot be read gives an empty or shortened list, not an
// error.
std::vector<bufferedFile> CloudBuffer::listLocked() {
  std::vector<bufferedFile> out;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // The length test comes first because size() - 5 would wrap around for a shorter name.
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({name, name.find("-traces-") != std::string::npos ? "traces" : "aggregates",
                   static_cast<int64_t>(st.st_size)});
  }
  std::sort(out.begin(), out.end(),
            [](const bufferedFile& a, const bufferedFile& b) { return a.Name < b.Name; });
  return out;
}

// Removes trace files, oldest first, until the total fits maxBytes_. Aggregates count towards the
// total but stay, so the directory can remain above the cap.
void CloudBuffer::trimLocked() {
  auto files = listLocked();
  int64_t sum = 0;
  for (const auto& f : files) sum += f.Size;
  for (const auto& f : files) {
    if (sum <= maxBytes_) break;
    if (f.Kind != "traces") continue;  // minutes are never given up to the cap
    // The traces are counted before the unlink because their number is found only in the body.
    if (auto body = Read(f.Name)) dropped_ += countTraces(*body);
    if (::unlink(pathOf(f.Name).c_str()) == 0) sum -= f.Size;
  }
}

std::vector<bufferedFile> CloudBuffer::List() {
  std::lock_guard lk(mu_);
  return listLocked();
}

// Takes no lock, so trimLocked can call it while holding mu_.
base::Result<std::string> CloudBuffer::Read(const std::string& name) const {
  const std::string path = pathOf(name);
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Error::FromErrno(fmt::format("open {}", path), errno);
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::FromErrno(fmt::format("read {}", path), errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void CloudBuffer::Remove(const std::string& name) const { ::unlink(pathOf(name).c_str()); }

std::pair<int, int64_t> CloudBuffer::Stats() {
  std::lock_guard lk(mu_);
  int n = 0;
  int64_t bytes = 0;
  for (const auto& f : listLocked()) n++, bytes += f.Size;
  return {n, bytes};
}

// Returns the count and resets it under one lock, so no dropped trace is reported twice.
int64_t CloudBuffer::TakeDropped() {
  std::lock_guard lk(mu_);
  return std::exchange(dropped_, 0);
}

// Returns nullopt for invalid JSON or a missing "traces" array; an empty array gives an empty
// vector instead. Each trace comes back as compact JSON text of its own.
std::optional<std::vector<std::string>> tracesOf(const std::string& body) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(body).get(doc)) return std::nullopt;
  simdjson::dom::array arr;
  if (doc["traces"].get_array().get(arr)) return std::nullopt;
  std::vector<std::string> out;
  for (simdjson::dom::element e : arr) out.push_back(simdjson::minify(e));
  return out;
}

int64_t countTraces(const std::string& body) {
  auto t = tracesOf(body);
  return t ? static_cast<int64_t>(t->size()) : 0;
}

}  // namespace cloud
