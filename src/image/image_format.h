// The formats an image file may come in other than the raw disk: archives and the disk-image
// formats of virtual machines and of Android, told by the magic bytes at the file's start.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kelvane {

enum class ImageFormat {
  zip,              // an archive, pi-gen's default output
  seven_zip,        // a 7z archive
  qcow,             // QEMU's first format (version 1)
  qcow2,            // QEMU's (versions 2 and 3)
  vhd,              // a dynamic VHD (Virtual PC, Hyper-V)
  vhdx,             // Hyper-V's
  vmdk,             // a VMware sparse extent, stream-optimised ones too
  vmdk_descriptor,  // a VMware descriptor: text that names the files holding the disk
  android_sparse,   // img2simg's output, Android's fastboot images
};

// The format whose magic `head`, the file's first bytes, starts with; nothing for the rest.
//
// Only the start is looked at. A fixed VHD is the raw disk with a 512-byte footer after it,
// and its magic is in that footer only: kelvane reads the disk in it as it is (the partitions
// lie before the footer, and `qemu-img` itself takes such a file for a raw one), so its end is
// not read to tell it. A self-extracting zip has a program before its first entry and is not
// told either.
[[nodiscard]] std::optional<ImageFormat> image_format_of(std::span<const std::uint8_t> head);

// The compressions a downloaded image may still be in: Raspberry Pi OS comes as .img.xz.
enum class Compression { xz, gzip, bzip2, zstd };

// The compression whose magic `head` starts with; nothing for the rest.
[[nodiscard]] std::optional<Compression> compression_of(std::span<const std::uint8_t> head);

}  // namespace kelvane
