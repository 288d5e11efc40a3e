// The live system's prompt as a technician meets it: two pseudo-terminals
// (the screen and the serial console), the live system's state files in a
// fixture root, fake tools (date, loadkmap), a fake Wi-Fi dialogue, and
// session runs by a fake session program or the real one against the
// reference server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace quav {
namespace {

using namespace e2e;
using std::chrono::milliseconds;

// A pseudo-terminal whose output is read all along by a thread of its own.
class Pty {
 public:
  Pty() {
    winsize size{.ws_row = 40, .ws_col = 100};
    if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) return;
    // Only the test holds the terminal's far end, never the prompt.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    path_ = ttyname(slave_);
    reader_ = std::thread([this] { read(); });
  }
  ~Pty() {
    hangUp();
    close(slave_);
  }
  // The terminal's far end goes away, as a serial cable pulled out with
  // its lines, or a terminal window closed.
  void hangUp() {
    reading_ = false;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) close(master_);
    master_ = -1;
  }
  const std::string& path() const { return path_; }
  void type(std::string_view bytes) {
    (void)!::write(master_, bytes.data(), bytes.size());
  }
  // Waits until `text` shows after the last text waited for; true when it
  // did within `limit`.
  bool waitFor(const std::string& text, Clock::duration limit = seconds(60)) {
    std::unique_lock<std::mutex> lock(mu_);
    const bool found = grew_.wait_for(lock, limit, [&] {
      return shown_.find(text, mark_) != std::string::npos;
    });
    if (found) mark_ = shown_.find(text, mark_) + text.size();
    return found;
  }
  // Everything shown so far.
  std::string shown() {
    std::lock_guard<std::mutex> lock(mu_);
    return shown_;
  }

 private:
  void read() {
    char buffer[4096];
    while (reading_) {
      pollfd p{.fd = master_, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      // The terminal's \r\n as the program's \n.
      for (ssize_t i = 0; i < n; ++i)
        if (buffer[i] != '\r') shown_ += buffer[i];
      grew_.notify_all();
    }
  }
  int master_ = -1, slave_ = -1;
  std::string path_;
  std::atomic<bool> reading_{true};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable grew_;
  std::string shown_;
  size_t mark_ = 0;
};

// A session program for the prompt to start: records its arguments; by the
// code, fails to start as the real one does (its folder with a run log
// only) or runs (raw-data.json written). A file "fail-once" makes the next
// run fail with the text in it.
constexpr char kFakeSession[] = R"SH(
log=$0.calls
echo "$*" >>"$log"
code=OFFLINE out=
while [ $# -gt 0 ]; do
  case "$1" in
    --code) code=$2; shift ;;
    --output) out=$2; shift ;;
  esac
  shift
done
/bin/mkdir -p "$out"
echo "log" >"$out/run-log.txt"
echo "QUAV Diagnostics Linux 0.1.0"
if [ -f "$0.fail-once" ]; then
  /bin/cat "$0.fail-once" >&2
  /bin/rm -f "$0.fail-once"
  exit 1
fi
case "$code" in
  ZZZZ9)
    echo "Loading session ZZZZ9..."
    echo 'Unable to load session: GET "https://q/api/sessions/ZZZZ9": server request failed (HTTP 404): session not found' >&2
    echo "Run log: $out/run-log.txt" >&2
    exit 1 ;;
esac
echo "{}" >"$out/raw-data.json"
echo "Overall: PASS - Ready"
echo "  quav-diagnostics-linux --upload $out CODE"
exit 0
)SH";

// The Wi-Fi dialogue's stand-in: says where it runs, waits for a line.
constexpr char kFakeWifi[] = R"SH(
echo "FAKE WIFI on $(/usr/bin/tty)"
read -r answer
[ "$answer" = join ]
)SH";

class LivePromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.add("date",
               "echo \"$*\" >>'" + (host_ / "date.calls").string() + "'");
    tools_.add("loadkmap",
               "/bin/cat >'" + (host_ / "loaded.bmap").string() + "'");
    tools_.add("session", kFakeSession);
    tools_.add("wifi", kFakeWifi);
    testing::writeFiles(host_.path(),
                        {{"run/quav/stick", "ok\n"},
                         {"usr/share/quav/keymaps/fr.bmap", "bkeymap-fr"},
                         {"usr/share/quav/keymaps/us.bmap", "bkeymap-us"}});
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      reapKeptChild(pid_);
    }
  }

  // The prompt on the two terminals, with `extra` options; `session`: the
  // fake session program (else the real one).
  void start(const std::vector<std::string>& extra = {}, bool fake = true) {
    std::vector<std::string> args = {"--live-prompt", "--output", out_.str(),
                                     "--boot-medium", "/dev/sdz"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--serial", serial_.path(), screen_.path()});
    pid_ = forkKeptChild();
    if (pid_ == 0) {
      setenv("QUAV_E2E_HOST_ROOT", host_.str().c_str(), 1);
      setenv("QUAV_E2E_WIFI_PROGRAM", (tools_.dir() / "wifi").c_str(), 1);
      if (fake)
        setenv("QUAV_E2E_SESSION_PROGRAM", (tools_.dir() / "session").c_str(),
               1);
      execClient(args);
    }
  }
  // The prompt's exit code once it ended within a minute; -1 otherwise.
  int finish() {
    const int code = awaitKeptChild(pid_, seconds(60));
    if (code != -1) pid_ = -1;
    return code;
  }
  // Replaces the network state as the init's job does.
  void network(const std::string& text) {
    testing::writeFile(host_ / "run/quav/network.tmp", text);
    fs::rename(host_ / "run/quav/network.tmp", host_ / "run/quav/network");
  }
  std::vector<std::string> sessionCalls() {
    return split(trimmed(testing::readWhole(tools_.dir() / "session.calls")),
                 '\n');
  }
  std::vector<std::string> result() {
    return split(testing::readWhole(host_ / "run/quav/prompt-result"), '\n');
  }
  // Both terminals show `text` (after what each showed last).
  bool bothShow(const std::string& text) {
    bool on_screen = screen_.waitFor(text);
    bool on_serial = serial_.waitFor(text);
    return on_screen && on_serial;
  }
  std::vector<std::string> folders() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out_.path()))
      names.push_back(entry.path().filename().string());
    return names;
  }

  testing::TempDir host_, out_;
  testing::FakeTools tools_;
  Pty screen_, serial_;
  pid_t pid_ = -1;
};

TEST_F(LivePromptTest, NetworkLineRedrawnWithWhatWasTyped) {
  start();
  // For the developer: on the serial console alone, before the screen.
  EXPECT_TRUE(serial_.waitFor("Boot to prompt: "));
  ASSERT_TRUE(bothShow("Network: looking for network controllers..."));
  ASSERT_TRUE(bothShow("Session code: "));
  screen_.type("AB");
  ASSERT_TRUE(screen_.waitFor("AB"));
  network("nolink eth0\n");
  ASSERT_TRUE(bothShow("eth0: no link (is the network cable plugged in?)."));
  EXPECT_TRUE(bothShow("type  wifi  to join Wi-Fi."));
  // The screen shows its line again; the serial console had typed nothing.
  EXPECT_TRUE(screen_.waitFor("Session code: AB"));
  network("up usb0 192.168.42.7/24\nnolink eth0\n");
  ASSERT_TRUE(bothShow("Network: connected (usb0 192.168.42.7/24)."));
  EXPECT_TRUE(screen_.waitFor("Session code: AB"));
  screen_.type("1\n");
  EXPECT_TRUE(bothShow("A session code has exactly 5 letters or digits."));
  // A code typed while no interface holds a lease waits for one.
  network("dhcp eth0\n");
  ASSERT_TRUE(bothShow("eth0: link up, asking for an address..."));
  serial_.type("wait2\n");
  ASSERT_TRUE(bothShow("Session WAIT2 starts once the network is up."));
  serial_.type("retry\n");
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(result(),
            (std::vector<std::string>{"retry", "", "offline", "WAIT2", ""}));
  EXPECT_FALSE(fs::exists(tools_.dir() / "session.calls"));
  EXPECT_EQ(screen_.shown().find("Boot to prompt"), std::string::npos);
}

TEST_F(LivePromptTest, CodeGivenAtStartRunsOnceTheNetworkIsUp) {
  network("dhcp eth0\n");
  start({"--code", "good1", "--bench", "http://10.0.0.1:8080"});
  EXPECT_TRUE(
      bothShow("Every run's reports also go to the bench at "
               "http://10.0.0.1:8080."));
  ASSERT_TRUE(bothShow("Session GOOD1 starts once the network is up."));
  network("nodhcp eth0\n");
  ASSERT_TRUE(bothShow("eth0: link up, but no DHCP answer yet"));
  EXPECT_FALSE(fs::exists(tools_.dir() / "session.calls"));
  network("up eth0 10.0.2.15/24\n");
  // The network it found is shown before the run starts.
  ASSERT_TRUE(bothShow("Network: connected (eth0 10.0.2.15/24)."));
  ASSERT_TRUE(bothShow("Running session GOOD1."));
  EXPECT_TRUE(bothShow("Overall: PASS - Ready"));
  EXPECT_TRUE(serial_.waitFor("Exit code 0."));
  EXPECT_EQ(finish(), 0);
  std::vector<std::string> calls = sessionCalls();
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::string> got = result();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "run");
  EXPECT_EQ(got[2], "online");
  EXPECT_EQ(got[3], "");
  EXPECT_EQ(calls[0],
            "--boot-medium /dev/sdz --code GOOD1 --bench "
            "http://10.0.0.1:8080 --output " +
                got[1]);
  EXPECT_TRUE(fs::exists(got[1] + "/raw-data.json"));
  // The serial console gets every line of the run; the screen is spared the
  // upload command, which the verdict screen gives in its own words.
  EXPECT_NE(serial_.shown().find(" --upload "), std::string::npos);
  EXPECT_EQ(screen_.shown().find(" --upload "), std::string::npos);
}

TEST_F(LivePromptTest, UnknownCodeBackToThePromptThenAzertyCodeRuns) {
  network("up eth0 10.0.2.15/24\n");
  start();
  ASSERT_TRUE(bothShow("Session code: "));
  serial_.type("zzzz9\n");
  ASSERT_TRUE(bothShow("Running session ZZZZ9."));
  ASSERT_TRUE(bothShow(
      "The server does not know session code ZZZZ9: check it and type it "
      "again."));
  EXPECT_TRUE(serial_.waitFor("Session code: "));
  EXPECT_NE(serial_.shown().find("Unable to load session: "),
            std::string::npos);
  EXPECT_EQ(screen_.shown().find("Unable to load session: "),
            std::string::npos);
  EXPECT_TRUE(folders().empty()) << "the failed start left its folder";
  // "AB125" on a French keyboard without Shift: A B & é ( (é in UTF-8),
  // once the layout is French.
  screen_.type("keyboard fr\n");
  ASSERT_TRUE(bothShow("Keyboard: fr"));
  screen_.type("AB&\xC3\xA9(");
  ASSERT_TRUE(screen_.waitFor("Session code: AB125"));
  screen_.type("\r");
  ASSERT_TRUE(bothShow("Running session AB125."));
  EXPECT_EQ(finish(), 0);
  std::vector<std::string> calls = sessionCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[1].find("--code AB125 "), std::string::npos);
  EXPECT_EQ(folders().size(), 1u);
}

TEST_F(LivePromptTest, WrongClockAsksTheDateAndStartsTheSameCodeAgain) {
  testing::writeFile(host_ / "run/quav/keymap", "fr\n");
  network("up eth0 10.0.2.15/24\n");
  testing::writeFile(tools_.dir() / "session.fail-once",
                     "Unable to load session: GET \"https://q/s\": SSL "
                     "certificate problem: certificate is not yet valid\n");
  start();
  ASSERT_TRUE(bothShow("Session code: "));
  screen_.type("CLK42\n");
  ASSERT_TRUE(bothShow("The PC's clock is wrong ("));
  ASSERT_TRUE(bothShow("Type today's date and time (UTC) as YYYY-MM-DD HH:MM"));
  ASSERT_TRUE(bothShow("Date and time: "));
  serial_.type("2027-13-04 10:00\n");
  ASSERT_TRUE(bothShow("Not a date: use YYYY-MM-DD HH:MM"));
  // On AZERTY: é à é è - à & - à ' (2027-01-04), then & à : à à.
  serial_.type(
      "\xC3\xA9\xC3\xA0\xC3\xA9\xC3\xA8-\xC3\xA0&-\xC3\xA0' "
      "&\xC3\xA0:\xC3\xA0\xC3\xA0\n");
  ASSERT_TRUE(bothShow("Running session CLK42."));
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(trimmed(testing::readWhole(host_ / "date.calls")),
            "-u -s 2027-01-04 10:00");
  EXPECT_EQ(sessionCalls().size(), 2u);
}

TEST_F(LivePromptTest, OfflineWithoutTheStickAsksTwice) {
  testing::writeFile(host_ / "run/quav/stick", "read-only\n");
  network("");
  start({"--mode", "drive", "--code", "WAIT1"});
  ASSERT_TRUE(bothShow("This PC shows no network controller"));
  ASSERT_TRUE(
      bothShow("Reports: the stick's QUAVREPORTS partition cannot be written"));
  ASSERT_TRUE(bothShow("Session code: "));
  screen_.type("offline\n");
  ASSERT_TRUE(bothShow("would be lost at power-off"));
  screen_.type("offline\n");
  ASSERT_TRUE(bothShow("Running the drive checks offline."));
  EXPECT_TRUE(
      bothShow("The reports stay in memory and are lost at power-off."));
  EXPECT_EQ(finish(), 0);
  std::vector<std::string> got = result();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "run");
  EXPECT_EQ(got[2], "offline");
  EXPECT_EQ(got[3], "WAIT1");  // for the upload command on the verdict screen
  EXPECT_EQ(sessionCalls(),
            (std::vector<std::string>{"--boot-medium /dev/sdz --offline --mode "
                                      "drive --output " +
                                      got[1]}));
}

// Shown before the init has found the stick: what is typed waits for it,
// then runs with what the init found.
TEST_F(LivePromptTest, PromptBeforeTheStickIsFound) {
  testing::writeFile(host_ / "run/quav/stick", "looking\n");
  start();
  ASSERT_TRUE(bothShow(
      "Reports: looking for the stick this system was started from..."));
  EXPECT_TRUE(bothShow("Keyboard: us until the stick's settings are read"));
  ASSERT_TRUE(bothShow("Session code: "));
  EXPECT_EQ(screen_.shown().find("To reach the server"), std::string::npos);
  serial_.type("offline\n");
  ASSERT_TRUE(bothShow("The offline run starts once the stick is found."));
  serial_.type("retry\n");
  ASSERT_TRUE(bothShow("Still looking for the stick: a moment."));
  network("nolink eth0\n");
  ASSERT_TRUE(bothShow("eth0: no link"));
  testing::TempDir stick;
  testing::writeFile(host_ / "run/quav/stick.tmp",
                     "ok\noutput " + stick.str() +
                         "\nmedium /dev/sdy\nmode drive\ncode bad!\n");
  fs::rename(host_ / "run/quav/stick.tmp", host_ / "run/quav/stick");
  ASSERT_TRUE(bothShow("Running the drive checks offline."));
  EXPECT_EQ(finish(), 0);
  std::vector<std::string> got = result();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "run");
  EXPECT_EQ(fs::path(got[1]).parent_path(), stick.path());
  EXPECT_EQ(
      sessionCalls(),
      (std::vector<std::string>{
          "--boot-medium /dev/sdy --offline --mode drive --output " + got[1]}));
}

TEST_F(LivePromptTest, StickFoundWithALayoutOfItsOwnAsksForTheCodeAgain) {
  testing::writeFile(host_ / "run/quav/stick", "looking\n");
  network("up eth0 10.0.2.15/24\n");
  start();
  ASSERT_TRUE(bothShow("Session code: "));
  // Typed on a French keyboard read as US: not the code meant.
  screen_.type("qb125\n");
  ASSERT_TRUE(bothShow(
      "Session QB125 starts once the stick is found and the network is up."));
  testing::writeFile(host_ / "run/quav/keymap", "fr\n");
  testing::writeFile(host_ / "run/quav/stick.tmp", "ok\n");
  fs::rename(host_ / "run/quav/stick.tmp", host_ / "run/quav/stick");
  ASSERT_TRUE(
      bothShow("The keyboard is fr now (the stick's layout): type the code "
               "again."));
  EXPECT_FALSE(fs::exists(tools_.dir() / "session.calls"));
  screen_.type("AB125\n");
  ASSERT_TRUE(bothShow("Running session AB125."));
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(sessionCalls().size(), 1u);
}

TEST_F(LivePromptTest, WifiAskedBeforeTheStickIsFoundComesOnceItIs) {
  testing::writeFile(host_ / "run/quav/stick", "looking\n");
  network("wireless wlan0\n");
  start();
  ASSERT_TRUE(bothShow("Session code: "));
  serial_.type("wifi\n");
  ASSERT_TRUE(bothShow("Wi-Fi is set up once the stick is found."));
  EXPECT_EQ(serial_.shown().find("FAKE WIFI"), std::string::npos);
  testing::writeFile(host_ / "run/quav/stick.tmp", "ok\n");
  fs::rename(host_ / "run/quav/stick.tmp", host_ / "run/quav/stick");
  ASSERT_TRUE(serial_.waitFor("FAKE WIFI on " + serial_.path()));
  serial_.type("join\n");
  ASSERT_TRUE(bothShow("Wi-Fi: joined."));
  serial_.type("retry\n");
  EXPECT_EQ(finish(), 0);
}

TEST_F(LivePromptTest, CodeOnTheStickRunsOnceFoundAndRefusalEndsThePrompt) {
  testing::writeFile(host_ / "run/quav/stick", "looking\n");
  network("up eth0 10.0.2.15/24\n");
  start();
  ASSERT_TRUE(bothShow("Session code: "));
  testing::writeFile(host_ / "run/quav/stick.tmp", "ok\ncode site1\n");
  fs::rename(host_ / "run/quav/stick.tmp", host_ / "run/quav/stick");
  ASSERT_TRUE(bothShow("Running session SITE1."));
  EXPECT_EQ(finish(), 0);

  testing::writeFile(host_ / "run/quav/stick", "looking\n");
  start();
  ASSERT_TRUE(bothShow("Session code: "));
  testing::writeFile(host_ / "run/quav/stick.tmp", "refused\n");
  fs::rename(host_ / "run/quav/stick.tmp", host_ / "run/quav/stick");
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(sessionCalls().size(), 1u);
}

TEST_F(LivePromptTest, KeyboardLayouts) {
  network("nolink eth0\n");
  start();
  ASSERT_TRUE(bothShow("Keyboard: us"));
  ASSERT_TRUE(bothShow("Session code: "));
  serial_.type("keyboard xx\n");
  ASSERT_TRUE(bothShow("Keyboard layouts: fr us"));
  serial_.type("KEYBOARD fr\n");
  ASSERT_TRUE(bothShow("Keyboard layout: fr."));
  EXPECT_TRUE(bothShow("Session code: "));
  EXPECT_EQ(testing::readWhole(host_ / "loaded.bmap"), "bkeymap-fr");
  EXPECT_EQ(testing::readWhole(host_ / "run/quav/keymap"), "fr\n");
  serial_.type("retry\n");
  EXPECT_EQ(finish(), 0);
  EXPECT_NE(screen_.shown().find("Keyboard: fr"), std::string::npos);
}

TEST_F(LivePromptTest, WifiRunsOnTheTerminalThatAskedForIt) {
  network("wireless wlan0\n");
  start();
  ASSERT_TRUE(bothShow("wlan0: Wi-Fi, not joined to a network"));
  ASSERT_TRUE(bothShow("Session code: "));
  serial_.type("wifi\n");
  ASSERT_TRUE(serial_.waitFor("FAKE WIFI on " + serial_.path()));
  ASSERT_TRUE(screen_.waitFor("Wi-Fi is being set up on the other screen (" +
                              serial_.path() + ")."));
  // Keys on the screen meanwhile go nowhere.
  screen_.type("offline\n");
  serial_.type("join\n");
  ASSERT_TRUE(bothShow("Wi-Fi: joined."));
  network("up wlan0 192.168.1.20/24\n");
  ASSERT_TRUE(bothShow("Network: connected (wlan0 192.168.1.20/24)."));
  serial_.type("retry\n");
  EXPECT_EQ(finish(), 0);
  EXPECT_FALSE(fs::exists(tools_.dir() / "session.calls"));
}

// CPU time (user and system, in clock ticks) process `pid` has used.
long cpuTicks(pid_t pid) {
  std::vector<std::string> words =
      fields(testing::readWhole("/proc/" + std::to_string(pid) + "/stat"));
  // Fields 14 and 15; the name (field 2) holds no blank here.
  return words.size() > 15 ? std::stol(words[13]) + std::stol(words[14]) : -1;
}

TEST_F(LivePromptTest, TerminalThatHangsUpLeavesTheOtherOne) {
  network("nolink eth0\n");
  start();
  ASSERT_TRUE(bothShow("Session code: "));
  screen_.hangUp();
  serial_.type("x\n");
  ASSERT_TRUE(serial_.waitFor("A session code has exactly 5 letters"));
  // Nothing spins on the terminal that went away: the prompt waits idle.
  const long before = cpuTicks(pid_);
  std::this_thread::sleep_for(milliseconds(1500));
  const long used = cpuTicks(pid_) - before;
  EXPECT_LT(used, 50) << "ticks of CPU in 1.5 s";
  serial_.type("retry\n");
  EXPECT_EQ(finish(), 0);
}

// The real session program against the reference server: a code the server
// does not know, then one it does.
class LivePromptSessionTest : public SessionTest {
 protected:
  testing::TempDir reports_;
};

TEST_F(LivePromptSessionTest, RealSessionsFromThePrompt) {
  addSession("GPU01", gpuSession());
  testing::writeFiles(host_.path(),
                      {{"run/quav/stick", "ok\n"},
                       {"run/quav/network", "up eth0 10.0.2.15/24\n"}});
  ClientEnvironment environment(server_->port(), data_, host_);
  Pty screen, serial;
  pid_t pid = forkKeptChild();
  if (pid == 0)
    execClient({"--live-prompt", "--output", reports_.str(), "--serial",
                serial.path(), screen.path()});
  ASSERT_TRUE(serial.waitFor("Session code: "));
  serial.type("NOSES\n");
  EXPECT_TRUE(screen.waitFor("does not know session code NOSES"));
  ASSERT_TRUE(serial.waitFor("Session code: "));
  screen.type("gpu01\n");
  EXPECT_TRUE(serial.waitFor("Overall: ", seconds(240)));
  EXPECT_TRUE(serial.waitFor("Exit code ", seconds(60)));
  EXPECT_EQ(awaitKeptChild(pid, seconds(60)), 0);
  std::vector<std::string> got =
      split(testing::readWhole(host_ / "run/quav/prompt-result"), '\n');
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], "run");
  EXPECT_TRUE(fs::exists(got[1] + "/raw-data.json"));
  EXPECT_TRUE(fs::exists(data_ / "received/GPU01/reports/raw-data.json"));
}

}  // namespace
}  // namespace quav
