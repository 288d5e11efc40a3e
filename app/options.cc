// Tested by tests/app/options_test.cc.
#include "app/options.h"

#include <charconv>

#include "app/offline.h"
#include "client/bench_client.h"
#include "model/build_config.h"
#include "probe/text.h"

namespace quav {
namespace {

struct OptionSpec {
  const char* name;
  bool is_switch;
  const char* help;
};

// Sorted by name: the listing shows them in this order.
constexpr OptionSpec kOptions[] = {
    {"bench", false,
     "also report this run's steps to the bench server at this URL "
     "(http://ADDR[:PORT]) and send it the reports"},
    {"bench-hello", false,
     "ask the bench server at this URL for this PC's session code, print "
     "it (an empty line for none) and exit"},
    {"bench-server", true,
     "serve PCs booting from the network on -interface: the files of "
     "-files, reports kept in -keep"},
    {"boot-medium", false,
     "drive the system was started from, left out of the drive checks"},
    {"c", false, "five-character QUAV session code (shorthand)"},
    {"code", false, "five-character QUAV session code"},
    {"codes", false,
     "with -bench-server: file of \"MAC-or-serial CODE\" lines"},
    {"files", false,
     "with -bench-server: directory with tftp/, http/ and dnsmasq.conf.in"},
    {"force", true,
     "with -upload: upload even when the session asks for another scan "
     "mode, another session's run or no upload"},
    {"interface", false,
     "with -bench-server: the wired interface to serve, and only that"},
    {"keep", false,
     "with -bench-server: directory that keeps the reports PCs send"},
    {"mode", false,
     "scan mode of an -offline run: quick (default), standard, hardware, "
     "burnin, drive, gpu or thermal"},
    {"offline", true,
     "run the checks without the server; upload the reports later with "
     "-upload"},
    {"output", false, "report output directory (optional)"},
    {"port", false, "with -bench-server: HTTP port (default 80)"},
    {"summary", false,
     "print the summary of the run saved in this directory and exit"},
    {"upload", false,
     "upload the reports saved in this directory to the session code given"},
    {"verbose", true, "print detailed diagnostic log messages"},
    {"version", true, "print version and exit"},
};

const OptionSpec* findOption(const std::string& name) {
  for (const OptionSpec& option : kOptions)
    if (name == option.name) return &option;
  return nullptr;
}

// The boolean spellings a switch accepts after "=".
bool parseBool(const std::string& text, bool& value) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == yes) return value = true, true;
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == no) return value = false, true;
  return false;
}

// The bench server's and the bench client's options.
void storeBench(Options& options, const std::string& name,
                const std::string& text, bool flag) {
  if (name == "bench-server") options.BenchServer = flag;
  if (name == "interface") options.Interface = text;
  if (name == "files") options.Files = text;
  if (name == "keep") options.Keep = text;
  if (name == "codes") options.Codes = text;
  if (name == "bench-hello") options.BenchHello = text;
  if (name == "bench") options.Bench = text;
}

void store(Options& options, const std::string& name, const std::string& text,
           bool flag) {
  if (name == "c" || name == "code") options.Code = text;
  else if (name == "output") options.Output = text;
  else if (name == "boot-medium")
    options.BootMedium = text;
  else if (name == "verbose") options.Verbose = flag;
  else if (name == "version") options.Version = flag;
  if (name == "offline") options.Offline = flag;
  if (name == "force") options.Force = flag;
  if (name == "mode") options.Mode = toLower(text);
  if (name == "upload") options.Upload = text;
  if (name == "summary") options.Summary = text;
  storeBench(options, name, text, flag);
}

// A port number; 0 lets the system choose (for tests).
bool parsePort(const std::string& text, int& port) {
  int value = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 ||
      value > 65535)
    return false;
  port = value;
  return true;
}

// `message` may quote the command line, which is outside text.
ParsedOptions fail(FILE* err, const std::string& message,
                   const std::string& program) {
  std::fprintf(err, "%s\n", consoleSafe(message).c_str());
  writeUsage(err, program);
  return {.Stop = true, .ExitCode = 2};
}

// The bench server's and client's options; "" when they fit together.
std::string benchMisfit(const Options& o, bool port_given) {
  const bool other_mode = o.Offline || !o.Upload.empty() ||
                          !o.Summary.empty() || !selectedCode(o).empty();
  if (o.BenchServer) {
    if (o.Interface.empty() || o.Files.empty() || o.Keep.empty())
      return "-bench-server needs -interface, -files and -keep";
    if (other_mode || !o.BenchHello.empty() || !o.Bench.empty())
      return "-bench-server takes no session code and no other mode";
    return "";
  }
  if (!o.Interface.empty() || !o.Files.empty() || !o.Keep.empty() ||
      !o.Codes.empty() || port_given)
    return "-interface, -files, -keep, -codes and -port are only for "
           "-bench-server";
  if (!o.BenchHello.empty() && (other_mode || !o.Bench.empty()))
    return "-bench-hello takes no session code and no other mode";
  if (!o.Bench.empty() && (!o.Upload.empty() || !o.Summary.empty()))
    return "-bench is only for a session or -offline run";
  for (const std::string* url : {&o.BenchHello, &o.Bench})
    if (!url->empty())
      if (Result<BenchURL> parsed = parseBenchURL(*url); parsed.error)
        return parsed.error.message;
  return "";
}

// The offline, upload and summary options among themselves.
ParsedOptions checkCombination(ParsedOptions parsed, FILE* err,
                               bool port_given) {
  Options& options = parsed.Values;
  auto fail = [&](const std::string& message) {
    return quav::fail(err, message, options.Program);
  };
  if (std::string misfit = benchMisfit(options, port_given); !misfit.empty())
    return fail(misfit);
  if (!options.Summary.empty() &&
      (options.Offline || !options.Upload.empty() || !options.Mode.empty() ||
       options.Force || !selectedCode(options).empty()))
    return fail("-summary takes no session code and no other mode");
  if (options.Offline && !options.Upload.empty())
    return fail("-offline and -upload cannot be used together");
  if (!options.Mode.empty() && !options.Offline)
    return fail("-mode is only for an -offline run");
  if (options.Offline && options.Mode.empty()) options.Mode = "quick";
  if (options.Offline && !knownScanMode(options.Mode))
    return fail("invalid value " + quoted(options.Mode) +
                " for -mode: unknown scan mode");
  if (options.Upload.empty() && options.Force)
    return fail("-force is only for -upload");
  return parsed;
}

}  // namespace

void writeUsage(FILE* err, const std::string& program) {
  const std::string name =
      consoleSafe(program.empty() ? std::string(kProgramName) : program);
  const char* p = name.c_str();
  std::fprintf(err, "%s %s\n\n", kProductName, kVersion);
  std::fprintf(err, "Usage:\n");
  std::fprintf(err, "  sudo %s --code ABCDE\n", p);
  std::fprintf(err, "  sudo %s ABCDE\n", p);
  std::fprintf(err, "  sudo %s --offline [--mode MODE]\n", p);
  std::fprintf(err, "  %s --upload DIR ABCDE\n", p);
  std::fprintf(err, "  %s --summary DIR\n", p);
  std::fprintf(err,
               "  sudo %s --bench-server --interface IF --files DIR --keep DIR "
               "[--codes FILE] [--port N]\n",
               p);
  std::fprintf(err, "  %s --bench-hello URL\n", p);
  std::fprintf(err, "\nOptions:\n");
  for (const OptionSpec& option : kOptions) {
    std::fprintf(err, "  -%s%s\n", option.name,
                 option.is_switch ? "" : " string");
    std::fprintf(err, "    \t%s\n", option.help);
  }
}

ParsedOptions parseOptions(const std::vector<std::string>& args, FILE* err,
                           const std::string& program) {
  ParsedOptions parsed;
  parsed.Values.Program = program.empty() ? kProgramName : program;
  auto fail = [&](const std::string& message) {
    return quav::fail(err, message, program);
  };
  bool port_given = false;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail("bad flag syntax: " + arg);
    std::string value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const OptionSpec* option = findOption(name);
    if (option == nullptr) {
      if (name == "help" || name == "h") {
        writeUsage(err, program);
        return {.Stop = true, .ExitCode = 0};
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (option->is_switch) {
      bool flag = true;
      if (has_value && !parseBool(value, flag))
        return fail("invalid boolean value " + quoted(value) + " for -" + name +
                    ": parse error");
      store(parsed.Values, name, "", flag);
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if ((name == "upload" || name == "summary" || name == "files" ||
         name == "keep") &&
        value.empty())
      return fail("flag needs a directory: -" + name);
    if (name == "codes" && value.empty())
      return fail("flag needs a file: -" + name);
    if (name == "port") {
      port_given = true;
      if (!parsePort(value, parsed.Values.Port))
        return fail("invalid value " + quoted(value) +
                    " for -port: a port number 0-65535 is needed");
    }
    store(parsed.Values, name, value, false);
  }
  parsed.Values.Positional.assign(args.begin() + static_cast<long>(i),
                                  args.end());
  return checkCombination(parsed, err, port_given);
}

std::string selectedCode(const Options& options) {
  if (options.Code.empty() && options.Positional.size() == 1)
    return options.Positional[0];
  return options.Code;
}

}  // namespace quav
