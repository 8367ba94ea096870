/*
 * Serves the runner routes from memory, one set of runners, queued jobs and deposited grants per
 * repo, all behind one mutex. RunnerBook::answer opens the caller's signed envelope, reads the
 * format header, operation code and repo key in wire order, then lets the route's case read the
 * rest. The seed methods fill the same lists from text lines, so a seeded job is what a later
 * claim hands out. Deposits are filed under the grantee's key in hex, and a fetch looks them up by
 * its signer's key. A body that does not decode gets a 400 and changes no list.
 */
#include "tests/forge_double/forge_runners.hpp"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "tests/forge_double/forge_double.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-codec/signed_envelope.hpp"

namespace varn::forge_double {

namespace {

using codec::ByteCursor;
using codec::ByteWriter;

Reply runner_bad_request(std::string text) {
  return text_reply(400, std::move(text));
}

// The words are views into the line, so they must not outlive it. Each single space separates: "a
// b" gives "a", "" and "b", while one trailing space adds no word.
std::vector<std::string_view> split_words(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const std::size_t space = line.find(' ');
    words.push_back(line.substr(0, space));
    // npos + 1 wraps to 0, so without this break the last word would be read forever.
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return words;
}

// Accepts plain decimal digits filling the whole word: "12x", "-1" and a number past 64 bits all
// come back empty.
std::optional<std::uint64_t> runner_number(std::string_view word) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size() || word.empty()) return std::nullopt;
  return value;
}

// An empty result means either a dash or a bad number, and ok tells them apart. It is only ever
// lowered, so one flag can gather several calls.
std::optional<std::uint64_t> dash_or_number(std::string_view word, bool& ok) {
  if (word == "-") return std::nullopt;
  auto number = runner_number(word);
  if (!number) ok = false;
  return number;
}

template <class Fixed>
std::optional<Fixed> runner_fixed_hex(std::string_view text) {
  if (text.size() != 2 * Fixed::kSize) return std::nullopt;
  auto bytes = codec::hex_decode(text);
  if (!bytes) return std::nullopt;
  return Fixed::from_span(*bytes);
}

// The order of the writes is the wire layout. The scope is a count followed by that many paths,
// and the wake URL is preceded by a presence mark, so a reader can tell where the next field
// starts.
void write_runner_entry(ByteWriter& out, const net::RunnerEntry& entry) {
  out.write_fixed(entry.pubkey);
  out.write_text(entry.name);
  out.write_u8(entry.kinds.bits);
  out.write_u32_len(entry.path_scope.size());
  for (const std::string& path : entry.path_scope) out.write_text(path);
  out.write_presence(entry.wake_url.has_value());
  if (entry.wake_url) out.write_text(*entry.wake_url);
  out.write_fixed(entry.registered_by);
  out.write_u64(entry.registered_at);
  out.write_opt_u64(entry.retired_at);
  out.write_opt_u64(entry.last_seen_at);
}

}  // namespace

// Compares ids, so it holds as long as the runner routes have the highest ones; a route added
// above them would count as a runner route too.
bool is_runner_route(net::Route route) {
  return net::route_id(route) >= net::route_id(net::Route::kRunnersAdd);
}

codec::Bytes encode_runner_list_answer(const std::vector<net::RunnerEntry>& entries) {
  ByteWriter out;
  out.write_format_header();
  out.write_u32_len(entries.size());
  for (const net::RunnerEntry& entry : entries) write_runner_entry(out, entry);
  return *std::move(out).finish();
}

Reply RunnerBook::answer(net::Route route, codec::ByteView body, std::uint64_t now,
                         const JobBundleSource& bundles) {
  auto opened = open_signed(body);
  if (!opened) return std::move(opened.error());
  ByteCursor in(opened->payload);
  auto header = in.read_format_header();
  auto op = in.read_u8();
  auto repo_key = in.read_len_string();
  if (!header || !op || !repo_key)
    return runner_bad_request(
        "a runner body opens with [14, 0], an operation code and the repo key");
  // The code is part of the signed payload, so a body signed for one route is refused on another:
  // a list body carries 5, where a claim needs 6.
  if (net::runner_operation_code(route) != *op)
    return runner_bad_request(
        fmt::format("operation code {} is not {}'s", *op, net::route_path(route)));
  // Held until the reply is built, including the call to the bundle source in a fetch, so that
  // source must not call back into this book.
  const std::lock_guard guard(mutex_);
  // A repo comes into being when first named, so an unknown one answers as empty instead of being
  // refused.
  Repo& repo = repos_[*repo_key];
  switch (route) {
    case net::Route::kRunnersAdd: {
      net::RunnerEntry entry;
      auto key = in.read_fixed<codec::PublicKey>();
      if (!key) return runner_bad_request("a runner add names the runner's key");
      auto name = in.read_len_string();
      auto can = in.read_u8();
      if (!name || !can) return runner_bad_request("a runner add names the runner and its kinds");
      entry.pubkey = *key;
      entry.name = std::move(*name);
      entry.kinds = net::JobKinds{*can};
      auto count = in.read_u32();
      if (!count) return runner_bad_request("a runner add carries its path scope");
      // The scope grows path by path with nothing reserved from the count, so a count larger than
      // the body holds stops at the first missing path.
      for (std::uint32_t i = 0; i < *count; ++i) {
        auto path = in.read_len_string();
        if (!path) return runner_bad_request("a path of the scope is cut short");
        entry.path_scope.push_back(std::move(*path));
      }
      auto wake = in.read_presence();
      if (!wake) return runner_bad_request("a runner add says whether it has a wake URL");
      if (*wake) {
        auto url = in.read_len_string();
        if (!url) return runner_bad_request("the wake URL is cut short");
        entry.wake_url = std::move(*url);
      }
      // The registrar is whoever signed the envelope, not a field of the body.
      entry.registered_by = opened->signer;
      entry.registered_at = now;
      // The entry joins the list only once all its fields are read. Adding the same key twice
      // leaves two entries.
      repo.runners.push_back(std::move(entry));
      return text_reply(200, "enrolled");
    }
    case net::Route::kRunnersList:
      return bytes_reply(encode_runner_list_answer(repo.runners));
    case net::Route::kJobsClaim: {
      auto kind = in.read_u8();
      if (!kind) return runner_bad_request("a claim names the kind it claims for");
      ByteWriter out;
      out.write_format_header();
      // The first match in queue order wins, so jobs of one kind leave oldest first. A kind byte
      // that no queued job has gets the no-job answer, not an error.
      auto found = std::ranges::find_if(repo.jobs, [&](const net::RunnerJob& job) {
        return static_cast<std::uint8_t>(job.kind) == *kind;
      });
      if (found == repo.jobs.end()) {
        out.write_u8(0);
      } else {
        out.write_u8(1);
        out.write_fixed(found->version);
        out.write_u8(static_cast<std::uint8_t>(found->trigger));
        out.write_u8(static_cast<std::uint8_t>(found->kind));
        out.write_u8(found->member ? 1 : 0);
        out.write_u8(found->approved ? 1 : 0);
        out.write_u64(found->number);
        // Erased only after its fields are written, because found points into the queue. A job is
        // thus handed out once.
        repo.jobs.erase(found);
      }
      return bytes_reply(*std::move(out).finish());
    }
    case net::Route::kJobsVerdict:
      return text_reply(200, "verdict taken");
    case net::Route::kRunnersDeposit: {
      auto count = in.read_u32();
      if (!count) return runner_bad_request("a deposit carries a count");
      std::vector<std::pair<std::string, codec::Bytes>> filed;
      for (std::uint32_t i = 0; i < *count; ++i) {
        auto grant = in.read_len_bytes();
        if (!grant) return runner_bad_request(fmt::format("deposit {} is cut short", i + 1));
        auto envelope = codec::open_envelope(*grant, {});
        if (!envelope) return runner_bad_request(fmt::format("deposit {} is not signed", i + 1));
        auto bundle = codec::decode_bundle(envelope->payload);
        // The kind is checked before std::get below, which would throw on another alternative.
        if (!bundle || bundle->kind() != codec::BundleKind::SealedKeyGrant)
          return runner_bad_request(fmt::format("deposit {} is not a sealed-grant frame", i + 1));
        const auto& sealed = std::get<codec::SealedKeyGrant>(bundle->fields);
        // The whole signed grant is kept, not just its payload, so the runner receives the
        // envelope as deposited.
        filed.emplace_back(codec::hex_encode(sealed.grantee_key), std::move(*grant));
      }
      // Every deposit is read before any is filed: a refused request files none.
      for (auto& [runner, grant] : filed) repo.deposits[runner].push_back(std::move(grant));
      return text_reply(200, fmt::format("deposited {}", filed.size()));
    }
    case net::Route::kJobsFetch: {
      auto version = in.read_id32();
      if (!version) return runner_bad_request("a fetch names the version");
      // The double keeps no bundle per job: it sends what the repo has landed, which holds the
      // version of every job seeded for a landed version, and the runner's deposits.
      ByteWriter out;
      out.write_format_header();
      // Without a source an empty bundle is still written, which keeps the grant count at its
      // place in the answer.
      out.write_len_bytes(bundles ? bundles(*repo_key) : codec::Bytes{});
      // Fetching leaves the grants in place, so a second fetch returns them again.
      const std::vector<codec::Bytes>& grants = repo.deposits[codec::hex_encode(opened->signer)];
      out.write_u32_len(grants.size());
      for (const codec::Bytes& grant : grants) out.write_len_bytes(grant);
      return bytes_reply(*std::move(out).finish());
    }
    default:
      break;
  }
  return text_reply(501,
                    fmt::format("this forge double does not serve {}", net::route_path(route)));
}

// The line is unsigned, so the registrar comes from the namespace's owner, and a namespace without
// one is refused. "ci {key} 1 docs/,src/ - 12" gives kinds 1, two paths, no retirement and last
// seen 12.
Reply RunnerBook::seed_runner(const std::string& ns, std::string_view line, std::uint64_t now) {
  const std::vector<std::string_view> words = split_words(line);
  const auto owner = namespace_owner(ns);
  if (words.size() != 6 || !owner)
    return runner_bad_request(
        "a runner reads \"{name} {key hex} {kinds} {scope} {retired} {seen}\" in a repo's "
        "namespace");
  net::RunnerEntry entry;
  entry.name = std::string(words[0]);
  const auto key = runner_fixed_hex<codec::PublicKey>(words[1]);
  const auto kinds = runner_number(words[2]);
  // The bound keeps the cast to one byte below from wrapping, where 256 would become 0.
  bool ok = key && kinds && *kinds <= 255;
  entry.retired_at = dash_or_number(words[4], ok);
  entry.last_seen_at = dash_or_number(words[5], ok);
  if (!ok) return runner_bad_request("a runner's key is 64 hex digits and its numbers decimal");
  entry.pubkey = *key;
  entry.kinds = net::JobKinds{static_cast<std::uint8_t>(*kinds)};
  if (words[3] != "-") {
    std::string_view scope = words[3];
    while (true) {
      const std::size_t comma = scope.find(',');
      entry.path_scope.emplace_back(scope.substr(0, comma));
      // The last path has no comma after it; as in split_words, going on would wrap npos + 1 to 0
      // and never end.
      if (comma == std::string_view::npos) break;
      scope.remove_prefix(comma + 1);
    }
  }
  entry.registered_by = *owner;
  entry.registered_at = now;
  // Locked only after the line has parsed, so a refused line creates no repo.
  const std::lock_guard guard(mutex_);
  repos_[ns].runners.push_back(std::move(entry));
  return text_reply(200, "ok");
}

Reply RunnerBook::seed_job(const std::string& ns, std::string_view line) {
  const std::vector<std::string_view> words = split_words(line);
  if (words.size() != 6)
    return runner_bad_request(
        "a job reads \"{version hex} {trigger} {kind} {member} {approved} {number}\"");
  const auto version = runner_fixed_hex<codec::Oid>(words[0]);
  std::vector<std::uint64_t> numbers;
  // The numbers start at the second word, so numbers[0] to numbers[4] are trigger, kind, member,
  // approved and number.
  for (std::size_t i = 1; i < words.size(); ++i) {
    const auto number = runner_number(words[i]);
    if (!number) return runner_bad_request("a job's fields after its version are decimal");
    numbers.push_back(*number);
  }
  // Trigger and kind are bounded before they are cast to enums; for member and approved, any
  // nonzero number counts as true.
  if (!version || numbers[0] > 1 || numbers[1] > 1)
    return runner_bad_request("a job names a version in 64 hex digits, trigger and kind 0 or 1");
  const std::lock_guard guard(mutex_);
  repos_[ns].jobs.push_back(net::RunnerJob{*version, static_cast<net::Trigger>(numbers[0]),
                                           static_cast<net::StepKind>(numbers[1]), numbers[2] != 0,
                                           numbers[3] != 0, numbers[4]});
  return text_reply(200, "ok");
}

}  // namespace varn::forge_double
