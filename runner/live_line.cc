// Tested by tests/runner/live_line_test.cc.
#include "runner/live_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "probe/console.h"
#include "probe/console_writer.h"
#include "probe/readers.h"
#include "probe/text.h"

namespace quav {
namespace {

using Clock = std::chrono::steady_clock;

// Shows a status line that a background thread rewrites in place while a step runs, and draws
// nothing where the output is not a capable terminal. beginStep() arms the line, tick() redraws it
// from the sink's snapshot, and endStep() wipes it so that ordinary output can follow. `mu_`
// guards the flags and times the two threads share as well as the drawing itself, so a draw cannot
// overlap an erase.
constexpr uint64_t kMiB = 1048576;
constexpr auto kRedrawInterval = std::chrono::milliseconds(250);
// The line starts under the step's name: "[ 19%] " is seven columns.
constexpr char kIndent[] = "       ";
constexpr char kEraseLine[] = "\r\x1b[K";

// Whole seconds as "m:ss" (minutes unbounded).
std::string clockText(int64_t seconds) {
  // A deadline already passed gives a negative count, shown as "0:00".
  if (seconds < 0) seconds = 0;
  return strprintf("%lld:%02lld", static_cast<long long>(seconds / 60),
                   static_cast<long long>(seconds % 60));
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// 12345 as "12,345".
std::string groupedDigits(uint64_t value) {
  std::string digits = std::to_string(value);
  // Runs from the right, so an insertion does not shift the positions still to come: "1234567"
  // becomes "1234,567", then "1,234,567".
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

// A label from outside (a device path) must not move the cursor or change
// the terminal: only printable ASCII is kept as it is.
std::string printable(const std::string& label) {
  std::string out = label;
  for (char& c : out)
    if (c < 0x20 || c > 0x7e) c = '?';
  return out;
}

std::string workText(const WorkSnapshot& work, Clock::time_point now) {
  const WorkPhase& phase = work.Phase;
  switch (phase.Kind) {
    case WorkKind::kElapsed:
      return "";
    case WorkKind::kMemoryPatterns:
      return strprintf("pattern %d/%d %s, %llu of %llu MiB", phase.Part,
                       phase.Parts, printable(phase.Label).c_str(),
                       static_cast<unsigned long long>(work.Done / kMiB),
                       static_cast<unsigned long long>(phase.Total / kMiB));
    case WorkKind::kDiskTest: {
      double seconds = secondsBetween(phase.Started, now);
      // The average since the phase began, not the momentary speed: 536,870,912 bytes after 4
      // seconds give 512 / 4 = 128. With no time elapsed the rate is 0, which avoids a division by
      // zero.
      double rate = seconds > 0 ? static_cast<double>(work.Done) /
                                      static_cast<double>(kMiB) / seconds
                                : 0;
      return strprintf(
          "%s %llu/%llu MB, %.0f MB/s", printable(phase.Label).c_str(),
          static_cast<unsigned long long>(work.Done / kMiB),
          static_cast<unsigned long long>(phase.Total / kMiB), rate);
    }
    case WorkKind::kDriveRead:
      return strprintf("drive %d/%d %s, position %llu/%llu", phase.Part,
                       phase.Parts, printable(phase.Label).c_str(),
                       static_cast<unsigned long long>(work.Done),
                       static_cast<unsigned long long>(phase.Total));
    case WorkKind::kCPUWorkload:
      return groupedDigits(work.Done) + " batches, " +
             groupedDigits(work.Errors) + " mismatches";
    case WorkKind::kMemoryHeld:
      return "held " + humanBytes(work.Done) + " of " + humanBytes(phase.Total);
    case WorkKind::kMemoryVerified:
      return "held " + humanBytes(phase.Total) + ", verified " +
             humanBytes(work.Done);
  }
  return "";
}

// The terminal's width in columns; 0 when it cannot be told.
int terminalColumns(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace

bool isSmartTerminal(int fd, const char* term) {
  if (term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0)
    return false;
  return isatty(fd) == 1;
}

std::string liveLineText(const WorkSnapshot& work,
                         Clock::time_point step_started,
                         Clock::time_point now) {
  std::string text =
      clockText(static_cast<int64_t>(secondsBetween(step_started, now))) +
      " elapsed";
  if (work.Phase.Deadline) {
    // Rounded up, so "0:00 remaining" shows only once the time is up.
    double left = std::ceil(secondsBetween(now, *work.Phase.Deadline));
    text += ", " + clockText(static_cast<int64_t>(left)) + " remaining";
  }
  std::string counted = workText(work, now);
  if (!counted.empty()) text += ", " + counted;
  return text;
}

std::string fitToWidth(std::string text, int columns) {
  // Keeps the last column free, because a carriage return could not get back to the start of a
  // wrapped line: at 80 columns, 80 or more bytes are cut to 79. A width of 0 means unknown and
  // cuts nothing.
  if (columns > 0 && text.size() >= static_cast<size_t>(columns))
    text.resize(static_cast<size_t>(columns - 1));
  return text;
}

LiveLine::LiveLine(FILE* out, const char* term)
    : out_(out), smart_(isSmartTerminal(consoleDescriptor(out), term)) {
  if (!smart_) return;
  try {
    ticker_ = std::thread([this] { tick(); });
  } catch (...) {
    smart_ = false;  // no thread: plain lines, as on a pipe
  }
}

LiveLine::~LiveLine() {
  if (!ticker_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
    active_ = false;
    erase();
  }
  // The lock is released by now: tick() must take `mu_` again to leave its wait and see `quit_`,
  // so joining with it held would hang.
  wake_.notify_all();
  ticker_.join();
}

void LiveLine::beginStep() {
  if (!smart_) return;
  sink_.beginPhase({});
  {
    std::lock_guard<std::mutex> lock(mu_);
    step_started_ = Clock::now();
    // A step that ends within 250 ms is never drawn.
    next_draw_ = step_started_ + kRedrawInterval;
    active_ = true;
  }
  wake_.notify_all();
}

void LiveLine::endStep() {
  if (!smart_) return;
  std::lock_guard<std::mutex> lock(mu_);
  // Set under the lock, so no draw is under way and none follows. The thread needs no wake-up: its
  // timed wait runs out and it then finds `active_` false.
  active_ = false;
  erase();
}

void LiveLine::tick() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!quit_) {
    if (!active_) {
      wake_.wait(lock);
      continue;
    }
    Clock::time_point now = Clock::now();
    if (now < next_draw_) {
      wake_.wait_until(lock, next_draw_);
      continue;
    }
    draw(now);
    // Counted from this draw, not from the planned time, so a delay causes no burst of catch-up
    // draws.
    next_draw_ = now + kRedrawInterval;
  }
}

void LiveLine::draw(Clock::time_point now) {
  std::string text =
      fitToWidth(kIndent + liveLineText(sink_.snapshot(), step_started_, now),
                 terminalColumns(consoleDescriptor(out_)));
  if (text == shown_) return;
  // Writes over the old text and then erases to the end of the line, so a shorter text leaves no
  // remainder.
  std::string out = "\r" + text + "\x1b[K";
  std::fwrite(out.data(), 1, out.size(), out_);
  std::fflush(out_);
  silenceConsoleAfterFailure(out_);
  shown_ = std::move(text);
}

void LiveLine::erase() {
  // Empty means nothing is on the screen, so erasing again, as the destructor does after
  // endStep(), writes nothing.
  if (shown_.empty()) return;
  std::fputs(kEraseLine, out_);
  std::fflush(out_);
  silenceConsoleAfterFailure(out_);
  shown_.clear();
}

}  // namespace quav
