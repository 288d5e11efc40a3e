#include "tests/support/test_support.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "probe/host.h"

namespace quav::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") +
                        "/quav-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only directories behind; make them writable.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored))
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all,
                      fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void writeFiles(const fs::path& root,
                std::initializer_list<std::pair<std::string, std::string>>
                    files) {
  for (const auto& [relative, content] : files)
    writeFile(root / relative, content);
}

std::string inOwnMounts(const std::function<std::string()>& body) {
  int out[2];
  if (pipe(out) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    std::string text =
        unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            ? std::string("skip: no private mount namespace")
            : body();
    (void)!write(out[1], text.data(), text.size());
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  waitpid(child, nullptr, 0);
  return text;
}

bool asUser(unsigned id, const std::function<bool()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    if (setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) _exit(2);
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string fixturePath(const std::string& relative) {
  return std::string(QUAV_TEST_FIXTURES) + "/" + relative;
}

std::string fixture(const std::string& relative) {
  return readWhole(fixturePath(relative));
}

FakeTools::FakeTools() {
  const char* path = std::getenv("PATH");
  had_path_ = path != nullptr;
  if (path) saved_path_ = path;
  setenv("PATH", dir_.str().c_str(), 1);
}

FakeTools::~FakeTools() {
  if (had_path_) setenv("PATH", saved_path_.c_str(), 1);
  else unsetenv("PATH");
}

void FakeTools::add(const std::string& name, const std::string& body) {
  fs::path tool = dir_.path() / name;
  writeFile(tool, "#!/bin/sh\n" + body + "\n");
  chmod(tool.c_str(), 0755);
}

void FakeTools::addPrinting(const std::string& name,
                            const std::string& stdout_text, int exit_code) {
  fs::path data = dir_.path() / ("." + name + ".out");
  writeFile(data, stdout_text);
  add(name, "/bin/cat '" + data.string() + "'\nexit " +
                std::to_string(exit_code));
}

ScopedHostRoot::ScopedHostRoot(const std::string& root) : saved_(hostRoot()) {
  setHostRoot(root);
}

ScopedHostRoot::~ScopedHostRoot() { setHostRoot(saved_); }

ScopedEnv::ScopedEnv(const std::string& name, const char* value)
    : name_(name) {
  const char* old = std::getenv(name.c_str());
  had_ = old != nullptr;
  if (old) saved_ = old;
  if (value) setenv(name.c_str(), value, 1);
  else unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had_) setenv(name_.c_str(), saved_.c_str(), 1);
  else unsetenv(name_.c_str());
}

}  // namespace quav::testing
