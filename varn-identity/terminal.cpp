#include "varn-identity/terminal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "varn-codec/crypto.hpp"

namespace varn::identity::terminal {

namespace {

// What a signal handler needs to put the terminal back: written before echo is turned off,
// read only by the handler.
volatile sig_atomic_t g_restore_fd = -1;
struct termios g_saved_mode;

constexpr std::array<int, 5> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
std::array<struct sigaction, kSignals.size()> g_previous;

void restore_and_reraise(int sig) {
  if (g_restore_fd >= 0) ::tcsetattr(g_restore_fd, TCSAFLUSH, &g_saved_mode);
  for (std::size_t i = 0; i < kSignals.size(); ++i)
    if (kSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  ::raise(sig);
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::unexpected<std::string> fail(int err) {
  return std::unexpected(std::string(std::strerror(err)));
}

}  // namespace

bool stdin_is_terminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

bool stdout_is_terminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

std::expected<SecretText, std::string> read_hidden_line(std::string_view prompt) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // Without a controlling terminal the system's text alone ("No such device or address") does
    // not say what was wanted or what to do.
    return std::unexpected(fmt::format(
        "a terminal is needed for the passphrase, and this process has none (/dev/tty: {}) — "
        "run it from a terminal",
        std::strerror(errno)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct termios mode;
  if (::tcgetattr(fd, &mode) != 0) return fail(errno);
  g_saved_mode = mode;
  g_restore_fd = fd;
  struct sigaction on_signal {};
  on_signal.sa_handler = restore_and_reraise;
  sigemptyset(&on_signal.sa_mask);
  for (std::size_t i = 0; i < kSignals.size(); ++i)
    ::sigaction(kSignals[i], &on_signal, &g_previous[i]);
  const auto put_back = [&] {
    ::tcsetattr(fd, TCSAFLUSH, &g_saved_mode);
    g_restore_fd = -1;
    for (std::size_t i = 0; i < kSignals.size(); ++i)
      ::sigaction(kSignals[i], &g_previous[i], nullptr);
  };

  // Echo goes off before the prompt appears, so nothing typed in answer to it can be shown (or
  // discarded by the mode change).
  struct termios quiet = mode;
  quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0 || !write_all(fd, prompt)) {
    const int err = errno;
    put_back();
    return fail(err);
  }

  std::string line;
  // Room for any passphrase a person types, so the buffer never moves and leaves a copy behind.
  line.reserve(4096);
  int err = 0;
  for (;;) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0 || c == '\n') break;
    line += c;
  }
  put_back();
  // The user's Enter was not echoed; end the prompt's line for them.
  write_all(fd, "\n");
  SecretText secret(std::move(line));
  if (err != 0) return fail(err);
  std::string_view view = secret.view();
  if (view.ends_with('\r')) return SecretText(std::string(view.substr(0, view.size() - 1)));
  return secret;
}

}  // namespace varn::identity::terminal
