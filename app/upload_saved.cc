// Tested by tests/e2e/offline_e2e.cc.
#include "app/upload_saved.h"

#include <cstdio>
#include <string_view>

#include "app/run_main.h"
#include "app/saved_run.h"
#include "app/session.h"
#include "client/api_client.h"
#include "model/build_config.h"
#include "model/session_code.h"
#include "probe/console.h"
#include "probe/text.h"

namespace quav {
namespace {

// Writes `text` and a line feed and sends it on. The saved run and the
// server are outside input: every piece of theirs goes through consoleSafe
// before it gets here.
void printLine(FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
  silenceConsoleAfterFailure(stream);
}

// Claimed: the status, the reports, "complete"; "failed" when the upload
// does not go through.
int sendSavedRun(APIClient& api, const SavedRun& run,
                 const SessionConfig& config, const MainHost& host) {
  const std::string& computer = run.ComputerName;
  std::fprintf(host.out, "[ 98%%] Uploading reports\n");
  std::fflush(host.out);
  if (Error error = api.UpdateStatus(
          "running", 98, "Uploading reports",
          "Sending Linux diagnostic reports to the QUAV server.", config,
          computer))
    printLine(host.err,
              "Upload status update warning: " + consoleSafe(error.message));
  UploadFile files[4];
  for (size_t i = 0; i < 4; ++i)
    files[i] = {run.Paths[i], run.Files[i].get(), run.Sizes[i]};
  if (Error upload = api.UploadReports(files[0], files[1], files[2], files[3],
                                       config, computer)) {
    printLine(host.err, "Report upload failed: " + consoleSafe(upload.message));
    printLine(host.out,
              "Local reports remain available at: " + consoleSafe(run.Dir));
    (void)api.UpdateStatus("failed", 100, "Client stopped",
                           "The Linux diagnostic client stopped before the "
                           "server acknowledged the report upload.",
                           config, computer);
    return 3;
  }
  (void)api.UpdateStatus("complete", 100, "Complete",
                         "Linux diagnostics completed and report files were "
                         "acknowledged by the server.",
                         config, computer);
  std::fprintf(host.out, "[100%%] Complete\n");
  printLine(host.out, "Overall: " + consoleSafe(run.OverallStatus) + " - " +
                          consoleSafe(run.ServiceConclusion));
  printLine(host.out, "Reports uploaded from: " + consoleSafe(run.Dir));
  return 0;
}

}  // namespace

int runUploadSaved(const Options& options, const MainHost& host) {
  Result<std::string> code = normalizeCode(selectedCode(options));
  if (code.error) {
    printLine(host.err, "Error: " + consoleSafe(code.error.message) + "\n");
    writeUsage(host.err, options.Program);
    return 1;
  }
  Result<SavedRun> run = openSavedRun(options.Upload);
  if (run.error) {
    printLine(host.err, "Error: saved reports not sent: " +
                            consoleSafe(run.error.message));
    return 1;
  }
  std::fprintf(host.out, "%s %s\n", kProductName, kVersion);
  printLine(host.out, "Server: " + consoleSafe(host.serverURL));
  printLine(host.out, "Loading session " + code.value + "...");
  APIClient api(nullptr, host.serverURL);
  Result<SessionConfig> config = api.FetchConfig(code.value);
  if (config.error) {
    printLine(host.err,
              "Unable to load session: " + consoleSafe(config.error.message));
    return 1;
  }
  std::string mismatch = savedRunMismatch(run.value, config.value, code.value);
  if (!mismatch.empty() && !options.Force) {
    printLine(host.err,
              "Error: saved reports not sent: " + consoleSafe(mismatch) +
                  " (--force sends them anyway)");
    return 1;
  }
  if (!mismatch.empty())
    printLine(host.err,
              "Warning: " + consoleSafe(mismatch) + "; sending as asked");
  Result<std::string> client_id = generateClientID();
  if (client_id.error) {
    printLine(host.err, "Unable to create claim identifier: " +
                            consoleSafe(client_id.error.message));
    return 1;
  }
  printLine(host.out, "Claiming session for " +
                          consoleSafe(run.value.ComputerName) + "...");
  if (Error claim =
          api.Claim(run.value.ComputerName, client_id.value, config.value)) {
    printLine(host.err,
              "Unable to claim session: " + consoleSafe(claim.message));
    return 1;
  }
  return sendSavedRun(api, run.value, config.value, host);
}

}  // namespace quav
