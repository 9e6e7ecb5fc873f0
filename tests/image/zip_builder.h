// Builds zip archives in memory for the directory reader's tests and the fuzzer's seeds: the
// records as zip writes them, the files' data left out (the reader never looks at it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.h"

namespace kelvane {

// `data` bytes standing for the files, the directory with an entry for each name, the end
// record and the comment; with `zip64`, the old fields full and the zip64 end record and
// locator before the end record.
struct Archive {
  std::vector<std::string> names;
  std::string comment = "";
  bool zip64 = false;
  std::size_t data = 64;
};

inline void append_text(std::vector<std::uint8_t>& bytes, std::string_view text) {
  bytes.insert(bytes.end(), text.begin(), text.end());
}

inline void append_le(std::vector<std::uint8_t>& bytes, std::uint64_t value, int size) {
  bytes.resize(bytes.size() + static_cast<std::size_t>(size));
  testing_support::put_le(bytes, bytes.size() - static_cast<std::size_t>(size), value, size);
}

inline std::vector<std::uint8_t> archive_bytes(const Archive& archive) {
  std::vector<std::uint8_t> bytes(archive.data, 0xAA);
  const std::size_t directory_at = bytes.size();
  for (const std::string& name : archive.names) {
    append_text(bytes, "PK\x01\x02");
    bytes.resize(bytes.size() + 24);  // versions, flags, method, times, crc, sizes
    append_le(bytes, name.size(), 2);
    append_le(bytes, 4, 2);           // an extra field of 4 bytes...
    append_le(bytes, 3, 2);           // ...and a comment of 3, which the names must step over
    bytes.resize(bytes.size() + 12);  // disk, attributes, the local header's offset
    append_text(bytes, name);
    append_text(bytes, "XTRAcmt");
  }
  const std::size_t directory_size = bytes.size() - directory_at;
  if (archive.zip64) {
    const std::size_t record_at = bytes.size();
    append_text(bytes, "PK\x06\x06");
    append_le(bytes, 44, 8);
    bytes.resize(bytes.size() + 20);  // versions, disks, entries on this disk
    append_le(bytes, archive.names.size(), 8);
    append_le(bytes, directory_size, 8);
    append_le(bytes, directory_at, 8);
    append_text(bytes, "PK\x06\x07");
    append_le(bytes, 0, 4);
    append_le(bytes, record_at, 8);
    append_le(bytes, 1, 4);
  }
  append_text(bytes, "PK\x05\x06");
  append_le(bytes, 0, 4);
  append_le(bytes, archive.zip64 ? 0xFFFF : archive.names.size(), 2);
  append_le(bytes, archive.zip64 ? 0xFFFF : archive.names.size(), 2);
  append_le(bytes, archive.zip64 ? 0xFFFFFFFF : directory_size, 4);
  append_le(bytes, archive.zip64 ? 0xFFFFFFFF : directory_at, 4);
  append_le(bytes, archive.comment.size(), 2);
  append_text(bytes, archive.comment);
  return bytes;
}

}  // namespace kelvane
