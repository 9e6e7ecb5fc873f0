// Seekable byte sources for the partition-table reader: the image file behind a read
// buffer, or bytes already in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "error.h"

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
  // cheaply. Lets a caller refuse a read the source cannot satisfy before it
  // allocates room for it.
  [[nodiscard]] virtual std::optional<std::uint64_t> bytes_left() { return std::nullopt; }
};

// Reads exactly `count` bytes into a new vector. Memory follows what the source
// holds, not what was asked: a count beyond `bytes_left()` fails before anything is
// allocated, and a source that cannot tell is read in growing pieces. When the
// source can tell, the bytes come in one read.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_exact_vector(ByteSource& source,
                                                                  std::uint64_t count);

// Reads a file descriptor it does not own through a buffer of 8192 bytes. The first
// read fills the whole buffer, so the few small blocks of a partition table usually
// cost one read; a seek that lands inside the buffered bytes makes no system call.
class BufferedFileReader final : public ByteSource {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  explicit BufferedFileReader(int fd);

  [[nodiscard]] Status seek(std::uint64_t offset) override;
  [[nodiscard]] Status read_exact(std::span<std::uint8_t> out) override;
  // From fstat, for regular files only.
  [[nodiscard]] std::optional<std::uint64_t> bytes_left() override;

 private:
  // One read(2) into `out`, retrying EINTR. Returns the count (0 at end of file).
  [[nodiscard]] Result<std::size_t> read_some(std::span<std::uint8_t> out);

  int fd_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  bool positioned_ = false;          // a seek has told where the descriptor stands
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
