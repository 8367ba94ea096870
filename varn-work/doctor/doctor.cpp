#include "varn-work/doctor/doctor.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "varn-codec/plain_text.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-identity/file_io.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-identity/peers.hpp"
#include "varn-net/pipeline_texts.hpp"
#include "varn-work/base/atomic_file.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/settings/config.hpp"
#include "varn-work/settings/remotes.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/telemetry/spool.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace {

namespace fs = std::filesystem;
using Status = DoctorCheck::Status;

// Every text a check quotes from a file or the environment is caged: the report goes to a
// terminal, and a configuration value or a key comment must not steer it.
std::string doctor_shown(std::string_view text) {
  return cage_control_chars(text);
}
std::string doctor_shown_path(const fs::path& path) {
  return cage_control_chars(display_path(path));
}

DoctorCheck doctor_ok(std::string_view name, std::string detail) {
  return {name, Status::kOk, std::move(detail), {}};
}
DoctorCheck doctor_info(std::string_view name, std::string detail) {
  return {name, Status::kInfo, std::move(detail), {}};
}
DoctorCheck doctor_fail(std::string_view name, std::string detail, std::string fix) {
  return {name, Status::kFail, std::move(detail), std::move(fix)};
}

// A file that is there but cannot be read is a fault of its own: read as empty it would pass for
// a solo repository or an absent configuration while the verbs that need it refuse.
DoctorCheck doctor_unreadable(std::string_view name, const fs::path& path, std::string_view why) {
  const std::string shown = doctor_shown_path(path);
  return doctor_fail(name,
                     fmt::format("{} exists but could not be read ({})", shown, doctor_shown(why)),
                     fmt::format("repair or remove {}", shown));
}

// A URL's password never reaches the report, which ends up in terminals and bug reports.
std::string doctor_shown_url(std::string_view url) {
  return doctor_shown(net::url_for_display(url));
}

constexpr std::string_view kRestoreStore =
    "restore .varn/ from a backup, or re-clone with `varn clone <url> <dir>`";

DoctorCheck check_keypair(const fs::path& store_dir) {
  if (identity::keypair_file_exists(store_dir)) {
    return doctor_ok("keypair", "identity keypair present (.varn/id)");
  }
  return doctor_fail("keypair", "no identity keypair — .varn/id is missing", "varn keygen");
}

// The peers and origin rows judge "solo" together: no peer and an empty remote registry. A file
// that cannot be read fails its own row; the other row is judged on what could be read.
void check_sync(const core::StoreLayout& layout, std::vector<DoctorCheck>& out) {
  const auto peers = identity::load_peers_strictly(layout.store_dir);
  const std::size_t peer_count = peers ? peers->size() : 0;
  const fs::path config_file = core::config_path(layout);
  const auto config_text = read_text_file(config_file);
  const std::vector<Remote> remotes = config_text && *config_text
                                          ? list_remotes(RemoteConfig{config_file, {}})
                                          : std::vector<Remote>{};
  const bool solo = peer_count == 0 && remotes.empty();
  if (!peers) {
    out.push_back(doctor_unreadable("peers", core::peers_path(layout), peers.error().text));
  } else if (peer_count > 0) {
    out.push_back(doctor_ok("peers", fmt::format("{} peer(s) registered", peer_count)));
  } else if (solo) {
    out.push_back(doctor_info("peers", "none registered — matters only when syncing with others"));
  } else {
    out.push_back(doctor_fail("peers",
                              "no peers registered — grants and sealed delivery have no recipients",
                              "varn peer add <name> <pubkey>"));
  }
  if (!config_text) {
    out.push_back(doctor_unreadable("origin remote", config_file, config_text.error()));
    return;
  }
  for (const Remote& remote : remotes) {
    if (remote.name == "origin") {
      out.push_back(doctor_ok("origin remote", "origin → " + doctor_shown_url(remote.url)));
      return;
    }
  }
  if (solo) {
    out.push_back(
        doctor_info("origin remote", "none configured — matters only when syncing with others"));
  } else {
    out.push_back(doctor_fail("origin remote",
                              "no `origin` remote configured — push/pull have no default relay",
                              "varn remote add origin <url>"));
  }
}

DoctorCheck check_graph(const core::StoreLayout& layout) {
  std::error_code ec;
  if (fs::exists(fs::status(core::graph_path(layout), ec))) {
    return doctor_ok("change graph", "change DAG present (.varn/graph)");
  }
  return doctor_fail("change graph",
                     ".varn/graph is missing — the change DAG is gone or the store is corrupt",
                     std::string(kRestoreStore));
}

DoctorCheck check_objects(const core::StoreLayout& layout) {
  std::error_code ec;
  if (fs::is_directory(core::objects_path(layout), ec)) {
    return doctor_ok("object store", "object store present (.varn/objects/)");
  }
  return doctor_fail(
      "object store",
      ".varn/objects/ is missing — content-addressed objects are gone or the store is corrupt",
      std::string(kRestoreStore));
}

DoctorCheck check_history(const core::StoreLayout& layout) {
  const std::optional<core::ShallowState> shallow = core::load_shallow(layout);
  if (!shallow) {
    return doctor_ok("history", "complete — no change here names a parent it lacks");
  }
  return doctor_info(
      "history",
      fmt::format("SHALLOW — {} boundary {}, recorded by {}; answers drawn from history before "
                  "that point are partial. `varn fetch --deepen all` completes it, and `varn "
                  "status` states the width live rather than as recorded",
                  shallow->width, shallow->width == 1 ? "change" : "changes",
                  doctor_shown(shallow->asked)));
}

DoctorCheck check_bodies(const core::StoreLayout& layout) {
  const std::optional<core::DeferredBodies> deferred = core::load_deferred_bodies(layout);
  if (!deferred) {
    return doctor_ok("bodies",
                     "none deferred — no record says this store fetches bodies on demand");
  }
  const auto or_unrecorded = [](const std::string& text) {
    return text.empty() ? std::string("unrecorded") : doctor_shown(text);
  };
  return doctor_info(
      "bodies",
      fmt::format("DEFERRED — this store's changes name object bodies it has never fetched, each "
                  "fetched from remote `{}` when a question needs it (recorded by {}). A verb "
                  "that declares neither that it fetches each body first nor that it reads none "
                  "is refused here rather than risk reporting one absent",
                  or_unrecorded(deferred->remote), or_unrecorded(deferred->asked)));
}

DoctorCheck check_global_config(const std::optional<fs::path>& path) {
  constexpr std::string_view kName = "global config";
  const auto absent = [&] {
    return doctor_ok(kName,
                     "not present (optional — identity may come from `varn init --identity`)");
  };
  if (!path) return absent();
  auto text = identity::read_settings_file(*path);
  const std::string shown = doctor_shown_path(*path);
  if (!text) {
    if (text.error().code == EILSEQ) {
      return doctor_fail(kName, fmt::format("{} is not valid UTF-8", shown),
                         fmt::format("repair or remove {}", shown));
    }
    std::error_code ec;
    if (fs::exists(*path, ec)) return doctor_unreadable(kName, *path, text.error().text);
    return absent();
  }
  const std::string_view all = *text;
  std::size_t start = 0;
  while (start <= all.size()) {
    const std::size_t end = std::min(all.find('\n', start), all.size());
    std::string_view line = all.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = codec::trim_white_space(line);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.find('=') == std::string_view::npos) {
      return doctor_fail(kName,
                         fmt::format("malformed line in {}: `{}`", shown, doctor_shown(line)),
                         fmt::format("edit {} so every line is `key = value`", shown));
    }
  }
  return doctor_ok(kName, fmt::format("parses cleanly ({})", shown));
}

DoctorCheck check_telemetry(const std::optional<fs::path>& path) {
  constexpr std::string_view kName = "telemetry";
  KeyValues config;
  if (path) {
    if (auto layer = load_config_layer(ConfigScope::kGlobal, *path)) config = layer->entries;
  }
  const bool on = telemetry_is_on(config);
  const auto dir = telemetry_dir();
  const std::string spool = dir ? doctor_shown_path(*dir) : std::string("-");
  const auto endpoint = telemetry_endpoint(config);
  if (endpoint) {
    if (!on) return doctor_ok(kName, "off (the default; nothing is sent) — spool " + spool);
    const auto last_send = telemetry_last_send(config);
    return doctor_ok(
        kName,
        fmt::format("on — endpoint {}, last send {}, spool {}", doctor_shown_url(*endpoint),
                    last_send ? fmt::format("{} (unix seconds)", *last_send) : std::string("never"),
                    spool));
  }
  const std::string refusal = doctor_shown(endpoint.error());
  if (!on)
    return doctor_info(kName, fmt::format("off; a refused endpoint override is set ({})", refusal));
  return doctor_fail(kName, "on, but its endpoint is refused: " + refusal,
                     "`varn config unset telemetry-endpoint` to send to the default, or set an "
                     "https URL");
}

DoctorCheck check_identity_name(const core::StoreLayout& layout) {
  constexpr std::string_view kName = "identity name";
  auto key_line = identity::read_key_file_text(core::id_pub_path(layout));
  if (!key_line) return doctor_info(kName, "no public key to compare against");
  auto recorded = core::load_identity_name(layout);
  if (!recorded) return doctor_info(kName, "no identity recorded to compare");
  // `echo alice > .varn/identity` names alice: the line end is not part of the name.
  const std::string name(codec::trim_white_space(*recorded));
  const identity::CommentCheck check = identity::id_pub_comment_name(name, key_line->view());
  const std::string shown = doctor_shown(name);
  switch (check.kind) {
    case identity::CommentCheck::Kind::kMatch:
      return doctor_ok(kName, fmt::format("`{}` matches the key it is published beside", shown));
    case identity::CommentCheck::Kind::kNoName:
      return doctor_info(
          kName, fmt::format("the key records no name, so nothing confirms it is `{}`'s", shown));
    case identity::CommentCheck::Kind::kOther:
      break;
  }
  const std::string other = doctor_shown(check.name);
  return doctor_fail(
      kName,
      fmt::format("this repo calls itself `{0}` but its key was minted for `{1}` — a peer told to "
                  "`varn peer add {0} <this key>` would seal every grant for `{0}` to the wrong "
                  "identity (#1390, ADR 0015)",
                  shown, other),
      fmt::format("restore `{0}` in .varn/identity, or `varn id rotate` to mint a key under `{1}`",
                  other, shown));
}

std::string_view doctor_tag(Status status) {
  switch (status) {
    case Status::kOk:
      return "[ok]";
    case Status::kInfo:
      return "[info]";
    case Status::kFail:
      break;
  }
  return "[FAIL]";
}

}  // namespace

std::expected<DoctorRepo, std::string> find_doctor_repo(const fs::path& start) {
  auto found = find_repo_root(start);
  if (!found) return std::unexpected(std::move(found.error()));
  auto store_dir = open_repo_at(found->root, BodyDeclaration::kReadsNoBodies);
  if (!store_dir) return std::unexpected(std::move(store_dir.error()));
  return DoctorRepo{std::move(*store_dir), repo_found_note(found->root, found->found_from)};
}

std::vector<DoctorCheck> doctor_checks(const fs::path& store_dir,
                                       const std::optional<fs::path>& global_config) {
  const core::StoreLayout layout = core::StoreLayout::primary(store_dir);
  std::vector<DoctorCheck> checks;
  checks.reserve(10);
  checks.push_back(check_keypair(store_dir));
  check_sync(layout, checks);
  checks.push_back(check_graph(layout));
  checks.push_back(check_objects(layout));
  checks.push_back(check_history(layout));
  checks.push_back(check_bodies(layout));
  checks.push_back(check_global_config(global_config));
  checks.push_back(check_telemetry(global_config));
  checks.push_back(check_identity_name(layout));
  return checks;
}

std::size_t failed_check_count(std::span<const DoctorCheck> checks) {
  std::size_t failed = 0;
  for (const DoctorCheck& check : checks) failed += check.status == Status::kFail ? 1 : 0;
  return failed;
}

std::string render_doctor_report(std::span<const DoctorCheck> checks) {
  std::string text = "varn doctor — setup self-check\n\n";
  bool any_info = false;
  for (const DoctorCheck& check : checks) {
    any_info = any_info || check.status == Status::kInfo;
    text += fmt::format("  {:<7}{:<14} {}\n", doctor_tag(check.status), check.name, check.detail);
    if (check.status == Status::kFail) {
      text += fmt::format("{:23} fix: {}\n", "", check.fix);
    }
  }
  text += "\n";
  if (const std::size_t failed = failed_check_count(checks); failed > 0) {
    text += fmt::format("{} problem(s) found — run the fixes above\n", failed);
  } else if (any_info) {
    text += "no problems found — a solo repo needs no peers or remotes\n";
  } else {
    text += "all checks passed\n";
  }
  return text;
}

}  // namespace varn::work
