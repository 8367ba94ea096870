#pragma once
// A primary store on disk made the way `init` makes one (an engine for a new store, persisted),
// and loading its engine back with both parts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/load.hpp"
#include "varn-core/engine/persist.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::core::testing {

struct PersistedStore {
  TempDir tmp;
  StoreLayout layout = StoreLayout::primary(tmp / ".varn");

  explicit PersistedStore(std::string identity = "me") {
    Engine engine = engine_for_new_store(tmp.path(), identity);
    auto persisted = persist_engine_checked(engine, layout);
    if (!persisted) ADD_FAILURE() << codec::codec_error_display(persisted.error());
  }

  Engine load(const StoreLayout& at) const {
    auto engine = load_engine_state(at, tmp.path(), true, true);
    if (!engine) {
      ADD_FAILURE() << codec::codec_error_display(engine.error());
      return engine_for_new_store(tmp.path(), "failed");
    }
    return std::move(*engine);
  }
  Engine load() const { return load(layout); }
};

// Sets VARN_CLOCK for the length of a scope.
class FixedClock {
 public:
  explicit FixedClock(std::uint64_t now) {
    if (const char* old = std::getenv("VARN_CLOCK")) old_ = old;
    ::setenv("VARN_CLOCK", std::to_string(now).c_str(), 1);
  }
  ~FixedClock() {
    if (old_) {
      ::setenv("VARN_CLOCK", old_->c_str(), 1);
    } else {
      ::unsetenv("VARN_CLOCK");
    }
  }
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace varn::core::testing
