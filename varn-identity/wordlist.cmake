# Compiles the recovery phrase's word list into the library: the standard 2,048-word English list
# that Debian's python3-mnemonic installs, checked against the list's published SHA-256 so that a
# changed or damaged file can never silently change what a phrase means.
#
# Defines VARN_WORDLIST_SOURCE, the generated source to add to the library.

set(VARN_BIP39_ENGLISH "/usr/lib/python3/dist-packages/mnemonic/wordlist/english.txt"
    CACHE FILEPATH "The BIP-39 English word list (Debian package python3-mnemonic)")
set(_varn_wordlist_sha256 "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda")

if(NOT EXISTS "${VARN_BIP39_ENGLISH}")
  message(FATAL_ERROR
    "The recovery phrase's word list is missing: ${VARN_BIP39_ENGLISH} does not exist. "
    "Install the Debian package python3-mnemonic (scripts/bootstrap does) or point "
    "VARN_BIP39_ENGLISH at the standard BIP-39 English list.")
endif()
file(SHA256 "${VARN_BIP39_ENGLISH}" _varn_wordlist_actual)
if(NOT _varn_wordlist_actual STREQUAL _varn_wordlist_sha256)
  message(FATAL_ERROR
    "The recovery phrase's word list ${VARN_BIP39_ENGLISH} is not the standard BIP-39 English "
    "list: its SHA-256 is ${_varn_wordlist_actual}, expected ${_varn_wordlist_sha256}. "
    "A different list would turn every recovery phrase into a different key; refusing to build.")
endif()
# Re-run this check whenever the file changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VARN_BIP39_ENGLISH}")

file(STRINGS "${VARN_BIP39_ENGLISH}" _varn_words)
set(_varn_lines "")
foreach(_word IN LISTS _varn_words)
  # The hash above fixes the content; this only keeps the generated source well-formed.
  if(NOT _word MATCHES "^[a-z]+$")
    message(FATAL_ERROR "unexpected line in ${VARN_BIP39_ENGLISH}: '${_word}'")
  endif()
  string(APPEND _varn_lines "    \"${_word}\\n\"\n")
endforeach()

set(VARN_WORDLIST_SOURCE "${CMAKE_CURRENT_BINARY_DIR}/generated/bip39_english.cpp")
file(CONFIGURE OUTPUT "${VARN_WORDLIST_SOURCE}" @ONLY CONTENT
"// Generated from ${VARN_BIP39_ENGLISH} (SHA-256 ${_varn_wordlist_sha256}); do not edit.
#include \"varn-identity/wordlist.hpp\"

namespace varn::identity {

std::string_view bip39_english_text() {
  static constexpr char kText[] =
@_varn_lines@      ;
  return {kText, sizeof kText - 1};
}

}  // namespace varn::identity
")
