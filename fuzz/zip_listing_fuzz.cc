// Fuzz target: any bytes as a zip archive for the directory reader, then the words of the
// hint about it, and the format magic. Beyond surviving, the reader must ask for no more than
// the end, the zip64 records and a directory within its limit, give one answer through a
// memory source and through the tool's buffered file reader, and return only names whose
// bytes the archive holds, as many as its end record counts.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "base/unique_fd.h"
#include "image/byte_source.h"
#include "image/image_format.h"
#include "image/zip_directory.h"
#include "main/image_hints.h"

namespace kelvane {
namespace {

using Bytes = std::span<const std::uint8_t>;
using Listing = std::expected<ZipListing, ZipFault>;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "zip listing check failed: %s\n", what);
    std::abort();
  }
}

class WatchedSource final : public ByteSource {
 public:
  explicit WatchedSource(Bytes bytes) : inner_(bytes) {}
  Status seek(std::uint64_t offset) override { return inner_.seek(offset); }
  Status read_exact(std::span<std::uint8_t> out) override {
    asked += out.size();
    return inner_.read_exact(out);
  }
  std::uint64_t asked = 0;

 private:
  MemoryByteSource inner_;
};

bool same(const Listing& a, const Listing& b) {
  if (a.has_value() != b.has_value()) {
    return false;
  }
  if (!a) {
    return a.error() == b.error();
  }
  return a->entry_count == b->entry_count && a->names == b->names && a->names_read == b->names_read;
}

Listing read_as_file(Bytes bytes) {
  static const UniqueFd file(::memfd_create("kelvane-fuzz-zip", MFD_CLOEXEC));
  require(file.valid() && ::ftruncate(file.get(), 0) == 0, "memory file");
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n =
        ::pwrite(file.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    require(n > 0, "memory file write");
    done += static_cast<std::size_t>(n);
  }
  BufferedFileReader reader(file);
  return read_zip_listing(reader, bytes.size());
}

}  // namespace
}  // namespace kelvane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvane;
  const Bytes bytes(data, size);
  WatchedSource source(bytes);
  const Listing listing = read_zip_listing(source, size);
  // The last 22 bytes, up to 64 KiB before the end, the locator and the zip64 end record, and
  // the directory.
  require(source.asked <= 22 + (22 + 0xFFFF) + 20 + 56 + kZipDirectoryReadLimit, "reads bounded");
  require(same(read_as_file(bytes), listing), "same listing from a file");
  if (listing && listing->names_read) {
    require(listing->names.size() == listing->entry_count, "every entry counted is listed");
    std::uint64_t name_bytes = 0;
    for (const std::string& name : listing->names) {
      name_bytes += name.size() + 46;
    }
    require(name_bytes <= size, "names backed by the archive");
  }
  require(!zip_problem(bytes.first(std::min<std::size_t>(size, 4096)), listing, "x.zip").empty(),
          "a zip is always named");
  if (const auto format = image_format_of(bytes); format && *format != ImageFormat::zip) {
    require(!format_problem(*format, "x", [](const std::string&) { return false; }).empty(),
            "each format is named");
  }
  return 0;
}
