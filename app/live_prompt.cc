// Tested by tests/e2e/live_prompt_e2e.cc (through pseudo-terminals) and
// tests/app/live_words_test.cc (its words).
#include "app/live_prompt.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/live_words.h"
#include "app/offline.h"
#include "model/session_code.h"
#include "probe/command.h"
#include "probe/console_writer.h"
#include "probe/host.h"
#include "probe/processes.h"
#include "probe/text.h"

namespace quav {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often the network state is looked at while the prompt waits.
constexpr milliseconds kTick{250};
// What is kept of a session run's output to tell why it did not start.
constexpr size_t kOutputKept = 256 * 1024;
constexpr char kRule[] =
    "==============================================================";

// At most `limit` bytes of the file at `path`; `present` says whether it
// could be opened.
std::string readSmall(const std::string& path, size_t limit, bool& present) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  present = fd >= 0;
  if (fd < 0) return text;
  char buffer[4096];
  while (text.size() < limit) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (text.size() > limit) text.resize(limit);
  return text;
}

std::string firstWord(const std::string& path) {
  bool present = false;
  std::vector<std::string> words = fields(readSmall(path, 256, present));
  return words.empty() ? "" : words[0];
}

// Writes `text` to the host path `path` through a file beside it, so that a
// reader sees the old content or the new, never a part.
bool writeAtomically(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  int fd = open(temporary.c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool written =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  written = close(fd) == 0 && written;
  if (written && rename(temporary.c_str(), path.c_str()) == 0) return true;
  unlink(temporary.c_str());
  return false;
}

std::string utcNow(const char* format) {
  time_t now = time(nullptr);
  tm parts{};
  gmtime_r(&now, &parts);
  char text[64];
  strftime(text, sizeof text, format, &parts);
  return text;
}

// The program a child runs: `wanted`, or this program itself.
std::string programPath(const std::string& wanted) {
  if (!wanted.empty()) return wanted;
  std::error_code error;
  std::filesystem::path self =
      std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? "/proc/self/exe" : self.string();
}

// Starts `argv` as a tool of ours (see forkTool) with the signals as a
// fresh program has them. The child's standard descriptors are `in`, `out`
// and `err`, or, when `terminal` is not empty, that terminal as its
// controlling one in a session of its own. -1 when it cannot start.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err,
            const std::string& terminal = "") {
  std::vector<char*> pointers;
  for (const std::string& word : argv)
    pointers.push_back(const_cast<char*>(word.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = forkTool();
  if (pid != 0) return pid;
  // The child: only async-signal-safe calls until exec.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
  // Not a session of its own with the terminal as its controlling one:
  // when such a session's leader ends, the kernel hangs up a serial port or
  // a console (not a pseudo-terminal), and the prompt could no longer read
  // or write it.
  setpgid(0, 0);
  if (!terminal.empty()) {
    int fd = open(terminal.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) _exit(127);
    in = out = err = fd;
  }
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  execv(pointers[0], pointers.data());
  _exit(127);
}

// The exit code as a shell gives it: 128 + the signal's number for a child
// a signal ended.
int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// Waits for `pid` at most `limit`, then kills its group; its exit code.
int waitLimited(pid_t pid, milliseconds limit) {
  const Clock::time_point end = Clock::now() + limit;
  int status = 0;
  while (true) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return 1;
    if (Clock::now() >= end) {
      sendSignal(-pid, SIGKILL);
      sendSignal(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  forgetTool(pid);
  return exitCode(status);
}

struct Terminal {
  std::string Path;
  bool Serial = false;
  int Fd = -1;
  termios Saved{};
  bool HasSaved = false;
  bool Gone = false;  // hung up: no longer read
  std::unique_ptr<ConsoleWriter> Out;
  LineEditor Editor;
};

// No line discipline of the kernel's: the prompt reads key by key, echoes
// and edits the line itself. Output processing (\n as \r\n) stays.
void keyByKey(const Terminal& t) {
  if (!t.HasSaved) return;
  termios mode = t.Saved;
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
  mode.c_iflag &= ~static_cast<tcflag_t>(IXON);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  tcsetattr(t.Fd, TCSANOW, &mode);
}

void restoreMode(const Terminal& t) {
  if (t.HasSaved) tcsetattr(t.Fd, TCSANOW, &t.Saved);
}

// Everything that is waiting on the terminal, dropped.
void dropInput(Terminal& t) {
  if (t.Gone) return;
  if (t.HasSaved) tcflush(t.Fd, TCIFLUSH);
  char buffer[256];
  ssize_t n = 0;
  while ((n = read(t.Fd, buffer, sizeof buffer)) > 0) {
  }
  if (n == 0 || (errno != EAGAIN && errno != EINTR)) t.Gone = true;
}

class LivePrompt {
 public:
  LivePrompt(const Options& options, const MainHost& host)
      : options_(options),
        host_(host),
        output_(options.Output),
        medium_(options.BootMedium),
        mode_(options.Mode),
        pending_(options.Code) {
    if (!pending_.empty()) pending_ = normalizeCode(pending_).value;
  }
  ~LivePrompt() {
    for (Terminal& t : terminals_) {
      if (t.Out) t.Out->drain(milliseconds(1000), milliseconds(5000));
      restoreMode(t);
      t.Out.reset();
      if (t.Fd >= 0) close(t.Fd);
    }
  }
  int run();

 private:
  enum class Action {
    kNone,
    kRedraw,
    kOnline,
    kOffline,
    kRetry,
    kWifi,
    kStickFound
  };
  bool openTerminals();
  void say(const std::string& text);
  void debug(const std::string& text);
  void show(Terminal& t, const std::string& text) { t.Out->add(0, text); }
  std::string screen() const;
  std::string stickLine() const;
  std::string keyboardLine() const;
  // The active keyboard layout's name ("us" when none is set).
  std::string layout() const;
  void drawAll();
  bool readNetwork();
  // True when the stick's state file changed.
  bool readStick();
  // What the init found once it looked for the stick: where the reports
  // go, the stick's disk, the code and mode set on it.
  void takeStick();
  bool stickOk() const { return stick_state_.State == "ok"; }
  // While the init still looks for the stick, nothing can run yet.
  bool looking() const { return stick_state_.State == "looking"; }
  Action answer(const std::string& typed);
  Action keyboard(const std::string& name);
  bool setClock(const std::string& when);
  Action waitForAnswer();
  void runWifi(size_t from);
  // True when the run took place (its folder is kept); false when the
  // session never started.
  bool runSession(bool online, const std::string& code);
  void forwardOutput(std::string& partial, std::string& kept, bool all);
  int finish(const char* kind, const std::string& folder, bool online);

  const Options& options_;
  const MainHost& host_;
  std::vector<Terminal> terminals_;
  NetworkState network_;
  StickState stick_state_;
  std::string output_, medium_, mode_;
  std::string
      pending_;  // a code given at start or typed, waiting for a network
  bool typed_pending_ = false;    // pending_ was typed (not given at start)
  bool offline_pending_ = false;  // "offline" typed before the stick was found
  int wifi_pending_ = -1;  // the terminal that typed "wifi" before it was found
  std::string layout_;     // the layout the typing so far was read in
  std::string code_;       // the code to run next
  std::string retry_code_;           // the code that did not start
  std::vector<std::string> reason_;  // why the last session did not start
  std::string note_;                 // the answer to the last line typed
  bool ask_clock_ = false;
  bool confirmed_loss_ = false;
  bool shown_ = false;
};

bool LivePrompt::openTerminals() {
  std::vector<std::pair<std::string, bool>> wanted;
  for (const std::string& path : options_.Positional)
    wanted.push_back({path, false});
  if (!options_.Serial.empty()) wanted.push_back({options_.Serial, true});
  for (const auto& [path, serial] : wanted) {
    Terminal t;
    t.Path = path;
    t.Serial = serial;
    t.Fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (t.Fd < 0) {
      std::fprintf(host_.err, "Cannot open terminal %s: %s\n",
                   consoleSafe(path).c_str(),
                   consoleSafe(strerror(errno)).c_str());
      continue;
    }
    t.HasSaved = tcgetattr(t.Fd, &t.Saved) == 0;
    keyByKey(t);
    t.Out = std::make_unique<ConsoleWriter>(std::vector<int>{t.Fd});
    terminals_.push_back(std::move(t));
  }
  return !terminals_.empty();
}

void LivePrompt::say(const std::string& text) {
  for (Terminal& t : terminals_) show(t, text + "\n");
}

void LivePrompt::debug(const std::string& text) {
  for (Terminal& t : terminals_)
    if (t.Serial) show(t, text + "\n");
}

std::string LivePrompt::stickLine() const {
  std::string line;
  if (looking())
    return "Reports: looking for the stick this system was started from...";
  if (stick_state_.State == "bench" && !options_.Bench.empty())
    return "Reports: kept on the bench at " + consoleSafe(options_.Bench) +
           " (this PC has no stick).";
  if (stick_state_.State == "ok")
    line = "Reports: saved on the stick (partition QUAVREPORTS).";
  else if (stick_state_.State == "full")
    line =
        "Reports: the stick's QUAVREPORTS partition is full (1 MiB needed): "
        "reports stay in memory.";
  else if (stick_state_.State == "read-only")
    line =
        "Reports: the stick's QUAVREPORTS partition cannot be written: "
        "reports stay in memory.";
  else
    line =
        "Reports: the stick has no QUAVREPORTS partition: reports stay in "
        "memory.";
  if (!options_.Bench.empty())
    line += "\n   Every run's reports also go to the bench at " +
            consoleSafe(options_.Bench) + ".";
  return line;
}

std::string LivePrompt::layout() const {
  std::string name = firstWord(hostPath(kKeymapFile));
  return keymapName(name) ? name : "us";
}

std::string LivePrompt::keyboardLine() const {
  struct stat info {};
  if (stat(hostPath(kKeymapDir).c_str(), &info) != 0) return "";
  if (looking())
    return "Keyboard: " + layout() +
           " until the stick's settings are read (another: keyboard NAME )";
  return "Keyboard: " + layout() +
         " (another layout: type  keyboard NAME , e.g.  keyboard fr )";
}

std::string LivePrompt::screen() const {
  std::string s = "\n" + std::string(kRule) + "\n QUAV Diagnostics\n";
  s += " Date and time (UTC): " + utcNow("%Y-%m-%d %H:%M") + "\n";
  if (!ask_clock_) s += "   Wrong? Type:  date YYYY-MM-DD HH:MM   (UTC)\n";
  for (const std::string& line : networkLines(network_)) s += " " + line + "\n";
  s += " " + stickLine() + "\n";
  if (std::string line = keyboardLine(); !line.empty()) s += " " + line + "\n";
  if (network_.Known && !network_.connected()) {
    s += " To reach the server: plug in a network cable or a USB-Ethernet\n";
    s += " adapter, tether a phone over USB, or type  wifi  to join Wi-Fi.\n";
    if (stickOk())
      s += " Or type  offline  to run the checks without a server (the\n"
           " reports stay on the stick).\n";
    else
      s += " Or type  offline  to run the checks without a server, or  retry\n"
           " to look at the stick again.\n";
  }
  if (!pending_.empty())
    s += " Session " + pending_ +
         (looking() ? " starts once the stick is found and the network is up.\n"
                    : " starts once the network is up.\n");
  if (offline_pending_)
    s += " The offline run starts once the stick is found.\n";
  if (wifi_pending_ >= 0) s += " Wi-Fi is set up once the stick is found.\n";
  if (!reason_.empty()) {
    s += "\n";
    for (const std::string& line : reason_) s += " " + line + "\n";
  }
  if (!note_.empty()) s += "\n " + note_ + "\n";
  s += "\n";
  if (ask_clock_)
    s += " Type today's date and time (UTC) as YYYY-MM-DD HH:MM\n"
         " Date and time: ";
  else
    s += " Waiting for the session code: 5 letters or digits (e.g. AB12C).\n"
         " Session code: ";
  return s;
}

void LivePrompt::drawAll() {
  if (!shown_) {
    shown_ = true;
    // The boot's time to the prompt, for the developer, once per boot, on a
    // line of its own just before the first screen.
    const std::string marker = hostPath(kPromptShownFile);
    if (access(marker.c_str(), F_OK) != 0) {
      bool present = false;
      std::vector<std::string> uptime =
          fields(readSmall(hostPath("/proc/uptime"), 256, present));
      debug("Boot to prompt: " +
            (uptime.empty() ? std::string("?") : consoleSafe(uptime[0])) +
            " s");
      writeAtomically(marker, "");
    }
  }
  const std::string text = screen();
  const DigitRow row = digitRowOf(layout());
  for (Terminal& t : terminals_) {
    t.Editor.setDateWanted(ask_clock_);
    t.Editor.setDigitRow(row);
    show(t, text + t.Editor.text());
  }
}

bool LivePrompt::readNetwork() {
  bool present = false;
  std::string text =
      readSmall(hostPath(kNetworkStateFile), kNetworkStateLimit, present);
  NetworkState now = parseNetworkState(text, present);
  if (now == network_) return false;
  network_ = std::move(now);
  return true;
}

bool LivePrompt::setClock(const std::string& when) {
  // The system's clock, not the PC's own: the date tool sets it.
  CommandResult result =
      runCommand(milliseconds(10000), "date", {"-u", "-s", when});
  return result.ExitCode == 0;
}

LivePrompt::Action LivePrompt::keyboard(const std::string& name) {
  std::vector<std::string> files;
  if (DIR* dir = opendir(hostPath(kKeymapDir).c_str())) {
    while (dirent* entry = readdir(dir)) files.push_back(entry->d_name);
    closedir(dir);
  }
  std::vector<std::string> names = keymapNames(files);
  const bool known = keymapName(name) &&
                     std::find(names.begin(), names.end(), name) != names.end();
  if (!known) {
    note_ = names.empty() ? "This system has no other keyboard layouts."
                          : "Keyboard layouts: " + join(names, " ") +
                                "\n Type  keyboard NAME  with one of them.";
    return Action::kRedraw;
  }
  const std::string map =
      hostPath(std::string(kKeymapDir) + "/" + name + ".bmap");
  const std::string tool = lookPath("loadkmap");
  int in = open(map.c_str(), O_RDONLY | O_CLOEXEC);
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  int code = 127;
  if (!tool.empty() && in >= 0 && null_fd >= 0) {
    pid_t pid = spawn({tool}, in, null_fd, null_fd);
    if (pid > 0) code = waitLimited(pid, milliseconds(10000));
  }
  if (in >= 0) close(in);
  if (null_fd >= 0) close(null_fd);
  if (code != 0) {
    note_ = "The keyboard layout " + name + " could not be loaded.";
    return Action::kRedraw;
  }
  writeAtomically(hostPath(kKeymapFile), name + "\n");
  layout_ = name;
  note_ = "Keyboard layout: " + name + ".";
  return Action::kRedraw;
}

LivePrompt::Action LivePrompt::answer(const std::string& typed) {
  note_.clear();
  std::string line;
  for (char c : typed)
    if (c != ' ' && c != '\t') line += c;
  line = toUpper(line);
  if (ask_clock_) {
    std::string when = clockAnswer(typed, digitRowOf(layout()));
    if (when.empty() || !setClock(when)) {
      note_ = "Not a date: use YYYY-MM-DD HH:MM, e.g. " + utcNow("%Y-%m-%d") +
              " 14:30";
      return Action::kRedraw;
    }
    ask_clock_ = false;
    reason_.clear();
    if (retry_code_.empty()) return Action::kRedraw;
    code_ = retry_code_;
    return Action::kOnline;
  }
  if (line.empty()) return Action::kRedraw;
  if (startsWith(line, "DATE")) {
    std::string when = clockAnswer(typed, digitRowOf(layout()));
    if (when.empty() || !setClock(when))
      note_ = "Not a date: use YYYY-MM-DD HH:MM";
    return Action::kRedraw;
  }
  if (looking() && (line == "OFFLINE" || line == "RETRY")) {
    // The init is still looking for the stick: "retry" would look again
    // only later; "offline" waits for it.
    if (line == "OFFLINE") offline_pending_ = true;
    if (line == "RETRY") note_ = "Still looking for the stick: a moment.";
    return Action::kRedraw;
  }
  if (line == "OFFLINE") {
    if (stickOk() || confirmed_loss_ || !options_.Bench.empty())
      return Action::kOffline;
    confirmed_loss_ = true;
    reason_ = {
        "An offline run's reports would be lost at power-off. Fix the "
        "stick and",
        "type  retry, or type  offline  again to run anyway."};
    return Action::kRedraw;
  }
  if (line == "RETRY") return Action::kRetry;
  if (line == "WIFI") return Action::kWifi;
  if (std::vector<std::string> words = fields(typed);
      !words.empty() && toUpper(words[0]) == "KEYBOARD")
    return keyboard(words.size() == 2 ? toLower(words[1]) : "");
  if (Result<std::string> code = normalizeCode(line); !code.error) {
    // Without a network the server cannot be reached: the code waits for
    // one, as a code given at start does.
    if (!network_.connected() || looking()) {
      pending_ = code.value;
      typed_pending_ = true;
      return Action::kRedraw;
    }
    code_ = code.value;
    return Action::kOnline;
  }
  note_ = "A session code has exactly 5 letters or digits.";
  return Action::kRedraw;
}

LivePrompt::Action LivePrompt::waitForAnswer() {
  Clock::time_point next_look = Clock::now();
  while (true) {
    if (Clock::now() >= next_look) {
      next_look = Clock::now() + kTick;
      if (readNetwork()) return Action::kRedraw;
      if (looking() && readStick()) return Action::kStickFound;
    }
    std::vector<pollfd> polls;
    for (const Terminal& t : terminals_)
      polls.push_back(
          {.fd = t.Gone ? -1 : t.Fd, .events = POLLIN, .revents = 0});
    poll(polls.data(), polls.size(), static_cast<int>(kTick.count()));
    for (size_t i = 0; i < terminals_.size(); ++i) {
      if ((polls[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      Terminal& t = terminals_[i];
      unsigned char buffer[256];
      ssize_t n = read(t.Fd, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        // A terminal that hung up: the others carry on.
        t.Gone = true;
        continue;
      }
      if (n < 0) continue;
      std::string echo;
      for (ssize_t k = 0; k < n; ++k) {
        if (!t.Editor.feed(buffer[k], echo)) continue;
        if (!echo.empty()) show(t, echo);
        echo = "\n";
        show(t, echo);
        std::string line = t.Editor.take();
        Action action = answer(line);
        if (action == Action::kWifi) {
          // Wi-Fi starts with the rest of the system, once the stick is
          // found: the dialogue then comes by itself.
          if (looking()) {
            wifi_pending_ = static_cast<int>(i);
            return Action::kRedraw;
          }
          runWifi(i);
          return Action::kRedraw;
        }
        if (action != Action::kNone) return action;
        echo.clear();
      }
      if (!echo.empty()) show(t, echo);
    }
  }
}

void LivePrompt::runWifi(size_t from) {
  Terminal& t = terminals_[from];
  for (size_t i = 0; i < terminals_.size(); ++i)
    if (i != from)
      show(terminals_[i], "\n Wi-Fi is being set up on the other screen (" +
                              consoleSafe(t.Path) + ").\n");
  t.Out->drain(milliseconds(1000), milliseconds(5000));
  restoreMode(t);
  pid_t pid =
      spawn({programPath(host_.wifiProgram), "--wifi"}, -1, -1, -1, t.Path);
  int status = 0;
  while (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
    // The other terminals' keys mean nothing meanwhile.
    for (size_t i = 0; i < terminals_.size(); ++i)
      if (i != from) dropInput(terminals_[i]);
    std::this_thread::sleep_for(milliseconds(100));
  }
  if (pid > 0) forgetTool(pid);
  keyByKey(t);
  for (Terminal& each : terminals_) {
    dropInput(each);
    each.Editor.clear();
  }
  note_ = pid > 0 && exitCode(status) == 0 ? "Wi-Fi: joined."
                                           : "Wi-Fi: not joined.";
}

void LivePrompt::forwardOutput(std::string& partial, std::string& kept,
                               bool all) {
  size_t start = 0;
  while (true) {
    size_t end = partial.find('\n', start);
    if (end == std::string::npos) {
      if (!all) break;
      end = partial.size();
      if (start == end) break;
    }
    std::string_view line(partial.data() + start, end - start);
    if (kept.size() < kOutputKept) kept.append(line).append("\n");
    std::string text = std::string(line) + "\n";
    for (Terminal& t : terminals_)
      if (t.Serial || !sparedFromScreen(line)) show(t, text);
    start = end + 1;
    if (start > partial.size()) start = partial.size();
  }
  partial.erase(0, start);
}

bool LivePrompt::runSession(bool online, const std::string& code) {
  const std::string stamp = utcNow("%Y%m%d-%H%M%S");
  const std::string folder = output_ + "/quav-" +
                             (online ? code : std::string("offline")) + "-" +
                             stamp;
  std::vector<std::string> argv = {programPath(host_.sessionProgram)};
  if (!medium_.empty()) argv.insert(argv.end(), {"--boot-medium", medium_});
  if (online) {
    argv.insert(argv.end(), {"--code", code});
    say("\nRunning session " + code + ".");
  } else {
    argv.insert(argv.end(), {"--offline", "--mode", mode_});
    say("\nRunning the " + mode_ + " checks offline.");
  }
  if (!options_.Bench.empty())
    argv.insert(argv.end(), {"--bench", options_.Bench});
  argv.insert(argv.end(), {"--output", folder});
  if (!stickOk())
    say(std::string("The reports stay in memory and are lost at power-off") +
        (online ? " (the server gets its copy)." : "."));
  for (Terminal& t : terminals_) t.Editor.clear();
  reason_.clear();
  note_.clear();

  int fds[2];
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = -1;
  if (pipe2(fds, O_CLOEXEC) == 0) {
    pid = spawn(argv, null_fd, fds[1], fds[1]);
    close(fds[1]);
  } else {
    fds[0] = -1;
  }
  if (null_fd >= 0) close(null_fd);
  std::string partial, kept;
  int status = 0;
  bool ended = pid <= 0;
  Clock::time_point ended_at = Clock::now();
  while (fds[0] >= 0) {
    std::vector<pollfd> polls = {
        {.fd = fds[0], .events = POLLIN, .revents = 0}};
    for (const Terminal& t : terminals_)
      polls.push_back(
          {.fd = t.Gone ? -1 : t.Fd, .events = POLLIN, .revents = 0});
    poll(polls.data(), polls.size(), static_cast<int>(kTick.count()));
    for (size_t i = 1; i < polls.size(); ++i)
      if (polls[i].revents != 0) dropInput(terminals_[i - 1]);
    if (polls[0].revents != 0) {
      char buffer[4096];
      ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      partial.append(buffer, static_cast<size_t>(n));
      forwardOutput(partial, kept, false);
    }
    if (!ended && waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      ended_at = Clock::now();
    }
    // A process the run left behind may hold the output open: it is not
    // waited for long.
    if (ended && Clock::now() - ended_at > milliseconds(2000)) break;
  }
  if (fds[0] >= 0) close(fds[0]);
  forwardOutput(partial, kept, true);
  if (!ended) waitpid(pid, &status, 0);
  if (pid > 0) forgetTool(pid);
  for (Terminal& t : terminals_) dropInput(t);
  debug("Exit code " + std::to_string(pid > 0 ? exitCode(status) : 127) + ".");

  std::error_code error;
  if (!online || std::filesystem::exists(folder + "/raw-data.json", error))
    return finish("run", folder, online) == 0;
  // The session never started: nothing is left behind.
  std::filesystem::remove_all(folder, error);
  if (int dir = open(output_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    syncfs(dir);
    close(dir);
  }
  NotStarted why =
      explainNotStarted(code, notStartedLine(kept), utcNow("%Y-%m-%d %H:%M"));
  debug("Session " + code + " did not start: " + consoleSafe(why.Said));
  reason_ = why.Lines;
  ask_clock_ = why.AskClock;
  retry_code_ = code;
  return false;
}

int LivePrompt::finish(const char* kind, const std::string& folder,
                       bool online) {
  const std::string text = std::string(kind) + "\n" + folder + "\n" +
                           (online ? "online" : "offline") + "\n" + pending_ +
                           "\n";
  if (writeAtomically(hostPath(kPromptResultFile), text)) return 0;
  say("The prompt's result cannot be written (" +
      consoleSafe(hostPath(kPromptResultFile)) + ").");
  return 1;
}

bool LivePrompt::readStick() {
  bool present = false;
  StickState now =
      parseStickState(readSmall(hostPath(kStickStateFile), 4096, present));
  if (now == stick_state_) return false;
  stick_state_ = std::move(now);
  return true;
}

void LivePrompt::takeStick() {
  if (!stick_state_.Output.empty()) output_ = stick_state_.Output;
  if (!stick_state_.Medium.empty()) medium_ = stick_state_.Medium;
  if (knownScanMode(stick_state_.Mode)) mode_ = stick_state_.Mode;
  if (pending_.empty() && !stick_state_.Code.empty()) {
    Result<std::string> code = normalizeCode(stick_state_.Code);
    if (!code.error) pending_ = code.value;
  }
  // The init set the stick's keyboard layout meanwhile: what was typed in
  // the other one is not what the technician meant.
  if (layout() != layout_) {
    bool typed = typed_pending_;
    for (Terminal& t : terminals_) typed = typed || !t.Editor.text().empty();
    if (typed) {
      for (Terminal& t : terminals_) t.Editor.clear();
      if (typed_pending_) pending_.clear();
      typed_pending_ = false;
      note_ = "The keyboard is " + layout() +
              " now (the stick's layout): type the code again.";
    }
    layout_ = layout();
  }
}

int LivePrompt::run() {
  readStick();
  // The init found no way to start: it says why itself.
  if (stick_state_.State == "refused") return 0;
  if (!openTerminals()) return 1;
  layout_ = layout();
  if (!looking()) takeStick();
  readNetwork();
  while (true) {
    // The screen first, also when a code given at start goes ahead now:
    // the network it found is shown.
    drawAll();
    Action action = Action::kNone;
    if (!looking() && offline_pending_) {
      offline_pending_ = false;
      action = answer("offline");
    } else if (!pending_.empty() && network_.connected() && !looking()) {
      code_ = pending_;
      pending_.clear();
      action = Action::kOnline;
    } else {
      action = waitForAnswer();
    }
    switch (action) {
      case Action::kOnline:
        if (runSession(true, code_)) return 0;
        break;
      case Action::kOffline:
        return runSession(false, "") ? 0 : 1;
      case Action::kRetry:
        return finish("retry", "", false);
      case Action::kStickFound:
        if (stick_state_.State == "refused") return 0;
        takeStick();
        if (wifi_pending_ >= 0) {
          drawAll();
          const size_t from = static_cast<size_t>(wifi_pending_);
          wifi_pending_ = -1;
          if (from < terminals_.size() && !terminals_[from].Gone) runWifi(from);
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace

int runLivePrompt(const Options& options, const MainHost& host) {
  LivePrompt prompt(options, host);
  return prompt.run();
}

}  // namespace quav
