// Fuzz target: any bytes as a disk image for the partition-table reader, then the layout
// rule on what it found. Beyond surviving, the reader must give one answer through every
// kind of byte source, ask for no more than one piece of the entry array at a time and
// for little past what the image holds, and return only entries that the table bytes
// really hold.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/unique_fd.h"
#include "image/byte_source.h"
#include "image/crc32.h"
#include "image/partition_table.h"
#include "image/pi_layout.h"
#include "main/image_hints.h"

namespace kelvane {
namespace {

using Bytes = std::span<const std::uint8_t>;
using Image = std::vector<std::uint8_t>;
using Entries = std::vector<PartitionEntry>;

constexpr std::size_t kSlotTable = 446;
constexpr std::uint64_t kLargestSector = 32 * 512;  // a protective entry at LBA 32

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "partition table check failed: %s\n", what);
    std::abort();
  }
}

std::uint64_t le(Bytes b, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    value = value << 8 | b[at + static_cast<std::size_t>(i)];
  }
  return value;
}

void put_le32(Image& image, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    image[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// Wraps a memory source: counts what is asked, and can hide its size as a block device
// would, so that a claimed array is read until the image ends.
class WatchedSource final : public ByteSource {
 public:
  WatchedSource(Bytes image, bool tells_size) : inner_(image), tells_size_(tells_size) {}

  Status seek(std::uint64_t offset) override { return inner_.seek(offset); }
  Status read_exact(std::span<std::uint8_t> out) override {
    ++reads;
    asked += out.size();
    largest = std::max<std::uint64_t>(largest, out.size());
    return inner_.read_exact(out);
  }
  std::optional<std::uint64_t> bytes_left() override {
    return tells_size_ ? inner_.bytes_left() : std::nullopt;
  }

  std::size_t reads = 0;
  std::uint64_t asked = 0;
  std::uint64_t largest = 0;

 private:
  MemoryByteSource inner_;
  bool tells_size_;
};

// The image as a real file behind the tool's buffered reader: one memory file, rewritten
// for every input.
Result<Entries> read_as_file(Bytes image) {
  static const UniqueFd file(::memfd_create("kelvane-fuzz-image", MFD_CLOEXEC));
  require(file.valid() && ::ftruncate(file.get(), 0) == 0, "memory file");
  for (std::size_t done = 0; done < image.size();) {
    const ssize_t n =
        ::pwrite(file.get(), image.data() + done, image.size() - done, static_cast<off_t>(done));
    require(n > 0, "memory file write");
    done += static_cast<std::size_t>(n);
  }
  BufferedFileReader reader(file);
  return read_partition_table(reader);
}

// The GPT sector size the reader takes from a protective slot 0, if the image has one.
std::uint64_t protective_sector(Bytes image) { return le(image, kSlotTable + 8, 4) * 512; }

void check_error(const Error& error) {
  switch (error.kind) {
    case ErrorKind::invalid_data:
      require(!error.message.empty(), "invalid data names its check");
      break;
    case ErrorKind::not_found:
      require(error.message.empty(), "not found carries no message");
      break;
    case ErrorKind::unexpected_eof:
      require(error.message == kShortReadText, "short read text");
      break;
    case ErrorKind::os:
      require(false, "no system error from bytes in memory");
      break;
  }
}

bool all_zero(Bytes bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Every entry must be what the table bytes say, in table order, and none may be missing.
void check_entries(const Entries& entries, Bytes image) {
  require(image.size() >= 512 && image[510] == 0x55 && image[511] == 0xAA, "boot signature");
  std::size_t used_slots = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint8_t status = image[kSlotTable + 16 * i];
    require(status == 0x00 || status == 0x80, "every MBR status byte checked");
    used_slots += image[kSlotTable + 16 * i + 4] != 0 ? 1 : 0;
  }
  // One used slot 0, not bootable, of type 0xEE, at LBA 32 or below: a GPT follows.
  const bool protective = used_slots == 1 && image[kSlotTable] == 0 &&
                          image[kSlotTable + 4] == 0xEE && le(image, kSlotTable + 8, 4) <= 32;
  for (const PartitionEntry& e : entries) {
    require(std::holds_alternative<Gpt>(e.kind) == protective, "table kind");
  }
  if (!protective) {
    require(entries.size() == used_slots, "one entry per used MBR slot");
  } else {
    const std::uint64_t s = protective_sector(image);
    const std::uint64_t count = le(image, s + 80, 4);
    const std::uint64_t entry_size = le(image, s + 84, 4);
    std::size_t used = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      used += all_zero(image.subspan(2 * s + i * entry_size, 16)) ? 0 : 1;
    }
    require(entries.size() == used, "one entry per used GPT entry");
  }
  std::optional<std::uint64_t> previous;
  for (const PartitionEntry& e : entries) {
    require(!previous || e.index > *previous, "entries in table order");
    previous = e.index;
    if (const Mbr* mbr = std::get_if<Mbr>(&e.kind)) {
      require(e.index < 4, "MBR slot number");
      const Bytes slot = image.subspan(kSlotTable + 16 * e.index, 16);
      require(slot[4] != 0 && slot[4] == mbr->type_code, "MBR type byte");
      require((slot[0] == 0x80) == mbr->bootable, "MBR status byte");
      require(e.start == le(slot, 8, 4) * 512 && e.length == le(slot, 12, 4) * 512,
              "MBR start and length");
      continue;
    }
    const Gpt& gpt = std::get<Gpt>(e.kind);
    const std::uint64_t s = protective_sector(image);
    const std::uint64_t entry_size = le(image, s + 84, 4);
    require(e.index < le(image, s + 80, 4), "GPT entry number");
    const Bytes entry = image.subspan(2 * s + e.index * entry_size, 128);
    require(
        std::equal(gpt.type_guid.begin(), gpt.type_guid.end(), entry.begin()) &&
            std::equal(gpt.partition_guid.begin(), gpt.partition_guid.end(), entry.begin() + 16) &&
            std::equal(gpt.attribute_bits.begin(), gpt.attribute_bits.end(), entry.begin() + 48),
        "GPT entry bytes as stored");
    const std::uint64_t first = le(entry, 32, 8);
    const std::uint64_t last = le(entry, 40, 8);
    require(first <= last && e.start == first * s && e.length == (last - first + 1) * s,
            "GPT start and length");
    require(gpt.name.size() <= 36 * 3, "GPT name of at most 36 units");
  }
}

// The rule accepts exactly two MBR entries, bootable FAT32-LBA then non-bootable Linux.
void check_layout(const Entries& entries) {
  const auto is = [&](std::size_t i, bool bootable, std::uint8_t type) {
    const Mbr* mbr = std::get_if<Mbr>(&entries[i].kind);
    return mbr != nullptr && mbr->bootable == bootable && mbr->type_code == type;
  };
  const bool pi = entries.size() == 2 && is(0, true, 0x0C) && is(1, false, 0x83);
  const auto layout = check_pi_layout(entries);
  require(layout.has_value() == pi, "layout rule");
  if (layout) {
    require(layout->boot == entries[0] && layout->root == entries[1], "boot and root entries");
  } else {
    require(layout.error().partition_count == entries.size(), "mismatch counts the entries");
    require(!describe(layout.error()).empty(), "mismatch described");
  }
}

Result<Entries> examine(Bytes image) {
  WatchedSource sized(image, true);
  const Result<Entries> result = read_partition_table(sized);
  // Sector 0, one header sector, and an array only when the image holds all of it, in
  // pieces of whole entries.
  require(sized.largest <= kEntryArrayPiece, "no read larger than a piece");
  require(image.size() > kEntryArrayPiece || sized.reads <= 3,
          "three reads when the array fits in one piece");
  require(sized.asked <= 512 + kLargestSector + image.size(), "reads backed by the image");

  WatchedSource unsized(image, false);
  require(read_partition_table(unsized) == result, "same result without the size");
  // Without the size the array is read until the image ends: one piece past it at most.
  require(unsized.largest <= kEntryArrayPiece, "no read larger than a piece without the size");
  require(unsized.asked <= 512 + kLargestSector + image.size() + kEntryArrayPiece,
          "piecewise reads bounded by the image");

  require(read_as_file(image) == result, "same result from a file");

  if (result) {
    check_entries(*result, image);
    check_layout(*result);
  } else {
    check_error(result.error());
  }
  return result;
}

// Random bytes seldom carry a right CRC, which would keep the fuzzer in front of the
// header checks: the same image with both checksums recomputed lets it past them.
std::optional<Image> with_checksums_fixed(Bytes image) {
  if (image.size() < 512 || image[510] != 0x55 || image[511] != 0xAA ||
      image[kSlotTable + 4] != 0xEE) {
    return std::nullopt;
  }
  const std::uint64_t s = protective_sector(image);
  if (s < 92 || s > kLargestSector || image.size() < 2 * s) {
    return std::nullopt;
  }
  Image fixed(image.begin(), image.end());
  const std::uint64_t array = le(image, s + 80, 4) * le(image, s + 84, 4);
  if (array <= fixed.size() - 2 * s) {
    put_le32(fixed, s + 88, crc32(Bytes(fixed).subspan(2 * s, array)));
  }
  const std::uint64_t header_size = le(image, s + 12, 4);
  if (header_size >= 92 && header_size <= s) {
    put_le32(fixed, s + 16, 0);
    put_le32(fixed, s + 16, crc32(Bytes(fixed).subspan(s, header_size)));
  }
  return fixed;
}

bool is_invalid(const Result<Entries>& result, std::string_view text) {
  return !result && result.error().kind == ErrorKind::invalid_data &&
         result.error().message == text;
}

}  // namespace
}  // namespace kelvane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvane;
  const Bytes image(data, size);
  (void)examine(image);
  if (const auto fixed = with_checksums_fixed(image)) {
    const Result<Entries> result = examine(*fixed);
    require(!is_invalid(result, "header checksum mismatch"), "recomputed header CRC accepted");
    const std::uint64_t s = protective_sector(*fixed);
    const std::uint64_t array = le(*fixed, s + 80, 4) * le(*fixed, s + 84, 4);
    require(!is_invalid(result, "table crc invalid") || array > fixed->size() - 2 * s,
            "recomputed array CRC accepted");
  }
  return 0;
}
