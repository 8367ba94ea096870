/*
 * Pairs a codec error's display text with its kind's code, or with the general code when kinds
 * don't matter.
 */
#include "varn-work/base/codec_cli_error.hpp"

namespace varn::work {

CliError cli_error_from_codec(const codec::CodecError& error) {
  return cli_error(codec::codec_error_display(error), codec::codec_error_code(error));
}

CliError codec_text_error(const codec::CodecError& error) {
  return cli_error(codec::codec_error_display(error));
}

}  // namespace varn::work
