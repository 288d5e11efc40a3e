#include "app/startup.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include "tests/support/test_support.h"

namespace quav {
namespace {

TEST(SanitizeFilename, KeepsOnlySafeCharacters) {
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
  EXPECT_EQ(computerName({" host "}), " host ");
  EXPECT_EQ(computerName({"  "}), "linux-system");
  EXPECT_EQ(computerName({.error = Error{"no name"}}), "linux-system");
}

TEST(AbsoluteClean, ResolvesLexically) {
  EXPECT_EQ(absoluteClean("reports", "/root"), "/root/reports");
  EXPECT_EQ(absoluteClean("/tmp/x/../y/", "/root"), "/tmp/y");
  EXPECT_EQ(absoluteClean("a//./b/", "/w"), "/w/a/b");
  EXPECT_EQ(absoluteClean("../../..", "/w"), "/");
}

TEST(DefaultOutputDir, UsesTheSudoUsersHomeWhenKnown) {
  std::tm when{};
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
  for (uid_t uid = 1; uid < 70000 && user == nullptr; ++uid) {
    user = getpwuid(uid);
    if (user && (user->pw_dir == nullptr || *user->pw_dir != '/')) user = nullptr;
  }
  if (user == nullptr) GTEST_SKIP() << "no account besides root";
  testing::ScopedEnv env("SUDO_USER", user->pw_name);
  EXPECT_EQ(defaultOutputDir("bench-01", start),
            absoluteClean(std::string(user->pw_dir) + "/QUAVDiagnostics/" + name, "/"));
}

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

}  // namespace
}  // namespace quav
