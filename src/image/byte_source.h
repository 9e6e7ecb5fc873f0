// Seekable byte sources for the partition-table reader: the image file behind a read
// buffer, or bytes already in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/unique_fd.h"

namespace kelvane {

// The text of every short read: the source ended before the bytes asked for.
inline constexpr const char* kShortReadText = "failed to fill whole buffer";

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Moves to an absolute byte offset. A position past the end is allowed; the next
  // read then fails.
  [[nodiscard]] virtual Status seek(std::uint64_t offset) = 0;

  // Fills `out` completely, or fails: unexpected end of file when the source ends
  // first, an OS error when the system does.
  [[nodiscard]] virtual Status read_exact(std::span<std::uint8_t> out) = 0;

  // How many bytes lie between the position and the end, when the source knows it
  // cheaply. Lets a caller refuse a long read the source cannot satisfy before it
  // starts on it.
  [[nodiscard]] virtual std::optional<std::uint64_t> bytes_left() { return std::nullopt; }
};

// Reads a descriptor lent to it, which its owner keeps open for as long as the reader is
// used, through a buffer of 8192 bytes, at a position of its own that starts at byte 0:
// every read is a pread(2) at that position, so a seek never makes a system call and the
// descriptor's file offset is neither used nor moved. The first read fills the whole
// buffer, so the few small blocks of a partition table usually cost one read; a seek that
// lands inside the buffered bytes reuses them, and a read of at least the buffer's size
// goes straight into the caller's bytes.
class BufferedFileReader final : public ByteSource {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // `size`: the file's size when the caller knows it already; otherwise fstat tells.
  explicit BufferedFileReader(BorrowedFd file, std::optional<std::uint64_t> size = std::nullopt);

  [[nodiscard]] Status seek(std::uint64_t offset) override;
  [[nodiscard]] Status read_exact(std::span<std::uint8_t> out) override;
  // From fstat, for regular files only.
  [[nodiscard]] std::optional<std::uint64_t> bytes_left() override;

 private:
  // One pread(2) into `out` at file offset `offset`, retrying EINTR. Returns the
  // count (0 at end of file).
  [[nodiscard]] Result<std::size_t> read_some(std::span<std::uint8_t> out, std::uint64_t offset);

  BorrowedFd file_;
  std::optional<std::uint64_t> size_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::uint64_t buffer_offset_ = 0;  // file offset of buffer_[0]
  std::size_t filled_ = 0;           // valid bytes in the buffer
  std::size_t cursor_ = 0;           // read position inside the buffer, <= filled_
};

// A byte span held by someone else, read like a file.
class MemoryByteSource final : public ByteSource {
 public:
  explicit MemoryByteSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  [[nodiscard]] Status seek(std::uint64_t offset) override;
  [[nodiscard]] Status read_exact(std::span<std::uint8_t> out) override;
  [[nodiscard]] std::optional<std::uint64_t> bytes_left() override;

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

}  // namespace kelvane
