/*
 * Tests the parser for dmidecode's memory device records, first on captured output and then on
 * short made-up texts, and after that the memory inventory check that uses it. The check reads
 * proc/meminfo below a temporary host root and runs dmidecode from a set of fake tools. The memory
 * figures are required for a result, while dmidecode only adds a table of modules, so its absence
 * or failure must not change the status.
 */
#include <gtest/gtest.h>

#include "checks/memory.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

using testing::fixture;
using Rows = std::vector<std::vector<std::string>>;

TEST(ParseDMIType17, KeepsInstalledModulesInOrder) {
  Rows msi = parseDMIType17(fixture(
      "memory/dmidecode-type17_desktop_msi-ms7c02_ddr4_2-of-4-empty.txt"));
  std::vector<std::string> dimm = {"DIMM 1",
                                   "8 GB",
                                   "DDR4",
                                   "3200 MT/s",
                                   "3200 MT/s",
                                   "Unknown",
                                   "CMK16GX4M2B3200C16",
                                   "--"};
  // Two of the four slots are empty and give no row. The two modules are alike in all eight cells,
  // and both must be kept.
  EXPECT_EQ(msi, (Rows{dimm, dimm}));

  // dmidecode 2.12 names the configured speed differently: empty cell.
  Rows r620 = parseDMIType17(
      fixture("memory/dmidecode-type17_server_dell-r620_dmidecode-2.12.txt"));
  // Stops here on a wrong count, before the first row is indexed.
  ASSERT_EQ(r620.size(), 8u);
  EXPECT_EQ(r620[0], (std::vector<std::string>{"DIMM_A1", "8192 MB", "DDR3",
                                               "1600 MHz", "", "00AD00B300AD",
                                               "HMT31GR7CFR4C-PB", "--"}));
}

// A row has eight cells, and a field that is missing leaves its cell empty. A record without a
// size, or whose size says that no module is installed, gives no row. Text before the first
// "Memory Device" line is ignored, so "Locator: junk" doesn't reach the row for B. A value is cut
// at the first colon only: "Part Number: X: Y" gives "X: Y".
TEST(ParseDMIType17, HandlesEmptySlotsLocatorsAndMissingFields) {
  struct Case {
    const char* name;
    const char* text;
    Rows rows;
  } cases[] = {
      {"empty slot in any case",
       "Memory Device\n\tSize: no module installed\n\tLocator: A\n",
       {}},
      {"no size", "Memory Device\n\tLocator: A\n\tType: DDR5\n", {}},
      {"bank locator stands in",
       "Memory Device\n\tSize: 16 GB\n\tLocator:\n\tBank Locator: BANK 2\n",
       {{"BANK 2", "16 GB", "", "", "", "", "", ""}}},
      {"header without a size gives nothing",
       "SMBIOS 3.3.0 present.\nLocator: junk\nMemory Device\nSize: 2 GB\n"
       "Locator: B\n"
       "Part Number: X: Y\n",
       {{"B", "2 GB", "", "", "", "", "X: Y", ""}}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parseDMIType17(c.text), c.rows) << c.name;
}

class TestMemoryInventoryTest : public ::testing::Test {
 protected:
  // Gives every test a complete meminfo to start from; a test that needs another one overwrites
  // the file.
  void SetUp() override {
    testing::writeFile(root_ / "proc/meminfo",
                       fixture("memory/meminfo_node-exporter.txt"));
  }
  testing::TempDir root_;
  testing::ScopedHostRoot host_{root_.str()};
  // Empty until a test adds a tool, which is how the test without dmidecode gets its case.
  testing::FakeTools tools_;
  testing::TestRun t_;
};

TEST_F(TestMemoryInventoryTest, ListsFiguresAndDecodedModules) {
  tools_.addPrinting("dmidecode",
                     fixture("memory/dmidecode-type17_desktop_msi-ms7c02_"
                             "ddr4_2-of-4-empty.txt"));
  DiagnosticResult result = testMemoryInventory(t_.runner);
  EXPECT_EQ(result.Status, "INFO");
  EXPECT_EQ(result.Name, "Memory inventory");
  EXPECT_EQ(result.Category, "Memory");
  // 3742148 kB divided by 1048576 is 3.57, shown as 3.6 GiB. An available figure of 0 doesn't make
  // the check incomplete.
  EXPECT_EQ(result.Summary,
            "Linux reports 3.6 GiB of memory with 0 B currently available.");
  EXPECT_EQ(result.Details,
            (std::vector<std::string>{"Swap: 3.0 GiB free of 4.0 GiB",
                                      "Memory modules decoded: 2"}));
  ASSERT_EQ(t_.run.Inventory.size(), 1u);
  const InventorySection& section = t_.run.Inventory[0];
  EXPECT_EQ(section.Title, "Memory");
  EXPECT_EQ(section.Items, (std::map<std::string, std::string>{
                               {"Installed/visible memory", "3.6 GiB"},
                               {"Available memory", "0 B"},
                               {"Free memory", "220.2 MiB"},
                               {"Swap total", "4.0 GiB"},
                               {"Swap free", "3.0 GiB"}}));
  ASSERT_EQ(section.Tables.size(), 1u);
  EXPECT_EQ(section.Tables[0].Title, "Physical memory devices");
  EXPECT_EQ(section.Tables[0].Columns,
            (std::vector<std::string>{"Locator", "Size", "Type", "Speed",
                                      "Configured", "Manufacturer", "Part",
                                      "Serial"}));
  EXPECT_EQ(section.Tables[0].Rows.size(), 2u);
  const Value* command = result.Raw["dmidecode"].find("command");
  // The pointer is null if the key is missing, so this has to stop the test before the dereference
  // below.
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(*command, Value("dmidecode --type 17"));
  EXPECT_EQ(result.Raw["meminfo"].asMap().at("HugePages_Total"),
            Value(uint64_t{0}));
  // The raw figures are in bytes: 3742148 kB becomes 3831959552. That is more than a signed 32-bit
  // number holds, hence the 64-bit operand.
  EXPECT_EQ(result.Raw["meminfo"].asMap().at("MemTotal"),
            Value(uint64_t{3742148} * 1024));
}

// With no tool to run, the raw entry is null rather than missing. The section and its five figures
// stay, and only the table is left out.
TEST_F(TestMemoryInventoryTest, WithoutDmidecodeThereIsNoTable) {
  DiagnosticResult result = testMemoryInventory(t_.runner);
  EXPECT_EQ(result.Status, "INFO");
  EXPECT_EQ(result.Details[1], "Memory modules decoded: 0");
  EXPECT_TRUE(result.Raw.at("dmidecode").isNull());
  ASSERT_EQ(t_.run.Inventory.size(), 1u);
  EXPECT_EQ(t_.run.Inventory[0].Items.size(), 5u);
  EXPECT_TRUE(t_.run.Inventory[0].Tables.empty());
}

// Here the tool did run, so its exit code is kept in the raw data, unlike the null entry when it
// isn't installed.
TEST_F(TestMemoryInventoryTest, FailingDmidecodeIsKeptButGivesNoTable) {
  tools_.add("dmidecode", "echo 'permission denied' >&2\nexit 1");
  DiagnosticResult result = testMemoryInventory(t_.runner);
  EXPECT_EQ(result.Status, "INFO");
  EXPECT_EQ(result.Details[1], "Memory modules decoded: 0");
  EXPECT_EQ(*result.Raw["dmidecode"].find("exit_code"), Value(1));
  EXPECT_TRUE(t_.run.Inventory[0].Tables.empty());
}

// A missing total and a total of zero are treated alike: the check returns before it runs
// dmidecode and before it fills in details, raw data or inventory.
TEST_F(TestMemoryInventoryTest, NoTotalIsIncompleteAndRunsNothing) {
  for (const char* meminfo : {"MemFree: 100 kB\n", "MemTotal: 0 kB\n"}) {
    testing::writeFile(root_ / "proc/meminfo", meminfo);
    // The fake tool leaves a file behind when it runs, so the absence of that file below proves
    // that it wasn't called.
    tools_.add("dmidecode", "/bin/touch '" + (root_ / "ran").string() + "'");
    testing::TestRun t;
    DiagnosticResult result = testMemoryInventory(t.runner);
    EXPECT_EQ(result.Status, "INCOMPLETE");
    EXPECT_EQ(result.Summary, "Linux memory information could not be read.");
    EXPECT_TRUE(result.Details.empty());
    EXPECT_TRUE(result.Raw.empty());
    EXPECT_TRUE(t.run.Inventory.empty());
    EXPECT_FALSE(std::filesystem::exists(root_ / "ran"));
  }
}

}  // namespace
}  // namespace quav
