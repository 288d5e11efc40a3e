// The test plans of the six scan modes. Tested by
// tests/runner/execute_test.cc.
#include "checks/cpu.h"
#include "checks/devices.h"
#include "checks/display.h"
#include "checks/memory.h"
#include "checks/network.h"
#include "checks/os_inventory.h"
#include "checks/os_kernel.h"
#include "checks/os_services.h"
#include "checks/os_updates.h"
#include "checks/platform.h"
#include "checks/power.h"
#include "checks/storage.h"
#include "checks/thermals.h"
#include "probe/text.h"
#include "runner/execute.h"

namespace quav {
namespace {

constexpr char kSystemInventory[] =
    "Linux operating system and hardware inventory";
constexpr char kCPUInventory[] = "CPU inventory";
constexpr char kPrime[] = "CPU calculation sanity test";
constexpr char kCPUStress[] = "CPU sustained workload";
constexpr char kMemoryInventory[] = "Memory inventory";
constexpr char kMemoryPatterns[] = "Comprehensive memory pattern test";
constexpr char kStorageInventory[] = "Storage inventory";
constexpr char kSMART[] = "SMART and native drive health";
constexpr char kDriveRead[] = "Non-destructive physical-drive read sampling";
constexpr char kFilesystems[] = "Filesystem capacity and mount health";
constexpr char kDiskTest[] = "Disk write/read/hash verification";
constexpr char kPCIe[] = "PCI Express device status";
constexpr char kUSB[] = "USB device status";
constexpr char kThermals[] = "Temperature sensor status";
constexpr char kTPM[] = "TPM status";
constexpr char kRTC[] = "RTC progression consistency";
constexpr char kKernel[] = "Kernel hardware-event review";

// Some checks have overloads for tests; the plan takes the one that only
// needs the runner.
using CheckPointer = DiagnosticResult (*)(Runner&);
TestStep step(const char* name, CheckPointer check) { return {name, check}; }

std::vector<TestStep> basePlan() {
  return {
      step(kSystemInventory, testSystemInventory),
      step(kCPUInventory, testCPUInventory),
      step(kPrime, testPrimeCalculation),
      step(kMemoryInventory, testMemoryInventory),
      step(kStorageInventory, testStorageInventory),
      step(kFilesystems, testFilesystemHealth),
      step(kPCIe, testPCIeStatus),
      step(kUSB, testUSBStatus),
      step(kThermals, testThermals),
      step("Network quality and connectivity", testNetwork),
      step("Power and battery status", testPower),
      step(kKernel, testKernelHardwareEvents),
      step("Linux services and startup health", testServices),
      step("Available package updates", testPackageUpdates),
      step("Linux security configuration", testSecurityConfiguration),
  };
}

std::vector<TestStep> standardPlan() {
  std::vector<TestStep> plan = basePlan();
  plan.push_back(step(kSMART, testSMART));
  plan.push_back(step(kMemoryPatterns, testMemoryPatterns));
  plan.push_back(step(kDiskTest, testDiskWriteRead));
  return plan;
}

std::vector<TestStep> burnInPlan(const SessionConfig& config) {
  std::vector<TestStep> plan = basePlan();
  plan.push_back(step(kSMART, testSMART));
  plan.push_back(step(kDriveRead, testPhysicalDriveRead));
  plan.push_back(step(kMemoryPatterns, testMemoryPatterns));
  plan.push_back(step(kCPUStress, testCPUStress));
  if (config.MemoryPressurePercent >= 1)
    plan.push_back(step("Sustained memory workload", testMemoryPressure));
  if (config.DiskTestMB >= 1) plan.push_back(step(kDiskTest, testDiskWriteRead));
  plan.push_back(step(kTPM, testTPM));
  plan.push_back(step(kRTC, testRTC));
  plan.push_back(step("GPU and display inventory", testGPUInventory));
  plan.push_back({"Post-workload kernel hardware-event review",
                  testKernelHardwareEvents});
  return plan;
}

std::vector<TestStep> hardwarePlan() {
  return {
      step(kSystemInventory, testSystemInventory),
      step(kCPUInventory, testCPUInventory),
      step(kPrime, testPrimeCalculation),
      step(kCPUStress, testCPUStress),
      step(kMemoryInventory, testMemoryInventory),
      step(kMemoryPatterns, testMemoryPatterns),
      step(kStorageInventory, testStorageInventory),
      step(kSMART, testSMART),
      step(kDriveRead, testPhysicalDriveRead),
      step(kPCIe, testPCIeStatus),
      step(kUSB, testUSBStatus),
      step(kTPM, testTPM),
      step(kRTC, testRTC),
      step(kThermals, testThermals),
      step(kKernel, testKernelHardwareEvents),
  };
}

std::vector<TestStep> drivePlan() {
  return {
      step(kSystemInventory, testSystemInventory),
      step(kStorageInventory, testStorageInventory),
      step(kSMART, testSMART),
      step(kDriveRead, testPhysicalDriveRead),
      step(kFilesystems, testFilesystemHealth),
      step(kDiskTest, testDiskWriteRead),
      step("Kernel storage-event review", testKernelHardwareEvents),
  };
}

std::vector<TestStep> gpuPlan() {
  return {
      step(kSystemInventory, testSystemInventory),
      step("GPU and display inventory", testGPUInventory),
      step("GPU driver status", testGPUStatus),
      step(kThermals, testThermals),
      step("Kernel GPU-event review", testKernelHardwareEvents),
  };
}

std::vector<TestStep> thermalPlan() {
  return {
      step(kSystemInventory, testSystemInventory),
      step(kCPUInventory, testCPUInventory),
      step("Idle temperature sensors", testThermals),
      step(kCPUStress, testCPUStress),
      step("Post-workload temperature sensors", testThermals),
      step(kKernel, testKernelHardwareEvents),
  };
}

}  // namespace

std::string planName(std::string_view scan_type) {
  std::string mode = toLower(scan_type);
  if (mode == "deep" || mode == "full") return "burnin";
  for (const char* name : {"hardware", "burnin", "drive", "gpu", "thermal"})
    if (mode == name) return mode;
  return "standard";
}

std::vector<TestStep> buildPlan(const Runner& runner) {
  std::string plan = planName(runner.Config.ScanType);
  if (plan == "hardware") return hardwarePlan();
  if (plan == "burnin") return burnInPlan(runner.Config);
  if (plan == "drive") return drivePlan();
  if (plan == "gpu") return gpuPlan();
  if (plan == "thermal") return thermalPlan();
  return standardPlan();
}

}  // namespace quav
