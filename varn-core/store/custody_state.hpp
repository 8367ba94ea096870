#pragma once
// How the position's key files are sealed: the custody mode, the identity's recipient key and,
// when unlocked, the shared opener of key envelopes. The key files themselves are read and written
// elsewhere; the layout only carries this value to them.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace varn::core {

enum class CustodyMode : std::uint8_t { kPlain, kLocked, kUnlocked };

// Opens key envelopes with the identity's secret; defined beside the key files.
class EnvelopeOpener;

struct CustodyState {
  CustodyMode mode = CustodyMode::kPlain;
  std::optional<std::array<std::uint8_t, 32>> recipient;
  std::shared_ptr<const EnvelopeOpener> opener;
};

}  // namespace varn::core
