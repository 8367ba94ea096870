// `varn count-objects [--dir <relay-dir>] [--porcelain|--json]`: measures an object store and
// predicts what `varn gc` would reclaim there, from gc's own keep set and sweeps run dry. It
// writes nothing, so it runs from a lane as well, where it measures the shared store.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/handlers.hpp"
#include "varn-cli/json.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/hour_rule.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/engine/collect.hpp"
#include "varn-net/grant_mailbox.hpp"
#include "varn-net/relay_store.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/render/ages.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::cli::verbs {

namespace {

// Keeps the finished human text beside the raw census, so the machine forms are built from the
// numbers and never by parsing prose.
class CountObjectsOutcome : public Outcome {
 public:
  CountObjectsOutcome(std::string text, std::string scope, core::StoreCensus census)
      : text_(std::move(text)), scope_(std::move(scope)), census_(census) {}

  std::string render(OutputMode mode) const override {
    const core::StoreCensus& c = census_;
    // Both machine forms report this sum: 300 unreachable bytes and 50 bytes of interrupted writes
    // give 350.
    const std::uint64_t reclaimable = c.unreachable_bytes + c.stage_bytes;
    switch (mode) {
      case OutputMode::kHuman:
        return text_;
      case OutputMode::kPorcelain:
        // One record per line, with a tag in the first column and tabs between fields. Twelve
        // objects of 4096 bytes come out as `O`, 12, 4096. Scripts read by position, so a change
        // of order breaks them.
        return fmt::format("=\t{}\nO\t{}\t{}\nU\t{}\t{}\nS\t{}\t{}\nR\t{}\n", scope_, c.objects,
                           c.bytes, c.unreachable, c.unreachable_bytes, c.stages, c.stage_bytes,
                           reclaimable);
      case OutputMode::kJson: {
        // This opening brace is appended as plain text, while the closing one goes through fmt and
        // has to be doubled there. The scope goes through the JSON writer so that it is quoted
        // properly.
        std::string out = "{\"contract\":14,\"scope\":";
        write_json_string(scope_, out);
        out += fmt::format(
            ",\"objects\":{},\"bytes\":{},\"unreachable\":{},\"unreachable_bytes\":{},"
            "\"stages\":{},\"stage_bytes\":{},\"reclaimable_bytes\":{}}}\n",
            c.objects, c.bytes, c.unreachable, c.unreachable_bytes, c.stages, c.stage_bytes,
            reclaimable);
        return out;
      }
    }
    // Reached only if mode holds a value outside the enumerators; it gives the function a return
    // on that path as well.
    return text_;
  }

 private:
  std::string text_;
  std::string scope_;
  core::StoreCensus census_;
};

// Builds the human text in one of three shapes: nothing to reclaim, leftovers that gc would refuse
// to touch, or leftovers with what gc would do about them. The mailbox line goes under the heading
// and is empty for a repository.
OutcomePtr count_objects_report(std::string scope, const core::StoreCensus& c,
                                std::string_view mailbox = {}) {
  std::string text = fmt::format("{} object(s), {} ({} bytes) in the {} store\n", c.objects,
                                 human_size(c.bytes), c.bytes, scope);
  text += mailbox;
  // Tested before the absent count, so a store with no leftovers takes this branch even when its
  // keep set names missing objects; the refusal is still added further down.
  if (c.unreachable == 0 && c.stages == 0) {
    text +=
        "  nothing for `varn gc` to reclaim — no unreferenced LOOSE object, and no torn writes. "
        "A span inside a pack is not counted here; `varn verify --unreachable` is what reports "
        "those\n";
    text += hour_rule_line(c.kept_by_hour_rule);
  } else if (c.kept_absent != 0) {
    // gc refuses the whole collection while the keep set names an absent address, so nothing
    // here would be pruned or swept.
    if (c.unreachable != 0) {
      text += fmt::format("  {} unreachable, {} ({} bytes)\n", c.unreachable,
                          human_size(c.unreachable_bytes), c.unreachable_bytes);
    }
    if (c.stages != 0) {
      text += fmt::format("  {} interrupted write(s), {} ({} bytes)\n", c.stages,
                          human_size(c.stage_bytes), c.stage_bytes);
    }
  } else {
    // Each kind gets a line only when it is present, but the total always follows. Three
    // unreachable objects of 300 bytes and one interrupted write of 50 give two lines and a total
    // of 350 bytes.
    if (c.unreachable != 0) {
      text += fmt::format("  {} unreachable, {} ({} bytes) — `varn gc` would prune them\n",
                          c.unreachable, human_size(c.unreachable_bytes), c.unreachable_bytes);
    }
    if (c.stages != 0) {
      text += fmt::format("  {} interrupted write(s), {} ({} bytes) — `varn gc` would sweep them\n",
                          c.stages, human_size(c.stage_bytes), c.stage_bytes);
    }
    const std::uint64_t reclaim = c.unreachable_bytes + c.stage_bytes;
    text += fmt::format("  `varn gc` would reclaim {} ({} bytes)\n", human_size(reclaim), reclaim);
  }
  // Stands outside the chain above so that the refusal is shown whether or not there was anything
  // to reclaim. The first missing address is printed in hex to give the user a place to start.
  if (c.kept_absent != 0) {
    text += fmt::format(
        "  `varn gc` would refuse to collect anything: {} object(s) this store's changes name are "
        "not in it (the first is {}), so its graph may be damaged\n",
        c.kept_absent, codec::hex_encode(c.first_kept_absent));
  }
  // The scope is moved only here, after the heading has been formatted from it.
  return std::make_unique<CountObjectsOutcome>(std::move(text), std::move(scope), c);
}

// The relay's grant blobs, and those no index entry names (a reap cut short leaves them);
// empty for a mailbox holding none.
std::string mailbox_line(const std::string& dir) {
  // Lists the blob files first and returns early when there are none, so the index is loaded only
  // when there is something to compare with it.
  const std::vector<net::GrantBlobFile> files = net::grant_blob_files(net::mailbox_dir(dir));
  if (files.empty()) return {};
  std::uint64_t bytes = 0;
  for (const net::GrantBlobFile& file : files) bytes += file.size;
  std::string text = fmt::format("  {} grant blob(s), {} ({} bytes) in its grant mailbox",
                                 files.size(), human_size(bytes), bytes);
  // A damaged index names nothing here; the mailbox's own operations report it.
  const net::DirMailboxStore mailbox(dir);
  if (auto index = mailbox.load_mailbox_index()) {
    // Counts a file when no recipient has an entry of that name. With files a, b and c and entries
    // naming a and c, the count is 1. Each file is checked against the whole index, so the cost
    // grows with files times entries.
    const auto unnamed = std::ranges::count_if(files, [&](const net::GrantBlobFile& file) {
      return std::ranges::none_of(*index, [&](const auto& recipient) {
        return std::ranges::any_of(recipient.second, [&](const net::MailboxEntry& entry) {
          return entry.name == file.name;
        });
      });
    });
    if (unnamed > 0) {
      text += fmt::format("; {} named by no entry — `varn relay reap-grants --apply` removes them",
                          unnamed);
    }
  }
  // The newline is added last because the clause about unnamed blobs may or may not have been
  // appended.
  return text + "\n";
}

VerbResult count_objects_repo(const Workspace& workspace) {
  auto census = core::open_store_summary(workspace.engine, workspace.store_dir);
  if (!census) return std::unexpected(cli_error_from_codec(census.error()));
  return count_objects_report("repo", *census);
}

VerbResult count_objects_relay(const std::string& dir) {
  // Checked before loading, so someone who points `--dir` at a working repository is told how to
  // run the command there instead of getting a load error.
  if (!net::is_relay_dir(dir)) {
    return std::unexpected(cli_error(
        fmt::format("{} is not a relay store (no `role` marker).\n  For a working repo run `varn "
                    "count-objects` from inside it, with no --dir.",
                    cage_control_chars(dir))));
  }
  // Counting only reads, so it runs beside a running relay without its lock.
  auto store = net::load_relay_store(dir);
  if (!store) return std::unexpected(cli_error(net::net_error_display(store.error())));
  auto census = store->relay_store_summary();
  if (!census) return std::unexpected(cli_error(net::net_error_display(census.error())));
  return count_objects_report("relay", *census, mailbox_line(dir));
}

}  // namespace

VerbResult run_count_objects(const VerbArgs& args) {
  auto dir = args.checked_flag_value("--dir");
  if (!dir) return std::unexpected(std::move(dir.error()));
  // With `--dir` no repository is opened at all, so a relay store can be measured from any
  // directory.
  if (*dir) return count_objects_relay(**dir);
  auto workspace = open_repo_for_verb_by_failure();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  return count_objects_repo(*workspace);
}

}  // namespace varn::cli::verbs
