#include "varn-cli/verbs/seek/seek_questions.hpp"
#include "varn-work/text/text_cage.hpp"

#include <fmt/format.h>

#include <utility>

#include "varn-cli/verbs/cat.hpp"
#include "varn-cli/verbs/seek/seek_render.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-work/base/std_streams.hpp"
#include "varn-work/compare/recorded_reads.hpp"
#include "varn-work/position/change_args.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

namespace {

// A change argument that does not resolve is a bad revision here, whatever the resolver calls
// it in general; its other codes stand.
CliError seek_revision_refusal(CliError error) {
  if (error.code == "error") error.code = "bad_revision";
  return error;
}

}  // namespace

std::expected<std::vector<codec::Oid>, CliError> seek_at_list(
    Workspace& workspace, const std::optional<std::string>& at) {
  if (!at) {
    auto version = readable_version(workspace);
    if (!version) return std::unexpected(std::move(version.error()));
    return std::vector<codec::Oid>{*version};
  }
  auto answer = resolve_one_change(workspace, *at);
  if (!answer) return std::unexpected(seek_revision_refusal(std::move(answer.error())));
  if (answer->point) return std::vector<codec::Oid>{*answer->point};
  if (answer->set.empty()) {
    return std::unexpected(cli_error(
        fmt::format("revset '{}' named no change — an empty answer here would read exactly like a "
                    "repo holding nothing, so it is refused rather than printed",
                    cage_echo(*at)),
        "bad_revision"));
  }
  return std::move(answer->set);
}

std::expected<codec::Bytes, CliError> seek_read(Workspace& workspace, const HostPosition* host,
                                                const std::optional<std::string>& at,
                                                std::span<const codec::Oid> at_list,
                                                std::string_view path) {
  codec::Oid version;
  if (at) {
    auto one = require_one_change(
        workspace, *at, "`varn seek --read` reads one path's recorded bytes at ONE change");
    if (!one) return std::unexpected(seek_revision_refusal(std::move(one.error())));
    version = *one;
  } else {
    if (at_list.size() != 1) invariant_broken("a read without --at reads exactly one version");
    version = at_list.front();
  }
  if (host != nullptr) {
    // Only a path the version records has a body to fetch; any other read goes on to its own
    // refusal without asking the host.
    if (const auto manifest = workspace.engine.graph_manifest(version)) {
      if (const auto entry = manifest->find(std::string(path)); entry != manifest->end()) {
        const codec::Oid address = entry->second.address;
        if (auto fetched = fetch_deferred_bodies(*host, workspace, std::span(&address, 1));
            !fetched) {
          return std::unexpected(std::move(fetched.error()));
        }
      }
    }
  }
  auto read = read_file_at_version(workspace, version, path);
  if (!read) return std::unexpected(std::move(read.error()));
  return classify_read_outcome(workspace, path, std::move(*read));
}

void seek_fresh_read_note(const Freshness& freshness) {
  if (freshness.kind != Freshness::Kind::kFromCache) return;
  write_stderr_line(seek_fresh_note(freshness.age));
}

}  // namespace varn::cli
