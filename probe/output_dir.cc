// Tested by tests/probe/output_dir_test.cc.
#include "probe/output_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <utility>

#include "probe/text.h"

namespace quav {
namespace {

constexpr int kMaxSymlinks = 40;  // as the kernel's own path walk
constexpr int kTempNameAttempts = 100;

// The system's error text in lower case, as directory errors print it
// ("mkdir /x: permission denied").
std::string errnoText(int error) {
  std::string text = std::strerror(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] += 32;
  return text;
}

std::string joinName(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

constexpr char kEndingText[] = "the program is ending";

// A temporary name beside `name` that no one can guess in advance.
std::string tempName(std::string_view name) {
  unsigned char bytes[8] = {};
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != sizeof bytes) {
    uint64_t seed = static_cast<uint64_t>(getpid()) ^
                    reinterpret_cast<uintptr_t>(&bytes) ^
                    static_cast<uint64_t>(time(nullptr));
    std::memcpy(bytes, &seed, sizeof bytes);
  }
  std::string out = "." + std::string(name) + ".tmp-";
  for (unsigned char b : bytes) out += strprintf("%02x", b);
  return out;
}

// A directory the walk only passes through is opened with O_PATH: that
// never reads it, so a path through a filesystem the kernel has stopped
// (where opening a directory for reading fails) still reaches a healthy
// one mounted below it. The directory the run writes into, and any it
// makes, are opened for reading.
int openDirectoryAt(int parent, const char* name, bool pass_through) {
  const int access = pass_through ? O_PATH : O_RDONLY;
  int fd;
  do {
    fd = openat(parent, name, access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// One directory of the walk: its descriptor, name and what fstat said.
struct Level {
  FileHandle fd;
  std::string path;
  struct stat info {};
  bool pass_through = false;  // opened with O_PATH
};

// fstat of a directory the walk passes through. On a filesystem the kernel
// has shut down even that fails, yet a healthy filesystem may be mounted
// below: such a directory is taken for a world-writable one, the strictest
// case, in which only root-owned directories, never links, are accepted.
bool statPassedDirectory(int fd, struct stat& info) {
  if (fstat(fd, &info) == 0) return true;
  if (errno != EIO) return false;
  info = {};
  info.st_mode = S_IFDIR | 01777;
  return true;
}

Error pushDirectory(std::vector<Level>& stack, const std::string& name,
                    const std::string& path, const struct stat* expected,
                    bool pass_through) {
  FileHandle fd(
      openDirectoryAt(stack.back().fd.get(), name.c_str(), pass_through));
  if (!fd.isOpen()) return Error{"open " + path + ": " + errnoText(errno)};
  Level level{.fd = std::move(fd), .path = path, .pass_through = pass_through};
  if (pass_through ? !statPassedDirectory(level.fd.get(), level.info)
                   : fstat(level.fd.get(), &level.info) != 0)
    return Error{"stat " + path + ": " + errnoText(errno)};
  // What was opened must be what was looked at, or someone swapped it.
  if (expected && (expected->st_dev != level.info.st_dev ||
                   expected->st_ino != level.info.st_ino))
    return Error{path + ": replaced while being opened"};
  stack.push_back(std::move(level));
  return {};
}

// The walk's first level, "/", passed through like any other directory.
Result<Level> rootLevel() {
  Level root{.fd = FileHandle(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)),
             .path = "/",
             .pass_through = true};
  if (!root.fd.isOpen()) return {.error = Error{"open /: " + errnoText(errno)}};
  if (!statPassedDirectory(root.fd.get(), root.info))
    return {.error = Error{"stat /: " + errnoText(errno)}};
  return {.value = std::move(root)};
}

// The output directory itself must be open for reading (fsync, fchown);
// the walk may have reached it through O_PATH ("/" or "..").
Error openForReading(Level& level) {
  if (!level.pass_through) return {};
  FileHandle fd(
      openat(level.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (!fd.isOpen() || fstat(fd.get(), &info) != 0)
    return Error{"open " + level.path + ": " + errnoText(errno)};
  if (info.st_dev != level.info.st_dev || info.st_ino != level.info.st_ino)
    return Error{level.path + ": replaced while being opened"};
  level.fd = std::move(fd);
  level.pass_through = false;
  return {};
}


// The components of a symbolic link's target, in order.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  for (std::string& part : split(path, '/'))
    if (!part.empty()) out.push_back(std::move(part));
  return out;
}

}  // namespace

FileIdentity identityOf(const struct stat& info) {
  return {.Device = info.st_dev, .Inode = info.st_ino, .Owner = info.st_uid};
}

bool isCreatedFile(const struct stat& info, const FileIdentity& identity) {
  return S_ISREG(info.st_mode) && info.st_nlink == 1 &&
         info.st_dev == identity.Device && info.st_ino == identity.Inode &&
         info.st_uid == identity.Owner;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)),
      name_(std::move(other.name_)),
      temp_name_(std::move(other.temp_name_)),
      path_(std::move(other.path_)),
      file_(std::move(other.file_)),
      identity_(other.identity_) {}

OutputFile::~OutputFile() {
  if (dir_ == nullptr) return;
  unlinkat(dir_->fd(), temp_name_.c_str(), 0);
  dir_->forgetPending(temp_name_);
}

bool OutputDirectory::beginChange(std::string_view temp_name) {
  std::lock_guard<std::mutex> lock(files_mu_);
  if (sealed_) return false;
  if (!temp_name.empty()) pending_.emplace_back(temp_name);
  ++busy_;
  return true;
}

void OutputDirectory::endChange() {
  std::lock_guard<std::mutex> lock(files_mu_);
  --busy_;
  settled_.notify_all();
}

void OutputDirectory::forgetPending(const std::string& temp_name) {
  std::lock_guard<std::mutex> lock(files_mu_);
  std::erase(pending_, temp_name);
}

bool OutputDirectory::seal(std::chrono::milliseconds limit) {
  std::vector<std::string> pending;
  bool settled;
  {
    std::unique_lock<std::mutex> lock(files_mu_);
    sealed_ = true;
    settled = settled_.wait_for(lock, limit, [this] { return busy_ == 0; });
    pending = pending_;
  }
  for (const std::string& temp_name : pending)
    unlinkat(dir_.get(), temp_name.c_str(), 0);
  return settled;
}

Result<OutputFile> OutputDirectory::create(std::string_view name, mode_t mode) {
  const std::string path = joinName(path_, name);
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string temp = tempName(name);
    // Known before it exists, so that a forced exit can remove it.
    if (!beginChange(temp))
      return {.error = Error{"open " + path + ": " + kEndingText}};
    // O_EXCL: a fresh inode of our own, never one that was already there.
    // O_NONBLOCK keeps a FIFO from holding the open; O_NOFOLLOW a link.
    int fd = openat(
        dir_.get(), temp.c_str(),
        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    const int open_error = errno;
    endChange();
    if (fd < 0) forgetPending(temp);
    if (fd < 0 && (open_error == EEXIST || open_error == EINTR)) continue;
    if (fd < 0)
      return {.error =
                  Error{"open " + path + ": " + std::strerror(open_error)}};
    FileHandle file(fd);
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
        info.st_uid != geteuid()) {
      unlinkat(dir_.get(), temp.c_str(), 0);
      forgetPending(temp);
      return {.error =
                  Error{"open " + path + ": not a regular file of this run"}};
    }
    return {.value = OutputFile(this, std::string(name), std::move(temp), path,
                                std::move(file), identityOf(info))};
  }
  return {.error = Error{"open " + path + ": no free temporary name"}};
}

Error OutputDirectory::publish(OutputFile& file) {
  if (file.dir_ != this) return Error{"rename " + file.path_ + ": not pending"};
  if (fsync(file.fd()) != 0)
    return Error{"sync " + file.path_ + ": " + std::strerror(errno)};
  // Once sealed, nothing more appears under its final name.
  if (!beginChange(""))
    return Error{"rename " + file.path_ + ": " + kEndingText};
  const int renamed = renameat(dir_.get(), file.temp_name_.c_str(), dir_.get(),
                               file.name_.c_str());
  const int rename_error = errno;
  endChange();
  if (renamed != 0)
    return Error{"rename " + file.path_ + ": " + std::strerror(rename_error)};
  file.dir_ = nullptr;
  std::lock_guard<std::mutex> lock(files_mu_);
  std::erase(pending_, file.temp_name_);
  files_.push_back({.Name = file.name_, .Identity = file.identity_});
  return {};
}

std::vector<CreatedFile> OutputDirectory::files() const {
  std::lock_guard<std::mutex> lock(files_mu_);
  return files_;
}

Result<std::unique_ptr<OutputDirectory>> OutputDirectory::openExisting(
    const std::string& path) {
  FileHandle fd(
      open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.isOpen())
    return {.error = Error{"open " + path + ": " + std::strerror(errno)}};
  return {.value = std::unique_ptr<OutputDirectory>(
              new OutputDirectory(path, std::move(fd), false))};
}

namespace {

// What the walk does with the last component of its path.
enum class LastName {
  kExisting,    // made when missing, else taken as it is
  kMustCreate,  // made here, or an error
  kUnique,      // made here; a name already there gets "-2", "-3", ...
};
constexpr int kUniqueNameAttempts = 100;

// An unpredictable suffix for a directory in a place anyone can write to.
std::string randomSuffix() {
  std::string name = tempName("");
  return name.substr(name.rfind('-') + 1);
}

}  // namespace

// Where the walk stopped when it did not reach the end.
struct WalkEnd {
  Error error;
  // The component that was refused is the last but one, an entry of a
  // world-writable directory that root cannot trust: someone else's, a
  // symbolic link or not a directory.
  bool untrusted_parent = false;
};

// Directories this run made, each with the directory it was made in: what
// a walk that fails or a run given up on removes again, innermost first,
// each only while it is still the one made (and empty: rmdir).
void OutputDirectory::removeMade(std::vector<MadeDirectory>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    struct stat info {};
    if (fstatat(it->Above.get(), it->Name.c_str(), &info,
                AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(info.st_mode) && info.st_dev == it->Identity.Device &&
        info.st_ino == it->Identity.Inode)
      unlinkat(it->Above.get(), it->Name.c_str(), AT_REMOVEDIR);
  }
  made.clear();
}

void OutputDirectory::discard() {
  std::lock_guard<std::mutex> lock(files_mu_);
  if (!files_.empty() || !pending_.empty()) return;
  removeMade(made_);
}

Result<std::unique_ptr<OutputDirectory>> OutputDirectory::walk(
    const std::string& path, int last_policy, WalkEnd* end) {
  const auto policy = static_cast<LastName>(last_policy);
  std::vector<MadeDirectory> made_dirs;
  // Whatever this walk made goes again unless the walk gets to the end.
  struct Undo {
    std::vector<MadeDirectory>& made;
    ~Undo() { removeMade(made); }
  } undo{made_dirs};
  auto fail = [&](Error error,
                  bool untrusted =
                      false) -> Result<std::unique_ptr<OutputDirectory>> {
    if (end) *end = {.error = error, .untrusted_parent = untrusted};
    return {.error = std::move(error)};
  };
  std::vector<Level> stack;
  Result<Level> root = rootLevel();
  if (root.error) return fail(root.error);
  stack.push_back(std::move(root.value));
  std::vector<std::string> parts = components(path);
  std::deque<std::string> todo(parts.begin(), parts.end());
  const std::string last_name = parts.empty() ? "" : parts.back();
  std::string chosen = last_name;  // the last component as made
  int attempt = 1;
  bool created = false;
  std::vector<CreatedParent> parents;
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (stack.size() > 1) stack.pop_back();
      continue;
    }
    const Level& parent = stack.back();
    const std::string shown = joinName(parent.path, name);
    const bool world_writable = (parent.info.st_mode & S_IWOTH) != 0;
    const bool last = todo.empty();
    const bool parent_of_last = todo.size() == 1;
    // Two runs in the same second: a name already there is another run's.
    auto nextUniqueName = [&] {
      if (!last || policy != LastName::kUnique ||
          ++attempt > kUniqueNameAttempts)
        return false;
      chosen = last_name + "-" + std::to_string(attempt);
      todo.push_front(chosen);
      return true;
    };
    struct stat info {};
    if (fstatat(parent.fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) !=
        0) {
      // A directory of a filesystem the kernel has stopped, on the way to
      // one mounted below it.
      if (errno == EIO && !last && !world_writable) {
        if (Error pushed = pushDirectory(stack, name, shown, nullptr, true))
          return fail(pushed);
        continue;
      }
      if (errno != ENOENT)
        return fail(Error{"mkdir " + shown + ": " + errnoText(errno)});
      // Made here, so it must not exist by the time mkdir runs either.
      if (mkdirat(parent.fd.get(), name.c_str(), 0750) != 0) {
        if (errno == EEXIST && nextUniqueName()) continue;
        return fail(Error{"mkdir " + shown + ": " + errnoText(errno)});
      }
      const FileIdentity parent_identity = identityOf(parent.info);
      FileHandle above(fcntl(parent.fd.get(), F_DUPFD_CLOEXEC, 0));
      if (Error pushed = pushDirectory(stack, name, shown, nullptr, false))
        return fail(pushed);
      const Level& made = stack.back();
      if (made.info.st_uid != geteuid())
        return fail(Error{shown + ": replaced while being created"});
      if (above.isOpen())
        made_dirs.push_back({.Above = std::move(above),
                             .Name = name,
                             .Identity = identityOf(made.info)});
      created = last;
      if (last) continue;
      // Root keeps a parent in a place like /var/tmp (so that later runs
      // trust it), but the user the run is handed to must get through it.
      if (world_writable && fchmod(made.fd.get(), 0755) != 0)
        return fail(Error{"chmod " + shown + ": " + errnoText(errno)});
      FileHandle held(fcntl(made.fd.get(), F_DUPFD_CLOEXEC, 0));
      if (!held.isOpen())
        return fail(Error{"open " + shown + ": " + errnoText(errno)});
      parents.push_back({.Dir = std::move(held),
                         .Identity = identityOf(made.info),
                         .ParentIdentity = parent_identity});
      continue;
    }
    if (last && policy == LastName::kUnique && nextUniqueName()) continue;
    if (S_ISLNK(info.st_mode)) {
      if (world_writable)
        return fail(Error{shown + ": symbolic link in a world-writable "
                                  "directory"},
                    parent_of_last);
      if (++links > kMaxSymlinks)
        return fail(Error{shown + ": too many levels of symbolic links"});
      std::string target(PATH_MAX, '\0');
      ssize_t n = readlinkat(parent.fd.get(), name.c_str(), target.data(),
                             target.size());
      if (n < 0)
        return fail(Error{"readlink " + shown + ": " + errnoText(errno)});
      if (n == 0 || static_cast<size_t>(n) >= target.size())
        return fail(Error{"readlink " + shown + ": unusable target"});
      target.resize(static_cast<size_t>(n));
      std::vector<std::string> inner = components(target);
      todo.insert(todo.begin(), inner.begin(), inner.end());
      if (target[0] == '/') stack.resize(1);
      continue;
    }
    if (!S_ISDIR(info.st_mode))
      return fail(Error{"mkdir " + shown + ": not a directory"},
                  world_writable && parent_of_last);
    if (world_writable && info.st_uid != 0)
      return fail(Error{strprintf("%s: owned by uid %u in a "
                                  "world-writable directory",
                                  shown.c_str(), info.st_uid)},
                  parent_of_last);
    if (last && policy != LastName::kExisting)
      return fail(Error{"mkdir " + shown + ": file exists"});
    if (Error pushed = pushDirectory(stack, name, shown, &info, !last))
      return fail(pushed);
  }
  if (Error opened = openForReading(stack.back())) return fail(opened);
  std::string final_path = path;
  if (chosen != last_name)
    final_path = path.substr(0, path.size() - last_name.size()) + chosen;
  std::unique_ptr<OutputDirectory> out(
      new OutputDirectory(final_path, std::move(stack.back().fd), created));
  out->created_parents_ = std::move(parents);
  out->made_ = std::move(made_dirs);
  return {.value = std::move(out)};
}

Result<std::unique_ptr<OutputDirectory>> openOutputDirectory(
    const std::string& path, bool must_create) {
  return OutputDirectory::walk(
      path,
      static_cast<int>(must_create ? LastName::kMustCreate
                                   : LastName::kExisting),
      nullptr);
}

Result<std::unique_ptr<OutputDirectory>> openRunDirectory(
    const std::string& parent, const std::string& name) {
  WalkEnd end;
  auto made = OutputDirectory::walk(parent + "/" + name,
                                    static_cast<int>(LastName::kUnique), &end);
  if (!made.error || !end.untrusted_parent) return made;
  // Someone else holds the fixed name: a directory of this run's own, under
  // a name no one can know beforehand, beside it.
  const Error squatted = end.error;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    WalkEnd detour_end;
    auto detour =
        OutputDirectory::walk(parent + "-" + randomSuffix() + "/" + name,
                              static_cast<int>(LastName::kUnique), &detour_end);
    if (detour.error && detour_end.untrusted_parent) continue;
    if (detour.error) return {.error = wrap(squatted.message, detour.error)};
    detour.value->detour_ = squatted.message;
    return detour;
  }
  return {.error = Error{squatted.message + "; no free name beside it"}};
}

}  // namespace quav
