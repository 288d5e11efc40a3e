// Tested by tests/tools/reference_server_tests.cc.
#include "tools/reference-server/certificates.h"

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "probe/files.h"

namespace quav::refserver {
namespace {

// The CA gets the longer term, so renewed server certificates chain to the same root that clients
// already hold.
constexpr long kCAValidDays = 3650;
constexpr long kServerValidDays = 825;
// A server certificate this close to its end is replaced at start-up.
constexpr long kRenewBeforeSeconds = 7 * 24 * 3600;

struct BioFree {
  // For a BIO opened on a file this also closes the file.
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// OpenSSL's most recent error text, or `what` alone when it left none.
Error sslError(const std::string& what) {
  // Takes the oldest queued error and drops the rest, so that they don't turn up in a later,
  // unrelated message.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error{what};
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return Error{what + ": " + text};
}

std::string joinPath(const std::string& dir, const char* name) {
  return dir + "/" + name;
}

// Null stands for both a missing and an unreadable certificate. Errors queued here are cleared by
// ensureServerIdentity.
X509Ptr readCert(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

PKeyPtr readKey(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return nullptr;
  return PKeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied out before the BIO is
  // freed.
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : "";
}

// Replaces `path` with `text`. The old file is removed first so that a
// key file never keeps looser permission bits from an earlier copy.
Error writeFileText(const std::string& path, const std::string& text,
                    mode_t mode) {
  // A file that isn't there yet is the normal case on a first start.
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return Error{"remove " + path + ": " + std::strerror(errno)};
  Result<int> fd = createOutputFile(path, mode);
  if (fd.error) return fd.error;
  Error error = writeAll(fd.value, path, text.data(), text.size());
  // The descriptor is closed even after a failed write, and the earlier error is the one kept. A
  // close can itself be the first to report that data was not stored.
  if (close(fd.value) != 0 && !error)
    error = Error{"close " + path + ": " + std::strerror(errno)};
  return error;
}

Error writeKey(const std::string& path, EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is stored unencrypted and the 0600 mode is what keeps other
  // users from reading it.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0,
                                       nullptr, nullptr) != 1)
    return sslError("encode private key");
  return writeFileText(path, bioText(bio.get()), 0600);
}

Error writeCert(const std::string& path, X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
    return sslError("encode certificate");
  return writeFileText(path, bioText(bio.get()), 0644);
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the certificates from which "hash" and "keyid:always" are worked out.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool added = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
  return added;
}

bool setSubject(X509* cert, const char* common_name) {
  // This points into the certificate, so entries added to it need no setting afterwards.
  X509_NAME* name = X509_get_subject_name(cert);
  auto add = [&](const char* field, const char* value) {
    return X509_NAME_add_entry_by_txt(
               name, field, MBSTRING_ASC,
               reinterpret_cast<const unsigned char*>(value), -1, -1, 0) == 1;
  };
  return add("O", "QUAV Reference Server") && add("CN", common_name);
}

// A random positive 127-bit serial number.
bool setRandomSerial(X509* cert) {
  // 127 bits leave the sign bit of a 16-byte number clear. BN_free accepts null, so a failed
  // allocation needs no branch of its own.
  BIGNUM* serial = BN_new();
  bool ok = serial != nullptr &&
            BN_rand(serial, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert)) != nullptr;
  BN_free(serial);
  return ok;
}

// A certificate for `key` with the given subject, signed by `issuer_key`
// (the certificate's own key when `issuer` is null: a self-signed root).
Result<X509Ptr> makeCert(EVP_PKEY* key, const char* common_name, long days,
                         X509* issuer, EVP_PKEY* issuer_key,
                         const std::vector<std::pair<int, const char*>>& exts) {
  X509Ptr cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  if (!cert || X509_set_version(cert.get(), 2) != 1 ||
      !setRandomSerial(cert.get()) ||
      // An hour of slack for clocks that lag behind this machine's.
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600) ==
          nullptr ||
      X509_set_pubkey(cert.get(), key) != 1 ||
      !setSubject(cert.get(), common_name))
    return {.error = sslError("build certificate")};
  // For a root the signer is the certificate itself, which works because its subject was set
  // above.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1)
    return {.error = sslError("build certificate")};
  // Order matters: the authority key identifier is read from the signer's subject key identifier.
  // In a self-signed root that is this same certificate, so the subject one must be listed first.
  for (const auto& [nid, value] : exts) {
    if (!addExtension(cert.get(), signer, nid, value))
      return {.error = sslError("add certificate extension")};
  }
  // Signing comes last because the signature covers all fields and extensions. It returns the
  // signature's size, so zero or less is failure.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0)
    return {.error = sslError("sign certificate")};
  return {.value = std::move(cert)};
}

// pathlen:0 lets this CA sign server certificates but no further CAs.
Result<X509Ptr> makeCACert(EVP_PKEY* key) {
  return makeCert(key, "QUAV Reference Server Local CA", kCAValidDays, nullptr,
                  key,
                  {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                   {NID_key_usage, "critical,keyCertSign,cRLSign"},
                   {NID_subject_key_identifier, "hash"},
                   {NID_authority_key_identifier, "keyid:always"}});
}

Result<X509Ptr> makeServerCert(EVP_PKEY* key, X509* ca, EVP_PKEY* ca_key,
                               const std::vector<std::string>& extra_names) {
  // "IP:::1" is the prefix "IP:" followed by the address "::1". With the extra name a.example the
  // value ends in "IP:::1,DNS:a.example". Names must have passed validHostName, since a comma
  // would begin another entry.
  std::string alt_names = "DNS:localhost,IP:127.0.0.1,IP:::1";
  for (const std::string& name : extra_names) alt_names += ",DNS:" + name;
  return makeCert(key, "localhost", kServerValidDays, ca, ca_key,
                  {{NID_basic_constraints, "critical,CA:FALSE"},
                   {NID_key_usage, "critical,digitalSignature"},
                   {NID_ext_key_usage, "serverAuth"},
                   {NID_subject_alt_name, alt_names.c_str()},
                   {NID_subject_key_identifier, "hash"},
                   {NID_authority_key_identifier, "keyid:always"}});
}

bool usableCA(X509* cert, EVP_PKEY* key) {
  return cert != nullptr && key != nullptr &&
         X509_check_private_key(cert, key) == 1 &&
         X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
}

// A name missing from the certificate forces a new one, but a name dropped from the list doesn't.
// The signature check fails after the CA is replaced, which makes the server certificate follow
// it.
bool usableServerCert(X509* cert, EVP_PKEY* key, X509* ca,
                      const std::vector<std::string>& extra_names) {
  if (cert == nullptr || key == nullptr ||
      X509_check_private_key(cert, key) != 1)
    return false;
  for (const std::string& name : extra_names)
    if (X509_check_host(cert, name.data(), name.size(), 0, nullptr) != 1)
      return false;
  EVP_PKEY* ca_public = X509_get0_pubkey(ca);
  if (ca_public == nullptr || X509_verify(cert, ca_public) != 1) return false;
  // With six days left the certificate is replaced; with eight it is kept.
  time_t soon = time(nullptr) + kRenewBeforeSeconds;
  return X509_cmp_time(X509_get0_notAfter(cert), &soon) > 0;
}

Error ensureDirectory(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Error{"create " + dir + ": " + std::strerror(errno)};
  struct stat info;
  // lstat doesn't follow links, so a symbolic link is refused even when it leads to a directory.
  // An existing directory keeps its mode.
  if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return Error{dir + " is not a directory"};
  return {};
}

}  // namespace

bool validHostName(const std::string& name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' ||
      name.front() == '-')
    return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-')
      return false;
  return true;
}

Result<ServerIdentity> ensureServerIdentity(
    const std::string& tls_dir, const std::vector<std::string>& extra_names) {
  // All names are checked before anything on disk is touched.
  for (const std::string& name : extra_names)
    if (!validHostName(name))
      return {.error = Error{"invalid host name \"" + name + "\""}};
  if (Error error = ensureDirectory(tls_dir)) return {.error = error};
  ServerIdentity identity;
  identity.CACertPath = joinPath(tls_dir, kCACertFile);
  const std::string ca_key_path = joinPath(tls_dir, kCAKeyFile);
  const std::string cert_path = joinPath(tls_dir, kServerCertFile);
  const std::string key_path = joinPath(tls_dir, kServerKeyFile);

  X509Ptr ca = readCert(identity.CACertPath);
  PKeyPtr ca_key = readKey(ca_key_path);
  ERR_clear_error();  // a missing file on first start is expected
  // Losing either the CA's certificate or its key means a new pair, because the remaining half
  // can't sign or be matched.
  if (!usableCA(ca.get(), ca_key.get())) {
    ca_key.reset(EVP_EC_gen("P-256"));
    if (!ca_key) return {.error = sslError("generate CA key")};
    Result<X509Ptr> made = makeCACert(ca_key.get());
    if (made.error) return {.error = made.error};
    ca = std::move(made.value);
    // The key is written before the certificate. If the second write fails, the next start finds a
    // pair that is incomplete or doesn't match and makes a new one.
    if (Error error = writeKey(ca_key_path, ca_key.get()))
      return {.error = error};
    if (Error error = writeCert(identity.CACertPath, ca.get()))
      return {.error = error};
    identity.CreatedCA = true;
  }

  identity.Cert = readCert(cert_path);
  identity.Key = readKey(key_path);
  ERR_clear_error();
  // After a new CA the stored certificate fails this check, so CreatedServer is then set along
  // with CreatedCA.
  if (!usableServerCert(identity.Cert.get(), identity.Key.get(), ca.get(),
                        extra_names)) {
    identity.Key.reset(EVP_EC_gen("P-256"));
    if (!identity.Key) return {.error = sslError("generate server key")};
    Result<X509Ptr> made =
        makeServerCert(identity.Key.get(), ca.get(), ca_key.get(), extra_names);
    if (made.error) return {.error = made.error};
    identity.Cert = std::move(made.value);
    if (Error error = writeKey(key_path, identity.Key.get()))
      return {.error = error};
    if (Error error = writeCert(cert_path, identity.Cert.get()))
      return {.error = error};
    identity.CreatedServer = true;
  }
  return {.value = std::move(identity)};
}

}  // namespace quav::refserver
