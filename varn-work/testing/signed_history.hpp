#pragma once
// Test helper: a repository on disk whose history is recorded the way `new` records it (the
// working tree captured into the working change, signed, a fresh change started on top), with
// forks made by pinning the tip to an earlier version and divergent versions minted by hand.
// Every step persists and logs an operation, so `undo` has somewhere to go back to.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/forwarders.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-work/recording/signing.hpp"
#include "varn-work/recording/snapshot.hpp"
#include "varn-work/testing/scratch_dir.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/materialize.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/working_version.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work::testing {

// Path to content; no content removes the file.
using TreeEdit = std::map<std::string, std::optional<std::string>>;

struct SignedHistory {
  ScratchDir dir;
  // This machine's id is kept in a configuration directory of the test's own, outside the
  // working tree so no capture records it.
  ScratchDir config_dir;
  ScopedEnv home{"HOME", std::nullopt};
  ScopedEnv config{"XDG_CONFIG_HOME", config_dir.path().string()};
  Workspace handle;

  explicit SignedHistory(bool keypair = true) {
    dir.make_repo();
    dir.write(".varn/identity", "me");
    if (keypair) {
      EXPECT_TRUE(identity::save_keypair_plain(identity::generate_keypair(), dir.path() / ".varn",
                                               identity::key_comment("me")));
    }
    reopen();
    EXPECT_EQ(handle.keypair != nullptr, keypair);
  }

  // A fresh handle, as the next verb would open it.
  void reopen() {
    auto opened = open_workspace(dir.path(), 1000, true, true);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    handle = std::move(*opened);
  }

  void edit(const TreeEdit& tree) const {
    for (const auto& [path, content] : tree) {
      if (content) {
        dir.write(path, *content);
      } else {
        std::filesystem::remove(dir.path() / path);
      }
    }
  }
  std::optional<std::string> disk(const std::string& path) const {
    std::ifstream in(dir.path() / path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The tree edited as given, captured into the working change under the message and signed,
  // with a fresh change started on top; answers the signed version.
  codec::Oid record(const TreeEdit& tree, const std::string& message) {
    edit(tree);
    auto captured = snapshot_working_change(handle, message, {});
    EXPECT_TRUE(captured.has_value()) << captured.error().message;
    if (!captured) return {};
    auto started = start_new_working_change(handle, MaterializeMode::transition(std::nullopt));
    EXPECT_TRUE(started.has_value()) << started.error().message;
    record_workspace_op(handle, "new", message, false);
    return captured->version;
  }

  // Captures the tree as the working change under the message, without signing it.
  codec::Oid working(const TreeEdit& tree, const std::string& message) {
    edit(tree);
    auto captured = snapshot_working_change(handle, message, {});
    EXPECT_TRUE(captured.has_value()) << captured.error().message;
    record_workspace_op(handle, "describe", message, false);
    return captured ? captured->version : codec::Oid{};
  }

  // Pins the position to the version and writes its tree over the disk, so the next record
  // forks from it.
  void pin(const codec::Oid& version) {
    std::vector<std::string> shown;
    if (const auto current = working_version(handle)) {
      const core::ReadView view = core::flush_escrow(handle.engine, handle.now);
      shown = core::graph_resolve_path(view, *current, handle.engine.identity_text());
    }
    ASSERT_TRUE(set_tip(handle, version));
    ASSERT_TRUE(move_working_tree(handle, version, shown));
    ASSERT_TRUE(persist_position(handle));
    record_workspace_op(handle, "edit", "pin", false);
  }

  // A signed version of the change `of` records, a rewrite of `of` (its predecessor) with the
  // given parents and `of`'s tree edited as given: two of them make the change divergent.
  codec::Oid rewrite(const codec::Oid& of, std::vector<codec::Oid> parents, const TreeEdit& tree,
                     const std::string& message) {
    codec::ManifestMap manifest = handle.engine.graph_manifest_or_empty(of);
    for (const auto& [path, text] : tree) {
      if (!text) {
        manifest.erase(path);
        continue;
      }
      auto address = core::seal_and_store(handle.engine, codec::as_bytes(*text),
                                          codec::Visibility::internal());
      EXPECT_TRUE(address.has_value());
      manifest.insert_or_assign(path,
                                codec::ManifestEntry{*address, codec::Visibility::internal()});
    }
    std::optional<codec::ChangeId> change = handle.engine.graph_change_id(of);
    const std::vector<codec::Oid> predecessors{of};
    auto id = core::add_version(handle.engine, {std::move(parents), message, std::move(manifest)},
                                change, predecessors, {});
    EXPECT_TRUE(id.has_value());
    EXPECT_TRUE(sign_change_record(handle, *id));
    EXPECT_TRUE(persist_position(handle));
    record_workspace_op(handle, "edit", message, false);
    return *id;
  }

  // Every file under `.varn/` with its bytes, the stat cache left out (guards may refresh it).
  std::map<std::string, std::string> store_files() const {
    std::map<std::string, std::string> files;
    const std::filesystem::path store = dir.path() / ".varn";
    const std::filesystem::path cache = core::stat_cache_path(handle.layout);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(store)) {
      if (!entry.is_regular_file() || entry.path() == cache) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      files[std::filesystem::relative(entry.path(), store).string()] =
          std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
  }

  std::vector<core::OpRecord> ops() const { return core::load_op_log(handle.layout).value(); }
};

}  // namespace varn::work::testing
