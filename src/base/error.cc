#include "base/error.h"

#include <cstring>
#include <utility>

namespace kelvane {

Error Error::os(int code, std::string text) { return Error{ErrorKind::os, code, std::move(text)}; }
Error Error::invalid_data(std::string text) {
  return Error{ErrorKind::invalid_data, 0, std::move(text)};
}
Error Error::not_found(std::string text) { return Error{ErrorKind::not_found, 0, std::move(text)}; }
Error Error::unexpected_eof(std::string text) {
  return Error{ErrorKind::unexpected_eof, 0, std::move(text)};
}

std::string Error::describe() const {
  std::string head;
  switch (kind) {
    case ErrorKind::os:
      return std::string(std::strerror(os_code)) + " (os error " + std::to_string(os_code) + ")";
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
  return text.empty() ? head : head + ": " + text;
}

}  // namespace kelvane
