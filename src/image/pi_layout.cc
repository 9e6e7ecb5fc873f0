#include "image/pi_layout.h"

#include <utility>
#include <variant>

#include "base/bytes.h"

namespace kelvane {
namespace {

constexpr std::uint8_t kTypeFat32Lba = 0x0C;
constexpr std::uint8_t kTypeLinux = 0x83;

}  // namespace

std::expected<PiLayout, LayoutMismatch> check_pi_layout(std::vector<PartitionEntry> entries) {
  const std::size_t count = entries.size();
  const auto fail = [count](LayoutTest test, std::uint8_t type_code = 0) {
    return std::unexpected(LayoutMismatch{test, count, type_code});
  };
  if (count != 2) {
    return fail(LayoutTest::partition_count);
  }
  const Mbr* first = std::get_if<Mbr>(&entries[0].kind);
  if (first == nullptr) {
    return fail(LayoutTest::first_is_mbr);
  }
  const Mbr* second = std::get_if<Mbr>(&entries[1].kind);
  if (second == nullptr) {
    return fail(LayoutTest::second_is_mbr);
  }
  if (!first->bootable) {
    return fail(LayoutTest::first_bootable);
  }
  if (first->type_code != kTypeFat32Lba) {
    return fail(LayoutTest::first_type, first->type_code);
  }
  if (second->bootable) {
    return fail(LayoutTest::second_not_bootable);
  }
  if (second->type_code != kTypeLinux) {
    return fail(LayoutTest::second_type, second->type_code);
  }
  return PiLayout{.boot = std::move(entries[0]), .root = std::move(entries[1])};
}

std::string describe(const LayoutMismatch& mismatch) {
  switch (mismatch.failed) {
    case LayoutTest::partition_count:
      return "found " + std::to_string(mismatch.partition_count) +
             (mismatch.partition_count == 1 ? " partition" : " partitions") + ", expected 2";
    case LayoutTest::first_is_mbr:
      return "the table is a GPT, expected an MBR table";
    case LayoutTest::second_is_mbr:
      return "the second partition is a GPT entry, expected an MBR entry";
    case LayoutTest::first_bootable:
      return "the first partition is not marked bootable";
    case LayoutTest::first_type:
      return "the first partition has type 0x" + hex_digits(mismatch.type_code, 2) +
             ", expected 0x0c (FAT32 with LBA addressing)";
    case LayoutTest::second_not_bootable:
      return "the second partition is marked bootable, expected it not to be";
    case LayoutTest::second_type:
      return "the second partition has type 0x" + hex_digits(mismatch.type_code, 2) +
             ", expected 0x83 (Linux)";
  }
  return "unknown layout mismatch";
}

}  // namespace kelvane
