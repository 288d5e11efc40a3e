// The live prompt's words and keys: the network state file in the
// technician's words, why a session did not start, and what was typed on
// whatever keyboard layout. No I/O here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quav {

// One line of /run/quav/network: Kind is up, dhcp, nodhcp, nolink,
// wireless or nodriver; Name the interface (for nodriver the controller's
// VENDOR:DEVICE); Detail the address ADDR/PREFIX (up) or the PCI slot
// (nodriver), "" otherwise.
struct NetworkItem {
  std::string Kind;
  std::string Name;
  std::string Detail;
  bool operator==(const NetworkItem&) const = default;
};

struct NetworkState {
  // False while the network job has written nothing yet.
  bool Known = false;
  std::vector<NetworkItem> Items;
  bool operator==(const NetworkState&) const = default;
  // True when some interface holds a lease.
  bool connected() const;
};

// The most of the state file that is read, and of its lines that are kept.
inline constexpr size_t kNetworkStateLimit = 64 * 1024;
inline constexpr size_t kNetworkItemLimit = 32;

// The state in `text`, the file's content (`present`: the file exists).
// Lines not in one of the six forms, or with a field that is not in its
// form, are left out.
NetworkState parseNetworkState(std::string_view text, bool present);

// The state in the technician's words: "Network: connected (eth0
// 10.0.2.15/24)." or "Network: NOT connected.", then a line of two spaces'
// indent for each interface or controller that holds no lease.
std::vector<std::string> networkLines(const NetworkState& state);

// /run/quav/stick, written by the init: the stick's state on the first
// line (looking while the init still looks for the stick; then ok, full,
// read-only, missing, bench, or refused when the system cannot start),
// then, once it has looked, what it found, a line each: "output DIR" (the
// reports' folder), "medium /dev/NAME" (the stick's disk), "mode MODE" (an
// offline run's checks) and "code CODE" (the code set on the stick).
struct StickState {
  std::string State;
  std::string Output;
  std::string Medium;
  std::string Mode;
  std::string Code;
  bool operator==(const StickState&) const = default;
};

// The state in `text`: a first word that is not one of the states is
// "missing"; a line not in its form is left out.
StickState parseStickState(std::string_view text);

// Why session `code` did not start, from the session run's output: the
// first "Unable to load session: " or "Unable to claim session: " line,
// else its last line that is not blank.
struct NotStarted {
  std::vector<std::string> Lines;  // one or two lines for the prompt
  bool AskClock = false;           // the clock is the cause: ask the date
  std::string Said;                // the line it was told from, as given
};
// `said` as taken by notStartedLine; `clock_now` is the time the PC
// believes it is ("YYYY-MM-DD HH:MM").
NotStarted explainNotStarted(const std::string& code, std::string_view said,
                             const std::string& clock_now);
// The line of the run's output that says why (see NotStarted).
std::string notStartedLine(std::string_view output);

// Whether a line of a session run's output is kept from the screen: the
// prompt says those in its own words (the serial console gets every line).
bool sparedFromScreen(std::string_view line);

// Which characters the active keyboard layout gives on the digit row
// without Shift, where its digits need Shift: French and Belgian AZERTY
// (& é " ' ( - è _ ç à, the Belgian § and ! for 6 and 8), Czech and Slovak
// (+ ě š č ř ž ý á í é, the Slovak ľ and ť for 2 and 5), or the digits
// themselves on every other layout.
enum class DigitRow { kDigits, kAzerty, kCzech };
// The row of the layout named `layout` (a keymap's name such as "fr",
// "be-latin1", "cz").
DigitRow digitRowOf(std::string_view layout);

// The digit the key that gave `rune` (a code point) stands for on `row`;
// the digit itself for a digit; 0 (no digit) for anything else.
// `dash_is_six`: whether AZERTY's "-" counts as 6 (not where a date wants
// its dashes).
char layoutDigit(uint32_t rune, DigitRow row, bool dash_is_six);

// "YYYY-MM-DD HH:MM" from a typed date and time as LineEditor took it on
// `row` (blanks left out, an optional leading "date" in any case, on AZERTY
// a dash away from the date's own places taken as 6); "" when it is not a
// valid date and time.
std::string clockAnswer(std::string_view line, DigitRow row);

// One line typed on a terminal, fed byte by byte as the terminal sends them
// (no line discipline: the prompt echoes and edits itself, so that it can
// redraw the screen and show the line again). Letters, digits and the
// other printable ASCII characters are kept; a digit-row character of the
// layout (Latin-1 or UTF-8) is kept as its digit (in a date, "-" stays; in
// "keyboard NAME" everything stays as typed); Backspace and Delete take one
// back, Ctrl-U the whole line, escape sequences (arrow keys) and other bytes
// are left out.
class LineEditor {
 public:
  // The longest line kept; what is typed beyond it is left out.
  static constexpr size_t kLimit = 80;
  // Whether a date is being typed whatever the line says (the prompt asks
  // for the date).
  void setDateWanted(bool wanted) { date_wanted_ = wanted; }
  // The digit row of the active keyboard layout.
  void setDigitRow(DigitRow row) { row_ = row; }
  // Takes `byte`; appends what the terminal should show to `echo`. True
  // when the byte ended the line: take it with take().
  bool feed(unsigned char byte, std::string& echo);
  // The line so far (what was shown).
  const std::string& text() const { return text_; }
  std::string take();
  void clear();

 private:
  // What the line is being typed for, from its first word: a code (every
  // digit-row character is its digit), a date (the same but "-"), or a
  // keyboard layout's name (as typed).
  enum class Context { kCode, kDate, kPlain };
  Context context() const;
  char digitOf(uint32_t rune) const;
  void keep(char c, std::string& echo);
  enum class Escape { kNone, kStarted, kSequence };
  std::string text_;
  bool date_wanted_ = false;
  DigitRow row_ = DigitRow::kDigits;
  bool after_cr_ = false;
  unsigned char lead_ = 0;  // a UTF-8 lead byte waiting for its next byte
  Escape escape_ = Escape::kNone;
};

// The keyboard layouts the image holds, from the names of the files
// ("fr.bmap") in its keymap folder: sorted, names of lowercase letters,
// digits, "-" and "_" only.
std::vector<std::string> keymapNames(const std::vector<std::string>& files);
// Whether `name` has the form of a layout name.
bool keymapName(std::string_view name);

}  // namespace quav
