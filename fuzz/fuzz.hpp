#pragma once
// What every fuzz target shares: the libFuzzer entry point's signature, a view of the input, and
// the abort that turns a broken round trip into a crash every engine records.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include <string>
#include <utility>
#include <vector>

#include "varn-codec/change_node.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-codec/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace varn::fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: fuzz property broken: %s\n", file, line, what);
  std::abort();
}

// An engine may hand a null pointer with an empty input.
inline codec::ByteView input(const std::uint8_t* data, std::size_t size) {
  return size == 0 ? codec::ByteView{} : codec::ByteView{data, size};
}

// Decoders that read a field set by format version take it from the input's first byte; anything
// outside the versions a reader accepts is not an input for them.
inline bool valid_version(std::uint8_t byte) {
  return byte >= 1 && byte <= codec::kFormatVersion;
}

// A change as records and bundles carry it: a Restricted entry keeps only its reserved holders
// ("*" before "@world", once each), since identity names never leave the repository. A first
// decode compared with a re-encoded one is put in this form first.
inline std::vector<std::string> reserved_names_only(const std::vector<std::string>& names) {
  const codec::ReservedGrants bits = codec::reserved_grant_bits(names);
  std::vector<std::string> kept;
  if ((bits & codec::kReservedEveryone) != 0) kept.emplace_back("*");
  if ((bits & codec::kReservedWorld) != 0) kept.emplace_back("@world");
  return kept;
}

inline codec::Visibility to_carried_form(const codec::Visibility& visibility) {
  if (!visibility.is_restricted()) return visibility;
  return codec::Visibility::restricted(reserved_names_only(visibility.holders()));
}

inline void to_carried_form(codec::ChangeNode& node) {
  codec::ManifestMap map = node.manifest.entries();
  for (auto& [path, entry] : map) entry.visibility = to_carried_form(entry.visibility);
  node.manifest = codec::Manifest(std::move(map));
}

// The content key the sealed-object target opens every object with, and its seeds are sealed
// under.
inline codec::crypto::ContentKey fixed_content_key() {
  codec::crypto::ContentKey key;
  key.span()[0] = 7;
  return key;
}

// A sealed object as a bundle carries it: its visibility as above, its recipients as the reserved
// names among them.
inline void to_carried_form(codec::SealedObject& object) {
  object.visibility = to_carried_form(object.visibility);
  object.recipients = reserved_names_only(object.recipients);
}

}  // namespace varn::fuzz

#define VARN_FUZZ_EXPECT(cond)                                  \
  do {                                                          \
    if (!(cond)) ::varn::fuzz::fail(__FILE__, __LINE__, #cond); \
  } while (0)
