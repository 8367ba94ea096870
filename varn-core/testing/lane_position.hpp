#pragma once
// A position that is a lane, for store tests: the position directory differs from the store's.

#include <filesystem>
#include <string_view>

#include "varn-core/store/layout.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::core::testing {

struct LanePosition {
  TempDir dir;
  StoreLayout layout{dir / "store", dir / "lane", {}};
  LanePosition() {
    std::filesystem::create_directories(layout.store_dir);
    std::filesystem::create_directories(layout.position_dir);
  }
  std::filesystem::path at(std::string_view name) const { return layout.position_dir / name; }
};

}  // namespace varn::core::testing
