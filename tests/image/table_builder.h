// Builds partition-table images in memory for the reader's tests: an MBR, or a
// protective MBR with a GPT behind it, valid unless a test breaks a field.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "image/crc32.h"
#include "image/partition_table.h"
#include "support/bytes.h"

namespace kelvane {

using Image = std::vector<std::uint8_t>;
using Entries = std::vector<PartitionEntry>;

using testing_support::put_le;

struct Slot {
  std::uint8_t status = 0x00;
  std::uint8_t type = 0x00;
  std::uint32_t lba = 0;
  std::uint32_t sectors = 0;
};

// Sector 0 with the four slots and the boot signature, padded with zeros to `size`.
inline Image mbr_image(const std::array<Slot, 4>& slots, std::size_t size = 512) {
  Image image(std::max<std::size_t>(size, 512));
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const std::size_t at = 446 + 16 * i;
    image[at] = slots[i].status;
    image[at + 4] = slots[i].type;
    put_le(image, at + 8, slots[i].lba, 4);
    put_le(image, at + 12, slots[i].sectors, 4);
  }
  image[510] = 0x55;
  image[511] = 0xAA;
  return image;
}

using Guid = std::array<std::uint8_t, 16>;

inline Guid guid(std::uint8_t seed) {
  Guid g;
  for (std::size_t i = 0; i < g.size(); ++i) {
    g[i] = static_cast<std::uint8_t>(seed + i);
  }
  return g;
}

struct GptEntryFields {
  std::uint32_t number = 0;  // position in the array
  Guid type_guid = guid(0x10);
  Guid partition_guid = guid(0x80);
  std::uint64_t first_lba = 0;
  std::uint64_t last_lba = 0;
  std::array<std::uint8_t, 8> attributes{};
  std::u16string name;  // written as given, at most 36 units
};

inline GptEntryFields used_entry(std::uint32_t number, std::uint64_t first, std::uint64_t last) {
  GptEntryFields e;
  e.number = number;
  e.first_lba = first;
  e.last_lba = last;
  return e;
}

// Every header field, valid by default for `sector`-byte sectors.
struct GptFields {
  explicit GptFields(std::uint32_t sector_size = 512)
      : sector(sector_size),
        first_usable(128 * 128 / sector_size + 2),
        last_usable(first_usable + 99) {}

  std::uint32_t sector;
  std::string signature = "EFI PART";
  std::uint32_t revision = 0x00010000;
  std::uint32_t header_size = 92;
  std::uint32_t reserved = 0;
  std::uint64_t my_lba = 1;
  std::uint64_t backup_lba = 0xFFFF;
  std::uint64_t first_usable;
  std::uint64_t last_usable;
  std::uint64_t entry_lba = 2;
  std::uint32_t entry_count = 128;
  std::uint32_t entry_size = 128;
  std::vector<GptEntryFields> entries;
  std::vector<std::uint8_t> header_extra;  // bytes from 92 on; covered by the header CRC
  std::size_t min_image_size = 0;          // zero-padded up to this

  [[nodiscard]] std::uint64_t array_length() const {
    return std::uint64_t{entry_count} * entry_size;
  }
  [[nodiscard]] std::size_t header_at() const { return sector; }
  [[nodiscard]] std::size_t array_at() const { return 2 * std::size_t{sector}; }
};

// Protective MBR (slot 0, type 0xEE at LBA sector/512), the header sector and the
// entry array with both CRCs right. The image ends with the array (or at
// min_image_size), and the array is written only as far as the image reaches.
inline Image gpt_image(const GptFields& fields) {
  const std::size_t array_length = fields.array_length();
  const std::size_t natural = fields.array_at() + (array_length < (1U << 24) ? array_length : 0);
  Image image = mbr_image({Slot{0x00, 0xEE, fields.sector / 512, 0xFFFFFFFF}},
                          std::max(natural, fields.min_image_size));
  for (const GptEntryFields& e : fields.entries) {
    const std::size_t at = fields.array_at() + std::size_t{e.number} * fields.entry_size;
    std::copy(e.type_guid.begin(), e.type_guid.end(), image.begin() + at);
    std::copy(e.partition_guid.begin(), e.partition_guid.end(), image.begin() + at + 16);
    put_le(image, at + 32, e.first_lba, 8);
    put_le(image, at + 40, e.last_lba, 8);
    std::copy(e.attributes.begin(), e.attributes.end(), image.begin() + at + 48);
    for (std::size_t u = 0; u < e.name.size(); ++u) {
      put_le(image, at + 56 + 2 * u, e.name[u], 2);
    }
  }
  const std::size_t h = fields.header_at();
  std::copy(fields.signature.begin(), fields.signature.end(), image.begin() + h);
  put_le(image, h + 8, fields.revision, 4);
  put_le(image, h + 12, fields.header_size, 4);
  put_le(image, h + 20, fields.reserved, 4);
  put_le(image, h + 24, fields.my_lba, 8);
  put_le(image, h + 32, fields.backup_lba, 8);
  put_le(image, h + 40, fields.first_usable, 8);
  put_le(image, h + 48, fields.last_usable, 8);
  std::copy(fields.header_extra.begin(), fields.header_extra.end(), image.begin() + h + 92);
  put_le(image, h + 72, fields.entry_lba, 8);
  put_le(image, h + 80, fields.entry_count, 4);
  put_le(image, h + 84, fields.entry_size, 4);
  if (fields.array_at() + array_length <= image.size()) {
    put_le(image, h + 88, crc32(std::span(image).subspan(fields.array_at(), array_length)), 4);
  }
  const std::size_t covered = std::min<std::size_t>(fields.header_size, fields.sector);
  put_le(image, h + 16, crc32(std::span(image).subspan(h, covered)), 4);
  return image;
}

inline void PrintTo(const PartitionEntry& e, std::ostream* os) {
  *os << "{#" << e.index << " start " << e.start << " length " << e.length;
  if (const Mbr* mbr = std::get_if<Mbr>(&e.kind)) {
    *os << " mbr " << (mbr->bootable ? "bootable " : "") << "type " << int{mbr->type_code};
  } else {
    *os << " gpt '" << std::get<Gpt>(e.kind).name << "'";
  }
  *os << "}";
}

inline void PrintTo(const Result<Entries>& r, std::ostream* os) {
  if (!r) {
    *os << "error: " << r.error().describe();
    return;
  }
  *os << r->size() << " entries";
  for (const PartitionEntry& e : *r) {
    *os << " ";
    PrintTo(e, os);
  }
}

}  // namespace kelvane
