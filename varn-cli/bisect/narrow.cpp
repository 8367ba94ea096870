/*
 * Answers without looking at the engine: bisect_ancestors returns just the id it was given,
 * narrow_bisect returns an error, and the rest return empty text or zero.
 */
#include "varn-cli/bisect/narrow.hpp"

namespace varn::cli {

std::string bisect_short_id(const codec::Oid&) {
  return {};
}

std::set<codec::Oid> bisect_ancestors(const codec::Oid& id, const core::Engine&) {
  return {id};
}

std::expected<BisectStep, std::string> narrow_bisect(const BisectState&, const core::Engine&) {
  return std::unexpected(std::string("not built yet"));
}

std::uint64_t bisect_step_estimate(std::uint64_t) {
  return 0;
}

std::string render_bisect_step(const BisectStep&, const BisectTerms&) {
  return {};
}

}  // namespace varn::cli
