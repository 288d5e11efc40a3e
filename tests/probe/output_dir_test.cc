/*
 * Checks how the output directory is made and opened, and how files get into it. Missing
 * components are created on the way down, and in places where everyone may write, each existing
 * component has to pass a check of its owner and type. A file is first created, then written
 * through its descriptor, and takes its final name only on publish; one dropped before that leaves
 * nothing behind. The tests plant links, pipes and another user's files in temporary directories
 * to exercise these rules. The last one mounts filesystems of its own and skips itself where that
 * is impossible.
 */
#include "probe/output_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "probe/command.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

namespace fs = std::filesystem;
using testing::readWhole;
using testing::TempDir;
using testing::writeFile;

// Giving a file to another uid takes privilege, so the tests that use this stop at their chown
// assertion when run as an ordinary user.
constexpr uid_t kOtherUser = 65534;

TEST(OpenOutputDirectory, MakesMissingComponentsWithMode0750) {
  TempDir dir;
  const std::string target = dir.str() + "/a/b/c";
  // With the umask cleared, the modes seen below are exactly those asked for; a umask such as 027
  // would hide a request that was too wide.
  mode_t old = umask(0);
  auto made = openOutputDirectory(target, true);
  umask(old);
  ASSERT_FALSE(made.error) << made.error.message;
  EXPECT_TRUE(made.value->created());
  EXPECT_EQ(made.value->path(), target);
  for (const char* sub : {"/a", "/a/b", "/a/b/c"})
    EXPECT_EQ(fs::status(dir.str() + sub).permissions(),
              static_cast<fs::perms>(0750))
        << sub;
  // An existing directory is fine, unless it has to be a new one.
  auto again = openOutputDirectory(target, false);
  ASSERT_FALSE(again.error) << again.error.message;
  // The second argument demands that the last component be new. With false an existing directory
  // is accepted, and created() tells the two outcomes apart.
  EXPECT_FALSE(again.value->created());
  EXPECT_EQ(openOutputDirectory(target, true).error.message,
            "mkdir " + target + ": file exists");
}

TEST(OpenOutputDirectory, WorldWritablePlacesAcceptOnlyRootsOwnDirectories) {
  TempDir dir;
  const std::string pub = dir.str() + "/pub";  // like /var/tmp
  ASSERT_EQ(mkdir(pub.c_str(), 0777), 0);
  // A separate chmod, because the umask trims the mode given to mkdir. 01777 adds the sticky bit
  // to write access for everyone.
  ASSERT_EQ(chmod(pub.c_str(), 01777), 0);
  ASSERT_EQ(mkdir((pub + "/mine").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((pub + "/theirs").c_str(), 0755), 0);
  ASSERT_EQ(chown((pub + "/theirs").c_str(), kOtherUser, kOtherUser), 0);
  fs::create_symlink(pub + "/mine", pub + "/link");
  writeFile(pub + "/file", "x");
  ASSERT_EQ(mkdir((dir.str() + "/safe").c_str(), 0755), 0);
  // The same target as pub/link, but this link lies in a 0755 directory where other users cannot
  // plant one. What counts is where the link is, not where it leads.
  fs::create_symlink(pub + "/mine", dir.str() + "/safe/link");
  struct Case {
    std::string path;
    std::string error;  // "" when accepted
  } cases[] = {
      {pub + "/mine/run", ""},
      {pub + "/new/run", ""},
      // A link outside world-writable places is followed.
      {dir.str() + "/safe/link/run", ""},
      {pub + "/theirs/run",
       pub + "/theirs: owned by uid 65534 in a world-writable directory"},
      {pub + "/link/run", pub + "/link: symbolic link in a world-writable "
                                "directory"},
      {pub + "/file/run", "mkdir " + pub + "/file: not a directory"},
  };
  // The error names the component that was refused, not the whole path asked for: for theirs/run
  // it is theirs.
  for (const Case& c : cases) {
    auto made = openOutputDirectory(c.path, false);
    EXPECT_EQ(made.error.message, c.error) << c.path;
  }
  EXPECT_TRUE(fs::is_directory(pub + "/mine/run"));
  // The refusal must come before anything is made below the foreign directory.
  EXPECT_FALSE(fs::exists(pub + "/theirs/run"));
}

TEST(OpenOutputDirectory, ParentsMadeInAWorldWritablePlaceCanBeReached) {
  TempDir dir;
  const std::string pub = dir.str() + "/pub";  // like /var/tmp
  ASSERT_EQ(mkdir(pub.c_str(), 0777), 0);
  ASSERT_EQ(chmod(pub.c_str(), 01777), 0);
  // This umask turns the usual 0750 into 0700. A parent made in a world-writable place must get
  // 0755 all the same, or other users could not pass through it; the target itself and parents
  // made elsewhere keep 0700.
  mode_t old = umask(077);
  auto made = openOutputDirectory(pub + "/QUAV/run", true);
  auto private_made = openOutputDirectory(dir.str() + "/own/run", true);
  umask(old);
  ASSERT_FALSE(made.error) << made.error.message;
  ASSERT_FALSE(private_made.error) << private_made.error.message;
  // Root keeps it, and a later run still accepts it.
  EXPECT_EQ(fs::status(pub + "/QUAV").permissions(),
            static_cast<fs::perms>(0755));
  // Passes only if QUAV, now an existing component, still meets the rules for a world-writable
  // place.
  EXPECT_FALSE(openOutputDirectory(pub + "/QUAV/next", true).error);
  EXPECT_EQ(fs::status(pub + "/QUAV/run").permissions(),
            static_cast<fs::perms>(0700));
  EXPECT_EQ(fs::status(dir.str() + "/own").permissions(),
            static_cast<fs::perms>(0700));
  // Each parent made is held, with where it was made.
  for (auto* out : {&made.value, &private_made.value}) {
    // One entry each, for QUAV and for own: the target directory run is not counted among the
    // parents.
    ASSERT_EQ((*out)->createdParents().size(), 1u);
    struct stat parent {};
    // The parent is held as an open descriptor, so it can be examined without going through its
    // path again.
    ASSERT_EQ(fstat((*out)->createdParents()[0].Dir.get(), &parent), 0);
    EXPECT_TRUE(S_ISDIR(parent.st_mode));
  }
  struct stat pub_info {};
  ASSERT_EQ(stat(pub.c_str(), &pub_info), 0);
  // ParentIdentity describes the directory in which the parent was made, so for QUAV it carries
  // the inode of pub.
  EXPECT_EQ(made.value->createdParents()[0].ParentIdentity.Inode,
            pub_info.st_ino);
}

// What another user might leave at a report's name beforehand.
enum class Planted { kNothing, kFifo, kSymlink, kTheirFile };

TEST(OutputDirectory, PublishedFilesReplaceWhateverWasPlanted) {
  for (Planted planted : {Planted::kNothing, Planted::kFifo, Planted::kSymlink,
                          Planted::kTheirFile}) {
    TempDir dir;
    const std::string path = dir.str() + "/run-log.txt";
    // Target of the planted symbolic link; writing through the link would change its text.
    writeFile(dir / "victim", "keep");
    // Opening a pipe for writing waits for a reader, so code that opened the final name directly
    // could hang here.
    if (planted == Planted::kFifo) {
      ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
    }
    if (planted == Planted::kSymlink) fs::create_symlink(dir / "victim", path);
    // Writing into this file would leave its owner able to read the report, so it has to be
    // replaced, not reused.
    if (planted == Planted::kTheirFile) {
      writeFile(path, "readable by the planter");
      ASSERT_EQ(chmod(path.c_str(), 0666), 0);
      ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
    }
    auto out = OutputDirectory::openExisting(dir.str());
    ASSERT_FALSE(out.error);
    Result<OutputFile> file = out.value->create("run-log.txt", 0640);
    ASSERT_FALSE(file.error) << file.error.message;
    ASSERT_EQ(write(file.value.fd(), "log", 3), 3);
    ASSERT_FALSE(out.value->publish(file.value));
    struct stat info {};
    // lstat, so that a symbolic link still in place would be seen as a link and not as its target.
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(isCreatedFile(info, file.value.identity()));
    // The umask can only be read by setting it, so it is cleared and put back at once. With 022
    // the expected mode stays 0640, with 077 it becomes 0600.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0640u & ~mask);
    EXPECT_EQ(readWhole(path), "log");
    EXPECT_EQ(readWhole(dir / "victim"), "keep");
    ASSERT_EQ(out.value->files().size(), 1u);
    EXPECT_EQ(out.value->files()[0].Name, "run-log.txt");
    // Nothing but the published file and the victim is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()),
                            fs::directory_iterator()),
              2);
  }
}

TEST(OutputDirectory, AnUnpublishedFileLeavesNoTrace) {
  TempDir dir;
  writeFile(dir / "raw-data.json", "the earlier, whole report");
  auto out = OutputDirectory::openExisting(dir.str());
  ASSERT_FALSE(out.error);
  {
    // The file object dies at the end of this block without being published, as after an early
    // return. Its half-written content must vanish, and the earlier report must stay whole.
    Result<OutputFile> file = out.value->create("raw-data.json", 0640);
    ASSERT_FALSE(file.error) << file.error.message;
    // path() gives the final name from the start, although the earlier report still stands there.
    EXPECT_EQ(file.value.path(), dir.str() + "/raw-data.json");
    ASSERT_EQ(write(file.value.fd(), "{\"half", 6), 6);
  }
  EXPECT_EQ(readWhole(dir / "raw-data.json"), "the earlier, whole report");
  // Counts all entries, so a leftover temporary file under whatever name would show.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()),
                          fs::directory_iterator()),
            1);
  EXPECT_TRUE(out.value->files().empty());
}

// The shutdown ioctl (XFS_IOC_GOINGDOWN) stops a filesystem as the kernel
// does after a log I/O error: from then on its directories can be neither
// opened for reading nor even stat'ed. The output directory lies on a
// healthy tmpfs mounted below it.
TEST(OpenOutputDirectory, PassesThroughAFilesystemTheKernelHasStopped) {
  TempDir dir;
  const std::string image = dir.str() + "/xfs.img", sick = dir.str() + "/mnt";
  fs::create_directories(sick);
  std::ofstream(image).close();
  fs::resize_file(image, 300 << 20);  // sparse; XFS's smallest size
  CommandResult made_fs = runCommand(std::chrono::seconds(60), "mkfs.xfs",
                                     {"-q", "-f", image});
  if (made_fs.ExitCode != 0) GTEST_SKIP() << "no mkfs.xfs: " << made_fs.Stderr;
  // The steps report back as text, which is judged after the mounts are gone. Text that starts
  // with "skip" means the machine cannot stage the situation; other text is compared with "made".
  std::string outcome = testing::inOwnMounts([&] {
    CommandResult mounted = runCommand(std::chrono::seconds(30), "mount",
                                       {"-o", "loop", image, sick});
    if (mounted.ExitCode != 0) return "skip: no loop mount: " + mounted.Stderr;
    // Made while the filesystem still works, since no directory can be added after the shutdown.
    const std::string healthy = sick + "/healthy";
    fs::create_directories(healthy);
    if (mount("tmpfs", healthy.c_str(), "tmpfs", 0, "size=64k") != 0)
      return std::string("skip: no tmpfs");
    // The ioctl needs a descriptor on the filesystem, which has to be opened before the filesystem
    // stops.
    FileHandle root(open(sick.c_str(), O_RDONLY | O_DIRECTORY));
    uint32_t flags = 2;  // XFS_FSOP_GOING_FLAGS_NOLOGFLUSH
    if (ioctl(root.get(), _IOR('X', 125, uint32_t), &flags) != 0)
      return std::string("skip: no shutdown ioctl");
    // Confirms that a plain open now fails with EIO. Without that, success below would prove
    // nothing about stopped filesystems.
    if (open(sick.c_str(), O_RDONLY | O_DIRECTORY) >= 0 || errno != EIO)
      return std::string("skip: the stopped filesystem still opens");
    auto made = openOutputDirectory(healthy + "/reports", true);
    std::string result = made.error ? made.error.message : "made";
    if (!made.error &&
        !made.value->create("run-log.txt", 0640).error.message.empty())
      result = "not writable";
    // Drops the handles held in the directory before its mount goes. The inner mount is detached
    // first because it sits on the outer one, and MNT_DETACH works even though root is still open.
    made.value.reset();
    umount2(healthy.c_str(), MNT_DETACH);
    umount2(sick.c_str(), MNT_DETACH);
    return result;
  });
  if (outcome.starts_with("skip")) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "made");
}

}  // namespace
}  // namespace quav
