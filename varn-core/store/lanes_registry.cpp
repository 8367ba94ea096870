#include "varn-core/store/lanes_registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "varn-core/store/listings.hpp"

namespace varn::core {

namespace fs = std::filesystem;

namespace {

class LaneErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "varn.lane"; }
  std::string message(int condition) const override {
    switch (condition) {
      case 1:
        return "not a lane id (only letters, digits, '-' and '_' may name a lane)";
      case 2:
        return "its .varn/store and .varn/lane-id do not name this store's lane, or it is a "
               "link — refusing to remove it";
      default:
        return "lane registry error";
    }
  }
};

const LaneErrorCategory& lane_category() {
  static const LaneErrorCategory category;
  return category;
}

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Registry and pointer files are written whole in place, never through a link.
IoResult write_plain(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(last_error());
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code error = last_error();
      ::close(fd);
      return std::unexpected(error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

IoResult create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

std::uint64_t parse_heartbeat(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return value;
}

bool is_real_directory(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  return !ec && fs::is_directory(st);
}

bool names_store(const fs::path& pointer, const fs::path& store_dir) {
  std::error_code ec;
  if (fs::equivalent(pointer, store_dir, ec) && !ec) return true;
  return same_path(pointer, store_dir);
}

}  // namespace

bool is_valid_lane_id(std::string_view id) {
  if (id.empty() || id.size() > 255) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::error_code invalid_lane_id_error() {
  return {1, lane_category()};
}
std::error_code foreign_lane_dir_error() {
  return {2, lane_category()};
}

fs::path lane_entry_path(const StoreLayout& layout, std::string_view id) {
  return lanes_path(layout) / std::string(id);
}

IoResult write_lane_entry(const StoreLayout& layout, std::string_view id, const fs::path& lane_root,
                          const std::optional<std::string>& name, bool hold_restricted,
                          std::uint64_t heartbeat) {
  if (!is_valid_lane_id(id)) return std::unexpected(invalid_lane_id_error());
  const fs::path entry = lane_entry_path(layout, id);
  if (auto r = create_dirs(entry); !r) return r;
  if (auto r = write_plain(entry / "path", lane_root.string()); !r) return r;
  if (name) {
    if (auto r = write_plain(entry / "name", *name); !r) return r;
  }
  if (hold_restricted) {
    if (auto r = write_plain(entry / "hold-restricted", "1"); !r) return r;
  }
  return write_plain(entry / "heartbeat", std::to_string(heartbeat));
}

IoResult write_lane_name(const StoreLayout& layout, std::string_view id, std::string_view name) {
  if (!is_valid_lane_id(id)) return std::unexpected(invalid_lane_id_error());
  return write_plain(lane_entry_path(layout, id) / "name", name);
}

IoResult touch_lane_heartbeat(const StoreLayout& layout, std::string_view id,
                              const fs::path& lane_root, std::uint64_t now) {
  if (!is_valid_lane_id(id)) return std::unexpected(invalid_lane_id_error());
  const fs::path entry = lane_entry_path(layout, id);
  if (auto r = create_dirs(entry); !r) return r;
  std::error_code ec;
  const fs::file_status st = fs::status(entry / "path", ec);
  if (ec || !fs::exists(st)) {
    if (auto r = write_plain(entry / "path", lane_root.string()); !r) return r;
  }
  return write_plain(entry / "heartbeat", std::to_string(now));
}

std::optional<LaneRecord> load_lane_entry(const StoreLayout& layout, std::string_view id) {
  if (!is_valid_lane_id(id)) return std::nullopt;
  const fs::path entry = lane_entry_path(layout, id);
  auto path = read_trimmed_text(entry / "path");
  if (!path) return std::nullopt;
  LaneRecord record;
  record.id = std::string(id);
  record.path = fs::path(*path);
  record.name = read_trimmed_text(entry / "name");
  if (auto beat = read_trimmed_text(entry / "heartbeat")) record.heartbeat = parse_heartbeat(*beat);
  std::error_code ec;
  record.landed = fs::exists(fs::status(entry / "landed", ec));
  record.hold_restricted = fs::exists(fs::status(entry / "hold-restricted", ec));
  return record;
}

std::vector<LaneRecord> load_lane_registry(const StoreLayout& layout) {
  std::vector<std::string> names = lane_dir_names(lanes_path(layout));
  std::sort(names.begin(), names.end());
  return load_lane_records(layout, names);
}

bool lane_entry_exists(const StoreLayout& layout, std::string_view id) {
  if (!is_valid_lane_id(id)) return false;
  std::error_code ec;
  return fs::is_directory(lane_entry_path(layout, id), ec);
}

IoResult remove_lane_entry(const StoreLayout& layout, std::string_view id) {
  if (!is_valid_lane_id(id)) return std::unexpected(invalid_lane_id_error());
  std::error_code ec;
  fs::remove_all(lane_entry_path(layout, id), ec);
  if (ec) return std::unexpected(ec);
  return {};
}

IoResult write_lane_pointers(const fs::path& lane_varn_dir, const fs::path& store_dir,
                             std::string_view id) {
  if (!is_valid_lane_id(id)) return std::unexpected(invalid_lane_id_error());
  if (auto r = create_dirs(lane_varn_dir); !r) return r;
  if (auto r = write_plain(lane_varn_dir / std::string(kStorePointerName), store_dir.string());
      !r) {
    return r;
  }
  return write_plain(lane_varn_dir / std::string(kLaneIdName), id);
}

bool is_store_lane_dir(const fs::path& store_dir, const fs::path& lane_root, std::string_view id) {
  const fs::path varn = lane_root / ".varn";
  const auto pointer = read_store_pointer(varn);
  const auto lane_id = read_lane_id(varn);
  return is_real_directory(lane_root) && is_real_directory(varn) && pointer && lane_id &&
         *lane_id == id && names_store(*pointer, store_dir);
}

std::expected<void, PathError> remove_lane_dir(const fs::path& store_dir, const fs::path& lane_root,
                                               std::string_view marker) {
  if (!is_store_lane_dir(store_dir, lane_root, marker)) {
    return std::unexpected(PathError{lane_root, foreign_lane_dir_error()});
  }
  const fs::path varn = lane_root / ".varn";
  if (auto r = empty_dir_except(lane_root, ".varn"); !r) return r;
  if (auto r = empty_dir_except(varn, kLaneIdName); !r) return r;
  const fs::path id_file = varn / std::string(kLaneIdName);
  std::error_code ec;
  fs::remove(id_file, ec);
  if (ec) return std::unexpected(PathError{id_file, ec});

  fs::path failed;
  fs::remove(varn, ec);
  if (ec) {
    failed = varn;
  } else {
    fs::remove(lane_root, ec);
    if (ec) failed = lane_root;
  }
  if (!ec) return {};
  std::error_code restore_ec;
  fs::create_directories(varn, restore_ec);
  if (!restore_ec) (void)write_plain(id_file, marker);
  return std::unexpected(PathError{failed, ec});
}

}  // namespace varn::core
