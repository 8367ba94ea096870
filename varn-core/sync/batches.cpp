#include "varn-core/sync/batches.hpp"

#include <utility>

#include "varn-codec/sealed_object.hpp"

namespace varn::core {

using codec::Oid;

std::uint64_t stored_object_size(const Engine& engine, const Oid& address) {
  auto object = engine.objects().read_object(address);
  if (!object) return 0;
  const codec::SealedObject& sealed = **object;
  // The stored form is a head, the ciphertext and a tail; only the two ends are encoded here.
  auto head = codec::stored_object_head(sealed.nonce, sealed.compressed, sealed.ciphertext.size());
  auto tail = codec::stored_object_tail(sealed.visibility, sealed.recipients);
  if (!head || !tail) return 0;
  return head->size() + sealed.ciphertext.size() + tail->size();
}

std::vector<ObjectBatch> batch_objects(const Engine& engine, std::span<const Oid> addresses,
                                       std::uint64_t count_limit, std::uint64_t byte_limit) {
  std::vector<ObjectBatch> out;
  ObjectBatch current;
  std::uint64_t bytes = 0;
  for (const Oid& address : addresses) {
    const std::uint64_t size = stored_object_size(engine, address);
    // Compared as byte_limit - bytes so a sum near the top of the range cannot wrap.
    const bool over = size > byte_limit || bytes > byte_limit - size;
    if (!current.empty() && (current.size() >= count_limit || over)) {
      out.push_back(std::move(current));
      current.clear();
      bytes = 0;
    }
    current.insert(address);
    bytes += size;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace varn::core
