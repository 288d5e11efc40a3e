/*
 * Checks battery wear and the power supply inventory against small trees of sysfs-like files. The
 * table writes one directory per supply, reads them with readPowerSupplies and passes the result
 * to judgePower; the last two tests run testPower as a whole, through a redirected host root, and
 * look at the inventory it adds to the run. Wear is the ratio of full-charge to design capacity,
 * and it counts only when at least one supply is a battery.
 */
#include "checks/power.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "probe/text.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

using testing::TempDir;
using testing::writeFile;
using Files = std::map<std::string, std::string>;  // relative path -> text

// One tree and its expected verdict. The ratio is checked apart from the status, because a row can
// show 1.0% and still raise no issue when no battery exists.
struct WearCase {
  const char* label;
  Files files;
  const char* status;
  const char* summary;
  std::vector<std::string> details;  // also the Reason, joined by a blank
  std::string first_ratio;           // Full/design cell of the first row
};

const char kBat0Worn[] =
    "BAT0 full-charge capacity is below 60% of design capacity.";

TEST(JudgePower, Outcomes) {
  // The limit is strict: 30000000 of 60000000 is 50.0% and worn, 36000000 of 60000000 is exactly
  // 60.0% and passes. A design value without a full-charge value gives 0.0% and a warning, whereas
  // a missing or non-numeric design value leaves no ratio and no issue. Charge files serve when
  // the energy files are blank or absent.
  const std::vector<WearCase> cases = {
      {"half design is worn",
       {{"BAT0/type", "Battery\n"},
        {"BAT0/energy_full", "30000000\n"},
        {"BAT0/energy_full_design", "60000000\n"}},
       kWarning,
       "One or more batteries report substantial wear.",
       {kBat0Worn},
       "50.0%"},
      {"exactly sixty percent is not worn",
       {{"BAT0/type", "Battery"},
        {"BAT0/energy_full", "36000000"},
        {"BAT0/energy_full_design", "60000000"}},
       kPass,
       "Reviewed 1 system battery device(s).",
       {},
       "60.0%"},
      {"charge files only",
       {{"BAT0/type", "Battery"},
        {"BAT0/charge_full", "2000000"},
        {"BAT0/charge_full_design", "5000000"}},
       kWarning,
       "One or more batteries report substantial wear.",
       {kBat0Worn},
       "40.0%"},
      {"blank energy files fall back to charge files",
       {{"BAT0/type", "Battery"},
        {"BAT0/energy_full", " \n"},
        {"BAT0/energy_full_design", ""},
        {"BAT0/charge_full", "4900000"},
        {"BAT0/charge_full_design", "5000000"}},
       kPass,
       "Reviewed 1 system battery device(s).",
       {},
       "98.0%"},
      {"design without full-charge value is worn",
       {{"BAT0/type", "Battery"}, {"BAT0/energy_full_design", "60000000"}},
       kWarning,
       "One or more batteries report substantial wear.",
       {kBat0Worn},
       "0.0%"},
      {"no design value is never worn",
       {{"BAT0/type", "Battery"}, {"BAT0/energy_full", "100"}},
       kPass,
       "Reviewed 1 system battery device(s).",
       {},
       ""},
      {"non-numeric design value counts as none",
       {{"BAT0/type", "Battery"},
        {"BAT0/energy_full", "100"},
        {"BAT0/energy_full_design", "unknown"}},
       kPass,
       "Reviewed 1 system battery device(s).",
       {},
       ""},
      {"lower-case battery type counts",
       {{"BAT0/type", "battery"}},
       kPass,
       "Reviewed 1 system battery device(s).",
       {},
       ""},
      {"batteries and a wireless peripheral all count",
       {{"BAT0/type", "Battery"},
        {"BAT1/type", "Battery"},
        {"hidpp_battery_0/type", "Battery"},
        {"AC/type", "Mains"}},
       kPass,
       "Reviewed 3 system battery device(s).",
       {},
       ""},
      {"wear of a non-battery supply counts when a battery exists",
       {{"BAT0/type", "Battery"},
        {"ups/type", "UPS"},
        {"ups/energy_full", "10"},
        {"ups/energy_full_design", "100"}},
       kWarning,
       "One or more batteries report substantial wear.",
       {"ups full-charge capacity is below 60% of design capacity."},
       ""},
      {"mains only is not applicable and drops wear",
       {{"AC/type", "Mains"},
        {"AC/online", "1"},
        {"AC/energy_full", "1"},
        {"AC/energy_full_design", "100"}},
       kNotApplicable,
       "No system battery was detected. This is normal for desktops.",
       {},
       "1.0%"},
  };
  for (const WearCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    for (const auto& [path, text] : c.files) writeFile(root / path, text);
    std::vector<PowerSupply> supplies = readPowerSupplies(root.str());
    DiagnosticResult result = judgePower(supplies);
    EXPECT_EQ(result.Category, "Power");
    EXPECT_EQ(result.Domain, "Network / Power");
    EXPECT_EQ(result.Name, "Power and battery status");
    EXPECT_EQ(result.Status, c.status);
    EXPECT_EQ(result.Summary, c.summary);
    EXPECT_EQ(result.Details, c.details);
    EXPECT_EQ(result.Reason, join(c.details, " "));
    ASSERT_FALSE(supplies.empty());
    // Cell 4 is the Full/design column. Supplies come in name order, so in the UPS row this is
    // BAT0, which has no capacity files, and the cell is empty although ups is worn.
    EXPECT_EQ(powerRow(supplies[0])[4], c.first_ratio);
    // Has to come before the subscript, which on a map would insert a missing key instead of
    // failing.
    ASSERT_NE(result.Raw.count("power_supplies"), 0u);
    EXPECT_EQ(result.Raw["power_supplies"].asList().size(), supplies.size());
  }
}

TEST(JudgePower, IssuesFollowEntryOrder) {
  TempDir root;
  // BAT1 is written first, so the expected order cannot come from the order of creation. Each
  // holds 1 of 10, which is 10%, below the limit.
  for (const char* name : {"BAT1", "BAT0"}) {
    writeFile(root / name / "type", "Battery");
    writeFile(root / name / "energy_full", "1");
    writeFile(root / name / "energy_full_design", "10");
  }
  DiagnosticResult result = judgePower(readPowerSupplies(root.str()));
  EXPECT_EQ(result.Reason,
            "BAT0 full-charge capacity is below 60% of design capacity. "
            "BAT1 full-charge capacity is below 60% of design capacity.");
}

TEST(TestPower, NoPowerSupplyClass) {
  TempDir root;
  testing::ScopedHostRoot host(root.str());
  testing::TestRun t;
  DiagnosticResult result = testPower(t.runner);
  EXPECT_EQ(result.Status, kNotApplicable);
  EXPECT_TRUE(result.Details.empty());
  // With no class directory the raw entry is null, not an empty list, while the inventory still
  // gets its section with one table of no rows.
  EXPECT_TRUE(result.Raw.at("power_supplies").isNull());
  ASSERT_EQ(t.run.Inventory.size(), 1u);
  EXPECT_EQ(t.run.Inventory[0].Title, "Power");
  ASSERT_EQ(t.run.Inventory[0].Tables.size(), 1u);
  EXPECT_TRUE(t.run.Inventory[0].Tables[0].Rows.empty());
}

// A laptop's AC adapter and battery as captured by node_exporter.
TEST(TestPower, CapturedLaptop) {
  testing::ScopedHostRoot host(testing::fixturePath("power/node_exporter"));
  testing::TestRun t;
  DiagnosticResult result = testPower(t.runner);
  EXPECT_EQ(result.Status, kPass);
  EXPECT_EQ(result.Summary, "Reviewed 1 system battery device(s).");
  EXPECT_GE(result.DurationSeconds, 0);
  // Cells follow the column titles checked below. An attribute a supply lacks is an empty cell:
  // the adapter has no status or charge, the battery no online flag.
  const std::vector<std::vector<std::string>> rows = {
      {"AC", "Mains", "", "", "", "", "0"},
      {"BAT0", "Battery", "Discharging", "81", "94.8%", "", ""}};
  ASSERT_EQ(t.run.Inventory.size(), 1u);
  const InventoryTable& table = t.run.Inventory[0].Tables.at(0);
  EXPECT_EQ(table.Title, "Power supplies");
  EXPECT_EQ(table.Columns,
            (std::vector<std::string>{"Name", "Type", "Status", "Charge %",
                                      "Full/design", "Health", "Online"}));
  EXPECT_EQ(table.Rows, rows);
  // The raw data repeats the table's rows cell for cell, empty ones included.
  EXPECT_EQ(result.Raw.at("power_supplies"), Value(rows));
}

}  // namespace
}  // namespace quav
