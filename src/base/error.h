// The error value shared by every part of kelvane below the command driver.
#pragma once

#include <expected>
#include <string>

namespace kelvane {

enum class ErrorKind {
  os,              // a system call failed; `os_code` holds its errno
  invalid_data,    // the input's contents are wrong; `text` says how
  not_found,       // something looked for is not there; `text` may be empty
  unexpected_eof,  // the input ended before a block that had to be read
};

struct Error {
  ErrorKind kind = ErrorKind::os;
  int os_code = 0;
  std::string text;

  // `text` may name what the failing call was given (a path); describe() leaves it out.
  [[nodiscard]] static Error os(int code, std::string text = {});
  [[nodiscard]] static Error invalid_data(std::string text);
  [[nodiscard]] static Error not_found(std::string text = {});
  [[nodiscard]] static Error unexpected_eof(std::string text);

  // A description for people: "No such file or directory (os error 2)",
  // "invalid data: table crc invalid", "not found", "unexpected end of file: ...".
  [[nodiscard]] std::string describe() const;

  friend bool operator==(const Error&, const Error&) = default;
};

template <typename T>
using Result = std::expected<T, Error>;

// For operations that give nothing but success.
using Status = std::expected<void, Error>;

}  // namespace kelvane
