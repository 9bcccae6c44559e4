// What the collector says about a ring it may not open, for each way the ring's owner, group
// and mode can shut it out. The advice reads this process's user and groups, so the files are
// given made-up owners (root only).
#include "intake/ring_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "temp_dir.h"

namespace intake {
namespace {

TEST(RingAccessAdvice, NamesWhatToChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the ring other owners";
  testsupport::TempDir dir;
  const std::string ring = dir.File("ring");
  testsupport::WriteFile(ring, "x");
  const base::Error denied = base::Error::FromErrno("open " + ring, EACCES);
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::string want;  // a part of the advice; empty: no advice at all
  };
  const Case cases[] = {
      {"own ring without write", 0, 4243, 0400, "chmod u+rw " + ring},
      {"another user's group", 4242, 4243, 0644,
       "which is neither the ring's owner (uid 4242) nor in its group gid 4243: add gid 4243 to "
       "SupplementaryGroups= of vembra-collector.service (systemctl edit vembra-collector.service), "
       "and have PHP create its rings group read-write (mode 0660, this one is 0644"},
      {"another user's group, already group read-write", 4242, 4243, 0660,
       "add gid 4243 to SupplementaryGroups="},
      {"our group, read-only", 4242, ::getegid(), 0640,
       "but the mode 0640 does not let the group read and write it"},
      {"our group, read-write", 4242, ::getegid(), 0660, "check the directory's permissions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chown(ring.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(ring.c_str(), c.mode), 0);
    const std::string advice = RingAccessAdvice(ring, denied);
    EXPECT_NE(advice.find(c.want), std::string::npos) << advice;
  }
  // Only access errors get advice; a missing file or a bad header is its own explanation.
  EXPECT_EQ(RingAccessAdvice(ring, base::Error::FromErrno("open " + ring, ENOENT)), "");
  EXPECT_EQ(RingAccessAdvice(ring, base::Error("bad magic: 0x00000000 (expected 0x564D4252)")), "");
  EXPECT_EQ(RingAccessAdvice(dir.File("gone"), denied), "");
}

}  // namespace
}  // namespace intake
