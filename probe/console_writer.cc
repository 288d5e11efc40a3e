// Tested by tests/probe/console_writer_test.cc and the end-to-end tests.
#include "probe/console_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace quav {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kEraseLine[] = "\r\x1b[K";
// How long the writer waits for a console that takes nothing before it
// looks again (and whether it is told to quit).
constexpr milliseconds kPollInterval{100};
// A stopped terminal (XOFF) refuses writes yet polls as writable: the
// writer then pauses this long between attempts.
constexpr milliseconds kRetryPause{20};

std::atomic<ConsoleWriter*> g_console{nullptr};

// A descriptor of our own on what `fd` names, opened non-blocking: the
// flag then does not reach the open file the shell and the terminal's other
// programs share. -1 when it cannot be opened (a pipe whose reader is gone).
int openNonBlocking(int fd) {
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  return open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool inPlaceLine(std::string_view text) {
  return !text.empty() && text.front() == '\r' &&
         text.find('\n') == std::string_view::npos;
}

}  // namespace

ConsoleWriter::ConsoleWriter(const std::vector<int>& fds) {
  for (int fd : fds) {
    Target target{.given = fd, .fd = fd};
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) {
      target.dead = true;
    } else if (S_ISSOCK(info.st_mode)) {
      target.socket = true;
    } else if (S_ISFIFO(info.st_mode) ||
               (S_ISCHR(info.st_mode) && isatty(fd) == 1)) {
      int own = openNonBlocking(fd);
      if (own >= 0) target.fd = own, target.owned = true;
    }
    targets_.push_back(std::move(target));
  }
  static const cookie_io_functions_t kFunctions = {
      .read = nullptr,
      .write = [](void* cookie, const char* data, size_t size) -> ssize_t {
        auto* stream = static_cast<StreamCookie*>(cookie);
        stream->writer->add(stream->target, std::string_view(data, size));
        return static_cast<ssize_t>(size);
      },
      .seek = nullptr,
      .close = nullptr};
  for (size_t i = 0; i < targets_.size(); ++i) {
    cookies_.push_back(std::make_unique<StreamCookie>(StreamCookie{this, i}));
    FILE* stream = fopencookie(cookies_.back().get(), "w", kFunctions);
    if (stream != nullptr) setvbuf(stream, nullptr, _IOLBF, 0);
    streams_.push_back(stream);
  }
  thread_ = std::thread([this] { run(); });
}

ConsoleWriter::~ConsoleWriter() {
  for (FILE* stream : streams_)
    if (stream != nullptr) std::fclose(stream);
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  wake_.notify_all();
  thread_.join();
  for (const Target& target : targets_)
    if (target.owned) close(target.fd);
}

FILE* ConsoleWriter::stream(size_t target) { return streams_[target]; }

void ConsoleWriter::add(size_t target, std::string_view text) {
  if (text.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Target& to = targets_[target];
    if (to.dead) return;
    if (inPlaceLine(text)) {
      to.live = text == kEraseLine ? "" : std::string(text);
    } else {
      queue_.push_back({target, std::string(text)});
      queued_bytes_ += text.size();
      while (queued_bytes_ > kBacklogLimit && queue_.size() > 1) {
        queued_bytes_ -= queue_.front().text.size();
        queue_.pop_front();
        ++dropped_;
      }
    }
  }
  wake_.notify_one();
}

size_t ConsoleWriter::dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

bool ConsoleWriter::takeNext(size_t& target, std::string& bytes) {
  if (!queue_.empty()) {
    // A line must not be written behind an in-place line still shown.
    for (size_t i = 0; i < targets_.size(); ++i) {
      if (targets_[i].dead || targets_[i].shown.empty()) continue;
      targets_[i].shown.clear();
      target = i;
      bytes = kEraseLine;
      return true;
    }
    Chunk chunk = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= chunk.text.size();
    target = chunk.target;
    bytes = std::move(chunk.text);
    return true;
  }
  for (size_t i = 0; i < targets_.size(); ++i) {
    Target& to = targets_[i];
    if (to.dead || to.live == to.shown) continue;
    bytes = to.live.empty() ? kEraseLine : to.live;
    to.shown = to.live;
    target = i;
    return true;
  }
  return false;
}

bool ConsoleWriter::idle() const {
  if (!queue_.empty() || writing_) return false;
  for (const Target& target : targets_)
    if (!target.dead && target.live != target.shown) return false;
  return true;
}

ssize_t ConsoleWriter::writeSome(const Target& target, std::string_view bytes) {
  ssize_t n = target.socket ? send(target.fd, bytes.data(), bytes.size(),
                                   MSG_DONTWAIT | MSG_NOSIGNAL)
                            : write(target.fd, bytes.data(), bytes.size());
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return -1;
}

void ConsoleWriter::waitWritable(const Target& target) {
  pollfd p{.fd = target.fd, .events = POLLOUT, .revents = 0};
  const Clock::time_point start = Clock::now();
  poll(&p, 1, static_cast<int>(kPollInterval.count()));
  if (Clock::now() - start < kRetryPause)
    std::this_thread::sleep_for(kRetryPause);
}

void ConsoleWriter::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!quit_) {
    size_t target = 0;
    std::string bytes;
    if (!takeNext(target, bytes)) {
      written_.notify_all();
      wake_.wait(lock);
      continue;
    }
    writing_ = true;
    // The descriptor and kind of a target never change after construction,
    // so they are read without the lock.
    const Target& to = targets_[target];
    size_t done = 0;
    while (done < bytes.size() && !quit_) {
      lock.unlock();
      ssize_t n = writeSome(to, std::string_view(bytes).substr(done));
      if (n == 0) waitWritable(to);
      lock.lock();
      if (n < 0) {
        // The reader is gone (EPIPE, a hung-up terminal): nothing more goes
        // there, and the run goes on without it.
        targets_[target].dead = true;
        for (auto it = queue_.begin(); it != queue_.end();)
          if (it->target == target) {
            queued_bytes_ -= it->text.size();
            it = queue_.erase(it);
          } else {
            ++it;
          }
        break;
      }
      if (n > 0) {
        done += static_cast<size_t>(n);
        last_progress_ = Clock::now();
        written_.notify_all();
      }
    }
    writing_ = false;
  }
}

bool ConsoleWriter::drain(milliseconds idle_limit, milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  const Clock::time_point start = Clock::now();
  while (!idle()) {
    const Clock::time_point now = Clock::now();
    if (now - start >= limit) return false;
    if (now - std::max(start, last_progress_) >= idle_limit) return false;
    written_.wait_for(lock, milliseconds(20));
  }
  return true;
}

void openMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor: this one, as those below it are open.
    int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

void startConsoleWriter() {
  if (g_console.load() != nullptr) return;
  ConsoleWriter* console = nullptr;
  try {
    // Never freed: the thread may be waiting on the console as the process
    // exits.
    console = new ConsoleWriter({STDOUT_FILENO, STDERR_FILENO});
  } catch (...) {
    return;  // no thread: the streams stay as they are
  }
  if (console->stream(0) == nullptr || console->stream(1) == nullptr) return;
  std::fflush(stdout);
  std::fflush(stderr);
  stdout = console->stream(0);
  stderr = console->stream(1);
  g_console.store(console);
}

bool drainConsole(milliseconds idle, milliseconds limit) {
  ConsoleWriter* console = g_console.load();
  return console == nullptr || console->drain(idle, limit);
}

void finishConsole() {
  std::fflush(stdout);
  std::fflush(stderr);
  drainConsole(milliseconds(1000), milliseconds(5000));
}

int consoleDescriptor(FILE* stream) {
  ConsoleWriter* console = g_console.load();
  if (console != nullptr)
    for (size_t i = 0; i < 2; ++i)
      if (stream == console->stream(i)) return console->descriptor(i);
  return fileno(stream);
}

}  // namespace quav
