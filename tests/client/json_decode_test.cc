/*
 * Checks decodeJson, which fills variables through a table of member names and pointers, and the
 * helpers mapInt and firstPositiveInt, which read integers from parsed values. Decoding is strict,
 * since a member of the wrong type is an error, whereas the integer helpers turn anything unusable
 * into 0.
 */
#include "client/json_decode.h"

#include <gtest/gtest.h>

namespace quav {
namespace {

TEST(DecodeJson, FillsFieldsIgnoringCaseAndUnknownMembers) {
  std::string text = "untouched", other;
  // Starts as true so that the decoded false is visible.
  bool flag = true;
  Value object;
  // The table holds pointers to the locals above, and the type of each pointer decides which JSON
  // type the member must have.
  const JsonField fields[] = {{"scan_type", &text},
                              {"other", &other},
                              {"flag", &flag},
                              {"config", &object}};
  ASSERT_FALSE(
      decodeJson(R"({"SCAN_TYPE":"a","scan_type":"b","x":[1],"Flag":false,)"
                 R"("other":null,"config":{"k":[1,{"n":null}]}})",
                 fields));
  EXPECT_EQ(text, "b");  // later key wins
  EXPECT_EQ(other, "");
  EXPECT_FALSE(flag);
  EXPECT_EQ(object, parseJsonValue(R"({"k":[1,{"n":null}]})").value);
  // A document that is just null succeeds and changes nothing, so the text keeps its earlier
  // value.
  ASSERT_FALSE(decodeJson("null", fields));
  EXPECT_EQ(text, "b");
}

TEST(DecodeJson, RejectsWrongTypesAndBadText) {
  std::string text;
  bool flag = false;
  Value object;
  const JsonField fields[] = {
      {"text", &text}, {"flag", &flag}, {"config", &object}};
  // The message names the member as the document spells it: "Flag" is reported although the field
  // is called "flag".
  struct Case {
    std::string body;
    std::string want;  // "" any message
  } cases[] = {
      {R"({"text":5})", R"(member "text" is a number, not a string)"},
      {R"({"Flag":"yes"})", R"(member "Flag" is a string, not a boolean)"},
      {R"({"config":[]})", R"(member "config" is an array, not an object)"},
      {R"(["text"])", "expected a JSON object, got an array"},
      {"\"text\"", "expected a JSON object, got a string"},
      {"", ""},
      {"{\"text\":\"a\"} trailing", ""},
      {"{\"text\":", ""},
      {std::string(100000, '['), "nesting deeper than 1000 levels"},
      // The parser alone would stop at the NUL and accept the first object.
      {std::string(R"({"flag":true})") + '\0' + R"({"text":5})",
       "syntax error: unexpected NUL byte"},
      {std::string(R"({"flag":true})") + '\0', ""},
  };
  for (const Case& c : cases) {
    Error error = decodeJson(c.body, fields);
    ASSERT_TRUE(error) << c.body.substr(0, 30);
    // The prefix of the JSON library's own exceptions must not reach the caller.
    EXPECT_FALSE(error.message.starts_with("[json.exception"));
    if (!c.want.empty()) {
      EXPECT_EQ(error.message, c.want);
    }
  }
}

TEST(DecodeJson, CountsOnlyBracketsOutsideStrings) {
  Value object;
  const JsonField fields[] = {{"config", &object}};
  // The arrays add 900 levels to the two objects around them, so 902 in all, which is under the
  // limit of 1000. The 5000 brackets in the string would exceed it if they were counted, and the
  // escaped quote must not be taken for the end of that string.
  std::string nested = std::string(900, '[') + std::string(900, ']');
  std::string text = R"({"config":{"s":")" + std::string(5000, '[') +
                     R"(\"[","n":)" + nested + "}}";
  EXPECT_FALSE(decodeJson(text, fields)) << decodeJson(text, fields).message;
}

TEST(MapInt, TruncatesNumbersAndZeroesTheRest) {
  Value map =
      parseJsonValue(R"({"int":30,"neg":-5,"frac":2.9,"negfrac":-2.5,)"
                     R"("text":"30","flag":true,"null":null,"list":[1],)"
                     R"("huge":1e300,"big":18446744073709551615,)"
                     R"("max":9223372036854775807})")
          .value;
  // Fractions are cut towards zero, so -2.5 gives -2. Numbers beyond int64_t give 0 and are not
  // clamped, while the largest int64_t is kept exactly.
  struct Case {
    const char* key;
    int64_t want;
  } cases[] = {{"int", 30}, {"neg", -5}, {"frac", 2},    {"negfrac", -2},
               {"text", 0}, {"flag", 0}, {"null", 0},    {"list", 0},
               {"huge", 0}, {"big", 0},  {"missing", 0}, {"max", INT64_MAX}};
  for (const Case& c : cases) EXPECT_EQ(mapInt(&map, c.key), c.want) << c.key;
  EXPECT_EQ(mapInt(nullptr, "int"), 0);
  Value list = parseJsonValue("[1]").value;
  EXPECT_EQ(mapInt(&list, "int"), 0);
}

TEST(FirstPositiveInt, PrefersAPositivePrimary) {
  // The secondary value is used whenever the primary is not above zero, and it is returned even if
  // it is negative: -1 and -5 give -5.
  struct Case {
    const char* primary;
    const char* secondary;
    int64_t want;
  } cases[] = {
      {R"({"k":0})", R"({"k":30})", 30},  {R"({"k":45})", R"({"k":30})", 45},
      {R"({"k":-1})", R"({"k":-5})", -5}, {R"({})", R"({"k":2.9})", 2},
      {R"({"k":"30"})", R"({})", 0},
  };
  for (const Case& c : cases) {
    Value primary = parseJsonValue(c.primary).value;
    Value secondary = parseJsonValue(c.secondary).value;
    EXPECT_EQ(firstPositiveInt(&primary, &secondary, "k"), c.want)
        << c.primary << " " << c.secondary;
  }
  // Either map may be null, and the other one then decides.
  Value only = parseJsonValue(R"({"k":7})").value;
  EXPECT_EQ(firstPositiveInt(nullptr, &only, "k"), 7);
  EXPECT_EQ(firstPositiveInt(&only, nullptr, "k"), 7);
}

}  // namespace
}  // namespace quav
