#include "app/saved_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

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

// The members a reader asks for, from documents of every shape: what is
// kept, what is only named by its kind, and what is refused.
TEST(ReadTopLevelMembers, KeepsOnlyTheWantedMembersWithinTheLimit) {
  testing::TempDir dir;
  auto read = [&](const std::string& text) {
    testing::writeFile(dir / "doc.json", text);
    FileHandle file(open((dir / "doc.json").c_str(), O_RDONLY | O_CLOEXEC));
    return readTopLevelMembers(file, "doc.json", text.size(),
                               {"name", "tags", "meta", "big", "deep"}, 32);
  };
  auto doc = read(R"({"other":{"name":"inner"},"name":"pc\u00e9\n",)"
                  R"("tags":["a",1,null],"meta":{"k":true},)"
                  R"("big":")" +
                  std::string(40, 'x') +
                  R"(",)"
                  R"("deep":)" +
                  std::string(40, '[') + std::string(40, ']') + "}");
  ASSERT_FALSE(doc.error) << doc.error.message;
  ASSERT_EQ(doc.value.size(), 5u);
  EXPECT_EQ(doc.value["name"].Content, Value("pc\u00e9\n"));
  EXPECT_EQ(doc.value["tags"].Content,
            Value(ValueList{"a", uint64_t{1}, nullptr}));
  EXPECT_EQ(doc.value["meta"].Kind, Value::Kind::Map);
  EXPECT_EQ(doc.value["meta"].Content.find("k")->asBool(), true);
  for (const char* left_out : {"big", "deep"}) {
    EXPECT_FALSE(doc.value[left_out].Kept) << left_out;
    EXPECT_TRUE(doc.value[left_out].Content.isNull()) << left_out;
  }
  EXPECT_EQ(doc.value["big"].Kind, Value::Kind::String);
  EXPECT_EQ(doc.value["deep"].Kind, Value::Kind::List);

  const struct {
    std::string text, error;
  } refused[] = {
      {"[1]", "not a JSON object"},
      {R"("name")", "not a JSON object"},
      {R"({"name":"a","name":"b"})", "\"name\" given twice"},
      {R"({"name":"a"} trailing)", "parse error"},
      {R"({"name":)", "parse error"},
      {"", "parse error"},
  };
  for (const auto& c : refused) {
    auto bad = read(c.text);
    EXPECT_NE(bad.error.message.find(c.error), std::string::npos)
        << c.text << ": " << bad.error.message;
  }
}

}  // namespace
}  // namespace quav
