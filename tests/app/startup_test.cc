#include "app/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/test_support.h"

namespace quav {
namespace {

TEST(SanitizeFilename, KeepsOnlySafeCharacters) {
  // One underscore replaces each character, not each byte: the two-byte letter in the second row
  // becomes a single "_", as do the apostrophe and the space. In "a/../b" the slash, both dots and
  // the second slash give four, so no path step survives. A name of blanks alone becomes the
  // fallback name instead of a row of underscores.
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"bench-01", "bench-01"},
      {"J\xc3\xb6rg's PC", "J_rg_s_PC"},
      {"  \t ", "linux-system"},
      {"a/../b", "a____b"},
      {"x\xff" "y", "x_y"},  // an invalid byte counts as one character
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeFilename(c.in), c.out) << c.in;
}

TEST(ComputerName, FallsBackForBlankOrUnreadableNames) {
  // Blanks matter only for deciding whether there is a name at all: " host " comes back with its
  // spaces, while a name of spaces alone is replaced like a failed read.
  EXPECT_EQ(computerName({" host "}), " host ");
  EXPECT_EQ(computerName({"  "}), "linux-system");
  EXPECT_EQ(computerName({.error = Error{"no name"}}), "linux-system");
}

TEST(AbsoluteClean, ResolvesLexically) {
  // The second argument is the base for relative paths and is ignored for absolute ones. The work
  // is on text only, so none of these directories has to exist. Steps above the top stay at "/",
  // and a trailing slash is dropped.
  EXPECT_EQ(absoluteClean("reports", "/root"), "/root/reports");
  EXPECT_EQ(absoluteClean("/tmp/x/../y/", "/root"), "/tmp/y");
  EXPECT_EQ(absoluteClean("a//./b/", "/w"), "/w/a/b");
  EXPECT_EQ(absoluteClean("../../..", "/w"), "/");
}

TEST(DefaultOutputDir, UsesTheSudoUsersHomeWhenKnown) {
  std::tm when{};
  // struct tm counts years from 1900 and months from 0, so 125 and 2 mean March 2025. With
  // tm_isdst at -1, mktime works out daylight saving itself, and the local time in the expected
  // name holds in whichever zone the test runs.
  when.tm_year = 125, when.tm_mon = 2, when.tm_mday = 5;
  when.tm_hour = 14, when.tm_min = 7, when.tm_sec = 9, when.tm_isdst = -1;
  auto start = std::chrono::system_clock::from_time_t(std::mktime(&when));
  const char* name = "bench-01_2025-03-05_14-07-09";
  struct {
    const char* sudo_user;
    std::string expected;
  } cases[] = {
      {"root", std::string("/var/tmp/QUAVDiagnostics/") + name},
      {nullptr, std::string("/var/tmp/QUAVDiagnostics/") + name},
      {"no-such-user-quav", std::string("/var/tmp/QUAVDiagnostics/") + name},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env("SUDO_USER", c.sudo_user);
    EXPECT_EQ(defaultOutputDir("bench-01", start), c.expected)
        << (c.sudo_user ? c.sudo_user : "(unset)");
  }
  // Any account other than root will do; take the first one there is.
  struct passwd* user = nullptr;
  // Starts at 1 because root is expected to get the shared directory, as the table above shows. An
  // account without an absolute home is set back to null so that the search goes on; such a home
  // could not lead to the path expected below.
  for (uid_t uid = 1; uid < 70000 && user == nullptr; ++uid) {
    user = getpwuid(uid);
    if (user && (user->pw_dir == nullptr || *user->pw_dir != '/')) user = nullptr;
  }
  if (user == nullptr) GTEST_SKIP() << "no account besides root";
  testing::ScopedEnv env("SUDO_USER", user->pw_name);
  EXPECT_EQ(defaultOutputDir("bench-01", start),
            absoluteClean(std::string(user->pw_dir) + "/QUAVDiagnostics/" + name, "/"));
}

// The name must match the whole first field, so "alicex" is no match for "alice". The home counts
// only if it is absolute and a shell field follows: the fifth row stops after the home and gives
// nothing. A trailing newline does no harm.
TEST(HomeFromPasswdLine, TakesOnlyTheUsersOwnEntryWithAnAbsoluteHome) {
  struct {
    const char* line;
    const char* home;
  } cases[] = {
      {"alice:x:1000:1000:Alice:/home/alice:/bin/bash\n", "/home/alice"},
      {"alice:*:1000:1000::/net/home/alice:/bin/sh", "/net/home/alice"},
      {"alicex:x:1000:1000::/home/alicex:/bin/sh", ""},
      {"alice:x:1000:1000::relative:/bin/sh", ""},
      {"alice:x:1000:1000::/home/alice", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(homeFromPasswdLine(c.line, "alice"), c.home) << c.line;
}

// A directory-service user that the files lookup does not know: the system's
// getent finds the home.
TEST(DefaultOutputDir, AsksGetentWhenTheFilesLookupFindsNoHome) {
  testing::FakeTools tools;
  // Knows every name but one, so a name that must never be asked shows.
  tools.add("getent",
            "[ \"$1\" = passwd ] && [ \"$2\" != other-quav-user ] || exit 2\n"
            "echo \"$2:*:5000:5000:Ldap:/net/home/ldap:/bin/sh\"");
  auto start = std::chrono::system_clock::from_time_t(0);
  // The stamp is built with localtime_r because the directory name uses local time: time 0 falls
  // on 1 January 1970 in UTC but on 31 December 1969 in zones west of it. A fixed string would
  // fail there.
  const std::string name = "bench-01_" + [&] {
    time_t t = 0;
    struct tm local {};
    localtime_r(&t, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
    return std::string(stamp);
  }();
  struct {
    const char* sudo_user;
    std::string parent;
  } cases[] = {
      {"ldap-quav-user", "/net/home/ldap/QUAVDiagnostics/"},
      {"other-quav-user", "/var/tmp/QUAVDiagnostics/"},  // getent fails
      {"-s", "/var/tmp/QUAVDiagnostics/"},  // an option, never asked
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env("SUDO_USER", c.sudo_user);
    EXPECT_EQ(defaultOutputDir("bench-01", start), c.parent + name)
        << c.sudo_user;
  }
}

TEST(DefaultOutputPlaces, HomeThenSharedThenMemory) {
  auto start = std::chrono::system_clock::from_time_t(0);
  testing::ScopedEnv none("SUDO_USER", nullptr);
  const std::string name = defaultOutputDir("bench-01", start)
                               .substr(sizeof "/var/tmp/QUAVDiagnostics");
  std::vector<OutputPlace> places = defaultOutputPlaces("bench-01", start);
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(places[0].Path, "/var/tmp/QUAVDiagnostics/" + name);
  EXPECT_TRUE(places[0].MustCreate && !places[0].InMemory);
  EXPECT_EQ(places[1].Path, "/dev/shm/QUAVDiagnostics/" + name);
  EXPECT_TRUE(places[1].MustCreate && places[1].InMemory);

  testing::FakeTools tools;
  tools.add("getent", "echo \"$2:*:5000:5000::/net/home/ldap:/bin/sh\"");
  testing::ScopedEnv user("SUDO_USER", "ldap-quav-user");
  places = defaultOutputPlaces("bench-01", start);
  ASSERT_EQ(places.size(), 3u);
  EXPECT_EQ(places[0].Path, "/net/home/ldap/QUAVDiagnostics/" + name);
  // Two runs in the same second never share a directory, at home either.
  EXPECT_TRUE(places[0].MustCreate);
  EXPECT_EQ(places[1].Path, "/var/tmp/QUAVDiagnostics/" + name);
}

// A home root may not write to (an NFS share exported with root_squash,
// here a read-only bind mount), and one that never answers (a FUSE mount
// whose daemon is gone): the reports go to the next place, and one line
// says where and why.
TEST(OpenFirstOutputPlace, FallsBackFromAHomeThatCannotTakeTheReports) {
  testing::TempDir dir;
  const std::string home = dir.str() + "/home", next = dir.str() + "/next";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(next);
  const std::vector<OutputPlace> places = {
      {.Path = home + "/QUAVDiagnostics/run"},
      {.Path = next + "/QUAVDiagnostics/run", .MustCreate = true}};
  std::string read_only = testing::inOwnMounts([&] {
    // Linux ignores the read-only flag on the call that creates a bind mount, so it takes a
    // second, remounting call to make the directory read-only.
    if (mount(home.c_str(), home.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, home.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
              nullptr) != 0)
      return std::string("skip: no read-only bind mount");
    OpenedOutput opened = openFirstOutputPlace(places, std::chrono::seconds(5));
    return opened.Path + "|" + opened.Note;
  });
  if (read_only.starts_with("skip")) GTEST_SKIP() << read_only;
  // The note names the directory whose mkdir failed, the parent QUAVDiagnostics, and not the run
  // directory below it.
  EXPECT_EQ(read_only, places[1].Path + "|Reports go to " + places[1].Path +
                           ": mkdir " + home +
                           "/QUAVDiagnostics: read-only file system.");

  // The next place is one this run must make.
  std::filesystem::remove_all(next + "/QUAVDiagnostics");
  // Nobody reads requests from this FUSE descriptor, so a call into the mounted home waits for an
  // answer that never comes. Only the time limit passed to openFirstOutputPlace can get the run to
  // the next place.
  std::string hung = testing::inOwnMounts([&] {
    int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    // The rootmode is octal and gives the type bits of a directory, since the mount point is one.
    const std::string options =
        "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
    if (fuse < 0 ||
        mount("quav-test", home.c_str(), "fuse", 0, options.c_str()) != 0)
      return std::string("skip: no FUSE mount");
    const auto start = std::chrono::steady_clock::now();
    OpenedOutput opened =
        openFirstOutputPlace(places, std::chrono::milliseconds(300));
    // The limit is 300 ms; allowing 2 s leaves room for a loaded machine and still catches a call
    // that waits for the hung mount.
    const bool quick =
        std::chrono::steady_clock::now() - start < std::chrono::seconds(2);
    close(fuse);  // ends the connection: the helper left behind returns
    // Only a string comes back from the body, so everything to be checked is packed into it. An
    // unexpected error or a slow run adds text and makes the comparison below fail with the cause
    // in view.
    return opened.Path + "|" + opened.Note + opened.error.message +
           (quick ? "" : "|slow");
  });
  if (hung.starts_with("skip")) GTEST_SKIP() << hung;
  // After a timeout the note gives the whole path of the place, as no single failed step is known.
  EXPECT_EQ(hung, places[1].Path + "|Reports go to " + places[1].Path + ": " +
                      places[0].Path + ": no answer within 300 ms.");
}

TEST(OpenFirstOutputPlace, FirstPlaceWithoutANoteAndEveryErrorWhenAllFail) {
  testing::TempDir dir;
  OpenedOutput first = openFirstOutputPlace(
      {{.Path = dir.str() + "/a"}, {.Path = dir.str() + "/b"}},
      std::chrono::seconds(5));
  ASSERT_TRUE(first.Dir);
  EXPECT_EQ(first.Path, dir.str() + "/a");
  EXPECT_EQ(first.Note, "");

  testing::writeFile(dir / "file", "");
  OpenedOutput none = openFirstOutputPlace(
      {{.Path = dir.str() + "/file/a"},
       {.Path = dir.str() + "/file/b", .MustCreate = true, .InMemory = true}},
      std::chrono::seconds(5));
  EXPECT_FALSE(none.Dir);
  EXPECT_EQ(none.error.message, "mkdir " + dir.str() +
                                    "/file: not a directory; mkdir " +
                                    dir.str() + "/file: not a directory");

  // A run's own directory whose name is taken (a run in the same second)
  // stays in its place under a name of its own.
  OpenedOutput second =
      openFirstOutputPlace({{.Path = dir.str() + "/a", .MustCreate = true}},
                           std::chrono::seconds(5));
  ASSERT_TRUE(second.Dir) << second.error.message;
  EXPECT_EQ(second.Path, dir.str() + "/a-2");
  EXPECT_EQ(second.Note, "");

  OpenedOutput memory = openFirstOutputPlace(
      {{.Path = dir.str() + "/file/a"},
       {.Path = dir.str() + "/m", .MustCreate = true, .InMemory = true}},
      std::chrono::seconds(5));
  EXPECT_EQ(memory.Note, "Reports go to " + dir.str() +
                             "/m (memory only, gone at restart): mkdir " +
                             dir.str() + "/file: not a directory.");
}

// Any local user can make /var/tmp/QUAVDiagnostics and
// /dev/shm/QUAVDiagnostics before root's run (here over fresh tmpfs in a
// mount namespace of the test's own): the reports still go to /var/tmp, in
// a directory of the run's own, and the note says where and why.
TEST(OpenFirstOutputPlace, SharedPlacesAnotherUserTookFirstStillTakeTheRun) {
  testing::ScopedEnv none("SUDO_USER", nullptr);
  std::string outcome = testing::inOwnMounts([] {
    for (const char* place : {"/var/tmp", "/dev/shm"})
      if (mount("tmpfs", place, "tmpfs", 0, "mode=1777,size=1m") != 0)
        return std::string("skip: no tmpfs");
    if (!testing::asUser(65534, [] {
          return mkdir("/var/tmp/QUAVDiagnostics", 0755) == 0 &&
                 mkdir("/dev/shm/QUAVDiagnostics", 0755) == 0;
        }))
      return std::string("skip: no second user");
    OpenedOutput opened = openFirstOutputPlace(
        defaultOutputPlaces("bench-01", std::chrono::system_clock::now()),
        std::chrono::seconds(5));
    return opened.Path + "|" + opened.Note + opened.error.message;
  });
  if (outcome.starts_with("skip")) GTEST_SKIP() << outcome;
  const std::string path = outcome.substr(0, outcome.find('|'));
  EXPECT_TRUE(path.starts_with("/var/tmp/QUAVDiagnostics-")) << outcome;
  EXPECT_TRUE(path.find("/bench-01_") != std::string::npos) << outcome;
  EXPECT_EQ(outcome.substr(path.size()),
            "|Reports go to " + path +
                ": /var/tmp/QUAVDiagnostics: owned by uid 65534 in a "
                "world-writable directory.");
}

// A place given up on whose helper answers later all the same: the
// directory it made goes when its answer is dropped, with the parents made
// for it, so that no root-owned QUAVDiagnostics is left in a user's home.
TEST(PlaceAttempt, ADroppedAttemptTakesWhatItMadeAlong) {
  testing::TempDir dir;
  {
    PlaceAttempt late = openPlace(
        {.Path = dir.str() + "/home/QUAVDiagnostics/run", .MustCreate = true});
    ASSERT_FALSE(late.Opened.error) << late.Opened.error.message;
    ASSERT_TRUE(
        std::filesystem::is_directory(dir / "home/QUAVDiagnostics/run"));
    PlaceAttempt taken = openPlace({.Path = dir.str() + "/taken/run"});
    ASSERT_FALSE(taken.Opened.error) << taken.Opened.error.message;
    std::unique_ptr<OutputDirectory> kept = std::move(taken.Opened.value);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "home"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "taken/run"));
}

}  // namespace
}  // namespace quav
