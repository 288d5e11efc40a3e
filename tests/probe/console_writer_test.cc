#include "probe/console_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

namespace quav {
namespace {

using std::chrono::milliseconds;

constexpr char kErase[] = "\r\x1b[K";

// A terminal whose reader the test controls: nothing is read until read()
// is called, and output can be paused as Ctrl-S does.
class Terminal {
 public:
  Terminal() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty failed");
    termios settings{};
    tcgetattr(slave_, &settings);
    cfmakeraw(&settings);  // bytes as written, no "\r\n" for "\n"
    tcsetattr(slave_, TCSANOW, &settings);
  }
  ~Terminal() {
    close(slave_);
    close(master_);
  }
  int slave() const { return slave_; }
  // The tty stopped and started as Ctrl-S and Ctrl-Q do, but at once: a
  // Ctrl-S written to the master reaches the line discipline only some
  // time later (under emulation and load, after the next redraw).
  void pause() { tcflow(slave_, TCOOFF); }
  void resume() { tcflow(slave_, TCOON); }
  // Everything that arrives until nothing more comes for `quiet`.
  std::string read(milliseconds quiet = milliseconds(500)) {
    std::string bytes;
    char buffer[4096];
    pollfd p{.fd = master_, .events = POLLIN, .revents = 0};
    while (poll(&p, 1, static_cast<int>(quiet.count())) > 0) {
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
  }

 private:
  int master_ = -1, slave_ = -1;
};

// Runs `work` and tells whether it returned within `limit`; work that
// blocks is left behind (the terminal is resumed afterwards, so it ends).
bool returnsWithin(const std::function<void()>& work, milliseconds limit,
                   std::future<void>& done) {
  done = std::async(std::launch::async, work);
  return done.wait_for(limit) == std::future_status::ready;
}

TEST(ConsoleWriter, APausedTerminalHoldsNoOneUpAndResumesWithTheCurrentState) {
  Terminal terminal;
  ConsoleWriter console({terminal.slave()});
  terminal.pause();
  // Far more than the terminal's buffers and the backlog hold: each step
  // line once, the live line redrawn in between.
  constexpr int kSteps = 20000;
  const std::string now_running = "\r       now running\x1b[K";
  std::future<void> done;
  bool returned = returnsWithin(
      [&] {
        for (int step = 1; step <= kSteps; ++step) {
          for (int redraw = 0; redraw < 5; ++redraw)
            console.add(0, "\r       0:0" + std::to_string(redraw) +
                               " elapsed, step " + std::to_string(step) +
                               "\x1b[K");
          console.add(0, kErase);
          console.add(0, "[" + std::to_string(step) + "] step line\n");
        }
        console.add(0, now_running);
      },
      milliseconds(5000), done);
  EXPECT_TRUE(returned) << "a console write waited for the terminal";
  EXPECT_FALSE(console.drain(milliseconds(300), milliseconds(2000)));
  EXPECT_GT(console.dropped(), 0u);

  terminal.resume();
  std::string bytes;
  for (int i = 0; i < 20 && !bytes.ends_with(now_running); ++i)
    bytes += terminal.read();
  done.wait();
  EXPECT_TRUE(console.drain(milliseconds(1000), milliseconds(5000)));
  // Lines gave way, but the newest and the live line as it is now came
  // through, the live line last.
  size_t lines = 0;
  for (size_t at = 0;
       (at = bytes.find("] step line\n", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_LT(lines, static_cast<size_t>(kSteps));
  EXPECT_NE(bytes.find("[20000] step line\n"), std::string::npos);
  EXPECT_TRUE(bytes.ends_with(now_running));
  // A line never lands behind a live line still shown.
  for (size_t at = bytes.find('['); at != std::string::npos;
       at = bytes.find('[', at + 1)) {
    // An escape sequence's bracket, or a line at the start of a line.
    if (at < 4 || bytes[at - 1] == '\x1b' || bytes[at - 1] == '\n') continue;
    EXPECT_EQ(bytes.substr(at - 4, 4), kErase) << at;
  }
}

TEST(ConsoleWriter, ErasesTheLiveLineBeforeALineAndDrawsOnlyTheNewest) {
  Terminal terminal;
  ConsoleWriter console({terminal.slave(), terminal.slave()});
  console.add(0, "[  5%] Timed work\n");
  ASSERT_TRUE(console.drain(milliseconds(1000), milliseconds(5000)));
  console.add(0, "\r       0:01 elapsed\x1b[K");
  ASSERT_TRUE(console.drain(milliseconds(1000), milliseconds(5000)));
  terminal.pause();
  console.add(0, "\r       0:02 elapsed\x1b[K");
  console.add(0, "\r       0:03 elapsed\x1b[K");
  console.add(0, "\r       0:04 elapsed\x1b[K");
  std::fputs("Report upload failed: refused\n", console.stream(1));
  std::fputs("[ 40%] Next\n", console.stream(0));
  terminal.resume();
  ASSERT_TRUE(console.drain(milliseconds(1000), milliseconds(5000)));
  std::string bytes = terminal.read();
  // One redraw of those made while the terminal was stopped may come
  // through: the one under way when it stopped, or (on a slow machine,
  // where the writer wakes after both) the newer of the two. Never both.
  EXPECT_TRUE(
      bytes.starts_with("[  5%] Timed work\n\r       0:01 elapsed\x1b[K"))
      << bytes;
  EXPECT_FALSE(bytes.find("0:02") != std::string::npos &&
               bytes.find("0:03") != std::string::npos)
      << bytes;
  EXPECT_NE(bytes.find("\r\x1b[KReport upload failed: refused\n[ 40%] Next\n"),
            std::string::npos)
      << bytes;
  EXPECT_TRUE(bytes.ends_with("\n\r       0:04 elapsed\x1b[K")) << bytes;
}

TEST(ConsoleWriter, AConsoleThatIsGoneOrClosedIsLeftAlone) {
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  ConsoleWriter console({fds[1], 1000});  // a pipe without reader, no file
  console.add(0, "[  5%] first step\n");
  console.add(1, "Error: nowhere\n");
  EXPECT_TRUE(console.drain(milliseconds(1000), milliseconds(5000)));
  console.add(0, "[ 10%] second step\n");
  EXPECT_TRUE(console.drain(milliseconds(1000), milliseconds(5000)));
  close(fds[1]);
}

}  // namespace
}  // namespace quav
