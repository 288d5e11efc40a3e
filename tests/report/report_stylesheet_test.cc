// The two report pages as a browser shows them: on a phone, on a wide
// screen and printed on A4 and Letter paper. The pages are rendered from a
// demanding run (every status, long tokens, hostile text, a large
// inventory) and opened from files in headless Chromium, without network.
// Skipped where chromium (or, for the printed pages, pdftotext) is not
// installed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "model/verdicts.h"
#include "probe/command.h"
#include "probe/host.h"
#include "report/report_writer.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

using testing::readWhole;
using testing::TempDir;
using testing::writeFile;

constexpr auto kBrowserLimit = std::chrono::seconds(180);
// Right-to-left words: "check" and "failure" in Hebrew.
constexpr char kHebrewName[] = "\xD7\x91\xD7\x93\xD7\x99\xD7\xA7\xD7\x94";
constexpr char kHebrewSummary[] = "\xD7\xAA\xD7\xA7\xD7\x9C\xD7\x94 3";
constexpr char kRLO[] = "\xE2\x80\xAE";

DiagnosticResult check(std::string category, std::string name,
                       std::string status, std::string summary) {
  return {.Category = std::move(category),
          .Domain = kHardwareFunctional,
          .Name = std::move(name),
          .Status = std::move(status),
          .Summary = std::move(summary),
          .DurationSeconds = 1.5};
}

std::vector<DiagnosticResult> demandingResults() {
  DiagnosticResult memory = check("Memory", "Memory pattern test", kFail,
                                  "Pattern mismatch at 0x00007f3a2c001000.");
  memory.Reason = "Walking ones differed in 2 of 1048576 words.";
  memory.Recommended = "Reseat or replace the module in slot DIMM_A2.";
  memory.Evidence = "expected 0x5555555555555555, read 0x5555555555d55555";
  DiagnosticResult drive = check(
      "Storage", "SMART and native drive health", kWarning,
      "Drive /dev/disk/by-id/nvme-Samsung_SSD_980_PRO_2TB_S6B0NL0T12345X "
      "(1863.0 GiB) reports 3 media errors.");
  drive.Details = {
      "/sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1 "
      "media_errors=3",
      "raw " + std::string(240, 'f')};
  DiagnosticResult usb = check("Devices", "USB device status", kIncomplete,
                               "USB devices could not be enumerated.");
  usb.Reason = "open /sys/bus/usb/devices: no such file or directory";
  DiagnosticResult hostile =
      check("Network", kHebrewName, kWarning, kHebrewSummary);
  hostile.Details = {"<script>alert(1)</script>", "eth0" + std::string(kRLO) +
                                                      "evil\x01\x1b[2J"};
  std::vector<DiagnosticResult> results = {
      check("Inventory", "System inventory", kInfo,
            "Collected kernel 6.1.0-18-amd64 and board data."),
      check("CPU", "CPU calculation sanity test", kPass,
            "CPU calculated 78498 primes below 1000000."),
      memory,
      drive,
      usb,
      check("Display", "GPU stress", kDeferred, "Waiting for a display."),
      check("Thermals", "Temperature sensor status", kNotAvailable,
            "No readable sensors."),
      check("Power", "Power and battery status", kNotApplicable,
            "No battery."),
      hostile};
  DiagnosticResult events = check("Linux", "Kernel hardware-event review",
                                  kPass, "No hardware errors in the log.");
  for (int i = 0; i < 30; ++i)
    events.Details.push_back("[" + std::to_string(i) +
                             ".000000] ata1.00: configured for UDMA/133");
  results.push_back(events);
  return results;
}

InventoryTable numberedTable(std::string title,
                             std::vector<std::string> columns, int rows,
                             const std::vector<std::string>& pattern) {
  InventoryTable table{.Title = std::move(title),
                       .Columns = std::move(columns)};
  for (int i = 0; i < rows; ++i) {
    std::vector<std::string> row;
    for (const auto& cell : pattern)
      row.push_back(cell.empty() ? "" : cell + std::to_string(i));
    table.Rows.push_back(std::move(row));
  }
  return table;
}

std::vector<InventorySection> largeInventory() {
  InventorySection os{
      .Title = "Linux operating system and system board",
      .Items = {{"Firmware", ""},
                {"Board vendor", ""},
                {"Hostname", std::string("bench") + kRLO + "07"},
                {"Kernel",
                 "Linux 6.1.0-18-amd64 #1 SMP PREEMPT_DYNAMIC Debian "
                 "6.1.76-1 (2024-02-01) x86_64 GNU/Linux"},
                {"Machine ID", std::string(64, 'a')}}};
  InventorySection storage{
      .Title = "Physical storage",
      .Tables = {{.Title = "Physical block devices",
                  .Columns = {"Device", "Model", "Serial", "Capacity",
                              "Media"},
                  .Rows = {{"/dev/nvme0n1", "Samsung SSD 980 PRO 2TB",
                            "S6B0NL0T12345X", "1863.0 GiB", "Solid state"},
                           {"/dev/vda", "0x1af4", "", "252.0 GiB",
                            "Rotational"}}}}};
  InventorySection mounts{
      .Title = "Mounted filesystems",
      .Tables = {numberedTable(
          "Filesystem capacity",
          {"Device", "Mount", "Type", "Total", "Free", "Use"}, 30,
          {"/dev/mapper/vg0-lv", "/srv/data/volume", "ext4", "252.0 GiB #",
           "75.4 GiB #", "70 % #"})}};
  InventorySection pci{
      .Title = "PCI Express",
      .Tables = {numberedTable(
          "PCI devices", {"Address", "Vendor", "Device", "Class", "Driver"},
          60, {"0000:00:1f.", "0x8086", "0x0d57", "0x060000", ""})}};
  InventorySection network{
      .Title = "Network",
      .Tables = {{.Title = "Network interfaces",
                  .Columns = {"Interface", "State", "Speed", "Addresses"},
                  .Rows = {{"enp0s31f6", "up", "1000 Mb/s",
                            "192.168.10.24/24, "
                            "fe80::1c2b:3dff:fe4e:5f60/64"}}}}};
  InventorySection power{
      .Title = "Power",
      .Tables = {{.Title = "Power supplies",
                  .Columns = {"Name", "Type", "Status"}}}};
  return {os, storage, mounts, pci, network, power};
}

DiagnosticRun demandingRun() {
  DiagnosticRun run{.ProductName = "QUAV Diagnostics Linux",
                    .Version = "0.1.0",
                    .ComputerName = "bench-07",
                    .ModeDisplayName = "Hardware scan",
                    .Customer = "Jane Doe",
                    .Technician = "Sam"};
  run.Results = demandingResults();
  run.Inventory = largeInventory();
  run.Parts = {
      {.Kind = "drive",
       .Name = "nvme0n1",
       .Identity = "Samsung SSD 980 PRO 2TB, serial S6B0NL0T12345X, 1.8 TiB",
       .Location = "/dev/nvme0n1 on NVMe controller nvme0 at PCIe address "
                   "0000:3d:00.0, slot 4",
       .Status = kWarning,
       .Results = {"SMART and native drive health",
                   "Kernel hardware-event review"}},
      {.Kind = "memory module",
       .Name = "P0 CHANNEL A DIMM 1",
       .Identity = "8 GB DDR4 Kingston KHX3200C16D4/8GX, serial 0x1A2B3C4D",
       .Location = "slot DIMM 1, bank P0 CHANNEL A; the kernel's memory "
                   "controller mc0 calls it "
                   "\"CPU_SrcID#0_MC#0_Chan#0_DIMM#0\" (channel 0 slot 0)",
       .Status = kFail,
       .Results = {"Kernel hardware-event review"}}};
  run.Unmapped = {
      {.Result = "Kernel hardware-event review",
       .Status = kWarning,
       .Reason = "The kernel did not tie this error to a memory "
                 "module (no EDAC label or place); a module is "
                 "never guessed from an address.",
       .Count = 1,
       .Examples = {"mce: [Hardware Error]: TSC 0 ADDR 12345000 MISC 86"}}};
  run.Domains = calculateDomains(run.Results);
  OverallVerdict verdict = calculateOverall(run.Domains, run.Results);
  run.OverallStatus = verdict.Status;
  run.ServiceConclusion = verdict.Conclusion;
  return run;
}

// Runs in the measuring page, which holds each report page in an iframe of
// the width a reader has, and lists what a reader would see go wrong: the
// page scrolling sideways, a table cut off with no sign that it scrolls, a
// word broken although it fits on a line of its own (a break after a hyphen
// is ordinary wrapping), test names not lined up under one another, an
// action's right-to-left name and summary swapped, an empty inventory value
// showing nothing at all. The list goes into pre#faults as JSON.
constexpr char kMeasureScript[] = R"js(
function faults(doc, width) {
  const win = doc.defaultView, out = [];
  const at = width + 'px ' + doc.title + ': ';
  if (doc.documentElement.scrollWidth > width)
    out.push(at + 'the page scrolls sideways');
  for (const table of doc.querySelectorAll('main table')) {
    let box = table.parentElement;
    while (box !== doc.body && win.getComputedStyle(box).overflowX === 'visible')
      box = box.parentElement;
    if (box === doc.body || box.scrollWidth <= box.clientWidth) continue;
    const style = win.getComputedStyle(box);
    if (!/auto|scroll/.test(style.overflowX) || !/gradient/.test(style.backgroundImage))
      out.push(at + 'table cut without a scroll cue: ' + table.textContent.slice(0, 40));
  }
  const range = doc.createRange();
  const walker = doc.createTreeWalker(doc.querySelector('main'), NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (const word of node.data.matchAll(/\S+/g)) {
      range.setStart(node, word.index);
      range.setEnd(node, word.index + word[0].length);
      const tops = [...range.getClientRects()].filter(r => r.width > 0).map(r => Math.round(r.top));
      if (new Set(tops).size < 2) continue;
      let end = word.index + 1;
      for (; end < word.index + word[0].length; ++end) {
        range.setStart(node, word.index);
        range.setEnd(node, end + 1);
        if (new Set([...range.getClientRects()].filter(r => r.width > 0).map(r => Math.round(r.top))).size > 1) break;
      }
      if (node.data[end - 1] === '-') continue;
      let block = node.parentElement;
      while (win.getComputedStyle(block).display.startsWith('inline')) block = block.parentElement;
      const probe = doc.createElement('span');
      probe.style.whiteSpace = 'pre';
      probe.textContent = word[0];
      node.parentElement.appendChild(probe);
      const natural = probe.getBoundingClientRect().width;
      probe.remove();
      const style = win.getComputedStyle(block);
      const room = block.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      if (natural < room - 1) out.push(at + 'word broken: ' + word[0].slice(0, 40));
    }
  }
  const names = new Set([...doc.querySelectorAll('.results td.col-test')].map(td => Math.round(td.getBoundingClientRect().left)));
  if (names.size > 1) out.push(at + 'test names start at ' + [...names].join(', '));
  for (const li of doc.querySelectorAll('.actions li')) {
    const [name, summary] = li.querySelectorAll('bdi');
    const a = name.getBoundingClientRect(), b = summary.getBoundingClientRect();
    if (Math.abs(a.top - b.top) < 2 && a.left > b.left)
      out.push(at + 'action summary shown before its name: ' + li.textContent.slice(0, 40));
  }
  for (const empty of doc.querySelectorAll('.inventory td > bdi:empty'))
    if (empty.getBoundingClientRect().width < 1) out.push(at + 'an empty value shows nothing');
  return out;
}
window.addEventListener('load', () => {
  let out = [];
  for (const frame of document.querySelectorAll('iframe'))
    out = out.concat(faults(frame.contentDocument, frame.clientWidth));
  const pre = document.createElement('pre');
  pre.id = 'faults';
  pre.textContent = JSON.stringify(out).replace(/[<>&]/g, c => '\\u00' + c.charCodeAt(0).toString(16));
  document.body.appendChild(pre);
});
)js";

class ReportStylesheet : public ::testing::Test {
 protected:
  void SetUp() override {
    browser_ = lookPath("chromium");
    if (browser_.empty()) GTEST_SKIP() << "chromium is not installed";
    Result<ReportPaths> written = WriteReports(demandingRun(), dir_.str(), "");
    ASSERT_FALSE(written.error) << written.error.message;
  }

  // Runs chromium headless on `args` with a fresh profile, no network but
  // files, and the scroll bars of a phone (drawn over the page).
  CommandResult runBrowser(std::vector<std::string> args) {
    TempDir profile;
    std::vector<std::string> all = {
        "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
        "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync",
        "--no-proxy-server", "--host-resolver-rules=MAP * ~NOTFOUND",
        "--hide-scrollbars", "--user-data-dir=" + profile.str()};
    all.insert(all.end(), args.begin(), args.end());
    return runCommand(kBrowserLimit, browser_, all);
  }

  // The text of each page of `page` printed on `paper` ("A4", "letter").
  std::vector<std::string> printedPages(const std::string& page,
                                        const std::string& paper) {
    std::string html = readWhole(dir_ / page);
    html.insert(html.find("</head>"),
                "<style>@page { size: " + paper + "; }</style>");
    std::string copy = (dir_ / (paper + "-" + page)).string();
    std::string pdf = copy + ".pdf";
    writeFile(copy, html);
    CommandResult printed = runBrowser({"--no-pdf-header-footer",
                                        "--print-to-pdf=" + pdf,
                                        "file://" + copy});
    EXPECT_EQ(printed.ExitCode, 0) << printed.Stderr;
    CommandResult text =
        runCommand(kBrowserLimit, "pdftotext", {"-layout", pdf, "-"});
    EXPECT_EQ(text.ExitCode, 0) << text.Stderr;
    std::vector<std::string> pages;
    std::istringstream in(text.Stdout);
    for (std::string one; std::getline(in, one, '\f');) pages.push_back(one);
    return pages;
  }

  TempDir dir_;
  std::string browser_;
};

TEST_F(ReportStylesheet, OnPhoneAndWideScreenNothingIsCutBrokenOrReordered) {
  std::string harness = "<!DOCTYPE html><html><body>";
  for (const char* page : {"test-results.html", "system-info.html"})
    for (int width : {390, 800, 1200})
      harness += "<iframe src=\"" + std::string(page) + "\" style=\"width:" +
                 std::to_string(width) + "px;height:900px;border:0\">" +
                 "</iframe>";
  harness += "<script>" + std::string(kMeasureScript) + "</script>";
  harness += "</body></html>";
  writeFile(dir_ / "measure.html", harness);
  CommandResult dumped = runBrowser({"--allow-file-access-from-files",
                                     "--window-size=1300,1000", "--dump-dom",
                                     "file://" + (dir_ / "measure.html").string()});
  ASSERT_EQ(dumped.ExitCode, 0) << dumped.Stderr;
  const std::string open = "<pre id=\"faults\">";
  size_t start = dumped.Stdout.find(open);
  size_t end = dumped.Stdout.find("</pre>", start);
  ASSERT_NE(end, std::string::npos) << dumped.Stdout.substr(0, 2000);
  start += open.size();
  auto faults = nlohmann::json::parse(
      dumped.Stdout.substr(start, end - start), nullptr, false);
  ASSERT_TRUE(faults.is_array()) << dumped.Stdout.substr(start, 2000);
  for (const auto& fault : faults) ADD_FAILURE() << fault.get<std::string>();
}

// Page 1 of the printed results holds the header, the overall verdict and
// the tiles; no page of either report ends with a heading whose text went
// on to the next page.
TEST_F(ReportStylesheet, PrintedVerdictOnPageOneAndHeadingsWithTheirText) {
  if (lookPath("pdftotext").empty())
    GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
  std::set<std::string> headings = {"Domain results", "Action summary",
                                    "Parts to check"};
  DiagnosticRun run = demandingRun();
  for (const auto& result : run.Results) headings.insert(result.Category);
  for (const auto& section : run.Inventory) {
    headings.insert(section.Title);
    for (const auto& table : section.Tables) headings.insert(table.Title);
  }
  for (const char* paper : {"A4", "letter"}) {
    std::vector<std::string> results =
        printedPages("test-results.html", paper);
    ASSERT_FALSE(results.empty()) << paper;
    for (const char* shown : {"QUAV Diagnostics Linux - Test Results",
                              "Overall service result:", "Confirmed",
                              "Info / N/A"})
      EXPECT_NE(results[0].find(shown), std::string::npos)
          << paper << " page 1 lacks " << shown << ":\n"
          << results[0];
    std::vector<std::string> info = printedPages("system-info.html", paper);
    for (const auto* pages : {&results, &info})
      for (size_t i = 0; i + 1 < pages->size(); ++i) {
        std::istringstream lines((*pages)[i]);
        std::string last;
        for (std::string line; std::getline(lines, line);) {
          size_t first = line.find_first_not_of(' ');
          size_t end = line.find_last_not_of(' ');
          if (first != std::string::npos)
            last = line.substr(first, end + 1 - first);
        }
        EXPECT_EQ(headings.count(last), 0u)
            << paper << " page " << i + 1 << " ends with " << last;
      }
  }
}

}  // namespace
}  // namespace quav
