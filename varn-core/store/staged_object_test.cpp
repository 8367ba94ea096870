#include "varn-core/store/staged_object.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "varn-codec/sealed_object.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/loose_objects.hpp"
#include "varn-core/store/object_store.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

using testing::TempDir;
using testing::write_bytes;

std::string random_text(std::size_t n) {
  std::string s(n, '\0');
  codec::crypto::random_fill(std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
  return s;
}

// The names in the directory that are not loose objects: what a seal left behind.
std::vector<std::string> stray_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!is_loose_object_name(name)) names.push_back(name);
  }
  return names;
}

codec::CodecResult<StagedSeal> seal_path(const std::filesystem::path& file, std::uint64_t size,
                                         const codec::Visibility& visibility, bool published,
                                         const std::filesystem::path& objects) {
  OwnedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_GE(fd.get(), 0);
  return seal_file_staged(fd.get(), size, file.filename().string(), visibility, published, objects);
}

// A file read in many pieces is staged as the stored form of an object that hashes to its address
// and opens, with its key, to the file's bytes: compressed where a one-shot seal would compress.
TEST(StagedObject, AFileSealedInPiecesIsTheStoredFormOfItsObject) {
  struct Case {
    const char* name;
    std::string content;
    codec::Visibility visibility;
    bool published;
    bool compressed;
  };
  const std::size_t size = (std::size_t{5} << 20) + 11;
  std::string sparse(size, '\0');
  sparse.replace(size / 2, 4, "mid\n");
  const Case cases[] = {
      {"zeros", std::string(size, '\0'), codec::Visibility::internal(), false, true},
      {"sparse published", sparse, codec::Visibility::internal(), true, true},
      {"random", random_text((std::size_t{2} << 20) + 5), codec::Visibility::internal(), false,
       false},
      {"restricted", sparse, codec::Visibility::restricted({"alice"}), false, false},
      {"embargoed", sparse, codec::Visibility::embargoed(99), false, false},
      {"empty", std::string(), codec::Visibility::internal(), false, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_bytes(dir / "big.bin", c.content);
    auto seal =
        seal_path(dir / "big.bin", c.content.size(), c.visibility, c.published, dir / "objects");
    ASSERT_TRUE(seal) << c.name << ": " << codec::codec_error_display(seal.error());
    EXPECT_EQ(seal->plaintext_digest, codec::crypto::blake3(codec::as_bytes(c.content))) << c.name;

    auto stored = read_file_once(seal->file->path());
    ASSERT_TRUE(stored) << c.name;
    auto object = codec::decode_stored_object(*stored);
    ASSERT_TRUE(object) << c.name;
    EXPECT_EQ(codec::sealed_object_address(*object), seal->address) << c.name;
    EXPECT_EQ(object->compressed, c.compressed) << c.name;
    if (c.compressed) {
      EXPECT_LT(stored->size(), c.content.size() / 100) << c.name;
    }
    EXPECT_EQ(object->nonce, seal->object.nonce) << c.name;
    EXPECT_EQ(object->visibility, seal->object.visibility) << c.name;
    EXPECT_EQ(object->recipients, seal->object.recipients) << c.name;
    EXPECT_EQ(object->recipients.back() == codec::kHolderWorld, c.published) << c.name;
    codec::Keyring keyring;
    keyring.emplace(seal->address, seal->key);
    auto read = codec::read_sealed_object(*object, seal->address, keyring, 100);
    ASSERT_TRUE(read) << c.name << ": " << codec::codec_error_display(read.error());
    EXPECT_EQ(codec::as_text(*read), c.content) << c.name;

    // The staging file is the only thing the seal left, and it goes with its last holder.
    EXPECT_EQ(stray_names(dir / "objects").size(), 1u) << c.name;
    seal->file.reset();
    EXPECT_TRUE(stray_names(dir / "objects").empty()) << c.name;
  }
}

// A file that ends before the size it was opened with has changed under the seal: refused by
// name, and the staging file is gone.
TEST(StagedObject, AFileShorterThanItsSizeIsRefusedByName) {
  TempDir dir;
  write_bytes(dir / "big.bin", std::string(std::size_t{3} << 20, 'a'));
  auto seal = seal_path(dir / "big.bin", std::uint64_t{4} << 20, codec::Visibility::internal(),
                        false, dir / "objects");
  ASSERT_FALSE(seal);
  EXPECT_TRUE(
      codec::codec_error_display(seal.error()).find("read big.bin: the file became shorter") !=
      std::string::npos)
      << codec::codec_error_display(seal.error());
  EXPECT_TRUE(stray_names(dir / "objects").empty());
}

// Writing the store's objects renames a staged object to its address, where it reads as any
// loose object; the staging file is not left behind.
TEST(StagedObject, WritingTheObjectsPutsAStagedObjectUnderItsAddress) {
  TempDir dir;
  const std::string content(std::size_t{5} << 20, 'q');
  write_bytes(dir / "big.bin", content);
  const std::filesystem::path objects = dir / "objects";
  std::filesystem::create_directories(objects);
  auto seal =
      seal_path(dir / "big.bin", content.size(), codec::Visibility::internal(), false, objects);
  ASSERT_TRUE(seal);
  ObjectStore store;
  store.open_objects_dir(objects, {});
  ASSERT_TRUE(store.insert_staged_object(seal->address, seal->file));
  ASSERT_TRUE(write_loose_objects(objects, store));
  EXPECT_TRUE(stray_names(objects).empty());
  EXPECT_TRUE(std::filesystem::exists(loose_object_path(objects, seal->address)));
  EXPECT_TRUE(store.pending().empty());

  // A store opened afresh reads it back.
  auto scan = scan_objects_dir(objects);
  ASSERT_TRUE(scan);
  ObjectStore reopened = open_object_store(*scan);
  auto object = reopened.read_object(seal->address);
  ASSERT_TRUE(object);
  codec::Keyring keyring;
  keyring.emplace(seal->address, seal->key);
  EXPECT_EQ(codec::as_text(*codec::read_sealed_object(**object, seal->address, keyring, 0)),
            content);
  seal->file.reset();
  store = ObjectStore();
  EXPECT_TRUE(std::filesystem::exists(loose_object_path(objects, seal->address)));
}

}  // namespace
}  // namespace varn::core
