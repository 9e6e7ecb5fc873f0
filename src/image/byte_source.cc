#include "byte_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace kelvane {
namespace {

Error short_read() { return Error::unexpected_eof(kShortReadText); }

void copy_bytes(std::uint8_t* to, const std::uint8_t* from, std::size_t count) {
  if (count > 0) {  // memcpy wants valid pointers even for no bytes
    std::memcpy(to, from, count);
  }
}

}  // namespace

Result<std::vector<std::uint8_t>> read_exact_vector(ByteSource& source, std::uint64_t count) {
  if (const auto left = source.bytes_left()) {
    if (*left < count) {
      return std::unexpected(short_read());
    }
    std::vector<std::uint8_t> bytes(count);
    if (auto read = source.read_exact(bytes); !read) {
      return std::unexpected(read.error());
    }
    return bytes;
  }
  // The source cannot say how much it holds: take the bytes in doubling pieces, so
  // a count that the source cannot satisfy costs memory in proportion to what it
  // does hold.
  constexpr std::uint64_t kFirstPiece = 64 * 1024;
  std::vector<std::uint8_t> bytes;
  for (std::uint64_t piece = kFirstPiece; bytes.size() < count; piece *= 2) {
    const std::size_t have = bytes.size();
    bytes.resize(have + std::min<std::uint64_t>(piece, count - have));
    if (auto read = source.read_exact(std::span(bytes).subspan(have)); !read) {
      return std::unexpected(read.error());
    }
  }
  return bytes;
}

BufferedFileReader::BufferedFileReader(int fd)
    : fd_(fd), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize)) {}

Status BufferedFileReader::seek(std::uint64_t offset) {
  // The descriptor stands at buffer_offset_ + filled_, so an offset inside the
  // buffered bytes only moves the cursor.
  if (positioned_ && offset >= buffer_offset_ && offset - buffer_offset_ <= filled_) {
    cursor_ = static_cast<std::size_t>(offset - buffer_offset_);
    return {};
  }
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(Error::os(EINVAL));
  }
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return std::unexpected(Error::os(errno));
  }
  positioned_ = true;
  buffer_offset_ = offset;
  filled_ = 0;
  cursor_ = 0;
  return {};
}

Status BufferedFileReader::read_exact(std::span<std::uint8_t> out) {
  const std::size_t buffered = std::min(filled_ - cursor_, out.size());
  copy_bytes(out.data(), buffer_.get() + cursor_, buffered);
  cursor_ += buffered;
  auto rest = out.subspan(buffered);
  if (rest.empty()) {
    return {};
  }
  // The buffer is used up: it starts again at the descriptor's position.
  buffer_offset_ += filled_;
  filled_ = 0;
  cursor_ = 0;
  if (rest.size() >= kBufferSize) {
    // A large block goes straight to the caller, in as few reads as the system allows.
    while (!rest.empty()) {
      auto got = read_some(rest);
      if (!got) {
        return std::unexpected(got.error());
      }
      if (*got == 0) {
        return std::unexpected(short_read());
      }
      buffer_offset_ += *got;
      rest = rest.subspan(*got);
    }
    return {};
  }
  while (filled_ < rest.size()) {
    auto got = read_some(std::span(buffer_.get() + filled_, kBufferSize - filled_));
    if (!got) {
      return std::unexpected(got.error());
    }
    if (*got == 0) {
      cursor_ = filled_;
      return std::unexpected(short_read());
    }
    filled_ += *got;
  }
  copy_bytes(rest.data(), buffer_.get(), rest.size());
  cursor_ = rest.size();
  return {};
}

std::optional<std::uint64_t> BufferedFileReader::bytes_left() {
  struct stat status {};
  if (!positioned_ || ::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  const auto size = static_cast<std::uint64_t>(status.st_size);
  const std::uint64_t position = buffer_offset_ + cursor_;
  return size > position ? size - position : 0;
}

Result<std::size_t> BufferedFileReader::read_some(std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t got = ::read(fd_, out.data(), out.size());
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      return std::unexpected(Error::os(errno));
    }
  }
}

Status MemoryByteSource::seek(std::uint64_t offset) {
  position_ = offset;
  return {};
}

Status MemoryByteSource::read_exact(std::span<std::uint8_t> out) {
  if (out.empty()) {
    return {};
  }
  const std::uint64_t size = bytes_.size();
  if (out.size() > (position_ < size ? size - position_ : 0)) {
    position_ = std::max(position_, size);
    return std::unexpected(short_read());
  }
  copy_bytes(out.data(), bytes_.data() + position_, out.size());
  position_ += out.size();
  return {};
}

std::optional<std::uint64_t> MemoryByteSource::bytes_left() {
  const std::uint64_t size = bytes_.size();
  return position_ < size ? size - position_ : 0;
}

}  // namespace kelvane
