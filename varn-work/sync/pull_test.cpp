/*
 * Pins the wording a pull prints when a working change keeps heads apart, and the refusals it
 * gives for a depth bound it cannot honour. The deferral tests go from the pure text builder, fed
 * fixed inputs, to the wrapper that derives those inputs from a real workspace. The refusal test
 * drives the pull with callbacks that count their calls, so a refusal that comes too late shows up
 * as a nonzero count.
 */
#include "varn-work/sync/pull.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-work/policy/signing_hazard.hpp"
#include "varn-work/testing/signed_history.hpp"

namespace varn::work {
namespace {

// Bytes count up from 0xa0, so the first four are a0 a1 a2 a3 and the eight hex digits the message
// keeps read a0a1a2a3.
codec::Oid working_id() {
  codec::Oid id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xa0 + i);
  return id;
}

TEST(Deferral, NamesTheWorkingChangeAndAdvisesOnlyOverLandedContent) {
  // Two of three pending paths match, which the advice prints as "2 of 3 pending path(s)".
  const LandedContent landed{"0123456789ab", 2, 3};
  struct Case {
    const char* what;
    std::string_view rerun;
    std::optional<LandedContent> landed;
    bool has_remote;
    std::string expected;
  };
  const std::string plain_pull =
      "captured working change a0a1a2a3; heads left unconverged — finalize (`varn new`) then "
      "re-run `varn pull` to converge";
  // Without landed content the remote flag is never consulted, so the first two rows expect the
  // same text. The advice rows build their expectation with signing_hazard_note itself, so they
  // check how the pieces are joined, not the note's own words.
  const std::vector<Case> cases = {
      {"no advice", kRerunPull, std::nullopt, false, plain_pull},
      {"no advice: a named remote changes nothing", kRerunPull, std::nullopt, true, plain_pull},
      {"no advice, converge's words", kRerunConverge, std::nullopt, false,
       "captured working change a0a1a2a3; heads left unconverged — finalize (`varn new`) then "
       "re-run `varn converge` to converge"},
      {"advice with a named remote", kRerunPull, landed, true,
       "captured working change a0a1a2a3; heads left unconverged.\n" +
           signing_hazard_note(landed, true)},
      {"advice without a remote", kRerunPull, landed, false,
       "captured working change a0a1a2a3; heads left unconverged.\n" +
           signing_hazard_note(landed, false)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deferral_text(working_id(), c.rerun, c.landed, c.has_remote), c.expected) << c.what;
  }
  // The two closing lines of the advice differ by the remote alone.
  const std::string with = deferral_text(working_id(), kRerunPull, landed, true);
  // Literal text from here on: the table would still pass if the note's wording changed, since
  // both sides would change together.
  EXPECT_TRUE(
      with.ends_with("\n    `varn pull` then `varn ferry` takes it properly: ferry carries "
                     "those commits across the bridge, drops the capture as redundant "
                     "instead of signing it, and folds the heads (#1010)."))
      << with;
  EXPECT_TRUE(
      with.starts_with("captured working change a0a1a2a3; heads left unconverged.\n  ⚠ 2 "
                       "of 3 pending path(s) already match the checkout's git main "
                       "(0123456789ab)"))
      << with;
  const std::string without = deferral_text(working_id(), kRerunPull, landed, false);
  EXPECT_TRUE(
      without.ends_with("\n    `varn ferry` takes it properly: it carries those commits "
                        "across the bridge, drops the capture as redundant instead of "
                        "signing it, and folds the heads (#1010)."))
      << without;
}

TEST(Deferral, WithNoGitMirrorTheMessageCarriesNoAdvice) {
  testing::SignedHistory bed;
  // Any recorded version's id will do, because deferral_message only hands the id on to the text.
  const codec::Oid first = bed.record({{"a", "a\n"}}, "first");
  auto message = deferral_message(bed.handle, kRerunPull, first);
  ASSERT_TRUE(message.has_value()) << message.error().message;
  // With no advice the remote lookup is short-circuited to false, hence the last argument.
  EXPECT_EQ(*message, deferral_text(first, kRerunPull, std::nullopt, false));
}

TEST(PullChanges, ABoundThatCannotBeHonouredIsRefusedBeforeAnyRequest) {
  struct Case {
    const char* what;
    DepthBound bound;
    bool assume_nothing;
    bool locked;
    std::string_view refusal;
  };
  constexpr std::string_view kOpposite =
      "--depth and --assume-nothing ask for opposite things: --assume-nothing declares no history "
      "so the server ships everything it would serve, and --depth bounds what is taken. Choose "
      "one";
  constexpr std::string_view kLocked =
      "this repo's custody is locked, and a locked pull ingests without converging or "
      "materializing (#1172) — a bounded clone into it would leave a truncated graph and an "
      "empty tree. Run `varn unlock` first";
  // The opposite-options check runs before the lock check, so the locked row leaves assume_nothing
  // off to reach the second refusal.
  const std::vector<Case> cases = {
      {"a depth with assume_nothing", {DepthBound::kDepth, 1}, true, false, kOpposite},
      {"a deepen with assume_nothing", {DepthBound::kDeepen, 2}, true, false, kOpposite},
      {"a depth into a locked custody", {DepthBound::kDepth, 1}, false, true, kLocked},
  };
  for (const Case& c : cases) {
    // A fresh workspace for each case keeps the lock set by one row from reaching another.
    testing::SignedHistory bed;
    (void)bed.record({{"a", "a\n"}}, "first");
    // Being locked is judged by whether the optional holds a value, so empty facts are enough.
    if (c.locked) bed.handle.custody_lock = CustodyLockFacts{};
    // Shared by the offer, fetch and surface callbacks, so zero at the end means that neither the
    // host reads nor the tree write was reached.
    int requests = 0;
    FetchCalls calls;
    calls.offer =
        [&](const SyncHost&,
            std::span<const codec::Oid>) -> std::expected<std::vector<codec::Oid>, CliError> {
      ++requests;
      return std::vector<codec::Oid>{};
    };
    calls.fetch = [&](const SyncHost&, std::span<const codec::Oid>, std::span<const codec::Oid>,
                      std::uint32_t) -> std::expected<codec::Bytes, CliError> {
      ++requests;
      return std::unexpected(cli_error("no host here"));
    };
    const PullSurface surface = [&](Workspace&,
                                    OutputMode) -> std::expected<std::string, CliError> {
      ++requests;
      return std::string();
    };
    PullOptions options;
    options.bound = c.bound;
    options.assume_nothing = c.assume_nothing;
    auto pulled =
        pull_changes(bed.handle, "http://127.0.0.1:1", SyncHost{}, options, surface, calls);
    // Must stop the test here, as the lines below read the error, which exists only when the pull
    // failed.
    ASSERT_FALSE(pulled.has_value()) << c.what;
    EXPECT_EQ(pulled.error().message, c.refusal) << c.what;
    EXPECT_EQ(pulled.error().code, "error") << c.what;
    EXPECT_EQ(requests, 0) << c.what;
  }
}

}  // namespace
}  // namespace varn::work
