/*
 * Checks how values become JSON text, from single numbers and strings up to whole documents, and
 * how times become RFC 3339 text. The string form of a document is compared with literal text
 * first. The form that writes to a descriptor is then compared with that string form, so the file
 * tests rest on the earlier ones. Strings and parsed documents are also passed through
 * nlohmann::json, as a second opinion on the syntax or as a source of values.
 */
#include "probe/json_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "probe/files.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

TEST(JsonFloat, ShortestFormWithExponentOnlyAtTheExtremes) {
  // Plain digits are used from 0.000001 up to 1e20; 1e-7 and 1e21 lie just outside and switch to
  // an exponent. The exponent has a sign when positive and no padding zero: "1e+21", "1e-7".
  struct {
    double in;
    const char* out;
  } cases[] = {
      {180.0, "180"},   {0.5, "0.5"},       {0.1, "0.1"},
      {1e21, "1e+21"},  {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},   {0.000001, "0.000001"}, {-2.5e-7, "-2.5e-7"},
      {0.0, "0"},       {1.0 / 3, "0.3333333333333333"},
      {123456.789, "123456.789"}, {1.5e300, "1.5e+300"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatJsonFloat(c.in), c.out);
}

TEST(JsonString, EscapesHtmlSeparatorsAndInvalidUtf8) {
  // Each byte that cannot be part of valid UTF-8 gets its own replacement character: the cut
  // sequence e2 82 gives two, the encoded surrogate ed a0 80 gives three. The text with a NUL
  // needs its length of 5 spelled out, or the string would end at "nul".
  struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"line\nnext\t\"q\" \\", R"("line\nnext\t\"q\" \\")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"ok \xc3\xa9 \xf0\x9f\x98\x80", "\"ok \xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad \xff end", R"("bad \ufffd end")"},
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
    // Whatever the bytes, the result parses as JSON.
    EXPECT_FALSE(nlohmann::json::parse(out, nullptr, false).is_discarded());
  }
}

TEST(JsonWriter, IndentsSortsMapsAndKeepsRecordOrder) {
  ValueMap raw;
  raw["zeta"] = 1;
  // The last number is the largest uint64_t. It fits neither int64_t nor a double exactly, so it
  // comes out digit for digit only if it stays an unsigned integer throughout.
  raw["alpha"] = ValueList{true, nullptr, 2.5, uint64_t{18446744073709551615u}};
  raw["empty_list"] = ValueList{};
  raw["empty_map"] = ValueMap{};
  // Fields are given as b, then a, to tell a record from a map: the record must keep this order,
  // while the keys of the map around it are sorted.
  Value record = ValueRecord{{{"b", "x"}, {"a", int64_t{-3}}}};
  raw["record"] = record;
  EXPECT_EQ(writeJson(raw),
            "{\n"
            "  \"alpha\": [\n"
            "    true,\n"
            "    null,\n"
            "    2.5,\n"
            "    18446744073709551615\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"record\": {\n"
            "    \"b\": \"x\",\n"
            "    \"a\": -3\n"
            "  },\n"
            "  \"zeta\": 1\n"
            "}");
  EXPECT_EQ(writeJson(record, 0), R"({"b":"x","a":-3})");
  // JSON has no notation for NaN, so null takes its place and the text stays parseable.
  EXPECT_EQ(writeJson(Value(std::nan(""))), "null");
}

TEST(JsonWriter, ReadsBackParsedJsonWithSortedKeys) {
  auto parsed = nlohmann::json::parse(R"({"b":{"y":1,"x":[1.5,"s"]},"a":null})");
  EXPECT_EQ(writeJson(Value::fromJson(parsed), 0),
            R"({"a":null,"b":{"x":[1.5,"s"],"y":1}})");
}

TEST(JsonWriter, SharedTextsAreWrittenAsAListOfStrings) {
  // Both layouts are compared with an ordinary list of the same strings, so escaping, commas and
  // line breaks have to agree. The empty list stays "[]" even when indented.
  for (int indent : {0, 2}) {
    EXPECT_EQ(writeJson(SharedTexts{"a<b", "", "tab\there"}, indent),
              writeJson(ValueList{"a<b", "", "tab\there"}, indent));
    EXPECT_EQ(writeJson(SharedTexts{}, indent), "[]");
  }
}

// Bigger than the pieces written to a file, with long runs of plain text,
// texts that are mostly escapes and a list of shared texts.
Value largeDocument() {
  std::vector<std::string> lines;
  for (int i = 0; i < 3000; ++i)
    lines.push_back(std::to_string(i) + " ata1.00: failed <command> & \"x\"");
  // The views are taken once lines is complete, because a growing vector may move its strings and
  // leave earlier views dangling.
  std::vector<std::string_view> views(lines.begin(), lines.end());
  ValueMap raw;
  raw["shared"] = SharedTexts(views);
  raw["plain"] = std::string(200000, 'p');
  raw["escapes"] = std::string(50000, '\x01') + "\xff<>&\n";
  raw["record"] = ValueRecord{{{"float", 0.1}, {"uint", uint64_t{7}}}};
  raw["nested"] = ValueList{ValueMap{{"x", nullptr}}, ValueList{}, -1};
  return raw;
}

TEST(JsonWriterFile, WritesTheSameBytesAsTheText) {
  testing::TempDir dir;
  const std::string path = (dir / "out.json").string();
  const Value document = largeDocument();
  // The same path is reused from the largest document down to a null value. Each round relies on
  // createOutputFile emptying the file, or the tail of a longer text would follow a shorter one.
  for (const Value& value : {document, Value("small"), Value()}) {
    for (int indent : {0, 2}) {
      Result<int> fd = createOutputFile(path, 0600);
      ASSERT_FALSE(fd.error) << fd.error.message;
      // The descriptor stays with the caller, which closes it before reading the file back.
      Error written = writeJson(fd.value, path, value, indent);
      close(fd.value);
      EXPECT_FALSE(written) << written.message;
      EXPECT_EQ(testing::readWhole(path), writeJson(value, indent));
    }
  }
}

TEST(JsonWriterFile, ReportsTheFirstWriteError) {
  testing::TempDir dir;
  const std::string path = (dir / "out.json").string();
  testing::writeFile(path, "");
  for (const Value& value : {largeDocument(), Value("small")}) {
    // A descriptor opened read-only makes write() fail even for root, whom file permissions would
    // not stop. The small value shows that the error is also reported when there is little to
    // write.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Error written = writeJson(fd, path, value);
    close(fd);
    EXPECT_EQ(written.message.rfind("write " + path + ": ", 0), 0u)
        << written.message;
  }
}

TEST(RFC3339, LocalOffsetAndTrimmedFraction) {
  using namespace std::chrono;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 14:07:09 UTC; the zones below shift this same instant. Each change of TZ is followed by
  // tzset(), which makes the C library read the variable again.
  auto base = system_clock::time_point(seconds(1741183629));  // 2025-03-05
  EXPECT_EQ(formatRFC3339(base), "2025-03-05T14:07:09Z");
  EXPECT_EQ(formatRFC3339(base + milliseconds(500)),
            "2025-03-05T14:07:09.5Z");
  EXPECT_EQ(formatRFC3339(base + nanoseconds(123456789)),
            "2025-03-05T14:07:09.123456789Z");
  ::setenv("TZ", "EST5EDT", 1);  // 5 March: standard time, UTC-5
  ::tzset();
  EXPECT_EQ(formatRFC3339(base), "2025-03-05T09:07:09-05:00");
  ::setenv("TZ", "<+0530>-5:30", 1);
  ::tzset();
  // POSIX zone strings count the offset westwards, so "-5:30" means ahead of UTC: 14:07 plus 5:30
  // is 19:37.
  EXPECT_EQ(formatRFC3339(base), "2025-03-05T19:37:09+05:30");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace quav
