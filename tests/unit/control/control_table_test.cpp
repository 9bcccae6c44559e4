// The control table: its bytes as the extension sees them, slot choice, repair of foreign
// files, and writes from several processes while an extension-like reader copies entries.
#include "control/control_table.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <fmt/format.h>

#include "base/fd.h"
#include "base/mapped_file.h"
#include "control_reader.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace control {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

std::unique_ptr<ControlTable> mustOpen(const std::string& path, const base::Clock& clock) {
  auto t = OpenControlTable(path, clock);
  if (!t) ADD_FAILURE() << t.Err().Message();
  return t ? std::move(*t) : nullptr;
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

template <class T>
T at(const std::string& bytes, size_t off) {
  T v;
  std::memcpy(&v, bytes.data() + off, sizeof v);
  return v;
}

TEST(ControlTable, NewFileAndOneEntryByteForByte) {
  TempDir dir;
  base::FakeClock clock(1700000000);
  const std::string path = dir.File("ctl");
  auto t = mustOpen(path, clock);
  ASSERT_TRUE(t);

  std::string b = ReadFile(path);
  ASSERT_EQ(b.size(), 41024u);
  EXPECT_EQ(b.substr(0, 8), std::string("\x43\x42\x4D\x56\x01\x00\x00\x00", 8));
  EXPECT_EQ(at<uint32_t>(b, 8), 0u);    // seq
  EXPECT_EQ(at<uint32_t>(b, 12), 0u);   // count
  EXPECT_EQ(at<uint32_t>(b, 16), 256u); // capacity
  EXPECT_EQ(b.find_first_not_of('\0', 20), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_TRUE(t->Set("/var/www/site", "/wp-admin", 50, 1700000600));
  b = ReadFile(path);
  EXPECT_EQ(at<uint32_t>(b, 8), 2u);
  EXPECT_EQ(at<uint32_t>(b, 12), 1u);
  EXPECT_EQ(at<int64_t>(b, 24), 1700000000);  // updated_at
  const size_t s = 64;
  EXPECT_EQ(at<uint64_t>(b, s), DocrootHash("/var/www/site"));
  EXPECT_EQ(at<int64_t>(b, s + 8), 1700000600);
  EXPECT_EQ(at<uint16_t>(b, s + 16), 50);
  EXPECT_EQ(at<uint16_t>(b, s + 18), 1);
  EXPECT_EQ(at<uint32_t>(b, s + 20), 0u);
  EXPECT_EQ(b.substr(s + 24, 10), std::string("/wp-admin\0", 10));
  EXPECT_EQ(b.find_first_not_of('\0', s + 33), std::string::npos);  // nothing after the prefix
}

TEST(ControlTable, HashIsFnv1a64OfTheBytesAsGiven) {
  EXPECT_EQ(DocrootHash(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(DocrootHash("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_NE(DocrootHash("/var/www/site"), DocrootHash("/var/www/site/"));
}

TEST(ControlTable, SetChoosesSlotsAndChecksArguments) {
  TempDir dir;
  base::FakeClock clock(1700000000);
  auto t = mustOpen(dir.File("ctl"), clock);
  ASSERT_TRUE(t);
  const int64_t later = 1700000600;

  ASSERT_TRUE(t->Set("/a", "", 10, later));
  ASSERT_TRUE(t->Set("/a", "/x", 250, later));  // same slot again, rate clamped
  EXPECT_EQ(t->Seq(), 4u);
  ASSERT_TRUE(t->Set("/b", "", -5, later));
  auto l = t->List();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].URLPrefix, "/x");
  EXPECT_EQ(l[0].SampleRate, 100);
  EXPECT_EQ(l[1].SampleRate, 0);

  struct BadCase {
    std::string docroot, prefix, message;
  };
  for (const BadCase& c : std::vector<BadCase>{
           {"", "", "control: docroot is empty"},
           {"/c", std::string(136, 'p'), "control: url_prefix longer than 135 bytes"}}) {
    const uint32_t seq = t->Seq();
    auto st = t->Set(c.docroot, c.prefix, 100, later);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.Err().Message(), c.message);
    EXPECT_EQ(t->Seq(), seq) << "a refused Set must not write";
  }
  ASSERT_TRUE(t->Set("/c", std::string(135, 'p'), 100, later));
  EXPECT_EQ(t->List()[2].URLPrefix, std::string(135, 'p'));

  // A slot freed by Clear, and one whose time has passed, are taken before new ones.
  EXPECT_TRUE(t->Clear("/a"));
  EXPECT_FALSE(t->Clear("/a"));
  ASSERT_TRUE(t->Set("/d", "", 100, later));
  l = t->List();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].DocrootHash, DocrootHash("/d"));
}

TEST(ControlTable, ExpiryAndAFullTable) {
  TempDir dir;
  base::FakeClock clock(1700000000);
  auto t = mustOpen(dir.File("ctl"), clock);
  ASSERT_TRUE(t);
  for (int i = 0; i < 256; i++)
    ASSERT_TRUE(t->Set(fmt::format("/site/{}", i), "", 100, 1700000000 + 60 + (i == 7 ? 0 : 600)));
  auto st = t->Set("/site/256", "", 100, 1700001000);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.Err().Message(), "control: table full");

  const uint32_t seq = t->Seq();
  EXPECT_EQ(t->Expire(clock.NowUnix()), 0);
  EXPECT_EQ(t->Seq(), seq);

  // Slot 7 has expired but is still listed until something frees or reuses it.
  clock.Advance(std::chrono::seconds(61));
  EXPECT_EQ(t->List().size(), 256u);
  ASSERT_TRUE(t->Set("/site/256", "", 100, 1700001000));
  EXPECT_EQ(t->List()[7].DocrootHash, DocrootHash("/site/256"));

  clock.Advance(std::chrono::seconds(600));
  EXPECT_EQ(t->Expire(clock.NowUnix()), 255);
  EXPECT_EQ(t->Seq(), seq + 2 + 2) << "one bracket for the whole expiry";
  ASSERT_EQ(t->List().size(), 1u);
}

TEST(ControlTable, ForeignFilesAreReinitialisedValidOnesKept) {
  TempDir dir;
  base::FakeClock clock(1700000000);
  const std::string good = dir.File("good");
  {
    auto t = mustOpen(good, clock);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->Set("/keep", "/p", 30, 1800000000));
  }
  const std::string valid = ReadFile(good);
  struct Case {
    std::string name, content;
    bool kept;
  };
  std::string badMagic = valid, badVersion = valid, badCount = valid;
  badMagic[0] = 'X';
  badVersion[4] = 2;
  badCount[13] = 1;  // count 257
  const std::vector<Case> cases = {
      {"valid", valid, true},
      {"short", valid.substr(0, 100), false},
      {"long", valid + std::string(5000, 'z'), false},
      {"magic", badMagic, false},
      {"version", badVersion, false},
      {"count", badCount, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    WriteFile(path, c.content);
    ::chmod(path.c_str(), 0600);
    auto t = mustOpen(path, clock);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->List().size(), c.kept ? 1u : 0u);
    const std::string b = ReadFile(path);
    EXPECT_EQ(b.size(), 41024u);
  if (!c.kept) { EXPECT_EQ(b.find_first_not_of('\0', 20), std::string::npos); }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  auto missingDir = OpenControlTable(dir.File("no/such/dir"), clock);
  ASSERT_FALSE(missingDir);
  EXPECT_TRUE(base::IsNotExist(missingDir.Err()));
}

// The table is opened by path in /dev/shm, where any local account can plant a name: a link
// once turned its target into a table (or created a dangling link's target), and other kinds
// of file were mapped or waited on.
TEST(ControlTable, OnlyARegularFileIsTaken) {
  TempDir dir;
  base::FakeClock clock(1700000000);
  const std::string victim = dir.File("victim");
  WriteFile(victim, "precious bytes");
  ASSERT_EQ(::symlink(victim.c_str(), dir.File("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.File("not-there").c_str(), dir.File("dangling").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.File("dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0644), 0);
  base::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock.valid());
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string sockPath = dir.File("sock");
  ASSERT_LT(sockPath.size(), sizeof sa.sun_path);
  std::memcpy(sa.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  const struct {
    std::string path, kind;
  } cases[] = {
      {dir.File("link"), "a symbolic link"},
      {dir.File("dangling"), "a symbolic link"},
      {dir.File("dir"), "a directory"},
      {dir.File("fifo"), "a named pipe"},
      {sockPath, "a socket"},
      {"/dev/null", "a character device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto t = OpenControlTable(c.path, clock);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.Err().Message(), "open " + c.path + ": not a regular file (" + c.kind + ")");
  }
  EXPECT_EQ(ReadFile(victim), "precious bytes");
  struct stat st {};
  EXPECT_NE(::lstat(dir.File("not-there").c_str(), &st), 0) << "a dangling link's target was created";
  ASSERT_EQ(::lstat(dir.File("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Another process may cut the file short while it is mapped: the next access to a page past
// the new end used to kill the daemon with SIGBUS at its expiry tick. Every operation reopens
// the file (which re-initialises it) and goes on; when reopening fails the table is lost until
// a later operation can reopen it.
TEST(ControlTable, AFileCutShortWhileMappedIsReopened) {
  struct Op {
    const char* name;
    std::function<void(ControlTable&)> run;
  };
  const Op ops[] = {
      {"set",
       [](ControlTable& t) {
         ASSERT_TRUE(t.Set("/new", "", 100, 1800000000));
         ASSERT_EQ(t.List().size(), 1u);
         EXPECT_EQ(t.List()[0].DocrootHash, DocrootHash("/new"));
       }},
      {"clear", [](ControlTable& t) { EXPECT_FALSE(t.Clear("/old1")); }},
      {"expire", [](ControlTable& t) { EXPECT_EQ(t.Expire(1900000000), 0); }},
      {"list", [](ControlTable& t) { EXPECT_TRUE(t.List().empty()); }},
  };
  for (off_t size : {off_t{0}, off_t{100}, off_t{5000}}) {
    for (const Op& op : ops) {
      SCOPED_TRACE(fmt::format("{} after a cut to {} bytes", op.name, size));
      TempDir dir;
      base::FakeClock clock(1700000000);
      const std::string path = dir.File("ctl");
      auto t = mustOpen(path, clock);
      ASSERT_TRUE(t);
      for (int i = 0; i < 40; i++) ASSERT_TRUE(t->Set(fmt::format("/old{}", i), "", 100, 1800000000));
      ASSERT_TRUE(t->Clear("/old0"));
      testsupport::LogCapture log;
      ASSERT_EQ(::truncate(path.c_str(), size), 0);
      op.run(*t);
      const std::string b = ReadFile(path);
      ASSERT_EQ(b.size(), 41024u);
      EXPECT_EQ(at<uint32_t>(b, 0), 0x564D4243u);
      EXPECT_EQ(at<uint32_t>(b, 8) % 2, 0u);
      EXPECT_NE(log.Text().find("control table " + path +
                                ": the file shrank under the collector; reopening it"),
                std::string::npos)
          << log.Text();
      // Still usable afterwards.
      ASSERT_TRUE(t->Set("/after", "", 100, 1800000000));
      EXPECT_EQ(t->List().back().DocrootHash, DocrootHash("/after"));
    }
  }

  // The path turned into something that must not be opened: the table is lost, nothing
  // crashes, and it comes back once the path is a file again.
  TempDir dir;
  base::FakeClock clock(1700000000);
  const std::string path = dir.File("ctl");
  auto t = mustOpen(path, clock);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Set("/a", "", 100, 1800000000));
  testsupport::LogCapture log;
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(dir.File("elsewhere").c_str(), path.c_str()), 0);
  auto st = t->Set("/b", "", 100, 1800000000);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.Err().Message(), "open " + path + ": not a regular file (a symbolic link)");
  EXPECT_EQ(t->Expire(1900000000), 0);
  EXPECT_TRUE(t->List().empty());
  EXPECT_FALSE(t->Clear("/a"));
  EXPECT_EQ(t->Seq(), 0u);
  struct stat lst {};
  EXPECT_NE(::lstat(dir.File("elsewhere").c_str(), &lst), 0);
  EXPECT_EQ(countOf(log.Text(), "cannot reopen: open " + path + ": not a regular file"), 1u)
      << "one line per reason, not one per attempt: " << log.Text();
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE(t->Set("/c", "", 100, 1800000000));
  ASSERT_EQ(t->List().size(), 1u);
  EXPECT_EQ(ReadFile(path).size(), 41024u);
}

// A writer killed between its two counter stores leaves the counter odd, and extension readers
// then retry for ever. The next writer that holds the file lock finishes the write: it frees
// the slots the dead write may have torn and makes the counter even.
TEST(ControlTable, AnOddCounterLeftByADeadWriterIsRepaired) {
  TempDir dir;
  base::FakeClock clock(1700000000);
  const std::string path = dir.File("ctl");
  {
    auto t = mustOpen(path, clock);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->Set("/kept", "/k", 10, 1800000000));
    ASSERT_TRUE(t->Set("/torn", "/a-long-prefix-from-before", 20, 1800000000));
    ASSERT_TRUE(t->Set("/cleared", "/c", 30, 1800000000));
    ASSERT_TRUE(t->Clear("/cleared"));
  }
  const std::string good = ReadFile(path);
  ASSERT_EQ(at<uint32_t>(good, 8), 8u);
  auto poke = [](std::string b, size_t off, const std::string& bytes) {
    b.replace(off, bytes.size(), bytes);
    return b;
  };
  const size_t slot1 = 64 + 160;
  const std::string oddSeq = poke(good, 8, std::string("\x09\0\0\0", 4));
  struct Case {
    const char* name;
    std::string content;
    std::vector<uint64_t> listed;  // hashes left, in slot order
  };
  const Case cases[] = {
      // The dead write got no further than the counter.
      {"counter only", oddSeq, {DocrootHash("/kept"), DocrootHash("/torn")}},
      // A shorter prefix written over a longer one, the old tail still behind its end.
      {"prefix half written", poke(oddSeq, slot1 + 24, std::string("/x\0", 3)),
       {DocrootHash("/kept")}},
      {"rate out of range", poke(oddSeq, slot1 + 16, std::string("\xff\x00", 2)),
       {DocrootHash("/kept")}},
      {"active word torn", poke(oddSeq, slot1 + 18, std::string("\x01\x00\x07\x00", 4)),
       {DocrootHash("/kept")}},
      {"prefix without its zero byte", poke(oddSeq, slot1 + 24, std::string(136, 'p')),
       {DocrootHash("/kept")}},
  };
  for (const Case& c : cases) {
    for (bool atOpen : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, atOpen ? "repaired at open" : "repaired by a write"));
      std::unique_ptr<ControlTable> t;
      if (!atOpen) {
        WriteFile(path, good);
        t = mustOpen(path, clock);
        ASSERT_TRUE(t);
      }
      testsupport::LogCapture log;
      WriteFile(path, c.content);  // the same inode: an open table sees it
      if (atOpen) {
        t = mustOpen(path, clock);
        ASSERT_TRUE(t);
      } else {
        EXPECT_EQ(t->Expire(0), 0);  // nothing to expire, but the lock holder repairs
      }
      const std::string b = ReadFile(path);
      EXPECT_EQ(at<uint32_t>(b, 8), 10u) << "the dead write's bracket is closed";
      std::vector<uint64_t> hashes;
      for (const auto& e : t->List()) hashes.push_back(e.DocrootHash);
      EXPECT_EQ(hashes, c.listed);
      const size_t freed = 2 - c.listed.size();
      EXPECT_NE(log.Text().find(fmt::format("finished a write left half done by a stopped "
                                            "writer ({} damaged entr{} freed)",
                                            freed, freed == 1 ? "y" : "ies")),
                std::string::npos)
          << log.Text();
      // Written normally from here on.
      ASSERT_TRUE(t->Set("/next", "", 100, 1800000000));
      EXPECT_EQ(at<uint32_t>(ReadFile(path), 8), 12u);
    }
  }
}

// An odd counter seen while another writer holds the lock is that writer's write in progress,
// not a dead one: a second writer waits for the lock and then finds the counter even.
TEST(ControlTable, AWriteInProgressElsewhereIsNotRepaired) {
  TempDir dir;
  const std::string path = dir.File("ctl");
  auto t = mustOpen(path, base::RealClock());
  ASSERT_TRUE(t);
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    auto m = base::SharedMapping::Map(fd.get(), 41024);
    if (!m || ::flock(fd.get(), LOCK_EX) != 0) ::_exit(3);
    uint8_t* d = m->Data();
    // Begin a write: counter odd, then a slot whose prefix is still half there.
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(d + 8)).store(1);
    std::memcpy(d + 64 + 24, "/half", 5);
    char go = 'g';
    if (::write(toParent[1], &go, 1) != 1) ::_exit(4);
    if (::read(toChild[0], &go, 1) != 1) ::_exit(5);
    ::usleep(200 * 1000);  // the other writer is waiting for the lock by now
    const uint64_t h = DocrootHash("/elsewhere");
    const int64_t until = 1900000000;
    const uint16_t rate = 100, active = 1;
    std::memcpy(d + 64, &h, 8);
    std::memcpy(d + 64 + 8, &until, 8);
    std::memcpy(d + 64 + 16, &rate, 2);
    std::memcpy(d + 64 + 18, &active, 2);
    const uint32_t count = 1;
    std::memcpy(d + 12, &count, 4);
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(d + 8)).store(2);
    ::flock(fd.get(), LOCK_UN);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(toParent[0], &c, 1), 1);
  testsupport::LogCapture log;
  ASSERT_EQ(::write(toChild[1], &c, 1), 1);
  ASSERT_TRUE(t->Set("/here", "", 50, 1900000000));  // waits for the child's lock
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);

  auto l = t->List();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].DocrootHash, DocrootHash("/elsewhere"));
  EXPECT_EQ(l[0].URLPrefix, "/half");
  EXPECT_EQ(t->Seq(), 4u);
  EXPECT_EQ(log.Text().find("finished a write"), std::string::npos) << log.Text();
}

TEST(ControlTable, CloseTwiceAndUseAfterClose) {
  TempDir dir;
  base::FakeClock clock;
  auto t = mustOpen(dir.File("ctl"), clock);
  ASSERT_TRUE(t);
  t->Close();
  t->Close();
  EXPECT_FALSE(t->Set("/a", "", 1, 1));
  EXPECT_TRUE(t->List().empty());
  EXPECT_EQ(t->Expire(0), 0);
}

// What a writer puts into the slot of a document root, so that a reader can tell a whole entry
// from a mix of two.
std::string prefixFor(uint64_t h) { return fmt::format("/{:016x}/{:0>100}/{:016x}", h, h % 997, h); }
uint16_t rateFor(uint64_t h) { return static_cast<uint16_t>(h % 101); }
int64_t untilFor(uint64_t h) { return 2000000000 + static_cast<int64_t>(h % 1000); }

bool slotWhole(const testsupport::ControlSlot& s) {
  if (!s.terminated) return false;
  if (s.hash == 0) return s.until == 0 && s.prefix.empty();
  if (s.prefix != prefixFor(s.hash) || s.rate != rateFor(s.hash)) return false;
  if (s.until == 0) return s.active == 0;
  return s.until == untilFor(s.hash) && s.active == 1;
}

struct SharedCounters {
  std::atomic<int> stop{0};
  std::atomic<int64_t> reads{0};
  std::atomic<int64_t> torn{0};
  std::atomic<int64_t> distinctSeqs{0};
};

// Two collector processes write while a third process reads with the extension's protocol:
// the reader never sees a torn entry, and no write is lost from the sequence counter.
TEST(ControlTable, ConcurrentWriterProcessesAndAReader) {
  TempDir dir;
  const std::string path = dir.File("ctl");
  {
    auto t = mustOpen(path, base::RealClock());
    ASSERT_TRUE(t);
  }
  void* shm = ::mmap(nullptr, sizeof(SharedCounters), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shm, MAP_FAILED);
  auto* counters = new (shm) SharedCounters();

  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    auto m = base::SharedMapping::Map(fd.get(), 41024);
    if (!m) ::_exit(3);
    uint32_t lastSeq = 0;
    testsupport::ControlSnapshot snap;
    while (counters->stop.load() == 0) {
      if (!testsupport::TryReadControl(m->Data(), &snap)) continue;
      counters->reads.fetch_add(1);
      if (snap.seq != lastSeq) counters->distinctSeqs.fetch_add(1);
      lastSeq = snap.seq;
      for (const auto& s : snap.slots)
        if (!slotWhole(s)) counters->torn.fetch_add(1);
    }
    ::_exit(0);
  }

  constexpr int kRounds = 1500;
  std::vector<pid_t> writers;
  for (int w = 0; w < 2; w++) {
    const pid_t p = ::fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      auto t = OpenControlTable(path);
      if (!t) ::_exit(3);
      // A write every few microseconds leaves the reader's 41 KB copy no quiet moment, and on a
      // busy machine the whole run fits in a few time slices: start once the reader reads, and
      // every 100 rounds let it complete one more read (a writer waiting here does not write).
      for (int i = 0; i < kRounds; i++) {
        if (i % 100 == 0) {
          const int64_t seen = counters->reads.load();
          while (counters->reads.load() == seen) ::sched_yield();
        }
        const std::string docroot = fmt::format("/var/www/w{}-{}", w, i % 40);
        const uint64_t h = DocrootHash(docroot);
        if (!(*t)->Set(docroot, prefixFor(h), rateFor(h), untilFor(h))) ::_exit(4);
        if (!(*t)->Clear(docroot)) ::_exit(5);
      }
      ::_exit(0);
    }
    writers.push_back(p);
  }
  for (pid_t p : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  counters->stop.store(1);
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ(counters->torn.load(), 0);
  EXPECT_GT(counters->distinctSeqs.load(), 1) << "the reader must have run during the writes";
  auto t = mustOpen(path, base::RealClock());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Seq(), 2u * 2u * 2u * kRounds) << "every Set and Clear adds exactly 2";
  EXPECT_TRUE(t->List().empty());
  ::munmap(shm, sizeof(SharedCounters));
}

}  // namespace
}  // namespace control
