#pragma once
// What the crash cases of the sync verbs share: a `varn serve` child over a directory of the
// sandbox (tests/crash/served_relay.hpp), restarted for every run so each run meets the relay as
// the prepared sandbox left it; what that relay serves to a reader; and what a forwarding host in
// front of it (tests/support/scripted_host.hpp) answers the one chosen request it refuses, so a
// verb meets a host that fails part way.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/crash/crash_harness.hpp"
#include "tests/crash/served_relay.hpp"
#include "tests/support/scripted_host.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-codec/ids.hpp"
#include "varn-net/wire_codecs.hpp"

namespace varn::test::crash {

// What the forwarding host in front of the relay answers the one request it refuses.
inline ScriptedHost::Answer sync_busy_answer(int status) {
  return {.status = status,
          .body = "the host is busy; try again later",
          .headers = {"Content-Type: text/plain"}};
}

// The lines of a file, none when it is absent.
inline std::vector<std::string> sync_file_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What a reader that holds nothing is served: the heads, then the versions and objects of one
// fetch of everything offered.
inline std::string sync_served_state(const ServedRelay& relay) {
  const auto heads = relay.post("/haves", "");
  const auto offered = relay.post("/offer", std::string("\x0e\x00", 2));
  std::string text = "haves " + std::to_string(heads.first) + " " +
                     codec::hex_encode(codec::as_bytes(heads.second)) + "\n";
  auto objects = net::decode_address_list(codec::as_bytes(offered.second));
  if (offered.first != 200 || !objects) return text + "offer " + offered.second + "\n";
  const auto request = net::encode_fetch_request({}, *objects, 0);
  const auto fetched = relay.post("/fetch", std::string(request->begin(), request->end()));
  auto bundle = codec::decode_bundle(codec::as_bytes(fetched.second));
  if (fetched.first != 200 || !bundle)
    return text + "fetch " + std::to_string(fetched.first) + " " + fetched.second + "\n";
  return text + "offered " + std::to_string(objects->size()) + " objects; fetched " +
         std::to_string(bundle->body.changes.size()) + " versions, " +
         std::to_string(bundle->body.objects.size()) + " objects, " +
         std::to_string(bundle->body.attestations.size()) + " attestations\n";
}

// `text` with every `url` spelled "<url>": a relay started afresh listens on another port.
inline std::string sync_without_url(std::string text, const std::string& url) {
  for (std::size_t at = 0; (at = text.find(url, at)) != std::string::npos;) {
    text.replace(at, url.size(), "<url>");
    at += 5;
  }
  return text;
}

inline std::string sync_run_text(const RunResult& r) {
  return r.out + (r.status == 0 ? "" : "[exit " + std::to_string(r.status) + "] " + r.err);
}

}  // namespace varn::test::crash
