// update against a fake release site on a loopback port, run on a copy of the executable in a
// temporary directory: every failure must leave that copy exactly as it was.
#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_env.h"
#include "fake_http_server.h"

namespace {

using testsupport::FakeAnswer;
using testsupport::FakeHttpServer;

// Runs the update command on a private copy of the executable while a fake site serves the latest
// tag, the checksum manifest and the new binary. One table goes through refusals, broken downloads
// and runs with nothing to do, and after each the copy must have the same bytes, mode and
// directory listing. Two further tests cover a successful replacement, which keeps the old file
// beside the new one, and a directory that cannot be written. The default site describes a release
// that installs correctly, so each case changes only the part it is about.
const std::string kAsset = "vembra-collector-linux-amd64";
// The padding brings it to 70033 bytes, which the success message rounds to 0.1 MB.
const std::string kNewBinary = "#!/bin/sh\necho 'the new release'\n" + std::string(70000, 'x');

// Each byte becomes two digits, high half first, so 0xaf is written "af" and a SHA-256 digest
// takes 64 characters. The letters are lower case, which the upper-case digest case relies on.
std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < len; ++i) {
    s += digits[md[i] >> 4];
    s += digits[md[i] & 0xf];
  }
  return s;
}

// Sorted because directory_iterator gives no fixed order. Hidden files are listed too, so a
// temporary download left behind would show up.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The mask removes the file type and keeps the permission, setuid, setgid and sticky bits. If stat
// fails the test is marked failed and 0 is returned.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A temporary directory holding a copy of the built executable with mode 0750. The copy leaves
// out the debug sections when objcopy is at hand: the same program in a twentieth of the bytes.
struct Install {
  testsupport::TempDir dir;
  // Built from dir, so it has to stay declared after it: members are initialised in declaration
  // order.
  std::string exe = dir.File("vembra-collector");
  std::string original;
  Install() {
    auto r = testsupport::Run("/usr/bin/objcopy", {"--strip-debug", clitest::kBinary, exe});
    if (r.exit_code != 0) {
      // A failed objcopy may leave a partial file, and copy_file refuses to overwrite an existing
      // one.
      std::filesystem::remove(exe);
      std::filesystem::copy_file(clitest::kBinary, exe);
    }
    ::chmod(exe.c_str(), 0750);
    // Read from the copy and not from the built binary, because stripping makes the two differ.
    original = testsupport::ReadFile(exe);
  }
  // With a wrapper the command line becomes wrapper[0], its remaining words, exe, "update" and
  // args, so the update runs under another program such as setpriv.
  testsupport::RunResult Update(const FakeHttpServer& site, std::vector<std::string> args,
                                const std::vector<std::string>& wrapper = {}) {
    args.insert(args.begin(), "update");
    testsupport::RunOptions o = clitest::UtcOptions();
    // Sends the command to the fake site.
    o.env["VEMBRA_RELEASE_BASE"] = site.Base();
    if (wrapper.empty()) return testsupport::Run(exe, args, o, std::chrono::seconds(60));
    std::vector<std::string> all(wrapper.begin() + 1, wrapper.end());
    all.push_back(exe);
    all.insert(all.end(), args.begin(), args.end());
    return testsupport::Run(wrapper[0], all, o, std::chrono::seconds(60));
  }
  void ExpectUntouched() {
    // Compared with == inside EXPECT_TRUE so that a mismatch does not print two whole executables.
    EXPECT_TRUE(testsupport::ReadFile(exe) == original) << "the executable's bytes changed";
    EXPECT_EQ(modeOf(exe), 0750u);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"vembra-collector"});
  }
};

// What the site serves for one case; the release is v0.16.0 unless latest says otherwise.
struct Site {
  FakeAnswer latest{200, "v0.16.0\n"};
  // Digest, two spaces, file name: the layout that sha256sum writes.
  FakeAnswer sums{200, sha256Hex(kNewBinary) + "  " + kAsset + "\n"};
  FakeAnswer binary{200, kNewBinary};
};

// Only the files of v0.16.0 get an address, so a case that names another newer release has to stop
// before the download, as --check does.
void serve(FakeHttpServer& s, const Site& site) {
  s.Set("/LATEST", site.latest);
  s.Set("/v0.16.0/SHA256SUMS", site.sums);
  s.Set("/v0.16.0/" + kAsset, site.binary);
}

TEST(UpdateTest, FailuresAndNoOpsLeaveTheExecutableAsItWas) {
  const std::string good = sha256Hex(kNewBinary);
  // One byte differs and the length stays the same, so only the checksum can reveal it.
  std::string corrupted = kNewBinary;
  corrupted[100] = 'y';
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* name;
    Site site;
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // "{B}" stands for the site's base address
    std::string err;  // the start of standard error
  };
  // Starts from the working default site and returns it with one change applied.
  auto with = [](auto change) {
    Site s;
    change(s);
    return s;
  };
  const std::string check_out = "jest nowsze wydanie: v0.16.0 (masz v0.15.8)\n  opis zmian: {B}/\n";
  // Standard output shows how far a run got: manifest failures stop at check_out, while failures
  // of the binary or its checksum also have the download line.
  const std::string download_out = check_out + "pobieram {B}/v0.16.0/" + kAsset + " …\n";
  // Tags are compared by number: 0.15.10 is newer than 0.15.8 although it sorts earlier as text.
  // Blanks around the tag are accepted, but two numbers or a missing v are not. A manifest entry
  // with " *" before the name does not count as an entry for the file.
  const std::vector<Case> cases = {
      {"up to date", with([](Site& s) { s.latest.body = " v0.15.8 \n"; }), {}, 0,
       "masz najnowsze wydanie: v0.15.8\n", ""},
      {"older release", with([](Site& s) { s.latest.body = "v0.15.7"; }), {}, 0,
       "masz najnowsze wydanie: v0.15.8\n", ""},
      {"check only", Site{}, {"--check"}, 0, check_out, ""},
      {"check only, numeric order", with([](Site& s) { s.latest.body = "v0.15.10"; }), {"-check"}, 0,
       "jest nowsze wydanie: v0.15.10 (masz v0.15.8)\n  opis zmian: {B}/\n", ""},
      {"two-number tag", with([](Site& s) { s.latest.body = "v1.0"; }), {}, 1, "",
       "nieoczekiwany znacznik wydania: \"v1.0\"\n"},
      {"tag without v", with([](Site& s) { s.latest.body = "0.16.0"; }), {}, 1, "",
       "nieoczekiwany znacznik wydania: \"0.16.0\"\n"},
      {"no LATEST", with([](Site& s) { s.latest.status = 404; }), {}, 1, "",
       "nie udało się sprawdzić wydań: {B}/LATEST oddal 404\n"},
      {"no manifest", with([](Site& s) { s.sums.status = 404; }), {}, 1, check_out,
       "nie udało się pobrać SHA256SUMS: {B}/v0.16.0/SHA256SUMS oddal 404\n"},
      {"manifest without the file", with([&](Site& s) { s.sums.body = good + " *" + kAsset; }), {},
       1, check_out, "w SHA256SUMS nie ma wpisu dla vembra-collector-linux-amd64\n"},
      {"corrupted download", with([&](Site& s) { s.binary.body = corrupted; }), {}, 1,
       download_out,
       "SUMA KONTROLNA SIĘ NIE ZGADZA — nie podmieniam pliku.\n  oczekiwana: " + good +
           "\n  pobrana:    " + sha256Hex(corrupted) + "\n"},
      {"upper-case digest", with([&](Site& s) { s.sums.body = upper + "  " + kAsset; }), {}, 1,
       download_out,
       "SUMA KONTROLNA SIĘ NIE ZGADZA — nie podmieniam pliku.\n  oczekiwana: " + upper +
           "\n  pobrana:    " + good + "\n"},
      {"missing binary", with([](Site& s) { s.binary.status = 404; }), {}, 1, download_out,
       "{B}/v0.16.0/" + kAsset + " oddał 404\n"},
      {"download cut short", with([](Site& s) { s.binary.mode = FakeAnswer::Mode::kCutShort; }), {},
       1, download_out, "pobieranie nie powiodło się: "},
      {"site hangs on the download",
       with([](Site& s) { s.binary.mode = FakeAnswer::Mode::kHang; }), {}, 1, download_out,
       "pobieranie nie powiodło się: "},
  };
  // One installation for all cases: each failure must leave it as the next one finds it.
  Install inst;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer site;
    serve(site, c.site);
    // Replaces every {B}; the address is different for each case because each starts its own
    // server.
    auto fill = [&](std::string s) {
      for (size_t at; (at = s.find("{B}")) != std::string::npos;) s.replace(at, 3, site.Base());
      return s;
    };
    auto r = inst.Update(site, c.args);
    // The hanging download has to be given up by the command itself, before the test's 60 second
    // limit kills it.
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, fill(c.out));
    EXPECT_EQ(r.err.substr(0, fill(c.err).size()), fill(c.err)) << r.err;
    inst.ExpectUntouched();
  }
}

TEST(UpdateTest, ReplacesTheExecutableKeepingItsModeAndThePreviousVersion) {
  FakeHttpServer site;
  serve(site, Site{});
  Install inst;
  auto r = inst.Update(site, {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(testsupport::ReadFile(inst.exe) == kNewBinary);
  // The served file has no mode of its own, so 0750 must have been carried over from the replaced
  // executable.
  EXPECT_EQ(modeOf(inst.exe), 0750u);
  const std::string previous = inst.exe + ".poprzedni";
  EXPECT_TRUE(testsupport::ReadFile(previous) == inst.original);
  // Exactly these two names: no temporary file may remain after a successful update either.
  EXPECT_EQ(listDir(inst.dir.path()),
            (std::vector<std::string>{"vembra-collector", "vembra-collector.poprzedni"}));
  const std::string b = site.Base();
  EXPECT_EQ(r.out,
            "jest nowsze wydanie: v0.16.0 (masz v0.15.8)\n"
            "  opis zmian: " + b + "/\n"
            "pobieram " + b + "/v0.16.0/" + kAsset + " …\n"
            "pobrane 0.1 MB, suma kontrolna zgodna\n"
            "zaktualizowane: " + inst.exe + " → v0.16.0\n"
            "  poprzednia wersja: " + previous + "\n"
            "\nCo jeszcze trzeba zrobić ręcznie:\n"
            "  1. Uruchom ponownie usługę, żeby wziąć nowy plik:\n"
            "       systemctl restart vembra-collector   # albo Twój sposób uruchamiania\n"
            "  2. Rozszerzenie PHP aktualizuje się OSOBNO (to inny plik, .so na każdą\n"
            "     wersję PHP) i wymaga przeładowania PHP-FPM:\n"
            "       curl -fsSL " + b + "/install.sh -o vembra-install.sh\n"
            "       less vembra-install.sh && sudo bash vembra-install.sh\n");
}

// The executable's directory cannot be written: nothing is downloaded, the sudo hint shows.
TEST(UpdateTest, ReadOnlyDirectoryDownloadsNothing) {
  FakeHttpServer site;
  serve(site, Site{});
  Install inst;
  ::chmod(inst.exe.c_str(), 0755);
  // Replacing a file by rename needs write permission on its directory, not on the file. Modes
  // 0555 and 0755 still let another user enter the directory and run the copy.
  ASSERT_EQ(::chmod(inst.dir.path().c_str(), 0555), 0);
  // Root writes anywhere, so the command then runs as nobody.
  std::vector<std::string> wrapper;
  if (::geteuid() == 0) {
    wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  // The directory's mode is restored straight after the run, before the checks, so that its
  // contents can be listed and removed again.
  auto r = inst.Update(site, {}, wrapper);
  ::chmod(inst.dir.path().c_str(), 0700);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err, "brak prawa zapisu w " + inst.dir.path() +
                       ".\nUruchom ponownie z podniesionymi prawami:\n  sudo " + inst.exe +
                       " update\n");
  // The manifest and the binary must not be requested, so the permission check has to come before
  // both.
  for (const auto& req : site.Requests()) EXPECT_EQ(req.target, "/LATEST");
  EXPECT_TRUE(testsupport::ReadFile(inst.exe) == inst.original);
  EXPECT_EQ(listDir(inst.dir.path()), std::vector<std::string>{"vembra-collector"});
}

}  // namespace
