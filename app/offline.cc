// Tested by tests/app/offline_test.cc and tests/e2e/offline_e2e.cc.
#include "app/offline.h"

#include <cstdio>

#include "app/bench_report.h"
#include "app/run_main.h"
#include "app/session.h"
#include "app/signal_watcher.h"
#include "client/api_client.h"
#include "model/build_config.h"
#include "model/run_logger.h"
#include "probe/console.h"
#include "probe/output_dir.h"
#include "probe/stop_flag.h"
#include "probe/text.h"
#include "report/report_writer.h"

namespace quav {
namespace {

struct ModeName {
  const char* mode;
  const char* display_name;
};

constexpr ModeName kModes[] = {
    {"quick", "Quick scan"},       {"standard", "Standard scan"},
    {"hardware", "Hardware scan"}, {"burnin", "Burn-in scan"},
    {"deep", "Deep scan"},         {"full", "Full scan"},
    {"drive", "Drive scan"},       {"gpu", "GPU scan"},
    {"thermal", "Thermal scan"},
};

// Says plainly, wherever a session's name would appear, that there was none.
constexpr char kNoSession[] = "No session loaded (offline run)";
constexpr char kNoServer[] = "none (offline run)";

void flushConsole(FILE* stream) {
  std::fflush(stream);
  silenceConsoleAfterFailure(stream);
}

// The closing lines: the outcome, where the reports are and the command
// that sends them to a session later.
void printOutcome(FILE* out, const OfflineStart& s, const DiagnosticRun& run) {
  std::fprintf(out, "[100%%] Complete\n");
  std::fprintf(out, "Overall: %s - %s\n", run.OverallStatus.c_str(),
               run.ServiceConclusion.c_str());
  std::fprintf(out, "Reports: %s\n", consoleSafe(s.OutputDir).c_str());
  std::fprintf(out,
               "Offline run: nothing was sent. To upload the reports later:\n");
  std::fprintf(out, "  %s --upload %s CODE\n", shellWord(s.Program).c_str(),
               shellWord(s.OutputDir).c_str());
  flushConsole(out);
}

}  // namespace

bool knownScanMode(std::string_view mode) {
  for (const ModeName& known : kModes)
    if (mode == known.mode) return true;
  return false;
}

SessionConfig offlineConfig(const std::string& mode) {
  SessionConfig config{.Code = kOfflineSessionCode,
                       .ScanType = mode,
                       .DisplayName = "Linux Diagnostic Scan",
                       .CustomerName = kNoSession,
                       .TechnicianName = kNoSession,
                       .UploadReports = false};
  for (const ModeName& known : kModes)
    if (mode == known.mode)
      config.DisplayName = std::string(known.display_name) + " (offline)";
  return config;
}

std::string shellWord(std::string_view text) {
  // Bytes a terminal could take for a control: written as $'\xNN' (bash,
  // zsh and ksh read it back as the same bytes), never raw on the console.
  if (consoleSafe(text).find("\\x") != std::string::npos) {
    std::string word = "$'";
    for (char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '\'' || c == '\\')
        word += std::string("\\") + c;
      else if (byte < 0x20 || byte >= 0x7f)
        word += strprintf("\\x%02x", byte);
      else
        word += c;
    }
    return word + "'";
  }
  bool plain = !text.empty();
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) ||
          std::string_view("/._-+:,=@%").find(c) != std::string_view::npos))
      plain = false;
  if (plain) return std::string(text);
  std::string word = "'";
  for (char c : text)
    word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

int runOffline(const OfflineStart& s, const MainHost& host) {
  FILE* out = host.out;
  SessionConfig config = offlineConfig(s.Mode);
  s.Log.Printf("Offline run: no session loaded, nothing sent to the server.");
  std::fprintf(out,
               "Offline run: no session is loaded and nothing is sent to the "
               "server.\n");
  APIClient api(&s.Log, host.serverURL);
  api.setOffline();
  // There is no session to wait for: a signal stops the run from here.
  if (host.signals) host.signals->armStop();
  const StopFlag* stop = host.signals ? &host.signals->flag() : nullptr;
  // Every key of a session's run document, each saying there was none.
  DiagnosticRun run =
      newRunDocument(s.Computer, s.Started, config, kNoServer, kNoServer,
                     static_cast<int64_t>(host.effectiveUid()));
  std::fprintf(out, "Mode: %s\n", config.DisplayName.c_str());
  std::fprintf(out, "Reports: %s\n\n", consoleSafe(s.OutputDir).c_str());
  flushConsole(out);

  Runner runner{.Config = config,
                .RunData = run,
                .Logger = s.Log,
                .API = api,
                .OutputDir = s.OutputDir,
                .BootMedium = s.BootMedium,
                .Started = s.Started};
  runner.OutputDirFd = s.Dir.fd();
  runner.Stop = stop;
  BenchReporter bench(s.Bench, host.err, &s.Log);
  bench.status("", "Running checks", "");
  host.execute(runner);

  std::fprintf(out, "[ 95%%] Creating reports\n");
  flushConsole(out);
  Result<ReportPaths> reports =
      WriteReports(run, s.Dir, s.OutputDir + "/run-log.txt");
  if (reports.error) {
    s.Log.Line("Report generation failed: " + reports.error.message);
    std::fprintf(host.err, "Report generation failed: %s\n",
                 consoleSafe(reports.error.message).c_str());
    flushConsole(host.err);
    s.HandOff.run();
    return 1;
  }
  s.Log.Printf("Reports created: %s", s.OutputDir.c_str());
  s.HandOff.run();
  if (stopRequested(stop)) {
    int signal_number = stop->signalNumber();
    std::fprintf(out, "Interrupted by %s; reports: %s\n",
                 signalName(signal_number).c_str(),
                 consoleSafe(s.OutputDir).c_str());
    flushConsole(out);
    return 128 + signal_number;
  }
  bench.sendReports(benchRunName("", s.Started), s.OutputDir);
  bench.status("", "Complete", run.OverallStatus);
  printOutcome(out, s, run);
  return run.OverallStatus == kFail ? 2 : 0;
}

}  // namespace quav
