#include "checks/storage_disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "checks/storage.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

namespace fs = std::filesystem;
using testing::readWhole;
using testing::TempDir;
using testing::TestRun;
using testing::writeFile;

// The pattern one byte at a time, as plainly as it can be written.
std::vector<unsigned char> referencePattern(uint64_t chunk, size_t size) {
  std::vector<unsigned char> out(size);
  uint64_t state = 0x9E3779B97F4A7C15ull * chunk;
  for (unsigned char& byte : out) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<unsigned char>(state >> 56);
  }
  return out;
}

std::string referenceDigest(int chunks) {
  Sha256 sha;
  for (int k = 1; k <= chunks; ++k) {
    std::vector<unsigned char> chunk = referencePattern(k, kDiskChunkBytes);
    sha.update(chunk.data(), chunk.size());
  }
  return sha.hexDigest();
}

TEST(DiskTestSize, FromTheSession) {
  struct Case {
    int disk_test_mb;
    const char* scan_type;
    int expected;
  };
  const Case cases[] = {{0, "quick", 128},    {0, "", 128},
                        {-5, "quick", 128},   {0, "burnin", 256},
                        {1, "quick", 1},      {2048, "", 2048},
                        {5000, "drive", 2048}};
  for (const Case& c : cases)
    EXPECT_EQ(
        diskTestSizeMB({.ScanType = c.scan_type, .DiskTestMB = c.disk_test_mb}),
        c.expected)
        << c.disk_test_mb << " " << c.scan_type;
}

TEST(DiskPattern, SpotBytesAndSameBytesAsTheSerialGenerator) {
  std::vector<unsigned char> head(8);
  fillDiskPattern(1, head.data(), head.size());
  EXPECT_EQ(head, (std::vector<unsigned char>{0xDC, 0x64, 0x7B, 0x30, 0x2C,
                                              0x97, 0x9A, 0xD9}));
  fillDiskPattern(2, head.data(), head.size());
  EXPECT_EQ(head, (std::vector<unsigned char>{0xB8, 0xCB, 0xF4, 0xF1, 0x4A,
                                              0x86, 0xED, 0xD0}));
  // Whole chunks take the lane path; odd sizes the serial one.
  for (PatternUnit unit :
       {PatternUnit::kSerial, PatternUnit::kSse2, PatternUnit::kAvx2,
        PatternUnit::kAvx512, PatternUnit::kNeon}) {
    if (!patternUnitAvailable(unit)) continue;
    for (uint64_t chunk : {uint64_t{1}, uint64_t{2}, uint64_t{2048}})
      for (size_t size : {kDiskChunkBytes, size_t{4096}, size_t{1000}}) {
        std::vector<unsigned char> got(size);
        fillDiskPatternUsing(unit, chunk, got.data(), size);
        EXPECT_TRUE(got == referencePattern(chunk, size))
            << "unit " << static_cast<int>(unit) << " chunk " << chunk
            << " size " << size;
      }
  }
}

TEST(Sha256, KnownDigests) {
  Sha256 empty;
  EXPECT_EQ(empty.hexDigest(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 abc;
  abc.update("a", 1);
  abc.update("bc", 2);
  EXPECT_EQ(abc.hexDigest(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class DiskWriteReadTest : public ::testing::Test {
 protected:
  std::string file() const { return (dir_ / kDiskTestFileName).string(); }
  bool fileLeft() const {
    std::error_code ignored;
    return fs::symlink_status(file(), ignored).type() !=
           fs::file_type::not_found;
  }
  TempDir dir_;
};

TEST_F(DiskWriteReadTest, PassesWithTheExpectedDigestAndRemovesTheFile) {
  // Six chunks go round the writer's ring of buffers more than once.
  DiagnosticResult first = runDiskWriteRead(dir_.str(), 6);
  DiagnosticResult second = runDiskWriteRead(dir_.str(), 6);
  EXPECT_EQ(first.Status, kPass);
  EXPECT_EQ(first.Summary,
            "Wrote, flushed, read, and SHA-256 verified a 6 MB temporary test "
            "file.");
  EXPECT_EQ(first.Name, "Disk write/read/hash verification");
  EXPECT_EQ(first.Domain, kBurnInStability);
  const std::string digest = referenceDigest(6);
  EXPECT_EQ(first.Raw["write_sha256"].asString(), digest);
  EXPECT_EQ(first.Raw["read_sha256"].asString(), digest);
  EXPECT_EQ(second.Raw["write_sha256"].asString(), digest);
  EXPECT_EQ(first.Raw["size_mb"].asInt(), 6);
  EXPECT_GT(first.Raw["write_mbps"].asDouble(), 0);
  ASSERT_EQ(first.Details.size(), 3u);
  EXPECT_EQ(first.Details[0].rfind("Write throughput: ", 0), 0u);
  EXPECT_EQ(first.Details[1].rfind("Read throughput: ", 0), 0u);
  EXPECT_EQ(first.Details[2], "The temporary test file was removed.");
  EXPECT_GT(first.DurationSeconds, 0);
  EXPECT_FALSE(fileLeft());
}

TEST_F(DiskWriteReadTest, CheckUsesTheSessionSizeAndOutputDirectory) {
  // A host without a mount table: nothing says the directory is in memory.
  TempDir root;
  testing::ScopedHostRoot host(root.str());
  TestRun t;
  t.runner.OutputDir = dir_.str();
  t.runner.Config.DiskTestMB = 1;
  ProgressSink live;
  t.runner.Live = &live;
  DiagnosticResult r = testDiskWriteRead(t.runner);
  EXPECT_EQ(r.Status, kPass);
  EXPECT_EQ(r.Raw["write_sha256"].asString(), referenceDigest(1));
  EXPECT_FALSE(fileLeft());
  WorkSnapshot seen = live.snapshot();
  EXPECT_EQ(seen.Phase.Kind, WorkKind::kDiskTest);
  EXPECT_EQ(seen.Phase.Label, "read");
  EXPECT_EQ(seen.Phase.Total, kDiskChunkBytes);
  EXPECT_EQ(seen.Done, kDiskChunkBytes);
}

TEST_F(DiskWriteReadTest, OutputOnTheBootMediumIsNotApplicable) {
  // The output directory's file system, as sysfs would place it: a
  // partition of the stick sdz.
  struct stat info {};
  ASSERT_EQ(stat(dir_.str().c_str(), &info), 0);
  TempDir root;
  const std::string partition =
      "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/"
      "6:0:0:0/block/sdz/sdz3";
  fs::create_directories(root.path() / "sys" / partition);
  writeFile(root.path() / "sys" / partition / "partition", "3\n");
  fs::create_directories(root.path() / "sys/dev/block");
  fs::create_directory_symlink("../../" + partition,
                               root.path() / "sys/dev/block" /
                                   (std::to_string(major(info.st_dev)) + ":" +
                                    std::to_string(minor(info.st_dev))));
  testing::ScopedHostRoot host(root.str());
  struct Case {
    const char* boot_medium;
    CheckStatus want;
  };
  const Case cases[] = {{"/dev/sdz", kNotApplicable},
                        {"sdz", kNotApplicable},
                        {"sdz3", kPass},  // a partition names no drive
                        {"sdy", kPass},
                        {"", kPass}};
  for (const Case& c : cases) {
    TestRun t;
    t.runner.OutputDir = dir_.str();
    t.runner.Config.DiskTestMB = 1;
    t.runner.BootMedium = c.boot_medium;
    DiagnosticResult r = testDiskWriteRead(t.runner);
    EXPECT_EQ(r.Status, c.want) << c.boot_medium;
    EXPECT_FALSE(fileLeft());
    if (c.want == kNotApplicable) {
      EXPECT_EQ(r.Summary,
                "The reports go to the boot medium, which is not part of this "
                "machine; the temporary disk test did not run.");
      EXPECT_EQ(r.Reason, "Output directory " + dir_.str() +
                              " is on the boot medium /dev/sdz.");
    }
  }
}

TEST_F(DiskWriteReadTest, OutputHeldInMemoryIsNotApplicable) {
  // The output directory's mount as the mount table would list it; an
  // overlay's upper layer is /proc here, which the table then calls a tmpfs.
  struct stat out {}, upper {};
  ASSERT_EQ(stat(dir_.str().c_str(), &out), 0);
  ASSERT_EQ(stat("/proc", &upper), 0);
  auto number = [](const struct stat& s) {
    return std::to_string(major(s.st_dev)) + ":" +
           std::to_string(minor(s.st_dev));
  };
  const std::string proc_line =
      "30 1 " + number(upper) + " / /rw rw - tmpfs tmpfs rw\n";
  struct Case {
    const char* what;
    std::string mountinfo;
    const char* drive;  // the /sys/dev/block entry's drive, if any
    const char* memory;  // "": the test runs
  };
  const Case cases[] = {
      {"tmpfs",
       "25 1 " + number(out) + " / /run rw,nosuid - tmpfs tmpfs rw,size=10%\n",
       nullptr, "tmpfs"},
      {"ramfs", "25 1 " + number(out) + " / /x rw - ramfs none rw\n", nullptr,
       "ramfs"},
      {"an initramfs root", "1 1 " + number(out) + " / / rw - rootfs rootfs rw\n",
       nullptr, "rootfs"},
      {"an overlay on a tmpfs",
       "25 1 " + number(out) +
           " / / rw - overlay overlay rw,lowerdir=/lower,upperdir=/rw\\040up,"
           "workdir=/rw/work\n" +
           proc_line,
       nullptr, "tmpfs"},
      {"an overlay whose upper layer is not to be found",
       "25 1 " + number(out) +
           " / / rw - overlay overlay rw,lowerdir=/l,upperdir=/gone,workdir=/w\n",
       nullptr, ""},
      {"ext4 on a compressed RAM drive",
       "25 1 " + number(out) + " / /x rw - ext4 /dev/zram0 rw\n", "zram0",
       "zram0"},
      {"ext4 on a disk", "25 1 " + number(out) + " / /x rw - ext4 /dev/sda2 rw\n",
       "sda", ""},
      {"no line for it", "", nullptr, ""},
  };
  for (const Case& c : cases) {
    TempDir root;
    writeFile(root.path() / "proc/self/mountinfo", c.mountinfo);
    fs::create_directory_symlink("/proc", root.path() / "rw up");
    if (c.drive) {
      const std::string target =
          std::string("devices/virtual/block/") + c.drive;
      fs::create_directories(root.path() / "sys" / target);
      fs::create_directories(root.path() / "sys/dev/block");
      fs::create_directory_symlink("../../" + target,
                                   root.path() / "sys/dev/block" / number(out));
    }
    testing::ScopedHostRoot host(root.str());
    TestRun t;
    t.runner.OutputDir = dir_.str();
    t.runner.Config.DiskTestMB = 1;
    DiagnosticResult r = testDiskWriteRead(t.runner);
    EXPECT_FALSE(fileLeft()) << c.what;
    if (*c.memory == '\0') {
      EXPECT_EQ(r.Status, kPass) << c.what;
      continue;
    }
    EXPECT_EQ(r.Status, kNotApplicable) << c.what;
    EXPECT_EQ(r.Summary,
              "The output directory is held in memory, not on a disk; the "
              "temporary disk test did not run.");
    EXPECT_EQ(r.Reason, "Output directory " + dir_.str() + " is on " +
                            c.memory + ".")
        << c.what;
  }
}

TEST_F(DiskWriteReadTest, CreateFailuresAreIncompleteAndTouchNothing) {
  DiagnosticResult missing = runDiskWriteRead((dir_ / "absent").string(), 1);
  EXPECT_EQ(missing.Status, kIncomplete);
  EXPECT_EQ(missing.Summary,
            "The temporary disk test file could not be created.");
  EXPECT_EQ(missing.Reason, "open " + (dir_ / "absent").string() + "/" +
                                kDiskTestFileName +
                                ": No such file or directory");

  // A link planted at the file's name must not make us truncate its target.
  writeFile(dir_ / "victim", "keep me");
  fs::create_symlink(dir_ / "victim", file());
  DiagnosticResult planted = runDiskWriteRead(dir_.str(), 1);
  EXPECT_EQ(planted.Status, kIncomplete);
  EXPECT_NE(planted.Reason.find("Too many levels of symbolic links"),
            std::string::npos);
  EXPECT_EQ(readWhole(dir_ / "victim"), "keep me");
}

TEST_F(DiskWriteReadTest, PlantedFilesAreRefusedWithoutWaiting) {
  struct Case {
    const char* label;
    std::function<void(const std::string& path)> plant;
    const char* reason_end;
  } cases[] = {
      {"FIFO",  // would hold the open for ever
       [](const std::string& path) { mkfifo(path.c_str(), 0666); },
       ": No such device or address"},
      {"another user's file",  // they could read what we write
       [](const std::string& path) {
         writeFile(path, "");
         chmod(path.c_str(), 0666);
         chown(path.c_str(), 65534, 65534);
       },
       ": owned by another user"},
  };
  for (const Case& c : cases) {
    c.plant(file());
    DiagnosticResult r = runDiskWriteRead(dir_.str(), 1);
    EXPECT_EQ(r.Status, kIncomplete) << c.label;
    EXPECT_EQ(r.Reason, "open " + file() + c.reason_end) << c.label;
    unlink(file().c_str());
  }
}

// Limits the size of files this process writes, with the signal that comes
// with it ignored, so that a write fails with EFBIG part-way.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

TEST_F(DiskWriteReadTest, EveryFailureAfterCreationRemovesTheFile) {
  const std::string victim = (dir_ / "victim").string();
  struct Case {
    const char* label;
    bool limit_file_size;
    DiskTestHooks hooks;
    const char* summary;
    std::function<std::string(const std::string& path)> reason;
  };
  std::vector<Case> cases = {
      {"write",
       false,
       {.WriteError =
            [&](int chunk) {
              return chunk == 2
                         ? Error{"write " + file() + ": Input/output error",
                                 EIO}
                         : Error{};
            }},
       "Writing the temporary disk test file failed.",
       [](const std::string& path) {
         return "write " + path + ": Input/output error";
       }},
      {"flush",
       false,
       {.Flush =
            [](const FileHandle&, const std::string& path) {
              return Error{"sync " + path + ": Input/output error"};
            }},
       "The temporary disk test could not flush data to storage.",
       [](const std::string& path) {
         return "sync " + path + ": Input/output error";
       }},
      {"reopen",
       false,
       {.BeforeReopen =
            [&](const std::string& path) {
              unlink(path.c_str());
              writeFile(victim, "keep me");
              symlink(victim.c_str(), path.c_str());
            }},
       "The temporary disk test file could not be reopened.",
       [](const std::string& path) {
         return "open " + path + ": Too many levels of symbolic links";
       }},
      {"replaced",
       false,
       {.BeforeReopen =
            [](const std::string& path) {
              // Moved away, not removed, so its inode cannot be reused.
              rename(path.c_str(), (path + ".moved").c_str());
              writeFile(path, std::string(2 * kDiskChunkBytes, 'x'));
            }},
       "The temporary disk test file could not be reopened.",
       [](const std::string& path) {
         return "open " + path + ": not the file this run created";
       }},
      {"truncated",
       false,
       {.BeforeReopen =
            [](const std::string& path) { truncate(path.c_str(), 1000); }},
       "Reading the temporary disk test file failed or returned incomplete "
       "data.",
       [](const std::string&) {
         return std::string("Read 1000 of 2097152 bytes: <nil>");
       }},
      {"changed",
       false,
       {.BeforeReopen =
            [](const std::string& path) {
              std::fstream f(path,
                             std::ios::in | std::ios::out | std::ios::binary);
              f.seekp(12345);
              f.put('\0');
            }},
       "The disk test file hash did not match after reading.",
       [](const std::string&) {
         return "Written SHA-256 " + referenceDigest(2) + "; read SHA-256 ";
       }},
  };
  for (const Case& c : cases) {
    DiagnosticResult r;
    {
      std::optional<ScopedFileSizeLimit> limit;
      if (c.limit_file_size) limit.emplace(kDiskChunkBytes / 2);
      r = runDiskWriteRead(dir_.str(), 2, c.hooks);
    }
    EXPECT_EQ(r.Status, kFail) << c.label;
    EXPECT_EQ(r.Summary, c.summary) << c.label;
    EXPECT_EQ(r.Reason.rfind(c.reason(file()), 0), 0u)
        << c.label << ": " << r.Reason;
    EXPECT_TRUE(r.Raw.empty()) << c.label;
    EXPECT_GT(r.DurationSeconds, 0) << c.label;
    EXPECT_FALSE(fileLeft()) << c.label;
  }
  EXPECT_EQ(readWhole(victim), "keep me");
}

// The kernel reports a write-back error to one fsync only: when the flush
// made while the file grows sees it, the final one succeeds, and the test
// must fail all the same.
TEST_F(DiskWriteReadTest, AFlushErrorWhileTheFileGrowsIsNotLost) {
  std::atomic<int> flushes{0};
  DiskTestHooks hooks{
      .FreeSpace = [](const std::string&) -> Result<uint64_t> {
        return {.value = uint64_t{1} << 40};
      },
      // Chunk 33 waits for the flush that chunk 32 started.
      .WriteError =
          [&](int chunk) {
            for (int i = 0; chunk == 33 && flushes == 0 && i < 10000; ++i)
              usleep(1000);
            return Error{};
          },
      .Flush = [&](const FileHandle&, const std::string& path) {
        return flushes++ == 0
                   ? Error{"sync " + path + ": Input/output error", EIO}
                   : Error{};
      }};
  DiagnosticResult r = runDiskWriteRead(dir_.str(), 40, hooks);
  EXPECT_EQ(flushes.load(), 2);  // one while growing, then the final one
  EXPECT_EQ(r.Status, kFail);
  EXPECT_EQ(r.Summary,
            "The temporary disk test could not flush data to storage.");
  EXPECT_EQ(r.Reason, "sync " + file() + ": Input/output error");
  EXPECT_FALSE(fileLeft());
}

TEST_F(DiskWriteReadTest, TooLittleFreeSpaceIsIncompleteWithoutAFile) {
  struct Case {
    uint64_t free_bytes;
    int size_mb;
    const char* summary;  // null: the test runs
  };
  const Case cases[] = {
      {100 * kDiskChunkBytes, 64,
       "The temporary disk test needs 128 MB of free space; 100.0 MiB is "
       "available."},
      {0, 1,
       "The temporary disk test needs 65 MB of free space; 0 B is "
       "available."},
      {65 * kDiskChunkBytes - 1, 1,
       "The temporary disk test needs 65 MB of free space; 65.0 MiB is "
       "available."},
      {65 * kDiskChunkBytes, 1, nullptr},
  };
  for (const Case& c : cases) {
    bool created = false;
    DiskTestHooks hooks{
        .FreeSpace = [&](const std::string& dir) -> Result<uint64_t> {
          EXPECT_EQ(dir, dir_.str());
          return {.value = c.free_bytes};
        },
        .WriteError =
            [&](int) {
              created = true;
              return Error{};
            }};
    DiagnosticResult r = runDiskWriteRead(dir_.str(), c.size_mb, hooks);
    if (c.summary == nullptr) {
      EXPECT_EQ(r.Status, kPass) << c.free_bytes;
      continue;
    }
    EXPECT_EQ(r.Status, kIncomplete) << c.free_bytes;
    EXPECT_EQ(r.Summary, c.summary);
    EXPECT_FALSE(created);
    EXPECT_TRUE(fs::is_empty(dir_.path()));
  }
  // Without a figure the test goes ahead.
  DiagnosticResult unknown = runDiskWriteRead(
      dir_.str(), 1, {.FreeSpace = [](const std::string&) -> Result<uint64_t> {
        return {.error = Error{"statvfs: Permission denied", EACCES}};
      }});
  EXPECT_EQ(unknown.Status, kPass);
}

TEST_F(DiskWriteReadTest, RunningOutOfSpaceIsIncompleteAndRemovesTheFile) {
  auto failAt = [&](int failing_chunk, int error_number) {
    return [=, this](int chunk) {
      if (chunk != failing_chunk) return Error{};
      return Error{"write " + file() + ": " + std::strerror(error_number),
                   error_number};
    };
  };
  struct Case {
    const char* label;
    bool limit_file_size;  // the kernel's own EFBIG past 1.5 chunks
    DiskTestHooks hooks;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"ENOSPC at chunk 3",
       false,
       {.WriteError = failAt(3, ENOSPC)},
       "write " + file() + ": No space left on device"},
      {"EDQUOT at chunk 1",
       false,
       {.WriteError = failAt(1, EDQUOT)},
       "write " + file() + ": Disk quota exceeded"},
      {"EFBIG", true, {}, "write " + file() + ": File too large"},
      {"ENOSPC at the flush",
       false,
       {.Flush =
            [](const FileHandle&, const std::string& path) {
              return Error{"sync " + path + ": No space left on device",
                           ENOSPC};
            }},
       "sync " + file() + ": No space left on device"},
  };
  for (const Case& c : cases) {
    DiagnosticResult r;
    {
      std::optional<ScopedFileSizeLimit> limit;
      if (c.limit_file_size) limit.emplace(kDiskChunkBytes * 3 / 2);
      r = runDiskWriteRead(dir_.str(), 4, c.hooks);
    }
    EXPECT_EQ(r.Status, kIncomplete) << c.label;
    EXPECT_EQ(r.Summary,
              "The file system ran out of space during the temporary disk "
              "test.")
        << c.label;
    EXPECT_EQ(r.Reason, c.reason) << c.label;
    EXPECT_TRUE(r.Recommended.empty()) << c.label;
    EXPECT_FALSE(fileLeft()) << c.label;
  }
}

// The directories above the output directory may be the invoking user's:
// one swapped while the test runs must not change which file root reads
// back or removes.
TEST_F(DiskWriteReadTest, TheFileStaysInTheDirectoryItWasMadeIn) {
  const std::string out = dir_.str() + "/out";
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  for (bool held : {true, false}) {
    FileHandle dir_fd(open(out.c_str(), O_RDONLY | O_DIRECTORY));
    DiagnosticResult r = runDiskWriteRead(
        out, 1,
        {.BeforeReopen =
             [&](const std::string&) {
               ASSERT_EQ(rename(out.c_str(), (dir_ / "moved").c_str()), 0);
               ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
               writeFile(out + "/" + kDiskTestFileName, "planted");
             }},
        nullptr, nullptr, held ? dir_fd.get() : -1);
    EXPECT_EQ(r.Status, kPass) << r.Reason;
    EXPECT_FALSE(fs::exists(dir_ / "moved" / kDiskTestFileName));
    EXPECT_EQ(readWhole(out + "/" + kDiskTestFileName), "planted");
    fs::remove_all(dir_ / "moved");
    fs::remove(out + "/" + kDiskTestFileName);
  }
}

TEST_F(DiskWriteReadTest, AStopEndsTheTestBetweenChunksAndRemovesTheFile) {
  StopFlag stop;
  int last_chunk = 0;
  DiagnosticResult writing = runDiskWriteRead(dir_.str(), 8,
                                              {.WriteError =
                                                   [&](int chunk) {
                                                     last_chunk = chunk;
                                                     if (chunk == 3)
                                                       stop.request(SIGINT);
                                                     return Error{};
                                                   }},
                                              &stop);
  EXPECT_EQ(last_chunk, 3);
  EXPECT_EQ(writing.Status, kIncomplete);
  EXPECT_EQ(writing.Name, "Disk write/read/hash verification");
  EXPECT_EQ(writing.Summary, "The test was interrupted before it finished.");
  EXPECT_EQ(writing.Reason, "Interrupted by SIGINT.");
  EXPECT_FALSE(fileLeft());

  StopFlag later;
  DiagnosticResult reading = runDiskWriteRead(
      dir_.str(), 2,
      {.BeforeReopen = [&](const std::string&) { later.request(SIGTERM); }},
      &later);
  EXPECT_EQ(reading.Reason, "Interrupted by SIGTERM.");
  EXPECT_FALSE(fileLeft());
}

}  // namespace
}  // namespace quav
