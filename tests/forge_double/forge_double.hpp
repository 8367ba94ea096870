#pragma once
// The forge double: a forge for the tests, over the relay's store and grant mailbox. It answers
// every forge route under `/k/<namespace>` (a repo made on first use, its owner the namespace's
// first piece), the runner routes at its root, and a few control routes no varn client calls,
// which let a test set the door's posture, make one route answer a chosen status (or, for a
// runner route, chosen bytes) once, file a thread comment or a proposal's "no stack" text, and
// seed runners and jobs. Any signer is admitted: the double checks signatures, not who signed.
// Every body a route receives is kept, one file per request in order, under `received/` of its
// directory ("{6-digit number}-{route path, '/' as '_'}").

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tests/forge_double/forge_namespace.hpp"
#include "tests/forge_double/forge_runners.hpp"
#include "varn-net/relay_dir_lock.hpp"
#include "varn-net/routes.hpp"

namespace varn::forge_double {

struct DoubleOptions {
  std::filesystem::path dir;
  std::string addr = "127.0.0.1:0";
  bool grant_batch = false;
  bool standing_supersede = false;
  bool not_forge = false;
  std::optional<std::uint32_t> retention_days;
};

// The command line after the program's name; the error names the word at fault.
std::expected<DoubleOptions, std::string> parse_double_flags(std::span<const std::string> words);

// A forge route under `/k/`: the route the path ends with (the longest that fits) and the
// namespace before it. None when the path is not `/k/<namespace><route path>` for a route a forge
// answers (0 to 22 but a relay's /negotiate and /haves) or the namespace is empty.
struct ForgeTarget {
  net::Route route;
  std::string ns;
};
std::optional<ForgeTarget> forge_target(std::string_view path);

// The owner key a namespace names by its first piece (before the first "/"): 64 hex digits.
std::optional<codec::PublicKey> namespace_owner(std::string_view ns);

// One answer as the server sends it; `drop` ends the connection halfway through the body.
struct DoubleAnswer {
  Reply reply;
  bool drop = false;
};

class ForgeDouble {
 public:
  // Takes the directory (made when missing) for this double alone: a second double on the same
  // directory is refused while the first runs.
  static std::expected<std::unique_ptr<ForgeDouble>, std::string> open(DoubleOptions options);

  // Whether a request of this method and path goes to a route (the body is then read).
  bool routed(std::string_view method, std::string_view path) const;

  // The answer to one request whose body was read whole; `query` is the decoded query string.
  DoubleAnswer answer(std::string_view method, std::string_view path,
                      const std::multimap<std::string, std::string>& query, std::string_view body);

  const DoubleOptions& options() const { return options_; }

 private:
  ForgeDouble(DoubleOptions options, net::RelayDirLock lock)
      : options_(std::move(options)), lock_(std::move(lock)) {}

  // The repo of a namespace, opened on first use.
  std::expected<ForgeRepo*, Reply> repo(const std::string& ns);
  Reply info() const;
  Reply dispatch(ForgeRepo& repo, net::Route route, codec::ByteView body);
  Reply control(std::string_view path, const std::multimap<std::string, std::string>& query,
                std::string_view body);
  // The fault a test asked for on this route, taken (it is one-shot).
  std::optional<std::string> take_fault(std::string_view route_path);
  // The answer a test set for this runner route, taken (one-shot).
  std::optional<Reply> take_raw(std::string_view route_path);
  // Files the body under `received/`; a failure to keep it is the double's fault.
  std::optional<Reply> keep_body(net::Route route, std::string_view body);

  DoubleOptions options_;
  net::RelayDirLock lock_;
  std::mutex mutex_;  // the repos, the posture and the faults
  std::map<std::string, std::unique_ptr<ForgeRepo>> repos_;
  Posture posture_ = Posture::kClosed;
  std::map<std::string, std::string, std::less<>> faults_;
  std::map<std::string, Reply, std::less<>> raw_answers_;
  std::uint64_t received_ = 0;
  RunnerBook runners_;
};

// The text the double prints once it listens.
std::string listening_line(std::string_view host, int port);

// Serves until the process ends; the error is why it could not start.
std::expected<void, std::string> serve_double(ForgeDouble& forge);

}  // namespace varn::forge_double
