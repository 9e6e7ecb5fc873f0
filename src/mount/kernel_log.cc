#include "mount/kernel_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <utility>

#include "base/decimal.h"
#include "base/lines.h"

namespace kelvane {

std::optional<std::string_view> kmsg_record_text(std::string_view record) {
  const std::size_t semicolon = record.find(';');
  if (semicolon == std::string_view::npos) {
    return std::nullopt;
  }
  return first_line(record.substr(semicolon + 1));
}

bool names_device(std::string_view text, std::string_view name) {
  const auto part_of_a_name = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  };
  if (name.empty()) {
    return false;
  }
  for (std::size_t at = text.find(name); at != std::string_view::npos;
       at = text.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if ((at == 0 || !part_of_a_name(text[at - 1])) &&
        (end == text.size() || !part_of_a_name(text[end]))) {
      return true;
    }
  }
  return false;
}

std::optional<KernelLog> KernelLog::open_at_end() {
  Result<UniqueFd> log = open_file("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!log || ::lseek(log->get(), 0, SEEK_END) < 0) {
    return std::nullopt;
  }
  return KernelLog(std::move(*log));
}

std::vector<std::string> KernelLog::lines_naming(std::string_view name) {
  std::vector<std::string> lines;
  // The kernel hands out one record a read; a record is at most a little over 1 KiB.
  std::array<char, 8192> record{};
  for (;;) {
    const ssize_t got = ::read(log_.get(), record.data(), record.size());
    if (got < 0) {
      // EPIPE: records were overwritten before they were read; the next read goes on.
      if (errno == EPIPE || errno == EINTR) {
        continue;
      }
      break;  // EAGAIN: no record left
    }
    if (got == 0) {
      break;
    }
    const std::optional<std::string_view> text =
        kmsg_record_text(std::string_view(record.data(), static_cast<std::size_t>(got)));
    // The same words again (ext4 serving ext3, ext2 and itself in turn) say nothing new.
    if (text && names_device(*text, name) && lines.size() < kMostLines &&
        std::find(lines.begin(), lines.end(), *text) == lines.end()) {
      lines.emplace_back(*text);
    }
  }
  return lines;
}

ExtRefusedFeatures ext_refused_features(const std::vector<std::string>& lines) {
  constexpr std::string_view kUnsupported = "because of unsupported optional features (";
  ExtRefusedFeatures refused;
  for (const std::string& line : lines) {
    const std::size_t at = line.find(kUnsupported);
    if (at == std::string::npos || line.find("EXT4-fs") == std::string::npos) {
      continue;
    }
    const std::size_t digits = at + kUnsupported.size();
    const std::size_t end = line.find(')', digits);
    const std::optional<std::uint32_t> bits =
        end == std::string::npos
            ? std::nullopt
            : parse_hex<std::uint32_t>(std::string_view(line).substr(digits, end - digits));
    if (!bits) {
      continue;
    }
    const bool read_write = line.find("mount RDWR") != std::string::npos;
    (read_write ? refused.read_only_compatible : refused.incompatible) |= *bits;
  }
  return refused;
}

}  // namespace kelvane
