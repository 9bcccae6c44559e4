// The control table: its bytes as the extension sees them, slot choice, repair of foreign
// files, and writes from several processes while an extension-like reader copies entries.
#include "control/control_table.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fmt/format.h>

#include "base/fd.h"
#include "base/mapped_file.h"
#include "control_reader.h"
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
      for (int i = 0; i < kRounds; i++) {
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
