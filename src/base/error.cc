/*
 * Builds errors of four kinds and words them for people: a system error carries a code and a
 * context, the others only a message, and the kind decides which of these describe() reads.
 */
#include "base/error.h"

#include <cstring>
#include <utility>

namespace kelvane {

Error Error::os(int code, std::string context) {
  return Error{ErrorKind::os, code, std::move(context), {}};
}
Error Error::invalid_data(std::string message) {
  return Error{ErrorKind::invalid_data, 0, {}, std::move(message)};
}
Error Error::not_found(std::string message) {
  return Error{ErrorKind::not_found, 0, {}, std::move(message)};
}
Error Error::unexpected_eof(std::string message) {
  return Error{ErrorKind::unexpected_eof, 0, {}, std::move(message)};
}

// A system error returns early and leaves out its context. The others give the head alone when the
// message is empty, otherwise "not found: " and the message.
std::string Error::describe() const {
  std::string head;
  switch (kind) {
    case ErrorKind::os:
      return os_message(os_code) + " (os error " + std::to_string(os_code) + ")";
    case ErrorKind::invalid_data:
      head = "invalid data";
      break;
    case ErrorKind::not_found:
      head = "not found";
      break;
    case ErrorKind::unexpected_eof:
      head = "unexpected end of file";
      break;
  }
  return message.empty() ? head : head + ": " + message;
}

std::string os_message(int code) { return std::strerror(code); }

}  // namespace kelvane
