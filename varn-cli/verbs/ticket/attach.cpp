// `varn ticket attach <ticket-id> <file> [--allow-reveal]`: adds one attachment file to the
// ticket. The attachment's name and bytes are read before the repository is opened; its name
// lives only inside the record, never in a path, so no capture gate sees it and it is checked
// here.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>

#include "varn-cli/verbs/ticket/ticket_events.hpp"
#include "varn-cli/verbs/ticket/ticket_verbs.hpp"
#include "varn-codec/secret_names.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-ticket/records.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/ticket/copied_source.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

namespace {

// One byte past the largest attachment a record takes: enough to know a file is too large
// without holding more of it than that, whatever it is (a huge file, a device, a pipe).
constexpr std::uint64_t kAttachmentReadCap = ticket::kAttachmentCap + 1;

struct AttachmentInput {
  std::string name;
  codec::Bytes bytes;
  // The size the cap is judged on: a regular file's own, else what was read (at most the cap).
  std::uint64_t size = 0;
  // Where the bytes were read; told only of a file read whole, as a larger one is refused.
  std::optional<work::CopiedSource> source;
};

std::expected<AttachmentInput, std::string> read_attachment(const std::string& file) {
  AttachmentInput input;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) >= kAttachmentReadCap) {
    input.size = static_cast<std::uint64_t>(st.st_size);
    ::close(fd);
    return input;
  }
  // One byte past the attachment cap is enough to refuse a stream, whatever its length.
  auto read = core::read_fd_into(fd, 0, input.bytes, kAttachmentReadCap - 1);
  if (!read) {
    ::close(fd);
    return std::unexpected(read.error().message());
  }
  if (!*read) {
    input.size = kAttachmentReadCap;
    ::close(fd);
    return input;
  }
  auto located = work::locate_copied_source(file, fd);
  ::close(fd);
  if (!located) return std::unexpected("cannot tell where it lies: " + located.error());
  input.source = std::move(*located);
  input.size = input.bytes.size();
  return input;
}

}  // namespace

VerbResult ticket_attach(Workspace& workspace, std::string_view id_text, std::string_view name_text,
                         const codec::Bytes& bytes, std::uint64_t size, bool allow_reveal,
                         const work::CopiedSource* file) {
  auto id = event_ticket_id(id_text);
  if (!id) return std::unexpected(std::move(id.error()));
  auto name = ticket::check_one_line("the attachment's name", name_text);
  if (!name) return std::unexpected(cli_error(std::move(name.error())));
  // Refused in every space: a captured attachment stays in the ticket's history.
  if (!allow_reveal && codec::looks_like_secret_path(*name)) {
    return std::unexpected(cli_error(fmt::format(
        "refused: '{}' is named like a secret (a key, a credential or an environment file), and "
        "an attachment stays in the ticket's history once captured, which `varn burn` only "
        "bounds. Attach it with --allow-reveal if it holds no secret (ADR 0038)",
        cage_echo(*name))));
  }
  auto target = event_target(workspace, *id);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto too_large = ticket::check_attachment_size(cage_echo(*name), size)) {
    return std::unexpected(cli_error(std::move(*too_large)));
  }
  auto record = ticket::attachment_record(target->author, *name, bytes);
  if (!record) return std::unexpected(cli_error(std::move(record.error())));
  return write_event_outcome(workspace, *target, *record,
                             fmt::format("attached {} to {} ({} bytes)\n",
                                         cage_control_chars(*name), id->text(), bytes.size()),
                             {}, file, work::CopiedInto::kAttachment);
}

VerbResult run_ticket_attach(const VerbArgs& leaf_args) {
  const std::optional<std::string> id = ticket_positional(leaf_args, 0);
  const std::optional<std::string> file = ticket_positional(leaf_args, 1);
  if (!id || !file) {
    return std::unexpected(
        cli_error("usage: varn ticket attach <ticket-id> <file> [--allow-reveal]"));
  }
  const std::string name = std::filesystem::path(*file).filename().string();
  if (name.empty() || name == "." || name == ".." || codec::find_utf8_fault(name)) {
    return std::unexpected(cli_error(fmt::format("'{}' names no file", cage_echo(*file))));
  }
  auto input = read_attachment(*file);
  if (!input) {
    return std::unexpected(
        cli_error(fmt::format("{}: {}", cage_control_chars(*file), input.error())));
  }
  const bool allow_reveal = leaf_args.has_flag("--allow-reveal");
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  return ticket_attach(*workspace, *id, name, input->bytes, input->size, allow_reveal,
                       input->source ? &*input->source : nullptr);
}

}  // namespace varn::cli::verbs
