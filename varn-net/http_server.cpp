#include "varn-net/http_server.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <bit>
#include <climits>

namespace varn::net {

namespace {

// The module's file name, as the build writes it beside the varn program.
constexpr const char* kModuleFile = VARN_HTTP_MODULE_FILE;
// The entry point's type is its declaration's, so the module and this loader cannot disagree on
// it; its name is the declared one, which extern "C" leaves unmangled.
using ServerNew = decltype(&::varn_http_server_new);
constexpr const char* kEntryName = "varn_http_server_new";

std::string loader_error() {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string("no reason given");
}

// The directory of the running program: the module is found there and nowhere else, so neither
// the working directory nor the environment chooses the code a relay runs.
std::expected<std::string, std::string> program_dir() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::unexpected(std::string("cannot find the running program"));
  const std::string program(path, static_cast<std::size_t>(length));
  return program.substr(0, program.rfind('/') + 1);
}

std::expected<ServerNew, std::string> open_module() {
  // A process that links the module (a test) has it already; it is never loaded twice.
  void* handle = dlopen(kModuleFile, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  std::string file = kModuleFile;
  if (handle == nullptr) {
    auto dir = program_dir();
    if (!dir) return std::unexpected("cannot open the relay's HTTP module: " + dir.error());
    file = *dir + kModuleFile;
    // Every reference of the module is bound now, so a library it needs that lacks a symbol
    // fails here rather than under the first request.
    handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The loader's text names the file.
    if (handle == nullptr)
      return std::unexpected("cannot open the relay's HTTP module: " + loader_error());
  }
  void* entry = dlsym(handle, kEntryName);
  if (entry == nullptr) {
    dlclose(handle);
    return std::unexpected(file + " is not the HTTP module of this build: it has no " + kEntryName);
  }
  // The handle stays open for the process: every server's code is the module's.
  return std::bit_cast<ServerNew>(entry);
}

std::expected<ServerNew, std::string> module_entry() {
  // A function-local static makes the one opening thread-safe; a failure is kept like a success.
  static const std::expected<ServerNew, std::string> entry = open_module();
  return entry;
}

}  // namespace

std::expected<void, std::string> load_http_module() {
  auto entry = module_entry();
  if (!entry) return std::unexpected(std::move(entry.error()));
  return {};
}

std::expected<std::unique_ptr<HttpServer>, std::string> new_http_server(
    const HttpServerSetup& setup) {
  auto entry = module_entry();
  if (!entry) return std::unexpected(std::move(entry.error()));
  return std::unique_ptr<HttpServer>((*entry)(setup));
}

}  // namespace varn::net
