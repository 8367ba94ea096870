#pragma once
// Every verb turns a codec or engine error into its command-line error the same way: the
// error's display text is the message, and its kind picks the code.

#include "varn-codec/codec_error.hpp"
#include "varn-work/base/cli_error.hpp"

namespace varn::work {

CliError cli_error_from_codec(const codec::CodecError& error);
// The display text as the message under the general code "error", for callers whose refusals do
// not sort codec failures by kind.
CliError codec_text_error(const codec::CodecError& error);

}  // namespace varn::work
