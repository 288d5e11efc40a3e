// Where HTTPS finds the certificate authorities it trusts. SSL_CERT_FILE and
// SSL_CERT_DIR win when set; otherwise the first CA bundle that exists among
// the places the major distributions keep one, then the usual certificate
// directories. Every build follows this rule, so one binary finds the roots
// on Debian, Fedora, openSUSE, Arch and Alpine alike.
#pragma once

#include <string>
#include <vector>

namespace quav {

struct CARoots {
  std::string File;  // a PEM bundle; "" for none
  std::string Dir;   // a directory of hashed certificates; "" for none
  // Every place looked at, in order, when neither was found.
  std::vector<std::string> Tried{};
};

// The roots for `cert_file` / `cert_dir` (the two variables' values, null or
// empty when unset), searching the fixed places under `root` ("" for the
// real file system; tests pass a temporary tree). A directory counts only
// when it holds at least one entry.
CARoots findCARoots(const char* cert_file, const char* cert_dir,
                    const std::string& root);

// The same, from the environment and the real file system.
CARoots findCARoots();

// "no trusted CA certificates found (tried A, B, ...)", or "" when the
// roots name a file or directory.
std::string missingCARootsNote(const CARoots& roots);

}  // namespace quav
