// Tested by tests/app/saved_run_test.cc.
#include "app/saved_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>

#include "app/offline.h"
#include "model/build_config.h"
#include "probe/text.h"
#include "runner/execute.h"

namespace quav {
namespace {

// Opens a saved run's four report files relative to a descriptor of their directory, checks each
// one, and fills a SavedRun from the run document among them. openSavedRun drives the steps in
// order and stops at the first error, so a caller gets either a fully checked run or none. Type
// and size are tested on the descriptors that are then passed on in the result. savedRunMismatch
// expects such a filled run and compares it with a session. Errors of system calls are built from
// errno, so they must be made straight after the call that failed.
Error systemErrorAt(const std::string& path) {
  return Error{"open " + path + ": " + std::strerror(errno)};
}

// Opens `name` in the directory `dir_fd` only once a look at the name
// (never through a link) shows a regular file with a single link within
// `max_bytes`: a device node is never opened (opening some has effects),
// nor a hard link to a file elsewhere on the system. The open itself never
// follows a link or waits on a FIFO, and must reach the file looked at.
// `checked` is set to the file's size then.
}  // namespace

Result<FileHandle> openSavedFile(int dir_fd, const char* name,
                                 const std::string& path, uint64_t max_bytes,
                                 uint64_t& checked) {
  auto refusal = [&](const struct stat& info) -> std::string {
    if (S_ISLNK(info.st_mode)) return path + " is a symbolic link";
    if (!S_ISREG(info.st_mode)) return path + " is not a regular file";
    if (info.st_nlink != 1)
      return path + " has " + std::to_string(info.st_nlink) + " links";
    if (static_cast<uint64_t>(info.st_size) > max_bytes)
      return path + " is larger than " + std::to_string(max_bytes) + " bytes";
    return "";
  };
  struct stat seen {};
  if (fstatat(dir_fd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0)
    return {.error = systemErrorAt(path)};
  if (std::string refused = refusal(seen); !refused.empty())
    return {.error = Error{refused}};
  FileHandle file(
      openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.isOpen()) {
    if (errno == ELOOP) return {.error = Error{path + " is a symbolic link"}};
    return {.error = systemErrorAt(path)};
  }
  struct stat info {};
  if (fstat(file.get(), &info) != 0) return {.error = systemErrorAt(path)};
  if (info.st_dev != seen.st_dev || info.st_ino != seen.st_ino)
    return {.error = Error{path + " was replaced while being opened"}};
  if (std::string refused = refusal(info); !refused.empty())
    return {.error = Error{refused}};
  checked = static_cast<uint64_t>(info.st_size);
  return {.value = std::move(file)};
}

namespace {

// The first `size` bytes of a file, one buffer at a time through positioned
// reads, as an input iterator for the JSON reader. Every copy reads through
// the same state.
class FileBytes {
 public:
  FileBytes(const FileHandle& file, const std::string& path, uint64_t size)
      : file_(file), path_(path), size_(size) {}

  // Bytes handed out so far: the reader has taken exactly these.
  uint64_t consumed() const { return consumed_; }
  const Error& error() const { return error_; }

  bool atEnd() {
    if (at_ < length_) return false;
    if (loaded_ >= size_ || error_) return true;
    const size_t want = static_cast<size_t>(
        std::min<uint64_t>(sizeof buffer_, size_ - loaded_));
    ReadOutcome read = readAt(file_, path_, buffer_, want, loaded_);
    if (read.error) error_ = read.error;
    // A file that ends early ends the document there.
    if (read.Bytes == 0) {
      size_ = loaded_;
      return true;
    }
    loaded_ += read.Bytes;
    at_ = 0;
    length_ = read.Bytes;
    return false;
  }
  char current() const { return buffer_[at_]; }
  void advance() {
    ++at_;
    ++consumed_;
  }

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;
    Iterator() = default;
    explicit Iterator(FileBytes* source) : source_(source) {}
    reference operator*() const {
      value_ = source_->current();
      return value_;
    }
    Iterator& operator++() {
      source_->advance();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    // Only the end is ever compared with: an iterator is at the end when
    // its source has nothing more.
    bool operator==(const Iterator& other) const {
      return done() == other.done();
    }

   private:
    bool done() const { return source_ == nullptr || source_->atEnd(); }
    FileBytes* source_ = nullptr;
    mutable char value_ = 0;
  };

 private:
  const FileHandle& file_;
  const std::string& path_;
  uint64_t size_;
  uint64_t loaded_ = 0;  // file offset of the byte after the buffer
  uint64_t consumed_ = 0;
  size_t at_ = 0, length_ = 0;
  Error error_{};
  char buffer_[65536];
};

// Follows the JSON reader's events, keeping the wanted top-level members
// and, for an object or array among them, where its text lies in the file.
class MemberEvents : public JsonEvents {
 public:
  struct Span {
    std::string key;
    uint64_t begin = 0, end = 0;  // [begin, end) in the file
    int depth = 0;                // deepest nesting inside it
  };

  MemberEvents(const FileBytes& bytes, const std::vector<std::string>& wanted,
               uint64_t max_member_bytes)
      : bytes_(bytes),
        wanted_(wanted.begin(), wanted.end()),
        max_bytes_(max_member_bytes) {}

  std::map<std::string, TopLevelMember> found;
  std::vector<Span> spans;

  bool null() override { return scalar(Value::Kind::Null, nullptr); }
  bool boolean(bool value) override { return scalar(Value::Kind::Bool, value); }
  bool number_integer(number_integer_t value) override {
    return scalar(Value::Kind::Int, value);
  }
  bool number_unsigned(number_unsigned_t value) override {
    return scalar(Value::Kind::Uint, value);
  }
  bool number_float(number_float_t value, const string_t&) override {
    return scalar(Value::Kind::Float, value);
  }
  bool string(string_t& value) override {
    if (depth_ != 1 || current_.empty()) return scalar(Value::Kind::String, "");
    const bool fits = value.size() <= max_bytes_;
    return keep(Value::Kind::String, fits ? Value(std::move(value)) : Value(),
                fits);
  }
  bool binary(binary_t&) override { return scalar(Value::Kind::Null, nullptr); }
  bool start_object(std::size_t) override { return open(Value::Kind::Map); }
  bool start_array(std::size_t) override { return open(Value::Kind::List); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    current_.clear();
    if (!wanted_.contains(name)) return true;
    if (found.contains(name)) {
      error = Error{quav::quoted(name) + " given twice"};
      return false;
    }
    current_ = name;
    return true;
  }

 private:
  bool scalar(Value::Kind kind, Value value) {
    if (depth_ == 0) return notAnObject();
    if (depth_ != 1 || current_.empty()) return true;
    return keep(kind, std::move(value), true);
  }
  bool keep(Value::Kind kind, Value value, bool kept) {
    found[current_] = {.Kind = kind, .Kept = kept, .Content = std::move(value)};
    current_.clear();
    return true;
  }
  bool open(Value::Kind kind) {
    if (depth_ == 0 && kind != Value::Kind::Map) return notAnObject();
    ++depth_;
    if (depth_ == 2 && !current_.empty()) {
      // The reader has just taken the opening bracket.
      spans.push_back({.key = current_, .begin = bytes_.consumed() - 1});
      found[current_] = {.Kind = kind};
      current_.clear();
      in_span_ = true;
    }
    if (in_span_) spans.back().depth = std::max(spans.back().depth, depth_ - 1);
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1 && in_span_) {
      spans.back().end = bytes_.consumed();
      in_span_ = false;
    }
    return true;
  }
  bool notAnObject() {
    error = Error{"not a JSON object"};
    return false;
  }

  const FileBytes& bytes_;
  std::set<std::string, std::less<>> wanted_;
  uint64_t max_bytes_;
  int depth_ = 0;
  std::string current_;  // the wanted key whose value comes next
  bool in_span_ = false;
};

// Fills the run's facts from the run document; an error unless it is a
// JSON object with this product's name and the members an upload needs.
Error readRunDocument(const FileHandle& file, const std::string& path,
                      uint64_t size, SavedRun& run) {
  struct Member {
    const char* key;
    std::string* target;
  };
  const Member members[] = {{"mode", &run.ScanType},
                            {"session_code", &run.SessionCode},
                            {"computer_name", &run.ComputerName},
                            {"overall_status", &run.OverallStatus},
                            {"service_conclusion", &run.ServiceConclusion}};
  std::vector<std::string> wanted = {"product_name", "results"};
  for (const Member& member : members) wanted.emplace_back(member.key);
  auto doc = readTopLevelMembers(file, path, size, wanted);
  if (doc.error) return doc.error;
  auto text = [&](const char* key) -> const std::string* {
    auto found = doc.value.find(key);
    if (found == doc.value.end() || found->second.Kind != Value::Kind::String ||
        !found->second.Kept)
      return nullptr;
    return &found->second.Content.asString();
  };
  const std::string* product = text("product_name");
  if (!product || *product != kProductName)
    return Error{"no \"product_name\" of this program"};
  for (const Member& member : members) {
    const std::string* value = text(member.key);
    if (!value) return Error{std::string("no text \"") + member.key + "\""};
    *member.target = *value;
  }
  auto results = doc.value.find("results");
  if (results == doc.value.end() ||
      !(results->second.Kind == Value::Kind::List ||
        results->second.Kind == Value::Kind::Null))
    return Error{"no \"results\" list"};
  return {};
}

}  // namespace

bool streamJson(const FileHandle& file, const std::string& path, uint64_t size,
                nlohmann::json_sax<nlohmann::json>& events, Error& read_error) {
  FileBytes bytes(file, path, size);
  bool whole = false;
  try {
    whole = nlohmann::json::sax_parse(FileBytes::Iterator(&bytes),
                                      FileBytes::Iterator(), &events);
  } catch (const std::bad_alloc&) {
    read_error = Error{"out of memory"};
    return false;
  }
  if (bytes.error()) {
    read_error = bytes.error();
    return false;
  }
  return whole;
}

Result<std::map<std::string, TopLevelMember>> readTopLevelMembers(
    const FileHandle& file, const std::string& path, uint64_t size,
    const std::vector<std::string>& wanted, uint64_t max_member_bytes) {
  FileBytes bytes(file, path, size);
  MemberEvents events(bytes, wanted, max_member_bytes);
  try {
    const bool whole = nlohmann::json::sax_parse(
        FileBytes::Iterator(&bytes), FileBytes::Iterator(), &events);
    if (bytes.error()) return {.error = bytes.error()};
    if (!whole) return {.error = events.error};
  } catch (const std::bad_alloc&) {
    return {.error = Error{"out of memory"}};
  }
  for (const MemberEvents::Span& span : events.spans) {
    if (span.end - span.begin > max_member_bytes ||
        span.depth > kMaxKeptMemberDepth)
      continue;
    std::string text(static_cast<size_t>(span.end - span.begin), '\0');
    ReadOutcome read = readAt(file, path, text.data(), text.size(), span.begin);
    if (read.error) return {.error = read.error};
    nlohmann::json member = nlohmann::json::parse(
        text.begin(), text.begin() + static_cast<std::ptrdiff_t>(read.Bytes),
        nullptr, /*allow_exceptions=*/false);
    // The file changed under the reader: the member is left out.
    if (member.is_discarded()) continue;
    TopLevelMember& kept = events.found[span.key];
    kept.Content = Value::fromJson(member);
    kept.Kept = true;
  }
  return {.value = std::move(events.found)};
}

Result<SavedRun> openSavedRun(const std::string& dir, uint64_t max_bytes) {
  SavedRun run{.Dir = dir};
  FileHandle dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.isOpen()) return {.error = systemErrorAt(dir)};
  for (size_t i = 0; i < kSavedReportNames.size(); ++i) {
    run.Paths[i] = dir + "/" + kSavedReportNames[i];
    Result<FileHandle> file =
        openSavedFile(dir_fd.get(), kSavedReportNames[i], run.Paths[i],
                      max_bytes, run.Sizes[i]);
    if (file.error) return {.error = file.error};
    run.Files[i] = std::move(file.value);
  }
  const std::string& raw_path = run.Paths[2];
  if (Error error = readRunDocument(run.Files[2], raw_path, run.Sizes[2], run))
    return {.error = error.message.starts_with("read " + raw_path)
                         ? error
                         : wrap(raw_path + " is not a run document", error)};
  return {.value = std::move(run)};
}

std::string savedRunMismatch(const SavedRun& run, const SessionConfig& config,
                             const std::string& code) {
  if (!config.UploadReports)
    return "session " + code + " does not take report uploads";
  if (planName(config.ScanType) != planName(run.ScanType))
    return "session " + code + " asks for scan mode " +
           quav::quoted(config.ScanType) + ", the saved run used " +
           quav::quoted(run.ScanType);
  if (run.SessionCode != kOfflineSessionCode && run.SessionCode != code)
    return "the saved run was made for session " +
           quav::quoted(run.SessionCode);
  return "";
}

}  // namespace quav
