#include "image/filesystem_probe.h"

#include <blkid.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/decimal.h"

namespace kelvane {

namespace {

struct ProbeDeleter {
  void operator()(blkid_probe probe) const { blkid_free_probe(probe); }
};
using Probe = std::unique_ptr<std::remove_pointer_t<blkid_probe>, ProbeDeleter>;

std::string value_of(const Probe& probe, const char* name) {
  const char* value = nullptr;
  if (blkid_probe_lookup_value(probe.get(), name, &value, nullptr) != 0 || value == nullptr) {
    return {};
  }
  return value;
}

// The first bytes of the file system at `first_byte`: as many of an ext super block's as the
// image has there.
std::vector<std::uint8_t> head_at(BorrowedFd image, std::uint64_t first_byte) {
  std::vector<std::uint8_t> head(kExtSuperBlockEnd);
  const ssize_t got =
      ::pread(image.get(), head.data(), head.size(), static_cast<off_t>(first_byte));
  head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return head;
}

// A prober of the superblocks in `length` (more than 0) bytes from `first_byte`, with the file
// system's own extent (FSLASTBLOCK, FSBLOCKSIZE) where it reads one; nothing when it cannot be
// made.
Probe prober_for(BorrowedFd image, std::uint64_t first_byte, std::uint64_t length) {
  Probe probe(blkid_new_probe());
  if (!probe ||
      blkid_probe_set_device(probe.get(), image.get(), static_cast<blkid_loff_t>(first_byte),
                             static_cast<blkid_loff_t>(length)) != 0) {
    return nullptr;
  }
  blkid_probe_enable_partitions(probe.get(), 0);
  blkid_probe_enable_superblocks(probe.get(), 1);
#ifdef BLKID_SUBLKS_FSINFO
  constexpr int kSize = BLKID_SUBLKS_FSINFO;
#else
  constexpr int kSize = 0;
#endif
  blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_TYPE | BLKID_SUBLKS_USAGE | kSize);
  // An external XFS log is no file system to mount, and looking for one reads the partition's
  // first 256 KiB into a buffer of its own: more than every other signature together.
  char external_log[] = "xfs_external_log";
  char* not_probed[] = {external_log, nullptr};
  blkid_probe_filter_superblocks_type(probe.get(), BLKID_FLTR_NOTIN, not_probed);
  return probe;
}

// The bytes the prober read the signature it found last to reach: its count of blocks
// (FSLASTBLOCK) times their size (FSBLOCKSIZE), if both are given. FSSIZE is no extent: of an
// XFS it leaves out the internal log, which lies inside the file system, so a file system that
// writes past its partition's end could seem to fit. A type that gives FSSIZE alone is unsized,
// and its device gets the partition's length as its limit.
std::optional<ClaimedExtent> prober_extent(const Probe& probe) {
  const auto blocks = parse_decimal<std::uint64_t>(value_of(probe, "FSLASTBLOCK"));
  const auto block_size = parse_decimal<std::uint32_t>(value_of(probe, "FSBLOCKSIZE"));
  if (!blocks || !block_size || *blocks == 0 || *block_size == 0) {
    return std::nullopt;
  }
  return extent_of(*blocks, *block_size, 0);
}

// The size that `type`, found at the start of `head`, claims: read from a FAT's or an ext's own
// fields, which kelvane knows; the prober's for any other type.
std::optional<ClaimedExtent> claim_of(std::string_view type, std::span<const std::uint8_t> head,
                                      std::optional<ClaimedExtent> prober) {
  switch (family_of(type)) {
    case FilesystemFamily::fat:
      return fat_extent(head);
    case FilesystemFamily::ext:
      return ext_extent(head);
    case FilesystemFamily::other:
      break;
  }
  return prober;
}

// Every signature in the bytes, one at a time (the prober goes on after each), with its claim.
std::vector<PartitionContents::Claim> claims_in(BorrowedFd image, std::uint64_t first_byte,
                                                std::uint64_t length,
                                                std::span<const std::uint8_t> head) {
  std::vector<PartitionContents::Claim> claims;
  const Probe probe = prober_for(image, first_byte, length);
  while (probe && blkid_do_probe(probe.get()) == 0) {
    std::string type = value_of(probe, "TYPE");
    if (!type.empty()) {
      std::optional<ClaimedExtent> claim = claim_of(type, head, prober_extent(probe));
      claims.push_back({std::move(type), claim});
    }
  }
  return claims;
}

// What the prober's signatures find in `length` (more than 0) bytes from `first_byte`.
PartitionContents probe_signatures(BorrowedFd image, std::uint64_t first_byte, std::uint64_t length,
                                   std::span<const std::uint8_t> head) {
  PartitionContents contents;
  const Probe probe = prober_for(image, first_byte, length);
  if (!probe) {
    return contents;
  }
  // The safe probe reports two signatures that contradict each other rather than pick one.
  // Some releases of libblkid (2.41) find both, then say "nothing found" instead: what it does
  // not name is looked at signature by signature, and two of them are ambiguous all the same.
  const int found = blkid_do_safeprobe(probe.get());
  if (found == 0) {
    contents.type = value_of(probe, "TYPE");
    if (!contents.type.empty()) {
      contents.kind = value_of(probe, "USAGE") == "filesystem"
                          ? PartitionContents::Kind::file_system
                          : PartitionContents::Kind::other;
    }
    if (contents.kind == PartitionContents::Kind::file_system) {
      contents.extent = claim_of(contents.type, head, prober_extent(probe));
    }
    return contents;
  }
  contents.claims = claims_in(image, first_byte, length, head);
  if (found == -2 || contents.claims.size() > 1) {
    contents.kind = PartitionContents::Kind::ambiguous;
  } else {
    contents.claims.clear();
  }
  return contents;
}

}  // namespace

FilesystemFamily family_of(std::string_view type) {
  if (type == "vfat" || type == "msdos") {
    return FilesystemFamily::fat;
  }
  if (type == "ext2" || type == "ext3" || type == "ext4") {
    return FilesystemFamily::ext;
  }
  return FilesystemFamily::other;
}

PartitionContents probe_partition(BorrowedFd image, std::uint64_t first_byte,
                                  std::uint64_t length) {
  // pread and the prober take signed 64-bit offsets and lengths: bytes beyond their reach
  // cannot be read, rather than be read somewhere else.
  constexpr auto kReach = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (first_byte > kReach || length > kReach - first_byte) {
    return {};
  }
  const std::vector<std::uint8_t> head = head_at(image, first_byte);
  // A length of 0 would mean "to the end of the image" to the prober.
  PartitionContents contents =
      length == 0 ? PartitionContents{} : probe_signatures(image, first_byte, length, head);
  contents.ext = ext_features(head);
  return contents;
}

}  // namespace kelvane
