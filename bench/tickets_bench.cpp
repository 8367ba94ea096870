// Loading and reading the tickets of a long history, on one generated history: 2,000 tickets,
// each a `meta`, one label and one comment, filed two to a change over 1,000 changes; every fourth
// ticket carries an answer (500 resolved), and the first is a map whose children are the next 500.
//
// Loading: `varn ticket new`, which loads every ticket file the position can see with its first
// recording version before it files one, against git listing every file added under tickets/ with
// the commit that added it.
//   varn: `varn ticket new --title t`
//   git:  `git log --reverse --diff-filter=A --name-only --format=%H -- tickets`
// Listing: every ticket as a porcelain row (each `meta`, resolution path and label file read),
// against git reading every `meta` of the tree.
//   varn: `varn tickets --state all --porcelain`
//   git:  `git ls-tree -r --name-only HEAD -- tickets`, each `meta` through `git cat-file --batch`
// Frontier: the map's 500 children, against the same git read; before timing, its summary's open
// counts are checked to be exactly every `meta` and the label files of the open children (no
// body, comment, answer or attachment opened).
//   varn: `varn ticket frontier kkkkkkkk`
//
// The varn history starts with the real `init` and `new` (a README), run in this process through
// the program's own entry. Every later change is recorded at library level as `new` records it
// (the captured files with the six new ticket files, sealed, the version built on the previous one
// and signed with the identity's key), in memory; the position is persisted once at the end, as
// log_bench does. git holds the same changes through one fast-import stream, with a commit-graph.
//
// Each iteration runs the two back to back, alternating which goes first; `Time` is varn alone
// (manual time) and `vs_git` varn's total over git's. The ticket each `ticket new` files is
// removed after it is timed. VARN_TICKETS_BENCH_CHANGES sets a shorter history.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/git_race.hpp"
#include "bench/log_history.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/path_order.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;
using bench::git_fast_import;
using bench::run_or_abort;
using bench::seconds_of;
using bench::shell_quoted;

const int kChanges = bench::count_from_env("VARN_TICKETS_BENCH_CHANGES", 1, 1000);
constexpr int kTicketsPerChange = 2;
const std::string kAuthor(64, 'a');

struct TicketFileText {
  std::string path;
  std::string text;
};

constexpr int kMapChildren = 500;

bool ticket_resolved(int t) {
  return t % 4 == 3;
}

// The files of ticket t: its meta, one label and one comment, and an answer for every fourth.
// Ticket 0 is a map, and tickets 1 to 500 are its children.
std::vector<TicketFileText> ticket_files(int t) {
  const std::array<std::uint8_t, 4> id_bytes = {
      static_cast<std::uint8_t>(t >> 24), static_cast<std::uint8_t>(t >> 16),
      static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t)};
  const std::string id = codec::letters_encode(id_bytes);
  const std::string hex = codec::hex_encode(id_bytes);
  const std::string dir = "tickets/" + id + "/";
  const std::string event = fmt::format("{:016x}", static_cast<std::uint64_t>(t) * 7919 + 1);
  // The `parent` header follows `kind`; ticket 0's id is kkkkkkkk (its id bytes are zero).
  std::string kind = "task";
  if (t == 0) kind = "map";
  if (t > 0 && t <= kMapChildren) kind = "task\nparent kkkkkkkk";
  std::vector<TicketFileText> files = {
      {dir + "meta", fmt::format("id {}{}\ntitle Ticket {}\nkind {}\nauthor {}\ncreated-at "
                                 "2026-01-01T00:00:00Z\n",
                                 hex, std::string(24, '0'), t, kind, kAuthor)},
      {dir + "l/" + event, fmt::format("author {}\nlabel area-{}\nop add\n", kAuthor, t % 7)},
      {dir + "c/" + event,
       fmt::format("author {}\ncreated-at 2026-01-01T00:00:00Z\n\nA first comment on ticket {}.\n",
                   kAuthor, t)},
  };
  if (ticket_resolved(t)) {
    files.push_back({dir + "r/" + event,
                     fmt::format("author {}\ncreated-at 2026-01-01T00:00:00Z\ngist Answer {}\n\n"
                                 "The answer.\n",
                                 kAuthor, t)});
  }
  return files;
}

std::string ticket_change_message(int n) {
  return fmt::format("Tickets of change {}", n);
}

void write_tree_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  bench::make_old(file);
}

void record_ticket_history(const fs::path& repo) {
  write_tree_text(repo / "README", "tickets\n");
  const fs::path before = fs::current_path();
  fs::current_path(repo);
  bench::varn_in_process({"init", "--identity", "bench"});
  bench::varn_in_process({"new", "-m", ticket_change_message(0)});
  fs::current_path(before);

  auto opened = work::open_workspace_at(repo);
  if (!opened) bench::log_history_failed("open: " + opened.error());
  work::Workspace& workspace = *opened;
  const auto heads = workspace.engine.graph_heads();
  if (heads.size() != 1) bench::log_history_failed("`new` left other than one head");
  std::optional<codec::Oid> base = heads.front();
  auto capture = cli::load_ignore_rules(workspace);
  if (!capture) bench::log_history_failed("capture: " + capture.error().message);
  std::map<std::string, core::WorkingFile, codec::PathLess> tree;
  for (const core::CapturedEntry& entry : capture->entries) {
    tree.emplace(entry.path,
                 core::WorkingFile{entry.path, entry.content_digest, entry.visibility,
                                   codec::path_is_published(capture->attribute_rules, entry.path)});
  }

  std::vector<core::WorkingFile> files;
  const core::WorkingBytes bytes = [&](std::size_t index) -> codec::CodecResult<codec::Bytes> {
    const std::string text = bench::read_file(repo / files[index].path);
    return codec::Bytes(text.begin(), text.end());
  };
  for (int n = 1; n < kChanges + 1; ++n) {
    for (int k = 0; k < kTicketsPerChange; ++k) {
      for (const TicketFileText& file : ticket_files((n - 1) * kTicketsPerChange + k)) {
        write_tree_text(repo / file.path, file.text);
        tree.insert_or_assign(
            file.path,
            core::WorkingFile{file.path, codec::crypto::blake3(codec::as_bytes(file.text)),
                              codec::Visibility::internal(), false});
      }
    }
    files.clear();
    for (const auto& [path, file] : tree) files.push_back(file);
    auto id = bench::record_signed_change(workspace, base, files, bytes, ticket_change_message(n));
    if (!id) bench::log_history_failed(id.error());
    base = *id;
  }
  if (auto shown = work::materialize_tree(workspace, base, work::MaterializeMode::transition({}));
      !shown) {
    bench::log_history_failed("materialize: " + shown.error().message);
  }
  if (auto saved = work::save_tip_if_set(workspace, base); !saved) {
    bench::log_history_failed("tip: " + saved.error().message);
  }
  (void)core::remove_tree_hash(workspace.layout);
  if (auto persisted = work::persist_position(workspace); !persisted) {
    bench::log_history_failed("persist: " + persisted.error().message);
  }
}

void write_ticket_history_stream(const fs::path& stream_path) {
  std::ofstream stream(stream_path, std::ios::binary);
  bench::fast_import_commit(stream, ticket_change_message(0), 1700000000);
  bench::fast_import_file(stream, "README", "tickets\n");
  for (int n = 1; n < kChanges + 1; ++n) {
    bench::fast_import_commit(stream, ticket_change_message(n), 1700000000 + n);
    for (int k = 0; k < kTicketsPerChange; ++k) {
      for (const TicketFileText& file : ticket_files((n - 1) * kTicketsPerChange + k)) {
        bench::fast_import_file(stream, file.path, file.text);
      }
    }
  }
}

struct TicketHistory {
  core::testing::TempDir dir;
  fs::path varn_repo = dir / "varn";
  fs::path git_repo = dir / "git";
  std::string git = "git -c gc.auto=0 -C '" + (dir / "git").string() + "'";
  std::string varn_prefix;

  TicketHistory() {
    fs::create_directories(dir / "home");
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(name, (dir / "home").c_str(), 1);
    }
    varn_prefix = "cd " + shell_quoted(varn_repo) + " && " + VARN_BINARY + " ";
    const double varn_s = seconds_of([&] { record_ticket_history(varn_repo); });
    const double git_s = seconds_of([&] {
      const fs::path stream_path = dir / "history.fi";
      write_ticket_history_stream(stream_path);
      git_fast_import(git, git_repo, stream_path);
      run_or_abort(git + " commit-graph write --reachable --no-progress");
    });
    std::fprintf(stderr, "tickets_bench: %d tickets over %d changes: varn %.0f s, git %.1f s\n",
                 kChanges * kTicketsPerChange, kChanges, varn_s, git_s);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    run_or_abort(varn_prefix + "log -n 1 > /dev/null 2>&1");
    run_or_abort(git + " status --porcelain > /dev/null");
  }
};

TicketHistory& ticket_history() {
  static TicketHistory the_history;
  return the_history;
}

void BM_TicketNewLoad(benchmark::State& state) {
  TicketHistory& h = ticket_history();
  state.SetLabel("ticket new");
  bench::GitRace race;
  const fs::path id_file = h.dir / "id.txt";
  const std::string varn_command =
      h.varn_prefix + "ticket new --title t > " + shell_quoted(id_file) + " 2>/dev/null";
  const std::string git_command =
      h.git + " log --reverse --diff-filter=A --name-only --format=%H -- tickets > /dev/null";
  for (auto _ : state) {
    const double varn_s = race.run(
        [&] {
          const double s = seconds_of([&] { run_or_abort(varn_command); });
          const std::string id = bench::read_file(id_file).substr(0, 8);
          fs::remove_all(h.varn_repo / "tickets" / id);
          return s;
        },
        git_command);
    state.SetIterationTime(varn_s);
  }
  state.counters["vs_git"] = race.vs_git();
  state.counters["tickets"] = kChanges * kTicketsPerChange;
}

BENCHMARK(BM_TicketNewLoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// git's side of the reads: every `meta` of the tree, listed and read.
std::string git_read_every_meta(const TicketHistory& h) {
  return h.git + " ls-tree -r --name-only HEAD -- tickets | grep '/meta$' | sed 's/^/HEAD:/' | " +
         h.git + " cat-file --batch > /dev/null";
}

void BM_TicketsListAll(benchmark::State& state) {
  TicketHistory& h = ticket_history();
  state.SetLabel("tickets --state all --porcelain");
  bench::GitRace race;
  const std::string varn_command =
      h.varn_prefix + "tickets --state all --porcelain > /dev/null 2>&1";
  for (auto _ : state)
    state.SetIterationTime(race.run_commands(varn_command, git_read_every_meta(h)));
  state.counters["vs_git"] = race.vs_git();
  state.counters["tickets"] = kChanges * kTicketsPerChange;
}

BENCHMARK(BM_TicketsListAll)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The summary's open counts the frontier must report: every `meta`, and one label file for each
// open child.
std::string expected_frontier_opens() {
  const int tickets = kChanges * kTicketsPerChange;
  int open_children = 0;
  for (int t = 1; t <= std::min(kMapChildren, tickets - 1); ++t) {
    if (!ticket_resolved(t)) ++open_children;
  }
  if (open_children == 0) return fmt::format("{} file opens (meta {})", tickets, tickets);
  return fmt::format("{} file opens (l/ {}, meta {})", tickets + open_children, open_children,
                     tickets);
}

void BM_TicketFrontier(benchmark::State& state) {
  TicketHistory& h = ticket_history();
  state.SetLabel("ticket frontier of a 500-child map");
  const fs::path out_file = h.dir / "frontier.txt";
  const std::string varn_command =
      h.varn_prefix + "ticket frontier kkkkkkkk > " + shell_quoted(out_file) + " 2>/dev/null";
  run_or_abort(varn_command);
  const std::string summary = bench::read_file(out_file);
  if (summary.find(expected_frontier_opens() + "\n") == std::string::npos) {
    std::fprintf(stderr,
                 "tickets_bench: the frontier opened other files than every meta and the "
                 "open children's labels (wanted \"%s\"):\n%s",
                 expected_frontier_opens().c_str(), summary.c_str());
    std::abort();
  }
  bench::GitRace race;
  for (auto _ : state)
    state.SetIterationTime(race.run_commands(varn_command, git_read_every_meta(h)));
  state.counters["vs_git"] = race.vs_git();
  state.counters["children"] = std::min(kMapChildren, kChanges * kTicketsPerChange - 1);
}

BENCHMARK(BM_TicketFrontier)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
