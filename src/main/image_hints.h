// Why an image was refused, in plain words, and the one command that mends it where there
// is one: the texts of the "hint: " lines after the fatal stops of the inspection.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/image_format.h"
#include "image/partition_table.h"
#include "image/pi_layout.h"
#include "image/zip_directory.h"

namespace kelvane {

// Why a file of this kind cannot be an image, when it cannot: a directory, a pipe, a
// character device... Nothing for a regular file or a block device.
[[nodiscard]] std::string file_kind_problem(const struct stat& status, std::string_view path);

// What the image's first bytes show instead of a partitioned disk: a compressed file (with
// the command that unpacks it, where the name allows it) or one bare file system. Nothing
// when they show neither. `head` may be shorter than a sector (a small compressed file).
[[nodiscard]] std::string content_problem(std::span<const std::uint8_t> head,
                                          std::string_view path);

// What an image in another format than the raw disk is (any but a zip: zip_problem), and the
// command that gives the raw disk from it. The converters overwrite the file they write, so
// it is one that `taken` says is not there.
[[nodiscard]] std::string format_problem(ImageFormat format, std::string_view path,
                                         const std::function<bool(const std::string&)>& taken);

// What a zip archive holds, from what its directory lists, and the command that unpacks the
// one image in it; `head`, its first bytes, still names its first file when it is cut short.
[[nodiscard]] std::string zip_problem(std::span<const std::uint8_t> head,
                                      const std::expected<ZipListing, ZipFault>& listing,
                                      std::string_view path);

// The failed layout test in plain words, such as "found 3 partitions, expected 2".
[[nodiscard]] std::string describe(const LayoutMismatch& mismatch);

// The failed layout test in plain words and, when one command alone makes the image pass
// (the change applied to `entries` and the rule tried again), that command.
[[nodiscard]] std::string layout_problem(const std::vector<PartitionEntry>& entries,
                                         const LayoutMismatch& mismatch,
                                         std::string_view image_path);

}  // namespace kelvane
