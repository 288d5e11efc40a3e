/*
 * Checks the status line that is redrawn in place while a step runs, from its text up to the bytes
 * a terminal receives. The pure functions are tested with tables of fixed times and widths. The
 * whole path runs executeSteps() on a pseudo-terminal: the steps report progress through
 * Runner.Live, a reader thread collects the output, and screenAfter() replays it into the lines a
 * user would see. A last test shows that output to something other than a terminal holds no live
 * line.
 */
#include "runner/live_line.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <thread>

#include "checks/cpu.h"
#include "runner/execute.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1024 * kMiB;

// Elapsed time is rounded down and remaining time up: at 0.3 s of 2 s the line says 0:00 and 0:02,
// so 0:00 remaining appears only when the deadline is reached. Past the deadline it stays at 0:00.
// Minutes do not roll over into hours, so 3725 s is 62:05.
TEST(LiveLineText, EveryKindOfStep) {
  const Clock::time_point t0 = Clock::now();
  // Turns seconds after t0 into a time point. With all times taken relative to t0, the expected
  // text does not depend on when the test runs.
  auto at = [&](double seconds) {
    return t0 + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(seconds));
  };
  // Two cases need care. The disk speed counts from Started, not from the step's start: 812 MiB in
  // 812/640 s gives 640, and a phase of zero length gives 0 instead of a division by zero. For
  // verified memory, Done adds up over repeated passes, so 38 GiB may exceed the 2 GiB held.
  struct Case {
    WorkPhase phase;
    uint64_t done = 0, errors = 0;
    double now;
    std::string expected;
  } cases[] = {
      {{}, 0, 0, 7.9, "0:07 elapsed"},
      {{}, 0, 0, 3725, "62:05 elapsed"},
      {{.Deadline = at(2)}, 0, 0, 0.3, "0:00 elapsed, 0:02 remaining"},
      {{.Deadline = at(120)}, 0, 0, 125, "2:05 elapsed, 0:00 remaining"},
      {{.Kind = WorkKind::kCPUWorkload, .Deadline = at(120)},
       12345,
       0,
       12,
       "0:12 elapsed, 1:48 remaining, 12,345 batches, 0 mismatches"},
      {{.Kind = WorkKind::kCPUWorkload, .Deadline = at(30)},
       1234567,
       2,
       29.5,
       "0:29 elapsed, 0:01 remaining, 1,234,567 batches, 2 mismatches"},
      {{.Kind = WorkKind::kMemoryPatterns,
        .Label = "Checkerboard",
        .Part = 3,
        .Parts = 6,
        .Total = 256 * kMiB},
       180 * kMiB + 5,
       0,
       1.5,
       "0:01 elapsed, pattern 3/6 Checkerboard, 180 of 256 MiB"},
      {{.Kind = WorkKind::kDiskTest,
        .Label = "write",
        .Total = 2048 * kMiB,
        .Started = at(0.25)},
       812 * kMiB,
       0,
       0.25 + 812.0 / 640,
       "0:01 elapsed, write 812/2048 MB, 640 MB/s"},
      {{.Kind = WorkKind::kDiskTest,
        .Label = "read",
        .Total = 2048 * kMiB,
        .Started = at(3)},
       0,
       0,
       3,
       "0:03 elapsed, read 0/2048 MB, 0 MB/s"},
      {{.Kind = WorkKind::kDriveRead,
        .Label = "/dev/sda",
        .Part = 1,
        .Parts = 2,
        .Total = 52},
       17,
       0,
       2,
       "0:02 elapsed, drive 1/2 /dev/sda, position 17/52"},
      // A device name must not reach the terminal as a control sequence.
      {{.Kind = WorkKind::kDriveRead,
        .Label = "/dev/\x1b[2Jsd\xc3\xa9\r",
        .Part = 2,
        .Parts = 2,
        .Total = 50},
       0,
       0,
       0,
       "0:00 elapsed, drive 2/2 /dev/?[2Jsd???, position 0/50"},
      {{.Kind = WorkKind::kMemoryHeld, .Total = 2 * kGiB},
       1280 * kMiB,
       0,
       5,
       "0:05 elapsed, held 1.2 GiB of 2.0 GiB"},
      {{.Kind = WorkKind::kMemoryVerified,
        .Total = 2 * kGiB,
        .Deadline = at(240)},
       38 * kGiB,
       0,
       40,
       "0:40 elapsed, 3:20 remaining, held 2.0 GiB, verified 38.0 GiB"},
  };
  for (const Case& c : cases) {
    WorkSnapshot work{.Phase = c.phase, .Done = c.done, .Errors = c.errors};
    EXPECT_EQ(liveLineText(work, t0, at(c.now)), c.expected);
  }
}

// A full last column can make a terminal wrap, and a carriage return would then no longer reach
// the start of the line. So the limit is columns - 1: "abcdef" is whole at 7 and cut to 5
// characters at 6. A width of zero or less means unknown and cuts nothing.
TEST(FitToWidth, StaysOffTheLastColumn) {
  struct Case {
    std::string text;
    int columns;
    std::string expected;
  } cases[] = {
      {"abcdef", 0, "abcdef"},  {"abcdef", -3, "abcdef"},
      {"abcdef", 7, "abcdef"},  {"abcdef", 6, "abcde"},
      {"abcdef", 2, "a"},       {"abcdef", 1, ""},
      {"", 5, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fitToWidth(c.text, c.columns), c.expected)
        << c.text << " in " << c.columns;
}

// A pseudo-terminal whose master side is read on a thread until the slave
// side is closed.
class Terminal {
 public:
  explicit Terminal(unsigned short columns) {
    winsize size{.ws_row = 24, .ws_col = columns};
    if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0)
      throw std::runtime_error("openpty failed");
    // Reading starts before anything is written, so a long output cannot fill the terminal's
    // buffer and block the writer. The loop ends when read() fails or returns 0, which happens
    // once the last slave descriptor is closed.
    reader_ = std::thread([this] {
      char buffer[4096];
      ssize_t n;
      while ((n = read(master_, buffer, sizeof buffer)) > 0)
        bytes_.append(buffer, static_cast<size_t>(n));
    });
  }
  // The slave has to be closed before the join, or the reader would wait forever. The master is
  // closed last because the reader is still using it.
  ~Terminal() {
    if (slave_ >= 0) close(slave_);
    if (reader_.joinable()) reader_.join();
    close(master_);
  }
  int slave() const { return slave_; }
  // Everything written to the terminal, once `out` (on the slave) is closed.
  std::string closeAndRead(FILE* out) {
    std::fclose(out);
    close(slave_);
    slave_ = -1;
    reader_.join();
    return bytes_;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::thread reader_;
  std::string bytes_;
};

// The lines a terminal `columns` wide shows after `bytes`: printable
// characters, carriage return, line feed and ESC [ K; any other control
// byte or sequence shows as "<?>" so that the test sees it.
std::vector<std::string> screenAfter(const std::string& bytes, int columns) {
  std::vector<std::string> lines(1);
  size_t row = 0, column = 0;
  auto put = [&](char c) {
    // Wraps when the next character arrives, not when the last column is filled. With 80 columns,
    // 80 characters stay on one row and the 81st starts a new one.
    if (column == static_cast<size_t>(columns)) {  // wraps
      column = 0;
      lines.resize(++row + 1);
    }
    std::string& line = lines[row];
    // After a line feed the column may lie beyond the text of the row, so the gap is filled with
    // blanks.
    if (line.size() <= column) line.resize(column + 1, ' ');
    line[column++] = c;
  };
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      // The column is kept, as a line feed alone moves straight down. The return to column 0 comes
      // from the carriage return that the terminal driver adds.
      if (++row == lines.size()) lines.emplace_back();
    } else if (bytes.compare(i, 3, "\x1b[K") == 0) {
      if (lines[row].size() > column) lines[row].resize(column);
      // Skips the other two bytes of the sequence; the loop itself steps over the third.
      i += 2;
    } else if (c >= 0x20 && c < 0x7f) {
      put(c);
    } else {
      for (char m : std::string("<?>")) put(m);
    }
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Both conditions are needed: the descriptor must be a terminal, and TERM must be set, not empty
// and not "dumb". The pipe case fails in spite of a good TERM.
TEST(LiveLine, SmartOnlyOnATerminalWithAUsefulTerm) {
  Terminal terminal(80);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  struct Case {
    int fd;
    const char* term;
    bool smart;
  } cases[] = {
      {terminal.slave(), "xterm-256color", true},
      {terminal.slave(), "linux", true},
      {terminal.slave(), "dumb", false},
      {terminal.slave(), "", false},
      {terminal.slave(), nullptr, false},
      {pipe_fds[1], "xterm", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isSmartTerminal(c.fd, c.term), c.smart)
        << c.fd << " " << (c.term ? c.term : "(unset)");
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(LiveLine, DrawsWhileAStepRunsAndLeavesOnlyTheConsole) {
  constexpr int kColumns = 80;
  Terminal terminal(kColumns);
  testing::ScopedEnv term("TERM", "xterm");
  testing::TestRun t;
  // The first step reports real work with a deadline. The second has a label longer than the
  // screen and sleeps long enough to be drawn. The third may end before anything is drawn.
  std::vector<TestStep> plan = {
      {"Timed work",
       [](Runner& r) {
         return testCPUStress(r, {.Duration = milliseconds(1000),
                                  .Workers = 1,
                                  .Progress = r.Live});
       }},
      {"Long label",
       [](Runner& r) {
         if (r.Live)
           r.Live->beginPhase({.Kind = WorkKind::kDriveRead,
                               .Label = "/dev/" + std::string(200, 'x'),
                               .Part = 1,
                               .Parts = 1,
                               .Total = 50});
         std::this_thread::sleep_for(milliseconds(600));
         return DiagnosticResult{.Status = kPass};
       }},
      {"Instant", [](Runner&) { return DiagnosticResult{.Status = kPass}; }},
  };
  // A duplicate, so that the stream and the Terminal each own a descriptor and nothing is closed
  // twice.
  FILE* out = fdopen(dup(terminal.slave()), "w");
  ASSERT_NE(out, nullptr);
  executeSteps(t.runner, plan, out);
  // The step's pointer to the live line must not outlast the call.
  EXPECT_EQ(t.runner.Live, nullptr);
  std::string bytes = terminal.closeAndRead(out);

  // This text exists just in a drawn live line, so finding it proves that one appeared during the
  // first step. The position also serves to check the order below.
  size_t remaining = bytes.find(" remaining, ");
  ASSERT_NE(remaining, std::string::npos) << bytes;
  EXPECT_NE(bytes.find(" batches, 0 mismatches"), std::string::npos);
  // Each drawn line is erased, and the next step's line follows at once.
  for (const char* next : {"[ 34%] Long label", "[ 63%] Instant"}) {
    size_t at = bytes.find(next);
    ASSERT_NE(at, std::string::npos) << next;
    EXPECT_GT(at, remaining);
    ASSERT_GE(at, 4u);
    // The four bytes right before the next console line must return to column 0 and erase to the
    // end of the line, or leftovers of the live line would show behind it.
    EXPECT_EQ(bytes.substr(at - 4, 4), "\r\x1b[K") << next;
  }
  // The long label was cut: no line ever reached the last column.
  EXPECT_NE(bytes.find("drive 1/1 /dev/xxx"), std::string::npos);
  size_t line_start = 0;
  // Splits at carriage returns as well as line feeds, because each redraw starts with one. The
  // bound includes bytes.size() so that a last piece without a terminator is checked too.
  for (size_t i = 0; i <= bytes.size(); ++i) {
    if (i < bytes.size() && bytes[i] != '\r' && bytes[i] != '\n') continue;
    std::string line = bytes.substr(line_start, i - line_start);
    // The erase sequence takes up no columns, so its 3 bytes are not counted in the width.
    if (line.size() >= 3 && line.compare(line.size() - 3, 3, "\x1b[K") == 0)
      line.resize(line.size() - 3);
    EXPECT_LT(line.size(), static_cast<size_t>(kColumns)) << line;
    line_start = i + 1;
  }
  // The replay shows what is left at the end: three console lines and no trace of a live line.
  EXPECT_EQ(screenAfter(bytes, kColumns),
            (std::vector<std::string>{"[  5%] Timed work",
                                      "[ 34%] Long label",
                                      "[ 63%] Instant"}));
}

// TERM is a good one here, so the memory stream, which is no terminal, is what turns the live line
// off. Steps then see a null Live and must cope with it.
TEST(LiveLine, PipedOutputIsOnlyTheConsoleLines) {
  testing::ScopedEnv term("TERM", "xterm");
  testing::TestRun t;
  std::vector<TestStep> plan = {
      {"Timed work", [](Runner& r) {
         EXPECT_EQ(r.Live, nullptr);
         return testCPUStress(r, {.Duration = milliseconds(400), .Workers = 1});
       }}};
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  executeSteps(t.runner, plan, out);
  std::fclose(out);
  EXPECT_EQ(std::string(buffer, size), "[  5%] Timed work\n");
  std::free(buffer);
}

}  // namespace
}  // namespace quav
