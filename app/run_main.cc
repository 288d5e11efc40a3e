// Tested by tests/app/run_main_test.cc and the end-to-end tests.
#include "app/run_main.h"

#include <unistd.h>

#include <chrono>
#include <memory>

#include "app/build_config.h"
#include "app/options.h"
#include "app/session.h"
#include "app/startup.h"
#include "client/api_client.h"
#include "runner/model/run_logger.h"
#include "runner/model/session_code.h"

namespace quav {

MainHost::MainHost()
    : effectiveUid([] { return geteuid(); }),
      hostName(readHostName),
      serverURL(kDefaultServerURL) {}

namespace {

// Everything start-up hands to the session.
struct Startup {
  std::string code;
  std::string computer;
  std::chrono::system_clock::time_point started;
  std::string output_dir;
  std::unique_ptr<RunLogger> log;
};

// Steps after the options: code, root, computer name, output directory and
// run log. Returns an exit code when the program must end now.
int startUp(const std::vector<std::string>& argv, const Options& options,
            const MainHost& host, Startup& s) {
  Result<std::string> code = normalizeCode(selectedCode(options));
  if (code.error) {
    std::fprintf(host.err, "Error: %s\n\n", code.error.message.c_str());
    writeUsage(host.err);
    return 1;
  }
  s.code = code.value;
  if (host.effectiveUid() != 0) {
    std::fprintf(host.err,
                 "Error: %s must run as root for physical-drive, DMI, SMART, "
                 "kernel-log, and hardware access.\n",
                 kProductName);
    std::fprintf(host.err, "Run: sudo %s --code %s\n", argv[0].c_str(),
                 s.code.c_str());
    return 1;
  }
  s.computer = computerName(host.hostName());
  s.started = std::chrono::system_clock::now();
  std::string wanted = options.Output.empty()
                           ? defaultOutputDir(s.computer, s.started)
                           : options.Output;
  Result<std::string> dir = absoluteOutputDir(wanted);
  if (dir.error) {
    std::fprintf(host.err, "Error resolving output directory: %s\n",
                 dir.error.message.c_str());
    return 1;
  }
  s.output_dir = dir.value;
  if (Error made = makeDirectories(s.output_dir)) {
    std::fprintf(host.err, "Error creating output directory: %s\n",
                 made.message.c_str());
    return 1;
  }
  auto log = NewRunLogger(s.output_dir + "/run-log.txt", options.Verbose);
  if (log.error) {
    std::fprintf(host.err, "Error creating run log: %s\n",
                 log.error.message.c_str());
    return 1;
  }
  s.log = std::move(log.value);
  return -1;
}

}  // namespace

int runMainWith(const std::vector<std::string>& argv, const MainHost& host) {
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1),
                                argv.end());
  ParsedOptions parsed = parseOptions(args, host.err);
  if (parsed.Stop) return parsed.ExitCode;
  if (parsed.Values.Version) {
    std::fprintf(host.out, "%s %s (%s/%s)\n", kProductName, kVersion,
                 kOperatingSystem, kArchitecture);
    return 0;
  }
  Startup s;
  std::vector<std::string> program = argv.empty()
                                         ? std::vector<std::string>{""}
                                         : argv;
  if (int code = startUp(program, parsed.Values, host, s); code >= 0)
    return code;
  RunLogger& log = *s.log;
  log.Printf("%s %s starting.", kProductName, kVersion);
  log.Printf("Server: %s", host.serverURL.c_str());
  log.Printf("Session code: %s", s.code.c_str());
  log.Printf("Output directory: %s", s.output_dir.c_str());
  APIClient api(&log, host.serverURL);
  std::fprintf(host.out, "%s %s\n", kProductName, kVersion);
  std::fprintf(host.out, "Server: %s\n", host.serverURL.c_str());
  std::fflush(host.out);
  return 0;
}

int runMain(int argc, char** argv) {
  return runMainWith(std::vector<std::string>(argv, argv + argc), MainHost());
}

}  // namespace quav
