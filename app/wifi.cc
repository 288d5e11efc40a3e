// Tested by tests/e2e/wifi_e2e.cc, through a pseudo-terminal against a
// peer that answers like wpa_supplicant.
#include "app/wifi.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "probe/console_writer.h"
#include "probe/text.h"
#include "probe/wpa_control.h"

namespace quav {
namespace {

using std::chrono::seconds;

constexpr seconds kScanLimit{10};
constexpr seconds kJoinLimit{30};
// A line longer than this is no answer of the dialogue's.
constexpr size_t kLineLimit = 256;

void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void ask(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Standard input, read in lines; a passphrase with the terminal's echo
// off. Outside text: bounded, and nothing of it is shown.
class Input {
 public:
  explicit Input(int fd) : fd_(fd), terminal_(isatty(fd) == 1) {}

  // The next line without its end; nothing at the end of input.
  std::optional<std::string> line() {
    std::string text;
    while (true) {
      std::optional<char> c = next();
      if (!c) {
        if (text.empty()) return std::nullopt;
        return text;
      }
      if (*c == '\n') return text;
      if (*c != '\r' && text.size() < kLineLimit) text += *c;
    }
  }

  // Shows `prompt` and reads a line typed with echo off. On a terminal
  // the line discipline is set aside while it is typed (Ctrl-C, Ctrl-D on
  // an empty line and the end of input give nothing; Backspace and Ctrl-U
  // edit), so that no signal can end the program with the echo still off.
  // The echo goes off before the prompt shows: nothing typed once it is
  // seen is echoed.
  std::optional<std::string> secret(const std::string& prompt) {
    termios saved{};
    if (!terminal_ || tcgetattr(fd_, &saved) != 0) {
      ask(prompt);
      return line();
    }
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    quiet.c_iflag &= ~static_cast<tcflag_t>(IXON);
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    // TCSANOW: what was typed ahead stays to be read.
    tcsetattr(fd_, TCSANOW, &quiet);
    ask(prompt);
    std::string text;
    bool done = false, cancelled = false;
    while (!done) {
      std::optional<char> c = next();
      if (!c || *c == '\x03' || (*c == '\x04' && text.empty())) {
        cancelled = true;
        break;
      }
      switch (*c) {
        case '\r':
        case '\n':
          done = true;
          break;
        case '\x7f':
        case '\b':
          if (!text.empty()) text.pop_back();
          break;
        case '\x15':
          text.clear();
          break;
        default:
          if (text.size() < kLineLimit) text += *c;
      }
    }
    tcsetattr(fd_, TCSANOW, &saved);
    if (cancelled) return std::nullopt;
    return text;
  }

 private:
  std::optional<char> next() {
    if (at_ == buffer_.size()) {
      buffer_.resize(512);
      ssize_t n;
      do {
        n = read(fd_, buffer_.data(), buffer_.size());
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        buffer_.clear();
        at_ = 0;
        return std::nullopt;
      }
      buffer_.resize(static_cast<size_t>(n));
      at_ = 0;
    }
    return buffer_[at_++];
  }

  int fd_;
  bool terminal_;
  std::string buffer_;
  size_t at_ = 0;
};

// A network's name for the console.
std::string shown(const std::string& ssid) { return consoleSafe(ssid); }

// Four bars of signal, "[##..]".
std::string bars(int percent) {
  if (percent < 0) return "      ";
  int n = percent >= 75   ? 4
          : percent >= 50 ? 3
          : percent >= 25 ? 2
          : percent > 0   ? 1
                          : 0;
  return "[" + std::string(static_cast<size_t>(n), '#') +
         std::string(static_cast<size_t>(4 - n), '.') + "]";
}

std::string choiceLine(size_t number, const WifiChoice& choice) {
  std::string name = shown(choice.Ssid);
  if (name.size() < 32) name += std::string(32 - name.size(), ' ');
  int percent = signalPercent(choice.Signal);
  std::string line = strprintf("  %2zu  ", number) + name + "  " +
                     bars(percent) +
                     (percent < 0 ? "     " : strprintf(" %3d%%", percent)) +
                     "  " + securityWord(choice.Security);
  if (!securitySupported(choice.Security)) line += " (not supported here)";
  return line;
}

// The two connections one interface needs: requests, and events.
struct Adapter {
  std::string Name;
  WpaControl Control;
  WpaControl Monitor;
};

Error openAdapter(Adapter& adapter) {
  if (Error error = adapter.Control.open(adapter.Name)) return error;
  return adapter.Monitor.open(adapter.Name);
}

// Why a network cannot be joined here, in the technician's words.
std::string unsupportedReason(const WifiChoice& choice) {
  switch (choice.Security) {
    case WifiSecurity::kEnterprise:
      return shown(choice.Ssid) +
             " asks for a user name (WPA-Enterprise): not supported here. "
             "Use a cable, a phone tethered over USB, or another network.";
    case WifiSecurity::kWep:
      return shown(choice.Ssid) +
             " uses WEP, which is not safe and not supported here.";
    default:
      return shown(choice.Ssid) + " uses " + securityWord(choice.Security) +
             ", which is not supported here.";
  }
}

// The outcome of a join, as the technician reads it.
std::string outcomeLine(const JoinResult& result, const std::string& name) {
  switch (result.Outcome) {
    case JoinOutcome::kJoined:
      return "Joined " + name + ".";
    case JoinOutcome::kWrongKey:
      return "Wrong passphrase for " + name + ".";
    case JoinOutcome::kNoAnswer:
      return name + " did not answer.";
    case JoinOutcome::kFailed:
      break;
  }
  return "Could not join " + name + ": " + consoleSafe(result.Problem.message) +
         ".";
}

// Asks for the passphrase of `choice` and joins until it is joined, the
// technician goes back (Enter alone) or the network does not answer.
// True when joined.
bool joinChosen(Adapter& adapter, Input& input, const WifiChoice& choice) {
  const std::string name = shown(choice.Ssid);
  while (true) {
    std::string passphrase;
    if (needsPassphrase(choice.Security)) {
      std::optional<std::string> typed =
          input.secret("Passphrase for " + name +
                       " (not shown as you type; Enter alone goes back): ");
      say("");
      if (!typed || typed->empty()) return false;
      if (!validPassphrase(*typed)) {
        say(
            strprintf("A passphrase has 8 to 63 characters (letters, digits, "
                      "signs, spaces); that one had %zu. Type it again.",
                      typed->size()));
        continue;
      }
      passphrase = std::move(*typed);
    }
    say("Joining " + name + "...");
    JoinResult result = joinWifi(adapter.Control, adapter.Monitor, choice.Ssid,
                                 choice.Security, passphrase, kJoinLimit);
    // Gone from memory before anything else happens.
    std::fill(passphrase.begin(), passphrase.end(), '\0');
    say(outcomeLine(result, name));
    if (result.Outcome == JoinOutcome::kJoined) return true;
    if (result.Outcome != JoinOutcome::kWrongKey) return false;
  }
}

// Picks the adapter when there are several; nothing when the technician
// leaves.
std::optional<std::string> chooseInterface(
    const std::vector<std::string>& names, Input& input) {
  if (names.size() == 1) return names[0];
  say("This PC has " + std::to_string(names.size()) + " Wi-Fi adapters:");
  for (size_t i = 0; i < names.size(); ++i)
    say(strprintf("  %2zu  ", i + 1) + names[i]);
  while (true) {
    ask("Type an adapter's number, or q to leave: ");
    std::optional<std::string> answer = input.line();
    if (!answer) return std::nullopt;
    std::string word = toLower(trimmed(*answer));
    if (word == "q") return std::nullopt;
    for (size_t i = 0; i < names.size(); ++i)
      if (word == std::to_string(i + 1)) return names[i];
    say("Type one of the numbers shown, or q.");
  }
}

int dialogue(const std::vector<std::string>& names) {
  Input input(0);
  std::optional<std::string> name = chooseInterface(names, input);
  if (!name) {
    say("Left without joining a Wi-Fi network.");
    return 1;
  }
  Adapter adapter{.Name = *name};
  if (Error error = openAdapter(adapter)) {
    say("Wi-Fi cannot be used: " + consoleSafe(error.message) + ".");
    return 1;
  }
  while (true) {
    say("Looking for Wi-Fi networks (" + *name + ")...");
    Result<std::vector<ScannedNetwork>> scan =
        scanWifi(adapter.Control, adapter.Monitor, kScanLimit);
    if (scan.error) {
      say("Wi-Fi cannot be used: " + consoleSafe(scan.error.message) + ".");
      return 1;
    }
    int hidden = 0;
    std::vector<WifiChoice> choices = networkChoices(scan.value, &hidden);
    if (choices.empty()) {
      say("No Wi-Fi network seen.");
    } else {
      say("Wi-Fi networks seen, strongest first:");
      for (size_t i = 0; i < choices.size(); ++i)
        say(choiceLine(i + 1, choices[i]));
    }
    if (hidden > 0)
      say(strprintf("  (%d that hide their name not listed)", hidden));
    while (true) {
      ask(choices.empty()
              ? "Type r to look again, or q to leave: "
              : "Type a network's number to join it, r to look again, or q "
                "to leave: ");
      std::optional<std::string> answer = input.line();
      if (!answer) return 1;
      std::string word = toLower(trimmed(*answer));
      if (word == "q") {
        say("Left without joining a Wi-Fi network.");
        return 1;
      }
      if (word == "r") break;
      size_t picked = 0;
      for (size_t i = 0; i < choices.size(); ++i)
        if (word == std::to_string(i + 1)) picked = i + 1;
      if (picked == 0) {
        say(choices.empty() ? "Type r or q."
                            : "Type one of the numbers shown, r or q.");
        continue;
      }
      const WifiChoice& choice = choices[picked - 1];
      if (!securitySupported(choice.Security)) {
        say(unsupportedReason(choice));
        continue;
      }
      if (joinChosen(adapter, input, choice)) return 0;
      break;  // the list again, as it is now
    }
  }
}

// The join of a network named beforehand: on the first adapter that sees
// it, with the passphrase from standard input.
int joinNamed(const std::vector<std::string>& names, const std::string& ssid) {
  Input input(0);
  std::string passphrase = input.line().value_or("");
  const std::string name = shown(ssid);
  bool seen = false;
  for (const std::string& interface : names) {
    Adapter adapter{.Name = interface};
    if (Error error = openAdapter(adapter)) {
      say("Wi-Fi " + interface + ": " + consoleSafe(error.message) + ".");
      continue;
    }
    // Right after the start the first scan may still be running: a few
    // looks before the network counts as not there.
    std::optional<WifiChoice> found;
    for (int look = 0; look < 3 && !found; ++look) {
      Result<std::vector<ScannedNetwork>> scan =
          scanWifi(adapter.Control, adapter.Monitor, kScanLimit);
      if (scan.error) break;
      for (const WifiChoice& choice : networkChoices(scan.value))
        if (choice.Ssid == ssid) found = choice;
    }
    if (!found) continue;
    seen = true;
    if (!securitySupported(found->Security)) {
      say(unsupportedReason(*found));
      break;
    }
    if (needsPassphrase(found->Security) && !validPassphrase(passphrase)) {
      say(name + " needs a passphrase of 8 to 63 characters: none given.");
      break;
    }
    JoinResult result = joinWifi(adapter.Control, adapter.Monitor, ssid,
                                 found->Security, passphrase, kJoinLimit);
    say(outcomeLine(result, name));
    if (result.Outcome == JoinOutcome::kJoined) {
      std::fill(passphrase.begin(), passphrase.end(), '\0');
      return 0;
    }
  }
  std::fill(passphrase.begin(), passphrase.end(), '\0');
  if (!seen) say("No Wi-Fi adapter here sees " + name + ".");
  return 1;
}

}  // namespace

int runWifi(const Options& options) {
  std::vector<std::string> names = wpaControlInterfaces();
  if (names.empty()) {
    say("This PC has no Wi-Fi adapter ready (none found, or its driver or "
        "firmware is missing).");
    return 1;
  }
  if (!options.Join.empty()) return joinNamed(names, options.Join);
  return dialogue(names);
}

}  // namespace quav
