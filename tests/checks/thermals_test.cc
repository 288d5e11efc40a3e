/*
 * Checks how temperature sensors are gathered from hwmon and thermal zones, how the readings are
 * judged, and what the complete check reports. The collection tests write a small sysfs tree into
 * a temporary directory and make it the host root, so the machine's own sensors play no part. The
 * judging tests pass sensor lists built in memory. The last test runs both steps through
 * testThermals on a tree that holds no readings.
 */
#include "checks/thermals.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace quav {
namespace {
using testing::ScopedHostRoot;
using testing::TempDir;
using testing::TestRun;
using testing::writeFiles;

// The sensors differ only in temperature, so a verdict can depend on nothing but the values, their
// order and their number.
std::vector<TempSensor> sensorsAt(std::initializer_list<double> values) {
  std::vector<TempSensor> sensors;
  for (double celsius : values)
    sensors.push_back(
        {.Source = "coretemp", .Name = "Core 0", .Celsius = celsius});
  return sensors;
}

TEST(CollectTemperatures, ReadsHwmonThenZonesInByteOrder) {
  TempDir root;
  ScopedHostRoot host(root.str());
  // Inputs are thousandths of a degree: 249999 becomes 249.999 and is kept, while 250000 and
  // -100000 are dropped. A negative reading such as -5500 is valid and becomes -5.5. The blank
  // temp7_label counts as no label, and fan1_input is no temperature.
  writeFiles(root / "sys/class/hwmon/hwmon2",
             {{"name", "coretemp\n"},
              {"temp1_input", "45000\n"},
              {"temp1_label", "Package id 0\n"},
              {"temp2_input", "249999\n"},  // no label: named temp2
              {"temp3_input", "250000\n"},  // implausible: dropped
              {"temp4_input", "-100000\n"},
              {"temp5_input", "\n"},  // unreadable value: dropped
              {"temp6_input", "N/A\n"},
              {"temp7_input", "-5500\n"},
              {"temp7_label", "  \n"},
              {"fan1_input", "1200\n"}});
  // No name file; "hwmon10" sorts before "hwmon2".
  writeFiles(root / "sys/class/hwmon/hwmon10", {{"temp1_input", "38000\n"}});
  // The cooling_device0 entry has a temp file too, but its 50000 must not show up, because only
  // the zones are read here.
  writeFiles(root / "sys/class/thermal",
             {{"thermal_zone0/temp", "27800\n"},
              {"thermal_zone0/type", "acpitz\n"},
              {"thermal_zone1/temp", "0\n"},  // a real zero is a reading
              {"cooling_device0/temp", "50000\n"}});

  // Comparing the whole list makes an extra, missing or reordered sensor fail. An unnamed chip and
  // a zone without a type keep an empty string in that place.
  std::vector<TempSensor> expected = {{"", "temp1", 38.0},
                                      {"coretemp", "Package id 0", 45.0},
                                      {"coretemp", "temp2", 249.999},
                                      {"coretemp", "temp7", -5.5},
                                      {"thermal_zone0", "acpitz", 27.8},
                                      {"thermal_zone1", "", 0.0}};
  EXPECT_EQ(collectTemperatures(), expected);
}

TEST(JudgeTemperatures, WorstReadingDecides) {
  // Both limits are inclusive: 94.9 passes, 95.0 warns and 110.0 fails. In {96, 112, 40} the 112
  // decides although it is neither first nor last.
  struct Case {
    std::initializer_list<double> celsius;
    const char* status;
  } cases[] = {
      {{45.0}, kPass},          {{94.9}, kPass},
      {{95.0}, kWarning},       {{110.0}, kFail},
      {{112.0, 96.0}, kFail},   {{96.0, 112.0, 40.0}, kFail},
      {{40.0, 95.5}, kWarning}, {{}, kNotAvailable},
  };
  for (const Case& c : cases) {
    DiagnosticResult result = judgeTemperatures(sensorsAt(c.celsius));
    EXPECT_EQ(result.Status, c.status) << "first of " << c.celsius.size();
    // There is one detail line for each sensor, not just for those over a limit, and none for the
    // empty list.
    EXPECT_EQ(result.Details.size(), c.celsius.size());
  }
}

TEST(JudgeTemperatures, WritesTextsAndRecords) {
  DiagnosticResult pass = judgeTemperatures(
      {{.Source = "coretemp", .Name = "Package id 0", .Celsius = 45.0},
       {.Source = "thermal_zone0", .Name = "acpitz", .Celsius = 27.8}});
  EXPECT_EQ(pass.Summary,
            "Captured 2 valid Linux temperature sensor reading(s).");
  EXPECT_EQ(pass.Details,
            (std::vector<std::string>{"coretemp / Package id 0: 45.0 \u00b0C",
                                      "thermal_zone0 / acpitz: 27.8 \u00b0C"}));
  // The details show text with one decimal, while the raw record keeps the temperature as a
  // number.
  ValueList sensors = pass.Raw.at("sensors").asList();
  ASSERT_EQ(sensors.size(), 2u);
  EXPECT_EQ(sensors[0], Value(ValueRecord{{{"source", "coretemp"},
                                           {"name", "Package id 0"},
                                           {"celsius", 45.0}}}));

  DiagnosticResult warn = judgeTemperatures(sensorsAt({95}));
  EXPECT_EQ(warn.Summary,
            "A temperature sensor reported a value of at least 95 \u00b0C.");
  EXPECT_EQ(warn.Recommended,
            "Confirm the sensor identity and inspect cooling if the value "
            "persists under the current workload.");
  DiagnosticResult fail = judgeTemperatures(sensorsAt({110}));
  EXPECT_EQ(fail.Summary,
            "A temperature sensor reported a critical value of at least "
            "110 \u00b0C.");
  EXPECT_EQ(fail.Reason,
            "A readable hwmon/thermal-zone sensor crossed the emergency review "
            "threshold.");
}

TEST(TestThermals, NothingExposedIsNotAvailable) {
  TempDir root;
  ScopedHostRoot host(root.str());
  // The chip directory exists but has no temperature input, so this covers a chip without readings
  // rather than a missing hwmon tree.
  writeFiles(root / "sys/class/hwmon/hwmon0", {{"name", "acpi_fan\n"}});
  TestRun t;
  DiagnosticResult result = testThermals(t.runner);
  EXPECT_EQ(result.Status, kNotAvailable);
  EXPECT_EQ(result.Name, "Temperature sensor status");
  EXPECT_EQ(result.Summary,
            "Linux did not expose readable temperature sensors through hwmon "
            "or thermal zones.");
  EXPECT_TRUE(result.Raw.empty() && result.Details.empty());
}

}  // namespace
}  // namespace quav
