#include "app/offline.h"

#include <gtest/gtest.h>

#include "runner/execute.h"

namespace quav {
namespace {

TEST(OfflineConfig, EveryModeRunsItsOwnPlanWithoutUpload) {
  for (const char* mode : {"quick", "standard", "hardware", "burnin", "deep",
                           "full", "drive", "gpu", "thermal"}) {
    ASSERT_TRUE(knownScanMode(mode)) << mode;
    SessionConfig config = offlineConfig(mode);
    EXPECT_EQ(planName(config.ScanType), planName(mode)) << mode;
    EXPECT_FALSE(config.UploadReports) << mode;
    EXPECT_EQ(config.Code, "OFFLINE");
    EXPECT_TRUE(config.StatusEndpoint.empty());
    EXPECT_EQ(config.DiskTestMB, 0) << "checks' own default";
  }
  EXPECT_EQ(offlineConfig("gpu").DisplayName, "GPU scan (offline)");
  for (const char* mode : {"", "Drive", "disk", "drive "})
    EXPECT_FALSE(knownScanMode(mode)) << '"' << mode << '"';
}

TEST(ShellWord, QuotesOnlyWhatTheShellWouldSplitOrExpand) {
  struct {
    const char* text;
    const char* word;
  } cases[] = {{"/root/QUAVDiagnostics/pc-1_2026-12-16_05-40-00",
                "/root/QUAVDiagnostics/pc-1_2026-12-16_05-40-00"},
               {"/mnt/usb/my reports", "'/mnt/usb/my reports'"},
               {"/tmp/it's", "'/tmp/it'\\''s'"},
               {"/tmp/$(reboot)", "'/tmp/$(reboot)'"},
               {"", "''"},
               {"/tmp/\x1b[2Jx", "$'/tmp/\\x1b[2Jx'"},
               {"/tmp/a'b\\\r", "$'/tmp/a\\'b\\\\\\x0d'"},
               {"/tmp/caf\xc3\xa9\x9b", "$'/tmp/caf\\xc3\\xa9\\x9b'"}};
  for (const auto& c : cases) EXPECT_EQ(shellWord(c.text), c.word) << c.text;
}

}  // namespace
}  // namespace quav
