// Reliability of the store's maintenance passes: a directory that cannot be listed, a graph that
// names an address the store does not hold, and verification and loss acceptance running beside
// a repack. Each asserts that nothing recorded is lost and that the pass either works or says
// what is wrong.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "varn-core/engine/collect.hpp"
#include "varn-core/engine/load.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/loose_objects.hpp"
#include "varn-core/store/loss_ledger.hpp"
#include "varn-core/store/pack.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-core/store/store_lock.hpp"
#include "varn-core/store/verify.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using codec::Oid;
using testing::TempDir;

constexpr uid_t kUnprivileged = 65534;
const std::string kReliabilityEmptyRecord("\x0e\0\0\0\0\0", 6);

std::string stored_text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

void age_by(const fs::path& path, std::chrono::seconds age) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// A store directory made by hand: objects sealed here and filed loose or packed, and a graph
// file of one version per named address.
struct HeldStore {
  TempDir tmp;
  fs::path store = tmp / ".varn";
  fs::path objects = store / "objects";
  std::map<Oid, codec::SealedObject> sealed;

  HeldStore() {
    testing::write_bytes(store / "identity", "me");
    testing::write_bytes(store / "keyring", kReliabilityEmptyRecord);
    fs::create_directories(objects);
    name_in_graph({});
  }

  Oid seal(std::uint8_t bucket, const std::string& text) {
    auto [address, object] = testing::sealed_in_bucket(bucket, text);
    sealed.emplace(address, std::move(object));
    return address;
  }
  // Written a day ago, so the age rule spares none of them.
  void put_loose(const Oid& address) const {
    const fs::path path = loose_object_path(objects, address);
    testing::write_bytes(path, stored_text(*codec::encode_stored_object(sealed.at(address))));
    age_by(path, std::chrono::hours(24));
  }
  void put_packed(std::uint8_t bucket, const std::vector<Oid>& addresses) const {
    std::map<Oid, codec::SealedObject> content;
    for (const Oid& address : addresses) content.emplace(address, sealed.at(address));
    ASSERT_TRUE(write_pack(objects, bucket, content));
  }
  static Bytes graph_of(const std::vector<Oid>& named) {
    std::vector<ChangeNode> nodes;
    for (std::size_t i = 0; i < named.size(); ++i) {
      nodes.push_back(testing::node(testing::oid(0xe0, static_cast<std::uint8_t>(i)), {},
                                    "change " + std::to_string(i),
                                    {{"f" + std::to_string(i), named[i]}}));
    }
    std::vector<const ChangeNode*> refs;
    for (const ChangeNode& node : nodes) refs.push_back(&node);
    return encode_graph_file(refs);
  }
  void name_in_graph(const std::vector<Oid>& named) const {
    testing::write_bytes(store / "graph", stored_text(graph_of(named)));
  }
};

// Every regular file under the directory with its bytes, but the lock's side file, which taking
// the lock may create.
std::map<std::string, std::string> reliability_file_bytes(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().filename() == "store.lock.guard") continue;
    out.emplace(fs::relative(entry.path(), dir).string(), testing::read_bytes(entry.path()));
  }
  return out;
}

struct ReliabilityAnswer {
  std::optional<std::string> skipped;
  std::string text;
};

struct ReliabilityChild {
  pid_t pid = -1;
  int answer_fd = -1;
};

// Starts `body` in a child process; its text comes back through finish_reliability_child. With
// `unprivileged` and when this test runs as root, the child first becomes an ordinary user, for
// whom a directory's mode bits hold; the caller has given that user the files.
ReliabilityChild start_reliability_child(const std::function<std::string()>& body,
                                         bool unprivileged) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string text;
    if (unprivileged && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivileged) != 0 ||
         ::setuid(kUnprivileged) != 0)) {
      text = std::string("\x01") + "cannot drop privileges: " + std::strerror(errno);
    } else {
      text = body();
    }
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

ReliabilityAnswer finish_reliability_child(const ReliabilityChild& child) {
  if (child.pid < 0) return {"the child could not be started", {}};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(child.answer_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(child.answer_fd);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  if (!WIFEXITED(status)) text += "\nthe child did not exit normally";
  if (!text.empty() && text.front() == '\x01') return {text.substr(1), {}};
  return {std::nullopt, text};
}

ReliabilityAnswer run_reliability_child(const std::function<std::string()>& body,
                                        bool unprivileged) {
  return finish_reliability_child(start_reliability_child(body, unprivileged));
}

void give_to_unprivileged(const fs::path& root) {
  if (::geteuid() != 0) return;
  ASSERT_EQ(::lchown(root.c_str(), kUnprivileged, kUnprivileged), 0);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kUnprivileged, kUnprivileged), 0);
  }
}

// One maintenance pass over the store, answered as "ok" or the error users would read.
using MaintenancePass = std::function<std::string(const fs::path& store)>;

MaintenancePass collection_pass(bool dry_run, bool pack) {
  return [=](const fs::path& store) -> std::string {
    auto engine = load_engine_at(store);
    if (!engine) return codec::codec_error_display(engine.error());
    auto report = gc_collect(*engine, store, dry_run, pack);
    return report ? "ok" : codec::codec_error_display(report.error());
  };
}

const std::vector<std::pair<std::string, MaintenancePass>>& every_maintenance_pass() {
  static const std::vector<std::pair<std::string, MaintenancePass>> passes = {
      {"gc", collection_pass(false, false)},
      {"gc --dry-run", collection_pass(true, false)},
      {"gc --pack", collection_pass(false, true)},
      {"gc --pack --dry-run", collection_pass(true, true)},
      {"census",
       [](const fs::path& store) -> std::string {
         auto engine = load_engine_at(store);
         if (!engine) return codec::codec_error_display(engine.error());
         auto census = open_store_summary(*engine, store);
         return census ? "ok" : codec::codec_error_display(census.error());
       }},
      {"verify",
       [](const fs::path& store) -> std::string {
         auto report = verify_repository(store);
         return report ? "ok" : codec::codec_error_display(report.error());
       }},
      {"verify --accept-loss",
       [](const fs::path& store) -> std::string {
         auto report = accept_losses(store);
         if (report) return "ok";
         if (const auto* codec = std::get_if<codec::CodecError>(&report.error().cause)) {
           return codec::codec_error_display(*codec);
         }
         return "write failed";
       }},
  };
  return passes;
}

// A directory of the store that cannot be listed is not an empty one, nor is a lane whose registry
// entry cannot be read an absent lane: every pass that decides what the store holds fails, naming
// what it could not read, and nothing is deleted, repacked or recorded as lost.
TEST(StoreReliability, AnUnlistableDirectoryStopsEveryPassAndChangesNothing) {
  struct Unreadable {
    std::string target;
    mode_t mode;  // taken away: a directory keeps only its search and write bits
    mode_t restored;
  };
  for (const Unreadable& unreadable : std::vector<Unreadable>{{"objects/pack", 0333, 0755},
                                                              {"objects", 0333, 0755},
                                                              {"lanes", 0333, 0755},
                                                              {"lanes/l1/path", 0, 0644}}) {
    const std::string& target = unreadable.target;
    SCOPED_TRACE(target);
    HeldStore held;
    const Oid loose = held.seal(0x11, "loose");
    const Oid packed = held.seal(0x44, "packed");
    const Oid unreferenced = held.seal(0x22, "unreferenced");
    const Oid in_lane = held.seal(0x55, "named only by a lane");
    held.put_loose(loose);
    held.put_loose(unreferenced);
    held.put_loose(in_lane);
    held.put_packed(0x44, {packed});
    held.name_in_graph({loose, packed});
    const fs::path lane = held.tmp / "lane";
    testing::write_bytes(held.store / "lanes/l1/path", lane.string());
    testing::write_bytes(lane / ".varn/working-change",
                         stored_text(HeldStore::graph_of({in_lane})));
    give_to_unprivileged(held.tmp.path());
    const auto before = reliability_file_bytes(held.tmp.path());
    const fs::path dir = held.store / target;

    ASSERT_EQ(::chmod(dir.c_str(), unreadable.mode), 0);
    std::string expected;
    const ReliabilityAnswer answer = run_reliability_child(
        [&] {
          std::string text;
          for (const auto& [name, pass] : every_maintenance_pass())
            text += name + ": " + pass(held.store) + "\n";
          return text;
        },
        true);
    ASSERT_EQ(::chmod(dir.c_str(), unreadable.restored), 0);
    if (answer.skipped) GTEST_SKIP() << *answer.skipped;

    for (const auto& [name, pass] : every_maintenance_pass()) {
      expected += name + ": backend error: ";
      expected += target == "lanes/l1/path"
                      ? "read lane 'l1' registry entry " + dir.string() +
                            ": Permission denied — a lane whose entry cannot be read may still "
                            "name objects, so nothing is decided without it. Make the file "
                            "readable (check its owner and mode) and run the command again\n"
                      : "cannot list " + dir.string() +
                            ": Permission denied — a directory that cannot be read is not an "
                            "empty one. Make it a readable directory (check its owner and mode) "
                            "and run the "
                            "command again\n";
    }
    EXPECT_EQ(answer.text, expected);
    EXPECT_EQ(reliability_file_bytes(held.tmp.path()), before);
    EXPECT_FALSE(fs::exists(held.store / "store.lock"));
  }
}

// The keep set of a graph with one flipped bit names an address nobody stored, and lacks the one
// the change really names. A collection refuses rather than prune the real object.
TEST(StoreReliability, ACollectionRefusesWhileTheGraphNamesAnAbsentAddress) {
  HeldStore held;
  const Oid real = held.seal(0x11, "named");
  const Oid packed = held.seal(0x44, "packed");
  held.put_loose(real);
  held.put_packed(0x44, {packed});
  Bytes graph = HeldStore::graph_of({real, packed});
  const auto at = std::search(graph.begin(), graph.end(), real.begin(), real.end());
  ASSERT_NE(at, graph.end());
  at[31] ^= 0x01;
  Oid flipped = real;
  flipped[31] ^= 0x01;
  testing::write_bytes(held.store / "graph", stored_text(graph));
  const auto before = reliability_file_bytes(held.tmp.path());

  for (const bool pack : {false, true}) {
    for (const bool dry_run : {false, true}) {
      SCOPED_TRACE(std::string(pack ? "pack" : "plain") + (dry_run ? " dry run" : ""));
      EXPECT_EQ(collection_pass(dry_run, pack)(held.store),
                std::string("backend error: refusing to ") + (pack ? "repack" : "collect garbage") +
                    ": 1 object(s) this store's changes name are not in it (the first is " +
                    codec::hex_encode(flipped) +
                    "), so its graph or a working change may be damaged, and a collection now "
                    "could delete objects they really name. Nothing was deleted. Run `varn "
                    "verify` to see what is missing and which changes name it, then restore the "
                    "graph (from a backup or another copy of this repository) or the missing "
                    "objects, and run gc again. Accepting the loss with `varn verify "
                    "--accept-loss` lets gc prune every object the damaged graph no longer "
                    "names");
    }
  }
  EXPECT_EQ(reliability_file_bytes(held.tmp.path()), before);
  EXPECT_FALSE(fs::exists(held.store / "store.lock"));

  // The refusal points at what verify reports; an accepted loss is an answer the collection
  // takes.
  auto report = verify_repository(held.store);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->missing.size(), 1U);
  EXPECT_EQ(report->missing[0].address, flipped);
  ASSERT_TRUE(accept_losses(held.store));
  EXPECT_EQ(collection_pass(true, true)(held.store), "ok");
}

// A bucket's pack named in upper case is still that bucket's pack: the repack folds it into the
// lower-case one it writes instead of leaving it beside it, or writing over a pack it never read.
TEST(StoreReliability, ARepackCarriesForwardEveryPackOfItsBucket) {
  HeldStore held;
  const Oid upper = held.seal(0xab, "in the upper-case pack");
  const Oid lower = held.seal(0xab, "in the lower-case pack");
  const Oid loose = held.seal(0xab, "loose");
  held.put_packed(0xab, {upper});
  fs::rename(pack_path(held.objects, 0xab), pack_dir(held.objects) / "AB");
  held.put_packed(0xab, {lower});
  held.put_loose(loose);
  held.name_in_graph({upper, lower, loose});

  EXPECT_EQ(collection_pass(false, true)(held.store), "ok");
  EXPECT_FALSE(fs::exists(pack_dir(held.objects) / "AB"));
  auto pack = read_pack(pack_path(held.objects, 0xab), 0xab);
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->entries.size(), 3U);
  auto report = verify_repository(held.store);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->missing.empty());
  EXPECT_TRUE(report->corrupt.empty());
  EXPECT_EQ(report->ok_count, 3U);
}

// A store racing a repack: objects spread over many buckets, some loose and some already packed
// in the same buckets, so the repack replaces packs and deletes loose files while the other pass
// reads.
struct RacedStore {
  HeldStore held;
  std::vector<Oid> loose;
  std::map<std::uint8_t, std::vector<Oid>> packed;

  RacedStore() {
    for (int i = 0; i < 48; ++i) {
      const auto bucket = static_cast<std::uint8_t>(i * 5);
      loose.push_back(held.seal(bucket, "loose " + std::to_string(i)));
      packed[bucket].push_back(held.seal(bucket, "packed " + std::to_string(i)));
    }
  }
  std::vector<Oid> all() const {
    std::vector<Oid> out = loose;
    for (const auto& [_, addresses] : packed)
      out.insert(out.end(), addresses.begin(), addresses.end());
    return out;
  }
  // Back to the state before a repack.
  void reset() const {
    fs::remove_all(held.objects);
    fs::remove(held.store / "lost");
    for (const Oid& address : loose) held.put_loose(address);
    for (const auto& [bucket, addresses] : packed) held.put_packed(bucket, addresses);
  }
};

// Runs `first` and `second` in two processes released at the same moment; answers their texts.
std::pair<std::string, std::string> race_processes(const std::function<std::string()>& first,
                                                   const std::function<std::string()>& second) {
  int go[2];
  EXPECT_EQ(::pipe(go), 0);
  // Each child waits until every write end of the pipe is closed: its own, the other child's and
  // this process's.
  const auto after_go = [&go](const std::function<std::string()>& body) {
    return [&go, body] {
      ::close(go[1]);
      char byte = 0;
      while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
      }
      return body();
    };
  };
  const ReliabilityChild a = start_reliability_child(after_go(first), false);
  const ReliabilityChild b = start_reliability_child(after_go(second), false);
  ::close(go[1]);
  ::close(go[0]);
  std::pair<std::string, std::string> texts{finish_reliability_child(a).text,
                                            finish_reliability_child(b).text};
  return texts;
}

TEST(StoreReliability, VerifyBesideARepackNeverCallsAHeldObjectMissingOrCorrupt) {
  RacedStore raced;
  const std::vector<Oid> all = raced.all();
  raced.held.name_in_graph(all);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    raced.reset();
    const fs::path store = raced.held.store;
    auto [gc, verified] =
        race_processes([&] { return collection_pass(false, true)(store); },
                       [&] {
                         std::string text;
                         for (int i = 0; i < 6; ++i) {
                           auto report = verify_repository(store);
                           if (!report) return codec::codec_error_display(report.error());
                           if (!report->missing.empty() || !report->corrupt.empty() ||
                               report->ok_count != all.size()) {
                             return "missing " + std::to_string(report->missing.size()) +
                                    ", corrupt " + std::to_string(report->corrupt.size()) +
                                    ", ok " + std::to_string(report->ok_count);
                           }
                         }
                         return std::string("ok");
                       });
    EXPECT_EQ(gc, "ok");
    EXPECT_EQ(verified, "ok");
  }
  auto after = verify_repository(raced.held.store);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->ok_count, all.size());
}

// Every object the graph names is held; a verification that saw one in neither place while it
// moved into a pack must not record it as lost.
TEST(StoreReliability, AcceptingLossesBesideARepackRecordsNothingThatIsHeld) {
  RacedStore raced;
  raced.held.name_in_graph(raced.all());
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    raced.reset();
    const fs::path store = raced.held.store;
    auto [gc, accepted] = race_processes([&] { return collection_pass(false, true)(store); },
                                         [&] {
                                           std::string text;
                                           for (int i = 0; i < 6; ++i) {
                                             auto report = accept_losses(store);
                                             if (!report) return std::string("accept failed");
                                             for (const MissingObject& missing : report->missing) {
                                               text += codec::hex_encode(missing.address) + "\n";
                                             }
                                           }
                                           return text;
                                         });
    EXPECT_EQ(gc, "ok");
    EXPECT_EQ(accepted, "");
    EXPECT_FALSE(fs::exists(store / "lost"));
  }
}

// Under the lock the ledger takes only what is still absent. Another process holds the lock while
// the verification finds two addresses absent, and files one of them before it lets go: only the
// other is recorded. (Should the verification come late and see the object already filed, the
// outcome is the same.)
TEST(StoreReliability, AcceptingLossesRecordsOnlyWhatIsStillAbsentUnderTheLock) {
  HeldStore held;
  const Oid arriving = held.seal(0x11, "arriving");
  const Oid gone = testing::oid(0x99, 0x01);
  held.name_in_graph({arriving, gone});
  const StoreLayout layout = StoreLayout::primary(held.store);

  int locked[2];
  int release[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(release), 0);
  const ReliabilityChild holder = start_reliability_child(
      [&] {
        ::close(locked[0]);
        ::close(release[1]);
        auto lock = acquire_store_lock(layout);
        if (!lock) return std::string("lock failed");
        (void)::write(locked[1], "l", 1);
        char byte = 0;
        while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
        }
        held.put_loose(arriving);
        lock->release();
        return std::string("ok");
      },
      false);
  ::close(locked[1]);
  ::close(release[0]);
  char byte = 0;
  ASSERT_EQ(::read(locked[0], &byte, 1), 1);
  const ReliabilityChild accepting = start_reliability_child(
      [&] {
        // Only the parent may keep the holder waiting.
        ::close(release[1]);
        auto report = accept_losses(held.store);
        if (!report) return std::string("accept failed");
        std::string text;
        for (const MissingObject& missing : report->missing) {
          text += codec::hex_encode(missing.address) + "\n";
        }
        return text;
      },
      false);
  // Time for the verification to finish and wait on the lock; the outcome does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::close(release[1]);
  ::close(locked[0]);
  EXPECT_EQ(finish_reliability_child(holder).text, "ok");
  EXPECT_EQ(finish_reliability_child(accepting).text, codec::hex_encode(gone) + "\n");
  auto lost = load_lost(layout);
  ASSERT_TRUE(lost);
  EXPECT_EQ(*lost, std::set<Oid>{gone});
}

// A census beside a repack: a loose object that moves into a pack while the store is counted is
// counted in one place or the other, its vanished loose file is no error, and no held object
// reads as absent.
TEST(StoreReliability, ACensusBesideARepackCountsEveryHeldObject) {
  RacedStore raced;
  const std::vector<Oid> all = raced.all();
  const std::set<Oid> keep(all.begin(), all.end());
  raced.held.name_in_graph(all);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    raced.reset();
    const fs::path store = raced.held.store;
    auto [gc, counted] = race_processes([&] { return collection_pass(false, true)(store); },
                                        [&] {
                                          const StoreLayout layout = StoreLayout::primary(store);
                                          for (int i = 0; i < 6; ++i) {
                                            auto totals = count_store_objects(layout);
                                            if (!totals)
                                              return codec::codec_error_display(totals.error());
                                            if (totals->objects < all.size()) {
                                              return "counted " + std::to_string(totals->objects);
                                            }
                                            auto absent = kept_but_absent(layout, keep);
                                            if (!absent)
                                              return codec::codec_error_display(absent.error());
                                            if (!absent->empty())
                                              return "absent " + codec::hex_encode(absent->front());
                                          }
                                          return std::string("ok");
                                        });
    EXPECT_EQ(gc, "ok");
    EXPECT_EQ(counted, "ok");
  }
}

}  // namespace
}  // namespace varn::core
