// The run's output directory and the files the run makes in it. The
// directory may sit in a place other users can write to, or belong to the
// invoking user, so nothing here trusts a name: the directory is held open
// from start-up to the end, every file is made afresh under a temporary name
// and renamed into place, and each file the run made is remembered by device
// and inode so that it is read back and handed over only while it is still
// that same file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "probe/errors.h"
#include "probe/storage_io.h"

namespace quav {

// What tells a file this run made from anything put in its place.
struct FileIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
  uid_t Owner = 0;
};

FileIdentity identityOf(const struct stat& info);

// True when `info` is a regular file with a single link that carries
// `identity`'s device, inode and owner.
bool isCreatedFile(const struct stat& info, const FileIdentity& identity);

// A file this run made and published in the output directory.
struct CreatedFile {
  std::string Name;  // one path element inside the directory
  FileIdentity Identity;
};

// A directory above the output directory that this run made, held open
// from its creation so that it can be handed over without a path.
struct CreatedParent {
  FileHandle Dir;
  FileIdentity Identity;        // of the directory made
  FileIdentity ParentIdentity;  // of the directory it was made in
};

class OutputDirectory;
struct WalkEnd;

// A directory this run made and the directory it was made in, for removing
// it again while it is empty.
struct MadeDirectory {
  FileHandle Above;  // may be an O_PATH descriptor
  std::string Name;
  FileIdentity Identity;
};

// A file this run writes into the output directory: under a temporary name
// until published, removed again when destroyed before that. Open for
// reading and writing for as long as this object lives.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  ~OutputFile();

  int fd() const { return file_.get(); }
  // The final path, for messages ("<dir>/raw-data.json").
  const std::string& path() const { return path_; }
  const FileIdentity& identity() const { return identity_; }
  // Hands the descriptor over, e.g. once published, to read the file back.
  FileHandle takeFile() { return std::move(file_); }

 private:
  friend class OutputDirectory;
  OutputFile(OutputDirectory* dir, std::string name, std::string temp_name,
             std::string path, FileHandle file, FileIdentity identity)
      : dir_(dir),
        name_(std::move(name)),
        temp_name_(std::move(temp_name)),
        path_(std::move(path)),
        file_(std::move(file)),
        identity_(identity) {}
  OutputDirectory* dir_ = nullptr;  // null once published or moved from
  std::string name_, temp_name_, path_;
  FileHandle file_;
  FileIdentity identity_;
};

class OutputDirectory {
 public:
  OutputDirectory(const OutputDirectory&) = delete;
  OutputDirectory& operator=(const OutputDirectory&) = delete;

  // The absolute path as the run names it; the descriptor (opened with
  // O_DIRECTORY|O_NOFOLLOW); whether this run made the directory itself.
  const std::string& path() const { return path_; }
  int fd() const { return dir_.get(); }
  bool created() const { return created_; }

  // Starts `name` afresh: a new file with `mode` (before the umask) under a
  // temporary name, opened read-write with O_NOFOLLOW|O_NONBLOCK and checked
  // with fstat. Errors read "open <dir>/<name>: <reason>".
  Result<OutputFile> create(std::string_view name, mode_t mode);

  // Flushes `file` to stable storage and renames it over `name`, replacing
  // whatever entry was there (never writing through it). From then on the
  // file is one this run made. The descriptor stays open.
  Error publish(OutputFile& file);

  // The files published so far, in order. Safe to call while another
  // thread publishes.
  std::vector<CreatedFile> files() const;

  // The directories above this one that were made for it, outermost first.
  const std::vector<CreatedParent>& createdParents() const {
    return created_parents_;
  }

  // Set when the directory is not in the place asked for: why (the fixed
  // name there is someone else's), e.g. "/var/tmp/QUAVDiagnostics: owned
  // by uid 65534 in a world-writable directory".
  const std::string& detour() const { return detour_; }

  // For a directory that is not going to be used (a place given up on
  // before it answered): removes it and the parents made for it, each
  // only while empty and still the one made. Nothing is removed once a
  // file was made in it.
  void discard();

  // For a program that ends now: from here on create() and publish() fail.
  // Waits up to `limit` for a create or rename under way to return, then
  // removes every temporary file not published, so that nothing half made
  // is left behind. True when nothing was under way any more.
  bool seal(std::chrono::milliseconds limit);

  // Opens an existing directory as the output directory, without the
  // checks of openOutputDirectory; for tests and tools that write into a
  // directory of their own.
  static Result<std::unique_ptr<OutputDirectory>> openExisting(
      const std::string& path);

 private:
  friend class OutputFile;
  friend Result<std::unique_ptr<OutputDirectory>> openOutputDirectory(
      const std::string& path, bool must_create);
  friend Result<std::unique_ptr<OutputDirectory>> openRunDirectory(
      const std::string& parent, const std::string& name);
  OutputDirectory(std::string path, FileHandle dir, bool created)
      : path_(std::move(path)), dir_(std::move(dir)), created_(created) {}
  // The walk of openOutputDirectory; `last_policy` says what the last
  // component must be, `end` (may be null) where a failed walk stopped.
  static Result<std::unique_ptr<OutputDirectory>> walk(const std::string& path,
                                                       int last_policy,
                                                       WalkEnd* end);
  static void removeMade(std::vector<MadeDirectory>& made);
  std::string path_;
  FileHandle dir_;
  bool created_ = false;
  std::vector<CreatedParent> created_parents_;
  std::vector<MadeDirectory> made_;  // this one too, when it was made
  std::string detour_;
  // A create or rename may start (false once sealed); `temp_name`, when
  // given, is a temporary file about to exist.
  bool beginChange(std::string_view temp_name);
  void endChange();
  void forgetPending(const std::string& temp_name);

  mutable std::mutex files_mu_;  // a forced exit hands over from a thread
  std::vector<CreatedFile> files_;
  std::vector<std::string> pending_;  // temporary files not yet published
  int busy_ = 0;                      // creates and renames under way
  bool sealed_ = false;
  std::condition_variable settled_;
};

// Opens the absolute, clean directory `path`, making missing components
// with mkdir (mode 0750) one at a time. A component made here must not
// exist already; when `must_create` is set the last one must be made here
// too. A parent made in a world-writable directory gets mode 0755 (whatever
// the umask), so that the user the output is handed to can reach it. An
// existing component whose parent is world-writable is accepted
// only when it is a directory that root owns, never a symbolic link.
// Symbolic links elsewhere are followed. Directories the walk only passes
// through are opened with O_PATH, never read, so a directory on a healthy
// filesystem is reached through one the kernel has shut down. Errors read
// "mkdir <path>: <reason>" or "<path>: <reason>". A walk that fails
// removes the directories it made.
Result<std::unique_ptr<OutputDirectory>> openOutputDirectory(
    const std::string& path, bool must_create);

// A new directory `name` for one run in `parent` (absolute and clean),
// walked and made as by openOutputDirectory. A name already there (another
// run in the same second) is not a failure: the directory becomes
// "<name>-2", "<name>-3", ... and path() says which. When `parent` lies in
// a world-writable directory and the entry there is not one root can trust
// (another user's, a symbolic link, not a directory), so that anyone could
// stop every run, the run's directory goes into a new
// "<parent>-<16 random hex digits>" beside it instead, under the same
// checks, and detour() says why.
Result<std::unique_ptr<OutputDirectory>> openRunDirectory(
    const std::string& parent, const std::string& name);

}  // namespace quav
