#pragma once
// A relay run in the test's own process on a thread of its own, bound to 127.0.0.1 port 0, and
// the signed request bodies tests post to it.

#include <httplib.h>

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "varn-codec/keypair.hpp"
#include "varn-codec/signed_envelope.hpp"
#include "varn-net/relay_server.hpp"

namespace varn::test {

// Started by the constructor, which returns once the relay listens (or has failed: port() is then
// 0 and stop() answers why); stopped, letting requests in flight finish, when the test ends.
class ThreadRelay {
 public:
  explicit ThreadRelay(const std::filesystem::path& dir, net::Allowlists lists = {}) {
    std::future<std::string> address = bound_.get_future();
    net::ServeOptions options;
    options.dir = dir;
    options.addr = "127.0.0.1:0";
    options.lists = std::move(lists);
    options.version = "0.4.26";
    options.on_listening = [this](std::string_view at) {
      told_ = true;
      bound_.set_value(std::string(at));
    };
    thread_ = std::thread([this, options] {
      result_ = net::serve_relay_thread(options, stop_.get_future());
      if (!told_) bound_.set_value("");
    });
    address_ = address.get();
    if (!address_.empty()) port_ = std::stoi(address_.substr(address_.rfind(':') + 1));
  }
  ~ThreadRelay() { stop(); }
  ThreadRelay(const ThreadRelay&) = delete;
  ThreadRelay& operator=(const ThreadRelay&) = delete;

  int port() const { return port_; }
  const std::string& address() const { return address_; }

  // Stops the relay and answers what serve_relay_thread returned.
  net::NetResult<void> stop() {
    if (thread_.joinable()) {
      signal_stop();
      thread_.join();
    }
    return result_;
  }
  void signal_stop() {
    if (!signalled_) stop_.set_value();
    signalled_ = true;
  }
  net::NetResult<void> join() {
    thread_.join();
    return result_;
  }

 private:
  // Set on the relay's thread only; read by the constructor once the future is ready.
  std::promise<std::string> bound_;
  bool told_ = false;
  std::promise<void> stop_;
  bool signalled_ = false;
  std::thread thread_;
  net::NetResult<void> result_;
  std::string address_;
  int port_ = 0;
};

// A client that waits as long as the relay takes: on a loaded machine or under a sanitizer a
// request queued behind others for the store can take longer than the library's five seconds, and
// how long is a benchmark's question, not a test's.
inline void patient(httplib::Client& client) {
  client.set_read_timeout(std::chrono::seconds(60));
  client.set_write_timeout(std::chrono::seconds(60));
}

inline std::string text_of(const codec::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The payload in an envelope the key signs, as a request body.
inline std::string signed_body(const codec::IdentityKeypair& key, const codec::Bytes& payload) {
  return text_of(codec::build_envelope(key.public_key, key.sign(payload), payload));
}

}  // namespace varn::test
