// The program's only road to the diagnostics server: HTTPS requests with
// the client's credentials, and the session protocol built on them.
// (Skeleton: the transport and the session operations are being built.)
#pragma once

#include <chrono>
#include <string>

#include "probe/errors.h"
#include "runner/model/model.h"

namespace quav {

class RunLogger;

class APIClient {
 public:
  // `base_url` defaults to the built-in server; tests pass a loopback one.
  explicit APIClient(RunLogger* logger, std::string base_url = "");

  // GET /api/v1/health; no error when the server answers {"ok": true}.
  Error Health();

  const std::string& baseURL() const { return base_url_; }

 private:
  std::string base_url_;
  RunLogger* logger_ = nullptr;
};

}  // namespace quav
