#pragma once
// Where the body of a 2xx answer is kept. A JSON record (at most 4 MiB) is read into memory; an
// address list, a grant list or a bundle, which a host may make as large as their caps (256 MiB,
// 4 GiB), is written as it arrives to a staging file and mapped read-only, so what the answer
// costs is disk, and memory only for the part a reader holds at a time. The staging file has no
// name (or loses it as soon as it is made) and is 0600: nothing of an answer is left behind on
// any path, a killed process included.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "varn-codec/shared_bytes.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/mapped_file.hpp"

namespace varn::net {

// The folder staging files are made in: a verb that opened a store names the store's own folder;
// without one, the system's temporary folder.
void set_answer_staging_dir(std::filesystem::path dir);
std::filesystem::path answer_staging_dir();

// A fresh staging file, open for reading and writing, or the text of why none could be made
// (naming the folder).
std::expected<core::OwnedFd, std::string> open_staging_file();

// An answer's body, in memory or mapped from its staging file. Copies share the bytes.
class AnswerBody {
 public:
  AnswerBody() = default;
  AnswerBody(codec::Bytes bytes);  // NOLINT(google-explicit-constructor): bytes in memory
  explicit AnswerBody(std::shared_ptr<const core::MappedFile> file);

  codec::ByteView view() const;
  std::size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }
  // The bytes kept alive by whoever holds the result.
  codec::SharedBytes shared() const;
  // A copy in memory.
  codec::Bytes to_bytes() const;
  // Lets the pages under `part` go when the body is mapped; they read back when touched again.
  void release(codec::ByteView part) const;

  friend bool operator==(const AnswerBody& body, const codec::Bytes& bytes) {
    return std::ranges::equal(body.view(), bytes);
  }

 private:
  std::shared_ptr<const codec::Bytes> memory_;
  std::shared_ptr<const core::MappedFile> file_;
};

}  // namespace varn::net
