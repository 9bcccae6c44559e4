// The buffer's files.
#include "spool/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>

#include "base/fd.h"
#include "base/log.h"
#include "base/quote.h"

namespace spool {

namespace fs = std::filesystem;

namespace {

// Buffers request bodies as files in one directory until a caller removes them. Store writes under
// a temporary name, renames to one whose leading time makes name order the write order, then trims
// old traces files to the byte cap. Listing judges entries by name and file type, Read also by
// content, and both pass what does not belong to setAside, which moves it to a subdirectory or,
// failing that, remembers it as ignored. mu_ covers storing, listing and trimming; asideMu_ covers
// the ignored names and may be taken while mu_ is held, not the reverse.
constexpr char kRejectedDir[] = "rejected";

// The kinds of body the buffer holds, each with the list its body must carry. A kind stored
// here needs a row: files of other kinds are not the buffer's and are set aside.
struct bodyKind {
  std::string_view kind, list;
};
// An aggregates body carries its list under "minutes", so kind and list can differ. trimLocked
// gives up only "traces"; a kind added here is kept regardless of the cap unless that test changes
// too.
constexpr bodyKind kKinds[] = {{"traces", "traces"}, {"aggregates", "minutes"}};

// The pointer goes into the static table, so it stays valid and callers may keep it; nullptr means
// an unknown kind.
const bodyKind* kindNamed(std::string_view kind) {
  for (const bodyKind& k : kKinds)
    if (k.kind == kind) return &k;
  return nullptr;
}

// The kind of a name Store makes, "<20 digits>-<kind>-<id>.json" with an id of letters, digits,
// "-" and "_"; nullptr for any other name.
const bodyKind* kindOfName(std::string_view name) {
  constexpr size_t kDigits = 20;
  constexpr std::string_view kExt = ".json";
  // At least one character must stand between the digits' dash and the extension (27 in all),
  // which also keeps the index and substr arithmetic below from running past the name.
  if (name.size() <= kDigits + 1 + kExt.size() || !name.ends_with(kExt)) return nullptr;
  for (size_t i = 0; i < kDigits; i++)
    if (name[i] < '0' || name[i] > '9') return nullptr;
  if (name[kDigits] != '-') return nullptr;
  std::string_view rest = name.substr(kDigits + 1, name.size() - kDigits - 1 - kExt.size());
  // Splits at the first dash, so the id may hold dashes but a kind may not: "traces-a-b" gives
  // kind "traces" and id "a-b".
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return nullptr;
  const std::string_view id = rest.substr(dash + 1);
  if (id.empty()) return nullptr;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '-' || c == '_';
    if (!ok) return nullptr;
  }
  return kindNamed(rest.substr(0, dash));
}

// Whether body is what Store writes for kind: a JSON object carrying the kind's list.
bool bodyParses(const std::string& body, const bodyKind& kind) {
  // simdjson's get returns an error code, so a true result means failure. An empty list passes; a
  // missing one, or a value that is not an array, does not.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(body).get(doc)) return false;
  simdjson::dom::object obj;
  if (doc.get_object().get(obj)) return false;
  simdjson::dom::array list;
  return !obj[kind.list].get_array().get(list);
}

// Wording for log lines and errors. Callers have already ruled out a regular file, so what is left
// at the end is a block or character device.
const char* fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device";
}

}  // namespace

namespace {

// mkdir -p with mode 0750 for the directories it creates; the mode of one that exists is not
// ours to change (it may be shared, or belong to another user).
base::Status makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::OkStatus();
    return base::Error(fmt::format("mkdir {}: not a directory", dir));
  }
  // Creates each prefix in turn: "/a/b" tries "/a", then "/a/b" once find returns npos. The search
  // starts at 1 to step over a leading slash, and prefixes ending in a slash, as from "a//b" or
  // "a/b/", are skipped.
  for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    const std::string part = dir.substr(0, at);
    if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), 0750) != 0 &&
        errno != EEXIST) {
      return base::Error::FromErrno(fmt::format("mkdir {}", part), errno);
    }
    if (at == std::string::npos) break;
  }
  // EEXIST was accepted above even when the existing entry is a plain file, so the final path is
  // checked once more.
  if (::stat(dir.c_str(), &st) != 0) return base::Error::FromErrno(fmt::format("mkdir {}", dir), errno);
  if (!S_ISDIR(st.st_mode)) return base::Error(fmt::format("mkdir {}: not a directory", dir));
  return base::OkStatus();
}

}  // namespace

base::Result<std::unique_ptr<Spool>> Spool::New(const std::string& dir, int64_t maxBytes,
                                                std::string logPrefix) {
  if (auto s = makeDirs(dir); !s) return std::move(s).Err();
  if (maxBytes <= 0) maxBytes = kDefaultMaxBytes;
  return std::unique_ptr<Spool>(new Spool(dir, maxBytes, std::move(logPrefix)));
}

// Only the last component of name is used, so "../x/y.json" becomes "y.json" inside dir_ and a
// caller's name cannot lead out of the buffer.
std::string Spool::pathOf(const std::string& name) const {
  return dir_ + "/" + fs::path(name).filename().string();
}

base::Status Spool::Store(const std::string& kind, const std::string& batchID,
                                const std::string& body) {
  if (kindNamed(kind) == nullptr) return base::Error(fmt::format("buffer: unknown kind {}", base::Quote(kind)));
  std::lock_guard lk(mu_);
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // Keeps names strictly increasing within this object even when the clock stands still or steps
  // back: with lastNs_ 1000 and a clock reading of 990, the file gets 1001.
  ns = std::max(ns, lastNs_ + 1);
  lastNs_ = ns;
  // A leading "b_" is dropped, so "b_42" is stored as "42". What remains must be non-empty and
  // hold only letters, digits, "-" and "_", or kindOfName will not recognise the file.
  const std::string id = batchID.rfind("b_", 0) == 0 ? batchID.substr(2) : batchID;
  // An int64_t has at most 19 digits, so padding to 20 gives every name the same width and sorting
  // by text equals sorting by time.
  const std::string name = fmt::format("{:020d}-{}-{}.json", ns, kind, id);
  const std::string path = pathOf(name), tmp = path + ".tmp";

  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
  if (!fd.valid()) return base::Error::FromErrno(fmt::format("open {}", tmp), errno);
  size_t off = 0;
  while (off < body.size()) {
    const ssize_t n = ::write(fd.get(), body.data() + off, body.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so it is reported as EIO rather than retried
      // forever. The value is saved before unlink can overwrite errno.
      const int e = n < 0 ? errno : EIO;
      ::unlink(tmp.c_str());  // a partial file is never left behind
      return base::Error::FromErrno(fmt::format("write {}", tmp), e);
    }
    off += static_cast<size_t>(n);
  }
  fd.reset();
  // Until this rename the file ends in ".tmp", which listLocked skips, so a half-written body is
  // never listed.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Error::FromErrno(fmt::format("rename {}", tmp), e);
  }
  // The new file counts towards the cap as well. If older traces files do not free enough, it is
  // given up itself and Store still reports success.
  trimLocked();
  return base::OkStatus();
}

// The caller holds mu_. Returns the buffer's own files, oldest first, and an empty list when the
// directory cannot be opened.
std::vector<bufferedFile> Spool::listLocked() {
  std::vector<bufferedFile> out;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec), end;
  if (ec) return out;
  // Moving entries while the iterator is still walking the directory could disturb the walk, so
  // they are only collected here.
  std::vector<std::pair<std::string, std::string>> foreign;  // set aside after the walk
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.ends_with(".tmp") || name == kRejectedDir || ignored(name)) continue;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link to a regular file still counts as
    // foreign.
    if (::lstat(it->path().c_str(), &st) != 0) continue;  // gone meanwhile
    const bodyKind* kind = kindOfName(name);
    if (!S_ISREG(st.st_mode)) {
      foreign.emplace_back(name, fmt::format("not a regular file ({})", fileKind(st.st_mode)));
    } else if (kind == nullptr) {
      foreign.emplace_back(name, "not a name the buffer writes");
    } else {
      out.push_back({name, std::string(kind->kind), static_cast<int64_t>(st.st_size)});
    }
  }
  for (const auto& [name, reason] : foreign) setAside(name, reason);
  std::sort(out.begin(), out.end(),
            [](const bufferedFile& a, const bufferedFile& b) { return a.Name < b.Name; });
  return out;
}

bool Spool::ignored(const std::string& name) const {
  std::lock_guard lk(asideMu_);
  return ignored_.count(name) != 0;
}

void Spool::setAside(const std::string& name, const std::string& reason) const {
  std::lock_guard lk(asideMu_);
  // Looks at the set directly, because ignored() would lock asideMu_ a second time. A name already
  // in it has been logged and is not tried again.
  if (ignored_.count(name) != 0) return;
  const std::string rejected = dir_ + "/" + kRejectedDir;
  auto moveAside = [&]() -> base::Status {
    if (::mkdir(rejected.c_str(), 0750) != 0 && errno != EEXIST)
      return base::Error::FromErrno(fmt::format("mkdir {}", rejected), errno);
    struct stat st {};
    if (::lstat(rejected.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return base::Error(fmt::format("{} is not a directory", rejected));
    // A name set aside before keeps its file; the newer one gets a number.
    std::string target = rejected + "/" + name;
    // With "x" and "x.1" taken the file becomes "x.2"; suffixes up to 1000 are tried. rename would
    // silently replace an existing file, hence the search for a free name first.
    for (int i = 1; ::lstat(target.c_str(), &st) == 0; i++) {
      if (i > 1000) return base::Error(fmt::format("{} is taken", target));
      target = fmt::format("{}/{}.{}", rejected, name, i);
    }
    if (::rename(pathOf(name).c_str(), target.c_str()) != 0)
      return base::Error::FromErrno(fmt::format("rename to {}", target), errno);
    return base::OkStatus();
  };
  if (auto st = moveAside(); !st) {
    // Remembering the name keeps later listings from retrying and logging it each time. The set
    // lives in memory, so a new Spool tries the move again.
    ignored_.insert(name);
    base::Log("{}: buffer: {} ignored, never sent ({}); cannot move it aside: {}",
              logPrefix_, base::Quote(name), reason, st.Err().Message());
    return;
  }
  base::Log("{}: buffer: {} moved to {}, never sent ({})", logPrefix_, base::Quote(name), rejected,
            reason);
}

// Deletes the oldest traces files until the sum is within the cap; the caller holds mu_. With a
// cap of 100 and traces 60, aggregates 30, traces 40, the sum of 130 falls to 70 after the first
// file and the loop stops.
void Spool::trimLocked() {
  auto files = listLocked();
  int64_t sum = 0;
  for (const auto& f : files) sum += f.Size;
  for (const auto& f : files) {
    if (sum <= maxBytes_) break;
    if (f.Kind != "traces") continue;  // minutes are never given up to the cap
    auto body = Read(f.Name);
    if (body) {
      dropped_ += countTraces(*body);
    } else if (struct stat st {}; ::lstat(pathOf(f.Name).c_str(), &st) != 0 || ignored(f.Name)) {
      sum -= f.Size;  // set aside (or ignored) by Read: not the buffer's any more
      continue;
    }
    // Also reached when the file is still there but could not be read; it is then deleted without
    // adding to dropped_, its number of traces being unknown. If unlink fails the sum stays, and
    // the next file is tried.
    if (::unlink(pathOf(f.Name).c_str()) == 0) sum -= f.Size;
  }
}

std::vector<bufferedFile> Spool::List() {
  std::lock_guard lk(mu_);
  return listLocked();
}

// Does not take mu_, which lets trimLocked call it with that lock held. A failed check of type or
// content also sets the file aside, so a read can move it out of the buffer.
base::Result<std::string> Spool::Read(const std::string& name) const {
  const std::string base = fs::path(name).filename().string();
  const std::string path = pathOf(name);
  const bodyKind* kind = kindOfName(base);
  if (kind == nullptr || ignored(base))
    return base::Error(fmt::format("{}: not a buffer file", path), base::ErrorKind::kNotFound);
  // A link or a FIFO planted under a buffer name is neither followed nor waited on.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    // O_NOFOLLOW makes open fail on a link, and a socket cannot be opened either, so the type is
    // looked up here to tell a foreign entry from a plain open error. errno is saved before lstat
    // can change it.
    const int e = errno;
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0 && !S_ISREG(lst.st_mode)) {
      const std::string reason = fmt::format("not a regular file ({})", fileKind(lst.st_mode));
      setAside(base, reason);
      return base::Error(fmt::format("{}: {}", path, reason));
    }
    return base::Error::FromErrno(fmt::format("open {}", path), e);
  }
  struct stat st {};
  // Checks the opened descriptor rather than the path, so the answer holds for the very file being
  // read. A FIFO gets this far, since O_NONBLOCK lets it open without a writer.
  if (::fstat(fd.get(), &st) != 0) return base::Error::FromErrno(fmt::format("stat {}", path), errno);
  if (!S_ISREG(st.st_mode)) {
    const std::string reason = fmt::format("not a regular file ({})", fileKind(st.st_mode));
    setAside(base, reason);
    return base::Error(fmt::format("{}: {}", path, reason));
  }
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::FromErrno(fmt::format("read {}", path), errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (!bodyParses(out, *kind)) {
    const std::string reason = fmt::format("does not parse as {} JSON", kind->kind);
    setAside(base, reason);
    return base::Error(fmt::format("{}: {}", path, reason), base::ErrorKind::kCorruption);
  }
  return out;
}

void Spool::Remove(const std::string& name) const {
  // A foreign entry that could not be moved aside is left where it is, as its log line says.
  if (!ignored(fs::path(name).filename().string())) ::unlink(pathOf(name).c_str());
}

// Goes through the same listing, so asking for the numbers can also set foreign entries aside.
std::pair<int, int64_t> Spool::Stats() {
  std::lock_guard lk(mu_);
  int n = 0;
  int64_t bytes = 0;
  for (const auto& f : listLocked()) n++, bytes += f.Size;
  return {n, bytes};
}

// Hands out the traces given up to the cap since the last call and resets the count, so each is
// reported once.
int64_t Spool::TakeDropped() {
  std::lock_guard lk(mu_);
  return std::exchange(dropped_, 0);
}

// Returns each trace as its own minified JSON text, copied out because the parsed elements die
// with the parser. nullopt means unparsable or without a "traces" array; an empty array gives an
// empty vector.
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

}  // namespace spool
