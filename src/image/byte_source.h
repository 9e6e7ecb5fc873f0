// Seekable byte sources for the partition-table reader: the image file behind a read
// buffer, or bytes already in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"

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

// Room for bytes that a read is about to fill, owned and freed with the object. It is
// not cleared first: the read overwrites every byte. Small buffers come from the heap.
// Large ones are mapped from the kernel with their pages in place before the read, so
// that filling them takes no page fault per 4 KiB: in one call with MAP_POPULATE, or,
// from the size of a huge page on, with huge pages where the kernel has them (a
// mapping rounded up to whole huge pages and two calls of advice).
class ByteBuffer {
 public:
  // Buffers this large are mapped; glibc's malloc would map them too, so mapping them
  // here costs no extra system call.
  static constexpr std::size_t kMapThreshold = 128 * 1024;
  static constexpr std::size_t kHugePage = 2 * 1024 * 1024;

  ByteBuffer() = default;
  // Fails with the system's error when the memory cannot be had.
  [[nodiscard]] static Result<ByteBuffer> allocate(std::size_t size);

  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ~ByteBuffer();

  [[nodiscard]] std::uint8_t* data() { return data_; }
  [[nodiscard]] const std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::uint8_t* begin() { return data_; }
  [[nodiscard]] std::uint8_t* end() { return data_ + size_; }
  [[nodiscard]] const std::uint8_t* begin() const { return data_; }
  [[nodiscard]] const std::uint8_t* end() const { return data_ + size_; }

 private:
  ByteBuffer(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // The length of the mapping behind a mapped buffer of `size` bytes.
  static std::size_t mapped_length(std::size_t size) {
    return size < kHugePage ? size : (size + kHugePage - 1) / kHugePage * kHugePage;
  }
  void release();

  std::uint8_t* data_ = nullptr;  // null when empty
  std::size_t size_ = 0;          // mapped when at least kMapThreshold
};

// Reads exactly `count` bytes into a new buffer. Memory follows what the source
// holds, not what was asked: a count beyond `bytes_left()` fails before anything is
// allocated, and a source that cannot tell is read in growing pieces. When the
// source can tell, the bytes come in one read.
[[nodiscard]] Result<ByteBuffer> read_exact_vector(ByteSource& source, std::uint64_t count);

// Reads a file descriptor it does not own through a buffer of 8192 bytes, at a
// position of its own that starts at byte 0: every read is a pread(2) at that
// position, so a seek never makes a system call and the descriptor's file offset is
// neither used nor moved. The first read fills the whole buffer, so the few small
// blocks of a partition table usually cost one read; a seek that lands inside the
// buffered bytes reuses them, and a read of at least the buffer's size goes straight
// into the caller's bytes.
class BufferedFileReader final : public ByteSource {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // `size`: the file's size when the caller knows it already; otherwise fstat tells.
  explicit BufferedFileReader(int fd, std::optional<std::uint64_t> size = std::nullopt);

  [[nodiscard]] Status seek(std::uint64_t offset) override;
  [[nodiscard]] Status read_exact(std::span<std::uint8_t> out) override;
  // From fstat, for regular files only.
  [[nodiscard]] std::optional<std::uint64_t> bytes_left() override;

 private:
  // One pread(2) into `out` at file offset `offset`, retrying EINTR. Returns the
  // count (0 at end of file).
  [[nodiscard]] Result<std::size_t> read_some(std::span<std::uint8_t> out, std::uint64_t offset);

  int fd_;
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
