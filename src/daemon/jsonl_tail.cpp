// Following the extension's JSONL file across restarts, truncation and rotation, with the read
// position kept in a small state file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <cerrno>
#include <filesystem>

#include "base/fd.h"
#include "base/json_writer.h"
#include "base/line_reader.h"
#include "base/log.h"
#include "base/stop_wait.h"
#include "base/timefmt.h"
#include "daemon/daemon.h"
#include "intake/trace_json.h"

namespace collector {

using namespace std::chrono_literals;

namespace {

constexpr size_t kReadBuffer = 256 * 1024;
// A longer line cannot be a trace the extension meant to write; it is skipped, not buffered.
constexpr size_t kMaxLine = 64 * 1024 * 1024;
constexpr auto kSaveEvery = 10s;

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
  w.Key("last_read"), w.Int(base::NowUnix());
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
  auto opened = base::OpenForReading(path);  // "open PATH: <cause>", cause testable
  if (!opened) return std::move(opened).Err();
  const base::UniqueFd fd = std::move(*opened);
  struct stat sb {};
  if (::fstat(fd.get(), &sb) != 0) return base::Wrap("stat", base::ErrnoError(errno));
  const uint64_t inode = sb.st_ino;
  const int64_t size = sb.st_size;

  const DaemonState state = loadState();
  int64_t start = 0;
  if (state.Inode == inode && state.Offset > 0) {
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
  auto lastSave = std::chrono::steady_clock::now();
  auto consumed = [&] { return start + reader.Consumed(); };

  // The saved position follows what is stored, not what is read: each line is held by the batch
  // that carries it, and the position is saved after every commit that moves it.
  const auto pos = std::make_shared<inputPosition>();
  auto committed = [&] {
    return static_cast<int64_t>(committedPosition(*pos, static_cast<uint64_t>(consumed())));
  };
  uint64_t seenCommits = commitCount_.load();
  int64_t saved = -1;
  auto saveCommitted = [&] {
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

  for (;;) {
    if (st.stop_requested()) return stop();
    const auto at = static_cast<uint64_t>(consumed());
    std::string_view line;
    switch (reader.ReadLine(&line)) {
      case base::LineReader::Next::kLine: {
        bytesRead_.fetch_add(static_cast<int64_t>(line.size()) + 1);
        if (intake::IsBlankJSONLLine(line)) continue;  // trailing white space is valid JSON
        if (!decoder.Decode(line, &trace)) {
          tracesFailed_.fetch_add(1);
          continue;
        }
        tracesRead_.fetch_add(1);
        addToBatch(trace, pos, at);
        saveIfCommitted();
        continue;
      }
      case base::LineReader::Next::kTooLong:
        base::Log("Warning: JSONL line at offset {} is longer than {} bytes — skipped",
                  consumed(), kMaxLine);
        tracesFailed_.fetch_add(1);
        reader.DiscardLine();
        continue;
      case base::LineReader::Next::kError:
        saveCommitted();
        return base::Wrap("read", reader.LastError());
      case base::LineReader::Next::kEof:
        break;
    }

    struct stat now {};
    if (::stat(path.c_str(), &now) != 0) {
      if (!base::WaitFor(st, 1s)) return base::OkStatus();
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
    if (std::chrono::steady_clock::now() - lastSave > kSaveEvery) {
      saveCommitted();
      lastSave = std::chrono::steady_clock::now();
    }
  }
}

}  // namespace collector
