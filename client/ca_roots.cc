// Tested by tests/client/ca_roots_test.cc.
#include "client/ca_roots.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace quav {

namespace {

namespace fs = std::filesystem;

// Debian, Ubuntu and Arch; Fedora and RHEL; openSUSE; the RHEL 7 family;
// Alpine.
constexpr const char* kBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
constexpr const char* kCertDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

// A variable set to the empty string counts as unset, so it does not suppress the search.
bool isSet(const char* value) { return value != nullptr && *value != '\0'; }

// Symbolic links are followed, so a link to a bundle counts. The error_code overload turns a
// failed lookup into false instead of an exception.
bool isFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// An empty directory (a bare /etc/ssl/certs from the openssl package) would
// only turn "nothing found" into an obscure verification failure.
bool isFilledDir(const std::string& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return false;
  fs::directory_iterator it(path, ec);
  // A directory that cannot be opened sets `ec` and counts as not filled, so the search moves on.
  return !ec && it != fs::directory_iterator();
}

}  // namespace

CARoots findCARoots(const char* cert_file, const char* cert_dir,
                    const std::string& root) {
  CARoots roots;
  // Either variable alone ends the search: with just `cert_dir` set, File stays empty and no
  // bundle is looked for. The values are taken as given, without `root` or an existence check.
  if (isSet(cert_file) || isSet(cert_dir)) {
    if (isSet(cert_file)) roots.File = cert_file;
    if (isSet(cert_dir)) roots.Dir = cert_dir;
    return roots;
  }
  for (const char* place : kBundleFiles) {
    // Plain concatenation: each place starts with a slash, so root "/tmp/t" gives
    // "/tmp/t/etc/ssl/cert.pem".
    std::string path = root + place;
    // Returning a fresh CARoots drops the paths gathered in Tried so far.
    if (isFile(path)) return {.File = path};
    roots.Tried.push_back(path);
  }
  for (const char* place : kCertDirs) {
    std::string path = root + place;
    if (isFilledDir(path)) return {.Dir = path};
    roots.Tried.push_back(path);
  }
  return roots;
}

CARoots findCARoots() {
  return findCARoots(std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR"),
                     "");
}

std::string missingCARootsNote(const CARoots& roots) {
  if (!roots.File.empty() || !roots.Dir.empty()) return "";
  std::string note = "no trusted CA certificates found (tried ";
  for (size_t i = 0; i < roots.Tried.size(); ++i)
    note += (i ? ", " : "") + roots.Tried[i];
  return note + ")";
}

}  // namespace quav
