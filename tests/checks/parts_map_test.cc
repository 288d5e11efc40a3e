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
      {.Kind = kSensorPart, .Name = "nvme"}};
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
  EXPECT_EQ(found.Unmapped[0].Line,
            "mce: [Hardware Error]: Machine check events logged");
  EXPECT_EQ(found.Unmapped[0].Status, kWarning);
  EXPECT_TRUE(found.Unmapped[0].Reason.find("never guessed") !=
              std::string::npos);
  EXPECT_EQ(found.Unmapped[1].Reason,
            "The line names no device found on this machine.");
  EXPECT_EQ(found.Unmapped[2].Result, "Comprehensive memory pattern test");
  EXPECT_EQ(found.Unmapped[2].Line,
            "Comprehensive memory pattern test summary");
}

}  // namespace
}  // namespace quav
