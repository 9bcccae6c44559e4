// tail: a live, coloured stream of the traces appended to the JSONL file.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <thread>

#include "base/fd.h"
#include "base/flags.h"
#include "base/line_reader.h"
#include "base/term_text.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "cmd/output.h"
#include "cmd/tool_format.h"
#include "cmd/tools.h"
#include "config/config.h"
#include "intake/trace_json.h"

namespace cmd {
namespace {

// The extension's lines are far shorter; a longer one is not a trace and would only make the
// reader hold ever more memory.
constexpr size_t kMaxLine = 64 << 20;
constexpr auto kPollInterval = std::chrono::milliseconds(100);

bool isFullDetail(const std::string& level) { return level == "full" || level == "alert"; }

void appendSummary(std::string& out, const intake::Trace& t) {
  auto it = std::back_inserter(out);
  out += LevelColour(t.Level);
  out += base::FormatLocalTime(t.Ts, "%H:%M:%S");
  fmt::format_to(it, " {:7.1f}ms ", t.DurationMs);
  AppendPadded(out, t.Level, 7);
  out += ' ';
  AppendPadded(out, t.Host, 30);
  fmt::format_to(it, " {} {}", base::TermSafe(t.URI), t.Status);
  if (t.DBCount.value_or(0) > 0) fmt::format_to(it, " 📊{}q/{:.0f}ms", *t.DBCount, t.DBMs);
  if (t.HTTPCount.value_or(0) > 0) fmt::format_to(it, " 🌐{}/{:.0f}ms", *t.HTTPCount, t.HTTPMs);
  if (t.FileCount.value_or(0) > 0) fmt::format_to(it, " 📁{}", *t.FileCount);
  if (t.RedisCount.value_or(0) > 0) {
    fmt::format_to(it, " 🔴{}c/{:.0f}ms", *t.RedisCount, t.RedisMs);
  }
  if (t.N1 == 1) out += " \u26a0\ufe0fN+1";
  if (t.WP == 1) out += " 🔷WP";
  if (!t.Errors.empty()) fmt::format_to(it, " ❌{} errs", t.Errors.size());
  out += kColourReset;
}

struct TailOptions {
  std::string domain;
  double min_ms = 0;
};

bool wanted(const TailOptions& o, const intake::Trace& t) {
  if (!o.domain.empty() && t.Host.find(o.domain) == std::string::npos) return false;
  return !(o.min_ms > 0 && t.DurationMs < o.min_ms);
}

// True when the file is now shorter than what has been read from it: it was truncated (for
// example by copytruncate log rotation) and what follows is new content.
bool truncated(int fd) {
  struct stat st {};
  const off_t pos = ::lseek(fd, 0, SEEK_CUR);
  return ::fstat(fd, &st) == 0 && pos >= 0 && st.st_size < pos;
}

}  // namespace

std::string formatTrace(const intake::Trace& t) {
  std::string s;
  appendSummary(s, t);
  return s;
}

void AppendTailEntry(std::string& out, const intake::Trace& t) {
  auto it = std::back_inserter(out);
  appendSummary(out, t);
  out += '\n';
  const size_t shown =
      isFullDetail(t.Level) ? t.Queries.size() : std::min<size_t>(5, t.Queries.size());
  for (size_t i = 0; i < shown; ++i) {
    fmt::format_to(it, "    💾 {:.2f}ms ", t.Queries[i].Ms);
    AppendCut(out, t.Queries[i].SQL, 80);
    out += '\n';
  }
  if (shown < t.Queries.size()) {
    fmt::format_to(it, "    ... and {} more queries\n", t.Queries.size() - shown);
  }
  for (const intake::HTTP& h : t.HTTPCalls) {
    fmt::format_to(it, "    🌐 {:.0f}ms [{}] ", h.Ms, h.Status);
    AppendCut(out, h.URL, 60);
    out += '\n';
  }
  for (const intake::Error& e : t.Errors) {
    fmt::format_to(it, "    ❌ {}: ", base::TermSafe(e.Type));
    AppendCut(out, e.Msg, 80);
    out += '\n';
  }
}

// Without follow, the whole file is printed, a last line without a line end included. With
// follow, reading starts at the end and a line is shown only once its line end has arrived:
// the partly written rest stays buffered until the extension finishes it. When the file is
// truncated under us, reading starts again from its beginning.
int cmdTail(const std::vector<std::string>& args) {
  base::FlagSet flags("tail");
  std::string path;
  TailOptions opt;
  bool follow = true;
  flags.String(&path, "f", std::string(config::kDefaultJSONLPath), "JSONL file path");
  flags.String(&opt.domain, "d", "", "Filter by domain");
  flags.Float(&opt.min_ms, "min", 0, "Minimum duration (ms)");
  flags.Bool(&follow, "F", true, "Follow the file: start at its end and wait for new traces");
  flags.ParseOrExit(args);

  auto fd = base::OpenForReading(path);
  if (!fd) {
    WriteStderr(fmt::format("Error opening {}: {}\n", path, fd.Err().Message()));
    return 1;
  }
  // A pipe cannot seek and has no old lines to skip anyway.
  if (follow && ::lseek(fd->get(), 0, SEEK_END) < 0 && errno != ESPIPE) {
    WriteStderr(fmt::format("Error opening {}: {}\n", path,
                            base::Error::FromErrno("seek", errno).Message()));
    return 1;
  }

  BufferStdout();
  std::string buf = fmt::format("🔦 Vembra tail — {}", path);
  if (!opt.domain.empty()) fmt::format_to(std::back_inserter(buf), " (domain: {})", opt.domain);
  if (opt.min_ms > 0) fmt::format_to(std::back_inserter(buf), " (min: {:.0f}ms)", opt.min_ms);
  buf += '\n';
  buf += Repeat("─", 120);
  buf += '\n';
  WriteStdout(buf);
  if (!FlushStdout()) return 1;

  intake::TraceDecoder decoder;
  intake::Trace trace;
  auto show = [&](std::string_view raw) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || !decoder.Decode(line, &trace) || !wanted(opt, trace)) return;
    buf.clear();
    AppendTailEntry(buf, trace);
    WriteStdout(buf);
  };

  base::LineReader reader(fd->get(), kMaxLine);
  for (;;) {
    std::string_view line;
    switch (reader.ReadLine(&line)) {
      case base::LineReader::Next::kLine:
        show(line);
        break;
      case base::LineReader::Next::kEof:
        if (!follow) {
          show(reader.Pending());
          return FlushStdout() ? 0 : 1;
        }
        // Caught up: what was read goes out before waiting, so the stream stays live.
        if (!FlushStdout()) return 1;
        std::this_thread::sleep_for(kPollInterval);
        if (truncated(fd->get())) {
          ::lseek(fd->get(), 0, SEEK_SET);
          reader.Reset();
          WriteStderr(fmt::format("tail: {} was truncated; reading it from the start\n", path));
        }
        break;
      case base::LineReader::Next::kTooLong:
        FlushStdout();
        WriteStderr(fmt::format("Read error: a line is longer than {} bytes\n", kMaxLine));
        return 1;
      case base::LineReader::Next::kError:
        FlushStdout();
        WriteStderr(fmt::format("Read error: {}\n", reader.LastError().Message()));
        return 1;
    }
  }
}

}  // namespace cmd
