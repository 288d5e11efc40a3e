// The live progress line below a running step's console line. Only on a
// smart terminal (standard output a terminal, TERM set and not "dumb"): a
// ticker thread redraws one line at most four times a second, overwriting
// it in place with a carriage return and clear-to-end-of-line, cut to the
// terminal's width, and erases it when the step ends. Anywhere else it
// draws nothing, so piped output stays exactly the console lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "probe/progress_sink.h"

namespace quav {

// True when `fd` is a terminal and `term` (TERM's value; null when unset)
// is neither empty nor "dumb".
bool isSmartTerminal(int fd, const char* term);

// The line's text for `work` in a step that began at `step_started`, at
// `now`: "m:ss elapsed", then ", m:ss remaining" when the phase has a
// deadline, then the phase's counters in its own words. Characters of a
// label that a terminal would act on are shown as "?".
std::string liveLineText(const WorkSnapshot& work,
                         std::chrono::steady_clock::time_point step_started,
                         std::chrono::steady_clock::time_point now);

// `text` cut so that it fits a terminal `columns` wide without reaching the
// last column (where a terminal may wrap); unchanged when `columns` is 0 or
// less (width unknown).
std::string fitToWidth(std::string text, int columns);

class LiveLine {
 public:
  // Draws on `out` only when isSmartTerminal(consoleDescriptor(out), term).
  // On the console writer's stream a redraw never waits for the terminal.
  LiveLine(FILE* out, const char* term);
  // Erases any line still shown and stops the ticker.
  ~LiveLine();
  LiveLine(const LiveLine&) = delete;
  LiveLine& operator=(const LiveLine&) = delete;

  // What the running step publishes to; null when nothing is drawn.
  ProgressSink* sink() { return smart_ ? &sink_ : nullptr; }
  // Starts the line for a step whose console line has just been printed.
  void beginStep();
  // Erases the line; after it returns the caller may print again.
  void endStep();

 private:
  using Clock = std::chrono::steady_clock;
  void tick();
  void draw(Clock::time_point now);  // with mu_ held
  void erase();                      // with mu_ held

  FILE* out_;
  bool smart_ = false;
  ProgressSink sink_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool active_ = false;
  bool quit_ = false;
  std::string shown_;  // the text on the terminal now; empty: none
  Clock::time_point step_started_{};
  Clock::time_point next_draw_{};
  std::thread ticker_;
};

}  // namespace quav
