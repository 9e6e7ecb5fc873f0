// The error value that functions in every folder return, and the results that carry it.
#pragma once

#include <expected>
#include <string>

namespace kelvane {

enum class ErrorKind {
  os,              // a system call failed; `os_code` holds its errno
  invalid_data,    // the input's contents are wrong; `message` says how
  not_found,       // something looked for is not there; `message` may say what
  unexpected_eof,  // the input ended before a block that had to be read; `message` says which
};

struct Error {
  ErrorKind kind = ErrorKind::os;
  int os_code = 0;
  // What the failing call was given or met, for a hint to name: the path it opened. Empty when
  // there is nothing to add; describe() leaves it out.
  std::string context;
  // What went wrong, in words, for the kinds other than os (an os error's words are the
  // system's: os_message).
  std::string message;

  [[nodiscard]] static Error os(int code, std::string context = {});
  [[nodiscard]] static Error invalid_data(std::string message);
  [[nodiscard]] static Error not_found(std::string message = {});
  [[nodiscard]] static Error unexpected_eof(std::string message);

  // A description for people: "No such file or directory (os error 2)",
  // "invalid data: table crc invalid", "not found", "unexpected end of file: ...".
  [[nodiscard]] std::string describe() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// What the system says the errno `code` means, and nothing else: "No such file or
// directory". The one wording of a system error; Error::describe() adds the number.
[[nodiscard]] std::string os_message(int code);

template <typename T>
using Result = std::expected<T, Error>;

// For operations that give nothing but success.
using Status = std::expected<void, Error>;

}  // namespace kelvane
