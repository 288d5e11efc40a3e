#include <gtest/gtest.h>

#include "checks/parts.h"
#include "probe/command.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {
using testing::fixture;

std::vector<PartRecord> machine() {
  return {
      {.Kind = kDrivePart, .Name = "sda", .KernelNames = {"ata3", "2:0:0:0"}},
      {.Kind = kDrivePart, .Name = "nvme0n1", .KernelNames = {"nvme0"}},
      {.Kind = kPCIePart, .Name = "0000:00:1c.0"},
      {.Kind = kMemoryPart,
       .Name = "P0 CHANNEL B DIMM 1",
       .KernelNames = {"P0 CHANNEL B DIMM 1", "mc0/csrow0/ch1"}},
      {.Kind = kSensorPart, .Name = "nvme"},
      {.Kind = kPCIePart, .Name = "0000:00:1d.0"},
      {.Kind = kPCIePart, .Name = "0000:03:00.0"},
      {.Kind = kPCIePart, .Name = "0000:07:00.0"},
      {.Kind = kUSBPart, .Name = "1-1.2"},
      {.Kind = kUSBPart, .Name = "1-1.2.1"},
      {.Kind = kUSBPart, .Name = "3-1"},
      {.Kind = kUSBPart, .Name = "3-1.4"}};
}

std::vector<std::string> namesOf(const std::vector<size_t>& indexes) {
  std::vector<PartRecord> parts = machine();
  std::vector<std::string> names;
  for (size_t i : indexes) names.push_back(parts[i].Name);
  return names;
}

TEST(PartsNamedBy, DeviceNamesAsWholeWordsAndEdacPlaces) {
  struct Case {
    const char* line;
    std::vector<std::string> want;
  } cases[] = {
      {"Buffer I/O error on dev sda1, logical block 0, async page read",
       {"sda"}},
      {"ata3.00: failed command: READ FPDMA QUEUED", {"sda"}},
      {"ata30.00: failed command: READ FPDMA QUEUED", {}},
      {"sd 2:0:0:0: [sda] tag#0 FAILED Result: hostbyte=DID_OK", {"sda"}},
      {"sd 12:0:0:0: [sdaa] tag#0 FAILED", {}},
      {"I/O error, dev nvme0n1p2, sector 2048 op 0x0:(READ)", {"nvme0n1"}},
      {"nvme nvme0: I/O 5 QID 1 timeout, reset controller", {"nvme0n1"}},
      {"nvme nvme01: I/O timeout", {}},
      {"pcieport 0000:00:1c.0: AER: Corrected error received: 0000:00:1c.0",
       {"0000:00:1c.0"}},
      {"EDAC MC0: 1 CE memory read error on P0 CHANNEL B DIMM 1 (channel:1 "
       "slot:0 page:0x1)",
       {"P0 CHANNEL B DIMM 1"}},
      {"EDAC MC0: 1 UE memory read error on unknown memory (csrow:0 "
       "channel:1 page:0x0)",
       {"P0 CHANNEL B DIMM 1"}},
      {"EDAC MC0: 1 UE memory read error on unknown memory (csrow:0 "
       "channel:0 page:0x0)",
       {}},
      {"mce: [Hardware Error]: TSC 0 ADDR 12345000 MISC 86", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(namesOf(partsNamedBy(c.line, machine())), c.want) << c.line;
}

// Kernel lines from public reports (tests/fixtures/parts/ATTRIBUTION.md).
TEST(PartsNamedBy, USBAndPCINamesOnlyAsWholeNamesAndAERByItsSource) {
  struct Case {
    const char* line;
    std::vector<std::string> want;
  } cases[] = {
      // A device behind a hub is not the hub.
      {"usb 1-1.2.1: device descriptor read/64, error -71", {"1-1.2.1"}},
      {"usb 3-1.4: new low-speed USB device number 3 using ehci-pci",
       {"3-1.4"}},
      // An interface ("3-1:1.0") is its device's.
      {"hub 3-1:1.0: USB hub found", {"3-1"}},
      // The root port that took the message is not its source.
      {"pcieport 0000:00:1d.0: AER: Multiple Corrected error received: "
       "0000:03:00.0",
       {"0000:03:00.0"}},
      {"pcieport 0000:00:1d.0: AER: Corrected error received: 0000:07:00.0",
       {"0000:07:00.0"}},
      // The reports that follow name the device that logged them.
      {"nvme 0000:03:00.0: AER: PCIe Bus Error: severity=Corrected, "
       "type=Physical Layer, (Receiver ID)",
       {"0000:03:00.0"}},
      {"pcieport 0000:00:1d.0: AER: PCIe Bus Error: severity=Corrected, "
       "type=Physical Layer, (Receiver ID)",
       {"0000:00:1d.0"}},
      // Older kernels: the source as a requester id, here the port itself,
      // and one made for a device behind it (bus 03, device 00, function 0).
      {"pcieport 0000:00:1c.0: AER: Corrected error received: id=00e0",
       {"0000:00:1c.0"}},
      {"pcieport 0000:00:1d.0: AER: Corrected error received: id=0300",
       {"0000:03:00.0"}},
      {"pcieport 0000:00:1d.0: AER: Corrected error received: id=0400", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(namesOf(partsNamedBy(c.line, machine())), c.want) << c.line;
}

const PartRecord& part(const PartFindings& found, const std::string& name) {
  for (const PartRecord& p : found.Parts)
    if (p.Name == name) return p;
  static const PartRecord none;
  ADD_FAILURE() << "no part " << name;
  return none;
}

DiagnosticResult result(const char* name, const char* domain,
                        const char* status) {
  return {.Category = "Storage",
          .Domain = domain,
          .Name = name,
          .Status = status,
          .Summary = std::string(name) + " summary"};
}

TEST(MapFindings, EachFindingPointsAtTheDriveItNamesOrSaysWhyNot) {
  DiagnosticResult smart =
      result("SMART and native drive health", kHardwareFunctional, kFail);
  smart.Raw["/dev/nvme0n1"] = toValue(CommandResult{
      .ExitCode = 8,
      .Stdout =
          fixture("storage/nvme_samsung-mzwll3t2hajq_passed-false_cw16.json")});
  smart.Raw["/dev/sda"] = toValue(CommandResult{
      .Stdout = fixture("storage/ata_wdc-wd20efrx_healthy.json")});
  DiagnosticResult reads =
      result("Non-destructive physical-drive read sampling",
             kHardwareFunctional, kFail);
  reads.Raw["drives"] =
      ValueList{ValueMap{{"device", "/dev/sda"}, {"read_errors", 3}},
                ValueMap{{"device", "/dev/nvme0n1"}, {"read_errors", 0}}};
  DiagnosticResult kernel =
      result("Kernel hardware-event review", kLinuxIntegrity, kFail);
  kernel.Category = "Linux";
  kernel.Raw["failures"] = std::vector<std::string>{
      "Buffer I/O error on dev sda, logical block 0, async page read"};
  kernel.Raw["warnings"] = std::vector<std::string>{
      "nvme nvme0: I/O 5 QID 1 timeout, reset controller",
      "mce: [Hardware Error]: Machine check events logged",
      "usb 1-1: device descriptor read/64, error -71"};
  DiagnosticResult memory =
      result("Comprehensive memory pattern test", kHardwareFunctional, kFail);
  memory.Category = "Memory";
  DiagnosticResult fs =
      result("Filesystem capacity and mount health", kLinuxMaintenance, kFail);
  DiagnosticResult fine =
      result("Storage inventory", kHardwareFunctional, kPass);

  PartFindings found =
      mapFindings(machine(), {fine, smart, reads, kernel, memory, fs});

  const PartRecord& nvme = part(found, "nvme0n1");
  EXPECT_EQ(nvme.Status, kFail);  // a later warning leaves the failure
  EXPECT_EQ(nvme.Results,
            (std::vector<std::string>{"SMART and native drive health",
                                      "Kernel hardware-event review"}));
  ASSERT_EQ(nvme.Evidence.size(), 2u);
  EXPECT_TRUE(nvme.Evidence[0].starts_with("/dev/nvme0n1: FAILED"));
  const PartRecord& sata = part(found, "sda");
  EXPECT_EQ(sata.Status, kFail);
  EXPECT_EQ(sata.Results, (std::vector<std::string>{
                              "Non-destructive physical-drive read sampling",
                              "Kernel hardware-event review"}));
  EXPECT_EQ(part(found, "0000:00:1c.0").Status, "");
  EXPECT_TRUE(part(found, "0000:00:1c.0").Results.empty());

  ASSERT_EQ(found.Unmapped.size(), 3u);
  EXPECT_EQ(found.Unmapped[0].Examples,
            std::vector<std::string>{
                "mce: [Hardware Error]: Machine check events logged"});
  EXPECT_EQ(found.Unmapped[0].Count, 1);
  EXPECT_EQ(found.Unmapped[0].Status, kWarning);
  EXPECT_TRUE(found.Unmapped[0].Reason.find("never guessed") !=
              std::string::npos);
  EXPECT_EQ(found.Unmapped[1].Reason,
            "The line names no device found on this machine.");
  EXPECT_EQ(found.Unmapped[2].Result, "Comprehensive memory pattern test");
  EXPECT_EQ(
      found.Unmapped[2].Examples,
      std::vector<std::string>{"Comprehensive memory pattern test summary"});
}

// A dying disk's log storm: one part or one group per kind of finding, each
// counted, with a few examples; the review's own lists are not touched.
TEST(MapFindings, AStormIsCountedPerPartAndPerGroupWithAFewExamples) {
  constexpr int kLines = 20000;
  std::vector<std::string> failures, warnings, assessed, failed_commands;
  for (int i = 0; i < kLines; ++i) {
    std::string stamp = "[" + std::to_string(1000 + i) + ".000000] ";
    failures.push_back(stamp + "ata3.00: failed command: READ FPDMA QUEUED");
    failures.push_back(stamp + "ata1.00: failed command: READ FPDMA QUEUED");
    failed_commands.push_back(failures.back());
    warnings.push_back(stamp + "ata1: hard resetting link");
    assessed.insert(assessed.end(), failures.end() - 2, failures.end());
    assessed.push_back(warnings.back());
  }
  std::string long_line = "ata1.00: " + std::string(kExampleBytes, 'x');
  warnings.push_back(long_line);
  assessed.push_back(long_line);
  // As the review gives them: each rule with the lines it graded.
  ValueMap rules;
  rules["ata-failed-command"] = failed_commands;
  DiagnosticResult kernel =
      result("Kernel hardware-event review", kLinuxIntegrity, kFail);
  kernel.Raw["failures"] = failures;
  kernel.Raw["warnings"] = warnings;
  kernel.Raw["rules"] = rules;
  kernel.Raw["assessed_lines"] = assessed;

  PartFindings found = mapFindings(machine(), {kernel});

  const PartRecord& sata = part(found, "sda");
  EXPECT_EQ(sata.FindingCount, kLines);
  EXPECT_EQ(sata.Evidence,
            (std::vector<std::string>{failures[0], failures[2], failures[4]}));
  ASSERT_EQ(found.Unmapped.size(), 2u);
  const UnmappedFinding& failed = found.Unmapped[0];
  EXPECT_EQ(failed.Status, kFail);
  EXPECT_EQ(failed.Rule, "ata-failed-command");
  EXPECT_EQ(failed.Count, kLines);
  EXPECT_EQ(failed.Examples,
            (std::vector<std::string>{failures[1], failures[3], failures[5]}));
  // No rule given for these lines: grouped by result, status and reason.
  const UnmappedFinding& reset = found.Unmapped[1];
  EXPECT_EQ(reset.Status, kWarning);
  EXPECT_EQ(reset.Rule, "");
  EXPECT_EQ(reset.Count, kLines + 1);
  ASSERT_EQ(reset.Examples.size(), kPartExamples);
  EXPECT_EQ(kernel.Raw["warnings"].asList().size(), kLines + 1u);

  // A long line is cut at a character boundary in its example only.
  std::string accents = "ata1.00: ";
  while (accents.size() <= kExampleBytes) accents += "\u00e9";
  kernel.Raw["warnings"] = std::vector<std::string>{long_line, accents};
  kernel.Raw["assessed_lines"] = kernel.Raw["warnings"];
  kernel.Raw.erase("failures");
  found = mapFindings(machine(), {kernel});
  ASSERT_EQ(found.Unmapped.size(), 1u);
  ASSERT_EQ(found.Unmapped[0].Examples.size(), 2u);
  for (const std::string& example : found.Unmapped[0].Examples) {
    EXPECT_TRUE(example.ends_with("\u2026")) << example;
    EXPECT_LE(example.size(), kExampleBytes + 3);
  }
  EXPECT_EQ(found.Unmapped[0].Examples[0],
            long_line.substr(0, kExampleBytes) + "\u2026");
  EXPECT_EQ(found.Unmapped[0].Examples[1],
            accents.substr(0, kExampleBytes - 1) + "\u2026");
}

}  // namespace
}  // namespace quav
