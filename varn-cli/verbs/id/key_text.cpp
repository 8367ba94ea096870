#include "varn-cli/verbs/id/key_text.hpp"

#include <fmt/format.h>

#include "varn-core/store/atomic_file.hpp"
#include "varn-identity/file_io.hpp"

namespace varn::cli::verbs {

std::expected<std::string, CliError> read_id_pub_line(const std::filesystem::path& store_dir) {
  auto bytes = identity::read_key_file(store_dir / "id.pub");
  if (!bytes) return std::unexpected(cli_error(fmt::format("read id.pub: {}", bytes.error().text)));
  return std::string(core::trim_unicode_space(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
}

CliError identity_cli_error(const identity::IdentityError& error) {
  return cli_error(identity::identity_error_display(error));
}

}  // namespace varn::cli::verbs
