// `varn ticket`: picks the sub-verb, checks its words against its own leaf, records `--offline`
// for the loader and runs the sub-verb. The pieces every sub-verb's argument steps share live
// here too.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-cli/handlers.hpp"
#include "varn-cli/help.hpp"
#include "varn-cli/leaves.hpp"
#include "varn-cli/usage_text.hpp"
#include "varn-cli/verbs/ticket/ticket_verbs.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-ticket/files.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/ticket/copied_source.hpp"

namespace varn::cli::verbs {

namespace {

// "usage:" and the synopsis of every `ticket` sub-verb, in the usage text's order.
std::string ticket_synopses() {
  // Walks the usage text line by line with views into it, so nothing is copied until the final
  // join.
  std::vector<std::string_view> synopses;
  std::string_view rest = kUsageText;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // A last line without a line feed has end == npos, and npos + 1 wraps to 0, so rest.substr(end
    // + 1) would give the same text again and the loop would not end. Setting rest to empty stops
    // it.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The trailing space in the prefix keeps out the lines of `varn tickets`.
    if (!line.starts_with("  varn ticket ")) continue;
    if (const auto synopsis = usage_line_synopsis(line)) synopses.push_back(*synopsis);
  }
  return fmt::format("usage:\n  varn {}", fmt::join(synopses, "\n  varn "));
}

// A body is read as a stream, whatever the file is: a pipe, a terminal or a device gives no size
// to trust, so the read stops one chunk past the cap (an endless device such as /dev/zero
// included). Only a regular file's own size refuses it unread. None past the cap.
std::expected<std::optional<codec::Bytes>, std::string> read_body_stream(int fd) {
  // There are three results: an error text when reading fails, none when the input is past the
  // cap, and otherwise the bytes. Callers have to test both layers before they use the body.
  struct stat st {};
  // A failed fstat counts as not regular, so st_size is not used and the capped read decides.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && static_cast<std::uint64_t>(st.st_size) > ticket::kTicketFileReadCap) {
    return std::optional<codec::Bytes>();
  }
  codec::Bytes bytes;
  // The size is 0 for anything but a regular file. The cap is passed for regular files too, since
  // a file can grow after fstat measured it.
  auto read = core::read_fd_into(fd, regular ? static_cast<std::size_t>(st.st_size) : 0, bytes,
                                 ticket::kTicketFileReadCap);
  if (!read) return std::unexpected(read.error().message());
  if (!*read) return std::optional<codec::Bytes>();
  return std::optional<codec::Bytes>(std::move(bytes));
}

using LeafRunner = VerbResult (*)(const VerbArgs&);

// Ties a sub-verb's name to its runner. The name is the leaf's verb without the leading "ticket"
// and spaces, so it has to match the leaf table's spelling exactly.
struct TicketLeafRow {
  std::string_view name;
  LeafRunner run;
};

// In the leaf table's order.
constexpr TicketLeafRow kTicketLeafRunners[] = {
    {"new", run_ticket_new},         {"show", run_ticket_show},
    {"comment", run_ticket_comment}, {"resolve", run_ticket_resolve},
    {"label", run_ticket_label},     {"wait", run_ticket_wait},
    {"edit", run_ticket_edit},       {"frontier", run_ticket_frontier},
    {"move", run_ticket_move},       {"attach", run_ticket_attach},
};

// The sub-verb's own words for a value flag typed last without its value.
std::span<const MissingValueText> ticket_own_missing_texts(std::string_view sub) {
  // These arrays are static because the returned span only points at them; automatic ones would be
  // gone once the function returns.
  static constexpr MissingValueText kNew[] = {{"--title", "varn ticket new needs --title <title>"}};
  static constexpr MissingValueText kComment[] = {
      {"--body-file",
       "varn ticket comment needs --body-file <file>, or - for stdin: its text is never an "
       "argument"}};
  static constexpr MissingValueText kResolve[] = {
      {"--gist",
       "varn ticket resolve needs --gist <line>: the one line a map's index shows for it"},
      {"--body-file",
       "varn ticket resolve needs --body-file <file>, or - for stdin: the answer itself"}};
  if (sub == "new") return kNew;
  if (sub == "comment") return kComment;
  if (sub == "resolve") return kResolve;
  return {};
}

// Sets the offline state on each call, to false as well as true, and before a runner can load
// tickets. A value flag left without its value is refused next, ahead of the runner's own argument
// steps.
VerbResult cmd_ticket(std::string_view sub, const VerbArgs& leaf_args) {
  work::set_ticket_offline(leaf_args.has_flag("--offline"));
  if (auto refused = leaf_args.refuse_bare_value_flag(ticket_own_missing_texts(sub)); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  for (const TicketLeafRow& row : kTicketLeafRunners) {
    if (row.name == sub) return row.run(leaf_args);
  }
  // The word already matched a leaf in run_ticket, so this is reached only when a leaf has no row
  // in kTicketLeafRunners.
  return std::unexpected(cli_error(fmt::format("unknown ticket subcommand '{}'", sub)));
}

}  // namespace

// Reads all the bytes first, then finds where they lay, then normalises them. The source is set
// for a named file and for standard input redirected from a regular file; a pipe or terminal
// leaves it empty.
std::expected<BodyFlag, CliError> read_body_flag(const VerbArgs& args) {
  const std::optional<std::string> value = args.flag_value("--body-file").get();
  if (!value) return BodyFlag{};
  codec::Bytes raw;
  std::optional<work::CopiedSource> source;
  if (*value == "-") {
    auto input = read_body_stream(STDIN_FILENO);
    if (!input) {
      return std::unexpected(
          cli_error(fmt::format("--body-file -: read stdin: {}", input.error())));
    }
    if (!*input) {
      return std::unexpected(cli_error(ticket::ticket_file_too_large("--body-file -: read stdin")));
    }
    // The outer layer is the read error and the inner one the cap. Both were tested above, so the
    // double dereference reaches the bytes.
    raw = std::move(**input);
    // Standard input redirected from a file is that file, and its bytes are judged by where it
    // lies as a named one's are; a pipe or a terminal carries what the user chose to send.
    struct stat st {};
    if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
      auto located = work::locate_copied_source("/dev/stdin", STDIN_FILENO);
      if (!located) {
        return std::unexpected(cli_error(
            fmt::format("--body-file -: cannot tell where it lies: {}", located.error())));
      }
      // Replaces the name from the lookup, so the source is shown by the flag the user typed and
      // not by a device path.
      located->shown = "standard input (--body-file -)";
      source = std::move(*located);
    }
  } else {
    // Only the text for messages is caged; open below gets the value as typed, because a path may
    // hold control characters.
    const std::string shown = fmt::format("--body-file {}", cage_control_chars(*value));
    // Blocking, as a reader of a named pipe waits for its writer.
    const core::OwnedFd fd(::open(value->c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
      return std::unexpected(cli_error(fmt::format("{}: {}", shown, std::strerror(errno))));
    }
    auto file = read_body_stream(fd.get());
    if (!file) return std::unexpected(cli_error(fmt::format("{}: {}", shown, file.error())));
    if (!*file) return std::unexpected(cli_error(ticket::ticket_file_too_large(shown)));
    raw = std::move(**file);
    // The descriptor has to stay open until here, since the lookup takes it along with the path.
    auto located = work::locate_copied_source(*value, fd.get());
    if (!located) {
      return std::unexpected(
          cli_error(fmt::format("{}: cannot tell where it lies: {}", shown, located.error())));
    }
    source = std::move(*located);
  }
  auto body = ticket::normalize_body(raw);
  if (!body) return std::unexpected(cli_error(std::move(body.error())));
  return BodyFlag{std::move(*body), std::move(source)};
}

// The result points at the source and the layout and owns neither, so the caller must keep both
// alive for as long as it uses the CopiedFile.
std::optional<work::CopiedFile> copied_body(const std::optional<work::CopiedSource>& source,
                                            work::CopiedInto into,
                                            const core::StoreLayout& layout) {
  if (!source) return std::nullopt;
  return work::CopiedFile{"body", &*source, into, &layout};
}

// Collects a space for each flag given and decides by their number: none gives an empty optional,
// one is the answer, more is a conflict.
std::expected<std::optional<ticket::TicketSpace>, CliError> space_from_flags(
    const VerbArgs& args, bool accepts_internal) {
  std::vector<ticket::TicketSpace> spaces;
  if (accepts_internal && args.has_flag("--internal")) {
    spaces.push_back(ticket::TicketSpace::internal());
  }
  if (args.has_flag("--published")) spaces.push_back(ticket::TicketSpace::published());
  // The flag may repeat and each value adds a space, so two groups are refused as a conflict just
  // like a group together with --published.
  for (const std::string& group : args.flag_values("--restricted-to").values) {
    auto checked = ticket::check_group_name(group);
    if (!checked) return std::unexpected(cli_error(std::move(checked.error())));
    spaces.push_back(ticket::TicketSpace::restricted(std::move(*checked)));
  }
  if (spaces.empty()) return std::optional<ticket::TicketSpace>();
  if (spaces.size() == 1) return std::optional<ticket::TicketSpace>(std::move(spaces.front()));
  return std::unexpected(cli_error(
      accepts_internal
          ? "a ticket is in one space: give one of --internal, --published and --restricted-to "
            "<group>"
          : "a ticket is in one space: give --published or --restricted-to <group>, not both"));
}

// Paths "a" and "b" with the note "n" give "wrote a, b", then the ride-along line, then "note: n".
OutcomePtr write_outcome(std::string text, const std::vector<std::string>& paths,
                         const std::vector<std::string>& notes) {
  std::string note =
      fmt::format("wrote {}\nit rides along in the open change, like any file you write",
                  fmt::join(paths, ", "));
  for (const std::string& line : notes) note += "\nnote: " + line;
  return text_outcome(std::move(text), std::move(note));
}

// For `wait kkkkkkkk` the words are {wait, kkkkkkkk}: index 0 gives words[1], and index 1 gives
// none because 2 <= 2.
std::optional<std::string> ticket_positional(const VerbArgs& leaf_args, std::size_t index) {
  std::vector<std::string> words = leaf_args.positionals();
  // The sub-verb word comes first.
  if (words.size() <= index + 1) return std::nullopt;
  return std::move(words[index + 1]);
}

// Parses in two passes: the first only finds the sub-verb's word, the second checks the arguments
// against that leaf.
VerbResult run_ticket(const VerbArgs& args) {
  const std::span<const ArgSpec> leaves = leaves_of("ticket");
  const std::optional<std::string> word = args.subcommand_word(leaves);
  // A missing word and an empty one both leave leaf null and get the "takes a subcommand" text; an
  // unknown word is echoed back.
  const ArgSpec* leaf = word && !word->empty() ? find_leaf(leaves, *word) : nullptr;
  if (leaf == nullptr) {
    const std::string first = word && !word->empty()
                                  ? fmt::format("unknown ticket subcommand '{}'", cage_echo(*word))
                                  : std::string("varn ticket takes a subcommand");
    return std::unexpected(cli_error(fmt::format("{}\n\n{}", first, ticket_synopses())));
  }
  auto parsed = args.parse_leaf_args(*leaf, leaves);
  if (!parsed) return std::unexpected(cli_error(std::move(parsed.error())));
  std::string_view sub = leaf->verb;
  // "ticket new" loses its first six characters, then the space, leaving "new". The leaf's verb
  // must begin with "ticket", as remove_prefix does not check the length.
  sub.remove_prefix(std::string_view("ticket").size());
  while (!sub.empty() && sub.front() == ' ') sub.remove_prefix(1);
  return cmd_ticket(sub, *parsed);
}

}  // namespace varn::cli::verbs
