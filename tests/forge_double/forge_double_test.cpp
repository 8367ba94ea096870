// The forge double end to end: the built program started on 127.0.0.1 port 0 in a fresh
// directory, spoken to over HTTP with bodies signed and encoded as varn's forge client encodes
// them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "tests/forge_double/forge_double.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/forge_payloads.hpp"
#include "varn-codec/forge_tip.hpp"
#include "varn-codec/proposal_thread.hpp"
#include "varn-codec/signed_envelope.hpp"
#include "varn-core/testing/temp_dir.hpp"
#include "varn-net/forge_client.hpp"
#include "varn-net/relay_records.hpp"
#include "varn-net/relay_server.hpp"
#include "varn-net/relay_store_testing.hpp"
#include "varn-net/wire_codecs.hpp"

namespace varn::forge_double {
namespace {

namespace fs = std::filesystem;
using net::testing::SignedChange;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// 2026-01-02 03:04:05 UTC: the double's clock, which stamps every end of a proposal.
constexpr std::uint64_t kClock = 1767323045;

// Outcome of a double that has ended: status stays -1 when a signal ended it, since there is no
// exit code to report then.
struct Exit {
  int status = -1;
  std::string err;
};

// Reads what the descriptor gives until end of file or a line feed, within ten seconds.
std::string read_line(int fd, bool whole) {
  // Running into the deadline is not reported apart from end of file: either way the caller gets
  // the text read so far, so a silent double shows up as an empty or short string.
  std::string text;
  // Generous: a sanitized double on a loaded machine takes its time over a 64 MiB body.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // Waits at most 100 ms at a time, so the loop gets back to its deadline even when the other
    // end stays open and writes nothing. A poll that fails is simply tried again until then.
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char c = 0;
    // One byte per read keeps the function from taking anything past the line feed. End of file
    // and a read error both end the loop.
    if (::read(fd, &c, 1) != 1) break;
    text += c;
    // The line feed stays in the returned text. With whole set, line feeds are ordinary bytes and
    // only end of file stops the reading.
    if (c == '\n' && !whole) break;
  }
  return text;
}

// The double as a child process, stopped when the object goes.
class Double {
 public:
  explicit Double(const fs::path& dir, std::vector<std::string> flags = {}) {
    // One pipe each for standard output and standard error, so the line that names the port can be
    // read apart from the error text that wait_exit collects.
    std::array<int, 2> out{}, err{};
    if (::pipe(out.data()) != 0 || ::pipe(err.data()) != 0) throw std::runtime_error("pipe");
    // Port 0 has the kernel pick a free port, so tests running side by side do not collide. The
    // port picked is known only from the line the double prints.
    std::vector<std::string> words{FORGE_DOUBLE_BINARY, "--dir", dir.string(), "--addr",
                                   "127.0.0.1:0"};
    words.insert(words.end(), flags.begin(), flags.end());
    pid_ = ::fork();
    // The child puts the pipes' write ends in place of its standard output and error, sets the
    // fixed clock in its environment and becomes the double. If execv returns, it failed, and
    // _exit ends the child with 127 without running exit handlers inherited from the test program.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::close(out[0]);
      ::close(err[0]);
      // The pointers lead into the strings of words, which must stay unchanged until execv has
      // run. The closing null is how execv finds the end of the list.
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      ::setenv("VARN_CLOCK", std::to_string(kClock).c_str(), 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent has closed its copies of the write ends by now. If it kept them, reading to end
    // of file would not end when the child exits, but only at the deadline.
    out_ = out[0];
    err_ = err[0];
    // Blocks until the double has printed its first line or closed its output, so a test can
    // connect as soon as the constructor returns.
    line_ = read_line(out_, false);
    const std::string marker = "forge double listening on 127.0.0.1:";
    // For any other first line, or none, port_ stays 0, which is what the tests check before they
    // go on. stoi stops at the line feed that read_line left on the end.
    if (line_.starts_with(marker)) port_ = std::stoi(line_.substr(marker.size()));
  }
  // Waits for the process as well as signalling it, so the directory is free for another double
  // once the object is gone. After wait_exit the child is already reaped and its process id may
  // belong to another process, so neither call is made again.
  ~Double() {
    if (!exited_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  // A copy would signal the same process and close the same descriptors a second time.
  Double(const Double&) = delete;
  Double& operator=(const Double&) = delete;

  int port() const { return port_; }
  const std::string& line() const { return line_; }

  // For a double that ends by itself: its status and standard error.
  Exit wait_exit() {
    Exit exit;
    // Standard error is read to its end before the wait: a child that fills the pipe would block
    // on its write and never exit if nobody were reading.
    exit.err = read_line(err_, true);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Tells the destructor that the process has been reaped.
    exited_ = true;
    // WEXITSTATUS means something only after a normal exit, so a death by signal is reported as
    // -1.
    exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int port_ = 0;
  bool exited_ = false;
  std::string line_;
};

struct Answer {
  int status = 0;  // 0: no whole answer came
  std::string body;
};

// Each call opens its own connection. A connection that fails, or that closes before a full
// answer, gives status 0, which the tests of a dropped answer rely on.
Answer post(int port, const std::string& path, const std::string& body) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  auto result = client.Post(path, body, "application/octet-stream");
  if (!result) return {};
  return {result->status, result->body};
}

Answer get(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  auto result = client.Get(path);
  if (!result) return {};
  return {result->status, result->body};
}

std::string text(codec::ByteView bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The signature covers the payload alone and is made with the key's seed. The envelope then
// carries the public key, that signature and the payload, which is the body the signed routes
// take.
std::string signed_by(const codec::IdentityKeypair& key, codec::ByteView payload) {
  return text(codec::build_envelope(key.public_key, codec::crypto::ed25519_sign(key.seed, payload),
                                    payload));
}

// A change with a durable change id, which a proposal is named by.
SignedChange change(const codec::IdentityKeypair& author, std::string_view message,
                    std::vector<codec::Oid> parents) {
  // signed_change has signed the node before it has a change id, so the id is added afterwards,
  // the old signature dropped and the node signed again by the same author.
  SignedChange made = net::testing::signed_change(author, message, std::move(parents));
  made.node.change_id = codec::mint_change_id();
  made.node.signature.reset();
  EXPECT_TRUE(codec::sign_change_node(made.node, author));
  return made;
}

// One repo of the double, named by its owner's key, and the calls a client makes to it.
class Repo {
 public:
  // Copies the port and builds the namespace from the owner's public key in hex, followed by
  // /repo. It keeps no reference to the double, so the double must outlive the calls made through
  // the repo.
  Repo(const Double& forge, const codec::IdentityKeypair& owner)
      : port_(forge.port()), ns_(codec::hex_encode(owner.public_key) + "/repo") {}

  const std::string& ns() const { return ns_; }
  // The route comes with its leading slash: "/stow" gives /k/, the owner's key in hex, then
  // /repo/stow.
  std::string path(std::string_view route) const { return "/k/" + ns_ + std::string(route); }

  Answer call(const codec::IdentityKeypair& key, std::string_view route,
              codec::ByteView payload) const {
    // The key that signs is the caller as the double sees it. The tests change only this key to
    // act as owner, proposer or stranger on the same repo.
    return post(port_, path(route), signed_by(key, payload));
  }
  Answer stow(const codec::IdentityKeypair& key, std::span<const SignedChange> changes) const {
    return call(key, "/stow", net::testing::sync_bundle_bytes(changes));
  }
  codec::ForgeTip ref(const codec::IdentityKeypair& key) const {
    // A read of the tip has nothing to say beyond who asks, so it signs an empty payload.
    const Answer answer = call(key, "/ref", {});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return codec::decode_forge_tip(codec::as_bytes(answer.body)).value_or(codec::ForgeTip{});
  }
  Answer ingest(const codec::IdentityKeypair& key, codec::IngestRequest request) const {
    // The tests fill the request by position: first the bundle's bytes, left empty when the
    // changes were stowed before, then the generation the push was built on, then the heads it
    // declares, and last the heads it retires. The request must be one that encodes, as the result
    // is used unchecked.
    return call(key, "/ingest", *codec::encode_ingest_request(request));
  }
  // Control routes lie outside any repo's path and take the body as it is, with no envelope put
  // around it. A test that seeds a comment passes a signed envelope as the body itself.
  Answer control(std::string_view what, const std::string& body) const {
    return post(port_, "/_double/" + std::string(what), body);
  }

 private:
  int port_;
  std::string ns_;
};

// Reads the tip out of an accepted push and out of a 409 alike, since both carry one. A failure to
// decode prints the status and body, which then usually hold an error text.
codec::ForgeTip tip_of(const Answer& answer) {
  auto tip = codec::decode_forge_tip(codec::as_bytes(answer.body));
  EXPECT_TRUE(tip) << answer.status << " " << answer.body;
  return tip.value_or(codec::ForgeTip{});
}

class ForgeDoubleTest : public ::testing::Test {
 protected:
  core::testing::TempDir temp;
  // Must come after temp, from which it is built. The fixture does not create this directory
  // itself; it only hands the path to the double.
  fs::path dir = temp.path() / "forge";
  codec::IdentityKeypair owner = codec::IdentityKeypair::generate();
  codec::IdentityKeypair proposer = codec::IdentityKeypair::generate();
  codec::IdentityKeypair stranger = codec::IdentityKeypair::generate();
};

TEST(ForgeDoubleRouting, ARequestGoesToTheLongestRoutePathItEndsWith) {
  struct Case {
    std::string path;
    std::optional<net::Route> route;
    std::string ns;
  };
  // The route is taken from the end of the path and the rest is the namespace, even where it looks
  // like a route: /k/o/r/ref/ingest is an ingest into o/r/ref, and the second k in /k/o/r/k/x/info
  // belongs to the namespace o/r/k/x.
  const std::vector<Case> cases = {
      {"/k/o/r/propose/comment/edit", net::Route::kProposeCommentEdit, "o/r"},
      {"/k/o/r/grants/deposit", net::Route::kGrantsDeposit, "o/r"},
      {"/k/o/propose/read", net::Route::kProposeRead, "o"},
      {"/k/o/r/ref/ingest", net::Route::kIngest, "o/r/ref"},
      {"/k/o/r/k/x/info", net::Route::kInfo, "o/r/k/x"},
      {"/k//ref", std::nullopt, ""},              // no namespace
      {"/k/o/r/haves", std::nullopt, ""},         // a relay's
      {"/k/o/r/runners/list", std::nullopt, ""},  // a runner endpoint's
      {"/forge/k/o/r/ref", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const std::optional<ForgeTarget> target = forge_target(c.path);
    // Asserted, not just expected, because the lines below dereference both optionals. A refused
    // path ends its round here, and its empty ns is never compared.
    ASSERT_EQ(target.has_value(), c.route.has_value()) << c.path;
    if (!target) continue;
    EXPECT_EQ(target->route, *c.route) << c.path;
    EXPECT_EQ(target->ns, c.ns) << c.path;
  }
}

TEST_F(ForgeDoubleTest, InfoSaysWhatItsFlagsSay) {
  struct Case {
    std::vector<std::string> flags;
    bool forge;
    std::optional<std::uint32_t> retention;
    bool grant_batch;
    bool standing_supersede;
  };
  // No flag leaves the retention unset rather than 0. The middle case turns on every optional
  // setting at once, and the last shows that --not-forge changes only the forge field of those
  // checked.
  const std::vector<Case> cases = {
      {{}, true, std::nullopt, false, false},
      {{"--retention-days", "30", "--grant-batch", "--standing-supersede"}, true, 30, true, true},
      {{"--not-forge"}, false, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    // All rounds use the same directory. That works because each double is stopped and waited for
    // at the end of its round, before the next one starts.
    const Double forge(dir, c.flags);
    ASSERT_NE(forge.port(), 0) << forge.line();
    // Info is a plain GET with no envelope, unlike the signed calls that go through Repo::call.
    const Answer answer = get(forge.port(), Repo(forge, owner).path("/info"));
    ASSERT_EQ(answer.status, 200);
    auto info = net::read_relay_info(answer.body);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->forge, c.forge);
    EXPECT_EQ(info->backup_retention_days, c.retention);
    EXPECT_EQ(info->grant_batch, c.grant_batch);
    EXPECT_EQ(info->standing_supersede, c.standing_supersede);
    // Expected in every round, so also from a double that says it is not a forge.
    EXPECT_TRUE(info->authenticated_reads);
  }
}

TEST_F(ForgeDoubleTest, ASecondDoubleOnTheSameDirectoryIsRefused) {
  const Double first(dir);
  ASSERT_NE(first.port(), 0) << first.line();
  // The constructor returns once the refused process closes its output without the listening line,
  // leaving its port at 0. The object is not const because wait_exit marks it as reaped.
  Double second(dir);
  const Exit exit = second.wait_exit();
  EXPECT_EQ(exit.status, 1);
  // Compares the whole of standard error, so the refusal must be one line with nothing printed
  // before or after it.
  EXPECT_EQ(exit.err, "forge-double: " + dir.string() +
                          " is already served by another forge double — one per directory; stop "
                          "that one first\n");
  // The first still serves.
  EXPECT_EQ(get(first.port(), Repo(first, owner).path("/info")).status, 200);
}

TEST_F(ForgeDoubleTest, FlagsItDoesNotKnowAreRefused) {
  // These go straight to the parser, without starting a process. The first list holds a valid flag
  // and fails only for want of --dir; the last ends where the value of --dir should follow.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--addr", "127.0.0.1:0"}, "--dir <directory> is required"},
      {{"--dir", "d", "--retention-days", "soon"},
       "--retention-days takes a number of days, not 'soon'"},
      {{"--dir", "d", "--push"}, "unknown argument '--push'"},
      {{"--dir"}, "--dir takes a value"},
  };
  for (const auto& [words, error] : cases) {
    auto parsed = parse_double_flags(words);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), error);
  }
}

// Sends the request's bytes on a connection of its own, then reads the answer to its end: the
// status line's code, 0 when none came.
int raw_status(int port, const std::string& head, std::size_t body_bytes) {
  // A bare socket lets the test declare a length it never sends and leave a body unfinished, which
  // an HTTP client library would not do.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(sock);
    return 0;
  }
  // The body goes out in pieces of 65536 bytes, so a body past the limit need not be held in
  // memory as one string.
  const std::string piece(1 << 16, 'x');
  // MSG_NOSIGNAL matters because the double may close the connection while bytes are still being
  // sent: without it the write would raise SIGPIPE and end the test program. A head that is sent
  // only in part counts as a failure.
  bool sent =
      ::send(sock, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  // A failed send ends the loop but not the function, since the double may have answered before it
  // stopped reading.
  for (std::size_t left = body_bytes; sent && left > 0;) {
    const std::size_t now = std::min(left, piece.size());
    const ssize_t wrote = ::send(sock, piece.data(), now, MSG_NOSIGNAL);
    sent = wrote > 0;
    // send may take fewer bytes than it was offered, so only those it took are counted. Starting
    // again at the front of piece is fine, as all its bytes are the same.
    if (sent) left -= static_cast<std::size_t>(wrote);
  }
  // Reads until the double closes the connection; one kept open would hold this up until the
  // deadline of read_line.
  const std::string answer = read_line(sock, true);
  ::close(sock);
  // "HTTP/1.1 " is 9 characters long and the code fills positions 9 to 11, so an answer needs at
  // least 12. "HTTP/1.1 413 ..." gives 413.
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

TEST_F(ForgeDoubleTest, BodiesPastTheLimitAndWrongMethodsAreRefused) {
  const Double forge(dir);
  const Repo repo(forge, owner);
  // One byte past the limit is the smallest body that has to be refused.
  const std::string over = std::to_string(net::kRelayBodyLimit + 1);
  // A declared length is refused before the body is sent; a chunked body once it passes the
  // limit (one chunk, all of which the double reads before it answers).
  EXPECT_EQ(raw_status(forge.port(),
                       "POST " + repo.path("/stow") +
                           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + over + "\r\n\r\n",
                       0),
            413);
  // Chunk sizes are written in hexadecimal. The body never gets its closing zero chunk, so the 413
  // has to come from the size alone and not from a finished request.
  std::string chunk_size = fmt::format("{:x}", net::kRelayBodyLimit + 1);
  EXPECT_EQ(raw_status(forge.port(),
                       "POST " + repo.path("/ingest") +
                           " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           chunk_size + "\r\n",
                       net::kRelayBodyLimit + 1),
            413);

  // A wrong method is answered like an unknown path, with 404 and not 405: /stow takes no GET and
  // /info no POST. The other two are a route the double does not serve and a namespace with no
  // route behind it.
  EXPECT_EQ(get(forge.port(), repo.path("/stow")).status, 404);
  EXPECT_EQ(post(forge.port(), repo.path("/info"), "x").status, 404);
  EXPECT_EQ(post(forge.port(), repo.path("/negotiate"), "x").status, 404);
  EXPECT_EQ(post(forge.port(), "/k/" + repo.ns(), "x").status, 404);
}

TEST_F(ForgeDoubleTest, IngestMovesTheHeadsByCompareAndSwap) {
  const Double forge(dir);
  const Repo repo(forge, owner);
  const SignedChange a = change(owner, "a", {});
  const SignedChange b = change(owner, "b", {a.id()});
  ASSERT_EQ(repo.stow(owner, std::span(&a, 1)).status, 200);
  // Stowing stores changes without declaring them, so the tip is still at generation 0 with no
  // heads.
  EXPECT_EQ(repo.ref(owner), (codec::ForgeTip{0, {}}));

  // The bundle is empty because a was stowed above; the push only declares it. Base 0 matches the
  // current generation, and the accepted push makes it 1.
  const Answer first = repo.ingest(owner, {{}, 0, {a.id()}, {}, {}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(tip_of(first), (codec::ForgeTip{1, {a.id()}}));

  // Built on a generation that has moved: the current tip comes back, nothing moves.
  const Answer stale =
      repo.ingest(owner, {net::testing::sync_bundle_bytes(std::span(&b, 1)), 0, {b.id()}, {}, {}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(tip_of(stale), (codec::ForgeTip{1, {a.id()}}));

  // A fault moves the generation once, as another push landing in between would.
  ASSERT_EQ(repo.control("next", "/ingest 409").status, 200);
  // Base 1 is the current generation, so this push would go through if it were not for the fault.
  // The answer shows generation 2 with the heads unchanged, so a client must build on 2 next.
  const Answer moved =
      repo.ingest(owner, {net::testing::sync_bundle_bytes(std::span(&b, 1)), 1, {b.id()}, {}, {}});
  EXPECT_EQ(moved.status, 409);
  EXPECT_EQ(tip_of(moved), (codec::ForgeTip{2, {a.id()}}));

  // The ingest's own bundle carries b: nothing of it was stowed before.
  const Answer through = repo.ingest(
      owner, {net::testing::sync_bundle_bytes(std::span(&b, 1)), 2, {b.id()}, {0x01}, {}});
  ASSERT_EQ(through.status, 200) << through.body;
  // Base 2 was current, so the generation goes to 3 and b, which descends from a, takes its place
  // as the only head.
  EXPECT_EQ(tip_of(through), (codec::ForgeTip{3, {b.id()}}));
  // Another key with no part in the repo reads the same tip.
  EXPECT_EQ(repo.ref(stranger), (codec::ForgeTip{3, {b.id()}}));
}

TEST_F(ForgeDoubleTest, IngestRefusesHeadsItCannotDeclare) {
  const Double forge(dir);
  const Repo repo(forge, owner);
  const SignedChange a = change(owner, "a", {});
  const SignedChange c = change(owner, "c", {});
  const SignedChange unsent = change(owner, "unsent", {});
  // Neither a nor c has a parent, so neither descends from the other. Both are stowed while unsent
  // is not, which keeps the two kinds of refusal below apart.
  ASSERT_EQ(repo.stow(owner, std::array{a, c}).status, 200);
  ASSERT_EQ(repo.ingest(owner, {{}, 0, {a.id()}, {}, {}}).status, 200);

  // Base 1 is current, so the 412 is about the heads and not about a generation that moved. The
  // body names the held head that would be lost.
  const Answer sibling = repo.ingest(owner, {{}, 1, {c.id()}, {}, {}});
  EXPECT_EQ(sibling.status, 412);
  EXPECT_EQ(sibling.body, "undescended head " + codec::hex_encode(a.id()) + "\n");

  // A head the double does not hold gives 400 and is named in the answer. It would not descend
  // from a either, so this also shows which of the two refusals is given.
  const Answer absent = repo.ingest(owner, {{}, 1, {unsent.id()}, {}, {}});
  EXPECT_EQ(absent.status, 400);
  EXPECT_THAT(absent.body, HasSubstr(codec::hex_encode(unsent.id())));
  // Declaring nothing over a held head would drop it, like a sibling would.
  const Answer nothing = repo.ingest(owner, {{}, 1, {}, {}, {}});
  EXPECT_EQ(nothing.status, 412);
  EXPECT_EQ(nothing.body, "undescended head " + codec::hex_encode(a.id()) + "\n");
  // None of the three refused pushes moved the generation.
  EXPECT_EQ(repo.ref(owner), (codec::ForgeTip{1, {a.id()}}));

  // Retiring the head it does not descend from lets the push through.
  const Answer retiring = repo.ingest(owner, {{}, 1, {c.id()}, {0}, {a.id()}});
  ASSERT_EQ(retiring.status, 200) << retiring.body;
  EXPECT_EQ(tip_of(retiring), (codec::ForgeTip{2, {c.id()}}));
}

TEST_F(ForgeDoubleTest, ADroppedIngestAnswerWasStillApplied) {
  const Double forge(dir);
  const Repo repo(forge, owner);
  const SignedChange a = change(owner, "a", {});
  ASSERT_EQ(repo.control("next", "/ingest drop").status, 200);
  const Answer lost =
      repo.ingest(owner, {net::testing::sync_bundle_bytes(std::span(&a, 1)), 0, {a.id()}, {}, {}});
  // Status 0 is the mark of post for an answer that never came whole. The client cannot tell from
  // this whether its push was taken and has to read the tip, as the next line does.
  EXPECT_EQ(lost.status, 0);
  EXPECT_EQ(repo.ref(owner), (codec::ForgeTip{1, {a.id()}}));
  // One-shot: the next answer is whole.
  EXPECT_EQ(repo.ingest(owner, {{}, 1, {a.id()}, {}, {}}).status, 200);
}

TEST_F(ForgeDoubleTest, FaultsAnswerOnceAndOnlyWhatTheyName) {
  const Double forge(dir);
  const Repo repo(forge, owner);
  // The fault is held until the route it names is called, and is used up by that one call.
  ASSERT_EQ(repo.control("next", "/ref 500").status, 200);
  const Answer failed = repo.call(owner, "/ref", {});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(repo.call(owner, "/ref", {}).status, 200);
  ASSERT_EQ(repo.control("next", "/info 503").status, 200);
  EXPECT_EQ(get(forge.port(), repo.path("/info")).status, 503);
  EXPECT_EQ(get(forge.port(), repo.path("/info")).status, 200);

  // In order: no status, an unknown route, a number too long for a status, one with a leading
  // zero, two routes the forge does not serve, and a word where the number belongs.
  const std::vector<std::string> refused = {"/ref",      "/nowhere 500",      "/ref 5000",
                                            "/ref 099",  "/runners/list 500", "/haves 500",
                                            "/ref later"};
  for (const std::string& fault : refused)
    EXPECT_EQ(repo.control("next", fault).status, 400) << fault;
  EXPECT_EQ(repo.control("posture", "open").status, 400);
  EXPECT_EQ(repo.control("elsewhere", "").status, 404);
}

TEST_F(ForgeDoubleTest, UnsignedBodiesAreRefused) {
  const Double forge(dir);
  const Repo repo(forge, owner);
  // One flipped bit spoils an otherwise good envelope. With an empty payload the changed byte
  // cannot be part of the payload.
  std::string forged = signed_by(owner, {});
  forged[40] ^= 1;
  for (const std::string route : {"/ref", "/offer", "/ingest", "/propose/posture"}) {
    EXPECT_EQ(post(forge.port(), repo.path(route), "").status, 401) << route;
    EXPECT_EQ(post(forge.port(), repo.path(route), forged).status, 401) << route;
  }
  // A namespace names its owner by key.
  EXPECT_EQ(post(forge.port(), "/k/someone/repo/ref", signed_by(owner, {})).status, 404);
}

TEST_F(ForgeDoubleTest, PostureIsTheOneTheControlRouteSet) {
  const Double forge(dir);
  const Repo repo(forge, owner);
  // The order matters: the first case checks the posture of a double that was never told one, so
  // it has to run before any word is set. Going by the proposal tests, the first flag lets
  // proposals in and the second shows them to others.
  const std::vector<std::pair<std::string, codec::Posture>> cases = {
      {"", {false, false}},  // before any is set: closed
      {"private", {true, false}},
      {"public", {true, true}},
      {"closed", {false, false}},
  };
  for (const auto& [word, expected] : cases) {
    // The empty word stands for setting nothing, so this round leaves the double as it started.
    if (!word.empty()) {
      ASSERT_EQ(repo.control("posture", word).status, 200);
    }
    const Answer answer = repo.call(proposer, "/propose/posture", {});
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(codec::decode_posture(codec::as_bytes(answer.body)).value_or(codec::Posture{}),
              expected)
        << word;
  }
}

// A sealed grant for the grantee, in the granter's own envelope, as a depositing verb builds it.
codec::Bytes sealed_grant(const codec::IdentityKeypair& granter, const codec::PublicKey& grantee,
                          std::uint8_t address, std::uint64_t granted_at = 100) {
  codec::SealedKeyGrant grant;
  grant.grantee_key = grantee;
  grant.content_address = codec::Oid{{address}};
  grant.granted_at = granted_at;
  // The grant travels as the bundle's header over an empty body, as these tests look only at who a
  // grant is from and for, which object it names and when it was made.
  const codec::Bytes bundle =
      *codec::encode_bundle(codec::Bundle{std::move(grant), codec::BundleBody{}});
  // This inner envelope is signed by the granter. Repo::call wraps another around it, signed by
  // whoever deposits, so the two keys may differ.
  const std::string envelope = signed_by(granter, bundle);
  return codec::Bytes(envelope.begin(), envelope.end());
}

// How many grants wait for the key, by its own signed peek.
std::uint32_t waiting_for(const Repo& repo, const codec::IdentityKeypair& key) {
  const Answer answer = repo.call(key, "/grants/peek", {});
  EXPECT_EQ(answer.status, 200) << answer.body;
  // The answer must be exactly 8 bytes. Any other length counts as no grants, so a malformed
  // answer fails the caller's comparison wherever a number above 0 is expected.
  if (answer.body.size() != 8) return 0;
  std::uint32_t count = 0;
  // The count is in the first four bytes, lowest first, so the loop starts at the highest: bytes
  // 2, 0, 0, 0 give 2. The cast keeps a byte of 0x80 or more from being extended with its sign and
  // spoiling the bits above it.
  for (int i = 3; i >= 0; --i) count = count << 8 | static_cast<std::uint8_t>(answer.body[i]);
  return count;
}

TEST_F(ForgeDoubleTest, GrantsWaitForTheKeyTheyAreSealedFor) {
  const Double forge(dir);
  const Repo repo(forge, owner);
  const codec::Bytes one = sealed_grant(owner, proposer.public_key, 1);
  // The depositor signs around the grant; the grant names whom it is for.
  ASSERT_EQ(repo.call(stranger, "/grant", one).status, 200);
  EXPECT_EQ(waiting_for(repo, proposer), 1u);
  EXPECT_EQ(waiting_for(repo, stranger), 0u);

  // One batch for two different keys. It adds one grant to the one the proposer already has
  // waiting, making 2, and gives the stranger a first one.
  const std::vector<codec::Bytes> batch = {sealed_grant(owner, proposer.public_key, 2),
                                           sealed_grant(owner, stranger.public_key, 3)};
  const Answer deposited = repo.call(owner, "/grants/deposit", *codec::encode_grant_deposit(batch));
  ASSERT_EQ(deposited.status, 200) << deposited.body;
  EXPECT_EQ(waiting_for(repo, proposer), 2u);
  EXPECT_EQ(waiting_for(repo, stranger), 1u);

  // One grant that is not one refuses the whole batch.
  const std::vector<codec::Bytes> spoiled = {sealed_grant(owner, stranger.public_key, 4),
                                             codec::Bytes{1, 2, 3}};
  const Answer refused = repo.call(owner, "/grants/deposit", *codec::encode_grant_deposit(spoiled));
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(refused.body, HasSubstr("grant 2 of the batch"));
  // Still 1: the good grant ahead of the bad one was not kept.
  EXPECT_EQ(waiting_for(repo, stranger), 1u);
  EXPECT_EQ(repo.call(owner, "/grant", codec::Bytes{1, 2, 3}).status, 400);

  codec::Bytes cursor(17, 0);
  cursor[0] = 1;
  const Answer pulled = repo.call(proposer, "/pull-grants", cursor);
  ASSERT_EQ(pulled.status, 200);
  // The granter's envelope comes back byte for byte as it was deposited, without the outer one of
  // the key that brought it.
  EXPECT_THAT(pulled.body, HasSubstr(text(one)));
}

TEST_F(ForgeDoubleTest, AStandingSelfGrantReplacesItsOlderOneOnlyWhenTheDoubleSaysSo) {
  struct Case {
    std::vector<std::string> flags;
    std::uint32_t waiting;
  };
  // Each round has its own directory, so grants kept by the first double are not counted in the
  // second. own is declared before forge, so the process is stopped before the directory object
  // goes.
  for (const Case& c : {Case{{}, 3}, Case{{"--standing-supersede"}, 2}}) {
    core::testing::TempDir own;
    const Double forge(own.path() / "forge", c.flags);
    const Repo repo(forge, owner);
    // Standing self-grants of object 5, then one of object 6; an expiring one is never standing.
    for (const codec::Bytes& grant :
         {sealed_grant(owner, owner.public_key, 5, 100), sealed_grant(owner, owner.public_key, 6),
          sealed_grant(owner, owner.public_key, 5, 200)})
      ASSERT_EQ(repo.call(owner, "/grant", grant).status, 200);
    // Without the flag all three wait. With it, the grant of object 5 made at 200 replaces the one
    // made at 100, while the grant of object 6 stays, which leaves 2.
    EXPECT_EQ(waiting_for(repo, owner), c.waiting);
    // A grant from another key is never a self-grant.
    ASSERT_EQ(repo.call(owner, "/grant", sealed_grant(stranger, owner.public_key, 5, 300)).status,
              200);
    // It names the same object and grantee and is newer than the others, yet it adds one in both
    // rounds, because its granter is not its grantee.
    EXPECT_EQ(waiting_for(repo, owner), c.waiting + 1);
  }
}

// Proposals: a landed line a, and a proposer's stack b, c on it.
class ForgeDoubleProposals : public ForgeDoubleTest {
 protected:
  // Leaves the double at generation 1 with a as the only head, which is why later pushes in these
  // tests use base 1. The changes b and c are stored but not landed, and no posture is set yet.
  void SetUp() override {
    ASSERT_NE(forge.port(), 0);
    ASSERT_EQ(repo.stow(owner, std::span(&a, 1)).status, 200);
    ASSERT_EQ(repo.ingest(owner, {{}, 0, {a.id()}, {}, {}}).status, 200);
    ASSERT_EQ(repo.stow(proposer, std::array{b, c}).status, 200);
  }

  // Names only the tip and the landed base a. The double works out for itself that b lies between
  // them, as its answer shows.
  Answer propose(const SignedChange& tip) const {
    return repo.call(proposer, "/propose",
                     *codec::encode_propose_request({repo.ns(), tip.id(), {a.id()}, 0}));
  }
  // Expects 200 for whichever key asks: a caller who may see nothing gets an empty list, not a
  // refusal.
  std::vector<codec::Proposal> list(const codec::IdentityKeypair& key) const {
    const Answer answer = repo.call(key, "/propose/list", *codec::encode_list_request(repo.ns()));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return codec::decode_proposal_list(codec::as_bytes(answer.body))
        .value_or(std::vector<codec::Proposal>{});
  }
  // For callers who are allowed to read. A test of a refused read calls the route directly, since
  // a status other than 200 fails here.
  codec::ReadAnswer read(const codec::IdentityKeypair& key,
                         std::optional<codec::ThreadCursor> cursor = std::nullopt) const {
    const Answer answer = repo.call(key, "/propose/read",
                                    *codec::encode_read_request({repo.ns(), change_id(), cursor}));
    EXPECT_EQ(answer.status, 200) << answer.body;
    auto decoded = codec::decode_read_answer(codec::as_bytes(answer.body));
    EXPECT_TRUE(decoded);
    return decoded.value_or(codec::ReadAnswer{});
  }
  // Names the proposal at c whatever tip is passed, so that a test can give a tip the proposal
  // does not stand at. Returns the bare status, as refusals are checked through it too.
  int withdraw(const codec::IdentityKeypair& key, const SignedChange& tip) const {
    return repo
        .call(key, "/propose/withdraw",
              *codec::encode_withdraw_request({repo.ns(), change_id(), tip.id()}))
        .status;
  }
  int decline(const codec::IdentityKeypair& key, const SignedChange& tip,
              std::optional<std::string> reason) const {
    return repo
        .call(key, "/propose/decline",
              *codec::encode_decline_request({repo.ns(), change_id(), tip.id(), reason}))
        .status;
  }
  // A proposal is named by the change id of its tip, here c. The optional is filled because change
  // gives an id to each change it makes.
  codec::ChangeId change_id() const { return *c.node.change_id; }
  // Builds the comment as its author would sign it, with words that are the same each time. The
  // same arguments give the same bytes, as an Ed25519 signature depends only on the key and the
  // message.
  std::string comment(const codec::IdentityKeypair& author, codec::CommentId id,
                      std::optional<std::string> about = std::nullopt) const {
    codec::CommentPayload payload;
    payload.ns = repo.ns();
    payload.proposal = change_id();
    payload.comment_id = id;
    payload.on = c.id();
    payload.about = std::move(about);
    payload.words = "looks right";
    return signed_by(author, *codec::encode_comment_payload(payload));
  }
  // The proposal is picked by query because the control route's path names no repo. extra is added
  // as it is and so has to begin with an ampersand.
  std::string comment_query(const std::string& extra = "") const {
    return "comment?ns=" + repo.ns() + "&proposal=" + codec::hex_encode(change_id()) + extra;
  }

  // The order of these members is needed: repo reads the port from a running forge, and each
  // change names the id of the one before it as its parent. Being in the derived class, forge is
  // stopped before temp is destroyed.
  Double forge{dir};
  Repo repo{forge, owner};
  SignedChange a = change(owner, "a", {});
  SignedChange b = change(proposer, "b", {a.id()});
  SignedChange c = change(proposer, "c", {b.id()});
};

TEST_F(ForgeDoubleProposals, AClosedDoorTakesNoProposal) {
  // SetUp sets no posture, so this meets the closed door a new double starts with. The empty list
  // shows that the refused proposal was not kept.
  EXPECT_EQ(propose(c).status, 403);
  EXPECT_THAT(list(owner), ElementsAre());
}

TEST_F(ForgeDoubleProposals, AProposalStandsOutsideTheLandedHistory) {
  ASSERT_EQ(repo.control("posture", "private").status, 200);
  const Answer proposed = propose(c);
  ASSERT_EQ(proposed.status, 200) << proposed.body;
  // The answer lists the changes from the base upwards, b and then c, although the request named
  // only c.
  EXPECT_EQ(
      codec::decode_propose_answer(codec::as_bytes(proposed.body)).value_or(codec::ProposeAnswer{}),
      (codec::ProposeAnswer{change_id(), c.id(), {b.id(), c.id()}, {a.id()}}));

  // The heads did not move, and the reads serve the landed history alone.
  EXPECT_EQ(repo.ref(owner), (codec::ForgeTip{1, {a.id()}}));
  const Answer offered = repo.call(stranger, "/offer", net::encode_address_list({}));
  ASSERT_EQ(offered.status, 200);
  // Only the address of a is offered, although b and c are stored in the same repo.
  EXPECT_EQ(
      net::decode_address_list(codec::as_bytes(offered.body)).value_or(std::vector<codec::Oid>{}),
      std::vector{a.address});

  // Private: the owner and the proposer see it, nobody else.
  const codec::Proposal open{
      change_id(), c.id(), proposer.public_key, codec::ProposalState::kOpen, 1, std::nullopt};
  EXPECT_THAT(list(owner), ElementsAre(open));
  EXPECT_THAT(list(proposer), ElementsAre(open));
  // The list is empty and not refused, whereas reading the same proposal by its id gives 404, so a
  // stranger is not told that it exists.
  EXPECT_THAT(list(stranger), ElementsAre());
  EXPECT_EQ(repo.call(stranger, "/propose/read",
                      *codec::encode_read_request({repo.ns(), change_id(), std::nullopt}))
                .status,
            404);
  ASSERT_EQ(repo.control("posture", "public").status, 200);
  // The posture is applied when the list is read: a proposal made while the door was private
  // becomes visible without being proposed again.
  EXPECT_THAT(list(stranger), ElementsAre(open));

  const codec::ReadAnswer page = read(owner);
  EXPECT_EQ(page.proposal, open);
  // The true says that the double worked out the extent from the changes it holds. The text that
  // can stand in its place is then empty.
  EXPECT_EQ(page.extent, (codec::Extent{true, {b.id(), c.id()}, {a.id()}, {}}));
  EXPECT_EQ(page.thread, std::vector<codec::ThreadComment>{});
  EXPECT_EQ(page.reason.kind, codec::DeclineReason::Kind::kNone);

  // Landing its tip ends it as landed.
  ASSERT_EQ(repo.ingest(owner, {{}, 1, {c.id()}, {}, {}}).status, 200);
  const codec::ReadAnswer landed = read(owner);
  EXPECT_EQ(landed.proposal.state, codec::ProposalState::kLanded);
  // The end is stamped with the time given to the process in VARN_CLOCK, so it can be compared
  // exactly.
  EXPECT_EQ(landed.proposal.ended_at, kClock);
  // With c landed, nothing lies between the heads and the proposal any more, and its extent is no
  // longer worked out.
  EXPECT_FALSE(landed.extent.derived);
}

TEST_F(ForgeDoubleProposals, WithdrawDeclineAndProposeAgain) {
  ASSERT_EQ(repo.control("posture", "private").status, 200);
  ASSERT_EQ(propose(c).status, 200);

  // Owning the repo does not give the right to withdraw; only the proposer may.
  EXPECT_EQ(withdraw(owner, c), 403);
  EXPECT_EQ(withdraw(proposer, b), 409);  // not the tip it stands at
  EXPECT_EQ(withdraw(proposer, c), 200);
  std::vector<codec::Proposal> listed = list(proposer);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].state, codec::ProposalState::kWithdrawn);
  EXPECT_EQ(listed[0].ended_at, kClock);
  // An ended proposal can be ended no further: a second withdrawal and a decline both give 409,
  // though each comes from the right key and names the right tip.
  EXPECT_EQ(withdraw(proposer, c), 409);
  EXPECT_EQ(decline(owner, c, std::nullopt), 409);

  // Offered again, it is open again, and only its owner declines it, at the tip it stands at.
  ASSERT_EQ(propose(c).status, 200);
  // The proposal opened again is the same one under the same change id, and the time of its
  // earlier end is gone.
  EXPECT_EQ(list(owner).at(0).state, codec::ProposalState::kOpen);
  EXPECT_EQ(list(owner).at(0).ended_at, std::nullopt);
  EXPECT_EQ(decline(proposer, c, std::nullopt), 403);
  EXPECT_EQ(decline(owner, b, std::nullopt), 409);
  // The asterisks have to come back just as they were sent, which the check of the reason below
  // confirms.
  EXPECT_EQ(decline(owner, c, "not *this* way"), 200);
  const codec::ReadAnswer page = read(proposer);
  EXPECT_EQ(page.proposal.state, codec::ProposalState::kDeclined);
  EXPECT_EQ(page.proposal.ended_at, kClock);
  EXPECT_EQ(page.reason,
            (codec::DeclineReason{codec::DeclineReason::Kind::kText, "not *this* way"}));

  // A re-proposal clears the reason.
  ASSERT_EQ(propose(c).status, 200);
  EXPECT_EQ(read(proposer).reason.kind, codec::DeclineReason::Kind::kNone);
}

TEST_F(ForgeDoubleProposals, CommentsAndExtentTextComeFromTheControlRoutes) {
  ASSERT_EQ(repo.control("posture", "private").status, 200);
  ASSERT_EQ(propose(c).status, 200);
  // Two ids in rising order, which is also the order in which the thread is expected to list the
  // rows.
  const codec::CommentId first{{1}}, second{{2}};
  ASSERT_EQ(repo.control(comment_query(), comment(stranger, first, "line\none")).status, 200);
  // The row names another author than the envelope's signer.
  ASSERT_EQ(repo.control(comment_query("&author=" + codec::hex_encode(owner.public_key)),
                         comment(stranger, second))
                .status,
            200);
  // The id is already taken, so this is refused although the envelope differs from the first one,
  // having no about text.
  EXPECT_EQ(repo.control(comment_query(), comment(stranger, first)).status, 409);
  EXPECT_EQ(repo.control(comment_query(), "not an envelope").status, 400);

  const codec::ReadAnswer page = read(owner);
  ASSERT_TRUE(page.thread);
  ASSERT_EQ(page.thread->size(), 2u);
  // With no author in the query, the row takes the key that signed the envelope.
  EXPECT_EQ((*page.thread)[0].author, stranger.public_key);
  // The line feed inside the text survives both storing and reading.
  EXPECT_EQ((*page.thread)[0].about, "line\none");
  EXPECT_EQ((*page.thread)[0].on, c.id());
  EXPECT_EQ((*page.thread)[1].author, owner.public_key);
  // Building the comment again gives the very bytes sent before, so the comparison shows that the
  // stored envelope was left alone even though its row names another author.
  const std::string envelope = comment(stranger, second);
  EXPECT_EQ(std::get<codec::Bytes>((*page.thread)[1].body),
            codec::Bytes(envelope.begin(), envelope.end()));

  ASSERT_EQ(repo.control("extent?ns=" + repo.ns() + "&proposal=" + codec::hex_encode(change_id()),
                         "the base moved \x1b[2J")
                .status,
            200);
  // The set text replaces the extent that was worked out: the flag is false and both lists are
  // empty. The escape character is passed on unchanged, so showing the text properly is left to
  // whoever reads it.
  EXPECT_EQ(read(owner).extent, (codec::Extent{false, {}, {}, "the base moved \x1b[2J"}));
}

TEST_F(ForgeDoubleProposals, ALongThreadIsServedInPagesThatMoveForward) {
  ASSERT_EQ(repo.control("posture", "private").status, 200);
  ASSERT_EQ(propose(c).status, 200);
  std::vector<codec::CommentId> ids;
  for (std::uint8_t i = 1; i <= 20; ++i) {
    ids.push_back(codec::CommentId{{i}});
    ASSERT_EQ(repo.control(comment_query(), comment(proposer, ids.back())).status, 200);
  }
  std::vector<codec::CommentId> read_ids;
  std::optional<codec::ThreadCursor> cursor;
  // The first read has no cursor. Each page then gives the cursor for the next, and a page without
  // one is the last.
  do {
    const codec::ReadAnswer page = read(owner, cursor);
    ASSERT_TRUE(page.thread);
    // An empty page would leave read_ids.back() with nothing to refer to when the first page is
    // the empty one.
    ASSERT_FALSE(page.thread->empty());
    for (const codec::ThreadComment& row : *page.thread) read_ids.push_back(row.comment_id);
    if (page.next_page) {
      if (cursor) {
        // Cursors that rise strictly keep the reading from going round in circles. The first page
        // has no earlier cursor to compare with.
        EXPECT_GT(*page.next_page, *cursor);
      }
      // The cursor names the last row already served, so the next page has to start after it.
      EXPECT_EQ(page.next_page->comment_id, read_ids.back());
    }
    cursor = page.next_page;
  } while (cursor);
  // One comparison covers all three slips at a page's edge: a row left out, a row served twice and
  // rows out of order.
  EXPECT_EQ(read_ids, ids);
}

// varn's own forge client against the double: the outcomes a push reads from /ingest.
TEST_F(ForgeDoubleTest, TheForgeClientReadsEachIngestOutcome) {
  const Double forge(dir);
  const Repo repo(forge, owner);
  const std::string url = "http://127.0.0.1:" + std::to_string(forge.port()) + "/k/" + repo.ns();
  const SignedChange a = change(owner, "a", {});
  const SignedChange b = change(owner, "b", {a.id()});
  const SignedChange sibling = change(owner, "sibling", {});
  // Passed to the client in place of a real wait, so the test spends no time sleeping.
  const auto no_sleep = [](std::chrono::seconds) {};
  // The bundle holds just the head being pushed. For b that is enough, because the double already
  // holds its parent a by then.
  const auto request = [](const SignedChange& head, std::uint64_t base) {
    return codec::IngestRequest{
        net::testing::sync_bundle_bytes(std::span(&head, 1)), base, {head.id()}, {}, {}};
  };

  // The answer is lost after the double took the push: the first read of its tip says so.
  ASSERT_EQ(repo.control("next", "/ingest drop").status, 200);
  const net::IngestOutcome lost = net::client_ingest(url, owner, request(a, 0), no_sleep);
  ASSERT_TRUE(std::holds_alternative<net::IngestTakenAfterLostAnswer>(lost));
  EXPECT_EQ(std::get<net::IngestTakenAfterLostAnswer>(lost).tip, (codec::ForgeTip{1, {a.id()}}));

  ASSERT_EQ(repo.control("next", "/ingest 409").status, 200);
  // The fault moves the generation from 1 to 2 and leaves a as the head, so b is not taken here
  // and can be pushed again below on base 2.
  const net::IngestOutcome moved = net::client_ingest(url, owner, request(b, 1), no_sleep);
  ASSERT_TRUE(std::holds_alternative<net::IngestTipMoved>(moved));
  EXPECT_EQ(std::get<net::IngestTipMoved>(moved).tip, (codec::ForgeTip{2, {a.id()}}));

  // Base 2 is current, so the refusal is about descent alone. The client turns the answer's text
  // into the list of heads that were passed over, here a.
  const net::IngestOutcome undescended =
      net::client_ingest(url, owner, request(sibling, 2), no_sleep);
  ASSERT_TRUE(std::holds_alternative<net::IngestUndescended>(undescended));
  EXPECT_THAT(std::get<net::IngestUndescended>(undescended).heads, ElementsAre(a.id()));

  const net::IngestOutcome accepted = net::client_ingest(url, owner, request(b, 2), no_sleep);
  ASSERT_TRUE(std::holds_alternative<net::IngestAccepted>(accepted));
  EXPECT_EQ(std::get<net::IngestAccepted>(accepted).tip, (codec::ForgeTip{3, {b.id()}}));
  auto offered = net::client_offer_list(url, stranger, {});
  ASSERT_TRUE(offered) << net::net_error_display(offered.error());
  // The sibling arrived in the bundle of a refused push and is not offered. The order of the
  // addresses is left open.
  EXPECT_THAT(*offered, ::testing::UnorderedElementsAre(a.address, b.address));
}

// The client reads a thread of several pages whole and checks every row against its envelope.
TEST_F(ForgeDoubleProposals, TheForgeClientReadsTheWholeThread) {
  ASSERT_EQ(repo.control("posture", "public").status, 200);
  const std::string url = "http://127.0.0.1:" + std::to_string(forge.port()) + "/k/" + repo.ns();
  // The posture is public because a stranger reads the thread further down. The client signs the
  // proposal as the proposer.
  auto proposed = net::client_propose(url, proposer, {repo.ns(), c.id(), {a.id()}, 0});
  ASSERT_TRUE(proposed) << net::net_error_display(proposed.error());
  for (std::uint8_t i = 1; i <= 40; ++i)
    ASSERT_EQ(repo.control(comment_query(), comment(stranger, codec::CommentId{{i}})).status, 200);
  // Id 41 follows the 40 honest comments, which puts the mismatched row at the end of the thread,
  // where back() finds it.
  const codec::CommentId forged{{41}};
  ASSERT_EQ(repo.control(comment_query("&author=" + codec::hex_encode(owner.public_key)),
                         comment(stranger, forged))
                .status,
            200);

  auto thread = net::client_read_thread(url, stranger, repo.ns(), change_id());
  ASSERT_TRUE(thread) << thread.error();
  ASSERT_TRUE(thread->thread);
  // The client followed the pages to the end and kept the mismatched row too: 40 and 1 make 41.
  // Rows are judged one at a time by check_thread_comment.
  ASSERT_EQ(thread->thread->size(), 41u);
  const auto verified = net::check_thread_comment(thread->thread->front(), repo.ns(), change_id());
  ASSERT_TRUE(verified) << verified.error();
  // A row that checks out yields the words held in its signed envelope.
  EXPECT_EQ(*verified, std::optional<std::string>("looks right"));
  // The envelope was signed by the stranger while the row beside it names the owner, so the check
  // fails without returning any words.
  const auto refused = net::check_thread_comment(thread->thread->back(), repo.ns(), change_id());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "a comment's signed envelope does not say what the thread beside it says");

  ASSERT_TRUE(net::client_propose_withdraw(url, proposer, {repo.ns(), change_id(), c.id()}));
  auto listed = net::client_propose_list(url, stranger, repo.ns());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // A withdrawn proposal stays in the list with its new state, and under the public posture a
  // stranger still sees it.
  EXPECT_EQ(listed->front().state, codec::ProposalState::kWithdrawn);
}

}  // namespace
}  // namespace varn::forge_double
