// `id rotate`: a new keypair, the old one archived, and the re-grant wave that hands this
// identity's grants to the new key as bundle files.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/store_fixture.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/store/grant_audit.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// Expiry times in these tests are set relative to this value, so it has to agree with the clock
// the command sees, or live grants would count as lapsed and the reverse.
constexpr std::uint64_t kNow = 1767323045;  // the session's clock

// Passes the size explicitly, so zero bytes inside encoded data are kept.
std::string text_of(const codec::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Returns the rest of the line after the first match, without its newline, or an empty string if
// the prefix is missing. On a last line without a newline the oversized count is cut at the end of
// the text by `substr`.
std::string line_after(const std::string& text, std::string_view prefix) {
  const auto at = text.find(prefix);
  if (at == std::string::npos) return {};
  const auto start = at + prefix.size();
  return text.substr(start, text.find('\n', start) - start);
}

// Looks at the top level of the store only. The prefix does not match the archived public key,
// whose name begins "id.pub.rotated-", so each result is a private key. Directory order is
// unspecified, so callers use just the number of entries.
std::vector<std::string> rotated_private_keys(const fs::path& store) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(store)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("id.rotated-")) out.push_back(name);
  }
  return out;
}

TEST(IdRotate, WithNoGrantsWritesNoBundleAndCreatesNoDirectory) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  const std::string old_pub = s.read_file(".varn/id.pub");

  const Result rotated = s.run({"id", "rotate", "wave/here"});
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  EXPECT_TRUE(rotated.out.starts_with("rotated identity keypair for alice\n"));
  EXPECT_NE(rotated.out.find("  re-grant wave: nothing to re-issue (no live grants held by this "
                             "identity)\n"),
            std::string::npos);
  // With no grants at all, the lines about skipped grants must be left out rather than printed
  // with a zero.
  EXPECT_EQ(rotated.out.find("skipped"), std::string::npos);
  // Checks the parent of the requested wave/here, which shows that not even the first missing
  // directory was made.
  EXPECT_FALSE(fs::exists(s.work() / "wave"));

  const std::string new_pub = s.read_file(".varn/id.pub");
  EXPECT_NE(new_pub, old_pub);
  // The key file ends its key with a newline that `line_after` strips, so only its first line is
  // compared.
  EXPECT_EQ(line_after(rotated.out, "  new public key: "), new_pub.substr(0, new_pub.find('\n')));
  // The old public key must survive unchanged under a name that carries the clock value.
  EXPECT_EQ(s.read_file(".varn/id.pub.rotated-" + std::string(kFixedClock)), old_pub);
  EXPECT_EQ(rotated_private_keys(s.work() / ".varn").size(), 1u);
  EXPECT_EQ(s.run({"whoami", "--pubkey"}).out, new_pub);
}

// Grants put on record by hand, the way a repository holds them after receiving them: the sealed
// objects, their keys in the keyring and rows under the identity's name in the audit trail.
struct Received {
  codec::Oid address;
  std::optional<std::uint64_t> expires_at;
};

// Call `grant` as often as needed and then `write` once: objects reach the disk immediately, but
// keys and audit rows are collected in memory and stay out of the store until `write`.
class GrantsOnRecord {
 public:
  explicit GrantsOnRecord(fs::path store) : store_(std::move(store)) {}

  // An empty `expires_at` means the grant does not expire. With `keep_object` false the key and
  // the audit row are still recorded, but no object file is written. The returned address lets a
  // test work out the bundle's file name and look up its key.
  codec::Oid grant(std::string_view text, std::string grantee,
                   std::optional<std::uint64_t> expires_at, bool keep_object = true) {
    auto sealed = codec::seal_object(codec::as_bytes(text), codec::Visibility::internal());
    if (keep_object) {
      const codec::Bytes bytes = *codec::encode_stored_object(sealed->object);
      write_raw(core::loose_object_path(store_ / "objects", sealed->address), text_of(bytes));
    }
    keyring_.emplace(sealed->address, sealed->key);
    core::manifest_record_grant(
        trail_, sealed->address,
        core::GrantAuditRow{std::move(grantee), {}, {}, kNow - 1000, expires_at});
    return sealed->address;
  }

  // Encodes the complete keyring and audit trail, so it has to come after the last `grant` and
  // before the rotation that reads them.
  void write() const {
    write_raw(store_ / "keyring", text_of(core::encode_keyring(keyring_)));
    write_raw(store_ / "manifest", text_of(core::encode_custody_manifest(trail_)));
  }

  // Lets a test compare the key inside a bundle with the one originally recorded.
  const core::PlainKeyring& keyring() const { return keyring_; }

 private:
  fs::path store_;
  core::PlainKeyring keyring_;
  core::GrantAuditTrail trail_;
};

// Mirrors the naming of bundle files: the first 4 bytes of the address as 8 hex digits, plus a
// counter from the second file on. An address starting 01 23 45 67 gives regrant-01234567.bundle,
// and with `n` = 2 regrant-01234567-2.bundle.
std::string regrant_name(const codec::Oid& address, int n = 1) {
  const std::string hex = codec::hex_encode(std::span(address.data(), 4));
  return n == 1 ? "regrant-" + hex + ".bundle"
                : "regrant-" + hex + "-" + std::to_string(n) + ".bundle";
}

// Records five grants of which only `forever` and `until` can be re-issued; the others are
// expired, lack their object or belong to someone else.
TEST(IdRotate, ReissuesLiveGrantsAsBundleFilesAndNeverOverwritesOne) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  GrantsOnRecord record(s.work() / ".varn");
  const codec::Oid forever = record.grant("kept forever", "alice", std::nullopt);
  const codec::Oid until = record.grant("kept a while", "alice", kNow + 3600);
  // Expires exactly at the current time, which pins the boundary: a grant is already lapsed at its
  // expiry second, not one second later.
  record.grant("lapsed", "alice", kNow);
  record.grant("object gone", "alice", std::nullopt, false);
  record.grant("bob's", "bob", std::nullopt);
  record.write();
  // The bundles carry keys in the clear: the tree's captures must leave them alone.
  s.write_file(".varnignore", "out/\ndeep/\n");
  // A file of an earlier wave, already at the name the first bundle would take.
  s.write_file("out/" + regrant_name(forever), "earlier wave");

  const Result rotated = s.run({"id", "rotate", "out"});
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  EXPECT_NE(rotated.out.find("  re-grant wave: 2 bundle(s), skip-expired honored (#20):\n"),
            std::string::npos)
      << rotated.out;
  // The plain name is taken by the earlier file, so this bundle moves on to the "-2" name. The
  // newline right after the name also shows that no expiry note follows a grant without one.
  EXPECT_NE(rotated.out.find("    out/" + regrant_name(forever, 2) + "\n"), std::string::npos);
  EXPECT_NE(rotated.out.find("    out/" + regrant_name(until) + "  (original grant expires at " +
                             std::to_string(kNow + 3600) + ")\n"),
            std::string::npos);
  EXPECT_NE(rotated.out.find("  skipped 1 expired grant(s) — rotation never revives a lapsed "
                             "grant\n"),
            std::string::npos);
  EXPECT_NE(rotated.out.find("  skipped 1 grant(s) whose key this repo does not hold\n"),
            std::string::npos);

  // The earlier file must be left as it was, not replaced by the new bundle.
  EXPECT_EQ(s.read_file("out/" + regrant_name(forever)), "earlier wave");
  std::map<std::string, codec::Oid> expected{{regrant_name(forever, 2), forever},
                                             {regrant_name(until), until}};
  for (const auto& [name, address] : expected) {
    const fs::path path = s.work() / "out" / name;
    // Masks out everything but the permission bits and asks for exactly owner read and write,
    // because the bundle holds a content key in the clear and no other user may read it.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::string bytes = s.read_file("out/" + name);
    auto bundle = codec::decode_bundle(codec::as_bytes(bytes));
    ASSERT_TRUE(bundle.has_value()) << name;
    EXPECT_EQ(bundle->kind(), codec::BundleKind::TargetedGrant);
    EXPECT_EQ(std::get<codec::TargetedGrant>(bundle->fields).grantee, "alice");
    // Compares the whole map, so a bundle that also carried the key of another grant would fail.
    EXPECT_EQ(
        bundle->body.keys,
        (std::map<codec::Oid, codec::crypto::ContentKey>{{address, record.keyring().at(address)}}));
    ASSERT_EQ(bundle->body.objects.size(), 1u);
    EXPECT_TRUE(bundle->body.objects.contains(address));
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(s.work() / "out")) ++files;
  // One earlier file and two new bundles; a bundle for any of the three skipped grants would raise
  // the count.
  EXPECT_EQ(files, 3u);

  // The grants stay on record for the new key, so a second rotation re-issues them again, into a
  // folder it creates with its missing parents.
  const Result again = s.run({"id", "rotate", "deep/er"});
  ASSERT_EQ(again.status, 0) << again.err;
  // The folder is new, so both bundles get their plain names, without a counter.
  EXPECT_TRUE(fs::exists(s.work() / "deep/er" / regrant_name(forever)));
  EXPECT_TRUE(fs::exists(s.work() / "deep/er" / regrant_name(until)));
  // One archive per rotation: a second rotation that replaced the first archived key would leave
  // only one.
  EXPECT_EQ(rotated_private_keys(s.work() / ".varn").size(), 2u);
}

TEST(IdRotate, AFolderThatCannotBeMadeEndsTheRotationBeforeTheKeyChanges) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  GrantsOnRecord record(s.work() / ".varn");
  // A live grant is needed here, because a rotation with nothing to re-issue does not create a
  // folder and would not meet the obstacle.
  record.grant("kept", "alice", std::nullopt);
  record.write();
  s.write_file(".varnignore", "taken/\n");
  // A regular file named taken makes taken/wave impossible to create. The ignore rule above keeps
  // the separate refusal for folders inside the working tree from answering first.
  s.write_file("taken", "a file where the folder would go");
  const std::string old_pub = s.read_file(".varn/id.pub");

  const Result refused = s.run({"id", "rotate", "taken/wave"});
  EXPECT_EQ(refused.status, 1);
  // Only the start is compared, since the rest is the reason the folder could not be made.
  EXPECT_TRUE(refused.err.starts_with("varn: create taken/wave: ")) << refused.err;
  EXPECT_EQ(s.read_file(".varn/id.pub"), old_pub);
  // No archived private key means the rotation stopped before it touched the key pair.
  EXPECT_TRUE(rotated_private_keys(s.work() / ".varn").empty());
}

// Bundles carry content keys in the clear, so a folder that a capture would record is refused. The
// keys, the audit trail and the operation log are saved first and compared after all the refusals.
TEST(IdRotate, AFolderTheNextCaptureWouldTakeInIsRefusedBeforeAnythingChanges) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  GrantsOnRecord record(s.work() / ".varn");
  const codec::Oid kept = record.grant("kept", "alice", std::nullopt);
  record.write();
  s.make_dir("sub");
  const std::string old_pub = s.read_file(".varn/id.pub");
  const std::string trail = s.read_file(".varn/manifest");
  const std::size_t ops = core::load_op_log(core::StoreLayout::primary(s.work() / ".varn"))->size();

  struct Case {
    const char* dir;
    fs::path cwd;
  };
  // Covers the repository root, a folder that does not exist yet, a subdirectory, and the root
  // reached through ".." from that subdirectory. The last two show that the folder is resolved
  // from where the command runs.
  for (const Case& c : {Case{".", {}}, Case{"wave", {}}, Case{".", "sub"}, Case{"..", "sub"}}) {
    SCOPED_TRACE(std::string(c.dir) + " from " + c.cwd.string());
    const Result refused = s.run({"id", "rotate", c.dir}, "", c.cwd);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    // A run from a subdirectory first prints which repository it found, so the expected error text
    // gets this extra line only when `cwd` is set.
    const std::string found =
        c.cwd.empty() ? "" : "repo: " + s.work().string() + " (found from sub)\n";
    EXPECT_EQ(
        refused.err,
        found +
            refusal(
                "refusing to write re-grant bundles into " + std::string(c.dir) +
                " inside the working tree: they carry content keys in the clear, and the next "
                "capture would record them as `internal` content that every relay you push to can "
                "read — name a directory outside the repository, or one `.varnignore` excludes"));
  }
  EXPECT_FALSE(fs::exists(s.work() / regrant_name(kept)));
  // The refusal must come before the folder is created, not only before the bundles are written.
  EXPECT_FALSE(fs::exists(s.work() / "wave"));
  EXPECT_FALSE(fs::exists(s.work() / "sub" / regrant_name(kept)));
  EXPECT_EQ(s.read_file(".varn/id.pub"), old_pub);
  EXPECT_EQ(s.read_file(".varn/manifest"), trail);
  EXPECT_TRUE(rotated_private_keys(s.work() / ".varn").empty());
  // The number of operations must be unchanged, so a refused rotation leaves no entry in the log.
  EXPECT_EQ(core::load_op_log(core::StoreLayout::primary(s.work() / ".varn"))->size(), ops);

  // Outside the tree the wave goes out as before.
  const fs::path away = s.home() / "wave";
  const Result rotated = s.run({"id", "rotate", away.string()});
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  // The same repository and grant succeed once the folder lies outside the working tree, so it was
  // the location that caused the refusals above.
  EXPECT_TRUE(fs::exists(away / regrant_name(kept)));
}

}  // namespace
}  // namespace varn::test
