// The bench's table of session codes and the names of what it keeps. A
// code is given by a PC's MAC address or its system serial, from a file on
// the bench's stick or typed at its screen, and goes to one machine only:
// the first to ask for it (asking again, it gets the same code).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "probe/errors.h"

namespace quav {

// The longest serial and model taken from a PC.
inline constexpr size_t kMaxBenchTextBytes = 64;

// "aa:bb:cc:dd:ee:ff" in lower case for a MAC written with ":" or "-"
// between six pairs of hex digits (either case); "" for anything else.
std::string normalMac(std::string_view text);

// True for text of at most kMaxBenchTextBytes printable ASCII characters
// (a serial or model as DMI gives it; "" too).
bool benchText(std::string_view text);

// True for a run folder's name: quav-XXXXX-YYYYmmdd-HHMMSS (a session code
// of five capitals or digits) or quav-offline-YYYYmmdd-HHMMSS.
bool benchRunFolder(std::string_view name);

// The session code of a run folder's name; "" for an offline run.
std::string runFolderCode(std::string_view name);

// The folder kept for one machine: its MAC as aa-bb-cc-dd-ee-ff, and when
// the serial is known, "_" and the serial with every byte other than
// letters, digits, "-" and "." made "_" (never "." or ".." alone).
std::string machineFolderName(const std::string& mac,
                              const std::string& serial);

class CodeTable {
 public:
  // Adds (or replaces) the code for `key`, a MAC or a serial. Errors: a bad
  // code ("session code must ..."), a bad key, a code already promised to
  // another key or given to a machine.
  Error add(std::string_view key, std::string_view code);
  // Reads lines "KEY CODE" ("#" starts a comment; blank lines skipped);
  // the error names the first bad line.
  Error addLines(std::string_view text);
  // The code for the machine `machine_id` with `mac` (normal form) and
  // `serial`: its own code when it had one, else the code of its MAC, else
  // of its serial, unless that code went to another machine; "" for none.
  std::string claim(const std::string& machine_id, const std::string& mac,
                    const std::string& serial);

 private:
  std::map<std::string, std::string> by_key_;    // MAC or serial -> code
  std::map<std::string, std::string> given_to_;  // code -> machine id
};

}  // namespace quav
