/*
 * Checks the review of available package updates in three layers: counting update lines in a
 * manager's output, judging a finished command, and running the whole check against fake package
 * managers. The first two take plain text and hand-built command results, so each manager's output
 * format and exit codes can be tried without it being installed. The last shows which manager is
 * chosen, the exact command it is given and the locale it runs in.
 */
#include "checks/os_updates.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"

namespace quav {
namespace {
using testing::FakeTools;
using testing::TestRun;

// The rule for what counts depends on the manager. For apt a line must start with "Inst" as a
// whole word in the first column; for dnf, blank lines and progress messages are left out.
TEST(CountPackageUpdates, CountsUpdateLinesOnly) {
  struct Case {
    const char* manager;
    std::string output;
    int count;
  };
  // The libc6 entry is split over several literals but holds no newline until its end, so it is
  // one line. With apt and dpkg that makes 3; the Conf line, the indented line and "Install this"
  // add nothing.
  const Case cases[] = {
      {"apt",
       "Reading package lists...\nInst libc6 [2.35-0ubuntu3.8] "
       "(2.35-0ubuntu3.13 "
       "Ubuntu:22.04/jammy-updates [amd64])\nInst apt [2.4.13] (2.4.14)\n"
       "Inst dpkg [1.21.1] (1.21.2)\nConf libc6 (2.35-0ubuntu3.13)\n"
       " Inst indented\nInstall this\n",
       3},
      {"dnf",
       "Last metadata expiration check: 0:12:01 ago on Mon 01 Jan.\n\n"
       "curl.x86_64   7.32.0-10.fc20   updates\n"
       "gawk.x86_64   4.1.0-3.fc20     updates\n",
       2},
      {"dnf",
       "Updating and loading repositories:\nRepositories loaded.\n"
       "curl.x86_64   7.32.0-10.fc20   updates\n",
       1},
      {"zypper",
       testing::fixture("os/package-managers/zypper-list-updates_none.txt"), 0},
      // The heading and the separator of the table count too.
      {"zypper",
       testing::fixture(
           "os/package-managers/zypper-list-updates_sles11sp1.txt"),
       367},
      {"pacman", "linux 6.8.1.arch1-1 -> 6.8.2.arch1-1\n", 1},
  };
  // Only the first 40 characters of the output go into a failure message, as a fixture can hold
  // hundreds of lines.
  for (const Case& c : cases)
    EXPECT_EQ(countPackageUpdates(c.manager, c.output), c.count)
        << c.manager << ": " << c.output.substr(0, 40);
}

// Exit code and count are weighed together. dnf uses exit code 100 to say that updates exist, so
// it is not an error, yet the count still decides: 100 with nothing but a metadata line passes.
// That line is recognised whatever its letter case.
TEST(JudgePackageUpdates, Outcomes) {
  struct Case {
    const char* manager;
    CommandResult command;
    const char* status;
    const char* summary;
    // For an incomplete check this is the trimmed error output if there is some, otherwise the
    // manager and its exit code, as in "zypper exited -1". Cut-off output has its own text, which
    // names the program from the command line, apt-get, and not the manager, apt.
    const char* reason;
  };
  const Case cases[] = {
      {"apt",
       {.Stdout = "Inst a [1] (2)\nInst b [1] (2)\nInst c [1] (2)"},
       kWarning,
       "The local apt metadata lists approximately 3 available package "
       "update(s).",
       "One or more installed packages have updates available according to "
       "cached package metadata."},
      {"apt",
       {.Stdout = "0 upgraded, 0 newly installed"},
       kPass,
       "The local package-manager metadata did not list available updates.",
       ""},
      {"dnf",
       {.ExitCode = 100, .Stdout = "curl.x86_64 7.32 updates"},
       kWarning,
       "The local dnf metadata lists approximately 1 available package "
       "update(s).",
       "One or more installed packages have updates available according to "
       "cached package metadata."},
      {"dnf",
       {.ExitCode = 100, .Stdout = "LAST METADATA expiration check"},
       kPass,
       "The local package-manager metadata did not list available updates.",
       ""},
      {"dnf",
       {.ExitCode = 1, .Stderr = " Error: cache-only enabled \n"},
       kIncomplete,
       "The package-manager update check did not complete successfully.",
       "Error: cache-only enabled"},
      {"zypper",
       {.Stdout = "No updates found."},
       kPass,
       "The local package-manager metadata did not list available updates.",
       ""},
      {"pacman",
       {.ExitCode = 1},
       kIncomplete,
       "The package-manager update check did not complete successfully.",
       "pacman exited 1"},
      {"zypper",
       {.ExitCode = -1, .TimedOut = true},
       kIncomplete,
       "The package-manager update check did not complete successfully.",
       "zypper exited -1"},
      // Exit 0, but what was cut off might have listed updates.
      {"apt",
       {.Command = "apt-get -s -o Debug::NoLocking=1 upgrade",
        .Stdout = "Reading package lists...",
        .StdoutTruncated = true},
       kIncomplete,
       "The package-manager update check did not complete successfully.",
       "apt-get printed more than 64 MiB; only the first 64 MiB were read."},
  };
  for (const Case& c : cases) {
    DiagnosticResult result = judgePackageUpdates(c.manager, c.command);
    EXPECT_EQ(result.Status, c.status) << c.manager << " " << c.summary;
    EXPECT_EQ(result.Summary, c.summary);
    EXPECT_EQ(result.Reason, c.reason);
    // Both details and a numeric update count are expected for each row, so a reader of the result
    // need not treat failed checks differently.
    EXPECT_EQ(result.Details.size(), 2u);
    EXPECT_EQ(result.Details[0], std::string("Package manager: ") + c.manager);
    EXPECT_EQ(result.Raw["package_manager"], Value(c.manager));
    EXPECT_TRUE(result.Raw["updates"].isNumber());
  }
}

TEST(TestPackageUpdates, ReadsTheManagerInTheCLocale) {
  // A German zypper's "no updates" line would count as an update.
  FakeTools tools;
  // The fake answers in English only if LC_ALL is C in its own environment. The test sets German
  // for itself, so a pass shows that the check overrides the locale for the command it runs.
  tools.add("zypper",
            "if [ \"$LC_ALL\" = C ]; then echo 'No updates found.'; "
            "else echo 'Keine Aktualisierungen gefunden.'; fi");
  testing::ScopedEnv lang("LANG", "de_DE.UTF-8");
  testing::ScopedEnv all("LC_ALL", "de_DE.UTF-8");
  TestRun t;
  EXPECT_EQ(testPackageUpdates(t.runner).Status, kPass);
}

// The first three rows each pair a manager with the next in line, which together fix the order
// apt-get, dnf, zypper, pacman. The last two cover pacman alone and no manager at all.
TEST(TestPackageUpdates, PicksTheFirstManagerOnPath) {
  struct Case {
    std::vector<const char*> tools;
    const char* command;  // "" when none is used
  };
  const Case cases[] = {
      {{"apt-get", "dnf"}, "apt-get -s -o Debug::NoLocking=1 upgrade"},
      {{"dnf", "zypper"}, "dnf --cacheonly --quiet check-update"},
      {{"zypper", "pacman"},
       "zypper --non-interactive --no-refresh list-updates"},
      {{"pacman"}, "pacman -Qu"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so a tool added for one row cannot be picked up in the next.
    FakeTools tools;
    // A silent success lists no updates, which is why the rows with a tool expect kPass.
    for (const char* tool : c.tools) tools.add(tool, "exit 0");
    TestRun t;
    DiagnosticResult result = testPackageUpdates(t.runner);
    EXPECT_GT(result.DurationSeconds, 0);
    // The string is built so that the text is tested, not the address of the literal.
    if (std::string(c.command).empty()) {
      EXPECT_EQ(result.Status, kNotAvailable);
      EXPECT_EQ(result.Summary,
                "No supported package manager was detected for an update "
                "review.");
      EXPECT_TRUE(result.Raw.empty());
      EXPECT_TRUE(result.Details.empty());
      // Without a manager no command was run, so the lookup in Raw below would have nothing to
      // find.
      continue;
    }
    EXPECT_EQ(result.Status, kPass) << c.command;
    // Comparing the full command line also guards flags such as --cacheonly and --no-refresh,
    // which keep the check on metadata already stored locally.
    EXPECT_EQ(result.Raw["command"].find("command")->asString(), c.command);
  }
}

}  // namespace
}  // namespace quav
