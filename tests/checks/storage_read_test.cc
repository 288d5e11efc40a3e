/*
 * Checks read-only drive sampling from the choice of offsets up to the finished diagnostic.
 * driveSampleOffsets picks the positions, sampleDrive reads one drive at them, judgeDriveReads
 * turns the per-drive results into a status and text, and testPhysicalDriveRead runs the whole
 * chain over the drives it finds. The drive tests share a fixture with a temporary host root,
 * where regular files, a directory or a FIFO stand in for device nodes. Other cases cover a stop
 * request before or during sampling and the JSON form of one drive's result.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "checks/storage.h"
#include "probe/json_writer.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

namespace fs = std::filesystem;
using testing::ScopedHostRoot;
using testing::TempDir;
using testing::TestRun;
using testing::writeFile;

constexpr uint64_t kMiB = 1048576;

TEST(DriveSampleOffsets, OneGibWorkedExample) {
  // The last possible start is 1073741824 - 1048576 = 1072693248. The 24 evenly spaced positions
  // are 1072693248 / 23 apart, rounded down to a multiple of 4096: the first step, 46638836,
  // becomes 11386 * 4096 = 46637056.
  DriveSampleOffsets s = driveSampleOffsets(1073741824, kMiB);
  // Generated counts candidates before duplicates are dropped, so it can exceed the number of
  // offsets: 52 here against 50 kept.
  EXPECT_EQ(s.Generated, 52);
  ASSERT_EQ(s.Offsets.size(), 50u);
  const std::vector<uint64_t>& o = s.Offsets;
  // Evenly spaced first, then pseudo-random, then the two new landmarks.
  EXPECT_EQ(std::vector<uint64_t>(o.begin(), o.begin() + 3),
            (std::vector<uint64_t>{0, 46637056, 93274112}));
  EXPECT_EQ(o[22], 1026052096u);
  // The last evenly spaced position equals the last possible start, so the final MiB of the drive
  // is read too.
  EXPECT_EQ(o[23], 1072693248u);
  EXPECT_EQ(std::vector<uint64_t>(o.begin() + 24, o.begin() + 27),
            (std::vector<uint64_t>{974577664, 1055760384, 65359872}));
  // The two landmarks lie at 1% and 99% of the last start: 1072693248 / 100 = 10726932, rounded
  // down to 2618 * 4096 = 10723328.
  EXPECT_EQ(o[48], 10723328u);
  EXPECT_EQ(o[49], 1061965824u);
}

TEST(DriveSampleOffsets, SmallAndOddSizes) {
  struct Case {
    uint64_t size;
    std::vector<uint64_t> offsets;
    int generated;
  };
  // A size no larger than one read gives the single offset 0, even for size 0, where subtracting
  // the read size would wrap. With 4096 bytes to spare the last start is 4096; with 4095 to spare,
  // rounding down turns all 52 candidates into 0.
  const Case cases[] = {
      {kMiB, {0}, 1},
      {kMiB - 1, {0}, 1},
      {0, {0}, 1},
      {kMiB + 4096, {0, 4096}, 52},
      {kMiB + 4095, {0}, 52},
  };
  for (const Case& c : cases) {
    DriveSampleOffsets s = driveSampleOffsets(c.size, kMiB);
    EXPECT_EQ(s.Generated, c.generated) << c.size;
    // Offsets come back in the order they were generated, so they are sorted before the
    // comparison.
    std::vector<uint64_t> sorted = s.Offsets;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, c.offsets) << c.size;
  }
}

TEST(DriveSampleOffsets, EveryPositionIsAlignedDistinctAndInside) {
  // For the two largest sizes, the last start times a step number no longer fits in 64 bits, so
  // multiplying first in plain uint64_t would give wrong positions.
  for (uint64_t size : {uint64_t{3} * kMiB + 12345, uint64_t{500107862016},
                        uint64_t{1} << 62, UINT64_MAX}) {
    DriveSampleOffsets s = driveSampleOffsets(size, kMiB);
    std::set<uint64_t> distinct(s.Offsets.begin(), s.Offsets.end());
    EXPECT_EQ(distinct.size(), s.Offsets.size()) << size;
    for (uint64_t offset : s.Offsets) {
      EXPECT_EQ(offset % 4096, 0u) << size;
      EXPECT_LE(offset, size - kMiB) << size;
    }
  }
  // A read size of zero leaves no room for the modulus to wrap to zero.
  EXPECT_EQ(driveSampleOffsets(UINT64_MAX, 0).Generated, 52);
}

// A host root whose /sys/block lists drives and whose /dev holds them as
// regular files (or nothing, or a directory).
class DriveReadTest : public ::testing::Test {
 protected:
  void addDrive(const std::string& name, uint64_t listed_size) {
    // The sysfs size file counts 512-byte sectors, so 3 MiB is written as 6144.
    writeFile(root_.path() / "sys/block" / name / "size",
              std::to_string(listed_size / 512));
    writeFile(root_.path() / "sys/block" / name / "device/model",
              "Model " + name + "\n");
  }
  // The length is given apart from the listed size, and a drive may have no image at all, so a
  // test can make sysfs and /dev disagree.
  void addImage(const std::string& name, uint64_t bytes) {
    writeFile(root_.path() / "dev" / name, std::string(bytes, 'x'));
  }
  TempDir root_;
  // Must stay below root_: members are built in declaration order, and this one reads root_'s
  // path.
  ScopedHostRoot host_{root_.str()};
  TestRun t_;
};

TEST_F(DriveReadTest, FullShortMissingAndUnreadableDrives) {
  addDrive("sda", 3 * kMiB);  // full reads
  addImage("sda", 3 * kMiB);
  addDrive("sdb", kMiB);  // exactly one read
  addImage("sdb", kMiB);
  addDrive("sdc", kMiB / 2);  // the one read comes back short
  addImage("sdc", kMiB / 2);
  addDrive("sdd", 8 * kMiB);  // no node: cannot be opened
  addDrive("sde", 2 * kMiB);  // a directory: opens, every read fails
  fs::create_directories(root_.path() / "dev/sde");

  std::vector<DriveReadResult> drives;
  // Drives come back in name order, which is what lets the indexes below stand for sda to sde.
  for (const BlockDevice& d : physicalBlockDevices())
    drives.push_back(sampleDrive(d));
  ASSERT_EQ(drives.size(), 5u);
  const DriveReadResult &a = drives[0], &b = drives[1], &c = drives[2],
                        &d = drives[3], &e = drives[4];
  // A 3 MiB drive has just 513 aligned starts (0 to 2 MiB), so pseudo-random candidates may
  // coincide. The expected count is therefore computed, not written out.
  const int a_unique =
      static_cast<int>(driveSampleOffsets(3 * kMiB, kMiB).Offsets.size());
  EXPECT_EQ(a.Generated, 52);
  EXPECT_EQ(a.Unique, a_unique);
  EXPECT_EQ(a.Completed, a_unique);
  EXPECT_EQ(a.BytesRead, a_unique * kMiB);
  EXPECT_EQ(a.ReadErrors, 0);
  EXPECT_GT(a.AverageMS, 0);
  EXPECT_GE(a.MaximumMS, a.AverageMS);

  EXPECT_EQ(b.Generated, 1);
  EXPECT_EQ(b.Completed, 1);
  EXPECT_EQ(b.ReadErrors, 0);

  // The read asks for 1 MiB and gets 524288 bytes, which counts as an error and not as a completed
  // sample. The average covers completed reads, so it stays 0.
  EXPECT_EQ(c.Completed, 0);
  EXPECT_EQ(c.ReadErrors, 1);
  EXPECT_EQ(c.AverageMS, 0);
  EXPECT_GT(c.MaximumMS, 0);  // the failed read still counts

  // A drive that cannot be opened is incomplete, not failed: no read took place, so nothing was
  // learned about the drive.
  EXPECT_TRUE(d.Incomplete);
  EXPECT_EQ(d.Completed + d.ReadErrors, 0);
  EXPECT_EQ(d.MaximumMS, 0);
  EXPECT_EQ(d.IncompleteReason,
            "open " + root_.str() + "/dev/sdd: No such file or directory");

  // Opening a directory read-only succeeds and the reads then fail, so this drive gets read errors
  // where sdd got an open error.
  EXPECT_FALSE(e.Incomplete);
  EXPECT_EQ(e.ReadErrors, e.Unique);

  DiagnosticResult r = judgeDriveReads(drives);
  // The read errors of sdc and sde outweigh the incomplete sdd.
  EXPECT_EQ(r.Status, kFail);
  EXPECT_EQ(r.Reason,
            "A valid read operation did not return the requested data.");
  ASSERT_EQ(r.Details.size(), 5u);
  EXPECT_EQ(r.Details[3], "/dev/sdd Model sdd: 0/" + std::to_string(d.Unique) +
                              " unique samples, 0 B read, average 0.0 ms, "
                              "maximum 0.0 ms, read errors 0; incomplete: " +
                              d.IncompleteReason);
  EXPECT_EQ(r.Raw["drives"].asList().size(), 5u);
}

TEST_F(DriveReadTest, CheckPassesOnReadableDrives) {
  addDrive("sda", 2 * kMiB);
  addImage("sda", 2 * kMiB);
  addDrive("vda", kMiB);
  addImage("vda", kMiB);
  ProgressSink live;
  t_.runner.Live = &live;
  DiagnosticResult r = testPhysicalDriveRead(t_.runner);
  EXPECT_EQ(r.Status, kPass);
  WorkSnapshot seen = live.snapshot();  // the last drive, every position read
  EXPECT_EQ(seen.Phase.Kind, WorkKind::kDriveRead);
  EXPECT_EQ(seen.Phase.Label, "/dev/vda");
  EXPECT_EQ(seen.Phase.Part, 2);
  EXPECT_EQ(seen.Phase.Parts, 2);
  // vda holds exactly one read, so its phase has a total of 1.
  EXPECT_EQ(seen.Phase.Total, 1u);
  EXPECT_EQ(seen.Done, 1u);
  EXPECT_EQ(r.Summary,
            "Read-only distributed samples completed on 2 physical drive(s).");
  EXPECT_EQ(r.Name, "Non-destructive physical-drive read sampling");
  EXPECT_GT(r.DurationSeconds, 0);
  EXPECT_TRUE(t_.run.Inventory.empty());
}

TEST_F(DriveReadTest, AStopEndsTheSamplingBeforeTheNextRead) {
  addDrive("sda", 2 * kMiB);
  addImage("sda", 2 * kMiB);
  StopFlag stop;
  // Requested before the check starts, so no drive has been read and the stop alone decides the
  // result.
  stop.request(SIGINT);
  t_.runner.Stop = &stop;
  DiagnosticResult r = testPhysicalDriveRead(t_.runner);
  EXPECT_EQ(r.Status, kIncomplete);
  EXPECT_EQ(r.Name, "Non-destructive physical-drive read sampling");
  EXPECT_EQ(r.Reason, "Interrupted by SIGINT.");
  EXPECT_EQ(sampleDrive(physicalBlockDevices().at(0), &stop).Completed, 0);
}

TEST_F(DriveReadTest, ReadErrorsBeforeAStopStillFail) {
  addDrive("sda", 2 * kMiB);  // a directory: every read fails
  fs::create_directories(root_.path() / "dev/sda");
  addDrive("sdb", kMiB);  // a FIFO: opening it waits for a writer
  ASSERT_EQ(mkfifo((root_.path() / "dev/sdb").c_str(), 0600), 0);
  StopFlag stop;
  ProgressSink live;
  t_.runner.Stop = &stop;
  t_.runner.Live = &live;
  // Stops the run while the second drive is being opened, then lets the
  // open finish.
  std::thread signaller([&] {
    // Part counts from 1. Waiting for 2 means that the failed reads of the first drive are already
    // recorded when the stop arrives.
    while (live.snapshot().Phase.Part != 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The stop has to come before the FIFO gets its writer. The other way round, the blocked open
    // could return and sampling go on before the stop is seen.
    stop.request(SIGINT);
    int fd = open((root_.path() / "dev/sdb").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
  });
  DiagnosticResult r = testPhysicalDriveRead(t_.runner);
  // Joined before the assertions: an ASSERT that returned early would destroy a joinable
  // std::thread, which ends the program.
  signaller.join();
  EXPECT_EQ(r.Status, kFail);
  EXPECT_TRUE(r.StopJudged);
  EXPECT_EQ(r.Reason,
            "A valid read operation did not return the requested data. "
            "Interrupted by SIGINT: stopped after 1 of 2 drives.");
  // One line for each of the two drives, then the line about the stop.
  ASSERT_EQ(r.Details.size(), 3u);
  EXPECT_EQ(r.Details[2], "Interrupted by SIGINT: stopped after 1 of 2 drives.");
  const ValueList& drives = r.Raw["drives"].asList();
  // The interrupted drive keeps its entry in the raw data, with no completed samples.
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_GT(drives[0].find("read_errors")->asInt(), 0);
  EXPECT_EQ(drives[1].find("completed_samples")->asInt(), 0);
}

TEST_F(DriveReadTest, NoDrivesIsIncomplete) {
  DiagnosticResult r = testPhysicalDriveRead(t_.runner);
  EXPECT_EQ(r.Status, kIncomplete);
  EXPECT_EQ(r.Summary,
            "No physical drives were available for read-only sampling.");
  EXPECT_TRUE(r.Details.empty());
  EXPECT_TRUE(r.Raw.empty());
}

TEST(JudgeDriveReads, StatusFromTheWorstDrive) {
  // Fields left out of these initializers keep their defaults, so this drive has no read errors
  // and is not incomplete.
  const DriveReadResult ok{.Device = "/dev/sda", .Unique = 1, .Completed = 1};
  const DriveReadResult unopened{.Device = "/dev/sdb",
                                 .Incomplete = true,
                                 .IncompleteReason = "open: denied"};
  const DriveReadResult failed{.Device = "/dev/sdc", .ReadErrors = 1};
  struct Case {
    std::vector<DriveReadResult> drives;
    const char* status;
  };
  // Read errors outrank an unopened drive, which outranks a good one. The failed and unopened pair
  // appears in both orders to show that position does not matter.
  const Case cases[] = {{{ok, ok}, kPass},
                        {{ok, unopened}, kIncomplete},
                        {{failed, unopened}, kFail},
                        {{unopened, failed}, kFail}};
  for (const Case& c : cases)
    EXPECT_EQ(judgeDriveReads(c.drives).Status, c.status);
  EXPECT_EQ(judgeDriveReads({ok, unopened}).Reason,
            "At least one drive could not be opened or sampled; this is not "
            "proof of drive failure.");
}

TEST(DriveReadResultValue, KeysInOrderReasonOnlyWhenSet) {
  DriveReadResult r{.Device = "/dev/sda",
                    .Model = "M",
                    .Serial = "S",
                    .Generated = 52,
                    .Unique = 50,
                    .Completed = 50,
                    .BytesRead = 50 * kMiB,
                    .AverageMS = 1.5,
                    .MaximumMS = 3};
  // 50 reads of 1 MiB are 52428800 bytes. A whole latency is written as 3, without a decimal part,
  // and there is no incomplete_reason key while the reason is unset.
  EXPECT_EQ(writeJson(toValue(r), 0),
            R"({"device":"/dev/sda","model":"M","serial":"S",)"
            R"("generated_positions":52,"unique_positions":50,)"
            R"("completed_samples":50,"bytes_read":52428800,)"
            R"("average_latency_ms":1.5,"maximum_latency_ms":3,)"
            R"("read_errors":0,"incomplete":false})");
  r.Incomplete = true;
  r.IncompleteReason = "open /dev/sda: Permission denied";
  EXPECT_NE(writeJson(toValue(r), 0)
                .find(R"("incomplete":true,"incomplete_reason":"open )"),
            std::string::npos);
}

}  // namespace
}  // namespace quav
