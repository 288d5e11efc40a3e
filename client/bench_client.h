// The PC's side of a bench server: plain HTTP on the bench's own network
// (the machine id the bench hands out is the only check a report's sender
// passes), never through a proxy, each request within a short time limit.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "probe/errors.h"
#include "probe/machine_identity.h"

namespace quav {

// How long one request to the bench may take, and one report's upload.
inline constexpr std::chrono::seconds kBenchRequestLimit{10};
inline constexpr std::chrono::seconds kBenchUploadLimit{120};

struct BenchURL {
  std::string Base;  // "http://192.168.1.20:8080", no final "/"
};

// Parses "http://ADDR[:PORT]" (a final "/" allowed; no user, path, query or
// fragment); the error says what is wrong.
Result<BenchURL> parseBenchURL(std::string_view text);

struct BenchHello {
  std::string Id;    // the bench's id for this machine
  std::string Code;  // "" when the bench has no code for it
};

// POST /api/machine with this machine's MAC, serial and model (serial and
// model cut to what the bench takes). Errors: unreachable, a refusal, an
// answer of another form.
Result<BenchHello> benchHello(const BenchURL& url,
                              const MachineIdentity& identity);

// POST /api/machine/<id>/status; `code` or `verdict` "" sends null.
Error benchStatus(const BenchURL& url, const std::string& id,
                  const std::string& code, const std::string& step,
                  const std::string& verdict);

// PUT /api/machine/<id>/reports/<run>/<file> with the file at `path`.
Error benchPutReport(const BenchURL& url, const std::string& id,
                     const std::string& run, const std::string& file,
                     const std::string& path);

}  // namespace quav
