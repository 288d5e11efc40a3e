// Tested by tests/app/live_words_test.cc.
#include "app/live_words.h"

#include <algorithm>
#include <cstdio>

#include "probe/text.h"

namespace quav {
namespace {

// Turns the texts around the live prompt into checked values, and those values into lines for the
// terminal. The network and stick files are parsed leniently: a line that does not fit is skipped,
// so a damaged file gives a poorer state and not an error. Typed bytes go one at a time through
// LineEditor::feed(), which uses layoutDigit() to read unshifted digit-row keys as digits; once it
// returns true, take() fetches the line, and clockAnswer() can check a date in it.
// notStartedLine() picks from a session's output the kind of line that explainNotStarted() turns
// into advice. Only LineEditor keeps state between calls.
bool allOf(std::string_view text, std::string_view allowed) {
  return !text.empty() &&
         text.find_first_not_of(allowed) == std::string_view::npos;
}

// An interface name as the kernel allows it: up to 15 bytes, no blank and
// no "/"; shown through consoleSafe.
bool interfaceName(std::string_view name) {
  // The limit counts bytes, not characters. Bytes from 0x80 up pass, which is why the name still
  // goes through consoleSafe when shown.
  if (name.empty() || name.size() > 15) return false;
  for (unsigned char c : name)
    if (c <= ' ' || c == '/' || c == 0x7f) return false;
  return true;
}

constexpr char kHex[] = "0123456789abcdefABCDEF";

// ADDR/PREFIX, IPv4 or IPv6.
bool addressWithPrefix(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos || text.size() > 50) return false;
  return allOf(text.substr(0, slash), "0123456789abcdefABCDEF.:") &&
         allOf(text.substr(slash + 1), "0123456789") &&
         text.size() - slash - 1 <= 3;
}

bool pciId(std::string_view text) {
  // The longest form is "0x8086:0x1533", 6 + 1 + 6 = 13 bytes. A second colon fails because kHex
  // has none.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.size() > 13) return false;
  auto part = [](std::string_view p) {
    // A bare "0x" leaves an empty part, which allOf refuses.
    if (startsWith(p, "0x")) p.remove_prefix(2);
    return p.size() <= 4 && allOf(p, kHex);
  };
  return part(text.substr(0, colon)) && part(text.substr(colon + 1));
}

bool pciSlot(std::string_view text) {
  // Has room for a slot such as "0000:03:00.0" (12 bytes). itemLine() prints it unfiltered, so the
  // character set must stay this narrow.
  return text.size() <= 16 && allOf(text, "0123456789abcdefABCDEF:.");
}

// The order is the display order: parseNetworkState() sorts by the position here. A new kind also
// needs a branch in parseItem() and in itemLine().
constexpr const char* kKinds[] = {"up",     "dhcp",     "nodhcp",
                                  "nolink", "wireless", "nodriver"};

// The items of a valid line, or an empty Kind.
NetworkItem parseItem(std::string_view line) {
  // The word count must match the kind exactly; a line with a word too many is refused as a whole,
  // not read in part.
  std::vector<std::string> words = split(line, ' ');
  if (words.empty()) return {};
  const std::string& kind = words[0];
  if (kind == "up" && words.size() == 3 && interfaceName(words[1]) &&
      addressWithPrefix(words[2]))
    return {kind, words[1], words[2]};
  if ((kind == "dhcp" || kind == "nodhcp" || kind == "nolink" ||
       kind == "wireless") &&
      words.size() == 2 && interfaceName(words[1]))
    return {kind, words[1], ""};
  // For this kind Name holds the PCI id and Detail the slot. Lower case also lets bareId() find
  // the "0x" in front of each part.
  if (kind == "nodriver" && words.size() == 3 && pciId(words[1]) &&
      pciSlot(words[2]))
    return {kind, toLower(words[1]), toLower(words[2])};
  return {};
}

// The bare hex digits of a PCI id part ("0x8086" -> "8086").
std::string bareId(std::string_view id) {
  // Works on each side of the colon: "0x8086:0x1533" gives "8086:1533", and an id without "0x"
  // comes out unchanged.
  std::string out;
  for (std::string_view part : split(id, ':')) {
    if (startsWith(part, "0x")) part.remove_prefix(2);
    if (!out.empty()) out += ':';
    out += part;
  }
  return out;
}

// Expects any kind but "up", which networkLines() puts on its first line. The last return is for
// "nodriver"; a kind without a branch of its own would be worded as a missing driver.
std::string itemLine(const NetworkItem& item) {
  const std::string name = consoleSafe(item.Name);
  if (item.Kind == "dhcp") return name + ": link up, asking for an address...";
  if (item.Kind == "nodhcp")
    return name + ": link up, but no DHCP answer yet (still asking).";
  if (item.Kind == "nolink")
    return name + ": no link (is the network cable plugged in?).";
  if (item.Kind == "wireless")
    return name + ": Wi-Fi, not joined to a network (type  wifi  to join one).";
  return "Network controller " + bareId(item.Name) + " at " + item.Detail +
         ": no driver on this image.";
}

// `text` cut to at most `limit` bytes, never inside a UTF-8 sequence.
std::string cutText(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte left out. While it is a continuation byte, the cut would split a
  // character, so it moves back: "aé" (61 C3 A9) with limit 2 steps from A9 to C3 and gives "a".
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return text.substr(0, end);
}

}  // namespace

bool NetworkState::connected() const {
  return std::any_of(Items.begin(), Items.end(),
                     [](const NetworkItem& item) { return item.Kind == "up"; });
}

NetworkState parseNetworkState(std::string_view text, bool present) {
  NetworkState state;
  // Known tells a file not written yet from one that lists nothing; networkLines() words the two
  // differently.
  state.Known = present;
  text = text.substr(0, kNetworkStateLimit);
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    NetworkItem item = parseItem(line);
    // The limit counts valid lines in the file's order, before the sort; bad lines use up none of
    // it.
    if (item.Kind.empty() || state.Items.size() >= kNetworkItemLimit) continue;
    state.Items.push_back(std::move(item));
  }
  // In the order of the kinds, whatever order the file had.
  std::stable_sort(state.Items.begin(), state.Items.end(),
                   [](const NetworkItem& a, const NetworkItem& b) {
                     // The rank is the index in kKinds, so "up" is 0 and "nodriver" 5. The sort is
                     // stable: interfaces of one kind keep the file's order.
                     auto rank = [](const std::string& kind) {
                       return std::find_if(
                                  std::begin(kKinds), std::end(kKinds),
                                  [&](const char* k) { return kind == k; }) -
                              std::begin(kKinds);
                     };
                     return rank(a.Kind) < rank(b.Kind);
                   });
  return state;
}

std::vector<std::string> networkLines(const NetworkState& state) {
  if (!state.Known) return {"Network: looking for network controllers..."};
  std::vector<std::string> lines;
  // All addresses share the first line, so they are gathered before it is written; the other items
  // follow, one indented line each.
  std::vector<std::string> leases;
  for (const NetworkItem& item : state.Items)
    if (item.Kind == "up")
      leases.push_back(consoleSafe(item.Name) + " " + item.Detail);
  lines.push_back(leases.empty()
                      ? "Network: NOT connected."
                      : "Network: connected (" + join(leases, ", ") + ").");
  for (const NetworkItem& item : state.Items)
    if (item.Kind != "up") lines.push_back("  " + itemLine(item));
  if (state.Items.empty())
    lines.push_back(
        "  This PC shows no network controller (none built in, none plugged "
        "in).");
  return lines;
}

std::string notStartedLine(std::string_view output) {
  // A copy, not a view: the split lines are gone once the loop ends.
  std::string last;
  for (std::string_view line : split(output, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first line with one of these prefixes wins, even if more output follows. Without one,
    // the last line that is not blank is returned, or "" when there is none.
    if (startsWith(line, "Unable to load session: ") ||
        startsWith(line, "Unable to claim session: "))
      return std::string(line);
    if (!trimSpace(line).empty()) last = line;
  }
  return last;
}

NotStarted explainNotStarted(const std::string& code, std::string_view said,
                             const std::string& clock_now) {
  // The tests run from the particular to the general and the first match returns, so their order
  // matters: one message can match several of them.
  NotStarted out;
  out.Said = std::string(said);
  auto has = [&](std::string_view part) {
    return said.find(part) != std::string_view::npos;
  };
  auto lines = [&](std::initializer_list<std::string> texts) {
    out.Lines.assign(texts);
    return out;
  };
  // Must come before the general certificate test below, which would match these messages too and
  // send the technician to the stick's certificates instead of the clock.
  if (has("certificate is not yet valid") || has("certificate has expired")) {
    out.AskClock = true;
    return lines({"The PC's clock is wrong (" + clock_now +
                      " UTC): the server's certificate",
                  std::string("looks ") +
                      (has("expired") ? "expired" : "not yet valid") +
                      " to it. Set the date, and session " + code +
                      " starts again."});
  }
  // Before the 404 test: a claim refused with any 4xx gets this answer, while a 404 on loading
  // means an unknown code.
  if (startsWith(said, "Unable to claim session: ") && has("(HTTP 4"))
    return lines({"The server will not hand out session " + code +
                      " (it may be in use on another",
                  "PC, or closed): check the code with the office."});
  if (has("(HTTP 404)") || has("(HTTP 410)"))
    return lines({"The server does not know session code " + code +
                  ": check it and type it again."});
  if (has("(HTTP 5"))
    return lines(
        {"The server has a problem just now: wait a minute and type "
         "the code",
         "again, or type  offline."});
  // Takes the statuses left over by the tests above, such as a 403 on loading.
  if (has("(HTTP "))
    return lines({"The server turned session code " + code +
                  " down: check it and type it again."});
  if (has("SSL") || has("certificate") || has("TLS"))
    return lines(
        {"The server's certificate was not accepted: check the "
         "certificates on",
         "the stick (site/ca-certificates.crt), or type  offline."});
  // Before the "Unable to " test, which would match a failed name lookup as well and give the less
  // exact advice.
  if (has("resolve"))
    return lines(
        {"The server's name is not known on this network: check the "
         "network (or",
         "the stick's site/hosts), or type  offline."});
  if (startsWith(said, "Unable to "))
    return lines(
        {"The server cannot be reached: check the network, type the "
         "code",
         "again, or type  offline."});
  // consoleSafe runs first, so the 60 bytes are counted on the text as it is shown.
  return lines({"Session " + code +
                " could not start: " + cutText(consoleSafe(said), 60)});
}

bool sparedFromScreen(std::string_view line) {
  // The first two prefixes are the ones notStartedLine() looks for. The last test wants exactly
  // two leading blanks, and checks the size before it reads line[2].
  for (std::string_view prefix :
       {"Unable to load session: ", "Unable to claim session: ",
        "No network? Run the checks", "Offline run: nothing was sent"})
    if (startsWith(line, prefix)) return true;
  // The upload command of an offline run, which the verdict screen gives
  // with the stick's folder name.
  return startsWith(line, "  ") && line.size() > 2 && line[2] != ' ' &&
         line.find(" --upload ") != std::string_view::npos;
}

DigitRow digitRowOf(std::string_view layout) {
  // Matches the start of the name, so "fr-latin1" counts as "fr". Any other name, the empty one
  // included, gets kDigits, where only real digits are digits.
  for (std::string_view azerty : {"fr", "be"})
    if (startsWith(layout, azerty)) return DigitRow::kAzerty;
  for (std::string_view czech : {"cz", "sk"})
    if (startsWith(layout, czech)) return DigitRow::kCzech;
  return DigitRow::kDigits;
}

// Returns the digit as a character, or 0 (not '0') when the key is none; callers compare with 0.
// The row is needed because one character can differ between layouts: é is 2 on AZERTY and 0 on
// Czech.
char layoutDigit(uint32_t rune, DigitRow row, bool dash_is_six) {
  if (rune >= '0' && rune <= '9') return static_cast<char>(rune);
  if (row == DigitRow::kAzerty) {
    switch (rune) {
      case '&':
        return '1';
      case 0xE9:
        return '2';  // é
      case '"':
        return '3';
      case '\'':
        return '4';
      case '(':
        return '5';
      case 0xA7:
        return '6';  // § (Belgian)
      case '-':
        // "-" is both the 6 key and the separator of a date, so the caller has to say which is
        // meant.
        return dash_is_six ? '6' : 0;
      case 0xE8:
        return '7';  // è
      case '_':
      case '!':
        return '8';  // ! (Belgian)
      case 0xE7:
        return '9';  // ç
      case 0xE0:
        return '0';  // à
    }
  }
  if (row == DigitRow::kCzech) {
    // The codes above 0xFF can only come from feed()'s UTF-8 decoding; the others can also arrive
    // as single Latin-1 bytes.
    switch (rune) {
      case '+':
        return '1';
      case 0x11B:  // ě
      case 0x13E:
        return '2';  // ľ (Slovak)
      case 0x161:
        return '3';  // š
      case 0x10D:
        return '4';  // č
      case 0x159:    // ř
      case 0x165:
        return '5';  // ť (Slovak)
      case 0x17E:
        return '6';  // ž
      case 0xFD:
        return '7';  // ý
      case 0xE1:
        return '8';  // á
      case 0xED:
        return '9';  // í
      case 0xE9:
        return '0';  // é
    }
  }
  return 0;
}

std::string clockAnswer(std::string_view line, DigitRow row) {
  // Blanks go first, so "date" may stand with or without a blank before the numbers, and the
  // positions below are fixed.
  std::string text;
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') text += c;
  if (startsWithFold(text, "date")) text.erase(0, 4);
  // YYYY-MM-DDHH:MM once the blanks are out.
  if (text.size() != 15) return "";
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 4 || i == 7;
    if (i == 12) {
      if (text[i] != ':') return "";
      continue;
    }
    if (dash_place) {
      if (text[i] != '-') return "";
      continue;
    }
    // The separators were handled above, so a "-" here is an unshifted 6 on AZERTY: the month "0-"
    // becomes "06". Here the place decides what feed() had to leave open.
    char digit = layoutDigit(static_cast<unsigned char>(text[i]), row, true);
    if (digit == 0) return "";
    text[i] = digit;
  }
  // The loop has left only digits and separators in their places, so the widths alone part day
  // from hour: "1508:30" reads as 15, 08 and 30.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%2d:%2d", &year, &month, &day,
                  &hour, &minute) != 5)
    return "";
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays. February has 29 there; the next test refuses the
  // 29th in common years.
  if (year < 2000 || month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] || hour > 23 || minute > 59)
    return "";
  // 2100 divides by 100 but not by 400 and is refused; 2000 divides by 400 and passes.
  if (month == 2 && day == 29 && (year % 4 != 0 || year % 100 == 0) &&
      year % 400 != 0)
    return "";
  // Puts back the one blank between date and time that was taken out at the start.
  return text.substr(0, 10) + " " + text.substr(10);
}

LineEditor::Context LineEditor::context() const {
  // Worked out anew for each key from the text so far, so the meaning of "-" changes once the word
  // "date" is complete.
  std::string_view line = trimSpace(text_);
  // Tested before date_wanted_, so the layout can still be changed while a date is being asked
  // for.
  if (startsWithFold(line, "keyboard")) return Context::kPlain;
  if (date_wanted_ || startsWithFold(line, "date")) return Context::kDate;
  return Context::kCode;
}

char LineEditor::digitOf(uint32_t rune) const {
  switch (context()) {
    case Context::kPlain:
      return 0;
    case Context::kDate:
      return layoutDigit(rune, row_, false);
    case Context::kCode:
      break;
  }
  return layoutDigit(rune, row_, true);
}

void LineEditor::keep(char c, std::string& echo) {
  // A full line drops the character without an echo, so the screen keeps matching text_.
  if (text_.size() >= kLimit) return;
  text_ += c;
  echo += c;
}

bool LineEditor::feed(unsigned char byte, std::string& echo) {
  // The flag holds for one byte only: a "\n" is swallowed directly after "\r", and ends a line of
  // its own otherwise.
  const bool after_cr = after_cr_;
  after_cr_ = false;
  if (escape_ != Escape::kNone) {
    // ESC [ ... final byte, or ESC O x: the cursor keys and their kind.
    if (escape_ == Escape::kStarted && (byte == '[' || byte == 'O')) {
      escape_ = Escape::kSequence;
      return false;
    }
    // Parameter bytes keep the sequence open: in ESC [ 3 ~ the "3" stays inside and "~" closes it.
    // Nothing of it reaches the text.
    if (escape_ == Escape::kSequence && byte >= 0x20 && byte < 0x40)
      return false;
    escape_ = Escape::kNone;
    return false;
  }
  uint32_t rune = byte;
  if (lead_ != 0) {
    const unsigned char lead = lead_;
    lead_ = 0;
    // The lead was not followed by its second byte: it is dropped, and this byte is handled
    // afresh, so an Enter here still ends the line.
    if ((byte & 0xC0) != 0x80) return feed(byte, echo);
    // Five bits of the lead and six of this byte: C4 9B gives (4 << 6) | 0x1B = 0x11B, the ě that
    // is 2 on a Czech row.
    rune = (static_cast<uint32_t>(lead & 0x1F) << 6) | (byte & 0x3F);
  } else if (byte >= 0xC2 && byte <= 0xDF) {
    // The lead of a two-byte UTF-8 character (Latin letters up to U+07FF).
    // Latin-1's é è ç à á í are past it and taken as they come.
    lead_ = byte;
    return false;
  }
  switch (rune) {
    case '\r':
      after_cr_ = true;
      return true;
    case '\n':
      return !after_cr;  // the \n of a \r\n ends nothing more
    case 0x7F:
    case 0x08:
      if (!text_.empty()) {
        // feed() stores only ASCII, so one byte is one character and one "\b \b" wipes it from the
        // screen.
        text_.pop_back();
        echo += "\b \b";
      }
      return false;
    case 0x15:  // Ctrl-U
      for (size_t i = 0; i < text_.size(); ++i) echo += "\b \b";
      text_.clear();
      return false;
    case 0x1B:
      escape_ = Escape::kStarted;
      return false;
  }
  if (rune >= 0x20 && rune < 0x7F) {
    char c = static_cast<char>(rune);
    // A code has letters and digits only: any digit-row character is its
    // digit. In a date, "-" is the date's own; a layout's name is as typed.
    if (char digit = digitOf(rune); digit != 0) c = digit;
    keep(c, echo);
    return false;
  }
  // Other characters count only if they stand for a digit; the rest are dropped without an echo.
  if (char digit = digitOf(rune); digit != 0) keep(digit, echo);
  return false;
}

std::string LineEditor::take() {
  std::string line = std::move(text_);
  // A moved-from string has no promised content, so it is emptied for the next line.
  text_.clear();
  return line;
}

void LineEditor::clear() {
  // Also forgets a half-received character or escape sequence. after_cr_ stays, so the "\n" of a
  // "\r\n" is still swallowed afterwards.
  text_.clear();
  lead_ = 0;
  escape_ = Escape::kNone;
}

bool keymapName(std::string_view name) {
  // With neither "/" nor "." allowed, a name holds no folder and no suffix.
  return name.size() <= 32 &&
         allOf(name, "abcdefghijklmnopqrstuvwxyz0123456789-_");
}

std::vector<std::string> keymapNames(const std::vector<std::string>& files) {
  std::vector<std::string> names;
  for (const std::string& file : files) {
    if (!endsWith(file, ".bmap")) continue;
    // ".bmap" is 5 bytes: "us.bmap" gives "us", and a file called just ".bmap" gives "", which
    // keymapName() refuses.
    std::string name = file.substr(0, file.size() - 5);
    if (keymapName(name)) names.push_back(name);
  }
  // unique() removes only equal neighbours, so the sort has to come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

StickState parseStickState(std::string_view text) {
  StickState state;
  std::vector<std::string> lines = split(std::string(text), '\n');
  if (lines.empty()) return state;
  std::vector<std::string> first = fields(lines[0]);
  if (!first.empty()) {
    for (const char* known :
         {"looking", "ok", "full", "read-only", "missing", "bench", "refused"})
      if (first[0] == known) state.State = known;
    // A word not in the list reads as "missing"; a blank first line leaves State as it was.
    if (state.State.empty()) state.State = "missing";
  }
  // These lines may come in any order. A bad one is skipped without touching its field, and of
  // several good ones with the same key the last counts.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> words = fields(lines[i]);
    if (words.size() != 2 || words[1].size() > 255) continue;
    // Each key has its own character set. An output folder must be absolute and without "/.."; a
    // medium must lie directly in /dev, so "/dev/sdb1" passes and "/dev/mapper/x" does not.
    const std::string& value = words[1];
    if (words[0] == "output" && startsWith(value, "/") &&
        value.find("/..") == std::string::npos &&
        allOf(value,
              "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
              "0123456789/._-"))
      state.Output = value;
    else if (words[0] == "medium" && startsWith(value, "/dev/") &&
             value.size() > 5 &&
             allOf(value.substr(5), "abcdefghijklmnopqrstuvwxyz0123456789"))
      state.Medium = value;
    else if (words[0] == "mode" && value.size() <= 16 &&
             allOf(value, "abcdefghijklmnopqrstuvwxyz"))
      state.Mode = value;
    else if (words[0] == "code" && value.size() <= 16 &&
             allOf(value,
                   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456"
                   "789"))
      state.Code = value;
  }
  return state;
}

}  // namespace quav
