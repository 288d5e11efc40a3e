// Tested by tests/app/run_main_test.cc and the end-to-end tests.
#include "app/run_main.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>

#include "app/bench_report.h"
#include "app/bench_server.h"
#include "app/offline.h"
#include "app/options.h"
#include "app/session.h"
#include "app/signal_watcher.h"
#include "app/startup.h"
#include "app/summary.h"
#include "app/upload_saved.h"
#include "checks/storage_disk.h"
#include "client/api_client.h"
#include "model/build_config.h"
#include "model/run_logger.h"
#include "model/session_code.h"
#include "probe/console.h"
#include "probe/console_writer.h"
#include "probe/text.h"
#include "report/report_writer.h"
#include "runner/execute.h"

namespace quav {

MainHost::MainHost()
    : effectiveUid([] { return geteuid(); }),
      hostName(readHostName),
      serverURL(kDefaultServerURL),
      execute(Execute) {}

namespace {

// Everything start-up hands to the session.
struct Startup {
  std::string code;
  std::string computer;
  std::chrono::system_clock::time_point started;
  std::string output_dir;
  std::string boot_medium;
  std::string bench;  // the bench server's URL; "" for none
  std::unique_ptr<OutputDirectory> dir;  // held open until the end
  std::string output_note;  // why the reports are not where they would be
  std::unique_ptr<RunLogger> log;
};

// The directory --output names: made there or nowhere. Returns an exit
// code when the program must end now.
int openChosenOutput(const std::string& wanted, const MainHost& host,
                     Startup& s) {
  Result<std::string> dir = absoluteOutputDir(wanted);
  if (dir.error) {
    std::fprintf(host.err, "Error resolving output directory: %s\n",
                 consoleSafe(dir.error.message).c_str());
    return 1;
  }
  s.output_dir = dir.value;
  auto made = openOutputDirectory(s.output_dir, false);
  if (made.error) {
    std::fprintf(host.err, "Error creating output directory: %s\n",
                 consoleSafe(made.error.message).c_str());
    return 1;
  }
  s.dir = std::move(made.value);
  return -1;
}

// Steps after the options: code, root, computer name, output directory and
// run log. Returns an exit code when the program must end now.
int startUp(const std::vector<std::string>& argv, const Options& options,
            const MainHost& host, Startup& s) {
  Result<std::string> code = normalizeCode(selectedCode(options));
  if (code.error && !options.Offline) {
    std::fprintf(host.err, "Error: %s\n\n", code.error.message.c_str());
    writeUsage(host.err, options.Program);
    return 1;
  }
  s.code = options.Offline ? "" : code.value;
  s.boot_medium = options.BootMedium;
  s.bench = options.Bench;
  if (host.effectiveUid() != 0) {
    std::fprintf(host.err,
                 "Error: %s must run as root for physical-drive, DMI, SMART, "
                 "kernel-log, and hardware access.\n",
                 kProductName);
    if (options.Offline)
      std::fprintf(host.err, "Run: sudo %s --offline\n",
                   consoleSafe(argv[0]).c_str());
    else
      std::fprintf(host.err, "Run: sudo %s --code %s\n",
                   consoleSafe(argv[0]).c_str(), s.code.c_str());
    return 1;
  }
  s.computer = computerName(host.hostName());
  s.started = std::chrono::system_clock::now();
  if (options.Output.empty()) {
    // No place was asked for: the first default place that works, so that
    // a home on a share root may not write to, or a root filesystem that
    // fails, still leaves the reports somewhere.
    OpenedOutput opened = openFirstOutputPlace(
        defaultOutputPlaces(s.computer, s.started), kOutputPlaceLimit);
    if (opened.error) {
      std::fprintf(host.err, "Error creating output directory: %s\n",
                   consoleSafe(opened.error.message).c_str());
      return 1;
    }
    s.output_dir = std::move(opened.Path);
    s.output_note = std::move(opened.Note);
    s.dir = std::move(opened.Dir);
  } else if (int exit_code = openChosenOutput(options.Output, host, s);
             exit_code >= 0) {
    return exit_code;
  }
  auto log = NewRunLogger(*s.dir, options.Verbose);
  if (log.error) {
    std::fprintf(host.err, "Error creating run log: %s\n",
                 consoleSafe(log.error.message).c_str());
    return 1;
  }
  s.log = std::move(log.value);
  return -1;
}

// Sends what was printed on; a console that has gone away is left alone
// from then on, and the run goes on without it.
void flushConsole(FILE* stream) {
  std::fflush(stream);
  silenceConsoleAfterFailure(stream);
}

// Writes `text` and a line feed. Outside text in it (the server's, a path
// from the command line, the host name) has been through consoleSafe.
void printLine(FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fputc('\n', out);
  flushConsole(out);
}

// Posts a status and logs `warning` with the error when the post fails.
void postStatus(APIClient& api, RunLogger& log, const SessionConfig& config,
                const std::string& computer, const char* status, int percent,
                const char* stage, const std::string& detail,
                const char* warning) {
  Error error =
      api.UpdateStatus(status, percent, stage, detail, config, computer);
  if (error && warning) log.Line(warning + (": " + error.message));
}

// Runs `action` when it goes out of scope unless disarmed.
class ClosingAction {
 public:
  explicit ClosingAction(std::function<void()> action)
      : action_(std::move(action)) {}
  ~ClosingAction() {
    if (action_) action_();
  }
  void disarm() { action_ = nullptr; }

 private:
  std::function<void()> action_;
};

// The signal that is ending the program at once; 0 when none is.
int forcedExitSignal(const MainHost& host) {
  if (host.signals == nullptr || !host.signals->flag().forced()) return 0;
  return host.signals->flag().signalNumber();
}

// The session: load, claim, run, report, upload, complete. Returns the exit
// code.
int runSession(Startup& s, APIClient& api, OutputHandOff& hand_off,
               const MainHost& host) {
  RunLogger& log = *s.log;
  FILE* out = host.out;
  auto handOff = [&] { hand_off.run(); };
  const std::string shown_dir = consoleSafe(s.output_dir);
  // A run that ends before the scan leaves only its log: the folder is
  // named, so that it is neither lost nor a mystery later.
  auto endEarly = [&] {
    handOff();
    printLine(host.err, "Run log: " + shown_dir + "/run-log.txt");
    return 1;
  };
  std::fprintf(out, "Loading session %s...\n", s.code.c_str());
  flushConsole(out);
  Result<SessionConfig> config = api.FetchConfig(s.code);
  // Before the claim a signal ends the program at once (the watcher hands
  // the output over); a request it cut short is that stop, not a server
  // fault.
  if (int signal_number = forcedExitSignal(host); signal_number != 0)
    return 128 + signal_number;
  if (config.error) {
    log.Line("Session configuration failed: " + config.error.message);
    printLine(host.err,
              "Unable to load session: " + consoleSafe(config.error.message));
    if (api.lastRequestUnanswered()) printLine(host.err, kOfflineHint);
    return endEarly();
  }
  Result<std::string> client_id = generateClientID();
  if (client_id.error) {
    printLine(host.err, "Unable to create claim identifier: " +
                            consoleSafe(client_id.error.message));
    return endEarly();
  }
  printLine(out, "Claiming session for " + consoleSafe(s.computer) + "...");
  Error claim = api.Claim(s.computer, client_id.value, config.value);
  if (int signal_number = forcedExitSignal(host); signal_number != 0)
    return 128 + signal_number;
  if (claim) {
    log.Line("Session claim failed: " + claim.message);
    printLine(host.err,
              "Unable to claim session: " + consoleSafe(claim.message));
    return endEarly();
  }
  const SessionConfig& cfg = config.value;
  auto post = [&](const char* status, int percent, const char* stage,
                  const std::string& detail, const char* warning) {
    postStatus(api, log, cfg, s.computer, status, percent, stage, detail,
               warning);
  };
  // From here a signal stops the run instead of ending the program; a
  // second, separate one ends it with the output handed over.
  if (host.signals) host.signals->armStop();
  const StopFlag* stop = host.signals ? &host.signals->flag() : nullptr;
  // A stopped run ends like a failed one, with its own last line and code.
  auto interrupted = [&](bool saved) {
    int signal_number = stop->signalNumber();
    handOff();
    std::fprintf(out,
                 saved ? "Interrupted by %s; reports: %s\n"
                       : "Interrupted by %s; reports could not be saved in "
                         "%s.\n",
                 signalName(signal_number).c_str(), shown_dir.c_str());
    flushConsole(out);
    return 128 + signal_number;
  };
  ClosingAction closing([&] {
    post("failed", 100, "Client stopped",
         "The Linux diagnostic client stopped before the server acknowledged "
         "the report upload.",
         nullptr);
  });
  DiagnosticRun run = newRunDocument(s.computer, s.started, cfg, host.serverURL,
                                     client_id.value,
                                     static_cast<int64_t>(host.effectiveUid()));
  post("running", 2, "Starting Linux diagnostics", cfg.DisplayName,
       "Initial status update warning");
  BenchReporter bench(s.bench, host.err, &log);
  bench.status(s.code, "Running checks", "");
  // The bench keeps the reports whatever became of the upload.
  auto reportToBench = [&](const std::string& step, bool kept_locally) {
    if (kept_locally)
      bench.sendReports(benchRunName(s.code, s.started), s.output_dir);
    bench.status(s.code, step, run.OverallStatus);
  };
  printLine(out, "Mode: " + consoleSafe(cfg.DisplayName));
  std::fprintf(out, "Reports: %s\n\n", shown_dir.c_str());
  flushConsole(out);

  Runner runner{.Config = cfg,
                .RunData = run,
                .Logger = log,
                .API = api,
                .OutputDir = s.output_dir,
                .BootMedium = s.boot_medium,
                .Started = s.started};
  runner.OutputDirFd = s.dir->fd();
  runner.Stop = stop;
  host.execute(runner);

  // Once stopped, the reports come before any further request: a slow
  // server must not hold them back, and a second signal must find them
  // written and handed over. The progress posts are left out.
  std::fprintf(out, "[ 95%%] Creating reports\n");
  flushConsole(out);
  if (!stopRequested(stop))
    post("running", 95, "Creating reports",
         "Rendering Linux system information and test results.",
         "Report status update warning");
  Result<ReportPaths> reports =
      WriteReports(run, *s.dir, s.output_dir + "/run-log.txt");
  // A full or failing disk under the output directory must not cost the
  // server the run: the reports then go up from memory. The run still ends
  // with the code of a report failure, as the local copies are missing.
  bool kept_locally = !reports.error;
  if (reports.error) {
    log.Printf("Report generation failed: %s", reports.error.message.c_str());
    printLine(host.err, "Report generation failed: " +
                            consoleSafe(reports.error.message));
    if (cfg.UploadReports)
      reports = WriteReportsToMemory(run, s.output_dir,
                                     s.output_dir + "/run-log.txt", log.fd());
    if (!cfg.UploadReports || reports.error) {
      if (stopRequested(stop)) return interrupted(false);
      handOff();
      return 1;
    }
    std::fprintf(out,
                 "Reports could not be saved in %s; sending them from "
                 "memory.\n",
                 shown_dir.c_str());
    flushConsole(out);
  } else {
    log.Printf("Reports created: %s", s.output_dir.c_str());
  }
  if (stopRequested(stop)) handOff();
  if (cfg.UploadReports) {
    std::fprintf(out, "[ 98%%] Uploading reports\n");
    flushConsole(out);
    if (!stopRequested(stop))
      post("running", 98, "Uploading reports",
           "Sending Linux diagnostic reports to the QUAV server.",
           "Upload status update warning");
    const ReportPaths& p = reports.value;
    if (Error upload = api.UploadReports(
            {p.SystemInfo, p.SystemInfoFile.get()},
            {p.TestResults, p.TestResultsFile.get()},
            {p.RawData, p.RawDataFile.get()},
            {p.RunLog, p.RunLogFile.isOpen() ? p.RunLogFile.get() : log.fd()},
            cfg, s.computer)) {
      log.Line("Report upload failed: " + upload.message);
      printLine(host.err,
                "Report upload failed: " + consoleSafe(upload.message));
      if (kept_locally)
        std::fprintf(out, "Local reports remain available at: %s\n",
                     shown_dir.c_str());
      flushConsole(out);
      reportToBench("Upload failed", kept_locally);
      if (stopRequested(stop)) return interrupted(kept_locally);
      handOff();
      return kept_locally ? 3 : 1;
    }
    // Also for a stopped run: the summary of a saved run reads it here.
    log.Printf("Server acknowledged report upload.");
  }
  // Never "complete" for a run that did not finish.
  if (stopRequested(stop)) return interrupted(kept_locally);
  post("complete", 100, "Complete",
       "Linux diagnostics completed and report files were acknowledged by "
       "the server.",
       nullptr);
  closing.disarm();
  reportToBench("Complete", kept_locally);
  handOff();
  std::fprintf(out, "[100%%] Complete\n");
  std::fprintf(out, "Overall: %s - %s\n", run.OverallStatus.c_str(),
               run.ServiceConclusion.c_str());
  if (!kept_locally) {
    std::fprintf(out, "Reports: not saved locally; the server has them.\n");
    flushConsole(out);
    return 1;
  }
  std::fprintf(out, "Reports: %s\n", shown_dir.c_str());
  flushConsole(out);
  return run.OverallStatus == kFail ? 2 : 0;
}

// Lets the signal watcher hand over and clean up this run's output for as
// long as it exists.
class WatchedOutput {
 public:
  WatchedOutput(SignalWatcher* signals, OutputDirectory& dir,
                OutputHandOff& hand_off)
      : signals_(signals) {
    if (signals_) signals_->setOutput(&dir, &hand_off, kDiskTestFileName);
  }
  ~WatchedOutput() {
    if (signals_) signals_->setOutput(nullptr, nullptr);
  }
  WatchedOutput(const WatchedOutput&) = delete;
  WatchedOutput& operator=(const WatchedOutput&) = delete;

 private:
  SignalWatcher* signals_;
};

}  // namespace

int runMainWith(const std::vector<std::string>& argv, const MainHost& host) {
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1),
                                argv.end());
  ParsedOptions parsed =
      parseOptions(args, host.err, argv.empty() ? "" : argv[0]);
  if (parsed.Stop) return parsed.ExitCode;
  if (parsed.Values.Version) {
    std::fprintf(host.out, "%s %s (%s/%s)\n", kProductName, kVersion,
                 kOperatingSystem, kArchitecture);
    return 0;
  }
  if (!parsed.Values.Summary.empty()) return runSummary(parsed.Values, host);
  if (!parsed.Values.Upload.empty()) return runUploadSaved(parsed.Values, host);
  if (parsed.Values.BenchServer) return runBenchServer(parsed.Values, host);
  if (!parsed.Values.BenchHello.empty())
    return runBenchHello(parsed.Values, host);
  Startup s;
  std::vector<std::string> program = argv.empty()
                                         ? std::vector<std::string>{""}
                                         : argv;
  // A signal that is ending the program has the last word on its code.
  auto finish = [&](int code) {
    if (host.signals) host.signals->awaitForcedExit();
    return code;
  };
  if (int code = startUp(program, parsed.Values, host, s); code >= 0)
    return finish(code);
  RunLogger& log = *s.log;
  OutputHandOff hand_off(*s.dir, log);
  WatchedOutput watched(host.signals, *s.dir, hand_off);
  log.Printf("%s %s starting.", kProductName, kVersion);
  if (parsed.Values.Offline) {
    log.Printf("Output directory: %s", s.output_dir.c_str());
    if (!s.output_note.empty()) log.Line(s.output_note);
    std::fprintf(host.out, "%s %s\n", kProductName, kVersion);
    if (!s.output_note.empty()) printLine(host.out, consoleSafe(s.output_note));
    return finish(
        runOffline({program[0], parsed.Values.Mode, s.computer, s.started,
                    s.output_dir, *s.dir, log, hand_off, s.boot_medium,
                    s.bench},
                   host));
  }
  log.Printf("Server: %s", host.serverURL.c_str());
  log.Printf("Session code: %s", s.code.c_str());
  log.Printf("Output directory: %s", s.output_dir.c_str());
  if (!s.output_note.empty()) log.Line(s.output_note);
  APIClient api(&log, host.serverURL);
  if (host.signals) api.setStop(&host.signals->flag());
  std::fprintf(host.out, "%s %s\n", kProductName, kVersion);
  printLine(host.out, "Server: " + consoleSafe(host.serverURL));
  if (!s.output_note.empty()) printLine(host.out, consoleSafe(s.output_note));
  return finish(runSession(s, api, hand_off, host));
}

int runMain(int argc, char** argv) {
  // First of all: every thread started later inherits the blocked signals.
  SignalWatcher* signals = SignalWatcher::start();
  startConsoleWriter();
  MainHost host;
  host.signals = signals;
  int code = runMainWith(std::vector<std::string>(argv, argv + argc), host);
  finishConsole();
  return code;
}

}  // namespace quav
