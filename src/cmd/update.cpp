// update: replaces this executable with the latest release after checking it against the
// release's SHA-256 manifest. The download goes to a temporary file beside the executable and
// is renamed over it only once verified, so a failure at any step leaves the old file as it was.
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/error.h"
#include "base/fd.h"
#include "base/flags.h"
#include "base/term_text.h"
#include "base/text.h"
#include "base/version.h"
#include "cmd/http_get.h"
#include "cmd/output.h"
#include "cmd/install_info.h"
#include "cmd/release.h"
#include "cmd/tools.h"

namespace cmd {
namespace {

using base::kVersion;

// A release executable is a few tens of MB; a body far beyond that is not one.
constexpr int64_t kMaxDownload = int64_t{512} << 20;

// Where the extension's installer lives on the release site.
constexpr std::string_view kInstallScript = "/install.sh";

// The temporary file the download goes to; removed on every path unless it was renamed over
// the executable.
class TempFile {
 public:
  ~TempFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  base::Status Create(const std::string& dir) {
    std::string tmpl = dir + "/.vembra-update-XXXXXX";
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return base::Error::FromErrno("create " + tmpl, errno);
    fd_.reset(fd);
    path_ = std::move(tmpl);
    return {};
  }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  base::Status Write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Error::FromErrno("write " + path_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Flushes the content to disk and closes the descriptor, so that a crash right after the
  // rename cannot leave an empty executable behind. Done only for a verified download.
  base::Status SyncAndClose() {
    if (::fsync(fd_.get()) != 0) return base::Error::FromErrno("fsync " + path_, errno);
    fd_.reset();
    return {};
  }

  // The file now lives under another name; nothing to remove.
  void Release() { path_.clear(); }

 private:
  base::UniqueFd fd_;
  std::string path_;
};

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The resolved path of the running executable.
base::Result<std::string> selfPath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return base::Error::FromErrno("readlink /proc/self/exe", errno);
  buf[n] = '\0';
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(buf, nullptr), &std::free);
  if (!real) return base::Error::FromErrno("realpath " + std::string(buf), errno);
  return std::string(real.get());
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

int fail(std::string_view message) {
  FlushStdout();
  WriteStderr(message);
  return 1;
}

}  // namespace

int cmdUpdate(const std::vector<std::string>& args) {
  base::FlagSet flags("update");
  bool check = false;
  flags.Bool(&check, "check", false, "tylko sprawdź, czy jest nowsze wydanie; nic nie pobieraj");
  flags.ParseOrExit(args);

  // A file the package manager installed is its to replace: a copy written over it would be
  // put back, or silently mismatch dpkg's records, at the next upgrade.
  if (!check) {
    if (auto self = selfPath()) {
      if (const std::string pkg = DpkgOwner(*self); !pkg.empty()) {
        return fail(fmt::format(
            "{} należy do pakietu {}: aktualizuj go menedżerem pakietów (apt), nie tym poleceniem:\n"
            "  sudo apt update && sudo apt install --only-upgrade {}\n",
            *self, base::TermSafe(pkg), base::TermSafe(pkg)));
      }
    }
  }

  const std::string release = ReleaseBase();
  auto tag = pobierzTekst(release + "/LATEST");
  if (!tag) {
    return fail(fmt::format("nie udało się sprawdzić wydań: {}\n", base::TermSafe(tag.Err().Message())));
  }
  auto newer = nowszy(*tag, kVersion);
  if (!newer) return fail(base::TermSafe(newer.Err().Message()) + "\n");
  if (!*newer) {
    WriteStdout(fmt::format("masz najnowsze wydanie: v{}\n", kVersion));
    return FlushStdout() ? 0 : 1;
  }
  // From here on the tag is known to be "v" and three numbers, safe to print and to put in a URL.
  WriteStdout(fmt::format("jest nowsze wydanie: {} (masz v{})\n", *tag, kVersion));
  WriteStdout(fmt::format("  opis zmian: {}/\n", release));
  if (check) return FlushStdout() ? 0 : 1;

  const std::string url = fmt::format("{}/{}/{}", release, *tag, kReleaseAsset);
  auto self = selfPath();
  if (!self) return fail(fmt::format("nie wiem, gdzie leżę: {}\n", self.Err().Message()));
  const std::string& target = *self;
  const std::string dir = target.substr(0, target.rfind('/'));

  TempFile tmp;
  if (!tmp.Create(dir.empty() ? "/" : dir)) {
    return fail(fmt::format(
        "brak prawa zapisu w {}.\nUruchom ponownie z podniesionymi prawami:\n  sudo {} update\n",
        dir, target));
  }

  auto manifest = pobierzTekst(fmt::format("{}/{}/SHA256SUMS", release, *tag));
  if (!manifest) {
    return fail(fmt::format("nie udało się pobrać SHA256SUMS: {}\n",
                            base::TermSafe(manifest.Err().Message())));
  }
  auto expected = sumaZManifestu(*manifest, kReleaseAsset);
  if (!expected) return fail(expected.Err().Message() + "\n");

  WriteStdout(fmt::format("pobieram {} …\n", url));
  FlushStdout();
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return fail("zapis nie powiódł się: sha256 unavailable\n");
  }
  int64_t size = 0;
  bool write_failed = false;
  auto status = HttpGetStream(
      url,
      HttpGetOptions{.connect_timeout = std::chrono::seconds(10),
                     .total_timeout = std::chrono::seconds(60),
                     .stall_timeout = std::chrono::seconds(10),
                     .headers = {}},
      [&](std::string_view piece) -> base::Status {
        size += static_cast<int64_t>(piece.size());
        if (size > kMaxDownload) {
          return base::Error(fmt::format("the file is larger than {} MiB", kMaxDownload >> 20));
        }
        if (base::Status st = tmp.Write(piece); !st) {
          write_failed = true;
          return st;
        }
        EVP_DigestUpdate(md.get(), piece.data(), piece.size());
        return {};
      });
  if (!status) {
    const std::string why = base::TermSafe(status.Err().Message());
    return fail(write_failed ? fmt::format("zapis nie powiódł się: {}\n", why)
                             : fmt::format("pobieranie nie powiodło się: {}\n", why));
  }
  if (*status != 200) return fail(fmt::format("{} oddał {}\n", url, *status));

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &digest_len);
  const std::string got = base::HexEncode(digest, digest_len);
  if (got != *expected) {
    return fail(fmt::format(
        "SUMA KONTROLNA SIĘ NIE ZGADZA — nie podmieniam pliku.\n  oczekiwana: {}\n  pobrana:    {}\n",
        base::TermSafe(*expected), got));
  }
  WriteStdout(fmt::format("pobrane {:.1f} MB, suma kontrolna zgodna\n",
                          static_cast<double>(size) / 1048576.0));

  struct stat st {};
  const mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0755;
  if (::fchmod(tmp.fd(), mode) != 0) {
    return fail(fmt::format("podmiana pliku nie powiodła się: {}\n",
                            base::Error::FromErrno("chmod " + tmp.path(), errno).Message()));
  }
  if (base::Status synced = tmp.SyncAndClose(); !synced) {
    return fail(fmt::format("zapis nie powiódł się: {}\n", synced.Err().Message()));
  }

  const std::string previous = target + ".poprzedni";
  while (::unlink(previous.c_str()) != 0 && errno == EINTR) {
  }
  while (::link(target.c_str(), previous.c_str()) != 0 && errno == EINTR) {
  }

  if (::rename(tmp.path().c_str(), target.c_str()) != 0) {
    return fail(fmt::format("podmiana pliku nie powiodła się: {}\n",
                            base::Error::FromErrno("rename " + tmp.path(), errno).Message()));
  }
  tmp.Release();

  std::string out = fmt::format("zaktualizowane: {} → {}\n", target, *tag);
  if (exists(previous)) out += fmt::format("  poprzednia wersja: {}\n", previous);
  out += "\nCo jeszcze trzeba zrobić ręcznie:\n";
  out += "  1. Uruchom ponownie usługę, żeby wziąć nowy plik:\n";
  out += "       systemctl restart vembra-collector   # albo Twój sposób uruchamiania\n";
  out += "  2. Rozszerzenie PHP aktualizuje się OSOBNO (to inny plik, .so na każdą\n";
  out += "     wersję PHP) i wymaga przeładowania PHP-FPM:\n";
  out += fmt::format("       curl -fsSL {}{} -o vembra-install.sh\n", release, kInstallScript);
  out += "       less vembra-install.sh && sudo bash vembra-install.sh\n";
  WriteStdout(out);
  return FlushStdout() ? 0 : 1;
}

}  // namespace cmd
