#include "mount/filesystem_mount.h"

#include <sys/mount.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>

#include "base/file_io.h"
#include "base/lines.h"
#include "base/utf8.h"

namespace kelvane {

namespace {

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The first two white-space separated fields of a line, and how many it has in
// all; nothing when the line is not valid UTF-8.
struct Fields {
  std::array<std::string_view, 2> first;
  std::size_t count = 0;
};

std::optional<Fields> split_fields(std::string_view line) {
  Fields fields;
  std::size_t start = std::string_view::npos;
  const auto end_field = [&](std::size_t end) {
    if (fields.count < fields.first.size()) {
      fields.first[fields.count] = line.substr(start, end - start);
    }
    ++fields.count;
    start = std::string_view::npos;
  };
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t here = at;
    bool valid = true;
    const char32_t c = next_character(line, at, valid);
    if (!valid) {
      return std::nullopt;
    }
    if (is_white_space(c)) {
      if (start != std::string_view::npos) {
        end_field(here);
      }
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) {
    end_field(line.size());
  }
  return fields;
}

}  // namespace

Result<FilesystemList> FilesystemList::parse(std::string_view text) {
  FilesystemList list;
  std::size_t number = 0;
  for (std::string_view line : lines_of(text)) {
    ++number;
    if (line.ends_with('\r')) {
      line.remove_suffix(1);  // a CR LF line end
    }
    const std::optional<Fields> fields = split_fields(line);
    if (!fields) {
      return std::unexpected(Error::invalid_data("file-system list line " + std::to_string(number) +
                                                 " is not valid UTF-8"));
    }
    if (fields->count == 1) {
      list.types_.push_back({std::string(fields->first[0]), false});
    } else if (fields->count >= 2 && fields->first[0] == "nodev") {
      list.types_.push_back({std::string(fields->first[1]), true});
    }
  }
  return list;
}

Result<FilesystemList> FilesystemList::load() {
  const Result<std::string> text = read_to_end("/proc/filesystems");
  if (!text) {
    return std::unexpected(text.error());
  }
  return parse(*text);
}

std::vector<std::string_view> FilesystemList::block_types() const {
  std::vector<std::string_view> names;
  for (const FilesystemType& type : types_) {
    if (!type.nodev) {
      names.push_back(type.name);
    }
  }
  return names;
}

namespace {

// The ext4 driver serves ext2 and ext3 too, under their names, and then refuses a read-write
// mount of a file system with features that the older format lacks; as ext3 it also wants
// a journal. ext4 itself knows every feature mkfs writes.
bool ext_driver_refuses(std::string_view type, const ExtFeatures& features) {
  constexpr std::uint32_t kExt2Incompatible = kExtIncompatibleFiletype | kExtIncompatibleMetaBg;
  constexpr std::uint32_t kExt3Incompatible = kExt2Incompatible | kExtIncompatibleRecover;
  constexpr std::uint32_t kReadOnlyCompatible =
      kExtReadOnlySparseSuper | kExtReadOnlyLargeFile | kExtReadOnlyBtreeDir;
  const bool read_only_features = (features.read_only_compatible & ~kReadOnlyCompatible) != 0;
  if (type == "ext2") {
    return (features.incompatible & ~kExt2Incompatible) != 0 || read_only_features;
  }
  if (type == "ext3") {
    return (features.compatible & kExtCompatibleJournal) == 0 ||
           (features.incompatible & ~kExt3Incompatible) != 0 || read_only_features;
  }
  return false;
}

// Whether the driver `type` can mount the file system the prober calls `found`: its own,
// or one of the same on-disk format. msdos is left out for FAT on purpose.
bool serves(std::string_view type, std::string_view found) {
  return type == found ||
         (family_of(type) == FilesystemFamily::ext && family_of(found) == FilesystemFamily::ext) ||
         ((type == "ntfs" || type == "ntfs3") && (found == "ntfs" || found == "ntfs3"));
}

}  // namespace

std::vector<std::string> FilesystemList::types_for(const PartitionContents& contents) const {
  std::vector<std::string> types;
  const auto add = [&types](std::string_view type) {
    if (std::find(types.begin(), types.end(), type) == types.end()) {
      types.emplace_back(type);
    }
  };
  const std::vector<std::string_view> listed = block_types();
  if (contents.kind != PartitionContents::Kind::file_system) {
    // msdos accepts only what vfat accepts too, and would drop the long names.
    for (const std::string_view type : listed) {
      add(type == "msdos" ? "vfat" : type);
    }
    return types;
  }
  const auto refuses = [&contents](std::string_view type) {
    return contents.ext && ext_driver_refuses(type, *contents.ext);
  };
  for (const std::string_view type : listed) {
    if (serves(type, contents.type) && !refuses(type)) {
      add(type);
    }
  }
  // Asked for by name, the kernel loads a driver that is a module not loaded yet.
  add(contents.type);
  return types;
}

Result<MountedFilesystem> mount_filesystem(std::string_view source, std::string_view target,
                                           const FilesystemList& filesystems, unsigned long flags,
                                           std::optional<std::string_view> data) {
  const std::vector<std::string_view> listed = filesystems.block_types();
  const std::vector<std::string> types(listed.begin(), listed.end());
  return mount_filesystem(source, target, types, flags, data);
}

Result<MountedFilesystem> mount_filesystem(std::string_view source, std::string_view target,
                                           std::span<const std::string> types, unsigned long flags,
                                           std::optional<std::string_view> data) {
  const auto holds_nul = [](std::string_view text) {
    return text.find('\0') != std::string_view::npos;
  };
  if (holds_nul(source) || holds_nul(target) || (data && holds_nul(*data))) {
    return std::unexpected(Error::invalid_data("mount argument holds a NUL byte"));
  }
  const std::string source_z(source);
  const std::string target_z(target);
  const std::string data_z(data.value_or(std::string_view{}));
  const char* source_arg = source.empty() ? nullptr : source_z.c_str();
  const void* data_arg = data ? data_z.c_str() : nullptr;

  std::optional<Error> last_error;
  for (const std::string& type : types) {
    if (::mount(source_arg, target_z.c_str(), type.c_str(), flags, data_arg) == 0) {
      return MountedFilesystem{target_z, type};
    }
    // A refused type left nothing mounted; the next one starts clean.
    last_error = Error::os(errno);
  }
  if (!last_error) {
    return std::unexpected(Error::not_found("no supported file systems found"));
  }
  return std::unexpected(*last_error);
}

}  // namespace kelvane
