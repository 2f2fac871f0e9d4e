// The one failure value of the network layer.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace ostrand {

struct NetFailure {
  struct Unreachable {
    std::string text;
  };
  struct Timeout {};
  struct Status {
    std::uint16_t code = 0;
  };
  struct Text {
    std::string text;
  };
  std::variant<Unreachable, Timeout, Status, Text> value;

  static NetFailure unreachable(std::string text) { return {Unreachable{std::move(text)}}; }
  static NetFailure timeout() { return {Timeout{}}; }
  static NetFailure status(std::uint16_t code) { return {Status{code}}; }
  static NetFailure text(std::string text) { return {Text{std::move(text)}}; }

  // The status code when this is a status failure, else 0.
  std::uint16_t status_code() const;
  // "unreachable: {}", "timeout", "status {}" or the plain text.
  std::string display() const;
};

bool operator==(const NetFailure& a, const NetFailure& b);

inline constexpr const char* kEgressRefusedText =
    "Could not record the network request. Check app storage and try again.";
inline constexpr const char* kClientSetupFailedText =
    "HTTP client setup failed; check proxy and CA configuration";

}  // namespace ostrand
