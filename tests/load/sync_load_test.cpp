// Many users syncing with one `varn serve` at once, each a run of the built `varn` binary on
// 127.0.0.1: sixteen pushers, each recording changes of its own over internal, restricted and
// embargoed paths on a line from one shared root and pushing as it goes, while sixteen others
// loop `fetch` and `pull`, and four more keep making fresh repositories, a copy of an initialised
// one pulled into and a clone, while the pushes go on. Every run succeeds; every fresh repository
// is whole; the relay ends holding every pusher's head; a fresh fetch takes everything in; every
// push again has nothing to send; every store verifies; and two pulls at once in one repository
// lose nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/load/spawned_varn.hpp"
#include "tests/support/isolated_env.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

constexpr int kSyncPushers = 16;
constexpr int kSyncPullers = 16;
constexpr int kSyncFresh = 4;
constexpr int kSyncChangesEach = 5;
// Each restricted folder is readable by its pusher alone; embargoed content opens long after any
// clock a test runs under. The rules ride in the root every pusher's line starts from, so the
// lines fold without a conflict over them.
std::string sync_load_rules() {
  std::string rules;
  for (int i = 0; i < kSyncPushers; ++i) {
    rules += "restricted/p" + std::to_string(i) + "/** restricted=p" + std::to_string(i) + "\n";
  }
  return rules + "embargoed/** embargoed=1900000000\n";
}

struct SyncRun {
  std::string out;
  std::string err;
  int status = -1;
  std::string line;
};

// One user: a home, configuration and cache of their own beside a work directory, and the clock
// fixed as every varn test fixes it.
class SyncUser {
 public:
  SyncUser(const fs::path& base, std::string name) : base_(base / name), name_(std::move(name)) {
    fs::create_directories(work());
    for (const auto& [k, v] : isolated_environment(base_, "1767323045"))
      env_.push_back(k + "=" + v);
  }
  const fs::path& base() const { return base_; }
  fs::path work() const { return base_ / "work"; }
  const std::string& name() const { return name_; }

  // Runs `varn args...` in the work directory, standard input empty, the two output streams
  // read back from files of the run's own.
  SyncRun run(const std::vector<std::string>& args) const {
    static std::atomic<int> counter{0};
    const std::string tag = std::to_string(counter.fetch_add(1));
    const fs::path out = base_ / ("out." + tag), err = base_ / ("err." + tag);
    SyncRun r;
    r.line = name_ + ": varn";
    for (const std::string& a : args) r.line += " " + a;
    const load::SpawnedRun run = load::spawn_varn(args, work(), env_, out, err);
    r.status = run.status;
    r.out = run.out;
    r.err = run.err;
    fs::remove(out);
    fs::remove(err);
    return r;
  }

  void write(const fs::path& rel, const std::string& content) const {
    write_test_file(work() / rel, content);
  }

 private:
  fs::path base_;
  std::string name_;
  std::vector<std::string> env_;
};

// Every run that did not go as expected, shared by the threads of a test.
class SyncFailures {
 public:
  void note(const SyncRun& r, const std::string& why) {
    const std::lock_guard guard(mutex_);
    seen_.push_back(r.line + ": " + why + " [exit " + std::to_string(r.status) + "]\n" + r.out +
                    r.err);
  }
  // Notes a run that did not exit 0; answers whether it did.
  bool ok(const SyncRun& r) {
    if (r.status == 0) return true;
    note(r, "failed");
    return false;
  }
  std::vector<std::string> seen() const {
    const std::lock_guard guard(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

// `varn serve` on 127.0.0.1 port 0 over a directory of its user's, stopped by its process id.
class SyncServe {
 public:
  explicit SyncServe(const SyncUser& u) {
    const fs::path out = u.base() / "serve.out";
    const std::string script = std::string("exec \"") + VARN_BINARY +
                               "\" serve --dir relay-store --addr 127.0.0.1:0 >" + out.string() +
                               " 2>" + (u.base() / "serve.err").string();
    std::vector<std::string> argv_s{"/bin/sh", "-c", script};
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, u.work().c_str());
    std::vector<std::string> env;
    for (const auto& [k, v] : isolated_environment(u.base(), "1767323045"))
      env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, "/bin/sh", &actions, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    constexpr std::string_view kListening = "listening on 127.0.0.1:";
    for (int i = 0; i < 600 && pid_ > 0; ++i) {
      const std::string text = load::read_whole_file(out);
      const std::size_t at = text.find(kListening);
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port_ = std::stoi(text.substr(at + kListening.size()));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~SyncServe() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
  SyncServe(const SyncServe&) = delete;
  SyncServe& operator=(const SyncServe&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

std::string sync_subject(int pusher, int change) {
  return "p" + std::to_string(pusher) + " change " + std::to_string(change);
}

// The subjects `log --porcelain` lists (the last field of each finalized row).
std::vector<std::string> sync_logged_subjects(const SyncUser& u) {
  std::vector<std::string> subjects;
  std::istringstream rows(u.run({"log", "--porcelain"}).out);
  for (std::string row; std::getline(rows, row);) {
    if (row.starts_with("*\t")) subjects.push_back(row.substr(row.rfind('\t') + 1));
  }
  return subjects;
}

void sync_expect_verifies(const SyncUser& u) {
  const SyncRun r = u.run({"verify"});
  EXPECT_TRUE(r.status == 0 && r.out.starts_with("all objects OK")) << r.line << "\n"
                                                                    << r.out << r.err;
}

TEST(SyncLoad, SixteenPushersAndSixteenPullersAtOnceLoseNothing) {
  char tmpl[] = "/tmp/varn-sync-load-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path base = tmpl;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{base};

  const SyncUser host(base, "host");
  const SyncServe relay(host);
  ASSERT_NE(relay.port(), 0) << load::read_whole_file(host.base() / "serve.err");
  const std::string url = relay.url();

  std::vector<SyncUser> pushers, pullers;
  for (int i = 0; i < kSyncPushers; ++i) pushers.emplace_back(base, "p" + std::to_string(i));
  for (int i = 0; i < kSyncPullers; ++i) pullers.emplace_back(base, "r" + std::to_string(i));
  SyncFailures failures;
  // The root every pusher's line starts from, with the rules.
  const SyncUser root(base, "root");
  ASSERT_TRUE(failures.ok(root.run({"init", "--identity", "root"})));
  root.write(".varnattributes", sync_load_rules());
  ASSERT_TRUE(failures.ok(root.run({"new", "-m", "root"})));
  ASSERT_TRUE(failures.ok(root.run({"push", url})));
  // What every fresh repository starts as: an initialised one with the relay as `origin`.
  const SyncUser fresh_template(base, "template");
  ASSERT_TRUE(failures.ok(fresh_template.run({"init", "--identity", "template"})));
  ASSERT_TRUE(failures.ok(fresh_template.run({"remote", "add", "origin", url})));
  // Setting up goes side by side too; what runs at once against the relay is what comes after.
  {
    std::vector<std::future<void>> setup;
    for (auto* group : {&pushers, &pullers}) {
      const bool pusher = group == &pushers;
      for (const SyncUser& u : *group) {
        setup.push_back(std::async(std::launch::async, [&u, &url, &failures, pusher] {
          if (!failures.ok(u.run({"init", "--identity", u.name()}))) return;
          if (!failures.ok(u.run({"remote", "add", "origin", url}))) return;
          if (pusher) failures.ok(u.run({"pull"}));
        }));
      }
    }
  }
  ASSERT_EQ(failures.seen(), std::vector<std::string>{});

  const auto started = std::chrono::steady_clock::now();
  std::atomic<int> pushing{kSyncPushers};
  std::atomic<int> pulls{0};
  std::atomic<int> fresh_made{0};
  {
    std::vector<std::future<void>> runs;
    for (int p = 0; p < kSyncPushers; ++p) {
      runs.push_back(std::async(std::launch::async, [&, p] {
        const SyncUser& u = pushers[static_cast<std::size_t>(p)];
        const std::string own = std::to_string(p);
        for (int c = 0; c < kSyncChangesEach; ++c) {
          const std::string file = own + "-" + std::to_string(c) + ".txt";
          const std::string text = sync_subject(p, c) + "\n";
          u.write("internal/" + file, "internal " + text);
          u.write("restricted/p" + own + "/" + file, "restricted " + text);
          u.write("embargoed/" + file, "embargoed " + text);
          if (!failures.ok(u.run({"new", "-m", sync_subject(p, c)}))) break;
          // Every other change is pushed, the last one always: pushes of one, two and two.
          if (c % 2 == 0 && !failures.ok(u.run({"push"}))) break;
        }
        --pushing;
      }));
    }
    for (const SyncUser& u : pullers) {
      runs.push_back(std::async(std::launch::async, [&] {
        // Round after round while anyone still pushes, and one after the last push.
        for (bool last = false; !last;) {
          last = pushing.load() == 0;
          if (!failures.ok(u.run({"fetch"}))) return;
          if (!failures.ok(u.run({"pull"}))) return;
          ++pulls;
        }
      }));
    }
    // A repository made while others push holds every object its versions name, and a pull into
    // one that holds nothing yet finds no edit of the user's in it.
    for (int f = 0; f < kSyncFresh; ++f) {
      runs.push_back(std::async(std::launch::async, [&, f] {
        for (int round = 0; pushing.load() > 0; ++round) {
          const std::string tag = "f" + std::to_string(f) + "-" + std::to_string(round);
          const SyncUser copy(base, tag + "-copy");
          std::error_code copied;
          fs::copy(fresh_template.work(), copy.work(), fs::copy_options::recursive, copied);
          if (copied) {
            failures.note(SyncRun{{}, copied.message(), -1, copy.name() + ": cp -r"}, "failed");
            return;
          }
          const SyncUser clone(base, tag + "-clone");
          for (const auto& [u, args] :
               {std::pair{&copy, std::vector<std::string>{"pull"}},
                std::pair{&clone, std::vector<std::string>{"clone", url, ".", "--identity",
                                                           clone.name()}}}) {
            if (!failures.ok(u->run(args))) return;
            const SyncRun verified = u->run({"verify"});
            if (!verified.out.starts_with("all objects OK")) {
              failures.note(verified, "is not whole");
              return;
            }
            ++fresh_made;
          }
        }
      }));
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "sync load: " << kSyncPushers << " pushers x " << kSyncChangesEach << " changes and "
            << kSyncPullers << " pullers (" << pulls.load() << " fetch+pull rounds), "
            << fresh_made.load() << " fresh repositories made while pushing, in "
            << static_cast<int>(seconds * 10) / 10.0 << " s\n";
  EXPECT_EQ(failures.seen(), std::vector<std::string>{})
      << "the relay's standard error:\n"
      << load::read_whole_file(host.base() / "serve.err");

  // The relay declares one head per pusher: a count, then 32 bytes per head.
  httplib::Client client("127.0.0.1", relay.port());
  client.set_read_timeout(60, 0);
  const auto haves = client.Post("/haves", "", "application/octet-stream");
  ASSERT_TRUE(haves);
  EXPECT_EQ(haves->status, 200);
  EXPECT_EQ(haves->body.size(), 2u + 32u * kSyncPushers);

  // A fresh fetch takes everything in, nothing withheld.
  const SyncUser fresh(base, "fresh");
  ASSERT_TRUE(failures.ok(fresh.run({"init", "--identity", "fresh"})));
  const SyncRun fetched = fresh.run({"fetch", url});
  EXPECT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_EQ((fetched.out + fetched.err).find("did not arrive"), std::string::npos)
      << fetched.out << fetched.err;
  const std::string heads = fresh.run({"heads"}).out;
  for (int p = 0; p < kSyncPushers; ++p) {
    EXPECT_NE(heads.find(sync_subject(p, kSyncChangesEach - 1)), std::string::npos)
        << "p" << p << "'s head\n"
        << heads;
  }

  // Two pulls at once into one repository: each completes, or gives way to the other, and what
  // the repository holds afterwards is everything the relay holds.
  const SyncUser twice(base, "twice");
  ASSERT_TRUE(failures.ok(twice.run({"init", "--identity", "twice"})));
  ASSERT_TRUE(failures.ok(twice.run({"remote", "add", "origin", url})));
  {
    auto first = std::async(std::launch::async, [&] { return twice.run({"pull"}); });
    auto second = std::async(std::launch::async, [&] { return twice.run({"pull"}); });
    for (const SyncRun& r : {first.get(), second.get()}) {
      EXPECT_TRUE(r.status == 0 ||
                  r.err.find("another varn command moved this position") != std::string::npos)
          << r.line << " [exit " << r.status << "]\n"
          << r.out << r.err;
    }
  }
  const SyncRun settled = twice.run({"pull"});
  EXPECT_EQ(settled.status, 0) << settled.err;
  EXPECT_EQ((settled.out + settled.err).find("did not arrive"), std::string::npos) << settled.out;
  const std::vector<std::string> subjects = sync_logged_subjects(twice);
  for (int p = 0; p < kSyncPushers; ++p) {
    for (int c = 0; c < kSyncChangesEach; ++c) {
      EXPECT_NE(std::find(subjects.begin(), subjects.end(), sync_subject(p, c)), subjects.end())
          << sync_subject(p, c) << " is missing after two pulls at once";
    }
  }

  // Every pusher's second push, all at once, finds the relay holding all it has; then every
  // store verifies.
  {
    std::vector<std::future<void>> pushes;
    for (const SyncUser& u : pushers) {
      pushes.push_back(std::async(std::launch::async, [&u, &url] {
        const SyncRun again = u.run({"push"});
        EXPECT_EQ(again.status, 0) << again.line << "\n" << again.err;
        EXPECT_TRUE(again.out.starts_with("pushed 0 new object(s) to " + url + " in 0 batch(es)"))
            << again.line << "\n"
            << again.out;
      }));
    }
  }
  {
    std::vector<std::future<void>> verifies;
    for (const auto* group : {&pushers, &pullers}) {
      for (const SyncUser& u : *group) {
        verifies.push_back(std::async(std::launch::async, [&u] { sync_expect_verifies(u); }));
      }
    }
    sync_expect_verifies(fresh);
    sync_expect_verifies(twice);
  }
}

}  // namespace
}  // namespace varn::test
