// The client pipeline over loopback, against the bare HTTP work beneath it and against git.
//
// - BM_RemoteInfo: the built `varn remote info origin` (a process start, one GET /info through
//   the pipeline, the record read and printed) against `git ls-remote` of a one-commit repository
//   served by `git http-backend` behind python3's CGI handler (a process start, one GET of
//   info/refs, the handler running the backend as a CGI child). Both run through the shell.
// - BM_Post/<bytes>: one POST of that many bytes to the relay's /stow through the pipeline
//   (`post_route_checked`), against a bare libcurl easy handle posting the same bytes to the same
//   URL. The body is not an envelope, so the relay reads it whole and answers 401 to both: the
//   pipeline reads the rejection's body and builds its message, curl reads the body into a buffer.
// - BM_Haves: 1,000 sequential /haves through `client_haves` (unsigned, to a relay with no push
//   allowlist and nothing held), against the same 1,000 requests on a bare libcurl handle.
//
// The relay is the built `varn serve` as a child process on 127.0.0.1 and a port the system
// picks; every server is ended by its process id when the benchmark ends, and dies with it if it
// aborts. The bare handle is kept between requests, as the pipeline keeps its clients, so both
// sides reuse their connection. Each iteration runs the two sides back to back, alternating
// which goes first; `vs_git` and `vs_curl` are the pipeline's total time over the other's.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "bench/git_race.hpp"
#include "bench/loopback_servers.hpp"
#include "bench/paired_repos.hpp"
#include "varn-codec/wire.hpp"
#include "varn-net/client_pipeline.hpp"
#include "varn-net/relay_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;
using bench::run_or_abort;
using bench::seconds_of;
using bench::shell_quoted;

constexpr int kHavesCalls = 1000;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A shell command's status and what it wrote to both streams.
struct Ran {
  bool ok = false;
  std::string output;
};
Ran run_captured(const std::string& command, const fs::path& scratch) {
  const int status = std::system((command + " > " + shell_quoted(scratch) + " 2>&1").c_str());
  return {status == 0, file_text(scratch)};
}

// One libcurl easy handle posting to the relay the way the pipeline's requests go out (no
// content type, no `Expect`, no proxy for the loopback host, no signals), reading the answer's
// body into a buffer. Nothing else is configured.
class BareCurl {
 public:
  BareCurl() : handle_(curl_easy_init()) {
    if (handle_ == nullptr) bench::server_failed("curl_easy_init");
    headers_ = curl_slist_append(headers_, "Content-Type:");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(handle_, CURLOPT_NOPROXY, "127.0.0.1");
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &BareCurl::take);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &answer_);
  }
  BareCurl(const BareCurl&) = delete;
  BareCurl& operator=(const BareCurl&) = delete;
  ~BareCurl() {
    curl_easy_cleanup(handle_);
    curl_slist_free_all(headers_);
  }

  // The answer's status (0 when the request failed); its body is in answer().
  long post(const std::string& url, std::string_view body) {
    answer_.clear();
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_POST, 1L);
    // An empty body still needs bytes to point at: a null pointer asks curl for a reader.
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (curl_easy_perform(handle_) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  const std::string& answer() const { return answer_; }

 private:
  static std::size_t take(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }

  CURL* handle_;
  curl_slist* headers_ = nullptr;
  std::string answer_;
};

// The relay, the served git repository, and a varn repository naming the relay `origin`.
struct Hosts {
  bench::PairedRepos repos;
  std::unique_ptr<bench::ServeProcess> relay;
  std::unique_ptr<bench::GitServer> git_server;
  std::string git_url;
  fs::path scratch = repos.dir / "output";

  Hosts() {
    // Timing lines would be work the bare side does not do; the loopback host never goes
    // through a proxy, whatever the environment names.
    ::unsetenv("VARN_NET_TIMING");
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    ::setenv("no_proxy", "127.0.0.1", 1);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    bench::open_to_cgi_child(repos.dir.path());
    relay = std::make_unique<bench::ServeProcess>(VARN_BINARY, repos.dir / "relay");
    git_server = std::make_unique<bench::GitServer>(repos.dir / "served");
    run_or_abort("cd " + shell_quoted(repos.git_repo) + " && echo base > base.txt && " + repos.git +
                 " add -A && " + repos.git + " commit -q -m base");
    const fs::path served = git_server->repos() / "one.git";
    run_or_abort("git clone -q --bare " + shell_quoted(repos.git_repo) + " " +
                 shell_quoted(served));
    run_or_abort("chown -R nobody " + shell_quoted(served));
    git_url = git_server->url("one.git");
  }
};

Hosts& hosts() {
  static Hosts the_hosts;
  return the_hosts;
}

void BM_RemoteInfo(benchmark::State& state) {
  Hosts& h = hosts();
  const std::string ls_remote = "git ls-remote " + h.git_url;
  const Ran git_probe = run_captured(ls_remote, h.scratch);
  if (!git_probe.ok || git_probe.output.find("refs/heads/main") == std::string::npos) {
    state.SkipWithError(("`git ls-remote` failed: " + git_probe.output).c_str());
    return;
  }
  const Ran added =
      run_captured(h.repos.varn_command("remote add origin " + h.relay->url()), h.scratch);
  const std::string info = h.repos.varn_command("remote info origin");
  const Ran probe = added.ok ? run_captured(info, h.scratch) : added;
  if (!probe.ok || probe.output.find("remote 'origin'") == std::string::npos) {
    state.SkipWithError(("`varn remote` failed: " + probe.output).c_str());
    return;
  }
  bench::GitRace race;
  double ours_total = 0;
  for (auto _ : state) {
    bool refused = false;
    const double seconds =
        race.run_command(info + " > /dev/null", ls_remote + " > /dev/null", refused);
    if (refused) {
      state.SkipWithError("`varn remote info` failed");
      return;
    }
    state.SetIterationTime(seconds);
    ours_total += seconds;
  }
  state.counters["vs_git"] = race.vs_git();
  state.counters["git_ms"] =
      1000.0 * ours_total / static_cast<double>(state.iterations()) / race.vs_git();
}
BENCHMARK(BM_RemoteInfo)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_Post(benchmark::State& state) {
  Hosts& h = hosts();
  const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
  const net::RouteCall call =
      net::route_request(net::HostKind::kRelay, h.relay->url(), net::Route::kStow);
  BareCurl curl;
  // Untimed, once each: the first request on a side opens its connection.
  (void)net::post_route_checked(call, codec::as_bytes(body));
  (void)curl.post(call.url, body);
  bench::GitRace race;
  double curl_s = 0;
  bool same = true;
  for (auto _ : state) {
    const double ours_s = race.run_sides(
        [&] {
          net::NetResult<void> sent;
          const double seconds =
              seconds_of([&] { sent = net::post_route_checked(call, codec::as_bytes(body)); });
          same = same && !sent &&
                 net::net_error_display(sent.error()).find("(401 ") != std::string::npos;
          return seconds;
        },
        [&] {
          long status = 0;
          const double seconds = seconds_of([&] { status = curl.post(call.url, body); });
          same = same && status == 401;
          curl_s += seconds;
          return seconds;
        });
    state.SetIterationTime(ours_s);
  }
  if (!same) state.SkipWithError("the relay did not answer 401 to both sides");
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["vs_curl"] = race.vs_git();
  state.counters["curl_ms"] = 1000.0 * curl_s / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Post)
    ->Arg(1 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(8 << 20)
    ->Arg(64 << 20)
    ->MinTime(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_Haves(benchmark::State& state) {
  Hosts& h = hosts();
  const std::string url = h.relay->url();
  const std::string haves_url = url + "/haves";
  BareCurl curl;
  (void)net::client_haves(url, nullptr);
  (void)curl.post(haves_url, {});
  bench::GitRace race;
  double ours_total = 0;
  double curl_s = 0;
  bool same = true;
  for (auto _ : state) {
    const double ours_s = race.run_sides(
        [&] {
          return seconds_of([&] {
            for (int i = 0; i < kHavesCalls; ++i) {
              const net::HavesOutcome heads = net::client_haves(url, nullptr);
              const auto* ids = std::get_if<std::vector<codec::Oid>>(&heads);
              same = same && ids != nullptr && ids->empty();
            }
          });
        },
        [&] {
          const double seconds = seconds_of([&] {
            for (int i = 0; i < kHavesCalls; ++i) {
              // An empty relay's heads: the two-byte header of an empty address list.
              same = same && curl.post(haves_url, {}) == 200 && curl.answer().size() == 2;
            }
          });
          curl_s += seconds;
          return seconds;
        });
    state.SetIterationTime(ours_s);
    ours_total += ours_s;
  }
  if (!same) state.SkipWithError("the relay's /haves did not answer both sides alike");
  const double calls = static_cast<double>(state.iterations()) * kHavesCalls;
  state.counters["vs_curl"] = race.vs_git();
  state.counters["us_per_call"] = 1e6 * ours_total / calls;
  state.counters["curl_us_per_call"] = 1e6 * curl_s / calls;
}
BENCHMARK(BM_Haves)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
