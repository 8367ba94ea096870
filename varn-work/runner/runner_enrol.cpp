#include "varn-work/runner/runner_enrol.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <utility>
#include <variant>

#include "varn-codec/plain_text.hpp"
#include "varn-codec/repo_path.hpp"
#include "varn-identity/identity_error.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-identity/peers.hpp"
#include "varn-net/pipeline_texts.hpp"
#include "varn-net/runner_client.hpp"
#include "varn-work/pipeline/pipeline_file.hpp"
#include "varn-work/runner/runner_home_write.hpp"
#include "varn-work/runner/runners_list.hpp"
#include "varn-work/settings/peer_registry_update.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

constexpr std::string_view kRunnerPipelineFile = ".varnpipeline";

}  // namespace

std::optional<CliError> runner_name_refusal(std::string_view name) {
  // Trimming both ends leaves the first character after the leading white space first.
  const bool misread = name.find_first_of("\r\n=") != std::string_view::npos ||
                       codec::trim_white_space(name).starts_with('#');
  if (!misread) {
    // A name another reader trims, or one a terminal acts on, could stand for another runner.
    const bool unclear =
        codec::trim_white_space(name).size() != name.size() || name.empty() ||
        std::ranges::any_of(name, [](char c) {
          return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f;
        });
    if (!unclear) return std::nullopt;
    return cli_error(fmt::format("--name {}: a runner's name cannot be empty, begin or end with "
                                 "white space, or hold a control character",
                                 cage_control_chars(name)),
                     "bad_flag_value");
  }
  return cli_error(fmt::format("--name {}: a runner's name is stored as `name = key` in "
                               ".varn/runners, so it cannot hold '=' or a line break or begin "
                               "with '#'",
                               cage_control_chars(name)),
                   "bad_flag_value");
}

std::vector<std::string> complete_runner_scope(std::vector<std::string> paths) {
  if (!net::path_in_scope(paths, kRunnerPipelineFile)) paths.emplace_back(kRunnerPipelineFile);
  return paths;
}

namespace {

// The tracked files a step of the working tree's pipeline names as its program or a literal
// argument (a script it runs) that a runner scoped to `scope` would not be handed.
std::vector<std::string> step_files_outside(const std::filesystem::path& root,
                                            std::span<const std::string> scope) {
  std::vector<std::string> outside;
  auto pipeline = load_pipeline(root);
  if (!pipeline) return outside;
  const auto consider = [&](std::string word) {
    while (word.starts_with("./")) word.erase(0, 2);
    if (!codec::validate_repo_path(word)) return;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(root / word, ec)) return;
    if (net::path_in_scope(scope, word) || std::ranges::find(outside, word) != outside.end())
      return;
    outside.push_back(std::move(word));
  };
  for (const PipelineStep& step : pipeline->steps) {
    const auto* run = std::get_if<RunAction>(&step.action);
    if (run == nullptr) continue;
    consider(run->program);
    for (const CommandArg& arg : run->args) {
      if (arg.kind == CommandArg::Kind::kLiteral) consider(arg.word);
    }
  }
  return outside;
}

}  // namespace

std::expected<std::string, CliError> runner_add(Workspace& workspace,
                                                const RemoteSelector& selector,
                                                const RunnerAddOptions& options,
                                                RunnerDepositClient& deposits) {
  if (auto refused = runner_name_refusal(options.name)) return std::unexpected(*refused);
  auto remote = resolve_runner_remote(workspace, selector);
  if (!remote) return std::unexpected(std::move(remote.error()));
  const std::string& url = remote->url;
  // The URL goes into the runner's home file and is printed for the owner to pass on.
  if (net::url_has_password(url)) {
    return std::unexpected(
        cli_error(net::url_password_refusal("runner add", url, "the runner's home file")));
  }
  const std::vector<std::string> scope = complete_runner_scope(options.paths);

  // The home file keeps one setting a line: a URL with a line break would split its line (and
  // could forge another) in the file that holds the runner's key.
  if (!options.pubkey && url.find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(cli_error(
        fmt::format("'{}' cannot be written into a runner home file: it holds a line break",
                    cage_control_chars(url))));
  }
  // A minted seed lives only here and in the home file; it is wiped once the file is written.
  std::optional<codec::IdentityKeypair> minted;
  codec::PublicKey runner_key;
  if (options.pubkey) {
    runner_key = *options.pubkey;
  } else {
    minted = identity::generate_keypair();
    runner_key = minted->public_key;
  }

  const net::RunnerAddRequest request{.runner_key = runner_key,
                                      .name = options.name,
                                      .can = options.kinds,
                                      .path_scope = scope,
                                      .wake_url = options.wake_url};
  if (auto added = net::client_runner_add(remote->target, *workspace.keypair, request); !added) {
    return std::unexpected(cli_error(cage_lines(net::net_error_display(added.error()))));
  }
  // From here the forge holds the runner: a failure here says so, and how to set it right.
  const auto left_on_forge = [&](CliError error) {
    error.message += fmt::format(
        "\n  runner {} is registered on the forge already: run this `varn runner add` again once "
        "this is fixed, and it replaces that entry",
        cage_control_chars(options.name));
    return std::unexpected(std::move(error));
  };
  const std::string key_hex = codec::hex_encode(runner_key);
  // No --paths is no limit: the whole tree, of which the runner still gets only what its keys
  // open.
  const std::string scope_text =
      options.paths.empty() ? std::string("the whole tree")
                            : cage_control_chars(fmt::format("{}", fmt::join(scope, ", ")));
  std::string report = fmt::format(
      "registered runner {} ({}) on {} for {}, scoped to {}\n", cage_control_chars(options.name),
      key_hex.substr(0, 16), cage_control_chars(url), job_kinds_text(options.kinds), scope_text);
  const std::vector<std::string> unreached = step_files_outside(workspace.root, scope);
  if (!options.paths.empty() && !unreached.empty()) {
    report += fmt::format(
        "  warning: the pipeline's steps run {}, outside this scope: the runner cannot open "
        "them, so those steps fail there — add them to --paths\n",
        cage_control_chars(fmt::format("{}", fmt::join(unreached, ", "))));
  }

  auto line = identity::ed25519_to_openssh_line(runner_key);
  if (!line) return left_on_forge(cli_error(identity::identity_error_display(line.error())));
  // The forge already holds the runner; a registry that cannot be rewritten stops here.
  // A registry rewrite killed midway leaves its staging copy beside `.varn/runners`.
  sweep_dead_runner_staging(workspace.store_dir, "runners.");
  if (auto filed = update_runner_registry(workspace.layout,
                                          [&](identity::PeerRegistry& registry) {
                                            identity::registry_insert(registry, options.name,
                                                                      *line);
                                          });
      !filed) {
    return left_on_forge(std::move(filed.error()));
  }
  report +=
      "  trusted here for its passes (.varn/runners), and for nothing else a peer is "
      "trusted for\n";
  // Replaced on every enrolment of the key, so an `add` without the flag withdraws the consent.
  if (auto kept = save_runner_reveal(workspace.store_dir, runner_key, options.reveal); !kept) {
    return left_on_forge(cli_error(
        fmt::format("the consent to hand runner {} restricted content could not be recorded in "
                    ".varn/config.local: {}",
                    cage_control_chars(options.name), cage_control_chars(kept.error()))));
  }
  if (options.reveal.empty()) {
    report +=
        "  it receives the keys of internal content only: a runner is no holder, so restricted "
        "content goes to it only for paths given with --allow-reveal\n";
  } else {
    report += fmt::format(
        "  it also receives the keys of restricted content under: {} (--allow-reveal) — named "
        "again by every push that deposits them\n",
        cage_control_chars(fmt::format("{}", fmt::join(options.reveal, ", "))));
  }

  if (minted) {
    auto home = write_runner_home(workspace.store_dir, url, options.name, options.kinds, *minted);
    minted.reset();
    if (!home) return left_on_forge(std::move(home.error()));
    report += fmt::format(
        "  its key was minted here: the home file is {}\n  deliver it to the runner as a secret "
        "(a mounted file, a provider's secret store), then delete this copy — it is the runner's "
        "private key\n",
        cage_control_chars(home->string()));
  } else {
    report += "  its key is the one you minted where it runs, so no home file was written\n";
  }

  if (auto deposited = deposit_runner_keys_after_push(workspace, url, *workspace.keypair, deposits);
      !deposited) {
    return std::unexpected(std::move(deposited.error()));
  }
  return report;
}

}  // namespace varn::work
