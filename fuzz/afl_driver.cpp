// Turns one target into an AFL++ program: each run reads one input from standard input (or from
// the file named on the command line, to reproduce a crash) and hands it to the target.
//
// The fork server is the driver's own, started in main once every constructor has run and the
// target's LLVMFuzzerInitialize (when it has one) has built what it keeps for every input: each
// child then starts from that state instead of building it again. The classic instrumentation
// would start its own fork server at the first instrumented code it runs, which is the first
// global constructor: every constructor (the sanitizers registering each module's globals
// among them) would then run again in every child. So before any constructor, the driver hands
// the instrumentation a map of its own, which the instrumentation takes as already set up;
// in main it maps afl-fuzz's shared memory over that map and serves afl-fuzz's fork-server
// protocol. Outside an AFL++ tool nothing of this happens and the program runs one input.
//
// Under an AFL++ tool a child ends with _exit once the target returns: the global destructors
// and exit handlers would otherwise run once per input, and nothing they do matters to a child
// about to vanish: the targets print nothing on success, and leak checking is off under AFL++.
//
// A child also serves many inputs before it ends (AFL++'s persistent mode): it stops itself after
// each, the server answers afl-fuzz with that stop and continues the child for the next input.
// On machines whose fork costs milliseconds (virtual machines), a fork per input held runs to
// tens of executions a second. A child still ends after kInputsPerChild inputs, so what an input
// leaves behind in memory (a cache, a leak) lives a bounded while; a finding is always replayed
// alone, from a fresh process, before it is kept.

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz.hpp"
#include "fuzz/scratch.hpp"

extern "C" {
// The map every instrumented module falls back on before it sets up its own: AFL++'s classic
// instrumentation defines it in every module it instruments, this one included.
extern std::uint8_t* __afl_global_area_ptr;
// libFuzzer's optional set-up hook: state a target builds once, before the fork server.
int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));
}

namespace {

// afl-fuzz's fork-server descriptors: commands come in on the first, answers go out on the next.
constexpr int kForkServerFd = 198;
// The largest map afl-fuzz hands out (its size when it is not told one); the map set aside
// before the constructors must hold whichever it is.
constexpr std::size_t kMapReserve = std::size_t{8} << 20;

std::uint8_t* g_early_map = nullptr;

// afl-fuzz looks for this text, nul included, in the program to speak the persistent protocol.
__attribute__((used)) const char kPersistentSignature[] = "##SIG_AFL_PERSISTENT##";
constexpr int kInputsPerChild = 10000;

// Runs before every constructor, the sanitizers' own possibly included: no instrumented code,
// no sanitizer checks, no library call but the system call. The section keeps the assembler
// wrapper from instrumenting it: it instruments only sections named .text.
__attribute__((section(".varn_fuzz_early"), no_sanitize("address", "undefined"), used)) void
varn_fuzz_early() {
  const long mapped = ::syscall(SYS_mmap, nullptr, kMapReserve, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == -1) return;
  g_early_map = reinterpret_cast<std::uint8_t*>(mapped);
  __afl_global_area_ptr = g_early_map;
}

__attribute__((section(".preinit_array"), used)) void (*varn_fuzz_early_entry)() = varn_fuzz_early;

[[noreturn]] void fork_server_fail(const char* what) {
  std::perror(what);
  _exit(1);
}

// Serves afl-fuzz's fork-server protocol and returns true in each child; returns false at once
// when no AFL++ tool runs the program or none serves forks.
bool serve_forks() {
  const char* id = std::getenv("__AFL_SHM_ID");
  if (id == nullptr || g_early_map == nullptr) return false;
  const int shm = std::atoi(id);
  shmid_ds info{};
  if (::shmctl(shm, IPC_STAT, &info) != 0) fork_server_fail("varn-fuzz: shmctl");
  if (info.shm_segsz > kMapReserve) {
    std::fprintf(stderr, "varn-fuzz: a coverage map of %zu bytes is larger than %zu\n",
                 static_cast<std::size_t>(info.shm_segsz), kMapReserve);
    _exit(1);
  }
  if (::shmat(shm, g_early_map, SHM_REMAP) == reinterpret_cast<void*>(-1))
    fork_server_fail("varn-fuzz: shmat");

  const std::uint32_t hello = 0;
  if (::write(kForkServerFd + 1, &hello, 4) != 4) return false;
  pid_t child = -1;
  bool stopped = false;
  for (;;) {
    // Non-zero when afl-fuzz killed the last child (a hang): a stopped one is then reaped first.
    std::uint32_t was_killed = 0;
    if (::read(kForkServerFd, &was_killed, 4) != 4) _exit(0);
    if (stopped && was_killed != 0) {
      stopped = false;
      int reaped = 0;
      if (::waitpid(child, &reaped, 0) < 0) fork_server_fail("varn-fuzz: waitpid");
    }
    if (!stopped) {
      child = ::fork();
      if (child < 0) fork_server_fail("varn-fuzz: fork");
      if (child == 0) {
        ::close(kForkServerFd);
        ::close(kForkServerFd + 1);
        return true;
      }
    } else {
      ::kill(child, SIGCONT);
      stopped = false;
    }
    if (::write(kForkServerFd + 1, &child, 4) != 4) _exit(0);
    int status = 0;
    if (::waitpid(child, &status, WUNTRACED) < 0) fork_server_fail("varn-fuzz: waitpid");
    stopped = WIFSTOPPED(status);
    if (::write(kForkServerFd + 1, &status, 4) != 4) _exit(0);
  }
}

std::vector<std::uint8_t> read_all(int fd) {
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  if (argc > 1) {
    std::FILE* file = std::fopen(argv[1], "rb");
    if (!file) {
      std::perror(argv[1]);
      return 2;
    }
    auto bytes = read_all(fileno(file));
    std::fclose(file);
    return LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  // Every AFL++ tool that runs the program hands it its shared memory through this variable.
  varn::fuzz::forked_inputs = std::getenv("__AFL_SHM_ID") != nullptr;
  // Without a fork server (afl-showmap and others may run the program plainly) one input runs.
  if (!serve_forks()) {
    auto bytes = read_all(0);
    const int result = LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    if (varn::fuzz::forked_inputs) _exit(result);
    return result;
  }
  // afl-fuzz rewrites the input file behind standard input before each run and rewinds it; the
  // rewind here makes the read independent of where the last one stopped.
  for (int served = 1;; ++served) {
    ::lseek(0, 0, SEEK_SET);
    auto bytes = read_all(0);
    const int result = LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    if (result != 0 || served == kInputsPerChild) _exit(result);
    ::raise(SIGSTOP);
  }
}
