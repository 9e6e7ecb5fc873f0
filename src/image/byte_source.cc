#include "image/byte_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

// Images pass 2 and 4 GiB: pread and fstat must take and give 64-bit offsets on 32-bit
// targets too, which the build asks for with _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8, "file offsets must be 64 bits: build with _FILE_OFFSET_BITS=64");

namespace kelvane {
namespace {

Error short_read() { return Error::unexpected_eof(kShortReadText); }

void copy_bytes(std::uint8_t* to, const std::uint8_t* from, std::size_t count) {
  if (count > 0) {  // memcpy wants valid pointers even for no bytes
    std::memcpy(to, from, count);
  }
}

}  // namespace

BufferedFileReader::BufferedFileReader(BorrowedFd file, std::optional<std::uint64_t> size)
    : file_(file),
      size_(size),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize)) {}

Status BufferedFileReader::seek(std::uint64_t offset) {
  // An offset inside the buffered bytes only moves the cursor; any other starts the
  // buffer afresh there, to be filled by the next read.
  if (offset >= buffer_offset_ && offset - buffer_offset_ <= filled_) {
    cursor_ = static_cast<std::size_t>(offset - buffer_offset_);
    return {};
  }
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(Error::os(EINVAL));
  }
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
  // The buffer is used up: it starts again right after its bytes.
  buffer_offset_ += filled_;
  filled_ = 0;
  cursor_ = 0;
  if (rest.size() >= kBufferSize) {
    // A large block goes straight to the caller, in as few reads as the system allows.
    while (!rest.empty()) {
      auto got = read_some(rest, buffer_offset_);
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
    auto got = read_some(std::span(buffer_.get() + filled_, kBufferSize - filled_),
                         buffer_offset_ + filled_);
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
  if (!size_) {
    struct stat status {};
    if (::fstat(file_.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
      return std::nullopt;
    }
    size_ = static_cast<std::uint64_t>(status.st_size);
  }
  const std::uint64_t size = *size_;
  const std::uint64_t position = buffer_offset_ + cursor_;
  return size > position ? size - position : 0;
}

Result<std::size_t> BufferedFileReader::read_some(std::span<std::uint8_t> out,
                                                  std::uint64_t offset) {
  for (;;) {
    const ssize_t got = ::pread(file_.get(), out.data(), out.size(), static_cast<off_t>(offset));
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
  // Below the span's size here, so the position fits a size_t on a 32-bit target too.
  copy_bytes(out.data(), bytes_.data() + static_cast<std::size_t>(position_), out.size());
  position_ += out.size();
  return {};
}

std::optional<std::uint64_t> MemoryByteSource::bytes_left() {
  const std::uint64_t size = bytes_.size();
  return position_ < size ? size - position_ : 0;
}

}  // namespace kelvane
