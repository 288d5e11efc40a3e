#include "app/live_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quav {
namespace {

using Lines = std::vector<std::string>;

TEST(NetworkWords, StateFileInTheTechniciansWords) {
  struct Case {
    const char* name;
    const char* text;
    bool present;
    Lines want;
  } cases[] = {
      {"not written yet",
       "",
       false,
       {"Network: looking for network controllers..."}},
      {"no controller at all",
       "",
       true,
       {"Network: NOT connected.",
        "  This PC shows no network controller (none built in, none plugged "
        "in)."}},
      {"one lease",
       "up eth0 10.0.2.15/24\n",
       true,
       {"Network: connected (eth0 10.0.2.15/24)."}},
      {"two leases and a cable out",
       "up eth0 10.0.2.15/24\nup usb0 192.168.42.7/24\nnolink eth1\n",
       true,
       {"Network: connected (eth0 10.0.2.15/24, usb0 192.168.42.7/24).",
        "  eth1: no link (is the network cable plugged in?)."}},
      {"every kind, out of order, with carriage returns",
       "nodriver 0x10ec:0x8125 0000:02:00.0\r\nwireless wlan0\r\n"
       "nodhcp eth0\r\ndhcp enx0a\r\n",
       true,
       {"Network: NOT connected.", "  enx0a: link up, asking for an address...",
        "  eth0: link up, but no DHCP answer yet (still asking).",
        "  wlan0: Wi-Fi, not joined to a network (type  wifi  to join one).",
        "  Network controller 10ec:8125 at 0000:02:00.0: no driver on this "
        "image."}},
      {"lines not in their form are left out",
       "up eth0 10.0.2.15\nup eth0 10.0.2.15/24 extra\nnolink\n"
       "nolink a-name-longer-than-fifteen\nnodriver 8086 00:03.0\n"
       "wireless \x1b[2Jwlan0\nbogus eth0\nnolink eth\x1b"
       "0\nnolink eth1\n",
       true,
       {"Network: NOT connected.",
        "  eth1: no link (is the network cable plugged in?)."}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(networkLines(parseNetworkState(c.text, c.present)), c.want)
        << c.name;
  }
}

TEST(NetworkWords, ConnectedOnlyWithALease) {
  EXPECT_TRUE(parseNetworkState("nolink eth1\nup usb0 10.1.1.2/16\n", true)
                  .connected());
  EXPECT_FALSE(
      parseNetworkState("dhcp eth0\nwireless wlan0\n", true).connected());
}

TEST(NetworkWords, HugeFileKeepsABoundedList) {
  std::string text;
  for (int i = 0; i < 100000; ++i)
    text += "nolink eth" + std::to_string(i % 9) + "\n";
  NetworkState state = parseNetworkState(text, true);
  EXPECT_LE(state.Items.size(), kNetworkItemLimit);
  EXPECT_FALSE(state.Items.empty());
}

// The run's output lines as the program prints them when a session cannot
// start, and what the prompt says then.
TEST(StickWords, StateFileOfTheInit) {
  struct Case {
    const char* text;
    StickState want;
  };
  const Case cases[] = {
      {"", {}},
      {"looking\n", {.State = "looking"}},
      {"ok\noutput /mnt/reports\nmedium /dev/sda\nmode drive\ncode AB12C\n",
       {.State = "ok",
        .Output = "/mnt/reports",
        .Medium = "/dev/sda",
        .Mode = "drive",
        .Code = "AB12C"}},
      // Anything else is left out, a line at a time.
      {"mounted\noutput mnt/reports\noutput /mnt/../etc\nmedium /dev/../sda\n"
       "medium /dev/\nmode $(x)\ncode AB12C extra\ncode\n\x1b[2J\n",
       {.State = "missing"}},
      {"read-only\r\noutput /run/reports\n",
       {.State = "read-only", .Output = "/run/reports"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parseStickState(c.text), c.want) << c.text;
}

TEST(NotStartedWords, EachCauseInTheTechniciansWords) {
  struct Case {
    const char* output;
    Lines want;
    bool ask_clock;
  } cases[] = {
      {"Loading session ZZZZ9...\nUnable to load session: GET "
       "\"https://quav.example/api/v1/sessions/ZZZZ9\": server request failed "
       "(HTTP 404): session not found\nRun log: /mnt/reports/x/run-log.txt\n",
       {"The server does not know session code ZZZZ9: check it and type it "
        "again."},
       false},
      {"Unable to load session: GET \"https://q/s\": server request failed "
       "(HTTP 410): closed\n",
       {"The server does not know session code ZZZZ9: check it and type it "
        "again."},
       false},
      {"Unable to claim session: POST \"https://q/claim\": server request "
       "failed (HTTP 409): already claimed\n",
       {"The server will not hand out session ZZZZ9 (it may be in use on "
        "another",
        "PC, or closed): check the code with the office."},
       false},
      {"Unable to load session: GET \"https://q/s\": server request failed "
       "(HTTP 503): busy\n",
       {"The server has a problem just now: wait a minute and type the code",
        "again, or type  offline."},
       false},
      {"Unable to load session: GET \"https://q/s\": server request failed "
       "(HTTP 403): no\n",
       {"The server turned session code ZZZZ9 down: check it and type it "
        "again."},
       false},
      {"Unable to load session: GET \"https://q/s\": SSL certificate problem: "
       "certificate is not yet valid\n",
       {"The PC's clock is wrong (2015-06-01 12:00 UTC): the server's "
        "certificate",
        "looks not yet valid to it. Set the date, and session ZZZZ9 starts "
        "again."},
       true},
      {"Unable to load session: GET \"https://q/s\": SSL certificate problem: "
       "certificate has expired\n",
       {"The PC's clock is wrong (2015-06-01 12:00 UTC): the server's "
        "certificate",
        "looks expired to it. Set the date, and session ZZZZ9 starts again."},
       true},
      {"Unable to load session: GET \"https://q/s\": SSL certificate problem: "
       "unable to get local issuer certificate\n",
       {"The server's certificate was not accepted: check the certificates on",
        "the stick (site/ca-certificates.crt), or type  offline."},
       false},
      {"Unable to load session: GET \"https://q/s\": Could not resolve host: "
       "q\nNo network? Run the checks with --offline now\n",
       {"The server's name is not known on this network: check the network "
        "(or",
        "the stick's site/hosts), or type  offline."},
       false},
      {"Unable to load session: GET \"https://q/s\": Couldn't connect to "
       "server\n",
       {"The server cannot be reached: check the network, type the code",
        "again, or type  offline."},
       false},
      {"Error creating output directory: \x1b[31mno room\n\n",
       {"Session ZZZZ9 could not start: Error creating output directory: "
        "\\x1b[31mno room"},
       false},
      {"Error: "
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3"
       "\xA9\xC3\xA9"
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3"
       "\xA9\xC3\xA9"
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3"
       "\xA9\xC3\xA9\n",
       {"Session ZZZZ9 could not start: Error: \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
        "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3"
        "\xA9\xC3\xA9"
        "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3"
        "\xA9\xC3\xA9"
        "\xC3\xA9\xC3\xA9"},
       false},
  };
  for (const Case& c : cases) {
    NotStarted why = explainNotStarted("ZZZZ9", notStartedLine(c.output),
                                       "2015-06-01 12:00");
    EXPECT_EQ(why.Lines, c.want) << c.output;
    EXPECT_EQ(why.AskClock, c.ask_clock) << c.output;
  }
}

TEST(ScreenLines, TheLinesThePromptSaysItself) {
  struct Case {
    const char* line;
    bool spared;
  } cases[] = {
      {"Unable to load session: GET ...", true},
      {"Unable to claim session: POST ...", true},
      {"No network? Run the checks with --offline now and send", true},
      {"Offline run: nothing was sent.", true},
      {"  quav-diagnostics-linux --upload /mnt/reports/quav-offline-1 CODE",
       true},
      {"Loading session AB12C...", false},
      {"[ 10%] Memory", false},
      {"    nested --upload text", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sparedFromScreen(c.line), c.spared) << c.line;
}

TEST(KeyboardDigits, EachLayoutsDigitRowGivesTheDigits) {
  constexpr DigitRow kAzerty = DigitRow::kAzerty, kCzech = DigitRow::kCzech,
                     kDigits = DigitRow::kDigits;
  struct Case {
    DigitRow row;
    uint32_t rune;
    char digit;
  } cases[] = {
      {kAzerty, '&', '1'},
      {kAzerty, 0xE9, '2'},
      {kAzerty, '"', '3'},
      {kAzerty, '\'', '4'},
      {kAzerty, '(', '5'},
      {kAzerty, '-', '6'},
      {kAzerty, 0xA7, '6'},
      {kAzerty, 0xE8, '7'},
      {kAzerty, '_', '8'},
      {kAzerty, '!', '8'},
      {kAzerty, 0xE7, '9'},
      {kAzerty, 0xE0, '0'},
      {kAzerty, '7', '7'},
      {kAzerty, 'A', 0},
      {kAzerty, ')', 0},
      {kAzerty, 0xE4, 0},
      {kCzech, '+', '1'},
      {kCzech, 0x11B, '2'},
      {kCzech, 0x13E, '2'},
      {kCzech, 0x161, '3'},
      {kCzech, 0x10D, '4'},
      {kCzech, 0x159, '5'},
      {kCzech, 0x165, '5'},
      {kCzech, 0x17E, '6'},
      {kCzech, 0xFD, '7'},
      {kCzech, 0xE1, '8'},
      {kCzech, 0xED, '9'},
      {kCzech, 0xE9, '0'},
      {kCzech, '&', 0},
      {kDigits, '4', '4'},
      // On a layout with its digits unshifted, a shifted digit's sign is
      // no digit: "&" would be a slip of Shift+7 on US, not a 1.
      {kDigits, '&', 0},
      {kDigits, 0xE9, 0},
      {kDigits, '-', 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layoutDigit(c.rune, c.row, true), c.digit)
        << c.rune << " on row " << static_cast<int>(c.row);
  }
  EXPECT_EQ(layoutDigit('-', kAzerty, false), 0);
}

TEST(KeyboardDigits, LayoutNamesToRows) {
  EXPECT_EQ(digitRowOf("fr"), DigitRow::kAzerty);
  EXPECT_EQ(digitRowOf("be-latin1"), DigitRow::kAzerty);
  EXPECT_EQ(digitRowOf("cz"), DigitRow::kCzech);
  EXPECT_EQ(digitRowOf("sk"), DigitRow::kCzech);
  for (const char* name : {"us", "uk", "de", "ch", "pl", "tr", ""})
    EXPECT_EQ(digitRowOf(name), DigitRow::kDigits) << name;
}

// Feeds `bytes` to an editor; the line it took (or its text so far) and the
// echo.
std::pair<std::string, std::string> typed(std::string_view bytes,
                                          bool date_wanted = false,
                                          DigitRow row = DigitRow::kAzerty) {
  LineEditor editor;
  editor.setDateWanted(date_wanted);
  editor.setDigitRow(row);
  std::string echo, line;
  bool ended = false;
  for (unsigned char byte : bytes)
    if (editor.feed(byte, echo) && !ended) line = editor.take(), ended = true;
  return {ended ? line : editor.text(), echo};
}

TEST(LineEditing, WhatIsTakenAndShown) {
  struct Case {
    const char* name;
    std::string bytes;
    bool date_wanted;
    std::string line;
    std::string echo;
  } cases[] = {
      {"plain code", "ab12c\n", false, "ab12c", "ab12c"},
      {"AZERTY code in Latin-1", "AB\x26\xE9(\r", false, "AB125", "AB125"},
      {"AZERTY code in UTF-8", "\xC3\xA0\xC3\xA7\xC3\xA8Z-\r\n", false, "097Z6",
       "097Z6"},
      {"Belgian six and eight", "X\xC2\xA7!YZ\n", false, "X68YZ", "X68YZ"},
      {"backspace and delete",
       "ABX\x7f"
       "C\b"
       "D\n",
       false, "ABD", "ABX\b \bC\b \bD"},
      {"Ctrl-U", "XY\x15Q\n", false, "Q", "XY\b \b\b \bQ"},
      {"arrow keys are no text", "A\x1b[DB\x1bOAC\n", false, "ABC", "ABC"},
      {"other bytes left out",
       "A\x01\xC3\xB6\xFF"
       "B\n",
       false, "AB", "AB"},
      {"a date keeps its dashes",
       "date \xC3\xA9\xC3\xA0\xC3\xA9\xC3\xA8-"
       "\xC3\xA0&-\xC3\xA0'\n",
       false, "date 2027-01-04", "date 2027-01-04"},
      {"the date question keeps dashes too", "\xC3\xA9\xC3\xA0-\n", true, "20-",
       "20-"},
      {"a layout's name as typed", "keyboard fr-latin_9\n", false,
       "keyboard fr-latin_9", "keyboard fr-latin_9"},
      {"still typing", "AB1", false, "AB1", "AB1"},
  };
  for (const Case& c : cases) {
    auto [line, echo] = typed(c.bytes, c.date_wanted);
    EXPECT_EQ(line, c.line) << c.name;
    EXPECT_EQ(echo, c.echo) << c.name;
  }
}

TEST(LineEditing, OtherLayoutsRows) {
  struct Case {
    const char* name;
    std::string bytes;
    DigitRow row;
    std::string line;
  } cases[] = {
      {"Czech code in UTF-8", "A+\xC4\x9B\xC5\xA1\xC3\xA9\n", DigitRow::kCzech,
       "A1230"},
      {"US keeps the signs", "AB&(-\n", DigitRow::kDigits, "AB&(-"},
      {"US leaves accented letters out",
       "AB\xC3\xA9"
       "1\n",
       DigitRow::kDigits, "AB1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(typed(c.bytes, false, c.row).first, c.line) << c.name;
  }
}

TEST(LineEditing, LongLinesStopAtTheLimit) {
  auto [line, echo] = typed(std::string(500, 'A') + "\n");
  EXPECT_EQ(line.size(), LineEditor::kLimit);
}

TEST(ClockAnswers, DatesInAnyLayout) {
  struct Case {
    const char* typed;
    const char* want;
  } cases[] = {
      {"2027-01-04 14:30", "2027-01-04 14:30"},
      {"date 2027-01-04 14:30", "2027-01-04 14:30"},
      {"DATE2027-01-0414:30", "2027-01-04 14:30"},
      {"20---0--0- 12:00", "2066-06-06 12:00"},  // AZERTY's 6 is a dash
      {"2024-02-29 00:00", "2024-02-29 00:00"},
      {"2023-02-29 00:00", ""},
      {"2027-13-01 00:00", ""},
      {"2027-01-04 24:00", ""},
      {"2027-01-04", ""},
      {"1999-01-04 10:00", ""},
      {"yesterday", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(clockAnswer(c.typed, DigitRow::kAzerty), c.want) << c.typed;
  // Elsewhere a dash is no 6.
  EXPECT_EQ(clockAnswer("20---0--0- 12:00", DigitRow::kDigits), "");
}

TEST(KeyboardLayouts, NamesFromTheFolder) {
  EXPECT_EQ(keymapNames({"fr.bmap", "us.bmap", ".", "..", "README", "de.bmap",
                         "Bad.bmap", "fr.bmap", "x y.bmap"}),
            (Lines{"de", "fr", "us"}));
  EXPECT_FALSE(keymapName(""));
  EXPECT_FALSE(keymapName("../us"));
}

}  // namespace
}  // namespace quav
