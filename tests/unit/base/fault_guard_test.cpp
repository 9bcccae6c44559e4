/*
 * Checks that a memory fault inside a guarded range becomes a false return, and that a fault
 * elsewhere still ends the process. The faults are real: a file is mapped, then truncated under
 * the mapping, so touching the lost page raises SIGBUS.
 */
#include "base/fault_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace base {
namespace {

// A two-page file mapped shared, whose second page the test can make vanish.
class TwoPages {
 public:
  explicit TwoPages(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(::ftruncate(fd_, 2 * kPage), 0);
    mem_ = static_cast<uint8_t*>(
        ::mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
  }
  ~TwoPages() {
    ::munmap(mem_, 2 * kPage);
    ::close(fd_);
  }
  // Cuts the file to one page but leaves the mapping at two, so addresses from 4096 on have no
  // file data behind them.
  void Shrink() { EXPECT_EQ(::ftruncate(fd_, kPage), 0); }
  uint8_t* mem() const { return mem_; }
  static constexpr size_t kPage = 4096;

 private:
  int fd_ = -1;
  uint8_t* mem_ = nullptr;
};

TEST(GuardedAccess, TurnsAVanishedPageIntoFalse) {
  testsupport::TempDir dir;
  TwoPages m(dir.File("f"));
  // Being volatile, it keeps the compiler from dropping the read that has to fault.
  volatile uint8_t seen = 0;
  // Offset 5000 lies in the second page, which spans 4096 to 8191, so this succeeds only until
  // Shrink.
  EXPECT_TRUE(GuardedAccess(m.mem(), 2 * TwoPages::kPage, [&] { seen = m.mem()[5000]; }));
  m.Shrink();
  EXPECT_FALSE(GuardedAccess(m.mem(), 2 * TwoPages::kPage, [&] { seen = m.mem()[5000]; }));
  EXPECT_FALSE(GuardedAccess(m.mem(), 2 * TwoPages::kPage, [&] { m.mem()[5000] = 1; }));
  // The page that is still there stays usable, and the guard can be used again.
  EXPECT_TRUE(GuardedAccess(m.mem(), 2 * TwoPages::kPage, [&] { m.mem()[10] = 7; }));
  EXPECT_EQ(m.mem()[10], 7);
}

TEST(GuardedAccess, EachThreadHasItsOwnGuard) {
  testsupport::TempDir dir;
  TwoPages m(dir.File("f"));
  m.Shrink();
  std::atomic<int> faults{0}, fine{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread alternates between the lost and the remaining page, 100 times each, so four
        // threads give 400 faults and 400 good reads.
        const size_t at = (t + i) % 2 == 0 ? 5000 : 100;
        volatile uint8_t v = 0;
        if (GuardedAccess(m.mem(), 2 * TwoPages::kPage, [&] { v = m.mem()[at]; })) {
          ++fine;
        } else {
          ++faults;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(faults.load(), 400);
  EXPECT_EQ(fine.load(), 400);
}

TEST(GuardedAccessDeathTest, AFaultOutsideTheGuardedRangeStillKills) {
  testsupport::TempDir dir;
  TwoPages m(dir.File("f"));
  TwoPages other(dir.File("g"));
  other.Shrink();
  EXPECT_EXIT(
      {
        GuardedAccess(m.mem(), 2 * TwoPages::kPage, [&] { other.mem()[5000] = 1; });
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

}  // namespace
}  // namespace base
