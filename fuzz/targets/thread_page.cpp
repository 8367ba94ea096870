// One page of a proposal's thread as a forge answers it: what decodes is written back and must
// read the same, and every row's comment goes through the check a reader runs before showing it.

#include "fuzz/fuzz.hpp"
#include "varn-codec/proposal_thread.hpp"
#include "varn-net/forge_client.hpp"

using namespace varn::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto first = decode_read_answer(varn::fuzz::input(data, size));
  if (!first) return 0;
  auto encoded = encode_read_answer(*first);
  VARN_FUZZ_EXPECT(encoded.has_value());
  auto second = decode_read_answer(*encoded);
  VARN_FUZZ_EXPECT(second.has_value());
  VARN_FUZZ_EXPECT(*second == *first);
  if (first->thread) {
    for (const ThreadComment& comment : *first->thread) {
      auto words = varn::net::check_thread_comment(comment, "o/r", first->proposal.change_id);
      // A withdrawn row has no words and no failure.
      if (std::holds_alternative<CommentWithdrawal>(comment.body))
        VARN_FUZZ_EXPECT(words.has_value() && !words->has_value());
    }
  }
  return 0;
}
