// The command line: options with one or two leading dashes, "=" or
// next-argument values, switches with an optional =true/=false, parsing
// stopping at the first non-option or after "--".
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace quav {

// The program's file name, shown when it was started without one.
inline constexpr char kProgramName[] = "quav-diagnostics-linux";

struct Options {
  std::string Code;  // from -code or -c, whichever came last
  std::string Output;
  std::string BootMedium;  // the drive left out of the drive checks
  bool Verbose = false;
  bool Version = false;
  // A run without the server, with the plan of scan mode `Mode` (lower
  // case, "quick" unless given).
  bool Offline = false;
  std::string Mode;
  std::string Upload;  // a saved run's directory to upload; "" for none
  bool Force = false;  // upload even when the session asks otherwise
  std::string Summary;  // a saved run's directory to summarize; "" for none
  // The bench server (--bench-server) and what it serves.
  bool BenchServer = false;
  std::string Interface, Files, Keep, Codes;
  int Port = 80;
  std::string BenchHello;  // a bench's URL to ask for this PC's code
  std::string Bench;  // a bench's URL that a run reports to; "" for none
  // The name the program was started as, for the usage lines.
  std::string Program = kProgramName;
  std::vector<std::string> Positional;
};

struct ParsedOptions {
  Options Values;
  // When set, the program ends at once with ExitCode (2 after an option
  // error, 0 after -h/-help); the messages have been written already.
  bool Stop = false;
  int ExitCode = 0;
};

// Parses the arguments after the program name. Option errors and the usage
// text go to `err`; `program` is the name the program was started as.
ParsedOptions parseOptions(const std::vector<std::string>& args, FILE* err,
                           const std::string& program = kProgramName);

// Writes the usage text (product line, usage lines, option listing). The
// usage lines show `program` as it was typed: the bare name when the shell
// found it on PATH, "./name" or another path when started with one, so that
// the lines work as shown in the same shell.
void writeUsage(FILE* err, const std::string& program = kProgramName);

// The session code after the positional-argument rule: the code option when
// it is not exactly empty, else the single positional argument, else "".
std::string selectedCode(const Options& options);

}  // namespace quav
