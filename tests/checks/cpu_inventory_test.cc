/*
 * Checks how the text of /proc/cpuinfo becomes a CPU inventory and then a result. The table test
 * hands text straight to the parser and the judge, so its numbers do not depend on the machine.
 * The other two tests run the whole check against a temporary host root, once with a recorded file
 * and once with none, and also look at the inventory section left in the run.
 */
#include <gtest/gtest.h>

#include "checks/cpu.h"
#include "probe/cpu_info.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

using testing::fixture;

// The Hardware line comes after the last processor block, where some ARM kernels print it. The
// expected model in the table is taken from this line.
std::string armWithHardware() {
  return fixture("cpu/arm64_a510-a710-a715-x3_features.txt") +
         "\nHardware\t: Qualcomm Technologies, Inc SM8550\n";
}

// Physical cores are packages times the first usable "cpu cores" value. In the "first usable" row
// "x" is passed over, 6 is taken and the later 9 ignored; ids 0 and 1 make two packages, so 2 x 6
// = 12. Without a usable count, be it missing, "many" or -8, the logical count of 7 stands in. No
// physical id means one package. Repeated flags count once, and a line is split at its first colon
// only, which keeps "Acme: Turbo" whole.
TEST(ParseCPUInfo, DerivesModelCountsAndFlags) {
  struct Case {
    std::string name, text;
    std::string model, vendor;
    int64_t packages, physical;
    size_t flag_count;
    std::string capabilities;  // second Details line
  } cases[] = {
      {"two sockets", fixture("cpu/x86_dual-socket_epyc-7451.txt"),
       "AMD EPYC 7451 24-Core Processor", "AuthenticAMD", 2, 48, 111,
       "Selected advertised capabilities: mmx, sse, sse2, ssse3, sse4_1, "
       "sse4_2, avx, avx2, aes, sha_ni"},
      {"one socket", fixture("cpu/x86_single-socket_i7-8650u.txt"),
       "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz", "GenuineIntel", 1, 4, 120,
       "Selected advertised capabilities: mmx, sse, sse2, ssse3, sse4_1, "
       "sse4_2, avx, avx2, aes"},
      {"arm features and trailing hardware", armWithHardware(),
       "Qualcomm Technologies, Inc SM8550", "Unknown", 1, 7, 37,
       "Selected advertised capabilities: aes, asimd"},
      {"no cpu cores, empty flags, colon in model",
       "processor\t: 0\nmodel name\t: Acme: Turbo\nflags\t:\n\n"
       "processor\t: 1\ncpu cores\t: many\nflags\t:   \n",
       "Acme: Turbo", "Unknown", 1, 7, 0, "Selected advertised capabilities: "},
      {"first usable cores and model win",
       "model name : A\nHardware : H\ncpu cores : x\nphysical id : 0\n\n"
       "model name : B\ncpu cores : 6\nphysical id : 0\n\n\n"
       "cpu cores : 9\nphysical id : 1\nflags : sse sse\nFeatures : neon\n",
       "A", "Unknown", 2, 12, 1, "Selected advertised capabilities: sse"},
      {"negative cores do not count", "cpu cores : -8\n", "Unknown", "Unknown",
       1, 7, 0, "Selected advertised capabilities: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The logical count is passed in and not counted from the text, so each row must report 7,
    // whatever its file lists.
    CPUInventory inventory = parseCPUInfo(c.text, 7);
    EXPECT_EQ(inventory.Model, c.model);
    EXPECT_EQ(inventory.Vendor, c.vendor);
    EXPECT_EQ(inventory.Packages, c.packages);
    EXPECT_EQ(inventory.PhysicalCores, c.physical);
    EXPECT_EQ(inventory.LogicalProcessors, 7);
    EXPECT_EQ(inventory.Flags.size(), c.flag_count);
    EXPECT_TRUE(std::is_sorted(inventory.Flags.begin(), inventory.Flags.end()));
    DiagnosticResult result = judgeCPUInventory(inventory, c.text);
    ASSERT_EQ(result.Details.size(), 2u);
    // The capabilities follow a fixed order of their own, not the sorted order of Flags: ssse3
    // comes before sse4_1, and aes after avx2.
    EXPECT_EQ(result.Details[1], c.capabilities);
  }
}

TEST(TestCPUInventory, AppendsTheSectionAndReportsInfo) {
  testing::TempDir root;
  testing::ScopedHostRoot host(root.str());
  std::string text = fixture("cpu/x86_dual-socket_epyc-7451.txt");
  testing::writeFile(root / "proc/cpuinfo", text);
  testing::TestRun t;
  DiagnosticResult result = testCPUInventory(t.runner);

  // Only the file is faked; the logical count still comes from the machine running the test, so
  // the expected texts must be built from it.
  std::string logical = std::to_string(logicalProcessorCount());
  EXPECT_EQ(result.Category, "CPU");
  EXPECT_EQ(result.Domain, "Hardware Functional");
  EXPECT_EQ(result.Name, "CPU inventory");
  EXPECT_EQ(result.Status, "INFO");
  EXPECT_EQ(result.Summary, "Detected AMD EPYC 7451 24-Core Processor with " +
                                logical + " logical processor(s).");
  EXPECT_EQ(result.Details[0], "Physical cores: 48; packages: 2");
  EXPECT_GT(result.DurationSeconds, 0);
  std::map<std::string, std::string> items = {
      {"Model", "AMD EPYC 7451 24-Core Processor"},
      {"Vendor", "AuthenticAMD"},
      {"Physical packages", "2"},
      {"Physical cores", "48"},
      {"Logical processors", logical},
      {"Reported feature flags", "111"}};
  ASSERT_EQ(t.run.Inventory.size(), 1u);
  EXPECT_EQ(t.run.Inventory[0].Title, "CPU");
  EXPECT_EQ(t.run.Inventory[0].Items, items);
  EXPECT_TRUE(t.run.Inventory[0].Tables.empty());
  EXPECT_EQ(result.Raw["cpuinfo"], Value(text));
  EXPECT_EQ(result.Raw["flags"].asList().size(), 111u);
  // The flags are sorted by byte value, which puts digits before letters.
  EXPECT_EQ(result.Raw["flags"].asList()[0], Value("3dnowprefetch"));
  EXPECT_EQ(result.Raw["inventory"].asMap().at("Physical cores"), Value("48"));
}

// The temporary root holds no proc/cpuinfo. The reason must name the path as the user knows it,
// without the temporary root in front, and a failed read must not leave a half-filled section or
// raw data behind.
TEST(TestCPUInventory, UnreadableFileIsIncompleteWithoutSection) {
  testing::TempDir root;
  testing::ScopedHostRoot host(root.str());
  testing::TestRun t;
  DiagnosticResult result = testCPUInventory(t.runner);
  EXPECT_EQ(result.Status, "INCOMPLETE");
  EXPECT_EQ(result.Summary, "CPU information could not be read.");
  EXPECT_EQ(result.Reason, "open /proc/cpuinfo: no such file or directory");
  EXPECT_TRUE(result.Details.empty());
  EXPECT_TRUE(result.Raw.empty());
  EXPECT_TRUE(t.run.Inventory.empty());
}

}  // namespace
}  // namespace quav
