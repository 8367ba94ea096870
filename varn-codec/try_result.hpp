#pragma once
// Early return for the decoders: binds the result of an expression yielding std::expected to a
// new local, and returns its error unchanged from the enclosing function when there is one. The
// macro is never undefined, since sources are compiled in batches that share one header pass.

#include <expected>
#include <utility>

#define VARN_TRY(var, expr) \
  auto var = (expr);        \
  if (!var) return std::unexpected(std::move(var.error()))
