#include "checks/os_kernel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe/json_writer.h"
#include "probe/text.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {
using testing::FakeTools;
using testing::TestRun;
using Lines = std::vector<std::string>;
using Texts = SharedTexts;

bool matches(const std::string& line) {
  return !relevantKernelLines(line).empty();
}

CommandResult logOf(std::string text) {
  return {.Command = "journalctl -k -b --no-pager -o short-iso",
          .Stdout = std::move(text)};
}

TEST(RelevantKernelLines, EachPatternHasAMatchAndANearMiss) {
  struct Case {
    const char* line;
    bool event;
  };
  const Case cases[] = {
      {"ACPI: hardware error on node 0", true},
      {"ACPI: hardware errata table loaded", false},
      {"Machine check events logged", true},
      {"machinecheck poll started", false},
      {"mce: CPU0: Core temperature above threshold", true},
      {"mcelog service started", false},
      {"EDAC MC0: 1 CE memory read error on DIMM_A1", true},
      {"edac_core: module loaded", false},
      {"pcieport 0000:00:1c.0: PCIe Bus Error: severity=Corrected", true},
      {"AER enabled before PCIe port init", false},
      {"port 1: AER: Corrected error received: 0000:01:00.0", true},
      {"port 1: AER: device recovery successful", false},
      {"blk_update_request: I/O error, dev sda, sector 8", true},
      {"Buffer I/O error on dev sdb1, logical block 0", true},
      {"end_request: I/O error, dev sdc, sector 0", true},
      {"end_request: completed", false},
      {"ata1.00: failed command: READ FPDMA QUEUED", true},
      {"nvme nvme0: I/O 12 QID 3 timeout, reset controller", true},
      {"sd 0:0:0:0: [sda] tag#0 FAILED Result", true},
      {"scsi host0: reset", true},
      // "sd" counts only with its space; the failure word must come after.
      {"sdb1: error reading partition table", false},
      {"timeout waiting before nvme probe", false},
      {"EXT4-fs error (device sda1): ext4_find_entry:1455: inode #2", true},
      {"XFS (dm-0): Corruption detected. Unmount and run xfs_repair", true},
      {"BTRFS: error (device sda2) in btrfs_run_delayed_refs", true},
      {"EXT4-fs (sda1): mounted filesystem with ordered data mode.", false},
      {"i915 0000:00:02.0: [drm] GPU HANG: ecode 9:1:85dffffb", true},
      {"i915 0000:00:02.0: [drm] hangcheck timer elapsed", true},
      {"i915 0000:00:02.0: vgaarb: changed VGA decodes: "
       "olddecodes=io+mem,decodes=io+mem:owns=io+mem",
       false},
      {"NVRM: Xid (PCI:0000:01:00): 79, GPU has fallen off the bus.", true},
      {"amdgpu 0000:0b:00.0: amdgpu: GPU reset begin!", true},
      {"amdgpu 0000:0b:00.0: amdgpu: SMU is initialized successfully!", false},
      {"usb 1-1: device descriptor read/64, error -71", true},
      {"usb 2-1: unable to enumerate USB device", true},
      {"usb usb1-port2: over-current condition", true},
      {"usb 1-1: new high-speed USB device number 2 using xhci_hcd", false},
  };
  for (const Case& c : cases) EXPECT_EQ(matches(c.line), c.event) << c.line;
}

TEST(RelevantKernelLines, BenignStartUpAndMountLinesAreNotEvents) {
  struct Case {
    const char* line;
    bool event;
  };
  const Case cases[] = {
      {"[    0.1] mce: CPU supports 0 MCE banks", false},
      {"[    0.1] MCE: In-kernel MCE decoding enabled.", false},
      {"[    0.1] MCE: bind virq for DOM0 logging", false},
      {"[    0.6] EDAC MC: Ver: 3.0.0", false},
      {"[    0.6] pcieport 0000:00:1c.0: AER: enabled with IRQ 122", false},
      {"[    0.6] acpi PNP0A08:00: _OSC: OS now controls [PCIeHotplug PME "
       "AER PCIeCapability LTR]",
       false},
      {"[    6.1] EXT4-fs (sda5): re-mounted. Opts: commit=600,errors=panic. "
       "Quota mode: disabled.",
       false},
      {"[    0.0] Command line: console=ttyS0 mce=bootlog pci=noaer", false},
      {"[    0.0] Kernel command line: BOOT_IMAGE=/vmlinuz mce=off", false},
      // The same forms reporting trouble stay events.
      {"[    0.6] EDAC MC0: 1 CE memory read error on CPU_SrcID#0", true},
      {"[    0.6] EDAC MC: Ver: 3.0.0 failed to register", true},
      {"[    0.1] mce: CPU supports 9 MCE banks; Hardware Error logged", true},
      {"[    9.0] EXT4-fs error (device sda1): Detected aborted journal. "
       "Opts: errors=remount-ro",
       true},
      {"[    0.6] pcieport 0000:00:1c.0: AER: enabled with IRQ 122, PCIe Bus "
       "Error",
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(matches(c.line), c.event) << c.line;
}

TEST(RelevantKernelLines, KeepsLogOrderAndTakesEachTextOnce) {
  std::string log =
      "  [1.0] ata1: hard resetting link, error  \n"
      "\n"
      "[2.0] usb 1-1: new device\n"
      "[1.0] ata1: hard resetting link, error\n"
      "[3.0] ata1: hard resetting link, error\r\n"
      "[0.5] mce: Hardware Error";
  EXPECT_EQ(relevantKernelLines(log),
            (Texts{"[1.0] ata1: hard resetting link, error",
                   "[3.0] ata1: hard resetting link, error",
                   "[0.5] mce: Hardware Error"}));
  EXPECT_TRUE(relevantKernelLines("").empty());

  // Enough distinct lines, each logged twice, to outgrow any first table.
  std::string twice;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 5000; ++i)
      twice += strprintf("[%d] nvme0: timeout, reset controller\n", i);
  Texts taken = relevantKernelLines(twice);
  ASSERT_EQ(taken.size(), 5000u);
  EXPECT_EQ(taken[0], "[0] nvme0: timeout, reset controller");
  EXPECT_EQ(taken[4999], "[4999] nvme0: timeout, reset controller");
}

TEST(RelevantKernelLines, HostileBytesNeitherCrashNorHideEvents) {
  std::string binary =
      std::string("pcie\xff\xfe", 6) + std::string(1, '\0') + "\x1b[31m error";
  EXPECT_TRUE(matches(binary));
  std::string long_line(1 << 20, 'x');
  long_line += " mce: [Hardware Error]: Machine check events logged";
  Texts found =
      relevantKernelLines(long_line + "\n" + std::string(1 << 20, '\n'));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].size(), long_line.size());
  EXPECT_FALSE(matches(std::string(1 << 20, '\xc3')));

  // A log naming ever more devices teaches the review only the first 64:
  // their first resets are benign, the rest count, and the scan stays
  // linear.
  std::string resets;
  for (int i = 0; i < 20000; ++i)
    resets += strprintf("sd %d:0:0:0: Power-on or device reset occurred\n", i);
  EXPECT_EQ(relevantKernelLines(resets).size(), 20000u - 64);
}

TEST(ClassifyKernelLines, SeverityMarkersMakeAFailure) {
  struct Case {
    const char* line;
    const char* status;
  };
  const Case cases[] = {
      {"pcieport: AER: Corrected error received", kWarning},
      {"pcieport: aer: UNCORRECTED error received", kFail},
      {"pcieport: AER: Multiple Uncorrected (Non-Fatal) error", kFail},
      {"pcieport: PCIe Bus Error: severity=Non-Fatal", kFail},
      {"Buffer I/O error on dev sdb1", kFail},
      {"blk_update_request: critical target error", kFail},
      {"EXT4-fs error (device sda1): bad inode", kFail},
      {"XFS (sda1): xfs corruption of in-memory data", kFail},
      {"nvme0: reset controller", kWarning},
      // XFS shutting a filesystem down, and btrfs's error lines.
      {"XFS (nvme0n1): Metadata I/O Error (0x4) detected at "
       "xfs_fs_goingdown+0x5e/0xa0 [xfs] (fs/xfs/xfs_fsops.c:483).  "
       "Shutting down filesystem.",
       kFail},
      {"XFS (sda2): Corruption of in-memory data (0x8) detected at "
       "xfs_trans_cancel+0x130/0x150 [xfs]",
       kFail},
      {"XFS (sda2): Log I/O Error (0x2) detected at xlog_ioend_work", kFail},
      {"BTRFS error (device vda2): bdev /dev/vda2 errs: wr 0, rd 0, flush 0, "
       "corrupt 1, gen 0",
       kFail},
      {"BTRFS warning (device vda2): csum failed root 5 ino 257", kWarning},
      {"XFS (sda2): Metadata CRC error detected at xfs_dir3_block_read_verify",
       kWarning},
  };
  for (const Case& c : cases)
    EXPECT_EQ(classifyKernelLines({c.line}).Status, c.status) << c.line;

  KernelClassification mixed = classifyKernelLines(
      {"usb 1-1: over-current", "FATAL hardware error", "nvme0: timeout"});
  EXPECT_EQ(mixed.Status, kFail);
  EXPECT_EQ(mixed.Failures, Texts{"FATAL hardware error"});
  EXPECT_EQ(mixed.Warnings, (Texts{"usb 1-1: over-current", "nvme0: timeout"}));
  KernelClassification none = classifyKernelLines({});
  EXPECT_EQ(none.Status, kPass);
  EXPECT_TRUE(none.Failures.empty() && none.Warnings.empty());
}

// Real kernel lines and the grade the review gives them: "" for no event.
// Each names where it was logged.
struct RealLine {
  const char* line;
  const char* grade;  // "", kWarning or kFail
};

std::string gradeOf(const std::string& line) {
  Texts found = relevantKernelLines(line);
  if (found.empty()) return "";
  return classifyKernelLines(found).Status;
}

TEST(KernelLineGrades, RealFalseAlarmsAreNoEvents) {
  const RealLine cases[] = {
      // linux-hardware.org probe logs of healthy machines, quoted in issue
      // 42 (kernels 3.x to 6.x): EDAC drivers starting.
      {"EDAC MC0: Giving out device to module ie31200_edac controller "
       "IE31200: DEV 0000:00:00.0 (POLLED)",
       ""},
      {"EDAC sbridge: Seeking for: PCI ID 8086:0ea0", ""},
      {"EDAC sbridge: Ver: 1.1.2", ""},
      // A sanitizer report from the EDAC code (linux-edac list, skx_edac).
      {"UBSAN: shift-out-of-bounds in drivers/edac/skx_common.c:369:16", ""},
      // Userspace text in the kernel log: "ata" in "Database", "scsi" in
      // "iSCSI".
      {"systemd[1]: systemd-hwdb-update.service - Rebuild Hardware Database "
       "was skipped because of a failed condition check",
       ""},
      {"[    1.120576] systemd[1]: Condition check resulted in Rebuild "
       "Hardware Database being skipped.",
       ""},
      // PCIe capability negotiation, AER start-up, a firmware file name.
      {"acpi PNP0A08:00: _OSC: platform does not support [PCIeHotplug "
       "SHPCHotplug PME AER]",
       ""},
      {"acpi PNP0A08:00: _OSC: OS requested [PCIeHotplug SHPCHotplug PME AER "
       "PCIeCapability LTR]",
       ""},
      {"acpi PNP0A08:00: _OSC: platform willing to grant [PCIeHotplug "
       "SHPCHotplug PME AER PCIeCapability LTR]",
       ""},
      // Firmware that keeps PCIe control to itself: QEMU's q35 machines, an
      // Apple Virtualization guest, linux-pci threads quoting real boots.
      {"[    0.286206] acpi PNP0A08:00: _OSC: platform retains control of "
       "PCIe features (AE_ERROR)",
       ""},
      {"[    4.718623] acpi PNP0A08:00: _OSC: platform retains control of "
       "PCIe features (AE_NOT_FOUND)",
       ""},
      {"pcieport 0000:00:01.0: AER enabled with IRQ 26", ""},
      {"brcmfmac 0000:02:00.0: Direct firmware load for "
       "brcm/brcmfmac4350c2-pcie.txt failed with error -2",
       ""},
      {"PCIe AER handled by firmware", ""},
      {"pcieport 0000:00:1c.0: service driver aer loaded", ""},
      // Driver information.
      {"nvme nvme0: Shutdown timeout set to 10 seconds", ""},
      {"ata3: ACPI get timing mode failed (AE 0x300b)", ""},
      {"ata1.00: Read log 0x30 page 0x00 failed, Emask 0x40", ""},
      {"nvme 0000:04:00.0: VPD access failed.  This is likely a firmware bug "
       "on this device.",
       ""},
      {"sd 8:0:0:0: Power-on or device reset occurred", ""},
      // GPU start-up; a Bluetooth controller's own error code.
      {"amdgpu 0000:05:00.0: amdgpu: MODE2 reset", ""},
      {"[drm:amdgpu_init [amdgpu]] *ERROR* VGACON disables amdgpu kernel "
       "modesetting.",
       ""},
      {"Bluetooth: hci0: Hardware error 0x0c", ""},
      // Start-up and information lines of older kernels.
      {"mce: Using 6 MCE banks", ""},
      {"core: Using 18 MCE banks", ""},
      {"psmouse serio1: bad data from KBC - timeout", ""},
      // EDAC igen6 on 12th-generation Intel laptops as it starts (public
      // Beelink mini-PC journal; the driver logs these at debug level).
      {"EDAC igen6 MC0: HANDLING IBECC MEMORY ERROR", ""},
      {"EDAC igen6 MC0: ADDR 0x7fffffffe0", ""},
      // sergeyklay/lenovo-legion-y520-15ikbn logs/dmesg (5.7, Lenovo).
      {"[    0.105397] mce: CPU0: Thermal monitoring enabled (TM1)", ""},
      {"[    0.164991] acpi PNP0A08:00: _OSC: OS now controls [SHPCHotplug "
       "PME AER PCIeCapability LTR]",
       ""},
      // frankol/N100DC-ITX-Sophos dmesg (4.14, N100 board).
      {"[    2.244157] acpi PNP0A08:00: _OSC: not requesting OS control; OS "
       "requires [ExtendedConfig ASPM ClockPM MSI]",
       ""},
      // erpalma/throttled#186 (X1 Carbon): the all-clear after throttling.
      {"[76747.348387] mce: CPU6: Core temperature/speed normal", ""},
      // Virtual block devices and a user-initiated XFS shutdown (issue 42).
      {"I/O error, dev loop0, sector 0 op 0x0:(READ) flags 0x0 phys_seg 1 "
       "prio class 2",
       ""},
      {"Buffer I/O error on dev zram0, logical block 0, async page read", ""},
      {"blk_update_request: I/O error, dev nbd0, sector 0 op 0x0:(READ) flags "
       "0x0 phys_seg 1 prio class 0",
       ""},
      {"XFS (loop0): Corruption detected. Unmount and run xfs_repair", ""},
      // A hung task waiting for a driver's probe, not for I/O
      // (rockchip-linux/kernel#298, 4.19).
      {"[   80.481916] INFO: task swapper/0:1 blocked for more than 10 "
       "seconds.",
       ""},
      // Stack frames of a GPU reset's trace: the report's header line counts.
      {"[ 1234.5] amdgpu_do_asic_reset+0x44/0x3f0 [amdgpu]", ""},
  };
  for (const RealLine& c : cases) EXPECT_EQ(gradeOf(c.line), c.grade) << c.line;
}

TEST(KernelLineGrades, RealFaultsGradeAsSevereOrWarning) {
  const RealLine cases[] = {
      // Block-layer errors in each kernel's wording: 2.6/3.x end_request,
      // 4.x blk_update_request and print_req_error, 5.x-6.x bare.
      {"end_request: I/O error, dev sdc, sector 0", kFail},  // issue 42
      // oxidecomputer/crucible#408 (5.x).
      {"[  415.118808] blk_update_request: I/O error, dev nvme1n1, sector "
       "823872 op 0x0:(READ) flags 0x80700 phys_seg 1 prio class 0",
       kFail},
      // Requiem4Eternity/Appstream#107 (4.1x).
      {"Jun 14 08:04:35 k8snode230 kernel: print_req_error: I/O error, dev "
       "sdc, sector 1098288304 flags 0",
       kFail},
      // Issue 42 and Dasharo/dasharo-issues#1100 (6.x, no prefix), the
      // offline form as issue 42 quotes it.
      {"I/O error, dev sda, sector 15728512 op 0x0:(READ) flags 0x80700 "
       "phys_seg 1 prio class 2",
       kFail},
      {"[  609.259554] I/O error, dev sda, sector 0 op 0x0:(READ) flags 0x0 "
       "phys_seg 1 prio class 0",
       kFail},
      {"device offline error, dev sda, sector 2048", kFail},
      // Media errors: ydb-platform/nbs#685 (4.x), openzfs/zfs#1814 (3.x).
      {"[Sat Mar  2 18:07:17 2024] ata1.00: error: { UNC }", kFail},
      {"[   91.995256] ata3.00: error: { UNC }", kFail},
      {"[Sat Mar  2 18:07:17 2024] sd 0:0:0:0: [sda] tag#25 Sense Key : "
       "Medium Error [current]",
       kFail},
      {"[Sat Mar  2 18:07:17 2024] sd 0:0:0:0: [sda] tag#25 Add. Sense: "
       "Unrecovered read error",
       kFail},
      // Issue 42: a medium error the drive could not fix.
      {"Add. Sense: Unrecovered read error - auto reallocate failed", kFail},
      // NVMe controllers gone: raspberrypi/linux#6661 (6.x), issue 42.
      {"Jan 28 16:15:20 argon kernel: nvme nvme0: controller is down; will "
       "reset: CSTS=0xffffffff, PCI_STATUS=0x10",
       kFail},
      {"nvme nvme0: Removing after probe failure status: -19", kFail},
      // Uncorrected memory (issue 42), an APEI report's severity
      // (andikleen/mcelog#74 wording).
      {"EDAC MC0: 1 UE memory read error on CPU_SrcID#0_Ha#0_Chan#1_DIMM#0",
       kFail},
      {"{1}[Hardware Error]: event severity: fatal", kFail},
      // PCIe AER (issue 42): "Non-Fatal" holds "fatal", severe on purpose.
      {"pcieport 0000:00:1c.5: AER: Uncorrected (Non-Fatal) error received: "
       "0000:03:00.0",
       kFail},
      // GPU fallen off the bus: NVIDIA/NVSentinel#155 (continuation line, no
      // Xid) and Bumblebee-Project/Bumblebee#554.
      {"NVRM: fallen off the bus and is not responding to commands.", kFail},
      {"[   49.261458] NVRM: GPU at 0000:01:00.0 has fallen off the bus.",
       kFail},
      {"NVRM: Xid (PCI:0000:41:00): 79, pid=2312, GPU has fallen off the bus.",
       kFail},
      // Thermal shutdown: issue 42, NixOS/nixos-hardware#208 (5.x),
      // pyavitz/debian-image-builder#98 (6.1, with its 6.x follow-up line).
      {"thermal thermal_zone0: critical temperature reached (105 C), shutting "
       "down",
       kFail},
      {"Nov 16 09:26:47 wmertens-nixos kernel: thermal thermal_zone3: critical "
       "temperature reached (80 C), shutting down",
       kFail},
      {"kernel:thermal thermal_zone0: gpu-thermal: critical temperature "
       "reached, shutting down",
       kFail},
      {"kernel:reboot: HARDWARE PROTECTION shutdown (Temperature too high)",
       kFail},
      // PCIe AER in 6.x wording (minisforum-docs/MS-02-Ultra#10).
      {"Sep 22 09:59:09 pve kernel: pcieport 0000:80:1b.4: AER: Uncorrectable "
       "(Non-Fatal) error message received from 0000:80:1b.4",
       kFail},
      {"Sep 22 09:59:09 pve kernel: pcieport 0000:80:1b.4: AER: Correctable "
       "error message received from 0000:80:1b.4",
       kWarning},
      // Filesystems (issue 42): old XFS wording (2.6.32), btrfs repairs.
      {"XFS: Internal error XFS_WANT_CORRUPTED_RETURN", kFail},
      {"BTRFS error (device sdb1): fixed up error", kFail},
      // Warnings: throttling (erpalma/throttled#239, #103; 4.x-5.x), the
      // corrected events it logs, a hung task stuck in I/O, under-voltage.
      {"mce: CPU1: Core temperature above threshold, cpu clock throttled "
       "(total events = 2311)",
       kWarning},
      {"[Feb22 04:01] CPU5: Core temperature above threshold, cpu clock "
       "throttled (total events = 2081)",
       kWarning},
      {"[14334.860117] mce: [Hardware Error]: Machine check events logged",
       kWarning},
      // A Raspberry Pi on a weak supply (a public Pi project's README).
      {"hwmon hwmon1: Undervoltage detected!", kWarning},
      // radiasoft/devops#134: a corrected memory error and its decoding.
      {"EDAC MC1: 1 CE memory scrubbing error on "
       "CPU_SrcID#1_Ha#0_Chan#0_DIMM#0 "
       "(channel:0 slot:0 page:0xee30a0 offset:0x0 grain:32 syndrome:0x0)",
       kWarning},
      {"EDAC sbridge MC1: HANDLING MCE MEMORY ERROR", kWarning},
      // Kernel wording of a discard a stick refuses (blk_errors table).
      {"operation not supported error, dev sdb, sector 0 op 0x3:(DISCARD) "
       "flags 0x0 phys_seg 1 prio class 0",
       kWarning},
      // trapexit/bbf#29 (5.x): the command that failed, before its cause.
      {"[126894.900149] ata1.00: failed command: READ FPDMA QUEUED", kWarning},
      // DorianRudolph/amdgpu-crash (Navi 22): a GPU reset after a hang.
      {"amdgpu 0000:0b:00.0: amdgpu: GPU reset begin!", kWarning},
  };
  for (const RealLine& c : cases) EXPECT_EQ(gradeOf(c.line), c.grade) << c.line;
}

// Lines whose grade depends on the lines around them.
TEST(KernelLineGrades, ContextDecidesResetsHungTasksAndShutdowns) {
  // The first reset of each device as it attaches is benign, a second one
  // of the same device counts.
  EXPECT_EQ(relevantKernelLines(
                "[1.0] sd 8:0:0:0: Power-on or device reset occurred\n"
                "[1.1] sd 9:0:0:0: Power-on or device reset occurred\n"
                "[90.0] sd 8:0:0:0: Power-on or device reset occurred\n"),
            (Texts{"[90.0] sd 8:0:0:0: Power-on or device reset occurred"}));
  // A hung task counts when its trace waits for I/O (linuxppc/linux#114,
  // 4.15; GoogleCloudPlatform/compute-image-packages#905, 5.10), not when
  // it waits for anything else (rockchip-linux/kernel#298, 4.19).
  std::string io_wait =
      "[ 1108.791169] INFO: task systemd-tmpfile:5135 blocked for more than "
      "120 seconds.\n"
      "[ 1108.791489]       Not tainted 4.15.0 #27\n"
      "[ 1108.791620] Call Trace:\n"
      "[ 1108.791675] [c000001b9ab07830] [c00000000011d5bc] "
      "io_schedule+0x2c/0x60\n"
      "[ 1108.791684] [c000001b9ab07860] [c000000000b33448] "
      "bit_wait_io+0x28/0x80\n";
  std::string other_wait =
      "[   80.481916] INFO: task swapper/0:1 blocked for more than 10 "
      "seconds.\n"
      "[   80.481958] Call trace:\n"
      "[   80.482010]  schedule_timeout+0x44/0x3ec\n"
      "[   80.482039]  wait_for_completion+0x14/0x1c\n"
      "[   80.482195]  pl330_probe+0x4b0/0xa3c\n";
  KernelClassification hung = classifyKernelLines(relevantKernelLines(io_wait));
  EXPECT_EQ(hung.Status, kWarning);
  EXPECT_STREQ(hung.Rules.at(0), "hung task blocked on I/O");
  EXPECT_TRUE(relevantKernelLines(other_wait).empty());
  // A shutdown the user asked for is no fault of the disk (issue 42); the
  // same wording without that request stays severe.
  std::string user_shutdown =
      "XFS (sda1): User initiated shutdown received.\n"
      "XFS (sda1): Log I/O Error (0x6) detected at xfs_fs_goingdown+0x6e/0xe0 "
      "(fs/xfs/xfs_fsops.c:483).  Shutting down filesystem.\n"
      "XFS (sda1): Please unmount the filesystem and rectify the problem(s)\n";
  EXPECT_TRUE(relevantKernelLines(user_shutdown).empty());
  EXPECT_EQ(classifyKernelLines(relevantKernelLines(user_shutdown.substr(
                                    user_shutdown.find('\n') + 1)))
                .Status,
            kFail);
}

TEST(KernelLineGrades, EachAssessedLineNamesItsRule) {
  ValueMap metadata;
  DiagnosticResult result = judgeKernelEvents(
      logOf("a: I/O error, dev sda, sector 8 op 0x0:(READ) flags 0x0\n"
            "b: nvme nvme0: I/O 12 QID 3 timeout, reset controller\n"
            "c: pcieport 0000:00:1c.5: AER: Uncorrected (Non-Fatal) error\n"),
      metadata);
  EXPECT_EQ(result.Status, kFail);
  const ValueMap& rules = result.Raw["rules"].asMap();
  EXPECT_EQ(rules.at("block I/O error"),
            Value(Texts{"a: I/O error, dev sda, sector 8 op 0x0:(READ) flags "
                        "0x0"}));
  EXPECT_EQ(rules.at("disk or controller error, failure, time-out or reset"),
            Value(Texts{"b: nvme nvme0: I/O 12 QID 3 timeout, reset "
                        "controller"}));
  EXPECT_EQ(rules.at("uncorrected error"),
            Value(Texts{"c: pcieport 0000:00:1c.5: AER: Uncorrected "
                        "(Non-Fatal) error"}));
  EXPECT_EQ(rules.size(), 3u);
}

// A USB flash drive failing its reads: the error lines are from
// util-linux/util-linux#1220 (5.x), the two attach lines before them in the
// wording of the usb-storage and sd drivers.
constexpr char kStickAttach[] =
    "kernel: scsi host5: usb-storage 2-1:1.0\n"
    "kernel: sd 5:0:0:0: [sdb] Attached SCSI removable disk\n";
constexpr char kStickErrors[] =
    "kernel: sd 5:0:0:0: [sdb] tag#0 FAILED Result: hostbyte=DID_OK "
    "driverbyte=DRIVER_SENSE cmd_age=0s\n"
    "kernel: blk_update_request: critical target error, dev sdb, sector 16368 "
    "op 0x0:(READ) flags 0x80700 phys_seg 1 prio class 0\n"
    "kernel: Buffer I/O error on dev sdb, logical block 2046, async page "
    "read\n";
// The PC's own disk failing (ydb-platform/nbs#685).
constexpr char kOwnDiskError[] =
    "[Sat Mar  2 18:07:17 2024] ata1.00: error: { UNC }\n";

TEST(KernelDevicesOfTheReview, BootMediumLinesAreTheSticksOwn) {
  ValueMap metadata;
  KernelDevices stick{.BootMedium = {"blk:sdb"}};
  DiagnosticResult result =
      judgeKernelEvents(logOf(std::string(kStickAttach) + kStickErrors),
                        metadata, nullptr, stick);
  EXPECT_EQ(result.Status, kPass);
  EXPECT_TRUE(result.Raw["failures"].isNull());
  EXPECT_TRUE(result.Raw["assessed_lines"].isNull());
  EXPECT_EQ(result.Raw["boot_medium_lines"].asTexts().size(), 3u);
  ASSERT_EQ(result.Details.size(), 1u);
  EXPECT_EQ(result.Details[0],
            "The boot medium (sdb) logged 2 error message(s) of its own, left "
            "out of this PC's review: replace that USB stick.");
  EXPECT_EQ(result.Recommended,
            "Replace the boot USB stick: it logged errors of its own.");
  // The baseline keeps every matching line, the stick's too.
  EXPECT_EQ(metadata[kKernelEventBaselineKey].asTexts().size(), 3u);

  // The PC's own fault still fails it beside the stick's.
  ValueMap both;
  DiagnosticResult fail = judgeKernelEvents(
      logOf(std::string(kStickErrors) + kOwnDiskError), both, nullptr, stick);
  EXPECT_EQ(fail.Status, kFail);
  EXPECT_EQ(fail.Raw["failures"],
            Value(Texts{"[Sat Mar  2 18:07:17 2024] ata1.00: error: { UNC }"}));
  EXPECT_EQ(fail.Recommended,
            "Protect customer data and investigate the named component before "
            "returning the system to service. Replace the boot USB stick: it "
            "logged errors of its own.");
}

TEST(KernelDevicesOfTheReview, RemovableUsbStorageIsAnAccessory) {
  // Known from the log alone: usb-storage registered the SCSI host, sdb
  // attached to it (the stick may be gone by the time of the review).
  ValueMap metadata;
  DiagnosticResult result = judgeKernelEvents(
      logOf(std::string(kStickAttach) + kStickErrors), metadata);
  EXPECT_EQ(result.Status, kWarning);
  EXPECT_EQ(result.Summary,
            "3 kernel message(s) require hardware context review.");
  EXPECT_TRUE(result.Raw["failures"].isNull());
  EXPECT_EQ(result.Raw["accessory_lines"].asTexts().size(), 3u);
  EXPECT_EQ(result.Details.back(),
            "3 message(s) concern removable USB storage (sdb), an accessory "
            "rather than part of this PC: check or replace that stick or "
            "drive.");
  // Without the attach lines nothing tells sdb is a stick: it fails.
  ValueMap unknown;
  EXPECT_EQ(judgeKernelEvents(logOf(kStickErrors), unknown).Status, kFail);
  // Told by sysfs instead.
  ValueMap told;
  EXPECT_EQ(judgeKernelEvents(logOf(kStickErrors), told, nullptr,
                              {.Accessories = {"blk:sdb", "host:5"}})
                .Status,
            kWarning);
  // The PC's own disk still fails beside it.
  ValueMap own;
  EXPECT_EQ(
      judgeKernelEvents(
          logOf(std::string(kStickAttach) + kStickErrors + kOwnDiskError), own)
          .Status,
      kFail);
}

TEST(KernelDevicesOfTheReview, SysfsNamesTheBootMediumAndUsbDrives) {
  testing::TempDir root;
  testing::ScopedHostRoot host(root.str());
  struct Drive {
    const char* name;
    const char* device;  // under sys/devices
    const char* removable;
  };
  const Drive drives[] = {
      {"sda", "pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0", "0"},
      {"sdb",
       "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0",
       "1"},
      {"sdc",
       "pci0000:00/0000:00:14.0/usb2/2-2/2-2:1.0/host7/target7:0:0/7:0:0:0",
       "0"},
      {"nvme0n1", "pci0000:00/0000:00:1d.0/0000:05:00.0/nvme/nvme0", "0"},
      {"loop0", "virtual/block", "0"},
  };
  testing::fs::create_directories(root / "sys/block");
  for (const Drive& d : drives) {
    std::string block = std::string("devices/") + d.device + "/block/" + d.name;
    testing::writeFile(root / "sys" / block / "removable", d.removable);
    testing::fs::create_directory_symlink("../" + block,
                                          root / "sys/block" / d.name);
  }
  // The check finds the runner's boot medium there.
  FakeTools tools;
  tools.addPrinting("journalctl",
                    "kernel: Buffer I/O error on dev sdb1, logical block 0, "
                    "async page read\n");
  TestRun t;
  t.runner.BootMedium = "/dev/sdb";
  DiagnosticResult check = testKernelHardwareEvents(t.runner);
  EXPECT_EQ(check.Status, kPass);
  EXPECT_EQ(check.Raw["boot_medium_lines"].asTexts().size(), 1u);

  KernelDevices devices = kernelDevices("/dev/sdb");
  EXPECT_EQ(devices.BootMedium,
            (std::vector<std::string>{"blk:sdb", "usb:2-1", "host:6"}));
  EXPECT_EQ(devices.Accessories,
            (std::vector<std::string>{"blk:sdc", "usb:2-2", "host:7"}));
  EXPECT_TRUE(kernelDevices("").BootMedium.empty());
  EXPECT_EQ(kernelDevices("").Accessories.size(), 6u);
}

TEST(JudgeKernelEvents, RealLogsKeepTheirVerdicts) {
  struct Case {
    const char* file;
    const char* status;
    size_t assessed;
  };
  const Case cases[] = {
      {"dmesg_clean_hp-compaq-8000.txt", kPass, 0},
      {"dmesg_clean_ideapad320.txt", kPass, 0},
      {"kmsg_clean_gpu-server.log", kPass, 0},
      {"dmesg_zfs-server_soft-lockup_excerpt.txt", kPass, 0},
      {"dmesg_blk-update-request-critical-target-error.txt", kFail, 2},
      {"dmesg_nvidia-xid119_gsp-rpc-timeout.log", kWarning, 5},
      {"dmesg_rhel7_mce-inject-events-logged.txt", kWarning, 4},
      {"journal_amdgpu-ring-gfx-timeout-gpu-reset_excerpt.log", kWarning, 9},
      // Healthy machines of many makers and kernels, and real faults (the
      // lines that matter; sources in tests/fixtures/os/ATTRIBUTION.md).
      {"dmesg_healthy_lenovo-legion-y520_5.7_lines.txt", kPass, 0},
      {"dmesg_healthy_n100dc-itx_4.14_lines.txt", kPass, 0},
      {"dmesg_healthy_thinkpad-x240_3.13_lines.txt", kPass, 0},
      {"dmesg_healthy_ie31200-desktop_excerpt.txt", kPass, 0},
      {"dmesg_healthy_rhel6-ie31200-server_excerpt.txt", kPass, 0},
      {"dmesg_healthy_ipmi-ie31200-server_excerpt.txt", kPass, 0},
      {"journal_healthy_nexus_6.x_excerpt.txt", kPass, 0},
      {"dmesg_healthy_thinkpad-dock_osc-failed_excerpt.txt", kPass, 0},
      {"journal_healthy_amd-usb4_excerpt.txt", kPass, 0},
      {"dmesg_healthy_kabylake-desktop_excerpt.txt", kPass, 0},
      {"syslog_healthy_pushan_excerpt.txt", kPass, 0},
      {"dmesg_healthy_no-timestamps_osc_excerpt.txt", kPass, 0},
      {"dmesg_fault_ata-unc-medium-error_4.x.txt", kFail, 6},
      {"dmesg_fault_ata-unc_5.x.txt", kFail, 5},
      {"dmesg_fault_io-error-bare_6.x.txt", kFail, 4},
      {"journal_fault_nvme-controller-down_6.x.txt", kFail, 1},
      {"journal_fault_pcie-aer-uncorrectable_6.x.txt", kFail, 4},
      {"dmesg_fault_nvrm-fallen-off-bus_multiline.txt", kFail, 1},
      {"syslog_fault_thermal-shutdown_6.1.txt", kFail, 2},
      {"journal_fault_edac-ce-scrubbing_sbridge.txt", kWarning, 4},
      {"dmesg_fault_thermal-throttling_mce.txt", kWarning, 4},
      {"dmesg_fault_hung-task-io_4.15.txt", kWarning, 1},
  };
  for (const Case& c : cases) {
    ValueMap metadata;
    DiagnosticResult result = judgeKernelEvents(
        logOf(testing::fixture(std::string("os/kernel-logs/") + c.file)),
        metadata);
    EXPECT_EQ(result.Status, c.status) << c.file;
    EXPECT_EQ(result.Details.size(), c.assessed) << c.file;
    EXPECT_EQ(result.Name, "Kernel hardware-event review");
  }
}

TEST(JudgeKernelEvents, ResultTextsAndRawLists) {
  ValueMap metadata;
  DiagnosticResult result = judgeKernelEvents(
      logOf("a: Buffer I/O error on dev sdb1\nb: nvme0: reset controller"),
      metadata);
  EXPECT_EQ(result.Category, "Linux");
  EXPECT_EQ(result.Domain, "Linux Integrity");
  EXPECT_EQ(result.Status, kFail);
  EXPECT_EQ(result.Summary,
            "1 kernel message(s) indicate a confirmed or severe "
            "hardware/filesystem error.");
  EXPECT_EQ(result.Raw["command"],
            Value("journalctl -k -b --no-pager -o short-iso"));
  EXPECT_EQ(result.Raw["failures"],
            Value(Texts{"a: Buffer I/O error on dev sdb1"}));
  EXPECT_EQ(result.Raw["warnings"], Value(Texts{"b: nvme0: reset controller"}));
  // raw-data.json carries the lists as plain lists of strings.
  EXPECT_EQ(
      writeJson(result.Raw["all_matching_lines"], 0),
      R"(["a: Buffer I/O error on dev sdb1","b: nvme0: reset controller"])");

  ValueMap clean;
  DiagnosticResult pass =
      judgeKernelEvents(logOf("usb 1-1: new device"), clean);
  EXPECT_EQ(pass.Summary,
            "No matching kernel hardware, storage, PCIe, USB, filesystem, or "
            "GPU error messages were found.");
  for (const char* key :
       {"all_matching_lines", "assessed_lines", "failures", "warnings"})
    EXPECT_TRUE(pass.Raw[key].isNull()) << key;
  EXPECT_TRUE(pass.Details.empty());
}

TEST(JudgeKernelEvents, ALogCutShortKeepsEvidenceButGivesNoPass) {
  // journalctl prints its first lines and then hangs past its limit.
  const char* kCut =
      "The kernel log could not be read completely within the time limit.";
  struct Case {
    const char* line;
    const char* status;
    std::string reason;
  } cases[] = {
      {"kernel: Linux version 6.1.0", kIncomplete, kCut},
      {"nvme0: timeout, reset controller", kWarning,
       "The kernel logged corrected, reset, timeout, or other potentially "
       "hardware-related messages. " +
           std::string(kCut)},
      {"Buffer I/O error on dev sdb1", kFail,
       "The kernel logged fatal, uncorrected, I/O, or filesystem-corruption "
       "evidence."},
  };
  FakeTools tools;
  for (const Case& c : cases) {
    tools.add("journalctl",
              std::string("echo '") + c.line + "'; exec /bin/sleep 30");
    ValueMap metadata;
    DiagnosticResult result = judgeKernelEvents(
        runCommand(std::chrono::milliseconds(300), "journalctl"), metadata);
    EXPECT_EQ(result.Status, c.status) << c.line;
    EXPECT_EQ(result.Reason, c.reason) << c.line;
    EXPECT_EQ(result.Name, "Kernel hardware-event review") << c.line;
  }
}

TEST(JudgeKernelEvents, CutsDetailsAfterTwentyLines) {
  std::string log;
  for (int i = 0; i < 25; ++i)
    log += strprintf("[%d] nvme0: timeout, reset controller\n", i);
  ValueMap metadata;
  DiagnosticResult result = judgeKernelEvents(logOf(log), metadata);
  EXPECT_EQ(result.Status, kWarning);
  EXPECT_EQ(result.Summary,
            "25 kernel message(s) require hardware context review.");
  ASSERT_EQ(result.Details.size(), 21u);
  EXPECT_EQ(result.Details[19], "[19] nvme0: timeout, reset controller");
  EXPECT_EQ(result.Details[20],
            "5 additional matching line(s) retained in raw data.");
  EXPECT_EQ(result.Raw["assessed_lines"].asTexts().size(), 25u);
}

TEST(JudgeKernelEvents, LaterReviewJudgesOnlyLinesNewSinceTheBaseline) {
  const std::string before = "[1] mce: Hardware Error\n";
  const std::string during = "[9] Buffer I/O error on dev sda\n";
  ValueMap metadata;
  DiagnosticResult first = judgeKernelEvents(logOf(before), metadata);
  EXPECT_EQ(first.Status, kWarning);
  EXPECT_EQ(metadata[kKernelEventBaselineKey],
            Value(Texts{"[1] mce: Hardware Error"}));

  DiagnosticResult later = judgeKernelEvents(logOf(before + during), metadata);
  EXPECT_EQ(later.Name, "Post-workload kernel hardware-event review");
  EXPECT_EQ(later.Status, kFail);
  EXPECT_EQ(later.Details, Lines{"[9] Buffer I/O error on dev sda"});
  EXPECT_EQ(later.Raw["all_matching_lines"].asTexts().size(), 2u);
  // The baseline stays the first review's.
  EXPECT_EQ(metadata[kKernelEventBaselineKey].asTexts().size(), 1u);

  DiagnosticResult again = judgeKernelEvents(logOf(before), metadata);
  EXPECT_EQ(again.Status, kPass);
  EXPECT_EQ(again.Summary,
            "No new matching kernel hardware events occurred during the "
            "diagnostic workloads.");
}

TEST(JudgeKernelEvents, EmptyBaselineIsNullAndStillABaseline) {
  ValueMap metadata;
  judgeKernelEvents(logOf("usb 1-1: new device"), metadata);
  ASSERT_TRUE(metadata.contains(kKernelEventBaselineKey));
  EXPECT_TRUE(metadata[kKernelEventBaselineKey].isNull());
  DiagnosticResult later =
      judgeKernelEvents(logOf("nvme0: reset controller"), metadata);
  EXPECT_EQ(later.Name, "Post-workload kernel hardware-event review");
  EXPECT_EQ(later.Status, kWarning);
}

TEST(JudgeKernelEvents, UnreadableLogStoresNoBaseline) {
  ValueMap metadata;
  CommandResult failed = {.Command = "dmesg --time-format iso",
                          .ExitCode = 1,
                          .Stderr = "  dmesg: read kernel buffer failed  "};
  DiagnosticResult result = judgeKernelEvents(failed, metadata);
  EXPECT_EQ(result.Status, kIncomplete);
  EXPECT_EQ(result.Name, "Kernel hardware-event review");
  EXPECT_EQ(result.Summary, "Kernel messages could not be reviewed.");
  EXPECT_EQ(result.Reason, "dmesg: read kernel buffer failed");
  EXPECT_TRUE(result.Raw["command"].find("exit_code") != nullptr);
  EXPECT_TRUE(metadata.empty());
  EXPECT_EQ(judgeKernelEvents(CommandResult{.ExitCode = 1}, metadata).Reason,
            "No kernel log output was available.");

  DiagnosticResult next =
      judgeKernelEvents(logOf("nvme0: reset controller"), metadata);
  EXPECT_EQ(next.Name, "Kernel hardware-event review");
  EXPECT_TRUE(metadata.contains(kKernelEventBaselineKey));
}

TEST(JudgeKernelEvents, ACutShortFirstReviewKeepsNoBaseline) {
  const std::string old_line = "nvme0: reset controller";
  const std::string new_line = "usb 1-1: over-current change";
  const std::string severe_line =
      "Buffer I/O error on dev sda1, logical block 8";
  ValueMap metadata;
  CommandResult cut = logOf(old_line);
  cut.TimedOut = true;
  DiagnosticResult first = judgeKernelEvents(cut, metadata);
  EXPECT_EQ(first.Status, kWarning);  // what it found still counts
  EXPECT_FALSE(metadata.contains(kKernelEventBaselineKey));
  // Warning lines cannot be blamed on the workloads without a baseline.
  DiagnosticResult later =
      judgeKernelEvents(logOf(old_line + "\n" + new_line), metadata);
  EXPECT_EQ(later.Name, "Post-workload kernel hardware-event review");
  EXPECT_EQ(later.Status, kIncomplete);
  EXPECT_EQ(later.Summary,
            "Kernel messages could not be compared with the first review.");
  EXPECT_EQ(later.Reason,
            "The first review kept no baseline of earlier messages: The "
            "kernel log could not be read completely within the time limit.");
  EXPECT_EQ(later.Details, (Lines{old_line, new_line}));
  EXPECT_FALSE(metadata.contains(kKernelEventBaselineKey));
  // A severe line fails, whenever it was logged.
  DiagnosticResult severe = judgeKernelEvents(
      logOf(old_line + "\n" + severe_line + "\n" + new_line), metadata);
  EXPECT_EQ(severe.Name, "Post-workload kernel hardware-event review");
  EXPECT_EQ(severe.Status, kFail);
  EXPECT_EQ(severe.Summary,
            "1 kernel message(s) indicate a confirmed or severe "
            "hardware/filesystem error.");
  EXPECT_EQ(severe.Reason,
            "The kernel logged fatal, uncorrected, I/O, or "
            "filesystem-corruption evidence. Earlier and new messages could "
            "not be told apart: The kernel log could not be read completely "
            "within the time limit.");
  EXPECT_EQ(severe.Raw["failures"], Value(Texts{severe_line}));
  EXPECT_EQ(severe.Details, (Lines{old_line, severe_line, new_line}));
}

TEST(KernelLog, FallsBackFromAnEmptyJournalToDmesg) {
  struct Case {
    const char* journalctl;  // script body, or nullptr for none
    const char* dmesg;
    const char* command;
    const char* stdout_text;
  };
  const Case cases[] = {
      {"echo \"journal $*\"; exit 1", "echo dmesg",
       "journalctl -k -b --no-pager -o short-iso",
       "journal -k -b --no-pager -o short-iso"},
      {"exit 0", "echo \"dmesg $*\"", "dmesg --time-format iso",
       "dmesg --time-format iso"},
      // Marker lines and blank lines are no log.
      {"echo '-- No entries --'", "echo \"dmesg $*\"",
       "dmesg --time-format iso", "dmesg --time-format iso"},
      {"printf '\\n-- Boot 3f2a --\\n  \\n-- No entries --\\n'",
       "echo \"dmesg $*\"", "dmesg --time-format iso",
       "dmesg --time-format iso"},
      {"printf -- '-- Boot 3f2a --\\nkernel: usb 1-1: new device\\n'",
       "echo dmesg", "journalctl -k -b --no-pager -o short-iso",
       "-- Boot 3f2a --\nkernel: usb 1-1: new device"},
      {nullptr, "echo \"dmesg $*\"", "dmesg --time-format iso",
       "dmesg --time-format iso"},
      {"exit 0", nullptr, "", ""},
      {nullptr, nullptr, "", ""},
  };
  for (const Case& c : cases) {
    FakeTools tools;
    if (c.journalctl) tools.add("journalctl", c.journalctl);
    if (c.dmesg) tools.add("dmesg", c.dmesg);
    CommandResult log = kernelLog();
    EXPECT_EQ(log.Command, c.command);
    EXPECT_EQ(log.Stdout, c.stdout_text);
    if (std::string(c.command).empty()) {
      EXPECT_EQ(log.ExitCode, -1);
      EXPECT_EQ(log.Stderr, "Neither journalctl nor dmesg was available.");
    }
  }
}

TEST(TestKernelHardwareEvents, AnEmptyJournalLeavesTheReviewToDmesg) {
  // No drive of this machine is looked at for USB storage.
  testing::TempDir root;
  testing::ScopedHostRoot host(root.str());
  FakeTools tools;
  tools.addPrinting("journalctl", "-- No entries --\n");
  tools.addPrinting("dmesg",
                    "2024-01-01T00:00:01 Buffer I/O error on dev nvme0n1, "
                    "logical block 0, async page read\n");
  TestRun t;
  DiagnosticResult result = testKernelHardwareEvents(t.runner);
  EXPECT_EQ(result.Status, kFail);
  EXPECT_EQ(result.Raw["command"].asString(), "dmesg --time-format iso");
  const Value* journal = result.Raw["journal_command"].find("stdout");
  ASSERT_NE(journal, nullptr);
  EXPECT_EQ(journal->asString(), "-- No entries --");

  // Without dmesg the review cannot be made, and Raw says what was seen.
  FakeTools only_journal;
  only_journal.addPrinting("journalctl", "-- No entries --\n");
  DiagnosticResult unread = testKernelHardwareEvents(t.runner);
  EXPECT_EQ(unread.Status, kIncomplete);
  EXPECT_TRUE(unread.Raw.contains("journal_command"));
}

TEST(TestKernelHardwareEvents, ReviewsTheLogAndKeepsTheBaselineInTheRun) {
  testing::TempDir root;
  testing::ScopedHostRoot host(root.str());
  FakeTools tools;
  tools.addPrinting("journalctl",
                    "2024-01-01T00:00:00 kernel: mce: Hardware "
                    "Error\n");
  TestRun t;
  DiagnosticResult result = testKernelHardwareEvents(t.runner);
  EXPECT_EQ(result.Status, kWarning);
  EXPECT_GT(result.DurationSeconds, 0);
  EXPECT_TRUE(t.run.Metadata.contains(kKernelEventBaselineKey));

  FakeTools none;
  DiagnosticResult missing = testKernelHardwareEvents(t.runner);
  EXPECT_EQ(missing.Status, kIncomplete);
  EXPECT_EQ(missing.Reason, "Neither journalctl nor dmesg was available.");
}

}  // namespace
}  // namespace quav
