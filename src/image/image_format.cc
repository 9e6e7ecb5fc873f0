#include "image/image_format.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace kelvane {

namespace {

// The bytes at offset 0 that tell `kind`.
template <typename Kind>
struct Magic {
  Kind kind;
  std::string_view bytes;
};

using namespace std::string_view_literals;

// qcow and qcow2 share their magic; the version after it tells them apart (below).
constexpr std::string_view kQcowMagic = "QFI\xFB"sv;
constexpr std::size_t kQcowVersionAt = 4;  // big-endian, 4 bytes

constexpr Magic<ImageFormat> kFormatMagics[] = {
    {ImageFormat::zip, "PK\x03\x04"sv},  // the first entry's local header
    {ImageFormat::zip, "PK\x05\x06"sv},  // the end record, which is all an empty archive holds
    {ImageFormat::seven_zip, "7z\xBC\xAF\x27\x1C"sv},
    {ImageFormat::vhd, "conectix"sv},  // the copy of the footer in front of a dynamic VHD
    {ImageFormat::vhdx, "vhdxfile"sv},
    {ImageFormat::vmdk, "KDMV"sv},
    {ImageFormat::vmdk_descriptor, "# Disk DescriptorFile"sv},
    {ImageFormat::android_sparse, "\x3A\xFF\x26\xED"sv},  // 0xed26ff3a, little-endian
};

constexpr Magic<Compression> kCompressionMagics[] = {
    {Compression::xz,
     "\xFD"
     "7zXZ\x00"sv},
    {Compression::gzip, "\x1F\x8B"sv},
    {Compression::bzip2, "BZh"sv},
    {Compression::zstd, "\x28\xB5\x2F\xFD"sv},
};

bool starts_with(std::span<const std::uint8_t> head, std::string_view magic) {
  return head.size() >= magic.size() &&
         std::equal(magic.begin(), magic.end(), head.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// The kind of the first magic of `magics` that `head` starts with.
template <typename Kind, std::size_t N>
std::optional<Kind> kind_of(std::span<const std::uint8_t> head, const Magic<Kind> (&magics)[N]) {
  for (const Magic<Kind>& magic : magics) {
    if (starts_with(head, magic.bytes)) {
      return magic.kind;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ImageFormat> image_format_of(std::span<const std::uint8_t> head) {
  if (starts_with(head, kQcowMagic)) {
    const bool first_version = head.size() >= kQcowVersionAt + 4 && head[kQcowVersionAt] == 0 &&
                               head[kQcowVersionAt + 1] == 0 && head[kQcowVersionAt + 2] == 0 &&
                               head[kQcowVersionAt + 3] == 1;
    return first_version ? ImageFormat::qcow : ImageFormat::qcow2;
  }
  return kind_of(head, kFormatMagics);
}

std::optional<Compression> compression_of(std::span<const std::uint8_t> head) {
  return kind_of(head, kCompressionMagics);
}

}  // namespace kelvane
