/*
 * Tests the filter for DRM card names, the GPU inventory and the OpenGL driver query, mostly
 * through tables of cases. A case builds its surroundings first (host root or display variables,
 * then fake tools), makes one call, and compares the result field by field. The helpers that set
 * these up are scoped objects inside the loop, so one case can't leak into the next. A timed-out
 * query is judged directly from a command result, without running a tool.
 */
#include "checks/display.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace quav {
namespace {

using testing::FakeTools;
using testing::ScopedEnv;
using testing::ScopedHostRoot;
using testing::TempDir;
using testing::TestRun;
using testing::writeFile;

// A connector such as card0-DP-1 also begins with a card's name, so a test for the prefix "card"
// alone would not be enough.
TEST(DRMCardNames, KeepsCardsAndDropsConnectors) {
  EXPECT_EQ(drmCardNames({"card0", "card0-DP-1", "card0-eDP-1", "card1",
                          "card1-HDMI-A-1", "renderD128", "version"}),
            (std::vector<std::string>{"card0", "card1"}));
}

struct InventoryCase {
  const char* label;
  std::vector<std::string> drm_entries;
  // An empty string is not the same as none: the tool is then installed and runs, but prints
  // nothing.
  std::optional<std::string> lspci;       // printed text; none: not installed
  std::optional<std::string> nvidia_smi;  // the same
  const char* status;
  const char* summary;
  const char* first_detail;
  // The names expected under "commands" in the raw data, that is, the tools that were found,
  // whether or not they printed something.
  std::vector<std::string> command_keys;
};

// A DRM card or some lspci output is enough for an informational result. Output from nvidia-smi
// alone is kept in the raw data but doesn't count, and neither does an lspci that prints nothing.
TEST(TestGPUInventory, Outcomes) {
  const std::vector<InventoryCase> cases = {
      {"cards and connectors",
       {"card0", "card0-DP-1", "card1", "renderD128"},
       "00:02.0 VGA compatible controller [0300]: Intel [8086:3e92]",
       std::nullopt,
       kInfo,
       "Detected 2 DRM graphics adapter node(s).",
       "DRM devices: card0, card1",
       {"lspci"}},
      {"no DRM nodes but lspci output",
       {},
       "00:01.0 Host bridge",
       std::nullopt,
       kInfo,
       "Detected 0 DRM graphics adapter node(s).",
       "DRM devices: ",
       {"lspci"}},
      {"cards without any tool",
       {"card0"},
       std::nullopt,
       std::nullopt,
       kInfo,
       "Detected 1 DRM graphics adapter node(s).",
       "DRM devices: card0",
       {}},
      {"nothing but nvidia-smi",
       {},
       std::nullopt,
       "NVIDIA GeForce RTX 3060, 535.54.03, 12288 MiB, 41, P8",
       kNotAvailable,
       "No graphics adapter inventory was available from DRM or lspci.",
       "DRM devices: ",
       {"nvidia-smi"}},
      {"lspci printing nothing",
       {},
       "",
       std::nullopt,
       kNotAvailable,
       "No graphics adapter inventory was available from DRM or lspci.",
       "DRM devices: ",
       {"lspci"}},
  };
  for (const InventoryCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    // Writing a file inside the entry also creates the entry's directory. A case without entries
    // has no sys/class/drm at all.
    for (const std::string& entry : c.drm_entries)
      writeFile(root / "sys/class/drm" / entry / "dev", "226:0\n");
    ScopedHostRoot host(root.str());
    FakeTools tools;
    if (c.lspci) tools.addPrinting("lspci", *c.lspci);
    if (c.nvidia_smi) tools.addPrinting("nvidia-smi", *c.nvidia_smi);
    // A new run for each case, so the inventory looked at below can only come from this call.
    TestRun t;
    DiagnosticResult result = testGPUInventory(t.runner);
    EXPECT_EQ(result.Category, "Display");
    EXPECT_EQ(result.Domain, "Hardware Functional");
    EXPECT_EQ(result.Name, "GPU and display inventory");
    EXPECT_EQ(result.Status, c.status);
    EXPECT_EQ(result.Summary, c.summary);
    ASSERT_EQ(result.Details.size(), 2u);
    EXPECT_EQ(result.Details[0], c.first_detail);
    EXPECT_EQ(result.Details[1],
              "lspci and nvidia-smi evidence is preserved when available.");
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.Raw.at("commands").asMap())
      keys.push_back(key);
    EXPECT_EQ(keys, c.command_keys);
    EXPECT_TRUE(t.run.Inventory.empty());
  }
}

TEST(TestGPUInventory, KeepsToolCallsAndNullCardList) {
  TempDir root;
  ScopedHostRoot host(root.str());
  FakeTools tools;
  // Each tool echoes its arguments so the call itself is checked.
  tools.add("lspci", "echo \"$@\"; exit 1");
  tools.add("nvidia-smi", "echo \"$@\"");
  TestRun t;
  DiagnosticResult result = testGPUInventory(t.runner);
  EXPECT_EQ(result.Status, kInfo);  // a failing lspci still printed something
  // Without a DRM directory the card list is null, not an empty list.
  EXPECT_TRUE(result.Raw.at("drm_cards").isNull());
  const ValueMap& commands = result.Raw.at("commands").asMap();
  // The echoed arguments pin down the exact command line; the newline that echo adds is not in the
  // stored text.
  EXPECT_EQ(commands.at("lspci").find("stdout")->asString(), "-nnk");
  EXPECT_EQ(commands.at("lspci").find("exit_code")->asInt(), 1);
  EXPECT_EQ(commands.at("nvidia-smi").find("stdout")->asString(),
            "--query-gpu=name,driver_version,memory.total,temperature.gpu,"
            "pstate --format=csv,noheader");
}

// One row for the driver query. The display and wayland values may be null or empty, and the first
// case uses one of each to show that both count as not set.
struct StatusCase {
  const char* label;
  const char* display;
  const char* wayland;
  std::optional<std::string> glxinfo;  // script body; none: not installed
  const char* status;
  const char* summary;
  const char* reason;
  std::vector<std::string> details;
  // Whether the raw data must hold a glxinfo entry, which is so only in the cases where the tool
  // was run.
  bool has_raw;
};

// Thirteen lines with text and one blank line. The details keep the first twelve lines with text,
// trimmed, so the blank one is skipped and "Max compat profile version" is cut off.
const char kGLXOutput[] =
    "name of display: :0\n\ndisplay: :0  screen: 0\ndirect rendering: Yes\n"
    "Extended renderer info (GLX_MESA_query_renderer):\n"
    "    Vendor: Mesa (0xffffffff)\n    Device: llvmpipe (LLVM 15.0.6, 256 "
    "bits) (0xffffffff)\n    Version: 23.2.1\n    Accelerated: no\n"
    "    Video memory: 7821MB\n    Unified memory: yes\n"
    "    Preferred profile: core (0x1)\n    Max core profile version: 4.5\n"
    "    Max compat profile version: 4.5\n";

TEST(TestGPUStatus, Outcomes) {
  TempDir data;
  writeFile(data / "glx.txt", kGLXOutput);
  // The script prints the file and then exits with 9 unless its first argument is -B, so a call
  // without that option can't pass. It names /bin/cat in full and so needs no search path. The
  // file lies in a directory made outside the loop and is there for every case.
  const std::string print_glx = "/bin/cat '" + (data / "glx.txt").string() +
                                "'; [ \"$1\" = -B ] || exit 9";
  const std::vector<std::string> first12 = {
      "name of display: :0",
      "display: :0  screen: 0",
      "direct rendering: Yes",
      "Extended renderer info (GLX_MESA_query_renderer):",
      "Vendor: Mesa (0xffffffff)",
      "Device: llvmpipe (LLVM 15.0.6, 256 bits) (0xffffffff)",
      "Version: 23.2.1",
      "Accelerated: no",
      "Video memory: 7821MB",
      "Unified memory: yes",
      "Preferred profile: core (0x1)",
      "Max core profile version: 4.5"};
  // The order of the checks shows in the first two cases: without a session an installed glxinfo
  // isn't run, and with a session a missing one is reported as not available. After that, a pass
  // needs both exit code 0 and output. A software renderer with "Accelerated: no" passes too, as
  // only the query is judged. On failure the reason is stderr if it holds more than blanks,
  // otherwise the exit code; a process ended by a signal gives -1, and the text it printed before
  // is kept.
  const std::vector<StatusCase> cases = {
      {"no display variables",
       nullptr,
       "",
       print_glx,
       kNotAvailable,
       "No graphical display session was available for an OpenGL driver "
       "check.",
       "DISPLAY and WAYLAND_DISPLAY were not set.",
       {},
       false},
      {"glxinfo not installed",
       ":0",
       nullptr,
       std::nullopt,
       kNotAvailable,
       "glxinfo is not installed, so an OpenGL driver check was not "
       "available.",
       "",
       {},
       false},
      {"software renderer passes", ":0", nullptr, print_glx, kPass,
       "The active graphical session returned OpenGL renderer information.", "",
       first12, true},
      {"wayland without X display", "", "wayland-0", print_glx, kPass,
       "The active graphical session returned OpenGL renderer information.", "",
       first12, true},
      {"failure with blank stderr",
       ":0",
       nullptr,
       "echo '  ' >&2; exit 1",
       kIncomplete,
       "The OpenGL driver query did not complete successfully.",
       "glxinfo exit code 1",
       {},
       true},
      {"failure with stderr",
       ":0",
       nullptr,
       "echo 'Error: unable to open display :0' >&2; exit 1",
       kIncomplete,
       "The OpenGL driver query did not complete successfully.",
       "Error: unable to open display :0",
       {},
       true},
      {"success without output",
       ":0",
       nullptr,
       "exit 0",
       kIncomplete,
       "The OpenGL driver query did not complete successfully.",
       "glxinfo exit code 0",
       {},
       true},
      {"killed by a signal",
       ":0",
       nullptr,
       "echo partial; kill -9 $$",
       kIncomplete,
       "The OpenGL driver query did not complete successfully.",
       "glxinfo exit code -1",
       {"partial"},
       true},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Both variables are set for each case, so a real session on the machine that runs the tests
    // can't change the outcome.
    ScopedEnv display("DISPLAY", c.display);
    ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    FakeTools tools;
    if (c.glxinfo) tools.add("glxinfo", *c.glxinfo);
    TestRun t;
    DiagnosticResult result = testGPUStatus(t.runner);
    EXPECT_EQ(result.Category, "Display");
    EXPECT_EQ(result.Domain, "Hardware Functional");
    EXPECT_EQ(result.Name, "GPU driver status");
    EXPECT_EQ(result.Status, c.status);
    EXPECT_EQ(result.Summary, c.summary);
    EXPECT_EQ(result.Reason, c.reason);
    EXPECT_EQ(result.Details, c.details);
    EXPECT_EQ(result.Raw.count("glxinfo") != 0, c.has_raw);
    // The duration must be filled in on the early returns too, where no tool was started.
    EXPECT_GT(result.DurationSeconds, 0);
  }
}

// Passing in a finished command result avoids waiting for a real timeout. With no stderr the
// reason falls back to the exit code, so the timeout itself is visible only in the raw data.
TEST(JudgeGPUStatus, TimedOutRunIsIncomplete) {
  CommandResult killed{.Command = "glxinfo -B",
                       .ExitCode = -1,
                       .TimedOut = true,
                       .DurationMS = 45000};
  DiagnosticResult result = judgeGPUStatus(killed);
  EXPECT_EQ(result.Status, kIncomplete);
  EXPECT_EQ(result.Reason, "glxinfo exit code -1");
  const Value& raw = result.Raw.at("glxinfo");
  EXPECT_EQ(raw.find("exit_code")->asInt(), -1);
  EXPECT_TRUE(raw.find("timed_out")->asBool());
}

}  // namespace
}  // namespace quav
