#pragma once
// For targets whose decoder is a loader that reads a path: the input is written as a file of a
// scratch `.varn` directory and the store's own loader reads it, so the fuzzer runs the code the
// verbs run (retried reads, bounds, the file's name in its errors).
//
// The store lies in the process's scratch directory (scratch.hpp), which a replay and a fork
// server's children reuse from one input to the next, so each input starts from an emptied
// `.varn`.

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz.hpp"
#include "fuzz/scratch.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::fuzz {

// An emptied `.varn` directory under the scratch root, as a primary position's layout.
inline core::StoreLayout fresh_store() {
  const std::filesystem::path dir = scratch_root() / ".varn";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "varn-fuzz: cannot make %s: %s\n", dir.c_str(), ec.message().c_str());
    std::abort();
  }
  return core::StoreLayout::primary(dir);
}

// Writes the bytes as the file, making its parent directories.
inline void put_file(const std::filesystem::path& path, const std::uint8_t* data,
                     std::size_t size) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (size != 0) out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) {
    std::fprintf(stderr, "varn-fuzz: cannot write %s\n", path.c_str());
    std::abort();
  }
}

// A fresh store holding the bytes as the entry's file.
inline core::StoreLayout store_with(core::EntryKind kind, const std::uint8_t* data,
                                    std::size_t size) {
  core::StoreLayout layout = fresh_store();
  put_file(core::entry_path(layout, kind), data, size);
  return layout;
}

// A record a store loader read, encoded and decoded again, reads the same, and its encoding is
// stable after one pass.
template <class Value, class Encode, class Decode>
void expect_loaded_round_trip(const codec::CodecResult<Value>& loaded, Encode&& encode,
                              Decode&& decode) {
  if (!loaded) return;
  const codec::Bytes encoded = encode(*loaded);
  auto again = decode(codec::ByteView(encoded));
  VARN_FUZZ_EXPECT(again.has_value() && *again == *loaded);
  VARN_FUZZ_EXPECT(encode(*again) == encoded);
}

}  // namespace varn::fuzz
