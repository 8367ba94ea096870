#pragma once
// A user's session with the built `varn` binary: a fresh directory with its own HOME,
// XDG_CONFIG_HOME and XDG_CACHE_HOME, and a fixed VARN_CLOCK, removed when the session ends.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::test {

struct Result {
  std::string out;
  std::string err;
  int status = -1;
};

// 2026-01-02 03:04:05 UTC, so every time the program prints is known in advance.
inline constexpr std::string_view kFixedClock = "1767323045";

// Success: exactly `out` on standard output, nothing on standard error, the exit status.
void expect_ok(const Result& r, std::string_view out, int status = 0);
// A refusal: nothing on standard output, exactly `err` on standard error, exit status 1.
void expect_refused(const Result& r, std::string_view err);
// The human form of a refusal's message, as standard error carries it.
std::string refusal(std::string_view message);

// A network failure quotes the HTTP client's own error text, which names timings and wording this
// program does not choose: "could not reach it (...)." (and the other transport forms) read back
// as "could not reach it (…).", so the rest of the message can be compared exactly.
std::string mask_transport_errors(const std::string& text);

// Reading machine output back: the text cut into lines (a final line feed ends the last line),
// a line cut at each tab, the `width` characters after the first `marker` (empty without one),
// and 32 change-id letters (k..z) as 32 hex digits.
std::vector<std::string> text_lines(const std::string& text);
std::vector<std::string> tab_fields(const std::string& line);
std::string word_after(const std::string& text, std::string_view marker, std::size_t width);
std::string letters_to_hex(const std::string& letters);
// The 32-byte key of an OpenSSH public-key line ("ssh-ed25519 <base64> [comment]") as 64 hex
// digits: the last 32 bytes of its base64 blob.
std::string openssh_key_hex(std::string_view line);
// Every file under `work/.varn` with its bytes, keyed by its path from `work`: what a refused verb
// must leave exactly as it was.
std::map<std::string, std::string> store_file_bytes(const std::filesystem::path& work);

// `bytes` with every occurrence of `from` replaced by `to` of the same length; a test that finds
// nothing to replace fails.
std::string replace_bytes(std::string bytes, std::string_view from, std::string_view to);

// A path as one word of a `/bin/sh` command line, whatever quotes it holds.
std::string shell_word(const std::filesystem::path& path);

// The built `varn` binary, for a command line a test hands to varn itself (a gate's command).
const char* varn_binary();

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs `varn args...` in `cwd` (relative to work(), or absolute), feeding `input` on stdin,
  // in a session of its own without a controlling terminal.
  Result run(const std::vector<std::string>& args, std::string_view input = {},
             const std::filesystem::path& cwd = {}) const;

  // Runs `varn args...` with a pseudo-terminal as its controlling terminal and all three standard
  // streams, the way a user at a terminal runs it. Each time the output shows a passphrase prompt
  // (text ending in "passphrase: "), the next answer is typed, then Enter; once the answers run
  // out a prompt gets end-of-file, so a verb asking more than expected fails instead of waiting.
  // The terminal merges both streams into `out` (with "\r\n" read back as "\n"); `err` stays
  // empty.
  Result run_in_terminal(const std::vector<std::string>& args,
                         const std::vector<std::string>& answers = {},
                         const std::filesystem::path& cwd = {}) const;

  // Runs `/bin/sh -c script` the way run runs varn, with the built `varn` as "$1": a script
  // that prepares something with its own process id ($$) and then `exec "$1" ...` hands that id
  // to varn.
  Result run_shell(const std::string& script, const std::filesystem::path& cwd = {}) const;

  // Runs `varn args...` under `script`, so all three standard streams are one pseudo-terminal;
  // `input` is typed into it up front and echoed back. Both streams and the echo land in `out`
  // ("\r\n" read back as "\n"); once the input runs out a read gets end-of-file.
  Result run_under_script(const std::vector<std::string>& args, std::string_view input,
                          const std::filesystem::path& cwd = {}) const;

  // The directory the user works in; HOME and the XDG folders lie beside it, not inside it.
  const std::filesystem::path& work() const { return work_; }
  const std::filesystem::path& home() const { return home_; }

  void write_file(const std::filesystem::path& rel, std::string_view content) const;
  // Pins the position to the version given in 64 hex digits, through its `tip` file, so the next
  // change forks from it (no verb that moves the view exists yet).
  void pin_tip(std::string_view version_hex) const;
  std::string read_file(const std::filesystem::path& rel) const;
  void make_dir(const std::filesystem::path& rel) const;

  void set_env(const std::string& name, const std::string& value) { env_[name] = value; }
  void unset_env(const std::string& name) { env_.erase(name); }

 private:
  Result run_argv(std::vector<std::string> argv_s, std::string_view input,
                  const std::filesystem::path& cwd) const;

  std::filesystem::path base_;
  std::filesystem::path work_;
  std::filesystem::path home_;
  std::map<std::string, std::string> env_;
};

// A server started in the background from the session's home by `/bin/sh -c command` (the built
// varn as "$1") on 127.0.0.1 port 0: waited for until it prints "... listening on
// 127.0.0.1:{port}", and stopped by its process id when the object goes. What it prints is kept
// in home/{name}.out and home/{name}.err.
class BackgroundServer {
 public:
  BackgroundServer(const Session& s, std::string name, const std::string& command);
  ~BackgroundServer();
  BackgroundServer(const BackgroundServer&) = delete;
  BackgroundServer& operator=(const BackgroundServer&) = delete;

  const std::string& port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + port_; }

 private:
  const Session& s_;
  std::string name_;
  std::string port_;
};

// The finalized versions `varn log --porcelain` lists, by subject: the version id's 64 hex digits
// and the change id's 32.
struct LoggedVersion {
  std::string version;
  std::string change;
};
std::map<std::string, LoggedVersion> logged_versions(const Session& s);

// A session with the finalized versions `varn log` lists, by subject: each version in 64 hex
// digits and its change id in 32, as of the last read_versions.
struct RecordedLine {
  Session s;
  std::map<std::string, std::string> version, change;

  void read_versions();
  std::string hex8(const std::string& subject) const { return version.at(subject).substr(0, 8); }
  std::string op_log() const { return s.run({"op", "log"}).out; }
  // Whether a stopped operation's record stands.
  bool stopped() const;
};

// A change id's hex digits in the letter form people read (k plus the digit's value), and the
// 8-letter handle human rows show for a change id given in 32 hex digits.
std::string change_letters(std::string_view change_hex);
std::string change_handle(std::string_view change_hex);

// `varn init --identity alice`, then three finalized changes in a line: "base" adds a.txt,
// "second" b.txt, "third" c.txt (each file holding its own name and a line feed).
void init_three_change_line(const Session& s);

// Two unrelated texts of 100,001 lines ("old 0" ..., "new 0" ...): too many lines to match line
// by line in a history walk.
struct UnmatchableTexts {
  std::string older;
  std::string newer;
};
UnmatchableTexts unmatchable_texts();

// The user a run drops to where root would read through any mode: "nobody".
inline constexpr unsigned kOrdinaryUser = 65534;

// Runs `varn args...` in the session's working directory as that ordinary user, with the
// session's environment; none when this process cannot become one (it is not root).
std::optional<Result> run_as_ordinary_user(const Session& s, const std::vector<std::string>& args);

// Hands everything the session made (its work tree, home and store) to the ordinary user.
void give_session_to_ordinary_user(const Session& s);

}  // namespace varn::test
