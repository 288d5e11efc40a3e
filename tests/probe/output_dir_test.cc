#include "probe/output_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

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

// The fixed name in a shared place (like /var/tmp/QUAVDiagnostics) taken by
// another user beforehand: the run still gets a directory, one of its own
// beside it that no one could name in advance, and says why.
TEST(OpenRunDirectory, AFixedNameSomeoneElseHoldsIsNotAStop) {
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> squat;  // run as the other user
    std::string why;                                // after the parent's path
  } cases[] = {
      {"their directory",
       [](const std::string& at) { return mkdir(at.c_str(), 0777) == 0; },
       ": owned by uid 65534 in a world-writable directory"},
      {"their link",
       [](const std::string& at) { return symlink("/etc", at.c_str()) == 0; },
       ": symbolic link in a world-writable directory"},
      {"their file",
       [](const std::string& at) {
         return close(open(at.c_str(), O_CREAT | O_WRONLY, 0666)) == 0;
       },
       ": not a directory"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.str().c_str(), 0755), 0);  // the other user gets in
    const std::string pub = dir.str() + "/pub";    // like /var/tmp
    ASSERT_EQ(mkdir(pub.c_str(), 0777), 0);
    ASSERT_EQ(chmod(pub.c_str(), 01777), 0);
    const std::string fixed = pub + "/QUAV";
    ASSERT_TRUE(testing::asUser(kOtherUser, [&] { return c.squat(fixed); }))
        << c.what;
    struct stat squatted {};
    ASSERT_EQ(lstat(fixed.c_str(), &squatted), 0);
    auto first = openRunDirectory(fixed, "run");
    auto second = openRunDirectory(fixed, "run");
    ASSERT_FALSE(first.error) << c.what << ": " << first.error.message;
    ASSERT_FALSE(second.error) << c.what << ": " << second.error.message;
    const std::string why = c.what == std::string("their file")
                                ? "mkdir " + fixed + c.why
                                : fixed + c.why;
    for (auto* made : {&first.value, &second.value}) {
      const std::string path = (*made)->path();
      EXPECT_EQ((*made)->detour(), why) << c.what;
      ASSERT_TRUE(path.starts_with(fixed + "-")) << path;
      ASSERT_TRUE(path.ends_with("/run")) << path;
      const std::string beside = path.substr(0, path.size() - 4);
      EXPECT_EQ(beside.size(), fixed.size() + 17) << beside;
      // Root's own, reachable by the user it is handed to; the run's
      // directory inside as openOutputDirectory makes it.
      struct stat info {};
      ASSERT_EQ(lstat(beside.c_str(), &info), 0);
      EXPECT_TRUE(S_ISDIR(info.st_mode));
      EXPECT_EQ(info.st_uid, 0u);
      EXPECT_EQ(info.st_mode & 07777, 0755u);
      ASSERT_EQ(lstat(path.c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, 0u);
      EXPECT_TRUE((*made)->created());
    }
    // No two runs share one, and the squatter's entry is left as it was.
    EXPECT_NE(first.value->path(), second.value->path());
    struct stat after {};
    ASSERT_EQ(lstat(fixed.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, squatted.st_ino);
    EXPECT_EQ(after.st_uid, kOtherUser);
  }
}

// Two runs in the same second, and whatever else holds the name: each run
// gets a directory of its own in the same place.
TEST(OpenRunDirectory, ATakenNameGetsASuffixAndStays) {
  TempDir dir;
  const std::string parent = dir.str() + "/QUAV";
  auto first = openRunDirectory(parent, "pc_2027-01-03_10-00-00");
  auto second = openRunDirectory(parent, "pc_2027-01-03_10-00-00");
  fs::create_symlink("/etc", parent + "/pc_2027-01-03_10-00-00-3");
  auto third = openRunDirectory(parent, "pc_2027-01-03_10-00-00");
  std::vector<std::string> paths;
  for (auto* made : {&first, &second, &third}) {
    ASSERT_FALSE(made->error) << made->error.message;
    EXPECT_TRUE(made->value->created());
    EXPECT_EQ(made->value->detour(), "");
    paths.push_back(made->value->path());
  }
  EXPECT_EQ(paths,
            (std::vector<std::string>{parent + "/pc_2027-01-03_10-00-00",
                                      parent + "/pc_2027-01-03_10-00-00-2",
                                      parent + "/pc_2027-01-03_10-00-00-4"}));
  EXPECT_TRUE(fs::is_symlink(parent + "/pc_2027-01-03_10-00-00-3"));
}

// What a walk made is removed again when the walk fails, and when a
// directory it made is given up on before any report was written.
TEST(OpenOutputDirectory, LeavesNothingItMadeWhenItFailsOrIsDiscarded) {
  TempDir dir;
  writeFile(dir / "file", "");
  ASSERT_EQ(mkdir((dir.str() + "/kept").c_str(), 0755), 0);
  auto failed =
      openOutputDirectory(dir.str() + "/kept/a/b/../../../file/run", true);
  EXPECT_EQ(failed.error.message,
            "mkdir " + dir.str() + "/file: not a directory");
  EXPECT_TRUE(fs::is_empty(dir / "kept"));

  auto discarded = openRunDirectory(dir.str() + "/kept/QUAV/deeper", "run");
  ASSERT_FALSE(discarded.error) << discarded.error.message;
  ASSERT_TRUE(fs::is_directory(dir / "kept/QUAV/deeper/run"));
  discarded.value->discard();
  EXPECT_TRUE(fs::is_empty(dir / "kept"));

  // Once a report is there, the directory is the run's and stays.
  auto used = openRunDirectory(dir.str() + "/kept/QUAV", "run");
  ASSERT_FALSE(used.error) << used.error.message;
  Result<OutputFile> file = used.value->create("run-log.txt", 0640);
  ASSERT_FALSE(file.error) << file.error.message;
  ASSERT_FALSE(used.value->publish(file.value));
  used.value->discard();
  EXPECT_TRUE(fs::exists(dir / "kept/QUAV/run/run-log.txt"));
}

}  // namespace
}  // namespace quav
