/*
 * Checks the pieces the report pages are built from: durations, status counts, grouping, escaping,
 * local time and the embedded templates. Each helper is called on its own with small inputs, so no
 * page is rendered here.
 */
#include "report/report_pages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include "probe/text.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

// The text depends on the value before rounding: 0.004 is above zero and shows as "0.00 sec",
// while zero, negative values and NaN give an empty text.
TEST(SecondsText, TwoDecimalsOnlyAboveZero) {
  struct Case {
    double seconds;
    const char* want;
  } cases[] = {{0, ""},
               {-1.5, ""},
               {NAN, ""},
               {1.234, "1.23 sec"},
               {0.004, "0.00 sec"},
               {61, "61.00 sec"}};
  for (const auto& c : cases)
    EXPECT_EQ(secondsText(c.seconds), c.want) << "seconds: " << c.seconds;
}

TEST(StatusCount, CountsEveryStatusAndZeroWhenAbsent) {
  StatusCounts counts = countStatuses(
      {{.Status = "PASS"}, {.Status = "NOT AVAILABLE"}, {.Status = "PASS"}});
  EXPECT_EQ(statusCount(counts, "PASS"), 2);
  EXPECT_EQ(statusCount(counts, "NOT AVAILABLE"), 1);
  EXPECT_EQ(statusCount(counts, "FAIL"), 0);
}

// The groups follow a fixed order, not the input, which starts with Linux. Categories match by
// exact case, so `cpu` is dropped just like `Bogus`, and a category without results gets no group.
TEST(GroupByCategory, FixedOrderRunOrderInsideUnknownDropped) {
  std::vector<DiagnosticResult> results = {
      {.Category = "Linux", .Name = "a"},   {.Category = "CPU", .Name = "b"},
      {.Category = "Bogus", .Name = "c"},   {.Category = "Linux", .Name = "d"},
      {.Category = "Runtime", .Name = "e"}, {.Category = "cpu", .Name = "f"}};
  std::vector<categoryGroup> groups = groupByCategory(results);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].Name, "Runtime");
  EXPECT_EQ(groups[1].Name, "CPU");
  ASSERT_EQ(groups[1].Results.size(), 1u);
  EXPECT_EQ(groups[2].Name, "Linux");
  ASSERT_EQ(groups[2].Results.size(), 2u);
  EXPECT_EQ(groups[2].Results[0].Name, "a");
  EXPECT_EQ(groups[2].Results[1].Name, "d");
}

// Each byte of a broken sequence becomes its own U+FFFD, so the two bytes of a truncated or
// overlong sequence give two. A well-formed control such as C2 80 is one character and gives one.
// Some literals are split because a hex escape would otherwise take the following letter as
// another digit.
TEST(EscapeHTML, EscapesMarkupRepairsBrokenUTF8AndReplacesControls) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"<b>\"x\" & 'y'</b>",
       "&lt;b&gt;&quot;x&quot; &amp; &#39;y&#39;&lt;/b&gt;"},
      {"54.0 \xC2\xB0"
       "C",
       "54.0 \xC2\xB0"
       "C"},
      {"a\xFF<", "a\xEF\xBF\xBD&lt;"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // truncated sequence
      {"\xC0\xBC", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong '<'
      {"{{CSS}}", "{{CSS}}"},
      // Controls become U+FFFD; tab, line feed and carriage return stay.
      {std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"\x01\x1B[31m\x7F", "\xEF\xBF\xBD\xEF\xBF\xBD[31m\xEF\xBF\xBD"},
      {"\t\n\r", "\t\n\r"},
      {"\xC2\x80\xC2\x9F\xC2\xA0", "\xEF\xBF\xBD\xEF\xBF\xBD\xC2\xA0"},
      // Bidirectional embeddings, overrides and isolates (U+202A..U+202E,
      // U+2066..U+2069) become U+FFFD; their neighbours U+2029, U+202F,
      // U+2065, U+206A and the marks U+200E, U+200F stay.
      {"a\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE"
       "b",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\x8E"
       "\xE2\x80\x8F",
       "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\x8E"
       "\xE2\x80\x8F"},
  };
  // The input is printed through `quoted`, which keeps line feeds and quotes from garbling the
  // failure message.
  for (const auto& c : cases)
    EXPECT_EQ(escapeHTML(c.text), c.want) << "input: " << quoted(c.text);
}

TEST(LocalTimeText, DateAndTwentyFourHourClock) {
  // 24 + 15 = 39 hours, 4 minutes and 5 seconds make 140645 seconds after the epoch.
  auto when = std::chrono::system_clock::from_time_t(
      ((24 + 15) * 60 + 4) * 60 + 5);  // 1970-01-02 15:04:05 UTC
  {
    testing::ScopedEnv tz("TZ", "UTC");
    tzset();
    // The 900 ms are cut off, not rounded up to :06.
    EXPECT_EQ(localTimeText(when + std::chrono::milliseconds(900)),
              "1970-01-02 15:04:05");
  }
  // The old TZ is back once the block has ended, and the C library has to read it again.
  tzset();
}

TEST(EmbeddedAssets, TemplatesAndStylesheetAreCompiledIn) {
  EXPECT_NE(resultsTemplate().find("QUAV Linux Test Results"),
            std::string_view::npos);
  EXPECT_NE(systemInfoTemplate().find("QUAV Linux System Information"),
            std::string_view::npos);
  EXPECT_NE(reportStylesheet().find("@media print"), std::string_view::npos);
}

}  // namespace
}  // namespace quav
