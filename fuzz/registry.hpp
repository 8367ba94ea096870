#pragma once
// The targets linked into varn-fuzz, each under its own name: the build compiles every target
// file with its entry point renamed and generates the table.

#include <cstddef>
#include <cstdint>
#include <span>

namespace varn::fuzz {

struct Target {
  const char* name;
  int (*run)(const std::uint8_t* data, std::size_t size);
};

std::span<const Target> targets();

}  // namespace varn::fuzz
