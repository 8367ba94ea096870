// A relay over loopback against git's smart HTTP, on log_bench's history: 10,000 changes over a
// tree of 1,000 files of 4 KiB, the first change recording the whole tree and every later one
// rewriting one file. git holds the same commits through one fast-import stream and is served by
// `git http-backend` behind python3's CGI handler on 127.0.0.1, which runs every request as
// `nobody`: the served tree belongs to `nobody`, `http.receivepack` is on, and pushes set
// `http.postBuffer` above the pack so git sends one request with a length (the CGI handler reads
// no chunked body).
//
// - BM_RelayPush: the whole history pushed to a fresh relay as `push` sends it (`/haves`, the
//   offer to `/wants`, then every bundle the builder cuts, node bundles first, each signed and
//   posted to `/stow` in order), against `git push` into a fresh bare repository.
// - BM_RelayClone: an empty reader served the history back (`/info`, `/offer` with no haves, then
//   `/fetch` in batches of 32 wanted objects, the haves after the first batch being every version
//   it received; each answer decoded), against `git clone --bare`.
// - BM_RelayStow32/<versions>: one signed `/stow` of one new version rewriting 32 files, to a
//   relay holding 1,000 and 10,000 versions.
// - BM_RelayReadsDuringLargeStow: `/info` and `/haves` latencies (p50, p99) while a 60 MiB `/stow`
//   goes in, beside the same at rest.
// - BM_RelayPeakRss: the built `varn serve` as a child process taking 8 concurrent bodies of
//   64 MiB from curl, first refused at the gate (unsigned), then valid signed sync bundles; its
//   peak resident size (VmHWM) before and after each.
//
// The relays of the first four run on threads of this process (`serve_relay_thread`). The push
// builds from the history held in memory and loads no store, where git's push reads its
// repository from disk. VARN_RELAY_BENCH_CHANGES sets a shorter history.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/generated_tree.hpp"
#include "bench/git_race.hpp"
#include "bench/log_history.hpp"
#include "bench/loopback_servers.hpp"
#include "bench/signed_history.hpp"
#include "varn-cli/dispatch.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-codec/signed_envelope.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/sync/batches.hpp"
#include "varn-core/sync/closure.hpp"
#include "varn-core/sync/object_lists.hpp"
#include "varn-core/sync/sync_bundle.hpp"
#include "varn-core/testing/temp_dir.hpp"
#include "varn-net/relay_server.hpp"
#include "varn-net/wire_codecs.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;
using bench::ChildServer;
using bench::fast_import_commit;
using bench::fast_import_file;
using bench::file_path;
using bench::file_text;
using bench::GitServer;
using bench::run_or_abort;
using bench::seconds_of;
using bench::shell_quoted;

constexpr int kFiles = bench::kLogHistoryFiles;
using bench::change_message;
using bench::touched_file;
using bench::touched_text;
const int kChanges = bench::count_from_env("VARN_RELAY_BENCH_CHANGES", 1, 10000);
// The smaller relay of the one-stow comparison holds this prefix of the history.
const int kSmallRelayVersions = std::min(1000, kChanges);
constexpr std::size_t kMiB = 1024 * 1024;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "relay_bench: %s\n", what.c_str());
  std::abort();
}

std::string text_of(const codec::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string random_text(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string text(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = rng();
    std::memcpy(text.data() + i, &word, 8);
  }
  return text;
}

std::unique_ptr<httplib::Client> client_for(int port) {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
  client->set_read_timeout(1200, 0);
  client->set_write_timeout(1200, 0);
  return client;
}

// Each call on a connection of its own: the relay closes a connection idle for 5 s, and a reader
// decoding a large answer or a pusher building a large bundle idles longer than that.
std::string post_or_fail(int port, const char* route, const std::string& body) {
  auto answer = client_for(port)->Post(route, body, "application/octet-stream");
  if (!answer) fail(fmt::format("{}: no answer ({})", route, httplib::to_string(answer.error())));
  if (answer->status != 200) {
    fail(fmt::format("{}: {} {}", route, answer->status, answer->body.substr(0, 300)));
  }
  return std::move(answer->body);
}

std::vector<codec::Oid> address_list_or_fail(const std::string& body, const char* route) {
  auto ids = net::decode_address_list(codec::as_bytes(body));
  if (!ids) fail(fmt::format("{}: {}", route, ids.error()));
  return std::move(*ids);
}

// A relay on a thread of this process over a directory, stopped when dropped.
class ThreadRelay {
 public:
  explicit ThreadRelay(const fs::path& dir) {
    std::promise<std::string> bound;
    std::future<std::string> address = bound.get_future();
    net::ServeOptions options;
    options.dir = dir;
    options.addr = "127.0.0.1:0";
    options.version = "bench";
    options.on_listening = [&bound](std::string_view at) { bound.set_value(std::string(at)); };
    thread_ = std::thread([this, options, &bound] {
      auto served = net::serve_relay_thread(options, stop_.get_future());
      if (!served) {
        std::fprintf(stderr, "relay_bench: relay: %s\n",
                     net::net_error_display(served.error()).c_str());
        bound.set_value("");
      }
    });
    const std::string at = address.get();
    if (at.empty()) fail("the relay did not start");
    port_ = std::stoi(at.substr(at.rfind(':') + 1));
  }
  ThreadRelay(const ThreadRelay&) = delete;
  ThreadRelay& operator=(const ThreadRelay&) = delete;
  ~ThreadRelay() {
    stop_.set_value();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::promise<void> stop_;
  std::thread thread_;
  int port_ = 0;
};

struct PushFigures {
  std::size_t bundles = 0;
  std::size_t bytes = 0;
  std::size_t wanted = 0;
};

// What `push` does against a relay: ask its heads, offer every held object beyond them, then
// send every bundle the builder cuts, each signed and stowed in order.
PushFigures push_to_relay(const work::Workspace& workspace, int port) {
  const std::vector<codec::Oid> heads =
      address_list_or_fail(post_or_fail(port, "/haves", ""), "/haves");
  const std::vector<codec::Oid> have = core::ancestor_set(workspace.engine, heads);
  const std::vector<codec::Oid> held = core::held_objects_beyond_heads(workspace.engine, have);
  const std::vector<codec::Oid> wanted = address_list_or_fail(
      post_or_fail(port, "/wants", text_of(net::encode_address_list(held))), "/wants");
  PushFigures figures;
  figures.wanted = wanted.size();
  const codec::IdentityKeypair& key = *workspace.keypair;
  auto built = core::build_bundles_for_heads_each(
      workspace.engine, have, wanted, core::kBatchObjectCount, core::kBatchByteLimit, {},
      [&](codec::Bytes bundle) {
        const codec::Bytes body = codec::build_envelope(key.public_key, key.sign(bundle), bundle);
        post_or_fail(port, "/stow", text_of(body));
        ++figures.bundles;
        figures.bytes += body.size();
        return true;
      });
  if (!built) fail("the push bundles did not build");
  return figures;
}

struct History {
  core::testing::TempDir dir;
  fs::path varn_repo = dir / "varn";
  fs::path git_repo = dir / "git";
  std::string git = "git -c gc.auto=0 -C '" + (dir / "git").string() + "'";
  std::unique_ptr<work::Workspace> workspace;
  codec::ManifestMap tree;
  codec::ManifestMap small_tree;  // the tree at the smaller relay's head
  std::optional<codec::Oid> top;
  std::optional<codec::Oid> small_top;
  std::unique_ptr<ThreadRelay> small_relay;
  std::unique_ptr<ThreadRelay> full_relay;
  std::unique_ptr<GitServer> git_server;
  std::size_t pack_bytes = 0;
  int next_probe = 0;

  History() {
    // The CGI handler's child takes `nobody`'s user id but keeps root's group: both reach the
    // temporary folder down to the served tree.
    bench::open_to_cgi_child(dir.path());
    fs::create_directories(dir / "home");
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(name, (dir / "home").c_str(), 1);
    }
    const double varn_s = seconds_of([&] { record_varn(); });
    const double git_s = seconds_of([&] { record_git(); });
    std::fprintf(stderr, "relay_bench: generated %d changes: varn %.0f s, git %.1f s\n", kChanges,
                 varn_s, git_s);
    full_relay = std::make_unique<ThreadRelay>(dir / "relay-full");
    PushFigures pushed;
    const double push_s =
        seconds_of([&] { pushed = push_to_relay(*workspace, full_relay->port()); });
    std::fprintf(stderr,
                 "relay_bench: the whole history pushed to the relay holding it: %.1f s, %zu "
                 "bundles, %.1f MiB\n",
                 push_s, pushed.bundles, static_cast<double>(pushed.bytes) / kMiB);
    git_server = std::make_unique<GitServer>(dir / "served");
    git_server->fresh_bare("history.git");
    run_or_abort(git + fmt::format(" -c http.postBuffer={} push -q {} main", 1ull << 30,
                                   git_server->url("history.git")));
    run_or_abort("chown -R nobody " + shell_quoted(git_server->repos() / "history.git"));
  }

  void record_varn() {
    fs::create_directories(varn_repo);
    const fs::path before = fs::current_path();
    fs::current_path(varn_repo);
    {
      std::vector<std::string> words{"varn", "init", "--identity", "bench"};
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      std::fflush(stdout);
      const int saved = ::dup(STDOUT_FILENO);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      const int status = cli::cli_main(static_cast<int>(argv.size()), argv.data());
      std::fflush(stdout);
      ::dup2(saved, STDOUT_FILENO);
      ::close(saved);
      ::close(null);
      if (status != 0) fail("`varn init` failed");
    }
    fs::current_path(before);
    auto opened = work::open_workspace_at(varn_repo);
    if (!opened) fail("open: " + opened.error());
    workspace = std::make_unique<work::Workspace>(std::move(*opened));
    if (!workspace->keypair) fail("the identity's key is not open");

    std::vector<std::pair<int, std::string>> all;
    for (int i = 0; i < kFiles; ++i) all.emplace_back(i, file_text(static_cast<std::uint32_t>(i)));
    record({}, all, change_message(0));
    for (int n = 1; n < kChanges; ++n) {
      if (n == kSmallRelayVersions) fill_small_relay();
      record({*top}, {{touched_file(n), touched_text(n)}}, change_message(n));
    }
    if (kChanges == kSmallRelayVersions) fill_small_relay();
  }

  void record(std::vector<codec::Oid> parents,
              const std::vector<std::pair<int, std::string>>& files, std::string message) {
    auto id = bench::record_sealed_version(*workspace, tree, std::move(parents), files,
                                           std::move(message));
    if (!id) fail(id.error());
    top = *id;
  }

  // The smaller relay takes the history as it stands, through a push.
  void fill_small_relay() {
    small_relay = std::make_unique<ThreadRelay>(dir / "relay-small");
    push_to_relay(*workspace, small_relay->port());
    small_tree = tree;
    small_top = top;
  }

  void record_git() {
    const fs::path stream_path = dir / "history.fi";
    {
      std::ofstream stream(stream_path, std::ios::binary);
      for (int n = 0; n < kChanges; ++n) {
        fast_import_commit(stream, change_message(n), 1700000000 + n);
        if (n == 0) {
          for (int i = 0; i < kFiles; ++i) {
            fast_import_file(stream, file_path(i), file_text(static_cast<std::uint32_t>(i)));
          }
        } else {
          fast_import_file(stream, file_path(touched_file(n)), touched_text(n));
        }
      }
    }
    bench::git_fast_import(git, git_repo, stream_path);
    run_or_abort(git + " repack -adq");
    for (const auto& entry : fs::directory_iterator(git_repo / ".git" / "objects" / "pack")) {
      if (entry.path().extension() == ".pack") pack_bytes += entry.file_size();
    }
    std::fprintf(stderr, "relay_bench: git pack %.1f MB\n", static_cast<double>(pack_bytes) / 1e6);
  }

  // A new version over `parent` (the smaller relay's head or the history's top) holding `files`,
  // and the one bundle that carries it alone with those files' objects, signed. The version joins
  // the history in memory after every push of the whole history has been timed.
  std::string probe_body(bool small, const std::vector<std::pair<int, std::string>>& files,
                         std::uint64_t byte_limit) {
    codec::ManifestMap& probe_tree = small ? small_tree : tree;
    std::optional<codec::Oid>& parent = small ? small_top : top;
    auto id = bench::record_sealed_version(*workspace, probe_tree, {*parent}, files,
                                           fmt::format("probe {}", next_probe++));
    if (!id) fail(id.error());
    std::vector<codec::Oid> have{*parent};
    parent = *id;
    for (const codec::Oid& head : workspace->engine.graph_heads()) {
      if (head != *id) have.push_back(head);
    }
    std::vector<codec::Oid> wanted;
    for (const auto& [index, text] : files) {
      wanted.push_back(probe_tree.at(file_path(index)).address);
    }
    std::vector<codec::Bytes> bundles;
    auto built =
        core::build_bundles_for_heads_each(workspace->engine, have, wanted, core::kBatchObjectCount,
                                           byte_limit, {}, [&](codec::Bytes bundle) {
                                             bundles.push_back(std::move(bundle));
                                             return true;
                                           });
    if (!built || bundles.size() != 1) {
      fail(fmt::format("a probe built {} bundles, not one", built ? bundles.size() : 0));
    }
    const codec::IdentityKeypair& key = *workspace->keypair;
    return text_of(codec::build_envelope(key.public_key, key.sign(bundles[0]), bundles[0]));
  }

  // A root version of its own holding `files` (so any relay takes it), as one signed bundle.
  std::string root_body(const std::vector<std::pair<int, std::string>>& files,
                        std::uint64_t byte_limit) {
    codec::ManifestMap root_tree;
    auto id = bench::record_sealed_version(*workspace, root_tree, {}, files,
                                           fmt::format("root probe {}", next_probe++));
    if (!id) fail(id.error());
    std::vector<codec::Oid> have;
    for (const codec::Oid& head : workspace->engine.graph_heads()) {
      if (head != *id) have.push_back(head);
    }
    std::vector<codec::Oid> wanted;
    for (const auto& [path, entry] : root_tree) wanted.push_back(entry.address);
    std::vector<codec::Bytes> bundles;
    auto built =
        core::build_bundles_for_heads_each(workspace->engine, have, wanted, core::kBatchObjectCount,
                                           byte_limit, {}, [&](codec::Bytes bundle) {
                                             bundles.push_back(std::move(bundle));
                                             return true;
                                           });
    if (!built || bundles.size() != 1) fail("a root probe did not build as one bundle");
    const codec::IdentityKeypair& key = *workspace->keypair;
    return text_of(codec::build_envelope(key.public_key, key.sign(bundles[0]), bundles[0]));
  }
};

History& history() {
  static History the_history;
  return the_history;
}

void BM_RelayPush(benchmark::State& state) {
  History& h = history();
  bench::GitRace race;
  PushFigures figures;
  int round = 0;
  for (auto _ : state) {
    const fs::path relay_dir = h.dir / fmt::format("relay-push-{}", round);
    const std::string repo = fmt::format("push-{}.git", round++);
    h.git_server->fresh_bare(repo);
    const std::string git_push = h.git + fmt::format(" -c http.postBuffer={} push -q {} main",
                                                     1ull << 30, h.git_server->url(repo));
    const double varn_s = race.run(
        [&] {
          ThreadRelay relay(relay_dir);
          return seconds_of([&] { figures = push_to_relay(*h.workspace, relay.port()); });
        },
        git_push);
    state.SetIterationTime(varn_s);
    fs::remove_all(relay_dir);
    fs::remove_all(h.git_server->repos() / repo);
  }
  state.counters["vs_git"] = race.vs_git();
  state.counters["bundles"] = static_cast<double>(figures.bundles);
  state.counters["sent_MiB"] = static_cast<double>(figures.bytes) / kMiB;
  state.counters["objects"] = static_cast<double>(figures.wanted);
  state.counters["git_pack_MiB"] = static_cast<double>(h.pack_bytes) / kMiB;
  state.counters["changes"] = kChanges;
}
BENCHMARK(BM_RelayPush)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

struct CloneFigures {
  std::size_t fetches = 0;
  std::size_t bytes = 0;
  std::size_t changes = 0;
  std::size_t objects = 0;
};

// An empty reader's clone from the relay: the offer with no haves, then the wanted objects in
// batches of 32, declaring after the first batch every version received.
CloneFigures clone_from_relay(int port) {
  auto info = client_for(port)->Get("/info");
  if (!info || info->status != 200) fail("/info did not answer");
  const std::vector<codec::Oid> offered = address_list_or_fail(
      post_or_fail(port, "/offer", text_of(net::encode_address_list({}))), "/offer");
  CloneFigures figures;
  std::vector<codec::Oid> haves;
  for (std::size_t start = 0; start < offered.size(); start += core::kBatchObjectCount) {
    const std::size_t end = std::min(offered.size(), start + core::kBatchObjectCount);
    const std::span<const codec::Oid> batch(offered.data() + start, end - start);
    auto request = net::encode_fetch_request(haves, batch, 0);
    if (!request) fail("a fetch request did not encode");
    const std::string answer = post_or_fail(port, "/fetch", text_of(*request));
    auto bundle = codec::decode_bundle(codec::as_bytes(answer));
    if (!bundle) fail("a fetched bundle did not decode");
    ++figures.fetches;
    figures.bytes += answer.size();
    figures.changes += bundle->body.changes.size();
    figures.objects += bundle->body.objects.size();
    for (const codec::ChangeNode& change : bundle->body.changes) {
      haves.push_back(change.version_id);
    }
  }
  return figures;
}

void BM_RelayClone(benchmark::State& state) {
  History& h = history();
  bench::GitRace race;
  CloneFigures figures;
  const fs::path clone_dir = h.dir / "git-clone";
  const std::string git_clone = fmt::format(
      "git clone -q --bare {} {}", h.git_server->url("history.git"), shell_quoted(clone_dir));
  for (auto _ : state) {
    fs::remove_all(clone_dir);
    const double varn_s = race.run(
        [&] { return seconds_of([&] { figures = clone_from_relay(h.full_relay->port()); }); },
        git_clone);
    state.SetIterationTime(varn_s);
  }
  fs::remove_all(clone_dir);
  if (figures.changes != static_cast<std::size_t>(kChanges)) {
    state.SkipWithError("the clone did not receive every version");
  }
  state.counters["vs_git"] = race.vs_git();
  state.counters["fetches"] = static_cast<double>(figures.fetches);
  state.counters["received_MiB"] = static_cast<double>(figures.bytes) / kMiB;
  state.counters["objects"] = static_cast<double>(figures.objects);
  state.counters["changes"] = static_cast<double>(figures.changes);
}
BENCHMARK(BM_RelayClone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Argument 0: the smaller relay (1,000 versions); 1: the one holding the whole history.
void BM_RelayStow32(benchmark::State& state) {
  History& h = history();
  const bool small = state.range(0) == 0;
  const int port = small ? h.small_relay->port() : h.full_relay->port();
  int round = 0;
  std::size_t body_bytes = 0;
  auto stow_32 = [&] {
    std::vector<std::pair<int, std::string>> files;
    for (int k = 0; k < 32; ++k) {
      const int index = (round * 32 + k) * 31 % kFiles;
      files.emplace_back(index, file_text(static_cast<std::uint32_t>(1000000 + round * 32 + k)));
    }
    ++round;
    const std::string body = h.probe_body(small, files, core::kBatchByteLimit);
    body_bytes = body.size();
    return seconds_of([&] { post_or_fail(port, "/stow", body); });
  };
  // Untimed: a process remembers the extent of the one graph file it wrote last, and this one
  // serves two relays, so the first stow after the other relay's reads its graph file whole,
  // which a relay alone in its process never does after its load.
  stow_32();
  for (auto _ : state) state.SetIterationTime(stow_32());
  state.counters["relay_versions"] = small ? kSmallRelayVersions : kChanges;
  state.counters["body_KiB"] = static_cast<double>(body_bytes) / 1024.0;
}
BENCHMARK(BM_RelayStow32)
    ->DenseRange(0, 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// Latencies of one route's requests, in ms.
struct Latencies {
  std::vector<double> ms;
  double max() const { return ms.empty() ? 0 : *std::ranges::max_element(ms); }
  double quantile(double q) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    const auto at = static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1) + 0.5);
    return ms[std::min(at, ms.size() - 1)];
  }
};

// Loops one read route on its own connection until told to stop.
void read_loop(int port, bool info, const std::atomic<bool>& stop, Latencies& out) {
  auto client = client_for(port);
  while (!stop.load()) {
    const double seconds = seconds_of([&] {
      auto answer = info ? client->Get("/info") : client->Post("/haves", "", "x/y");
      if (!answer || answer->status != 200) fail(info ? "/info failed" : "/haves failed");
    });
    out.ms.push_back(seconds * 1000.0);
  }
}

// `/info` and `/haves` looped at rest for a while, then while each of three 60 MiB stows goes in.
void BM_RelayReadsDuringLargeStow(benchmark::State& state) {
  History& h = history();
  const int port = h.full_relay->port();
  Latencies rest_info, rest_haves, info, haves;
  auto sample = [&](Latencies& i, Latencies& v, auto&& during) {
    std::atomic<bool> stop{false};
    std::thread a([&] { read_loop(port, true, stop, i); });
    std::thread b([&] { read_loop(port, false, stop, v); });
    during();
    stop = true;
    a.join();
    b.join();
  };
  int round = 0;
  std::size_t body_bytes = 0;
  double alone_ms = 0;
  for (auto _ : state) {
    sample(rest_info, rest_haves, [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
    // 15 files of 4 MiB of random bytes: about 60 MiB sealed, in one bundle.
    std::vector<std::pair<int, std::string>> files;
    for (int k = 0; k < 15; ++k) {
      files.emplace_back(2000000 + round * 15 + k,
                         random_text(4 * kMiB, static_cast<std::uint64_t>(round * 15 + k)));
    }
    ++round;
    const std::string body = h.probe_body(false, files, net::kRelayBodyLimit - kMiB);
    body_bytes = body.size();
    double seconds = 0;
    sample(info, haves, [&] { seconds = seconds_of([&] { post_or_fail(port, "/stow", body); }); });
    state.SetIterationTime(seconds);
    // The same size again with nobody reading beside it.
    state.PauseTiming();
    files.clear();
    for (int k = 0; k < 15; ++k) {
      files.emplace_back(
          2500000 + round * 15 + k,
          random_text(4 * kMiB, static_cast<std::uint64_t>(500000 + round * 15 + k)));
    }
    const std::string alone = h.probe_body(false, files, net::kRelayBodyLimit - kMiB);
    alone_ms += 1000.0 * seconds_of([&] { post_or_fail(port, "/stow", alone); }) /
                static_cast<double>(state.max_iterations);
    state.ResumeTiming();
  }
  state.counters["body_MiB"] = static_cast<double>(body_bytes) / kMiB;
  state.counters["rest_info_p50_ms"] = rest_info.quantile(0.5);
  state.counters["rest_info_p99_ms"] = rest_info.quantile(0.99);
  state.counters["rest_haves_p50_ms"] = rest_haves.quantile(0.5);
  state.counters["rest_haves_p99_ms"] = rest_haves.quantile(0.99);
  state.counters["info_p50_ms"] = info.quantile(0.5);
  state.counters["info_p99_ms"] = info.quantile(0.99);
  state.counters["info_n"] = static_cast<double>(info.ms.size());
  state.counters["haves_p50_ms"] = haves.quantile(0.5);
  state.counters["haves_p99_ms"] = haves.quantile(0.99);
  state.counters["haves_n"] = static_cast<double>(haves.ms.size());
  state.counters["info_max_ms"] = info.max();
  state.counters["haves_max_ms"] = haves.max();
  state.counters["stow_alone_ms"] = alone_ms;
}
BENCHMARK(BM_RelayReadsDuringLargeStow)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The child's peak resident size so far, in MiB (VmHWM).
double peak_rss_mib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Posts every body to /stow at once through curl, each on its own connection; answers the
// statuses in order (0 for no answer).
std::vector<int> post_together(int port, const fs::path& dir,
                               const std::vector<std::string>& bodies) {
  std::string command;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const fs::path body = dir / fmt::format("body-{}", i);
    std::ofstream(body, std::ios::binary) << bodies[i];
    command += fmt::format(
        "curl -s -o /dev/null -w '%{{http_code}}' -H 'Content-Type: application/octet-stream' "
        "--data-binary @{} http://127.0.0.1:{}/stow > {} & ",
        shell_quoted(body), port, shell_quoted(dir / fmt::format("status-{}", i)));
  }
  run_or_abort(command + "wait");
  std::vector<int> statuses;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const std::string text = bench::read_file(dir / fmt::format("status-{}", i));
    statuses.push_back(text.empty() ? 0 : std::atoi(text.c_str()));
    fs::remove(dir / fmt::format("body-{}", i));
  }
  return statuses;
}

void BM_RelayPeakRss(benchmark::State& state) {
  History& h = history();
  // Eight valid sync bundles just under the limit: 15 files of 4 MiB and one of 3 MiB each.
  std::vector<std::string> signed_bodies;
  for (int b = 0; b < 8; ++b) {
    std::vector<std::pair<int, std::string>> files;
    for (int k = 0; k < 16; ++k) {
      files.emplace_back(
          3000000 + b * 16 + k,
          random_text((k == 15 ? 3 : 4) * kMiB, static_cast<std::uint64_t>(1000 + b * 16 + k)));
    }
    signed_bodies.push_back(h.root_body(files, net::kRelayBodyLimit));
  }
  const std::vector<std::string> unsigned_bodies(8, std::string(net::kRelayBodyLimit, 'x'));
  for (auto _ : state) {
    const fs::path dir = h.dir / "relay-rss";
    fs::remove_all(dir);
    ChildServer relay({VARN_BINARY, "serve", "--dir", dir.string(), "--addr", "127.0.0.1:0"},
                      "varn relay listening on ");
    const int port = std::stoi(relay.rest().substr(relay.rest().rfind(':') + 1));
    const double start_mib = peak_rss_mib(relay.pid());
    const fs::path bodies_dir = h.dir / "rss-bodies";
    fs::create_directories(bodies_dir);
    double seconds = seconds_of([&] {
      for (int status : post_together(port, bodies_dir, unsigned_bodies)) {
        if (status != 401) fail(fmt::format("an unsigned 64 MiB body answered {}", status));
      }
    });
    const double refused_mib = peak_rss_mib(relay.pid());
    seconds += seconds_of([&] {
      for (int status : post_together(port, bodies_dir, signed_bodies)) {
        if (status != 200) fail(fmt::format("a signed 64 MiB stow answered {}", status));
      }
    });
    const double stowed_mib = peak_rss_mib(relay.pid());
    state.SetIterationTime(seconds);
    state.counters["start_MiB"] = start_mib;
    state.counters["peak_refused_MiB"] = refused_mib;
    state.counters["peak_stowed_MiB"] = stowed_mib;
    std::size_t largest = 0;
    for (const std::string& body : signed_bodies) largest = std::max(largest, body.size());
    state.counters["body_MiB"] = static_cast<double>(largest) / kMiB;
  }
}
BENCHMARK(BM_RelayPeakRss)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
