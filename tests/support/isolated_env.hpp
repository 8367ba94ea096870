#pragma once
// What every harness that runs varn as a user would shares: an environment of the test's own,
// so no run reads or writes the machine's home, configuration or cache.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

namespace varn::test {

// Makes `base`/home, config and cache, and answers the environment that points varn at them:
// the clock fixed at `clock` (seconds since the epoch), a plain PATH and locale, and of the
// machine's settings only the sanitizers'.
inline std::map<std::string, std::string> isolated_environment(const std::filesystem::path& base,
                                                               std::string_view clock) {
  for (const char* dir : {"home", "config", "cache"})
    std::filesystem::create_directories(base / dir);
  std::map<std::string, std::string> env;
  env["HOME"] = (base / "home").string();
  env["XDG_CONFIG_HOME"] = (base / "config").string();
  env["XDG_CACHE_HOME"] = (base / "cache").string();
  env["VARN_CLOCK"] = std::string(clock);
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  env["LANG"] = "C.UTF-8";
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  return env;
}

// The bytes as the file at `path`, its folders made as needed.
inline void write_test_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace varn::test
