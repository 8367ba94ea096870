/*
 * Checks which file names looks_like_secret_path flags and which it lets through, with one table
 * of paths for each answer. Each assertion streams its path, so a failure names the entry that
 * broke.
 */
#include "varn-codec/secret_names.hpp"

#include <gtest/gtest.h>

namespace varn::codec {
namespace {

// "server.PEM", "ID_RSA" and "Secret" require matching to ignore letter case. "deep/dir/id_rsa/"
// must still be judged by id_rsa, so a trailing separator does not leave an empty name to judge.
TEST(SecretNames, SecretShaped) {
  for (const char* path : {".env",
                           ".env.local",
                           ".envrc",
                           "prod.env",
                           "prod.env.local",
                           "server.PEM",
                           "ID_RSA",
                           "aws-credentials.csv",
                           "service-account-ci.json",
                           "kubeconfig",
                           "dev.kubeconfig",
                           "_netrc",
                           ".htpasswd",
                           "my.env.bak",
                           "api_token.txt",
                           "db-password.yaml",
                           "secrets",
                           ".token",
                           "my.secret",
                           "password.password",
                           "keys/.env",
                           "a\\b\\id_rsa",
                           "deep/dir/id_rsa/",
                           "x.kdbx",
                           "site.key",
                           "Secret"}) {
    EXPECT_TRUE(looks_like_secret_path(path)) << path;
  }
}

// Near misses: ".env" is flagged but "env" is not, and "id_rsa.pub" differs from id_rsa only by
// its suffix. In "id_rsa/.." the last component is "..", so the directory before it must not
// count.
TEST(SecretNames, NotSecretShaped) {
  for (const char* path : {"id_rsa.pub", "id_ed25519.pub", "env", "config.json", "token_parser.rs",
                           "password_reset.html", "secret.md", "..", "", "a/..", "/", "id_rsa/..",
                           "secret/readme.md", "bad\xff.env"}) {
    EXPECT_FALSE(looks_like_secret_path(path)) << path;
  }
}

}  // namespace
}  // namespace varn::codec
