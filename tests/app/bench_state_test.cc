#include "app/bench_state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "probe/text.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

using Json = nlohmann::json;

class BenchStateTest : public ::testing::Test {
 protected:
  BenchStateTest() : state_(codes(), keep_.str()) {}
  static CodeTable codes() {
    CodeTable table;
    EXPECT_FALSE(table.addLines("aa:bb:cc:00:11:22 AB12C\nPF2X9ZZ CD34E\n"));
    return table;
  }
  // The id handed out for `mac`.
  std::string hello(const std::string& mac, const std::string& serial = "") {
    BenchReply reply = state_.hello(
        Json{{"mac", mac}, {"serial", serial}, {"model", "T14"}}.dump());
    EXPECT_EQ(reply.Status, 200) << reply.Body;
    return Json::parse(reply.Body).value("id", "");
  }
  testing::TempDir keep_;
  BenchState state_;
};

TEST_F(BenchStateTest, HelloGivesTheSameIdAndCodeToTheSameMac) {
  BenchReply first = state_.hello(
      R"({"mac":"AA:BB:CC:00:11:22","serial":"S1","model":"ThinkPad T14"})");
  ASSERT_EQ(first.Status, 200);
  Json answer = Json::parse(first.Body);
  EXPECT_EQ(answer["code"], "AB12C");
  std::string id = answer["id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  BenchReply again = state_.hello(R"({"mac":"aa-bb-cc-00-11-22"})");
  EXPECT_EQ(again.Body, first.Body);

  BenchReply none =
      state_.hello(R"({"mac":"aa:bb:cc:00:11:33","serial":null})");
  EXPECT_TRUE(Json::parse(none.Body)["code"].is_null()) << none.Body;
  EXPECT_NE(Json::parse(none.Body)["id"], id);
  ASSERT_EQ(state_.machines().size(), 2u);
  EXPECT_EQ(state_.machines()[0].Folder, "aa-bb-cc-00-11-22_S1");
  EXPECT_EQ(state_.machines()[1].Folder, "aa-bb-cc-00-11-33");
}

TEST_F(BenchStateTest, BadBodiesAreRefused) {
  const std::string long_text(kMaxBenchTextBytes + 1, 'x');
  const std::string padded = R"({"mac":"aa:bb:cc:00:11:22","pad":")" +
                             std::string(kMaxBenchJsonBytes, ' ') + "\"}";
  const std::string cases[] = {
      "",
      "null",
      "[]",
      R"("aa:bb:cc:00:11:22")",
      "{",
      "{}",
      R"({"mac":null})",
      R"({"mac":42})",
      R"({"mac":"aa:bb:cc:00:11"})",
      R"({"mac":"aa:bb:cc:00:11:22","serial":7})",
      R"({"mac":"aa:bb:cc:00:11:22","serial":"a\u0007b"})",
      R"({"mac":"aa:bb:cc:00:11:22","model":"\u00e9"})",
      R"({"mac":"aa:bb:cc:00:11:22","model":")" + long_text + "\"}",
      padded,
  };
  for (const std::string& body : cases)
    EXPECT_EQ(state_.hello(body).Status, 400) << body.substr(0, 80);
  EXPECT_TRUE(state_.machines().empty());
}

TEST_F(BenchStateTest, StatusNeedsAKnownIdAndAGoodBody) {
  std::string id = hello("aa:bb:cc:00:11:22");
  struct {
    std::string id, body;
    int status;
  } cases[] = {
      {id, R"({"code":"AB12C","step":"Running checks","verdict":null})", 204},
      {id, R"({"code":null,"step":"Complete","verdict":"NOT APPLICABLE"})",
       204},
      {std::string(32, '0'), R"({"code":"AB12C","step":"x"})", 404},
      {"", R"({"step":"x"})", 404},
      {id, R"({"code":"AB12","step":"x"})", 400},
      {id, R"({"code":"AB12C","verdict":"GREAT"})", 400},
      {id, R"({"code":"AB12C","verdict":"pass"})", 400},
      {id, R"({"step":["x"]})", 400},
      {id, R"({"step":")" + std::string(kMaxBenchTextBytes + 1, 's') + "\"}",
       400},
      {id, "not json", 400},
  };
  for (const auto& c : cases)
    EXPECT_EQ(state_.status(c.id, c.body).Status, c.status) << c.body;
  BenchReply last = state_.status(
      id, R"({"code":"ZZ9ZZ","step":"Complete","verdict":"FAIL"})");
  EXPECT_EQ(last.Status, 204);
  BenchMachine machine = state_.machines().at(0);
  EXPECT_EQ(machine.Code, "ZZ9ZZ");  // typed at the PC's own prompt
  EXPECT_EQ(machine.Step, "Complete");
  EXPECT_EQ(machine.Verdict, "FAIL");
}

TEST_F(BenchStateTest, ReportFoldersOnlyForKnownIdsRunsAndFiles) {
  std::string id = hello("aa:bb:cc:00:11:22", "S/1");
  struct {
    std::string id, run, file;
    int refusal;
  } cases[] = {
      {"f00", "quav-AB12C-20270103-224500", "raw-data.json", 404},
      {id, "quav-AB12C-20270103-224500", "other.txt", 400},
      {id, "quav-AB12C-20270103-224500", "../raw-data.json", 400},
      {id, "..", "raw-data.json", 400},
      {id, "quav-AB12C", "raw-data.json", 400},
  };
  for (const auto& c : cases) {
    int refusal = 0;
    EXPECT_TRUE(state_.reportFolder(c.id, c.run, c.file, refusal).error);
    EXPECT_EQ(refusal, c.refusal) << c.run << "/" << c.file;
  }
  int refusal = 0;
  Result<std::string> dir = state_.reportFolder(
      id, "quav-offline-20270103-224500", "run-log.txt", refusal);
  ASSERT_FALSE(dir.error) << dir.error.message;
  EXPECT_EQ(
      dir.value,
      keep_.str() + "/aa-bb-cc-00-11-22_S_1/quav-offline-20270103-224500");
  EXPECT_TRUE(std::filesystem::is_directory(dir.value));
}

TEST_F(BenchStateTest, AFloodOfMacsStopsAtTheCap) {
  for (size_t i = 0; i < kMaxBenchMachines; ++i)
    ASSERT_EQ(state_.hello(strprintf(R"({"mac":"02:00:00:00:%02zx:%02zx"})",
                                     i >> 8, i & 0xff))
                  .Status,
              200);
  EXPECT_EQ(state_.hello(R"({"mac":"02:00:00:ff:00:00"})").Status, 503);
  // Those it knows still get their answer.
  EXPECT_EQ(state_.hello(R"({"mac":"02:00:00:00:00:01"})").Status, 200);
}

TEST_F(BenchStateTest, ChangesWakeTheScreen) {
  uint64_t seen = state_.version();
  EXPECT_EQ(state_.waitForChange(seen, std::chrono::milliseconds(1)), seen);
  EXPECT_FALSE(state_.addCode("SERIAL9", "EF56G"));
  EXPECT_GT(state_.waitForChange(seen, std::chrono::milliseconds(1)), seen);
  EXPECT_TRUE(state_.addCode("SERIAL8", "EF56G"));
}

}  // namespace
}  // namespace quav
