// The mount procedure run as the driver runs it, for the kernel tests of src/mount and of the
// hints' commands in src/main: the image opened as the inspection opens it, a partition at
// kFirstByte, and the procedure's lines on standard error captured. Header-only: only the test
// executables that link the mount library include it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/unique_fd.h"
#include "image/opened_image.h"
#include "loop/loop_scan.h"
#include "mount/partition_mount.h"
#include "support/sizes.h"

namespace kelvane::testing_support {

inline constexpr std::uint64_t kFirstByte = kMiB;  // where the partition's file system begins

// The image as the inspection opens it: read-only, its status and size measured then.
inline OpenedImage inspected(const std::filesystem::path& image) {
  std::expected<OpenedImage, ImageUnopenable> opened = open_image(image.string());
  if (!opened) {
    ADD_FAILURE() << image << " cannot be opened: step " << static_cast<int>(opened.error().step)
                  << ", " << std::strerror(opened.error().error);
    return OpenedImage{image.string(), UniqueFd(), {}, std::nullopt};
  }
  return std::move(*opened);
}

// The partition from kFirstByte, `length` bytes long, with no other partition beside it.
inline PartitionPlace partition_of(std::uint64_t length = 8 * kMiB) {
  return {{kFirstByte, length}, std::nullopt, {}};
}

// Another process's lock on /dev/loop-control is none of these tests' business.
inline void no_notice(const std::optional<ProcessName>& /*holder*/,
                      std::chrono::seconds /*give_up_after*/) {}

// Runs the procedure on the inspected `image`, whose descriptor it hands to the run's backing
// as the driver does; its lines on standard error go to `err`.
inline std::expected<MountedPartition, MountFailure> mount_capturing(
    OpenedImage image, const PartitionPlace& partition, const std::filesystem::path& target,
    std::string& err) {
  ::testing::internal::CaptureStderr();
  LoopScan scan;
  ImageBacking backing(std::move(image.file));
  std::expected<MountedPartition, MountFailure> result =
      mount_partition(image, backing, partition, MountTarget(target.string()), no_notice, scan);
  err = ::testing::internal::GetCapturedStderr();
  return result;
}

// The same, with the image opened just before.
inline std::expected<MountedPartition, MountFailure> mount_capturing(
    const std::filesystem::path& image, const PartitionPlace& partition,
    const std::filesystem::path& target, std::string& err) {
  return mount_capturing(inspected(image), partition, target, err);
}

}  // namespace kelvane::testing_support
