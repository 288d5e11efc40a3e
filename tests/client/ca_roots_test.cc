/*
 * Checks how the trusted CA certificates are located, either from two environment values or by
 * searching well-known paths. Each test hands findCARoots a temporary directory as the root of the
 * search, so the certificates installed on the machine have no influence. The result names a
 * bundle file or a directory, and missingCARootsNote turns a result with neither into a message
 * listing the places tried.
 */
#include "client/ca_roots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace quav {
namespace {

using testing::TempDir;
using testing::writeFile;

// Each row expects either a file or a directory, with the other left empty.
struct RootsCase {
  const char* name;
  std::vector<std::string> files;  // created under the root, each non-empty
  std::string want_file;           // relative to the root; "" for none
  std::string want_dir;
};

TEST(FindCARoots, TakesTheFirstBundleThenADirectoryThatHoldsCertificates) {
  // The files of a row are listed in an order that should not matter: in "order wins" the bundle
  // named second is found, because its path comes earlier in the search. A bundle also beats a
  // directory with certificates, even when that directory comes first in the row.
  const RootsCase cases[] = {
      {"debian",
       {"/etc/ssl/certs/ca-certificates.crt"},
       "/etc/ssl/certs/ca-certificates.crt",
       ""},
      {"fedora",
       {"/etc/pki/tls/certs/ca-bundle.crt"},
       "/etc/pki/tls/certs/ca-bundle.crt",
       ""},
      {"opensuse", {"/etc/ssl/ca-bundle.pem"}, "/etc/ssl/ca-bundle.pem", ""},
      {"rhel7",
       {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
       ""},
      {"alpine", {"/etc/ssl/cert.pem"}, "/etc/ssl/cert.pem", ""},
      {"order wins",
       {"/etc/ssl/cert.pem", "/etc/pki/tls/certs/ca-bundle.crt"},
       "/etc/pki/tls/certs/ca-bundle.crt",
       ""},
      {"bundle before directory",
       {"/etc/ssl/certs/abcd1234.0", "/etc/ssl/ca-bundle.pem"},
       "/etc/ssl/ca-bundle.pem",
       ""},
      {"directory", {"/etc/ssl/certs/abcd1234.0"}, "", "/etc/ssl/certs"},
      {"second directory",
       {"/etc/pki/tls/certs/abcd1234.0"},
       "",
       "/etc/pki/tls/certs"},
  };
  for (const RootsCase& c : cases) {
    TempDir root;
    for (const std::string& file : c.files)
      writeFile(root.str() + file, "-----BEGIN CERTIFICATE-----\n");
    // Null and "" both mean that the environment gives nothing; the next test passes them the
    // other way round.
    CARoots roots = findCARoots(nullptr, "", root.str());
    EXPECT_EQ(roots.File, c.want_file.empty() ? "" : root.str() + c.want_file)
        << c.name;
    EXPECT_EQ(roots.Dir, c.want_dir.empty() ? "" : root.str() + c.want_dir)
        << c.name;
    EXPECT_EQ(missingCARootsNote(roots), "") << c.name;
  }
}

TEST(FindCARoots, EnvironmentWinsWithoutLooking) {
  TempDir root;
  // A search would find this bundle, so the results below show that none was made.
  writeFile(root / "etc/ssl/certs/ca-certificates.crt", "x");
  // One value is enough to end the search, and the other member then stays empty. The path is
  // returned as given, without the root in front and without a check that it exists.
  CARoots file_only = findCARoots("/private/ca.pem", nullptr, root.str());
  EXPECT_EQ(file_only.File, "/private/ca.pem");
  EXPECT_EQ(file_only.Dir, "");
  CARoots dir_only = findCARoots("", "/private/certs", root.str());
  EXPECT_EQ(dir_only.File, "");
  EXPECT_EQ(dir_only.Dir, "/private/certs");
}

TEST(FindCARoots, NothingFoundNamesEveryPlaceInOrder) {
  TempDir root;
  // Bare directories, as the openssl package leaves them, hold no roots.
  std::filesystem::create_directories(root / "etc/ssl/certs");
  std::filesystem::create_directories(root / "etc/pki/tls/certs");
  CARoots roots = findCARoots(nullptr, nullptr, root.str());
  EXPECT_EQ(roots.File, "");
  EXPECT_EQ(roots.Dir, "");
  const std::string r = root.str();
  // The five bundle files come first and the two directories last, matching the order in which
  // they are tried.
  EXPECT_EQ(missingCARootsNote(roots),
            "no trusted CA certificates found (tried " + r +
                "/etc/ssl/certs/ca-certificates.crt, " + r +
                "/etc/pki/tls/certs/ca-bundle.crt, " + r +
                "/etc/ssl/ca-bundle.pem, " + r +
                "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, " + r +
                "/etc/ssl/cert.pem, " + r + "/etc/ssl/certs, " + r +
                "/etc/pki/tls/certs)");
}

}  // namespace
}  // namespace quav
