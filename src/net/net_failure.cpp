/*
 * Turns the four-way failure variant into user text and a status code. Two failures are equal when
 * they hold the same alternative and display the same text, so Status failures compare by code.
 */
#include "net/net_failure.h"

namespace ostrand {

std::uint16_t NetFailure::status_code() const {
  // Only the Status alternative carries a code; Unreachable, Timeout and Text all read 0.
  if (const auto* s = std::get_if<Status>(&value)) return s->code;
  return 0;
}

std::string NetFailure::display() const {
  struct Show {
    std::string operator()(const Unreachable& u) const { return "unreachable: " + u.text; }
    std::string operator()(const Timeout&) const { return "timeout"; }
    std::string operator()(const Status& s) const { return "status " + std::to_string(s.code); }
    std::string operator()(const Text& t) const { return t.text; }
  };
  return std::visit(Show{}, value);
}

bool operator==(const NetFailure& a, const NetFailure& b) {
  return a.value.index() == b.value.index() && a.display() == b.display();
}

}  // namespace ostrand
