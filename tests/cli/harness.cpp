/*
 * Runs the built varn binary in a throwaway directory tree, returns its output and exit status,
 * and offers the checks and parsers with which tests read them. A Session owns the tree and the
 * environment that its own run methods hand to the child. run, run_shell, run_under_script and
 * BackgroundServer end in run_argv, which keeps stdout and stderr apart; run_in_terminal and
 * run_as_ordinary_user fork children of their own. The free functions below then split logs into
 * fields, convert between hex and letter forms of ids, and snapshot or alter stored bytes.
 */
#include "tests/cli/harness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "tests/support/isolated_env.hpp"

namespace varn::test {

namespace fs = std::filesystem;

const char* varn_binary() {
  return VARN_BINARY;
}

Session::Session() {
  // mkdtemp replaces the X's in place, so the template must be a writable string, and it holds the
  // real directory name afterwards.
  std::string tmpl = (fs::temp_directory_path() / "varn-cli-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  base_ = tmpl;
  work_ = base_ / "work";
  home_ = base_ / "home";
  fs::create_directories(work_);
  env_ = isolated_environment(base_, kFixedClock);
}

Session::~Session() {
  std::error_code ec;
  // The overload with an error code does not throw on a file that cannot be removed. An exception
  // leaving a destructor would end the whole test program.
  fs::remove_all(base_, ec);
}

void Session::write_file(const fs::path& rel, std::string_view content) const {
  write_test_file(work_ / rel, content);
}

// Turns each pair of hex digits into one raw byte, so "0aff" becomes the two bytes 0x0a and 0xff,
// and overwrites the tip file directly without running varn. An odd last digit is dropped, and a
// pair that does not start with a hex digit makes stoi throw.
void Session::pin_tip(std::string_view version_hex) const {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < version_hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(version_hex.substr(i, 2)), nullptr, 16));
  }
  write_file(".varn/tip", bytes);
}

// A file that cannot be opened reads as an empty string, so a test that must tell a missing file
// from an empty one has to check for existence itself.
std::string Session::read_file(const fs::path& rel) const {
  std::ifstream f(work_ / rel, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

namespace {

// Holds the strings and the null-terminated pointer array that execve wants. The pointers refer to
// the strings' own buffers, so `strings` must not change once they are taken. Moving the object
// keeps them valid, because a moved vector hands over its storage, but a copy would still point
// into the source.
struct ExecArgs {
  std::vector<std::string> strings;
  std::vector<char*> pointers;
  explicit ExecArgs(std::vector<std::string> s) : strings(std::move(s)) {
    for (auto& a : strings) pointers.push_back(a.data());
    pointers.push_back(nullptr);
  }
};

ExecArgs varn_argv(const std::vector<std::string>& args) {
  std::vector<std::string> all{VARN_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  return ExecArgs(std::move(all));
}

ExecArgs env_of(const std::map<std::string, std::string>& env) {
  std::vector<std::string> all;
  for (const auto& [k, v] : env) all.push_back(k + "=" + v);
  return ExecArgs(std::move(all));
}

// Counts occurrences that do not overlap. The needle must not be empty, or the search would never
// move forward.
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// A write may accept just part of the bytes, so the rest is offered again until nothing is left.
// False means the other side can no longer be written to.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

// A child ended by a signal gives 128 plus the signal number, as a shell reports it: a
// segmentation fault, signal 11, gives 139. No exit code of a refusal can be mistaken for that.
int exit_status_of(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

}  // namespace

// The child gets a pseudo-terminal as its controlling terminal, for verbs that ask for a
// passphrase. Stdin, stdout and stderr all go to that one terminal, so both kinds of output arrive
// mixed in `out` and `err` stays empty.
Result Session::run_in_terminal(const std::vector<std::string>& args,
                                const std::vector<std::string>& answers,
                                const fs::path& cwd) const {
  const fs::path dir = cwd.empty() ? work_ : (cwd.is_absolute() ? cwd : work_ / cwd);
  ExecArgs argv = varn_argv(args);
  ExecArgs envp = env_of(env_);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    // 126 means the directory could not be entered and 127 that the binary could not be started.
    // _exit skips the exit handlers and stream buffers copied from the test process.
    if (::chdir(dir.c_str()) != 0) _exit(126);
    ::execve(argv.pointers[0], argv.pointers.data(), envp.pointers.data());
    _exit(127);
  }

  Result r;
  std::size_t answered = 0;
  char buf[4096];
  for (;;) {
    const ssize_t got = ::read(master, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // The child's side closing reads as EIO on Linux.
    if (got <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(got));
    // Echo is off before a prompt is shown, so an answer typed after it is never flushed away.
    while (count_of(r.out, "passphrase: ") > answered) {
      // When the answers run out, Ctrl-D is typed instead: on an empty line it reads as end of
      // input, so a further prompt fails rather than waiting forever.
      const std::string typed = answered < answers.size() ? answers[answered] + "\n" : "\x04";
      ++answered;
      if (!write_all(master, typed)) break;
    }
  }
  ::close(master);
  r.status = exit_status_of(pid);
  // The terminal turns each newline of the child into CR LF. Dropping a CR just before a newline
  // undoes this, and a CR elsewhere is kept.
  std::string plain;
  for (std::size_t i = 0; i < r.out.size(); ++i) {
    if (r.out[i] == '\r' && i + 1 < r.out.size() && r.out[i + 1] == '\n') continue;
    plain += r.out[i];
  }
  r.out = std::move(plain);
  return r;
}

void Session::make_dir(const fs::path& rel) const {
  fs::create_directories(work_ / rel);
}

Result Session::run(const std::vector<std::string>& args, std::string_view input,
                    const fs::path& cwd) const {
  std::vector<std::string> argv_s{VARN_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  return run_argv(std::move(argv_s), input, cwd);
}

// After `-c script` the next word becomes $0 and the one after it $1, so a script calls the binary
// as "$1" and needs no quoting of its path.
Result Session::run_shell(const std::string& script, const fs::path& cwd) const {
  return run_argv({"/bin/sh", "-c", script, "sh", VARN_BINARY}, {}, cwd);
}

BackgroundServer::BackgroundServer(const Session& s, std::string name, const std::string& command)
    : s_(s), name_(std::move(name)) {
  // The server's output goes to files, not to the pipes of run_argv: that function reads until
  // both pipes are closed, and a background process holding them would keep it waiting. The loop
  // looks for the listening line up to 1200 times, 0.05 seconds apart, so for about a minute. sed
  // then prints what follows the address and colon, which is the port.
  const Result r =
      s.run_shell(command + " >" + name_ + ".out 2>" + name_ + ".err &\necho $! >" + name_ +
                      ".pid\ni=0\nwhile [ $i -lt 1200 ] && ! grep -q 'listening on' " + name_ +
                      ".out 2>/dev/null; do sleep 0.05; i=$((i+1)); done\n"
                      "sed -n 's/^.* listening on 127\\.0\\.0\\.1://p' " +
                      name_ + ".out\n",
                  s.home());
  // If the line did not appear in time, sed prints nothing and the port is empty. The server's own
  // messages are then in its .err file in the session's home.
  port_ = r.out.substr(0, r.out.find('\n'));
  EXPECT_FALSE(port_.empty()) << r.err;
}

// The process id is read from a file in the session's home, so the server must be destroyed before
// the session removes its tree. The signal is sent without waiting for the process to end.
BackgroundServer::~BackgroundServer() {
  s_.run_shell("kill \"$(cat " + name_ + ".pid)\"", s_.home());
}

Result Session::run_under_script(const std::vector<std::string>& args, std::string_view input,
                                 const fs::path& cwd) const {
  // script hands its command to a shell: every word goes in single quotes.
  const auto quoted = [](std::string_view word) {
    std::string out = "'";
    // A quote cannot be escaped inside single quotes, so it closes them, adds an escaped quote and
    // opens them again: a'b becomes 'a'\''b'.
    for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  std::string command = quoted(VARN_BINARY);
  for (const std::string& arg : args) command += " " + quoted(arg);
  // script runs the command on a pseudo-terminal while its input still comes from the pipe. -e
  // makes it exit with the command's status, without which a failure would read as 0, and
  // /dev/null takes the transcript it would otherwise write to a file.
  Result r = run_argv({"/usr/bin/script", "-qec", command, "/dev/null"}, input, cwd);
  std::string plain;
  for (std::size_t i = 0; i < r.out.size(); ++i) {
    if (r.out[i] == '\r' && i + 1 < r.out.size() && r.out[i + 1] == '\n') continue;
    plain += r.out[i];
  }
  r.out = std::move(plain);
  return r;
}

// An empty `cwd` means the work directory and a relative one is taken from there. Argument and
// environment arrays are built before the fork, each after its strings are complete, since growing
// those vectors later would leave the pointers dangling.
Result Session::run_argv(std::vector<std::string> argv_s, std::string_view input,
                         const fs::path& cwd) const {
  const fs::path dir = cwd.empty() ? work_ : (cwd.is_absolute() ? cwd : work_ / cwd);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe(in_pipe) || ::pipe(out_pipe) || ::pipe(err_pipe)) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env_) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A session of its own has no controlling terminal: a verb that asks for a passphrase fails
    // as it does in a script, instead of waiting at the terminal the tests were started from.
    ::setsid();
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // Once the copies are in place the originals must go: a write end of the stdin pipe left open
    // in the child would keep it from ever seeing end of input. The parent drops the child's ends
    // for a like reason, as its loop stops when both outputs report end of file.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      ::close(fd);
    }
    if (::chdir(dir.c_str()) != 0) _exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  // Feed stdin and drain both outputs together so no pipe can fill up and stall the child.
  ::signal(SIGPIPE, SIG_IGN);
  Result r;
  std::size_t fed = 0;
  int in_fd = in_pipe[1];
  // Without input the pipe is closed at once and the child reads end of file. With input the end
  // is made non-blocking, because poll promises room for some bytes and not for all: a blocking
  // write of a large input could stall while the child waits for its output to be read.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    // The array is rebuilt in each round, so a closed descriptor drops out. Entries are told apart
    // by descriptor and not by index, which shifts.
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      // Hang-up and error flags also pass this test, and the read or write that follows turns them
      // into end of file or a failure.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        const ssize_t w = ::write(in_fd, input.data() + fed, input.size() - fed);
        if (w > 0) fed += static_cast<std::size_t>(w);
        // An error other than a full pipe, such as EPIPE from a child that stopped reading, counts
        // as everything fed, so the descriptor is closed and no longer polled.
        if (w < 0 && errno != EAGAIN) fed = input.size();
        if (fed >= input.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        if (fds[i].fd == out_pipe[0])
          out_open = false;
        else
          err_open = false;
      } else if (fds[i].fd == out_pipe[0]) {
        r.out.append(buf, static_cast<std::size_t>(got));
      } else {
        r.err.append(buf, static_cast<std::size_t>(got));
      }
    }
  }
  // Still open if the child closed both outputs before taking all its input. It must be closed
  // before the wait, or a child still reading would never end.
  if (in_fd >= 0) ::close(in_fd);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

}  // namespace varn::test

namespace varn::test {

// Stderr must be empty as well, so a run that prints a note there needs its own checks.
void expect_ok(const Result& r, std::string_view out, int status) {
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, status);
}

void expect_refused(const Result& r, std::string_view err) {
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.status, 1);
}

std::string refusal(std::string_view message) {
  return "varn: " + std::string(message) + "\n";
}

// The reason in parentheses comes from the system and varies, so it is masked: "could not reach it
// (timed out)." becomes "could not reach it (…).". The match is lazy and stays on one line, so it
// ends at the first ")." and cannot swallow a later message.
std::string mask_transport_errors(const std::string& text) {
  static const std::regex kQuoted(
      "(could not reach it|the request did not complete|the response ended early) "
      "\\([^\n]*?\\)\\.");
  return std::regex_replace(text, kQuoted, "$1 (…).");
}

// A final newline ends the last line and does not start another: "a\nb" and "a\nb\n" both give two
// lines, "\n" gives one empty line and an empty text none.
std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Starts with one empty field, so the result is never empty. Empty fields are kept: "a\t\tb" gives
// three, and positions stay fixed.
std::vector<std::string> tab_fields(const std::string& line) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == '\t') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// Takes `width` bytes after the first marker, whatever they are, or fewer at the end of the text.
// A missing marker gives an empty string.
std::string word_after(const std::string& text, std::string_view marker, std::size_t width) {
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return {};
  return text.substr(at + marker.size(), width);
}

// The inverse of change_letters: k stands for 0 and z for f. Letters outside k to z would index
// outside the digit table.
std::string letters_to_hex(const std::string& letters) {
  std::string out;
  for (char c : letters) out += "0123456789abcdef"[c - 'k'];
  return out;
}

// Decodes the base64 in the second field of a public key line and returns its last 32 bytes as 64
// hex digits; in an ssh-ed25519 key those are the raw public key. A shorter blob is returned
// whole.
std::string openssh_key_hex(std::string_view line) {
  const std::size_t start = line.find(' ') + 1;
  const std::string_view b64 = line.substr(start, line.find(' ', start) - start);
  std::string bytes;
  int bits = 0;
  unsigned value = 0;
  for (const char c : b64) {
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t at = alphabet.find(c);
    if (at == std::string_view::npos) break;
    // Each character adds six bits, and a byte is taken from the top as soon as eight are there:
    // the counts run 6, 12 to 4, 10 to 2, 8 to 0, so four characters give three bytes. Older bits
    // stay in `value` but are masked off. Padding ends the loop before this point.
    value = (value << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((value >> bits) & 0xff));
    }
  }
  std::string hex;
  for (const unsigned char b : bytes.substr(bytes.size() < 32 ? 0 : bytes.size() - 32)) {
    constexpr std::string_view digits = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// Keys are paths relative to the work directory, so two snapshots compare equal exactly when the
// same regular files hold the same bytes. Directories and times are not noticed.
std::map<std::string, std::string> store_file_bytes(const std::filesystem::path& work) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(work / ".varn")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[std::filesystem::relative(entry.path(), work).string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// Keyed by subject, the last field, so tests should give each change its own: of two lines with
// the same subject the later one stays. Lines that do not start with `*` or have fewer than four
// fields are skipped.
std::map<std::string, LoggedVersion> logged_versions(const Session& s) {
  const Result log = s.run({"log", "--porcelain"});
  EXPECT_EQ(log.status, 0) << log.err;
  std::map<std::string, LoggedVersion> versions;
  for (const std::string& line : text_lines(log.out)) {
    const std::vector<std::string> fields = tab_fields(line);
    if (fields.size() < 4 || fields[0] != "*") continue;
    versions[fields.back()] = LoggedVersion{fields[1], fields[2]};
  }
  return versions;
}

// Entries are overwritten by subject and not cleared first, so a change that has left the log
// keeps its last known ids.
void RecordedLine::read_versions() {
  for (const auto& [subject, logged] : logged_versions(s)) {
    version[subject] = logged.version;
    change[subject] = logged.change;
  }
}

bool RecordedLine::stopped() const {
  return std::filesystem::exists(s.work() / ".varn" / "in-progress");
}

// Maps 0-9 to k-t and a-f to u-z, so "0af" becomes "kuz". The digits must be lowercase.
std::string change_letters(std::string_view change_hex) {
  std::string letters;
  for (const char digit : change_hex) {
    letters += static_cast<char>('k' + (digit <= '9' ? digit - '0' : digit - 'a' + 10));
  }
  return letters;
}

std::string change_handle(std::string_view change_hex) {
  return change_letters(change_hex.substr(0, 8));
}

// No line of one text occurs in the other, as each starts with a different word, so a line
// comparison of the two finds nothing in common.
UnmatchableTexts unmatchable_texts() {
  UnmatchableTexts t;
  for (int i = 0; i < 100'001; ++i) {
    t.older += "old " + std::to_string(i) + "\n";
    t.newer += "new " + std::to_string(i) + "\n";
  }
  return t;
}

// Each step adds one file and leaves the earlier ones, so "third" holds all three, each containing
// its own name.
void init_three_change_line(const Session& s) {
  EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  const std::pair<const char*, const char*> steps[] = {
      {"base", "a.txt"}, {"second", "b.txt"}, {"third", "c.txt"}};
  for (const auto& [subject, path] : steps) {
    s.write_file(path, std::string(path) + "\n");
    const Result made = s.run({"new", "-m", subject});
    EXPECT_EQ(made.status, 0) << made.err;
  }
}

std::string shell_word(const std::filesystem::path& path) {
  std::string out = "'";
  for (const char c : path.string()) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Returns no value when the child could not be set up or was ended by a signal, so a caller can
// tell this from a result of varn. Switching users needs root privileges.
std::optional<Result> run_as_ordinary_user(const Session& s, const std::vector<std::string>& args) {
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return std::nullopt;
  const fs::path base = s.work().parent_path();
  // Built from scratch and not from the session's own map, so a variable changed with set_env does
  // not reach this child and its clock is the fixed one.
  std::vector<std::string> env_s{
      "HOME=" + s.home().string(),
      "XDG_CONFIG_HOME=" + (base / "config").string(),
      "XDG_CACHE_HOME=" + (base / "cache").string(),
      "VARN_CLOCK=" + std::string(kFixedClock),
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "LANG=C.UTF-8",
  };
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env_s.push_back(std::string(keep) + "=" + v);
  }
  std::vector<std::string> argv_s{varn_binary()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // The groups go first, because after setuid the process may no longer change them. chdir comes
    // last and so tests whether the ordinary user can enter the directory.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOrdinaryUser) != 0 ||
        ::setuid(kOrdinaryUser) != 0 || ::chdir(s.work().c_str()) != 0) {
      ::_exit(125);
    }
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(126);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Result r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll ignores a negative descriptor, so the slot stays in place and its index keeps
        // matching `sinks`.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 125) return std::nullopt;
  r.status = WEXITSTATUS(status);
  return r;
}

// Covers the whole tree, home included. lchown changes a symbolic link itself and not its target,
// which could lie outside. A failed ASSERT leaves this function but not the calling test.
void give_session_to_ordinary_user(const Session& s) {
  const fs::path base = s.work().parent_path();
  ASSERT_EQ(::lchown(base.c_str(), kOrdinaryUser, kOrdinaryUser), 0);
  for (const auto& entry : fs::recursive_directory_iterator(base)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kOrdinaryUser, kOrdinaryUser), 0);
  }
}

// Both texts must have the same length, so that offsets in the stored file still hold. The search
// goes on after the inserted bytes, so a replacement that contains `from` is not replaced again.
// Finding nothing fails the test, which would otherwise go on with unchanged data.
std::string replace_bytes(std::string bytes, std::string_view from, std::string_view to) {
  EXPECT_EQ(from.size(), to.size());
  std::size_t at = 0;
  std::size_t replaced = 0;
  while ((at = bytes.find(from, at)) != std::string::npos) {
    bytes.replace(at, from.size(), to);
    at += to.size();
    ++replaced;
  }
  EXPECT_GT(replaced, 0u) << from;
  return bytes;
}

}  // namespace varn::test
