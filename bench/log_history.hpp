#pragma once
// The history log_bench records and relay_bench and sync_bench push: change 0 writes every file of
// a generated tree (1,000 files unless a benchmark asks for another size), change n rewrites one
// file with new text, under a message of its own, the same on every run. The varn side is
// recorded by `record_log_history`, the git side described by `write_log_history_stream`.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/generated_tree.hpp"
#include "bench/git_race.hpp"
#include "bench/signed_history.hpp"
#include "varn-cli/dispatch.hpp"
#include "varn-cli/verbs/recording.hpp"
#include "varn-codec/attributes.hpp"
#include "varn-codec/change_node.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/version_id.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/working_version.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/materialize.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::bench {

inline constexpr int kLogHistoryFiles = 1000;

inline std::string change_message(int n) {
  return fmt::format("Change {}: adjust module {}", n, n % 37);
}

// The file change n rewrites (every file, for the first change), in a tree of `files` files.
inline int touched_file(int n, int files = kLogHistoryFiles) {
  return (n * 7919) % files;
}

inline std::string touched_text(int n) {
  return file_text(static_cast<std::uint32_t>(kLogHistoryFiles + n));
}

[[noreturn]] inline void log_history_failed(const std::string& what) {
  std::fprintf(stderr, "bench: history: %s\n", what.c_str());
  std::abort();
}

// Runs one verb through the program's entry in this process, in the current directory, its
// reports discarded.
inline void varn_in_process(std::vector<std::string> words) {
  std::vector<char*> argv;
  std::string program = "varn";
  argv.push_back(program.data());
  for (std::string& word : words) argv.push_back(word.data());
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = ::dup(STDOUT_FILENO);
  const int saved_err = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  const int status = cli::cli_main(static_cast<int>(argv.size()), argv.data());
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  ::close(saved_out);
  ::close(saved_err);
  ::close(null);
  if (status != 0) log_history_failed("`varn " + (words.empty() ? "" : words[0]) + "` failed");
}

struct LogHistoryShape {
  int changes = 10000;
  int files = kLogHistoryFiles;
  // Reopen the result and check every version's id and signature as a receiving peer would.
  bool check = true;
  // When not empty, the text of a `.varnattributes` file the first change records beside the
  // tree (its rules seal the files they name).
  std::string attributes{};
};

// Records the history in a new repository at `repo` (the configuration home is the caller's).
// The first change goes through the real `init --identity bench` and `new`, so the repository,
// its identity and its first version are exactly what the binary makes. Every later change is
// recorded at library level the way `new` records it (the working tree's files as captured, one
// rewritten file sealed, the version built on the previous one, signed with the identity's key,
// a fresh change id minted for the next working change), but in memory only: the graph file, the
// position and the disk record are written once at the end, as the last `new` would leave them.
// A `new` per change would rewrite the graph file, which holds every version's full manifest, so
// recording change by change is quadratic. Answers the graph file's path.
inline std::filesystem::path record_log_history(const std::filesystem::path& repo,
                                                const LogHistoryShape& shape) {
  namespace fs = std::filesystem;
  auto write_file = [&](int index, const std::string& text, bool old) {
    const fs::path file = repo / file_path(index);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    if (old) make_old(file);
  };
  for (int i = 0; i < shape.files; ++i) {
    write_file(i, file_text(static_cast<std::uint32_t>(i)), true);
  }
  if (!shape.attributes.empty()) {
    std::ofstream(repo / ".varnattributes", std::ios::binary | std::ios::trunc) << shape.attributes;
    make_old(repo / ".varnattributes");
  }
  const fs::path before = fs::current_path();
  fs::current_path(repo);
  varn_in_process({"init", "--identity", "bench"});
  varn_in_process({"new", "-m", change_message(0)});
  fs::current_path(before);

  auto opened = work::open_workspace_at(repo);
  if (!opened) log_history_failed("open: " + opened.error());
  work::Workspace& workspace = *opened;
  if (!workspace.keypair) log_history_failed("the identity's key is not open");
  if (workspace.working_slot.kind != work::WorkingSlot::Kind::kNextChange) {
    log_history_failed("`new` left no pending working change");
  }
  const auto heads = workspace.engine.graph_heads();
  if (heads.size() != 1) log_history_failed("`new` left other than one head");
  std::optional<codec::Oid> base = heads.front();
  const fs::path graph_file = core::graph_path(workspace.layout);

  // The working tree as `new` captures it: every file's digest, visibility and publication.
  auto capture = cli::load_ignore_rules(workspace);
  if (!capture) log_history_failed("capture: " + capture.error().message);
  std::vector<core::WorkingFile> files;
  std::map<std::string, std::size_t> index_of;
  for (const core::CapturedEntry& entry : capture->entries) {
    index_of[entry.path] = files.size();
    files.push_back(
        core::WorkingFile{entry.path, entry.content_digest, entry.visibility,
                          codec::path_is_published(capture->attribute_rules, entry.path)});
  }
  // Asked only for content that must be sealed: the file as it stands on disk.
  const core::WorkingBytes bytes = [&](std::size_t index) -> codec::CodecResult<codec::Bytes> {
    const std::string text = read_file(repo / files[index].path);
    return codec::Bytes(text.begin(), text.end());
  };

  ChangeIdMinter minter(workspace.engine);
  for (int n = 1; n < shape.changes; ++n) {
    const std::string text = touched_text(n);
    const int touched = touched_file(n, shape.files);
    write_file(touched, text, false);
    auto found = index_of.find(file_path(touched));
    if (found == index_of.end()) log_history_failed("a touched file was not captured");
    files[found->second].digest = codec::crypto::blake3(codec::as_bytes(text));

    auto id = record_signed_change(workspace, base, files, bytes, change_message(n), &minter);
    if (!id) log_history_failed(id.error());
    base = *id;
  }

  // What the last `new` does after signing: show the signed version (every file is on disk
  // already, so this only stores the disk record), drop the cached tree hash, persist.
  if (auto shown = work::materialize_tree(workspace, base, work::MaterializeMode::transition({}));
      !shown) {
    log_history_failed("materialize: " + shown.error().message);
  }
  if (auto saved = work::save_tip_if_set(workspace, base); !saved) {
    log_history_failed("tip: " + saved.error().message);
  }
  (void)core::remove_tree_hash(workspace.layout);
  if (auto persisted = work::persist_position(workspace); !persisted) {
    log_history_failed("persist: " + persisted.error().message);
  }
  work::record_workspace_op(workspace, "new", fmt::format("finalize {} changes", shape.changes - 1),
                            false);
  if (!shape.check) return graph_file;

  // Reopened from disk as the binary opens it: every version's id recomputes from its content
  // and its signature verifies under the identity's key.
  auto reopened = work::open_workspace_at(repo);
  if (!reopened) log_history_failed("reopen: " + reopened.error());
  if (!reopened->own_public_key) log_history_failed("the identity has no key");
  std::size_t verified = 0;
  for (const codec::ChangeNode* node : reopened->engine.graph_topo_order()) {
    if (!node->signature || !node->author_key || *node->author_key != *reopened->own_public_key) {
      log_history_failed("a version is not signed by the identity");
    }
    if (!codec::verify_received_change(*node)) log_history_failed("a version does not verify");
    ++verified;
  }
  if (verified != static_cast<std::size_t>(shape.changes))
    log_history_failed("versions are missing");
  std::fprintf(stderr, "bench: %zu versions reopened, every id and signature verified\n", verified);
  return graph_file;
}

// The same changes (messages, files, contents) as one git fast-import stream on `main`.
inline void write_log_history_stream(const std::filesystem::path& stream_path,
                                     const LogHistoryShape& shape) {
  std::ofstream stream(stream_path, std::ios::binary);
  for (int n = 0; n < shape.changes; ++n) {
    fast_import_commit(stream, change_message(n), 1700000000 + n);
    if (n == 0) {
      if (!shape.attributes.empty()) fast_import_file(stream, ".varnattributes", shape.attributes);
      for (int i = 0; i < shape.files; ++i) {
        fast_import_file(stream, file_path(i), file_text(static_cast<std::uint32_t>(i)));
      }
    } else {
      fast_import_file(stream, file_path(touched_file(n, shape.files)), touched_text(n));
    }
  }
}

}  // namespace varn::bench
