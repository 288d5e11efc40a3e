#include "checks/os_inventory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace quav {
namespace {
using testing::FakeTools;
using testing::ScopedHostRoot;
using testing::TempDir;
using testing::TestRun;
using testing::writeFile;

class SystemInventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.addPrinting("uname", "Linux 6.1.0-18-amd64 x86_64 GNU/Linux\n");
    t_.run.ComputerName = "bench-pc";
  }
  void dmi(const std::string& name, const std::string& value) {
    writeFile(root_ / ("sys/class/dmi/id/" + name), value + "\n");
  }
  DiagnosticResult run() { return testSystemInventory(t_.runner); }
  const std::map<std::string, std::string>& items() {
    return t_.run.Inventory.back().Items;
  }

  TempDir root_;
  ScopedHostRoot host_{root_.str()};
  FakeTools tools_;
  TestRun t_;
};

TEST_F(SystemInventoryTest, FullMachine) {
  writeFile(root_ / "etc/os-release",
            testing::fixture("os/os-release/ubuntu-22.04.5.txt"));
  dmi("board_vendor", "Dell Inc.");
  dmi("board_name", "0X3D66");
  dmi("product_name", "Latitude E4310");
  dmi("bios_vendor", "Dell Inc.");
  dmi("bios_version", "A17");
  dmi("bios_date", "05/14/2019");
  tools_.addPrinting("systemd-detect-virt", "kvm\n");

  DiagnosticResult result = run();
  EXPECT_EQ(result.Status, kInfo);
  EXPECT_EQ(result.Category, "Inventory");
  EXPECT_EQ(result.Domain, "Linux Integrity");
  EXPECT_EQ(result.Name, "Linux operating system and hardware inventory");
  EXPECT_EQ(result.Summary,
            "Collected Linux, kernel, architecture, firmware, and system-board "
            "information for Ubuntu 22.04.5 LTS.");
  EXPECT_EQ(result.Details, (std::vector<std::string>{
                                "Kernel: Linux 6.1.0-18-amd64 x86_64 GNU/Linux",
                                "System: Dell Inc. Latitude E4310",
                                "Firmware: Dell Inc. A17 05/14/2019"}));
  ASSERT_EQ(t_.run.Inventory.size(), 1u);
  EXPECT_EQ(t_.run.Inventory[0].Title,
            "Linux operating system and system board");
  EXPECT_TRUE(t_.run.Inventory[0].Tables.empty());
  // The architecture is the one this program was built for.
#if defined(__aarch64__)
  const char* built_for = "arm64";
#else
  const char* built_for = "amd64";
#endif
  std::map<std::string, std::string> want = {
      {"Architecture", built_for},
      {"Distribution", "Ubuntu 22.04.5 LTS"},
      {"Distribution ID", "ubuntu"},
      {"Distribution version", "22.04"},
      {"Firmware", "Dell Inc. A17"},
      {"Firmware date", "05/14/2019"},
      {"Hostname", "bench-pc"},
      {"Kernel", "Linux 6.1.0-18-amd64 x86_64 GNU/Linux"},
      {"System board", "Dell Inc. 0X3D66"},
      {"System manufacturer", "Dell Inc."},
      {"System product", "Latitude E4310"},
      {"Virtualization", "kvm"}};
  EXPECT_EQ(items(), want);
  EXPECT_EQ(result.Raw["os_release"].find("ID")->asString(), "ubuntu");
  EXPECT_EQ(result.Raw["uname"].find("command")->asString(), "uname -srmo");
  EXPECT_EQ(result.Raw["inventory"].asMap().size(), 12u);
  EXPECT_GT(result.DurationSeconds, 0);
}

TEST_F(SystemInventoryTest, FromABootMediumTheLinuxFactsAreSaidToBeTheLiveSystems) {
  dmi("board_vendor", "Dell Inc.");
  t_.runner.BootMedium = "sdb";
  DiagnosticResult result = run();
  EXPECT_EQ(result.Status, kInfo);
  const std::string note =
      "the live system on the boot medium /dev/sdb; Distribution, Kernel and "
      "Hostname are its own, not those of the Linux installed on this machine";
  EXPECT_EQ(items().at("Started from"), note);
  EXPECT_EQ(items().at("System manufacturer"), "Dell Inc.");
  ASSERT_EQ(result.Details.size(), 4u);
  EXPECT_EQ(result.Details[3], "Started from " + note + ".");
}

TEST_F(SystemInventoryTest, OSReleaseVariants) {
  struct Case {
    const char* content;  // nullptr: no file
    const char* distribution;
    const char* id;
    const char* version;
  };
  const Case cases[] = {
      {"NAME=\"Fedora Linux\"\nVERSION=\"40 (Workstation Edition)\"\n",
       "Fedora Linux", "", "40 (Workstation Edition)"},
      {"PRETTY_NAME=\"  \"\nNAME=Arch\nID=arch\n", "Arch", "arch", ""},
      {nullptr, "Unknown Linux", "", ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(root_ / "etc/os-release");
    if (c.content) writeFile(root_ / "etc/os-release", c.content);
    DiagnosticResult result = run();
    EXPECT_EQ(items().at("Distribution"), c.distribution);
    EXPECT_EQ(items().at("Distribution ID"), c.id);
    EXPECT_EQ(items().at("Distribution version"), c.version);
    EXPECT_NE(result.Summary.find(std::string("for ") + c.distribution + "."),
              std::string::npos);
  }
}

TEST_F(SystemInventoryTest, NoDMIDirectoryLeavesTheBoardEmpty) {
  DiagnosticResult result = run();
  for (const char* key : {"System manufacturer", "System product",
                          "System board", "Firmware", "Firmware date"})
    EXPECT_EQ(items().at(key), "") << key;
  EXPECT_EQ(result.Details[1], "System: ");
  EXPECT_EQ(result.Details[2], "Firmware: ");
  EXPECT_EQ(items().at("Virtualization"), "Not detected");
}

TEST_F(SystemInventoryTest, OnlyTheBoardNameIsReadable) {
  dmi("board_name", "X570 AORUS ELITE");
  DiagnosticResult result = run();
  EXPECT_EQ(items().at("System product"), "X570 AORUS ELITE");
  EXPECT_EQ(items().at("System board"), "X570 AORUS ELITE");
  EXPECT_EQ(result.Details[1], "System: X570 AORUS ELITE");
}

TEST_F(SystemInventoryTest, MissingUnameFallsBackToLinux) {
  FakeTools empty;  // a PATH without uname
  DiagnosticResult result = run();
  EXPECT_EQ(items().at("Kernel"), "linux");
  EXPECT_EQ(result.Details[0], "Kernel: linux");
  EXPECT_EQ(result.Raw["uname"].find("exit_code")->asInt(), -1);
}

TEST(VirtualizationName, OnlyAZeroExitWithANameCounts) {
  struct Case {
    int exit_code;
    const char* out;
    const char* want;
  };
  const Case cases[] = {
      {0, "kvm\n", "kvm"},         {0, "  oracle  ", "oracle"},
      {1, "none", "Not detected"}, {0, "none", "Not detected"},
      {0, "", "Not detected"},     {1, "vmware", "Not detected"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(virtualizationName({.ExitCode = c.exit_code, .Stdout = c.out}),
              c.want)
        << c.out;
}

}  // namespace
}  // namespace quav
