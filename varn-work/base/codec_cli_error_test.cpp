/*
 * Checks that each listed codec error keeps its display text and gets the code expected for its
 * kind. The table drives the conversion, and two literal messages then pin the wording itself.
 */
#include "varn-work/base/codec_cli_error.hpp"

#include <gtest/gtest.h>

namespace varn::work {
namespace {

using codec::CodecError;
namespace errors = codec::codec_errors;

TEST(CliErrorFromCodec, DisplayTextAndCodePerKind) {
  codec::Oid oid;
  // Bytes count up from zero, so the shortened id in a message is predictable: the first eight
  // read 0001020304050607.
  for (std::size_t i = 0; i < oid.size(); ++i) oid[i] = static_cast<std::uint8_t>(i);
  const std::pair<CodecError, std::string_view> cases[] = {
      {CodecError::not_found(oid), "not_found"},
      {CodecError::held_unreadable(oid), "held_unreadable"},
      {CodecError::unauthorized(oid), "unauthorized"},
      {CodecError::embargoed(5), "embargoed"},
      {CodecError::expired(6), "expired"},
      {CodecError::unsupported_format(15, 14), "unsupported_format"},
      {CodecError::bad_change_signature(oid), "bad_signature"},
      {errors::Demotion{{"a"}, {}, {}}, "demotion"},
      {errors::MisSeal{{"a"}}, "mis_seal"},
      {errors::Lockout{{"a"}, "me"}, "lockout"},
      {errors::MalformedAttrs{{"line 1"}}, "malformed_attrs"},
      {errors::Publish{{"a"}}, "publish"},
      {errors::SealWip{"wip", "new"}, "seal_wip"},
      {CodecError::custody_locked(), "custody_locked"},
      {CodecError::backend("bundle truncated"), "backend"},
  };
  for (const auto& [error, code] : cases) {
    const CliError converted = cli_error_from_codec(error);
    EXPECT_EQ(converted.code, code);
    EXPECT_EQ(converted.message, codec::codec_error_display(error));
  }
  // The loop compares against codec_error_display, which the converter itself calls, so a change
  // of wording would pass there; these literals catch it.
  EXPECT_EQ(cli_error_from_codec(CodecError::not_found(oid)).message,
            "object not found: 0001020304050607");
  EXPECT_EQ(cli_error_from_codec(CodecError::backend("bundle truncated")).message,
            "backend error: bundle truncated");
}

}  // namespace
}  // namespace varn::work
