// The console as the program writes it. A terminal whose reader stops (an
// SSH session that stalls, a terminal paused with Ctrl-S) makes a write to
// it wait, for as long as the stall lasts. So no thread of the run writes to
// the console itself: it hands the text to a writer thread of its own and
// goes on. That thread writes without blocking where the descriptor allows,
// keeps a bounded backlog while the console is behind and, once the console
// reads again, carries on from the state the run is in by then.
//
// Text is handed over in chunks (what a stream flushes). A chunk that begins
// with a carriage return and holds no line feed redraws the current line in
// place (the live progress line): only the newest one matters, so it is never
// queued, and the line it drew is erased before the next line is written.
// Everything else is queued in order; when the backlog is full the oldest
// queued chunks are dropped (the run log has every line).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quav {

class ConsoleWriter {
 public:
  // How much queued text waits for a console that is behind.
  static constexpr size_t kBacklogLimit = 64 * 1024;

  // Writes to the descriptors `fds` (target i is fds[i]; they stay open and
  // remain the caller's). A terminal, FIFO or pipe is written through a
  // non-blocking descriptor of its own, a socket with non-blocking sends;
  // anything else (a file, /dev/null) as it is.
  explicit ConsoleWriter(const std::vector<int>& fds);
  // Stops the thread; what is still queued is dropped.
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Hands `text` for target `target` over; never waits for the console.
  void add(size_t target, std::string_view text);
  // A line-buffered stream whose flushed text goes to add(target, ...).
  // Owned by the writer; never closed.
  FILE* stream(size_t target);
  // The descriptor target `target` was given.
  int descriptor(size_t target) const { return targets_[target].given; }

  // Waits until everything handed over has been written, but no longer
  // than `idle` without the console taking anything and never longer than
  // `limit`. True when all was written.
  bool drain(std::chrono::milliseconds idle, std::chrono::milliseconds limit);
  // Chunks dropped so far because the backlog was full.
  size_t dropped() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Target {
    int given = -1;
    int fd = -1;          // what is written to
    bool owned = false;   // fd was opened here
    bool socket = false;  // written with send(MSG_DONTWAIT)
    bool dead = false;    // a write failed for good: nothing more goes there
    std::string live;     // the in-place line wanted; empty: none
    std::string shown;    // the in-place line on the console now
  };
  struct Chunk {
    size_t target;
    std::string text;
  };
  struct StreamCookie {
    ConsoleWriter* writer;
    size_t target;
  };
  void run();
  // The next bytes to write, with mu_ held; false when there are none.
  bool takeNext(size_t& target, std::string& bytes);
  bool idle() const;  // with mu_ held
  // Writes what it can of `bytes`; the count written, 0 when the console
  // would block, -1 when it has failed for good.
  ssize_t writeSome(const Target& target, std::string_view bytes);
  void waitWritable(const Target& target);

  std::vector<Target> targets_;
  std::vector<std::unique_ptr<StreamCookie>> cookies_;
  std::vector<FILE*> streams_;
  mutable std::mutex mu_;
  std::condition_variable wake_;     // the writer: new text, or quit
  std::condition_variable written_;  // drain: progress, or all written
  std::deque<Chunk> queue_;
  size_t queued_bytes_ = 0;
  size_t dropped_ = 0;
  bool writing_ = false;  // the writer holds bytes not yet all written
  bool quit_ = false;
  Clock::time_point last_progress_ = Clock::now();
  std::thread thread_;
};

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so
// that no file the program opens later takes its place and receives console
// text. The first thing the program does.
void openMissingStandardDescriptors();

// Makes stdout and stderr streams of one process-wide ConsoleWriter over
// descriptors 1 and 2, so that every console line of the program goes
// through it. Once, after the signal mask is set and before any other
// thread prints. Nothing changes when no thread can be started.
void startConsoleWriter();
// Drains the process-wide writer as ConsoleWriter::drain does (without
// flushing any stream); true without one.
bool drainConsole(std::chrono::milliseconds idle,
                  std::chrono::milliseconds limit);
// At the program's end: flushes stdout and stderr, then gives the console
// a moment to take what is left (a second without progress, five at most).
void finishConsole();
// The descriptor behind `stream`: the one the process-wide writer writes
// to for its streams, fileno() for any other.
int consoleDescriptor(FILE* stream);

}  // namespace quav
