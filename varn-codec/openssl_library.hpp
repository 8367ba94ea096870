#pragma once
// OpenSSL's libcrypto, opened at the first AES call instead of at every start. Linked, it is the
// largest library a start loads (twenty thousand relocations, more than all the others together),
// while only the verbs that seal or open content and the OpenSSH key files call it: --version,
// status, log and show never do.
//
// The types and declarations are the installed headers' own: each entry of the table takes its
// type from the header's declaration of the function, so a signature that differs in the
// installed version fails to compile here rather than being called wrongly, and nothing calls the
// library except through the table (a direct call would not link).

#include <openssl/evp.h>

#include <expected>
#include <string>

namespace varn::codec {

// The functions of libcrypto that varn calls, by their own names: the one list both the table's
// entries and their resolution are made from.
#define VARN_OPENSSL_FUNCTIONS(X) \
  X(EVP_CIPHER_fetch)             \
  X(EVP_CIPHER_CTX_new)           \
  X(EVP_CIPHER_CTX_free)          \
  X(EVP_CIPHER_CTX_reset)         \
  X(EVP_CIPHER_CTX_ctrl)          \
  X(EVP_EncryptInit_ex2)          \
  X(EVP_DecryptInit_ex2)          \
  X(EVP_EncryptUpdate)            \
  X(EVP_DecryptUpdate)            \
  X(EVP_EncryptFinal_ex)          \
  X(EVP_DecryptFinal_ex)

struct OpensslLibrary {
#define VARN_OPENSSL_ENTRY(name) decltype(&::name) name = nullptr;
  VARN_OPENSSL_FUNCTIONS(VARN_OPENSSL_ENTRY)
#undef VARN_OPENSSL_ENTRY
};

// libcrypto opened and resolved once for the process, by the first caller (thread-safe), and
// never closed. The error names the library and says why it could not be opened; every later
// call returns the same.
std::expected<const OpensslLibrary*, std::string> openssl_library();

// openssl_library for the ciphers, which have no way to carry the error (a failure of theirs
// means a message that does not authenticate): see library_or_exit.hpp.
const OpensslLibrary& openssl_library_or_exit();

// Opens the library by the given file name and resolves every entry; the error names the file
// and the first entry that is missing.
std::expected<OpensslLibrary, std::string> open_openssl_library(const char* soname);

}  // namespace varn::codec
