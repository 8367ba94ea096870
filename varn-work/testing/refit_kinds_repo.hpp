#pragma once
// Test helper for the history edits: a repository of the identity "me", with or without an
// identity key file, on the primary with or without a kept tip or in a lane, whose history is
// recorded through the engine (sealed content, signed versions when keyed), whose working
// directory shows what the position stands on, and whose handle is reopened as a verb would open
// it.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-work/refit/refit.hpp"
#include "varn-work/testing/scratch_dir.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/materialize.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/working_version.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work::testing {

// Path to text, in path order.
using RefitFiles = std::map<std::string, std::string>;

// Where the edit runs: the primary keeping no tip, the primary keeping one, or a lane (which
// always keeps one).
enum class RefitKindsPlace { kPrimaryNoTip, kPrimaryTip, kLane };

struct RefitKindsSetting {
  bool keyed = false;
  RefitKindsPlace place = RefitKindsPlace::kPrimaryNoTip;
};

inline constexpr RefitKindsSetting kRefitKindsSettings[] = {
    {false, RefitKindsPlace::kPrimaryNoTip}, {true, RefitKindsPlace::kPrimaryNoTip},
    {false, RefitKindsPlace::kPrimaryTip},   {true, RefitKindsPlace::kPrimaryTip},
    {false, RefitKindsPlace::kLane},         {true, RefitKindsPlace::kLane},
};

inline std::string refit_kinds_setting_name(const RefitKindsSetting& setting) {
  const char* place = setting.place == RefitKindsPlace::kPrimaryNoTip ? "primary without a tip"
                      : setting.place == RefitKindsPlace::kPrimaryTip ? "primary with a tip"
                                                                      : "lane";
  return std::string(setting.keyed ? "keyed " : "keyless ") + place;
}

struct RefitKindsRepo {
  ScratchDir dir;
  RefitKindsSetting setting;
  bool keyed = false;
  bool keep_tip = false;
  // The working directory of the position: the primary's root, or the lane's.
  std::filesystem::path root;
  Workspace ws;

  explicit RefitKindsRepo(RefitKindsSetting s)
      : setting(s), keyed(s.keyed), keep_tip(s.place != RefitKindsPlace::kPrimaryNoTip) {
    dir.make_repo();
    dir.write(".varn/identity", "me");
    root = dir.path();
    if (keyed) {
      EXPECT_TRUE(identity::save_keypair_plain(codec::IdentityKeypair::generate(),
                                               dir.path() / ".varn", "me@varn"));
    }
    if (s.place == RefitKindsPlace::kLane) {
      dir.write("lane/.varn/store", (dir.path() / ".varn").string() + "\n");
      dir.write("lane/.varn/lane-id", "lane-1\n");
      dir.write("lane/.varn/keyring", ScratchDir::kEmptyRecord);
      dir.write(".varn/lanes/lane-1/path", (dir.path() / "lane").string());
      root = dir.path() / "lane";
    }
    ws = open();
  }

  // A fresh handle as a verb gets it.
  Workspace open() const {
    auto opened = open_workspace(root, 1000, true, true);
    EXPECT_TRUE(opened.has_value()) << opened.error();
    Workspace handle = std::move(*opened);
    EXPECT_EQ(handle.keypair != nullptr, keyed);
    EXPECT_EQ(handle.lane_id.has_value(), setting.place == RefitKindsPlace::kLane);
    return handle;
  }
  void reopen() { ws = open(); }

  // Equal texts share one object, as content carried from a parent keeps its entry; a path in
  // `fresh_paths` is sealed anew.
  codec::ManifestMap tree(const RefitFiles& files) {
    codec::ManifestMap map;
    for (const auto& [path, text] : files) {
      auto held = sealed_texts.find(text);
      codec::Oid address;
      if (held != sealed_texts.end() && !fresh_paths.contains(path)) {
        address = held->second;
      } else {
        address =
            core::seal_and_store(ws.engine, codec::as_bytes(text), codec::Visibility::internal())
                .value();
        if (!fresh_paths.contains(path)) sealed_texts.emplace(text, address);
      }
      map.emplace(path, codec::ManifestEntry{address, codec::Visibility::internal()});
    }
    return map;
  }
  std::map<std::string, codec::Oid> sealed_texts;
  std::set<std::string> fresh_paths;

  // A finalized version: a change id and a signature when keyed.
  codec::Oid finalized(std::vector<codec::Oid> parents, const RefitFiles& files,
                       std::string message) {
    std::optional<codec::ChangeId> change = core::mint_change_id_if_identity(ws.engine);
    const codec::Oid id =
        core::add_version(ws.engine, {std::move(parents), std::move(message), tree(files)}, change,
                          {}, {})
            .value();
    EXPECT_TRUE(sign_change_record(ws, id).has_value());
    return id;
  }

  // The unsigned working version on `parent`, put in the working-change slot.
  codec::Oid working(std::optional<codec::Oid> parent, const RefitFiles& files,
                     std::string message = "(working change)") {
    std::vector<codec::Oid> parents;
    if (parent) parents.push_back(*parent);
    std::optional<codec::ChangeId> change = core::mint_change_id_if_identity(ws.engine);
    const codec::Oid id =
        core::add_version(ws.engine, {std::move(parents), std::move(message), tree(files)}, change,
                          {}, {})
            .value();
    ws.working_slot = WorkingSlot::working(id);
    return id;
  }

  // The position stands on `tip` (kept only when the repository keeps one), the working directory
  // shows what the working copy shows, one operation is recorded, and the handle is reopened.
  void stand(std::optional<codec::Oid> tip) {
    if (keep_tip) {
      ASSERT_TRUE(set_tip(ws, tip).has_value());
    }
    ASSERT_TRUE(persist_position(ws).has_value());
    ASSERT_TRUE(materialize_tree(ws, working_version(ws), MaterializeMode::transition(std::nullopt))
                    .has_value());
    ASSERT_TRUE(persist_position(ws).has_value());
    record_workspace_op(ws, "setup", "history built by the test", false);
    reopen();
  }

  // The working directory's files, `.varn/` left out.
  RefitFiles disk() const {
    RefitFiles files;
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      const std::filesystem::path rel = std::filesystem::relative(it->path(), root);
      if (rel.begin()->string() == ".varn" || rel.begin()->string() == "lane") {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file()) continue;
      files.emplace(rel.generic_string(), read_file(it->path()));
    }
    return files;
  }

  // Every file under the store's and the position's `.varn/` with its bytes.
  std::map<std::string, std::string> store_files() const {
    std::map<std::string, std::string> files;
    for (const std::filesystem::path& top : {dir.path() / ".varn", root / ".varn"}) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
        if (!entry.is_regular_file()) continue;
        files.emplace(entry.path().string(), read_file(entry.path()));
      }
    }
    return files;
  }

  // The position's operation log.
  std::filesystem::path ops_file() const { return root / ".varn" / "ops"; }

  // The version's files as this identity reads them, through a fresh handle's engine.
  RefitFiles files_of(const Workspace& handle, const codec::Oid& version) const {
    RefitFiles files;
    const std::optional<codec::ManifestMap> manifest = handle.engine.graph_manifest(version);
    EXPECT_TRUE(manifest.has_value()) << "the graph holds the version";
    if (!manifest) return files;
    const core::ReadView view{handle.engine, handle.now};
    for (const auto& [path, entry] : *manifest) {
      auto bytes = core::read_content(view, entry.address, handle.engine.identity_text());
      files.emplace(path, bytes ? std::string(codec::as_text(*bytes)) : std::string("<sealed>"));
    }
    return files;
  }

  std::vector<core::OpRecord> ops() const {
    auto records = core::load_op_log(ws.layout);
    EXPECT_TRUE(records.has_value());
    return records ? *records : std::vector<core::OpRecord>{};
  }

  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
};

// Counts the calls of each refit step for one scope, failing none; restores normal running at
// the end.
class RefitStepCounter {
 public:
  RefitStepCounter() {
    set_refit_fault_hook_for_testing(
        [this](RefitStep step, std::size_t) -> std::optional<CliError> {
          ++counts_[step];
          return std::nullopt;
        });
  }
  ~RefitStepCounter() { set_refit_fault_hook_for_testing({}); }
  RefitStepCounter(const RefitStepCounter&) = delete;
  RefitStepCounter& operator=(const RefitStepCounter&) = delete;

  std::size_t count(RefitStep step) const {
    auto held = counts_.find(step);
    return held == counts_.end() ? 0 : held->second;
  }

 private:
  std::map<RefitStep, std::size_t> counts_;
};

// Fails the `index`-th call of one step (from 0) with a recognisable error for one scope.
class RefitStepFault {
 public:
  RefitStepFault(RefitStep step, std::size_t index) {
    set_refit_fault_hook_for_testing(
        [step, index](RefitStep at, std::size_t call) -> std::optional<CliError> {
          if (at != step || call != index) return std::nullopt;
          return cli_error("injected fault");
        });
  }
  ~RefitStepFault() { set_refit_fault_hook_for_testing({}); }
  RefitStepFault(const RefitStepFault&) = delete;
  RefitStepFault& operator=(const RefitStepFault&) = delete;
};

}  // namespace varn::work::testing
