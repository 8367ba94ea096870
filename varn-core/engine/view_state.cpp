#include "varn-core/engine/view_state.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>
#include <utility>

#include "varn-codec/crash_point.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/store/named_file_error.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/store/working_change_file.hpp"

namespace varn::core {

namespace fs = std::filesystem;
using codec::CodecError;
using codec::CodecResult;
using codec::Oid;

namespace {

constexpr std::string_view kMainPositionFiles = "main";

// One file of the view as it will be after the apply.
struct Target {
  fs::path path;
  const std::optional<Bytes>* wanted = nullptr;
};

std::atomic<std::uint64_t> g_view_staging_counter{0};
std::optional<std::size_t> g_fail_publish_at;

bool not_found(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory;
}

// What the position's own view files say now.
struct DiskView {
  std::optional<std::vector<Oid>> heads;
  std::vector<Oid> working_ids;
  ConflictMap conflicts;
  ConflictMap resolved;
};

CodecResult<DiskView> read_disk_view(const StoreLayout& layout) {
  DiskView view;
  auto working = load_working_change_raw(layout);
  if (!working) {
    return std::unexpected(read_file_error(working_change_path(layout), working.error()));
  }
  if (*working) {
    auto nodes = decode_graph_file(**working);
    if (!nodes)
      return std::unexpected(named_file_error(working_change_path(layout), nodes.error()));
    for (const ChangeNode& node : *nodes) view.working_ids.push_back(node.version_id);
    std::sort(view.working_ids.begin(), view.working_ids.end());
  }
  auto heads = load_heads(layout);
  if (!heads) return std::unexpected(heads.error());
  if (*heads && !(*heads)->empty()) {
    std::vector<Oid> sorted = **heads;
    std::sort(sorted.begin(), sorted.end());
    view.heads = std::move(sorted);
  }
  auto conflicts = load_conflicts(layout);
  if (!conflicts) return std::unexpected(conflicts.error());
  view.conflicts = std::move(*conflicts);
  view.resolved = load_resolved(layout);
  return view;
}

// The nodes of both working-change files, the new file's first: none when either does not decode.
std::optional<Bytes> view_working_union(const Bytes& old_file, const Bytes& new_file) {
  auto old_nodes = decode_graph_file(old_file);
  auto new_nodes = decode_graph_file(new_file);
  if (!old_nodes || !new_nodes) return std::nullopt;
  std::vector<const ChangeNode*> nodes;
  for (const ChangeNode& node : *new_nodes) nodes.push_back(&node);
  for (const ChangeNode& node : *old_nodes) {
    if (std::ranges::none_of(
            *new_nodes, [&](const ChangeNode& n) { return n.version_id == node.version_id; })) {
      nodes.push_back(&node);
    }
  }
  return encode_graph_file(nodes);
}

std::optional<std::vector<Oid>> non_empty(const std::optional<std::vector<Oid>>& heads) {
  if (heads && heads->empty()) return std::nullopt;
  return heads;
}

}  // namespace

IoResult apply_op_view(const std::array<std::optional<Bytes>, kViewSlots>& slots,
                       std::span<const OpPositionFiles> position_files, const StoreLayout& layout,
                       fs::path* failed_file) {
  auto failed_at = [&](const fs::path& file, std::error_code error) -> IoResult {
    if (failed_file != nullptr) *failed_file = file;
    return std::unexpected(error);
  };
  std::vector<Target> targets;
  for (const EntrySpec* row : view_state_rows()) {
    targets.push_back({entry_path(layout, row->kind), &slots[row->view_slot]});
  }
  for (const OpPositionFiles& set : position_files) {
    if (set.name != kMainPositionFiles) continue;
    targets.push_back({working_path(layout), &set.working});
    targets.push_back({tip_path(layout), &set.tip});
    targets.push_back({tree_hash_path(layout), &set.tree_hash});
    targets.push_back({next_change_path(layout), &set.next_change});
  }

  // What each file holds now, to put back if publishing fails part way. A file that exists but
  // cannot be read could not be restored, so nothing is changed then.
  std::vector<std::optional<Bytes>> before;
  before.reserve(targets.size());
  for (const Target& target : targets) {
    auto bytes = read_with_retry(target.path);
    if (bytes) {
      before.emplace_back(std::move(*bytes));
    } else if (not_found(bytes.error())) {
      before.emplace_back(std::nullopt);
    } else {
      return failed_at(target.path, bytes.error());
    }
  }

  // The heads and the position files (`working`, `tip`) must only ever name versions the position
  // holds. A working version lives in the `working-change` file alone, so a run killed between two
  // files must find every version either view names there: a new file goes first, and when an old
  // working version is replaced by another, the first file published holds both and the new one
  // alone is published last, after every file that names a version. A file that drops its working
  // versions is removed last for the same reason.
  std::optional<Bytes> both_working;
  const auto to_last = [&](std::size_t i) {
    std::rotate(targets.begin() + static_cast<std::ptrdiff_t>(i),
                targets.begin() + static_cast<std::ptrdiff_t>(i) + 1, targets.end());
    std::rotate(before.begin() + static_cast<std::ptrdiff_t>(i),
                before.begin() + static_cast<std::ptrdiff_t>(i) + 1, before.end());
  };
  if (auto at = std::ranges::find_if(
          targets, [&](const Target& t) { return same_path(t.path, working_change_path(layout)); });
      at != targets.end() && !*at->wanted) {
    if (const auto i = static_cast<std::size_t>(at - targets.begin()); before[i]) to_last(i);
  } else if (at != targets.end()) {
    const auto i = static_cast<std::size_t>(at - targets.begin());
    if (before[i] && *before[i] != **at->wanted) {
      both_working = view_working_union(*before[i], **at->wanted);
    }
    if (both_working) {
      Target first{at->path, &both_working};
      std::optional<Bytes> first_before = before[i];
      to_last(i);
      targets.insert(targets.begin(), std::move(first));
      before.insert(before.begin(), std::move(first_before));
    } else {
      std::rotate(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(i),
                  targets.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      std::rotate(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(i),
                  before.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
  }

  // Stage every new file beside its target; a failure here has changed nothing.
  std::vector<std::optional<fs::path>> staged(targets.size());
  auto drop_staged = [&] {
    for (const auto& path : staged) {
      std::error_code ignored;
      if (path) fs::remove(*path, ignored);
    }
  };
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!*targets[i].wanted) continue;
    const fs::path& target = targets[i].path;
    const fs::path path =
        target.parent_path() /
        ("." + target.filename().string() + ".view." + std::to_string(::getpid()) + "." +
         std::to_string(g_view_staging_counter.fetch_add(1)) + ".tmp");
    if (auto written = write_atomic(path, **targets[i].wanted); !written) {
      drop_staged();
      return failed_at(target, written.error());
    }
    staged[i] = path;
  }

  // Publish in slot order; on a failure, put back every file already replaced.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    std::error_code error;
    if (g_fail_publish_at == i) {
      error = std::make_error_code(std::errc::io_error);
    } else if (staged[i]) {
      if (auto renamed = rename_with_retry(*staged[i], targets[i].path); !renamed) {
        error = renamed.error();
      } else {
        staged[i].reset();
      }
    } else {
      crash_point("view: remove", targets[i].path.c_str());
      fs::remove(targets[i].path, error);
      if (not_found(error)) error.clear();
    }
    if (!error) continue;
    for (std::size_t j = 0; j < i; ++j) {
      if (before[j]) {
        (void)write_atomic(targets[j].path, *before[j]);
      } else {
        std::error_code ignored;
        fs::remove(targets[j].path, ignored);
      }
    }
    drop_staged();
    return failed_at(targets[i].path, error);
  }
  return {};
}

void fail_view_publish_at_for_testing(std::optional<std::size_t> index) {
  g_fail_publish_at = index;
}

std::string view_entry_label(const std::optional<std::vector<Oid>>& heads) {
  if (!heads || heads->empty()) return "none";
  std::string out;
  for (const Oid& id : *heads) {
    if (!out.empty()) out += ' ';
    out += codec::hex_encode(id).substr(0, 8);
  }
  return out;
}

bool position_view_changed(const Engine& engine, const StoreLayout& layout) {
  auto baseline = engine.baseline();
  if (!baseline) return true;
  if (!same_path(baseline->heads_path, heads_path(layout))) return true;
  return engine.graph_view_snapshot() != baseline->snapshot;
}

CodecResult<std::optional<std::string>> check_position_unmoved(const Engine& engine,
                                                               const StoreLayout& layout) {
  auto baseline = engine.baseline();
  if (!baseline || !same_path(baseline->heads_path, heads_path(layout))) return std::nullopt;
  auto disk = read_disk_view(layout);
  if (!disk) return std::unexpected(disk.error());

  const auto base_heads = non_empty(baseline->heads_as_read);
  if (disk->heads == base_heads && disk->working_ids == baseline->working_ids &&
      disk->conflicts == baseline->conflicts && disk->resolved == baseline->resolved) {
    return std::nullopt;
  }
  // Another process wrote exactly the view this one is about to write.
  const ViewSnapshot current = engine.graph_view_snapshot();
  if (disk->heads == current.heads && disk->working_ids == current.unsigned_ids &&
      disk->conflicts == current.conflicts && disk->resolved == current.resolved) {
    return std::nullopt;
  }

  std::vector<std::string> moved;
  if (disk->heads != base_heads) {
    moved.push_back("its heads from " + view_entry_label(base_heads) + " to " +
                    view_entry_label(disk->heads));
  }
  if (disk->working_ids != baseline->working_ids) moved.emplace_back("its working change");
  if (disk->conflicts != baseline->conflicts) moved.emplace_back("its conflict record");
  if (disk->resolved != baseline->resolved) moved.emplace_back("its settled ledger");
  std::string joined;
  for (const std::string& part : moved) {
    if (!joined.empty()) joined += ", ";
    joined += part;
  }
  return std::string(kPositionRacePrefix) + joined +
         "), so this command did not write its own change to the position over that one. What it "
         "filed in the shared store is kept. Read `varn status`, then run it again.";
}

}  // namespace varn::core
