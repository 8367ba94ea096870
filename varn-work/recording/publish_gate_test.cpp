/*
 * Checks the publish gate against a scratch repository whose one version holds a path for each way
 * the gate can judge a base entry. The first test runs a table of cases with that version as base;
 * the second moves the tip and the working slot to show how the choice of base changes the answer
 * for the same paths. Expected refusals are compared as full texts, built by the helpers below, so
 * a change of wording in the gate or in the codec's publish error has to be made here too.
 */
#include "varn-work/recording/publish_gate.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "varn-codec/codec_error.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-work/testing/expect_outcome.hpp"
#include "varn-work/testing/scratch_dir.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

using codec::Oid;
using codec::Visibility;
using testing::ScratchDir;
using Paths = std::vector<std::string>;

// The part of the publish refusal that follows the paths. The gate does not write this text
// itself: it comes from the codec's `Publish` error.
constexpr std::string_view kPublishTail =
    " to the anonymous world (its `.varnattributes` `published` rule reveals it to `@world`). "
    "Re-run with `--allow-publish <path>` to publish deliberately (a secret-shaped name needs "
    "`--allow-reveal <path>` too)";

std::string publish_refusal(std::string_view paths) {
  return fmt::format("refusing to publish {}{}", paths, kPublishTail);
}
std::string embargo_refusal(std::string_view paths) {
  return fmt::format(
      "refusing to publish embargoed content (it would break the embargo): {}. Lift the embargo "
      "first.",
      paths);
}
// Takes whole entries, not bare paths: the gate puts the reason in brackets after each one, as
// `gone_entry` does.
std::string unreadable_refusal(std::string_view entries) {
  return fmt::format(
      "refusing to publish content whose seal this position cannot read, so the embargo it "
      "records cannot be checked: {}. `varn verify` tells a missing object from a damaged one.",
      entries);
}

// A repository whose one version records a path at each tier the gate tells apart: already
// published, embargoed (its reveal time long past), internal, restricted, and one whose object
// the store does not hold.
struct GateRepo {
  ScratchDir dir;
  Workspace workspace;
  Oid gone{};
  Oid base{};

  GateRepo() {
    dir.make_repo();
    // The restricted entry below names this same `me`.
    dir.write(".varn/identity", "me");
    auto opened = open_workspace(dir.path(), 1000, true, true);
    EXPECT_TRUE(opened.has_value()) << opened.error();
    workspace = std::move(*opened);
    core::Engine& engine = workspace.engine;
    // Stores the text as an object and returns its address. The published mark is off unless asked
    // for, so `pub.txt` is the one file stored with it.
    auto file = [&](std::string_view text, Visibility visibility, bool published = false) {
      return core::store_file_content(engine, codec::as_bytes(text), visibility, published).value();
    };
    // An address made up by hand, with nothing stored under it: reading its visibility fails,
    // which is what leads the gate to its unreadable list.
    gone.bytes.fill(0x5a);
    codec::ManifestMap tree;
    // Internal in the manifest and yet published: the gate must go by the object's published mark,
    // not by the visibility written in the entry.
    tree.emplace("pub.txt", codec::ManifestEntry{file("p", Visibility::internal(), true),
                                                 Visibility::internal()});
    tree.emplace("emb.txt", codec::ManifestEntry{file("e", Visibility::embargoed(1)),
                                                 Visibility::embargoed(1)});
    tree.emplace("int.txt",
                 codec::ManifestEntry{file("i", Visibility::internal()), Visibility::internal()});
    tree.emplace("team/notes.txt", codec::ManifestEntry{file("t", Visibility::restricted({"me"})),
                                                        Visibility::restricted({"me"})});
    tree.emplace("gone.txt", codec::ManifestEntry{gone, Visibility::internal()});
    // A version without parents. The first test sets neither a tip nor a working version, so this
    // one, the graph's only head, is the base the gate finds.
    base = core::add_version_default(engine, {{}, "base", tree}).value();
  }

  // Builds the reason from the same codec error the lookup should give, so the test does not
  // depend on how that error is worded.
  std::string gone_entry() const {
    return fmt::format("gone.txt ({})",
                       codec::codec_error_display(codec::CodecError::not_found(gone)));
  }
};

// One call of the gate and its expected outcome; `what` labels the case when it fails.
struct GateCase {
  const char* what;
  Paths candidates;
  Allowances allowances;
  std::expected<Paths, CliError> expected;
};

// The default code fits the embargo and unreadable refusals. Missing consent carries the code
// `publish`, so those cases pass it explicitly.
std::expected<Paths, CliError> refused(std::string message, std::string_view code = "error") {
  return std::unexpected(CliError{std::move(message), code});
}

// The gate takes its candidates by value and moves paths out of them, so it works on a copy and
// the case stays intact.
void check(const Workspace& workspace, const GateCase& c) {
  testing::expect_outcome(publish_gate(workspace, c.candidates, c.allowances), c.expected, c.what);
}

TEST(PublishGate, AgainstTheVersionThePositionStandsOn) {
  GateRepo repo;
  // The cases can share one repository because the gate only reads it. Where `b.txt`, `int.txt`
  // and `a.txt` are asked for with consent to `int.txt` alone, the answer is a refusal naming
  // `b.txt, a.txt`, with no partial result for `int.txt`.
  const GateCase cases[] = {
      {"nothing to publish", {}, {}, Paths{}},
      {"already published in the base: no flag needed, and not a result", {"pub.txt"}, {}, Paths{}},
      {"internal in the base needs consent",
       {"int.txt"},
       {},
       refused(publish_refusal("int.txt"), "publish")},
      {"restricted in the base needs consent too",
       {"team/notes.txt"},
       {.publish = {"team/notes.txt"}},
       Paths{"team/notes.txt"}},
      {"consented paths come back in candidate order, published ones left out",
       {"new.txt", "pub.txt", "int.txt"},
       {.publish = {"int.txt", "new.txt"}},
       Paths{"new.txt", "int.txt"}},
      {"a repeated consent is one consent",
       {"new.txt"},
       {.publish = {"new.txt", "new.txt"}},
       Paths{"new.txt"}},
      {"consent to another path is none",
       {"new.txt"},
       {.publish = {"new.txt.bak"}},
       refused(publish_refusal("new.txt"), "publish")},
      {"paths compare as paths",
       {"dir/new.txt"},
       {.publish = {"dir//new.txt"}},
       Paths{"dir/new.txt"}},
      {"unconsented paths are listed in candidate order",
       {"b.txt", "int.txt", "a.txt"},
       {.publish = {"int.txt"}},
       refused(publish_refusal("b.txt, a.txt"), "publish")},
      {"an embargo refuses even with consent, its reveal time long past",
       {"emb.txt"},
       {.reveal = {"emb.txt"}, .publish = {"emb.txt"}},
       refused(embargo_refusal("emb.txt"))},
      {"an unreadable base entry is refused, not skipped",
       {"gone.txt"},
       {.publish = {"gone.txt"}},
       refused(unreadable_refusal(repo.gone_entry()))},
      {"the embargo refusal hides the other two",
       {"new.txt", "gone.txt", "emb.txt"},
       {},
       refused(embargo_refusal("emb.txt"))},
      {"the unreadable refusal hides the unconsented one",
       {"new.txt", "gone.txt"},
       {},
       refused(unreadable_refusal(repo.gone_entry()))},
      {"a secret-shaped name needs both flags: publish alone",
       {"config/.env"},
       {.publish = {"config/.env"}},
       refused(publish_refusal("config/.env"), "publish")},
      {"a secret-shaped name with both flags",
       {"config/.env"},
       {.reveal = {"config/.env"}, .publish = {"config/.env"}},
       Paths{"config/.env"}},
      {"reveal alone consents to nothing",
       {"new.txt"},
       {.reveal = {"new.txt"}},
       refused(publish_refusal("new.txt"), "publish")},
  };
  for (const GateCase& c : cases) check(repo.workspace, c);
}

TEST(PublishGate, WithoutABaseEveryCandidateIsANewPublication) {
  GateRepo repo;
  // The recorded tip wins over the heads; a tip the graph does not hold gives no base.
  Oid unknown;
  // No version has this id, so the gate finds no manifest. `pub.txt` then loses its free pass and
  // `emb.txt` is no longer seen as embargoed: both are merely unconsented.
  unknown.bytes.fill(0x77);
  repo.workspace.tip = unknown;
  check(repo.workspace, {"a tip the graph lacks",
                         {"pub.txt", "emb.txt"},
                         {},
                         refused(publish_refusal("pub.txt, emb.txt"), "publish")});
  // Still on the unknown tip: the embargo is known only through a base entry, so here consent lets
  // `emb.txt` through, where the first test refuses it.
  check(repo.workspace,
        {"consent is all it takes then", {"emb.txt"}, {.publish = {"emb.txt"}}, Paths{"emb.txt"}});

  // A working version that is a root has no first parent: no base, though the graph has heads.
  repo.workspace.tip.reset();
  // The empty first list means no parents. The version joins the graph beside the base and does
  // not descend from it.
  const Oid root = core::add_version_default(repo.workspace.engine, {{}, "wip", {}}).value();
  repo.workspace.working_slot = WorkingSlot::working(root);
  check(
      repo.workspace,
      {"a root working version", {"pub.txt"}, {}, refused(publish_refusal("pub.txt"), "publish")});
  // On top of the base, the base decides again.
  const Oid on_base =
      core::add_version_default(repo.workspace.engine, {{repo.base}, "wip", {}}).value();
  // The working version's own tree is empty, so `pub.txt` can pass without consent only if the
  // gate looks it up in the parent, `repo.base`, and not in the working version itself.
  repo.workspace.working_slot = WorkingSlot::working(on_base);
  check(repo.workspace, {"a working version on the base", {"pub.txt"}, {}, Paths{}});
}

}  // namespace
}  // namespace varn::work
