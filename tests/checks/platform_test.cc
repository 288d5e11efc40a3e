/*
 * Exercises the TPM check, the epoch parser, the verdict on RTC progression and the observation
 * that feeds it. Host files come from temporary trees, a command-line tool is replaced by a
 * script, and time comes from a fake clock whose wait also rewrites the counter file. An
 * observation reads the counter, waits, and reads it again; both readings go through parsing, and
 * the two epochs with the monotonic span decide the status. Tables of cases hold the accepted
 * ranges and the exact wording.
 */
#include "checks/platform.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "probe/command.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::FakeTools;
using testing::ScopedHostRoot;
using testing::TempDir;
using testing::TestRun;
using testing::writeFile;
using testing::writeFiles;

// The class device alone decides whether a TPM is reported at all: a bare /dev/tpm0 gives not
// available, while a class device with no node gives a warning. When both nodes exist, tpmrm0 is
// the one named.
TEST(TestTPM, ReportsClassDeviceAndCharacterDevice) {
  struct Case {
    bool class_device;
    std::vector<const char*> nodes;
    const char* status;
    const char* device_line;
  } cases[] = {
      {false, {"dev/tpm0"}, kNotAvailable, nullptr},
      {true, {"dev/tpm0"}, kPass, "TPM device: /dev/tpm0"},
      {true, {"dev/tpm0", "dev/tpmrm0"}, kPass, "TPM device: /dev/tpmrm0"},
      {true, {}, kWarning, "TPM device: not found"},
  };
  FakeTools tools;  // no tpm2_getcap
  for (const Case& c : cases) {
    TempDir root;
    ScopedHostRoot host(root.str());
    if (c.class_device)
      writeFiles(root / "sys/class/tpm/tpm0/device",
                 {{"description", "TPM 2.0 Device\n"},
                  {"firmware_version", "7.2.3.1\n"}});
    for (const char* node : c.nodes) writeFile(root / node, "");
    TestRun t;
    DiagnosticResult result = testTPM(t.runner);
    EXPECT_EQ(result.Status, c.status) << c.nodes.size();
    EXPECT_EQ(result.Domain, "Security / Configuration");
    if (!c.device_line) {
      EXPECT_EQ(result.Summary, "No TPM was exposed at /sys/class/tpm/tpm0.");
      EXPECT_TRUE(result.Details.empty() && result.Raw.empty());
      continue;
    }
    EXPECT_EQ(result.Details.at(0), c.device_line);
    const Value& items = result.Raw.at("items");
    EXPECT_EQ(items.find("Manufacturer")->asString(), "TPM 2.0 Device");
    EXPECT_EQ(items.find("Firmware version")->asString(), "7.2.3.1");
    // Without the tool its record is still there, empty.
    EXPECT_EQ(result.Raw.at("tpm2_getcap"), toValue(CommandResult{}));
  }
}

TEST(TestTPM, KeepsToolOutputWhateverItsExitCode) {
  TempDir root;
  ScopedHostRoot host(root.str());
  writeFile(root / "sys/class/tpm/tpm0/device/description", "");
  FakeTools tools;
  tools.add("tpm2_getcap",
            "echo \"TPM2_PT_FAMILY_INDICATOR: $1\"; echo busy >&2; exit 3");
  TestRun t;
  DiagnosticResult result = testTPM(t.runner);
  // The tree has no device node, which already gives this warning in the table above; exit code 3
  // is kept in the record beside the output.
  EXPECT_EQ(result.Status, kWarning);
  const Value& tool = result.Raw.at("tpm2_getcap");
  EXPECT_EQ(tool.find("command")->asString(), "tpm2_getcap properties-fixed");
  EXPECT_EQ(tool.find("stdout")->asString(),
            "TPM2_PT_FAMILY_INDICATOR: properties-fixed");
  EXPECT_EQ(tool.find("exit_code")->asInt(), 3);
  EXPECT_EQ(result.Raw.at("items").find("Device")->asString(), "");
}

// An empty message means success. A failed parse leaves the value at 0, also when the number is
// too large: one past INT64_MAX is reported as out of range, not clamped.
TEST(ParseEpoch, AcceptsSignedDecimalsOnly) {
  struct Case {
    const char* text;
    int64_t value;
    const char* error;
  } cases[] = {
      {"1700000000", 1700000000, ""},
      {"-5", -5, ""},
      {"+7", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"", 0, "parsing \"\": invalid syntax"},
      {"12x", 0, "parsing \"12x\": invalid syntax"},
      {"+-5", 0, "parsing \"+-5\": invalid syntax"},
      {"0x10", 0, "parsing \"0x10\": invalid syntax"},
      {"9223372036854775808", 0,
       "parsing \"9223372036854775808\": value out of range"},
  };
  for (const Case& c : cases) {
    Result<int64_t> parsed = parseEpoch(c.text);
    EXPECT_EQ(parsed.error.message, c.error) << c.text;
    EXPECT_EQ(parsed.value, c.value) << c.text;
  }
}

// The counter moves in whole seconds, so its advance may differ from the monotonic span by one
// second either way. For a span of 2s, advances of 1, 2 and 3 pass, while 0, 4 and -1 warn. The
// last two rows show the span's text rounded to milliseconds: 2000499999 ns reads 2s and
// 2000500000 ns reads 2.001s.
TEST(JudgeRTC, ToleratesOneSecondOfCounterResolution) {
  struct Case {
    int64_t advance;
    nanoseconds monotonic;
    const char* status;
    const char* rtc_text;
    const char* monotonic_text;
  } cases[] = {
      {0, seconds(2), kWarning, "0s", "2s"},
      {1, seconds(2), kPass, "1s", "2s"},
      {2, seconds(2), kPass, "2s", "2s"},
      {3, seconds(2), kPass, "3s", "2s"},
      {4, seconds(2), kWarning, "4s", "2s"},
      {-1, seconds(2), kWarning, "-1s", "2s"},
      {2, nanoseconds(2000499999), kPass, "2s", "2s"},
      {2, nanoseconds(2000500000), kPass, "2s", "2.001s"},
  };
  for (const Case& c : cases) {
    DiagnosticResult result = judgeRTC(1000, 1000 + c.advance, c.monotonic);
    EXPECT_EQ(result.Status, c.status) << c.advance;
    EXPECT_EQ(result.Details.at(0), std::string("RTC elapsed: ") + c.rtc_text);
    EXPECT_EQ(result.Details.at(1),
              std::string("Monotonic elapsed: ") + c.monotonic_text);
    EXPECT_EQ(result.Raw.at("rtc_elapsed_seconds"),
              Value(static_cast<double>(c.advance)));
  }
  DiagnosticResult warn = judgeRTC(10, 14, milliseconds(2001));
  EXPECT_EQ(warn.Summary,
            "The RTC progression differed materially from the monotonic "
            "timer during the observation.");
  EXPECT_EQ(warn.Reason,
            "RTC advanced 4s while monotonic time advanced 2.001s.");
  EXPECT_EQ(warn.Category, "System Board");
  EXPECT_EQ(warn.Raw.at("monotonic_elapsed_seconds"), Value(2.001));
}

TEST(JudgeRTC, HostileCountersDoNotOverflow) {
  // The true difference is 2^64 - 1 seconds, which no int64_t holds. The expected text is
  // INT64_MAX nanoseconds, about 9223372036.85 seconds, so the advance is capped at the longest
  // span that nanoseconds can express.
  DiagnosticResult result = judgeRTC(INT64_MIN, INT64_MAX, seconds(2));
  EXPECT_EQ(result.Status, kWarning);
  EXPECT_EQ(result.Raw.at("first_epoch"), Value(INT64_MIN));
  EXPECT_EQ(result.Details.at(0), "RTC elapsed: 2562047h47m16.854775807s");
}

// A clock that jumps by the waited span; the wait also writes the counter's
// next value, as the hardware would have advanced it.
struct FakeRTC {
  TempDir root;
  ScopedHostRoot host{root.str()};
  std::chrono::steady_clock::time_point now{};
  std::string next;

  void counter(const std::string& text) {
    writeFile(root / "sys/class/rtc/rtc0/since_epoch", text);
  }
  // The callbacks hold a pointer to this object, which must therefore outlive the clock and stay
  // in place. The wait adds exactly the requested span without sleeping, so elapsed times can be
  // compared for equality.
  RTCClock clock() {
    return {.Now = [this] { return now; },
            .Wait =
                [this](nanoseconds span) {
                  now += span;
                  counter(next);
                }};
  }
};

TEST(ObserveRTC, AStopCutsTheWaitShort) {
  FakeRTC rtc;
  rtc.counter("1700000000\n");
  rtc.next = "1700000002\n";
  StopFlag stop;
  // Requested before the observation starts, so the real ten-minute wait below has a pending stop
  // to return on. Were the flag ignored, the test would hang for that time.
  stop.request(SIGINT);
  RTCClock clock = rtc.clock();
  RTCClock system = systemRTCClock(&stop);
  clock.Wait = [&](nanoseconds) {
    system.Wait(std::chrono::minutes(10));  // returns at once
  };
  DiagnosticResult result = observeRTC(clock, &stop);
  EXPECT_EQ(result.Status, kIncomplete);
  EXPECT_EQ(result.Name, "RTC progression consistency");
  EXPECT_EQ(result.Reason, "Interrupted by SIGINT.");
  EXPECT_TRUE(result.Raw.empty());
}

// A blank counter means different things by position: at the first reading it counts as no
// counter, at the second as a failed reading, since the first had shown that a counter exists.
TEST(ObserveRTC, ReadsTheCounterAcrossTheWait) {
  struct Case {
    const char* first;  // nullptr: no counter file
    const char* second;
    const char* status;
    const char* summary;
    const char* reason;
  } cases[] = {
      {nullptr, "", kNotAvailable,
       "Linux did not expose an RTC epoch counter at rtc0.", ""},
      {"\n", "", kNotAvailable,
       "Linux did not expose an RTC epoch counter at rtc0.", ""},
      {"garbage\n", "", kIncomplete, "The RTC counter could not be parsed.",
       "parsing \"garbage\": invalid syntax"},
      {"1700000000\n", "", kIncomplete,
       "The RTC counter could not be read a second time.",
       "parsing \"\": invalid syntax"},
      {"1700000000\n", "17x\n", kIncomplete,
       "The RTC counter could not be read a second time.",
       "parsing \"17x\": invalid syntax"},
      {"1700000000\n", "1700000002\n", kPass,
       "The hardware real-time clock advanced consistently with the monotonic "
       "system timer.",
       ""},
  };
  for (const Case& c : cases) {
    FakeRTC rtc;
    if (c.first) rtc.counter(c.first);
    rtc.next = c.second;
    DiagnosticResult result = observeRTC(rtc.clock());
    EXPECT_EQ(result.Status, c.status) << c.summary;
    EXPECT_EQ(result.Summary, c.summary);
    EXPECT_EQ(result.Reason, c.reason);
    EXPECT_EQ(result.Name, "RTC progression consistency");
    // Raw measurements are expected for the passing row alone; the others end before there are two
    // epochs to compare.
    EXPECT_EQ(result.Raw.empty(), result.Status != kPass);
  }
  FakeRTC rtc;
  rtc.counter("1700000000\n");
  rtc.next = "1700000002\n";
  ProgressSink live;
  DiagnosticResult result = observeRTC(rtc.clock(), nullptr, &live);
  EXPECT_TRUE(live.snapshot().Phase.Deadline);  // the wait's end
  EXPECT_EQ(result.Raw.at("second_epoch"), Value(int64_t{1700000002}));
  EXPECT_EQ(result.Raw.at("monotonic_elapsed_seconds"), Value(2.0));
  // Fake time moves in the wait and nowhere else, so exactly 2.0 shows both the length of the wait
  // and that the duration is taken from the supplied clock.
  EXPECT_EQ(result.DurationSeconds, 2.0);
}

}  // namespace
}  // namespace quav
