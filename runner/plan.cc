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

std::vector<TestStep> basePlan() {
  return {
      {kSystemInventory, testSystemInventory},
      {kCPUInventory, testCPUInventory},
      {kPrime, testPrimeCalculation},
      {kMemoryInventory, testMemoryInventory},
      {kStorageInventory, testStorageInventory},
      {kFilesystems, testFilesystemHealth},
      {kPCIe, testPCIeStatus},
      {kUSB, testUSBStatus},
      {kThermals, testThermals},
      {"Network quality and connectivity", testNetwork},
      {"Power and battery status", testPower},
      {kKernel, testKernelHardwareEvents},
      {"Linux services and startup health", testServices},
      {"Available package updates", testPackageUpdates},
      {"Linux security configuration", testSecurityConfiguration},
  };
}

std::vector<TestStep> standardPlan() {
  std::vector<TestStep> plan = basePlan();
  plan.push_back({kSMART, testSMART});
  plan.push_back({kMemoryPatterns, testMemoryPatterns});
  plan.push_back({kDiskTest, testDiskWriteRead});
  return plan;
}

std::vector<TestStep> burnInPlan(const SessionConfig& config) {
  std::vector<TestStep> plan = basePlan();
  plan.push_back({kSMART, testSMART});
  plan.push_back({kDriveRead, testPhysicalDriveRead});
  plan.push_back({kMemoryPatterns, testMemoryPatterns});
  plan.push_back({kCPUStress, testCPUStress});
  if (config.MemoryPressurePercent >= 1)
    plan.push_back({"Sustained memory workload", testMemoryPressure});
  if (config.DiskTestMB >= 1) plan.push_back({kDiskTest, testDiskWriteRead});
  plan.push_back({kTPM, testTPM});
  plan.push_back({kRTC, testRTC});
  plan.push_back({"GPU and display inventory", testGPUInventory});
  plan.push_back({"Post-workload kernel hardware-event review",
                  testKernelHardwareEvents});
  return plan;
}

std::vector<TestStep> hardwarePlan() {
  return {
      {kSystemInventory, testSystemInventory},
      {kCPUInventory, testCPUInventory},
      {kPrime, testPrimeCalculation},
      {kCPUStress, testCPUStress},
      {kMemoryInventory, testMemoryInventory},
      {kMemoryPatterns, testMemoryPatterns},
      {kStorageInventory, testStorageInventory},
      {kSMART, testSMART},
      {kDriveRead, testPhysicalDriveRead},
      {kPCIe, testPCIeStatus},
      {kUSB, testUSBStatus},
      {kTPM, testTPM},
      {kRTC, testRTC},
      {kThermals, testThermals},
      {kKernel, testKernelHardwareEvents},
  };
}

std::vector<TestStep> drivePlan() {
  return {
      {kSystemInventory, testSystemInventory},
      {kStorageInventory, testStorageInventory},
      {kSMART, testSMART},
      {kDriveRead, testPhysicalDriveRead},
      {kFilesystems, testFilesystemHealth},
      {kDiskTest, testDiskWriteRead},
      {"Kernel storage-event review", testKernelHardwareEvents},
  };
}

std::vector<TestStep> gpuPlan() {
  return {
      {kSystemInventory, testSystemInventory},
      {"GPU and display inventory", testGPUInventory},
      {"GPU driver status", testGPUStatus},
      {kThermals, testThermals},
      {"Kernel GPU-event review", testKernelHardwareEvents},
  };
}

std::vector<TestStep> thermalPlan() {
  return {
      {kSystemInventory, testSystemInventory},
      {kCPUInventory, testCPUInventory},
      {"Idle temperature sensors", testThermals},
      {kCPUStress, testCPUStress},
      {"Post-workload temperature sensors", testThermals},
      {kKernel, testKernelHardwareEvents},
  };
}

}  // namespace

std::vector<TestStep> buildPlan(const Runner& runner) {
  std::string mode = toLower(runner.Config.ScanType);
  if (mode == "hardware") return hardwarePlan();
  if (mode == "burnin" || mode == "deep" || mode == "full")
    return burnInPlan(runner.Config);
  if (mode == "drive") return drivePlan();
  if (mode == "gpu") return gpuPlan();
  if (mode == "thermal") return thermalPlan();
  return standardPlan();
}

}  // namespace quav
