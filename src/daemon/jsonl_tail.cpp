// Following the extension's JSONL file across restarts, truncation and rotation, with the read
// position kept in a small state file.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/json_writer.h"
#include "base/line_reader.h"
#include "base/log.h"
#include "base/stop_wait.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "daemon/daemon.h"
#include "intake/trace_json.h"

namespace collector {

using namespace std::chrono_literals;

namespace {

constexpr size_t kReadBuffer = 256 * 1024;
// A longer line cannot be a trace the extension meant to write; it is skipped, not buffered.
constexpr size_t kMaxLine = 64 * 1024 * 1024;
// After a line longer than this, the memory it made the reader and the decoder grow to is
// given back, so that one odd line does not set the daemon's size for good.
constexpr size_t kLongLine = 1024 * 1024;
constexpr auto kSaveEvery = 10s;
// How much of the file's beginning identifies it in the state file. An inode can be reused by
// a new file once the old one is deleted; the first bytes of a file that is only appended to
// never change, so they tell the two apart.
constexpr int64_t kHeadBytes = 4096;

// FNV-1a over the first n bytes of the file (n is at most kHeadBytes); nullopt when they
// cannot all be read.
std::optional<uint64_t> headSum(int fd, int64_t n) {
  char buf[kHeadBytes];
  int64_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf + got, static_cast<size_t>(n - got), got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    got += r;
  }
  // This basis is not FNV's usual one (a digit short), but saved states hold sums made with
  // it: changing it would make every tailed file look replaced after an upgrade.
  constexpr uint64_t kStateBasis = 1469598103934665603ULL;
  return base::Fnv1a64(std::string_view(buf, static_cast<size_t>(n)), kStateBasis);
}

// Opens the JSONL file without blocking (a FIFO planted at the path would block open for
// ever) and accepts only a regular file: a FIFO, a device such as /dev/zero behind a link, or
// a directory would block, spin or fail in the reading loop.
base::Result<base::UniqueFd> openJSONL(const std::string& path, struct stat* sb) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Error::FromErrno("open " + path, errno);
  base::UniqueFd owned(fd);
  if (::fstat(fd, sb) != 0) return base::Wrap("stat", base::ErrnoError(errno));
  if (!S_ISREG(sb->st_mode)) {
    return base::Error(fmt::format("open {}: not a regular file (refusing to read it)", path),
                       base::ErrorKind::kInvalidArgument);
  }
  return owned;
}

}  // namespace

DaemonState Daemon::loadState() const {
  DaemonState state;
  simdjson::padded_string json;
  if (simdjson::padded_string::load(cfg_.StateFile).get(json)) return state;
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  if (parser.iterate(json).get(doc)) return state;
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj)) return state;
  // Fields decoded before an error are kept, as a partial state is still the best guess.
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) break;
    auto value = field.value();
    if (key == "offset") {
      if (value.get_int64().get(state.Offset)) break;
    } else if (key == "inode") {
      if (value.get_uint64().get(state.Inode)) break;
    } else if (key == "last_read") {
      if (value.get_int64().get(state.LastRead)) break;
    } else if (key == "head_len") {
      if (value.get_int64().get(state.HeadLen)) break;
    } else if (key == "head_sum") {
      if (value.get_uint64().get(state.HeadSum)) break;
    }
  }
  return state;
}

void Daemon::saveState(int64_t offset, uint64_t inode) const {
  std::string json;
  base::JsonWriter w(json);
  w.BeginObject();
  w.Key("offset"), w.Int(offset);
  w.Key("inode"), w.Uint(inode);
  w.Key("last_read"), w.Int(clock_->NowUnix());
  {
    std::lock_guard lock(headMu_);
    if (head_.Inode == inode && head_.Len > 0) {
      w.Key("head_len"), w.Int(head_.Len);
      w.Key("head_sum"), w.Uint(head_.Sum);
    }
  }
  w.EndObject();

  const std::filesystem::path path(cfg_.StateFile);
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (!ec) ::chmod(path.parent_path().c_str(), 0755);
  }
  // Written beside the target and renamed over it, so a crash never leaves half a state.
  const std::string tmp = cfg_.StateFile + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool ok = ::write(fd, json.data(), json.size()) == static_cast<ssize_t>(json.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), cfg_.StateFile.c_str()) != 0) ::unlink(tmp.c_str());
}

base::Status Daemon::tailJSONL(std::stop_token st) {
  const std::string& path = cfg_.JSONLPath;
  struct stat sb {};
  auto opened = openJSONL(path, &sb);  // "open PATH: <cause>", cause testable
  if (!opened) {
    // Kept for the health answer unless the file is simply not there yet.
    inputs_.Opened(path, &opened.Err());
    return std::move(opened).Err();
  }
  inputs_.Opened(path, nullptr);
  const base::UniqueFd fd = std::move(*opened);
  const uint64_t inode = sb.st_ino;
  const int64_t size = sb.st_size;

  const DaemonState state = loadState();
  // The head of this file, as far as it exists yet; the state file keeps it so that the next
  // start can tell this file from another one that got the same inode.
  auto noteHead = [&](int64_t fileSize) {
    const int64_t len = std::min(fileSize, kHeadBytes);
    {
      std::lock_guard lock(headMu_);
      if (head_.Inode == inode && head_.Len >= len) return;
    }
    if (len <= 0) return;
    if (auto sum = headSum(fd.get(), len)) {
      std::lock_guard lock(headMu_);
      head_ = {inode, len, *sum};
    }
  };
  bool sameFile = state.Inode == inode;
  // A shorter file is reported as truncated below; a head that differs means another file.
  if (sameFile && state.HeadLen > 0 && size >= state.Offset) {
    const auto sum = state.HeadLen <= kHeadBytes && state.HeadLen <= size
                         ? headSum(fd.get(), state.HeadLen)
                         : std::nullopt;
    if (!sum || *sum != state.HeadSum) {
      base::Log("JSONL file {} is not the one the saved position belongs to (inode {} reused) — "
                "reading from start",
                path, inode);
      sameFile = false;
    }
  }
  {
    std::lock_guard lock(headMu_);
    head_ = {};
  }
  noteHead(size);
  int64_t start = 0;
  if (sameFile && state.Offset > 0) {
    if (size < state.Offset) {
      base::Log("JSONL truncated ({}→{}) — reading from start", state.Offset, size);
    } else {
      start = state.Offset;
      base::Log("Resumed JSONL from offset {}", start);
    }
  } else if (state.Inode != 0 && state.Inode != inode) {
    base::Log("JSONL rotated (inode {}→{}) — reading from start", state.Inode, inode);
  }
  if (start > 0 && ::lseek(fd.get(), start, SEEK_SET) < 0) {
    return base::Wrap("seek", base::ErrnoError(errno));
  }

  base::LineReader reader(fd.get(), kMaxLine, kReadBuffer);
  intake::TraceDecoder decoder;
  intake::Trace trace;
  auto lastSave = clock_->Monotonic();
  auto consumed = [&] { return start + reader.Consumed(); };
  // A long line leaves tens of MiB freed but kept by the allocator (its heaps are trimmed only
  // from the top, and its thresholds grow with the blocks it has seen). Once everything up to
  // the line's end is committed (the batch frees its traces before that) and the reader is
  // idle, the freed pages go back to the system.
  std::optional<int64_t> trimAfter;
  auto releaseLongLine = [&] {
    reader.ShrinkBuffer();
    decoder.ReleaseMemory();
    // Moved out rather than assigned over: a string given a short value keeps its long buffer.
    { const intake::Trace gone = std::move(trace); }
    trace = intake::Trace{};
    trimAfter = consumed();
  };

  // The saved position follows what is stored, not what is read: each line is held by the batch
  // that carries it, and the position is saved after every commit that moves it.
  const auto pos = std::make_shared<inputPosition>();
  auto committed = [&] {
    return static_cast<int64_t>(committedPosition(*pos, static_cast<uint64_t>(consumed())));
  };
  uint64_t seenCommits = commitCount_.load();
  int64_t saved = -1;
  // Positions are saved with the head of the file as it is by then.
  auto saveCommitted = [&] {
    noteHead(consumed());
    saved = committed();
    saveState(saved, inode);
  };
  auto saveIfCommitted = [&] {
    const uint64_t c = commitCount_.load();
    if (c == seenCommits) return;
    seenCommits = c;
    if (committed() != saved) saveCommitted();
  };
  // Stopping: what is left is written before the position is saved; when the daemon stops,
  // with one attempt, else (auto mode moving to a ring) as any batch.
  auto stop = [&] {
    if (done_.stop_requested()) {
      finalFlush(/*last=*/false);
    } else {
      flushBatch();
      waitAllCommitted(done_.get_token(), *pos);
    }
    saveCommitted();
    return base::OkStatus();
  };

  // One line: at is where it starts in the file. False once the task is to stop.
  uint64_t at = 0;
  auto readLine = [&](std::string_view line) {
    bytesRead_.fetch_add(static_cast<int64_t>(line.size()) + 1);
    const bool longLine = line.size() > kLongLine;
    if (intake::IsBlankJSONLLine(line)) {  // trailing white space is valid JSON
    } else if (!decoder.Decode(line, &trace)) {
      tracesFailed_.fetch_add(1);
    } else {
      tracesRead_.fetch_add(1);
      intake::BoundFutureTs(trace, clock_->NowUnix());
      addToBatch(trace, pos, at);
      saveIfCommitted();
    }
    if (longLine) releaseLongLine();
    at = static_cast<uint64_t>(consumed());
    return !st.stop_requested();
  };

  for (;;) {
    if (st.stop_requested()) return stop();
    at = static_cast<uint64_t>(consumed());
    // The file is still being written: an unterminated last line waits for its newline.
    switch (base::ForEachLine(reader, readLine, /*final=*/false)) {
      case base::LinesEnd::kStopped:
        return stop();
      case base::LinesEnd::kTooLong:
        if (!reader.Discarding()) {
          base::Log("Warning: JSONL line at offset {} is longer than {} bytes — skipped",
                    consumed(), kMaxLine);
          tracesFailed_.fetch_add(1);
          reader.DiscardLine();
        }
        if (reader.BufferSize() > 2 * kReadBuffer) releaseLongLine();
        continue;
      case base::LinesEnd::kError:
        saveCommitted();
        return base::Wrap("read", reader.LastError());
      case base::LinesEnd::kEof:
        break;
    }

    struct stat now {};
    if (::stat(path.c_str(), &now) != 0) {
      if (!base::WaitFor(st, 1s, *clock_)) return base::OkStatus();
      continue;
    }
    if (now.st_ino != inode) {
      // The old file's last lines are stored before its position is saved and it is left.
      flushBatch();
      if (!waitAllCommitted(st, *pos)) return stop();
      saveCommitted();
      base::Log("JSONL rotated — reopening");
      return base::OkStatus();
    }
    if (!waitOrCommit(st, std::chrono::milliseconds(cfg_.PollIntervalMs))) return stop();
    saveIfCommitted();
    if (trimAfter && committed() >= *trimAfter) {
      ::malloc_trim(0);
      trimAfter.reset();
    }
    if (clock_->Monotonic() - lastSave > kSaveEvery) {
      saveCommitted();
      lastSave = clock_->Monotonic();
    }
  }
}

}  // namespace collector
