#pragma once
// Paths of a working tree captured in memory, as the engine's previews and retirement filters
// receive them from the working tree.

#include <string>

#include "varn-codec/ids.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-codec/wire.hpp"

namespace varn::core {

// One path of a captured working tree: its digest and the tier decided for it.
struct CapturedEntry {
  std::string path;
  codec::Oid content_digest;  // BLAKE3 of the file's plaintext
  codec::Visibility visibility;
};

// A path record handed to the retirement filters. Each list fills the fields it carries: the
// bytes, their 32-byte hash, the decided visibility, or a flag.
struct CapturedPath {
  std::string path;
  codec::Bytes bytes;
  codec::Oid hash;
  codec::Visibility visibility;
  bool flag = false;
};

}  // namespace varn::core
