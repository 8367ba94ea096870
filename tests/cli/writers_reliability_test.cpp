// Many copies of a verb that rewrites a whole file, run at once: `config set` (both scopes),
// `peer add` and `peer remove`, `id rotate`. Each reads the file, changes it and writes it back;
// every change must survive the others, a removed peer must stay removed, and `.varn/id` and
// `.varn/id.pub` must always hold one key.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/harness.hpp"
#include "varn-identity/key_files.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPeerKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIP+cRpHFfB3WvfxHRc0O41d7KHUG9bPevWvdUnPOj9cB";

// Starts every command at once, one thread each, and answers their results in command order.
std::vector<Result> run_at_once(const Session& s,
                                const std::vector<std::vector<std::string>>& commands) {
  std::vector<Result> results(commands.size());
  std::vector<std::thread> runners;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    runners.emplace_back([&, i] { results[i] = s.run(commands[i]); });
  }
  for (std::thread& t : runners) t.join();
  return results;
}

void expect_all_succeeded(const std::vector<Result>& results) {
  for (const Result& r : results) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

// The public key `.varn/id` holds and the one the `id.pub` beside it names (by suffix: "" for the
// current pair, ".rotated-<stamp>" for an archived one) must be one key.
void expect_one_key(const fs::path& store, const std::string& private_name,
                    const std::string& public_name) {
  auto keypair = identity::read_plain_private_key(store / private_name);
  ASSERT_TRUE(keypair.has_value()) << private_name;
  std::ifstream in(store / public_name);
  const std::string line((std::istreambuf_iterator<char>(in)), {});
  auto public_key = identity::parse_id_pub_key(line);
  ASSERT_TRUE(public_key.has_value()) << public_name << ": " << line;
  EXPECT_EQ(keypair->public_key, *public_key) << private_name << " vs " << public_name;
}

TEST(WritersReliability, ConcurrentConfigSetsKeepEveryKeyInBothScopes) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  constexpr int kWriters = 24;
  for (const std::string scope : {"--global", "--local"}) {
    SCOPED_TRACE(scope);
    std::vector<std::vector<std::string>> commands;
    for (int i = 0; i < kWriters; ++i) {
      commands.push_back({"config", "set", scope, "key" + std::to_string(i), std::to_string(i)});
    }
    expect_all_succeeded(run_at_once(s, commands));
    const Result listed = s.run({"config", "list", scope});
    ASSERT_EQ(listed.status, 0) << listed.err;
    for (int i = 0; i < kWriters; ++i) {
      const std::string row = "key" + std::to_string(i) + " = " + std::to_string(i) + "\n";
      EXPECT_NE(listed.out.find(row), std::string::npos) << row << listed.out;
    }
  }
  // The global file's writers leave their lock file beside it, and nothing else (the telemetry
  // spool, where every verb logs its word, is a folder of its own).
  const fs::path global_dir = s.home().parent_path() / "config" / "varn";
  EXPECT_TRUE(fs::is_regular_file(global_dir / "config.lock"));
  for (const auto& entry : fs::directory_iterator(global_dir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "config" || name == "config.lock" ||
                (name == "telemetry" && entry.is_directory()))
        << name;
  }
}

TEST(WritersReliability, ConcurrentPeerAddsKeepEveryPeer) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  constexpr int kWriters = 24;
  std::vector<std::vector<std::string>> commands;
  std::string want;
  for (int i = 0; i < kWriters; ++i) {
    const std::string name = "peer" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    commands.push_back({"peer", "add", name, std::string(kPeerKey)});
    want += name + " = " + std::string(kPeerKey) + "\n";
  }
  expect_all_succeeded(run_at_once(s, commands));
  EXPECT_EQ(s.read_file(".varn/peers"), want);
}

TEST(WritersReliability, APeerRemovedWhileAnotherIsAddedStaysRemoved) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  constexpr int kRounds = 12;
  std::string want;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(s.run({"peer", "add", "victim", std::string(kPeerKey)}).status, 0);
    const std::string added = "added" + std::string(round < 10 ? "0" : "") + std::to_string(round);
    expect_all_succeeded(run_at_once(
        s, {{"peer", "remove", "victim"}, {"peer", "add", added, std::string(kPeerKey)}}));
    want += added + " = " + std::string(kPeerKey) + "\n";
    ASSERT_EQ(s.read_file(".varn/peers"), want);
  }
}

// The public key a key file holds, private or public.
codec::PublicKey key_in(const fs::path& file) {
  if (auto keypair = identity::read_plain_private_key(file)) return keypair->public_key;
  std::ifstream in(file);
  const std::string line((std::istreambuf_iterator<char>(in)), {});
  auto public_key = identity::parse_id_pub_key(line);
  EXPECT_TRUE(public_key.has_value()) << file;
  return public_key.value_or(codec::PublicKey{});
}

TEST(WritersReliability, ConcurrentRotationsLeaveEveryPairOneKey) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  const fs::path store = s.work() / ".varn";
  constexpr int kRounds = 4;
  constexpr int kRotations = 4;
  // Every key the store ever held as its current one: the first, and each rotation's new key.
  std::set<codec::PublicKey> held{key_in(store / "id")};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::vector<Result> results =
        run_at_once(s, std::vector<std::vector<std::string>>(kRotations, {"id", "rotate", "wave"}));
    for (const Result& r : results) {
      // Each rotation waits for the one before it and rotates the key that one left: none sees
      // the store without a key, and none is told to copy an archived key back.
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string prefix = "  new public key: ";
      const auto at = r.out.find(prefix);
      ASSERT_NE(at, std::string::npos) << r.out;
      const auto start = at + prefix.size();
      const std::string line = r.out.substr(start, r.out.find('\n', start) - start);
      auto key = identity::parse_id_pub_key(line);
      ASSERT_TRUE(key.has_value()) << line;
      EXPECT_TRUE(held.insert(*key).second) << "two rotations reported one new key: " << line;
    }
    expect_one_key(store, "id", "id.pub");
  }
  constexpr int kRotated = kRounds * kRotations;
  // The archives are the keys that stood before the current one, each archived once.
  const codec::PublicKey current = key_in(store / "id");
  std::set<codec::PublicKey> archived;
  for (const auto& entry : fs::directory_iterator(store)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("id.rotated-")) continue;
    expect_one_key(store, name, "id.pub." + name.substr(3));
    const codec::PublicKey key = key_in(entry.path());
    EXPECT_NE(key, current) << name;
    EXPECT_TRUE(held.contains(key)) << name;
    EXPECT_TRUE(archived.insert(key).second) << name << " archives a key another archive holds";
  }
  EXPECT_EQ(archived.size(), static_cast<std::size_t>(kRotated));
  EXPECT_EQ(held.size(), static_cast<std::size_t>(kRotated) + 1);
}

}  // namespace
}  // namespace varn::test
