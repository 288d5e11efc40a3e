#include "app/bench_codes.h"

#include <gtest/gtest.h>

namespace quav {
namespace {

TEST(NormalMac, TakesSixHexPairsWithColonsOrDashes) {
  struct {
    const char* text;
    const char* mac;
  } cases[] = {
      {"AA:bb:CC:00:11:22", "aa:bb:cc:00:11:22"},
      {"aa-bb-cc-00-11-22", "aa:bb:cc:00:11:22"},
      {"aa:bb:cc:00:11", ""},
      {"aa:bb:cc:00:11:2g", ""},
      {"aabb.cc00.1122", ""},
      {"aa:bb:cc:00:11:22:", ""},
      {"aa bb cc 00 11 22", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalMac(c.text), c.mac) << c.text;
}

TEST(BenchRunFolder, TakesTheTwoFormsOnly) {
  struct {
    const char* name;
    bool good;
    const char* code;
  } cases[] = {
      {"quav-AB12C-20270103-224500", true, "AB12C"},
      {"quav-offline-20270103-224500", true, ""},
      {"quav-ab12c-20270103-224500", false, ""},
      {"quav-AB12-20270103-224500", false, ""},
      {"quav-AB12C-20270103-2245", false, ""},
      {"quav-AB12C-20270103_224500", false, ""},
      {"quav-AB12C-20270103-224500-2", false, ""},
      {"quav-offline-2027010x-224500", false, ""},
      {"../quav-AB12C-20270103-224500", false, ""},
      {"quav-AB12C-20270103-224500/..", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(benchRunFolder(c.name), c.good) << c.name;
    EXPECT_EQ(runFolderCode(c.name), c.code) << c.name;
  }
}

TEST(MachineFolderName, MacWithDashesAndACleanSerial) {
  struct {
    const char* mac;
    const char* serial;
    const char* name;
  } cases[] = {
      {"aa:bb:cc:00:11:22", "", "aa-bb-cc-00-11-22"},
      {"aa:bb:cc:00:11:22", "PF2X9ZZ", "aa-bb-cc-00-11-22_PF2X9ZZ"},
      {"aa:bb:cc:00:11:22", " To Be Filled By O.E.M. ",
       "aa-bb-cc-00-11-22_To_Be_Filled_By_O.E.M."},
      {"aa:bb:cc:00:11:22", "../../etc", "aa-bb-cc-00-11-22_.._.._etc"},
      {"aa:bb:cc:00:11:22", "\x1b[2J", "aa-bb-cc-00-11-22___2J"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(machineFolderName(c.mac, c.serial), c.name) << c.serial;
}

TEST(CodeTable, ReadsLinesAndNamesTheBadOne) {
  CodeTable table;
  EXPECT_FALSE(
      table.addLines("# bench codes\n\naa-bb-cc-00-11-22 ab12c\n"
                     "  PF2X9ZZ   CD34E  # by serial\n"));
  struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"aa:bb:cc:00:11:22\n", "line 1: \"KEY CODE\" expected"},
      {"\nx y z\n", "line 2: \"KEY CODE\" expected"},
      {"aa:bb:cc:00:11:33 ABCD\n",
       "line 1: session code must be exactly 5 characters"},
      {"aa:bb:cc:00:11:33 AB-CD\n",
       "line 1: session code must contain only letters and numbers"},
      {"SERIAL2 AB12C\n",
       "line 1: code AB12C is in the table for "
       "aa:bb:cc:00:11:22"},
  };
  for (const auto& c : bad) {
    CodeTable fresh;
    EXPECT_FALSE(fresh.addLines("aa:bb:cc:00:11:22 AB12C\n"));
    Error error = fresh.addLines(c.text);
    EXPECT_EQ(error.message, c.error) << c.text;
  }
}

TEST(CodeTable, ACodeGoesToOneMachineOnly) {
  CodeTable table;
  ASSERT_FALSE(table.add("aa:bb:cc:00:11:22", "AB12C"));
  ASSERT_FALSE(table.add("PF2X9ZZ", "CD34E"));
  // By MAC first, then by serial; the same machine asking again keeps it.
  EXPECT_EQ(table.claim("m1", "aa:bb:cc:00:11:22", "PF2X9ZZ"), "AB12C");
  EXPECT_EQ(table.claim("m1", "aa:bb:cc:00:11:22", "PF2X9ZZ"), "AB12C");
  EXPECT_EQ(table.claim("m2", "aa:bb:cc:00:11:33", "PF2X9ZZ"), "CD34E");
  // A second machine with the same (junk) serial gets nothing.
  EXPECT_EQ(table.claim("m3", "aa:bb:cc:00:11:44", "PF2X9ZZ"), "");
  EXPECT_EQ(table.claim("m4", "aa:bb:cc:00:11:22", ""), "");
  EXPECT_EQ(table.add("aa:bb:cc:00:11:55", "ab12c").message,
            "code AB12C was given to a machine already");
  EXPECT_EQ(table.add("two words", "EF56G").message,
            "a MAC address or a serial without blanks is needed");
  // A key may be given another code before a machine took it.
  ASSERT_FALSE(table.add("aa:bb:cc:00:11:66", "GH78J"));
  ASSERT_FALSE(table.add("aa-bb-cc-00-11-66", "KL90M"));
  EXPECT_FALSE(table.add("aa:bb:cc:00:11:77", "GH78J"));
}

}  // namespace
}  // namespace quav
