#include "checks/os_services.h"

#include "checks/os_updates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe/text.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {
using testing::FakeTools;
using testing::ScopedHostRoot;
using testing::TempDir;
using testing::TestRun;
using testing::writeFile;
using Lines = std::vector<std::string>;

std::string manyUnits(int count) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += strprintf("unit%d.service loaded failed failed Unit %d\n", i, i);
  return out;
}

TEST(JudgeFailedUnits, Outcomes) {
  struct Case {
    CommandResult systemctl;
    const char* status;
    const char* summary;
    size_t details;
  };
  const Case cases[] = {
      {{.ExitCode = 1,
        .Stderr = "System has not been booted with systemd as init system "
                  "(PID 1). Can't operate."},
       kNotAvailable,
       "This Linux installation is not running systemd, so failed systemd "
       "units were not applicable.",
       0},
      {{.Stdout = "cups.service loaded failed failed CUPS\n\n"
                  "  snapd.service loaded failed failed Snap Daemon  \n"},
       kWarning,
       "systemd reports 2 failed unit(s).",
       2},
      {{.Stdout = manyUnits(150)},
       kWarning,
       "systemd reports 100 failed unit(s).",
       100},
      {{.ExitCode = -1, .TimedOut = true},
       kIncomplete,
       "Failed systemd units could not be reviewed completely.",
       0},
      {{.ExitCode = -1,
        .Stdout = "cups.service loaded failed failed CUPS",
        .TimedOut = true},
       kWarning,
       "systemd reports 1 failed unit(s).",
       1},
      {{.ExitCode = 1, .Stderr = "Failed to connect to bus"},
       kPass,
       "systemd did not report any failed units.",
       0},
  };
  for (const Case& c : cases) {
    DiagnosticResult result = judgeFailedUnits(c.systemctl);
    EXPECT_EQ(result.Status, c.status) << c.summary;
    EXPECT_EQ(result.Summary, c.summary);
    EXPECT_EQ(result.Details.size(), c.details) << c.summary;
    EXPECT_TRUE(result.Raw.contains("systemctl"));
    EXPECT_EQ(result.Domain, "Linux Maintenance");
  }
  DiagnosticResult two = judgeFailedUnits(cases[1].systemctl);
  EXPECT_EQ(two.Details[1], "snapd.service loaded failed failed Snap Daemon");
  EXPECT_EQ(two.Reason,
            "One or more systemd units are currently in the failed state.");
}

TEST(JudgeFailedUnits, AHangingSystemctlIsNoPass) {
  FakeTools tools;
  tools.add("systemctl", "exec /bin/sleep 30");
  DiagnosticResult result =
      judgeFailedUnits(runCommand(std::chrono::milliseconds(300), "systemctl"));
  EXPECT_EQ(result.Status, kIncomplete);
  EXPECT_EQ(result.Reason, "systemctl did not finish within its time limit.");
}

TEST(TestServices, AsksSystemctlForFailedUnits) {
  FakeTools tools;
  TestRun t;
  DiagnosticResult missing = testServices(t.runner);
  EXPECT_EQ(missing.Status, kNotAvailable);
  EXPECT_EQ(missing.Summary,
            "systemctl is not available; failed systemd units could not be "
            "reviewed.");
  EXPECT_TRUE(missing.Raw.empty());

  tools.add("systemctl", "echo \"x.service $*\"");
  DiagnosticResult result = testServices(t.runner);
  EXPECT_EQ(result.Status, kWarning);
  EXPECT_EQ(result.Details, Lines{"x.service --failed --no-legend --plain"});
  EXPECT_GT(result.DurationSeconds, 0);
}

TEST(LiveSystem, ChecksOfTheRunningLinuxAreNotApplicableFromABootMedium) {
  // Tools that would answer, and a log of any that is asked.
  FakeTools tools;
  TempDir dir;
  const std::string asked = (dir.path() / "asked").string();
  for (const char* tool : {"systemctl", "apt-get", "mokutil", "getenforce"})
    tools.add(tool, "echo " + std::string(tool) + " >> " + asked);
  struct Case {
    DiagnosticResult (*check)(Runner&);
    const char* name;
    const char* what;
  };
  const Case cases[] = {
      {testServices, "Linux services and startup health", "the services"},
      {testPackageUpdates, "Available package updates",
       "the package updates"},
      {testSecurityConfiguration, "Linux security configuration",
       "the privilege and security settings"},
  };
  for (const Case& c : cases) {
    for (const char* medium : {"sdb", "/dev/sdb"}) {
      TestRun t;
      t.runner.BootMedium = medium;
      DiagnosticResult r = c.check(t.runner);
      EXPECT_EQ(r.Name, c.name);
      EXPECT_EQ(r.Status, kNotApplicable) << c.name;
      EXPECT_EQ(r.Summary,
                "The running Linux is the live system started from the boot "
                "medium, not the one installed on this machine; " +
                    std::string(c.what) +
                    " of the installed system were not reviewed.");
      EXPECT_EQ(r.Reason, "Started from the boot medium /dev/sdb.");
      EXPECT_TRUE(r.Raw.empty());
    }
  }
  EXPECT_EQ(testing::readWhole(asked), "");
}

TEST(JudgeSecurity, RecordsWhatWasFoundAndJudgesOnlyRoot) {
  SecurityFacts root_only = {.KernelTainted = "4097"};
  DiagnosticResult result = judgeSecurity(root_only);
  EXPECT_EQ(result.Status, kPass);
  EXPECT_EQ(result.Category, "Security");
  EXPECT_EQ(result.Domain, "Security / Configuration");
  EXPECT_EQ(result.Summary,
            "Collected Linux privilege, kernel, Secure Boot, and "
            "mandatory-access-control configuration where available.");
  EXPECT_EQ(result.Details,
            (Lines{"Effective UID: 0",
                   "Kernel taint value: 4097 (informational; proprietary or "
                   "out-of-tree modules commonly set this value)",
                   "Secure Boot: not queried because mokutil is not "
                   "installed"}));
  EXPECT_EQ(result.Raw.size(), 1u);
  EXPECT_EQ(result.Raw["kernel_tainted"], Value("4097"));

  SecurityFacts all = {
      .EffectiveUID = 1000,
      .SecureBoot = CommandResult{.ExitCode = 1,
                                  .Stderr = "EFI variables are not supported "
                                            "on this system"},
      .SELinux = CommandResult{.ExitCode = 1},
      .AppArmorEnabled = "Y"};
  result = judgeSecurity(all);
  EXPECT_EQ(result.Status, kIncomplete);
  EXPECT_EQ(result.Summary,
            "The scanner was not running as root, so hardware and security "
            "coverage is incomplete.");
  EXPECT_EQ(result.Details,
            (Lines{"Effective UID: 1000",
                   "Secure Boot: EFI variables are not supported on this "
                   "system",
                   "SELinux: unknown", "AppArmor enabled flag: Y"}));
  EXPECT_TRUE(result.Raw.contains("secure_boot"));
  EXPECT_TRUE(result.Raw.contains("selinux"));
  EXPECT_FALSE(result.Raw.contains("kernel_tainted"));
}

TEST(TestSecurityConfiguration, ReadsTheHostAndTheTools) {
  TempDir root;
  writeFile(root / "proc/sys/kernel/tainted", "0\n");
  writeFile(root / "sys/module/apparmor/parameters/enabled", "Y\n");
  ScopedHostRoot host(root.str());
  FakeTools tools;
  tools.add("mokutil", "[ \"$1\" = --sb-state ] && echo 'SecureBoot enabled'");
  tools.addPrinting("getenforce", "Permissive\n");
  TestRun t;
  DiagnosticResult result = testSecurityConfiguration(t.runner);
  EXPECT_EQ(result.Details,
            (Lines{strprintf("Effective UID: %u", geteuid()),
                   "Kernel taint value: 0 (informational; proprietary or "
                   "out-of-tree modules commonly set this value)",
                   "Secure Boot: SecureBoot enabled", "SELinux: Permissive",
                   "AppArmor enabled flag: Y"}));
  EXPECT_EQ(result.Status, geteuid() == 0 ? kPass : kIncomplete);
  EXPECT_GT(result.DurationSeconds, 0);
}

}  // namespace
}  // namespace quav
