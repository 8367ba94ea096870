// A pack file as the object store opens it: the header and entry table read from the file (held
// open, and again through the directory listing), then each body read from the open file,
// decoded and hashed against its address. Every entry the table accepts lies inside the file; a
// body reads through the path exactly when it decodes and hashes to its address; and the objects
// that read, packed again, make a pack that opens to the same table keys and bodies.

#include <map>

#include "fuzz/fuzz.hpp"
#include "fuzz/scratch_store.hpp"
#include "varn-core/store/pack.hpp"
#include "varn-core/store/persist_codec.hpp"

using namespace varn;
using codec::Oid;
using codec::SealedObject;

namespace {

// Reading through the path opens the file per body: a sample keeps a long table cheap.
constexpr std::size_t kPackPathReads = 16;

std::map<Oid, SealedObject> pack_objects_that_read(const core::OpenPack& open,
                                                   const std::filesystem::path& path) {
  std::map<Oid, SealedObject> out;
  std::size_t reads = 0;
  for (const auto& [address, entry] : open.pack().entries) {
    auto body = open.read_range(entry.offset, entry.length);
    VARN_FUZZ_EXPECT(body.has_value());
    VARN_FUZZ_EXPECT(body->size() == entry.length);
    auto object = core::decode_stored_object(*body);
    const bool good = object.has_value() && core::sealed_object_address(*object) == address;
    if (reads++ < kPackPathReads) {
      auto by_path = core::read_packed_object(path, address, entry.offset, entry.length);
      VARN_FUZZ_EXPECT(by_path.has_value() == good);
      if (good) VARN_FUZZ_EXPECT(*by_path == *object);
    }
    if (good) out.emplace(address, std::move(*object));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The file is named for the bucket its header declares, so inputs reach the entry table.
  const std::uint8_t bucket = size > 6 ? data[6] : 0;
  const core::StoreLayout layout = fuzz::fresh_store();
  const std::filesystem::path objects = core::objects_path(layout);
  const std::filesystem::path path = core::pack_path(objects, bucket);
  fuzz::put_file(path, data, size);

  auto listed = core::list_packs(objects);
  auto opened = core::open_pack(path, bucket);
  VARN_FUZZ_EXPECT(listed.has_value() == opened.has_value());
  if (!opened) return 0;
  VARN_FUZZ_EXPECT(opened->has_value());
  const core::PackFile& pack = (*opened)->pack();
  VARN_FUZZ_EXPECT(pack.bucket == bucket);
  VARN_FUZZ_EXPECT(listed->size() == 1 && (*listed)[0].entries == pack.entries);
  for (const auto& [address, entry] : pack.entries) {
    VARN_FUZZ_EXPECT(address[0] == bucket);
    VARN_FUZZ_EXPECT(entry.offset >= core::kPackHeaderBytes);
    VARN_FUZZ_EXPECT(entry.offset + entry.length <= size);
  }

  const auto good = pack_objects_that_read(**opened, path);
  const codec::Bytes repacked = core::encode_pack(bucket, good);
  fuzz::put_file(path, repacked.data(), repacked.size());
  auto reopened = core::open_pack(path, bucket);
  VARN_FUZZ_EXPECT(reopened.has_value() && reopened->has_value());
  const auto again = pack_objects_that_read(**reopened, path);
  VARN_FUZZ_EXPECT(again == good);
  VARN_FUZZ_EXPECT((*reopened)->pack().entries.size() == good.size());
  return 0;
}
