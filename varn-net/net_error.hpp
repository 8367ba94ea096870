#pragma once
// The error of every network operation and of the relay's own stores: the client pipeline reports
// `Http` failures, the relay's handlers and stores make the other two.

#include <expected>
#include <string>

namespace varn::net {

struct NetError {
  enum class Kind { kIo, kHttp, kEngine } kind = Kind::kEngine;
  std::string message;

  static NetError io(std::string text) { return {Kind::kIo, std::move(text)}; }
  static NetError http(std::string text) { return {Kind::kHttp, std::move(text)}; }
  static NetError engine(std::string text) { return {Kind::kEngine, std::move(text)}; }
};

// "io: ", "http: " or "engine: " and the error's own text.
std::string net_error_display(const NetError& error);

template <class T>
using NetResult = std::expected<T, NetError>;

}  // namespace varn::net
