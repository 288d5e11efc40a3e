#include "app/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runner/model/run_logger.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

TEST(ClientID, IsUrlSafeAndNewEachTime) {
  Result<std::string> a = generateClientID(), b = generateClientID();
  ASSERT_FALSE(a.error);
  EXPECT_EQ(a.value.size(), 38u);
  EXPECT_EQ(a.value.rfind("linux-", 0), 0u);
  EXPECT_EQ(a.value.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(a.value, b.value);
}

TEST(Base64URL, MatchesTheRfcAlphabetWithoutPadding) {
  const unsigned char bytes[] = {0xfb, 0xff, 0xbf, 'f', 'o'};
  EXPECT_EQ(base64URL(bytes, 3), "-_-_");
  EXPECT_EQ(base64URL(bytes + 3, 1), "Zg");
  EXPECT_EQ(base64URL(bytes + 3, 2), "Zm8");
}

struct Owner {
  uid_t uid;
  gid_t gid;
};
Owner ownerOf(const std::string& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return {info.st_uid, info.st_gid};
}

TEST(HandOutput, ChangesTheTreeButNotLinkTargets) {
  testing::TempDir dir;
  std::string out = dir.str() + "/out";
  testing::writeFiles(out, {{"a.txt", "x"}, {"sub/b.txt", "y"}});
  testing::writeFile(dir / "outside", "z");
  ASSERT_EQ(symlink((dir / "outside").c_str(), (out + "/link").c_str()), 0);
  auto log = NewRunLogger(out + "/run-log.txt", false);
  ASSERT_FALSE(log.error);

  testing::ScopedEnv uid("SUDO_UID", "1234"), gid("SUDO_GID", "2345");
  handOutputToSudoUser(out, *log.value);
  for (const char* path : {"", "/a.txt", "/sub", "/sub/b.txt", "/link",
                           "/run-log.txt"}) {
    EXPECT_EQ(ownerOf(out + path).uid, 1234u) << path;
    EXPECT_EQ(ownerOf(out + path).gid, 2345u) << path;
  }
  EXPECT_EQ(ownerOf(dir.str() + "/outside").uid, getuid());
  EXPECT_EQ(ownerOf(dir.str()).uid, getuid());
  (void)log.value->Close();
  std::string text = testing::readWhole(out + "/run-log.txt");
  EXPECT_NE(text.find(" Report ownership assigned to UID 1234 GID 2345.\n"),
            std::string::npos);
}

TEST(HandOutput, DoesNothingWithoutUsableIds) {
  testing::TempDir dir;
  struct {
    const char* uid;
    const char* gid;
  } cases[] = {{nullptr, "1000"}, {"1000", ""}, {"abc", "1000"}, {"1000", "1x"}};
  for (const auto& c : cases) {
    auto log = NewRunLogger(dir.str() + "/run-log.txt", false);
    ASSERT_FALSE(log.error);
    testing::ScopedEnv uid("SUDO_UID", c.uid), gid("SUDO_GID", c.gid);
    handOutputToSudoUser(dir.str(), *log.value);
    (void)log.value->Close();
    EXPECT_EQ(ownerOf(dir.str()).uid, getuid());
    EXPECT_EQ(testing::readWhole(dir / "run-log.txt"), "");
  }
}

}  // namespace
}  // namespace quav
