#include "app/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "model/run_logger.h"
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

// An output directory as a run leaves it: opened (or made) at start-up,
// with the run log and one report published in it.
struct RunOutput {
  std::unique_ptr<OutputDirectory> dir;
  std::unique_ptr<RunLogger> log;
};
RunOutput runOutput(const std::string& path) {
  RunOutput out;
  auto dir = openOutputDirectory(path, false);
  EXPECT_FALSE(dir.error) << dir.error.message;
  out.dir = std::move(dir.value);
  auto log = NewRunLogger(*out.dir, false);
  EXPECT_FALSE(log.error) << log.error.message;
  out.log = std::move(log.value);
  Result<OutputFile> report = out.dir->create("raw-data.json", 0640);
  EXPECT_FALSE(report.error) << report.error.message;
  EXPECT_FALSE(out.dir->publish(report.value));
  return out;
}

TEST(HandOutput, GivesOnlyWhatTheRunMade) {
  for (bool existed : {true, false}) {
    testing::TempDir dir;
    const std::string out = dir.str() + "/reports/out";
    if (existed) {
      // Root's files that were there before: --output /etc must not hand
      // over /etc.
      testing::writeFiles(out, {{"sub/shadow", "secret"}, {"old.txt", "x"}});
      ASSERT_EQ(chmod((out + "/sub/shadow").c_str(), 0600), 0);
    }
    RunOutput run = runOutput(out);
    testing::ScopedEnv uid("SUDO_UID", "1234"), gid("SUDO_GID", "2345");
    handOutputToSudoUser(*run.dir, *run.log);
    for (const char* name : {"/run-log.txt", "/raw-data.json"}) {
      EXPECT_EQ(ownerOf(out + name).uid, 1234u) << name;
      EXPECT_EQ(ownerOf(out + name).gid, 2345u) << name;
    }
    EXPECT_EQ(ownerOf(out).uid, existed ? 0u : 1234u);
    EXPECT_EQ(ownerOf(dir.str() + "/reports").uid, 0u);  // a parent
    if (existed) {
      for (const char* name : {"/sub", "/sub/shadow", "/old.txt"})
        EXPECT_EQ(ownerOf(out + name).uid, 0u) << name;
    }
    (void)run.log->Close();
    std::string text = testing::readWhole(out + "/run-log.txt");
    EXPECT_NE(text.find(" Report ownership assigned to UID 1234 GID 2345.\n"),
              std::string::npos);
  }
}

// A first run under sudo makes QUAVDiagnostics in the user's home: theirs,
// like the run's directory below it. Made anywhere else, it keeps its owner.
TEST(HandOutput, ParentsMadeInTheUsersOwnDirectoryAreTheirs) {
  for (bool users_home : {true, false}) {
    testing::TempDir dir;
    const std::string home = dir.str() + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    if (users_home) {
      ASSERT_EQ(chown(home.c_str(), 1234, 2345), 0);
    }
    const std::string out = home + "/QUAVDiagnostics/deeper/run";
    RunOutput run = runOutput(out);
    testing::ScopedEnv uid("SUDO_UID", "1234"), gid("SUDO_GID", "2345");
    handOutputToSudoUser(*run.dir, *run.log);
    const uid_t expected = users_home ? 1234u : 0u;
    for (const char* sub : {"/QUAVDiagnostics", "/QUAVDiagnostics/deeper"}) {
      EXPECT_EQ(ownerOf(home + sub).uid, expected) << sub;
      EXPECT_EQ(ownerOf(home + sub).gid, users_home ? 2345u : 0u) << sub;
      // Not theirs (--output /media/usb/pc1 with /media/usb missing): root
      // keeps it, and the user gets through to their reports.
      if (!users_home) {
        EXPECT_EQ(std::filesystem::status(home + sub).permissions(),
                  static_cast<std::filesystem::perms>(0755))
            << sub;
      }
    }
    EXPECT_EQ(ownerOf(out).uid, 1234u);
    EXPECT_EQ(ownerOf(dir.str()).uid, 0u);
  }
}

TEST(HandOutput, EntriesSwappedBeforeOrDuringTheHandOffAreLeftAlone) {
  using Action =
      std::function<void(const std::string& out, const std::string& victim)>;
  auto swapForLink = [](const std::string& out, const std::string& victim) {
    ASSERT_EQ(rename((out + "/raw-data.json").c_str(), (out + "/x").c_str()),
              0);
    ASSERT_EQ(symlink(victim.c_str(), (out + "/raw-data.json").c_str()), 0);
  };
  auto swapForHardLink = [](const std::string& out, const std::string& victim) {
    ASSERT_EQ(unlink((out + "/raw-data.json").c_str()), 0);
    ASSERT_EQ(link(victim.c_str(), (out + "/raw-data.json").c_str()), 0);
  };
  struct Case {
    const char* label;
    Action before;  // before the hand-off starts
    Action during;  // after raw-data.json was checked, before its change
  } cases[] = {
      {"link planted before", swapForLink, nullptr},
      {"hard link planted before", swapForHardLink, nullptr},
      {"FIFO planted before",
       [](const std::string& out, const std::string&) {
         ASSERT_EQ(unlink((out + "/raw-data.json").c_str()), 0);
         ASSERT_EQ(mkfifo((out + "/raw-data.json").c_str(), 0600), 0);
       },
       nullptr},
      {"second link to the report",
       [](const std::string& out, const std::string&) {
         ASSERT_EQ(
             link((out + "/raw-data.json").c_str(), (out + "/copy").c_str()),
             0);
       },
       nullptr},
      {"link swapped in during", nullptr, swapForLink},
      {"hard link swapped in during", nullptr, swapForHardLink},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::string out = dir.str() + "/out";
    const std::string victim = dir.str() + "/shadow";
    testing::writeFile(victim, "secret");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    RunOutput run = runOutput(out);
    if (c.before) c.before(out, victim);
    testing::ScopedEnv uid("SUDO_UID", "1234"), gid("SUDO_GID", "2345");
    handOutputToSudoUser(*run.dir, *run.log, [&](const std::string& name) {
      if (name == "raw-data.json" && c.during) c.during(out, victim);
    });
    EXPECT_EQ(ownerOf(victim).uid, 0u) << c.label;
    EXPECT_EQ(ownerOf(out + "/raw-data.json").uid, 0u) << c.label;
    EXPECT_EQ(ownerOf(out + "/run-log.txt").uid, 1234u) << c.label;
  }
}

TEST(HandOutput, DoesNothingWithoutUsableIds) {
  testing::TempDir dir;
  struct {
    const char* uid;
    const char* gid;
  } cases[] = {{nullptr, "1000"}, {"1000", ""}, {"abc", "1000"}, {"1000", "1x"}};
  for (const auto& c : cases) {
    RunOutput run = runOutput(dir.str() + "/out");
    testing::ScopedEnv uid("SUDO_UID", c.uid), gid("SUDO_GID", c.gid);
    handOutputToSudoUser(*run.dir, *run.log);
    (void)run.log->Close();
    EXPECT_EQ(ownerOf(dir.str() + "/out").uid, getuid());
    EXPECT_EQ(ownerOf(dir.str() + "/out/run-log.txt").uid, getuid());
    EXPECT_EQ(testing::readWhole(dir / "out/run-log.txt"), "");
  }
}

}  // namespace
}  // namespace quav
