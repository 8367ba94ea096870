#pragma once
// Where the last collection of sealed grants from each relay mailbox left off, per relay and per
// collecting identity: `.varn/grant-cursors`. Losing it costs only time: the next collection
// starts from the mailbox's beginning.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::core {

// (canonical relay URL, identity key) to the cursor bytes the relay returned.
using GrantCursorKey = std::pair<std::string, codec::PublicKey>;
using GrantCursors = std::map<GrantCursorKey, codec::Bytes>;

// Header, count, then per entry the URL text, the key and the cursor; a later entry with the same
// key replaces an earlier one. The stored URL is taken as written.
codec::CodecResult<GrantCursors> decode_grant_cursors(codec::ByteView bytes);
codec::Bytes encode_grant_cursors(const GrantCursors& cursors);

// A missing file is an empty map; another read failure is Backend with the system's text.
codec::CodecResult<GrantCursors> load_grant_cursors(const StoreLayout& layout);

// Under the store lock: loads the map (an unreadable or undecodable file counts as empty), puts
// the cursor under the canonical URL and key, and writes the whole map.
codec::CodecResult<void> save_grant_cursors(const StoreLayout& layout, std::string_view url,
                                            const codec::PublicKey& key, codec::ByteView cursor);

// The cursor stored for the relay (in any spelling) and key; none when there is none or the file
// cannot be read.
std::optional<codec::Bytes> lookup_grant_cursor(const StoreLayout& layout, std::string_view url,
                                                const codec::PublicKey& key);

}  // namespace varn::core
