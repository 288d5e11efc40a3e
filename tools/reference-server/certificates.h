// The reference server's own certificate authority and its server
// certificate for localhost, made with OpenSSL on first start and kept in
// the data directory so that clients can trust the authority once.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "probe/errors.h"

namespace quav::refserver {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// File names inside the TLS directory.
inline constexpr char kCACertFile[] = "ca.crt";
inline constexpr char kCAKeyFile[] = "ca.key";
inline constexpr char kServerCertFile[] = "server.crt";
inline constexpr char kServerKeyFile[] = "server.key";

// What the HTTPS listener needs, and where clients find the authority.
struct ServerIdentity {
  X509Ptr Cert;
  PKeyPtr Key;
  std::string CACertPath;
  bool CreatedCA = false;      // a new authority was made on this start
  bool CreatedServer = false;  // a new server certificate was made
};

// Loads the authority and the server certificate from `tls_dir` (created
// with mode 0700 when missing), making whatever is missing, unreadable,
// mismatched, not issued by the authority, about to expire or not naming
// every one of `extra_names`. The server certificate names localhost,
// 127.0.0.1, ::1 and `extra_names` (DNS names: letters, digits, dots and
// dashes). Private keys are written with mode 0600. Returns the loaded
// identity, or why it could not be made.
Result<ServerIdentity> ensureServerIdentity(
    const std::string& tls_dir,
    const std::vector<std::string>& extra_names = {});

// True for a DNS name the server certificate can carry: 1 to 253 letters,
// digits, dots and dashes, not starting with a dot or dash.
bool validHostName(const std::string& name);

}  // namespace quav::refserver
