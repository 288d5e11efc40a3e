// Tested by tests/app/bench_state_test.cc.
#include "app/bench_state.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "model/model.h"
#include "model/session_code.h"
#include "probe/text.h"

namespace quav {
namespace {

using Json = nlohmann::json;

BenchReply badRequest(const std::string& why) {
  return {.Status = 400, .Body = Json{{"error", why}}.dump()};
}

// The object in `body`; a discarded value for anything else.
Json parseObject(std::string_view body) {
  if (body.size() > kMaxBenchJsonBytes) return Json(Json::value_t::discarded);
  Json doc = Json::parse(body, nullptr, false);
  if (!doc.is_object()) return Json(Json::value_t::discarded);
  return doc;
}

// A member that must be a string of benchText() when present; "" when
// absent or null. False when it is of another form.
bool textMember(const Json& doc, const char* name, std::string& value) {
  auto found = doc.find(name);
  if (found == doc.end() || found->is_null()) return true;
  if (!found->is_string()) return false;
  value = found->get<std::string>();
  return benchText(value);
}

bool knownVerdict(const std::string& verdict) {
  for (const char* status : {kPass, kWarning, kFail, kIncomplete, kDeferred,
                             kNotAvailable, kNotApplicable, kInfo})
    if (verdict == status) return true;
  return false;
}

Result<std::string> newMachineId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    return {.error = Error{"random source failed"}};
  std::string id;
  for (unsigned char b : bytes) id += strprintf("%02x", b);
  return {.value = id};
}

Error makeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return {};
  return Error{"mkdir " + path + ": " + std::strerror(errno), errno};
}

}  // namespace

bool benchReportFile(std::string_view name) {
  for (const char* file : {"run-log.txt", "raw-data.json", "test-results.html",
                           "system-info.html"})
    if (name == file) return true;
  return false;
}

BenchState::BenchState(CodeTable codes, std::string keep_dir)
    : codes_(std::move(codes)), keep_dir_(std::move(keep_dir)) {}

BenchReply BenchState::hello(std::string_view body) {
  Json doc = parseObject(body);
  if (doc.is_discarded()) return badRequest("a JSON object is needed");
  std::string mac_text, serial, model;
  if (!textMember(doc, "mac", mac_text) || !textMember(doc, "serial", serial) ||
      !textMember(doc, "model", model))
    return badRequest("mac, serial and model must be short printable texts");
  std::string mac = normalMac(mac_text);
  if (mac.empty()) return badRequest("mac must be aa:bb:cc:dd:ee:ff");
  std::lock_guard<std::mutex> lock(mutex_);
  auto known = by_mac_.find(mac);
  size_t index = 0;
  if (known == by_mac_.end()) {
    if (machines_.size() >= kMaxBenchMachines)
      return {.Status = 503, .Body = Json{{"error", "the bench is full"}}.dump()};
    Result<std::string> id = newMachineId();
    if (id.error) return {.Status = 500};
    index = machines_.size();
    machines_.push_back({.Id = id.value,
                         .Mac = mac,
                         .Serial = serial,
                         .Model = model,
                         .Folder = machineFolderName(mac, serial)});
    by_mac_[mac] = index;
    by_id_[id.value] = index;
  } else {
    index = known->second;
    // The folder stays as first named, so one machine's runs stay together.
    if (!serial.empty()) machines_[index].Serial = serial;
    if (!model.empty()) machines_[index].Model = model;
  }
  BenchMachine& machine = machines_[index];
  machine.Code = codes_.claim(machine.Id, machine.Mac, machine.Serial);
  changed();
  Json answer{{"id", machine.Id}, {"code", nullptr}};
  if (!machine.Code.empty()) answer["code"] = machine.Code;
  return {.Status = 200, .Body = answer.dump()};
}

BenchReply BenchState::status(std::string_view id, std::string_view body) {
  Json doc = parseObject(body);
  std::string code, step, verdict;
  if (doc.is_discarded()) return badRequest("a JSON object is needed");
  if (!textMember(doc, "code", code) || !textMember(doc, "step", step) ||
      !textMember(doc, "verdict", verdict))
    return badRequest("code, step and verdict must be short printable texts");
  if (!code.empty() && normalizeCode(code).error)
    return badRequest("code must be a session code or null");
  if (!verdict.empty() && !knownVerdict(verdict))
    return badRequest("verdict must be a status or null");
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = by_id_.find(std::string(id));
  if (found == by_id_.end()) return {.Status = 404};
  BenchMachine& machine = machines_[found->second];
  // A code typed at the PC's own prompt shows once the run reports it.
  if (!code.empty()) machine.Code = code;
  machine.Step = step;
  machine.Verdict = verdict;
  changed();
  return {.Status = 204};
}

Result<std::string> BenchState::reportFolder(std::string_view id,
                                             std::string_view run,
                                             std::string_view file,
                                             int& refusal) {
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = by_id_.find(std::string(id));
    if (found == by_id_.end()) {
      refusal = 404;
      return {.error = Error{"unknown machine"}};
    }
    folder = machines_[found->second].Folder;
  }
  if (!benchRunFolder(run) || !benchReportFile(file)) {
    refusal = 400;
    return {.error = Error{"not a run folder and report file"}};
  }
  std::string machine_dir = keep_dir_ + "/" + folder;
  std::string run_dir = machine_dir + "/" + std::string(run);
  for (const std::string& dir : {machine_dir, run_dir})
    if (Error error = makeDirectory(dir)) {
      refusal = 500;
      return {.error = error};
    }
  return {.value = run_dir};
}

void BenchState::reportKept(std::string_view id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = by_id_.find(std::string(id));
  if (found == by_id_.end()) return;
  ++machines_[found->second].Reports;
  changed();
}

Error BenchState::addCode(std::string_view key, std::string_view code) {
  std::lock_guard<std::mutex> lock(mutex_);
  Error error = codes_.add(key, code);
  if (!error) changed();
  return error;
}

void BenchState::problem(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  problems_.push_back(line);
  // The screen shows the latest few; older ones are of no more use.
  if (problems_.size() > 8) problems_.erase(problems_.begin());
  changed();
}

std::vector<BenchMachine> BenchState::machines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return machines_;
}

std::vector<std::string> BenchState::problems() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return problems_;
}

uint64_t BenchState::version() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return version_;
}

uint64_t BenchState::waitForChange(uint64_t seen,
                                   std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  change_.wait_for(lock, limit, [&] { return version_ != seen; });
  return version_;
}

void BenchState::changed() {
  ++version_;
  change_.notify_all();
}

}  // namespace quav
