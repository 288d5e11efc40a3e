// Shared test helpers: temporary trees, fake tools on a private PATH, a host
// root pointed at a fixture tree, and a ready-made Runner.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

#include "client/api_client.h"
#include "model/model.h"
#include "model/run_logger.h"

namespace quav::testing {

namespace fs = std::filesystem;

// A fresh directory under $TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  fs::path operator/(const std::string& relative) const {
    return path_ / relative;
  }

 private:
  fs::path path_;
};

// Writes `content` to `path`, creating missing parent directories.
void writeFile(const fs::path& path, const std::string& content);
// Writes each (relative path, content) pair below `root`.
void writeFiles(const fs::path& root,
                std::initializer_list<std::pair<std::string, std::string>>
                    files);
// Reads a whole file; "" when it cannot be read.
std::string readWhole(const fs::path& path);

// Runs `body` in a child process with a mount namespace of its own, so that
// what it mounts stays there and goes with it; returns what the body
// returned, or a text starting "skip:" when there is no such namespace.
std::string inOwnMounts(const std::function<std::string()>& body);

// Runs `body` in a child process with the user and group ids `id` (as
// another local user would act); true when it returned true.
bool asUser(unsigned id, const std::function<bool()>& body);

// The absolute path of a file in tests/fixtures, e.g. "smartctl/x.json".
std::string fixturePath(const std::string& relative);
// The content of a file in tests/fixtures.
std::string fixture(const std::string& relative);

// Sets PATH to a private directory of fake tools (and nothing else, so no
// real tool of this machine is found) until destroyed. Fake tools are
// /bin/sh scripts: use absolute paths (/bin/cat, /bin/sleep) inside them.
class FakeTools {
 public:
  FakeTools();
  ~FakeTools();
  // Adds the tool `name` whose script body is `body` (after "#!/bin/sh").
  void add(const std::string& name, const std::string& body);
  // A tool that prints `stdout_text` and exits with `exit_code`.
  void addPrinting(const std::string& name, const std::string& stdout_text,
                   int exit_code = 0);
  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string saved_path_;
  bool had_path_ = false;
};

// Points hostPath at `root` until destroyed.
class ScopedHostRoot {
 public:
  explicit ScopedHostRoot(const std::string& root);
  ~ScopedHostRoot();

 private:
  std::string saved_;
};

// Sets (or with nullptr unsets) an environment variable until destroyed.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_, saved_;
  bool had_ = false;
};

// A Runner with an empty run document, an absent run log and a client
// aimed at a closed loopback port.
struct TestRun {
  DiagnosticRun run{};
  RunLogger logger{};
  APIClient api{&logger, "https://127.0.0.1:9"};
  Runner runner{.Config = {}, .RunData = run, .Logger = logger, .API = api};
};

}  // namespace quav::testing
