// The partition table of a disk image: the MBR, or the GPT behind a protective MBR.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "image/byte_source.h"

namespace kelvane {

// The MBR counts in 512-byte sectors, whatever the disk's own: its slots' first LBA and sector
// count, and sector 0 itself, which holds the table.
inline constexpr std::uint64_t kMbrSectorSize = 512;  // bytes

// An entry of an MBR slot.
struct Mbr {
  bool bootable;           // status byte 0x80 (0x00: not bootable)
  std::uint8_t type_code;  // the partition type byte

  friend bool operator==(const Mbr&, const Mbr&) = default;
};

// An entry of a GPT; the byte fields exactly as stored, no byte-order conversion.
struct Gpt {
  std::array<std::uint8_t, 16> type_guid, partition_guid;
  std::array<std::uint8_t, 8> attribute_bits;
  std::string name;  // decoded from UTF-16LE to UTF-8

  friend bool operator==(const Gpt&, const Gpt&) = default;
};

using TableKind = std::variant<Mbr, Gpt>;

struct PartitionEntry {
  std::uint64_t index;   // MBR slot 0 to 3, or GPT entry number; empty slots count too
  std::uint64_t start;   // byte offset of the first byte in the image
  std::uint64_t length;  // bytes
  TableKind kind;

  friend bool operator==(const PartitionEntry&, const PartitionEntry&) = default;
};

enum class MbrMode { accept, never };  // never: a plain MBR table is "not found"
enum class GptMode { read, never };    // never: a protective MBR is returned as it is

struct ReaderOptions {
  // The GPT's sector size in bytes; unset: taken from the protective MBR entry.
  std::optional<std::uint16_t> sector_size;
  MbrMode read_mbr = MbrMode::accept;
  GptMode read_gpt = GptMode::read;
};

// The most the reader asks of the image at once for a GPT's entry array, which it takes
// through the array's CRC in pieces of whole entries of at most this size: memory stays
// the same whatever size the header claims (up to 65535 entries of 65535 bytes, 4 GiB).
inline constexpr std::size_t kEntryArrayPiece = 256 * 1024;  // bytes

// Reads sector 0 and, behind a protective MBR, the primary GPT header sector and then its
// entry array, asked of the source in pieces of at most kEntryArrayPiece bytes (the usual
// 16 KiB array in one); the source may need more than one system call for a piece (short
// reads). The image is only read. Entries come in table order, the used ones only; of a used GPT
// entry only its first 128 bytes are kept, and decoded once the array's CRC has matched. Fails
// with: invalid data, the text naming the failed check; not found (no MBR boot signature, or a
// plain MBR under MbrMode::never); unexpected end of file, kShortReadText; the source's OS error.
[[nodiscard]] Result<std::vector<PartitionEntry>> read_partition_table(
    ByteSource& image, const ReaderOptions& options = {});

}  // namespace kelvane
