#pragma once
// The forge double's runner routes (ids 23 to 29): every repo's enrolled runners, its queued jobs
// and the grants deposited for each runner, kept in memory. The routes are called at the forge's
// base URL and name their repo in the body; the control routes seed runners and jobs and make a
// route answer chosen bytes once.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/forge_double/forge_namespace.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-net/routes.hpp"
#include "varn-net/runner_client.hpp"

namespace varn::forge_double {

// A route the double serves at its root: the runner routes.
bool is_runner_route(net::Route route);

// The `/runners/list` answer of these entries.
codec::Bytes encode_runner_list_answer(const std::vector<net::RunnerEntry>& entries);

// The sync bundle a job's fetch answers for a repo (by its key): what the forge has landed.
using JobBundleSource = std::function<codec::Bytes(const std::string& repo_key)>;

class RunnerBook {
 public:
  // One request on a runner route, its body the caller's signed envelope; a job's fetch carries
  // the bundle the source gives for the repo (none without one).
  Reply answer(net::Route route, codec::ByteView body, std::uint64_t now,
               const JobBundleSource& bundles = {});

  // Control: "{name} {key hex} {kinds 0-3} {scope: paths joined by ',' or '-'} {retired at or
  // '-'} {last seen or '-'}" enrols a runner in the repo, registered by its owner.
  Reply seed_runner(const std::string& ns, std::string_view line, std::uint64_t now);
  // Control: "{version hex} {trigger} {kind} {member 0/1} {approved 0/1} {number}" queues a job.
  Reply seed_job(const std::string& ns, std::string_view line);

 private:
  struct Repo {
    std::vector<net::RunnerEntry> runners;
    std::vector<net::RunnerJob> jobs;
    // Per runner key (hex), the signed grants deposited for it, in order.
    std::map<std::string, std::vector<codec::Bytes>> deposits;
  };

  std::mutex mutex_;
  std::map<std::string, Repo> repos_;
};

}  // namespace varn::forge_double
