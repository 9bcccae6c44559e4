// The report command: flags, loading and analysing one domain's traces, rendering, and writing
// the result.
#include "cmd/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/term.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/report.h"
#include "storage/storage.h"

namespace cmd {

using namespace diagnostics;

namespace {

constexpr const char* kDefaultDB = "/var/lib/vembra/traces.db";

base::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::OkStatus();
}

// Replaces the file at path with data (mode 0644) through a temporary file in the same
// directory and a rename, so a reader never sees half a file and a failure leaves whatever was
// there before. Errors read "open PATH: <reason>" or "write PATH: <reason>".
base::Status writeFileAtomic(const std::string& path, std::string_view data) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base_name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmpl = (slash == std::string::npos ? std::string() : dir) + "." + base_name + ".tmp-XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return base::Error::FromErrno("open " + path, errno);
  auto fail = [&](std::string_view op, base::Error cause) {
    ::unlink(tmpl.c_str());
    return base::Wrap(fmt::format("{} {}", op, path), std::move(cause));
  };
  base::Status written = writeAll(fd, data);
  if (written && ::fchmod(fd, 0644) != 0) written = base::ErrnoError(errno);
  if (written && ::fsync(fd) != 0) written = base::ErrnoError(errno);
  if (::close(fd) != 0 && written) written = base::ErrnoError(errno);
  if (!written) return fail("write", written.Err());
  // Renaming onto a directory fails here, as opening it for writing would.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail("open", base::ErrnoError(errno));
  return base::OkStatus();
}

}  // namespace

int cmdReport(const std::vector<std::string>& args) {
  std::string db_path, domain, format, out_path;
  int64_t window = 0;
  bool anonymize = false;
  base::FlagSet fs("report");
  fs.String(&db_path, "s", kDefaultDB, "SQLite database path");
  fs.String(&domain, "domain", "", "Domain to analyze (required)");
  fs.Int(&window, "w", 60, "Time window (minutes)");
  fs.String(&format, "format", "markdown", "Output format: markdown, text or html");
  fs.Bool(&anonymize, "anonymize", false,
          "replace the domain name in the output, so the report can be shared publicly");
  fs.String(&out_path, "o", "", "write to this file instead of stdout");
  fs.ParseOrExit(args);

  if (domain.empty()) {
    base::WriteStderr(
        "Error: -domain is required\n"
        "Usage: vembra-collector report -domain <domain> [-s <db>] [-w <minutes>] "
        "[-format markdown|text]\n");
    return 1;
  }
  // Read only: never creates the service's database or changes its files.
  auto store = storage::OpenStorageReadOnly(db_path);
  if (!store) {
    base::WriteStderr(fmt::format("Error opening database: {}\n", store.Err().Message()));
    return 1;
  }
  auto ctx = LoadTracesForDiag(**store, domain, window);
  if (!ctx) {
    base::WriteStderr(fmt::format("Error loading traces: {}\n", ctx.Err().Message()));
    (void)(*store)->Close();
    return 1;
  }
  (void)(*store)->Close();

  DiagReport report = NewDiagEngine().Analyze(*ctx);
  report.WindowMin = window;
  const std::string text = RenderReport(report, ParseReportFormat(format), anonymize);

  if (!out_path.empty()) {
    if (auto s = writeFileAtomic(out_path, text); !s) {
      base::WriteStderr(fmt::format("Error writing {}: {}\n", out_path, s.Err().Message()));
      return 1;
    }
    base::WriteStderr(fmt::format("Report written to {}\n", out_path));
    return 0;
  }
  base::WriteStdout(text);
  return base::FlushStdout() ? 0 : 1;
}

}  // namespace cmd
