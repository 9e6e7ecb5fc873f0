// The names of the files in a zip archive, read from its central directory as unzip reads
// them: the end record at the archive's end points at the directory, zip64's records where
// the archive or its count outgrow the old fields.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image/byte_source.h"

namespace kelvane {

// More than this is not read for a hint: a Pi image's archive lists one file or a few, and a
// directory this large holds thousands (46 bytes and a name each).
inline constexpr std::uint64_t kZipDirectoryReadLimit = 1 << 20;  // bytes

struct ZipListing {
  std::uint64_t entry_count = 0;  // as the end record says
  // Every entry's name as stored (a folder's ends in '/'), in the directory's order; empty
  // when the directory is larger than kZipDirectoryReadLimit and was not read.
  std::vector<std::string> names;
  bool names_read = true;
};

enum class ZipFault {
  no_end_record,      // none in the last 64 KiB: the archive is cut short
  damaged_directory,  // the records point outside the file, or at no directory
  unreadable,         // a read failed, or the size of the file is not known
};

// `size`: the archive's size in bytes. Reads the last 22 bytes, then, only where those are no
// end record (an archive comment follows it), up to 64 KiB before the end; the zip64 records
// where the end record points at them; then the directory.
[[nodiscard]] std::expected<ZipListing, ZipFault> read_zip_listing(
    ByteSource& source, std::optional<std::uint64_t> size);

// The name in the local header at the start of an archive (`head`, its first bytes): the
// first file's, which a cut-short archive still shows.
[[nodiscard]] std::optional<std::string> first_zip_entry_name(std::span<const std::uint8_t> head);

}  // namespace kelvane
