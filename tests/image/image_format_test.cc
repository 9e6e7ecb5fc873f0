#include "image/image_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kelvane {
namespace {

using namespace std::string_view_literals;

// A sector that starts with `start`.
std::vector<std::uint8_t> starting_with(std::string_view start, std::size_t size = 512) {
  std::vector<std::uint8_t> bytes(std::max(size, start.size()));
  std::copy(start.begin(), start.end(), bytes.begin());
  return bytes;
}

TEST(ImageFormat, IsToldByTheMagicAtTheStart) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> head;
    std::optional<ImageFormat> format;
  } cases[] = {
      {"zip", starting_with("PK\x03\x04\x14\x00"sv), ImageFormat::zip},
      {"an empty zip: its end record", starting_with("PK\x05\x06"sv, 22), ImageFormat::zip},
      {"the directory entry of a zip, which never starts one", starting_with("PK\x01\x02"sv),
       std::nullopt},
      {"7z", starting_with("7z\xBC\xAF\x27\x1C\x00\x04"sv), ImageFormat::seven_zip},
      {"qcow2, version 3", starting_with("QFI\xFB\x00\x00\x00\x03"sv), ImageFormat::qcow2},
      {"qcow2, version 2", starting_with("QFI\xFB\x00\x00\x00\x02"sv), ImageFormat::qcow2},
      {"qcow, version 1", starting_with("QFI\xFB\x00\x00\x00\x01"sv), ImageFormat::qcow},
      {"qcow's magic cut short of its version", starting_with("QFI\xFB"sv, 4), ImageFormat::qcow2},
      {"a dynamic VHD", starting_with("conectix\x00\x00\x00\x02"sv), ImageFormat::vhd},
      {"VHDX", starting_with("vhdxfileQ\x00"sv), ImageFormat::vhdx},
      {"VMDK", starting_with("KDMV\x01\x00\x00\x00"sv), ImageFormat::vmdk},
      {"a VMDK descriptor", starting_with("# Disk DescriptorFile\nversion=1\n"sv),
       ImageFormat::vmdk_descriptor},
      {"Android sparse", starting_with("\x3A\xFF\x26\xED\x01\x00"sv), ImageFormat::android_sparse},
      {"xz, which the compressed files' hints name",
       starting_with("\xFD"
                     "7zXZ\x00"sv),
       std::nullopt},
      {"gzip", starting_with("\x1F\x8B\x08"sv), std::nullopt},
      {"an MBR", starting_with(""sv), std::nullopt},
      {"one byte off VHDX", starting_with("vhdxfilf"sv), std::nullopt},
      {"the magic cut short", starting_with("KDM"sv, 3), std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image_format_of(c.head), c.format) << c.name;
  }
}

TEST(Compression, IsToldByTheMagicAtTheStart) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> head;
    std::optional<Compression> compression;
  } cases[] = {
      {"xz",
       starting_with("\xFD"
                     "7zXZ\x00\x00\x04"sv),
       Compression::xz},
      {"gzip", starting_with("\x1F\x8B\x08"sv), Compression::gzip},
      {"bzip2", starting_with("BZh91AY"sv), Compression::bzip2},
      {"zstd", starting_with("\x28\xB5\x2F\xFD\x04"sv), Compression::zstd},
      {"xz's magic cut short",
       starting_with("\xFD"
                     "7zXZ"sv,
                     5),
       std::nullopt},
      {"qcow2", starting_with("QFI\xFB\x00\x00\x00\x03"sv), std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compression_of(c.head), c.compression) << c.name;
  }
}

}  // namespace
}  // namespace kelvane
