#include "app/saved_run.h"

#include <gtest/gtest.h>

namespace quav {
namespace {

TEST(SavedRunMismatch, SamePlanAndOwnSessionFit) {
  auto session = [](const char* scan_type, bool upload = true) {
    return SessionConfig{.ScanType = scan_type, .UploadReports = upload};
  };
  auto saved = [](const char* mode, const char* code = "OFFLINE") {
    SavedRun run;
    run.ScanType = mode;
    run.SessionCode = code;
    return run;
  };
  struct {
    SavedRun run;
    SessionConfig config;
    std::string mismatch;
  } cases[] = {
      {saved("quick"), session("standard"), ""},
      {saved("deep"), session("burnin"), ""},
      {saved("drive", "AB12C"), session("drive"), ""},
      {saved("drive"), session("gpu"),
       "session AB12C asks for scan mode \"gpu\", the saved run used "
       "\"drive\""},
      {saved("drive", "ZZ99Z"), session("drive"),
       "the saved run was made for session \"ZZ99Z\""},
      {saved("drive"), session("drive", false),
       "session AB12C does not take report uploads"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(savedRunMismatch(c.run, c.config, "AB12C"), c.mismatch)
        << c.run.ScanType << " for " << c.config.ScanType;
}

}  // namespace
}  // namespace quav
