#include "base/shared_word.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "base/fd.h"
#include "base/mapped_file.h"

namespace base {
namespace {

// Two mappings of one file stand for two processes: what one stores, the other loads, and the
// file itself holds the words little-endian.
TEST(SharedWord, TwoMappingsOfOneFileSeeTheSameWords) {
  UniqueFd fd(::memfd_create("shared-word-test", MFD_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::ftruncate(fd.get(), 4096), 0);
  auto a = SharedMapping::Map(fd.get(), 4096);
  auto b = SharedMapping::Map(fd.get(), 4096);
  ASSERT_TRUE(a.Ok() && b.Ok());
  ASSERT_NE(a->Data(), b->Data());

  StoreRelease64(a->Data(), 64, 0x0102030405060708);
  EXPECT_EQ(LoadAcquire64(b->Data(), 64), 0x0102030405060708u);
  uint8_t raw[8];
  ASSERT_EQ(::pread(fd.get(), raw, 8, 64), 8);
  EXPECT_EQ(raw[0], 0x08);
  EXPECT_EQ(raw[7], 0x01);

  // A sequence counter bumped by compare-and-swap through either mapping.
  uint64_t seen = Word64(b->Data(), 128).load();
  EXPECT_TRUE(Word64(b->Data(), 128).compare_exchange_strong(seen, seen + 1));
  seen = 0;
  EXPECT_FALSE(Word64(a->Data(), 128).compare_exchange_strong(seen, 5));
  EXPECT_EQ(seen, 1u);  // the value the other mapping stored

  Word32(a->Data() + 8).store(0xCAFE, std::memory_order_release);
  Byte(a->Data() + 12).store(0xFE, std::memory_order_release);
  EXPECT_EQ(Word32(b->Data() + 8).load(std::memory_order_acquire), 0xCAFEu);
  EXPECT_EQ(Byte(b->Data() + 12).load(std::memory_order_acquire), 0xFE);
}

}  // namespace
}  // namespace base
