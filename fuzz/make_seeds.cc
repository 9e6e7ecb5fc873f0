// Writes the seed corpus of the fuzz targets into DIR/partition_table, DIR/zip_listing and
// DIR/command_line: the images of the reader's tests (the Pi layout, GPTs with 512-, 1024-
// and 4096-byte sectors, each kind of damage), zip archives as the directory reader's tests
// build them, and typical argument lists.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "image/table_builder.h"
#include "image/zip_builder.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// A failed open does not throw: it leaves the stream in a failed state, the write then does
// nothing, and the result is false.
bool write_file(const fs::path& path, std::string_view bytes) {
  // Truncating lets a second run replace older seeds, and binary mode keeps the bytes as they are.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool write_image(const fs::path& dir, const std::string& name, const Image& image) {
  return write_file(dir / name,
                    std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
}

// A GPT with two used entries (0 and 2) in an array of `entry_count` entries; a small
// array lets every sector size fit the fuzzer's input length.
GptFields two_entry_gpt(std::uint32_t sector, std::uint32_t entry_count = 32) {
  GptFields g(sector);
  g.entry_count = entry_count;
  // The array starts at LBA 2, after the MBR and the header. 32 entries of 128 bytes fill 8
  // sectors of 512 bytes, so the first usable LBA is 10; with 4096-byte sectors it is 3. The
  // division must leave no remainder, or the array would reach into the usable range.
  g.first_usable = std::uint64_t{entry_count} * 128 / sector + 2;
  g.last_usable = g.first_usable + 99;
  // With 512-byte sectors boot takes LBA 10 to 19 and root 20 to 109, so the two meet without
  // overlapping and fill the usable range.
  GptEntryFields boot = used_entry(0, g.first_usable, g.first_usable + 9);
  boot.name = u"boot";
  GptEntryFields root = used_entry(2, g.first_usable + 10, g.last_usable);
  // Covers non-ASCII letters and a surrogate pair: the last character takes two UTF-16 units.
  root.name = u"r\u00f6\u00f6t \U0001F600";
  g.entries = {boot, root};
  return g;
}

bool partition_table_seeds(const fs::path& dir) {
  bool ok = true;
  const auto put = [&](const std::string& name, const Image& image) {
    // The write stands before "&& ok" so that it runs even after an earlier failure; the other way
    // round, one failed seed would skip all that follow.
    ok = write_image(dir, name, image) && ok;
  };
  // One byte short of a full sector, next to a full sector that lacks the signature.
  put("short", Image(511));
  put("no-signature", Image(512));
  put("mbr-empty", mbr_image({}));
  // The second slot starts right where the first ends: 8192 + 524288 = 532480.
  put("mbr-pi-layout",
      mbr_image({Slot{0x80, 0x0C, 8192, 524288}, Slot{0x00, 0x83, 532480, 4194304}}));
  put("mbr-pi-layout-slots-1-3",
      mbr_image({Slot{}, Slot{0x80, 0x0C, 2048, 100}, Slot{}, Slot{0x00, 0x83, 4096, 100}}));
  put("mbr-root-bootable",
      mbr_image({Slot{0x80, 0x0C, 8192, 524288}, Slot{0x80, 0x83, 532480, 4194304}}));
  put("mbr-bad-status", mbr_image({Slot{}, Slot{}, Slot{}, Slot{0x01, 0, 0, 0}}));
  put("mbr-hybrid", mbr_image({Slot{0x00, 0xEE, 1, 100}, Slot{0x80, 0x0C, 2048, 100}}));
  // LBA 32 is the highest at which a lone 0xEE slot announces a GPT, so 33 lies just outside and
  // the slot counts as an ordinary MBR entry.
  put("mbr-ee-lba-33", mbr_image({Slot{0x00, 0xEE, 33, 100}}));
  put("mbr-ee-lba-0", mbr_image({Slot{0x00, 0xEE, 0, 100}}, 1024));
  put("mbr-ee-lba-32", mbr_image({Slot{0x00, 0xEE, 32, 100}}, 3 * 4096));

  for (const std::uint32_t sector : {512U, 1024U, 4096U}) {
    put("gpt-" + std::to_string(sector), gpt_image(two_entry_gpt(sector)));
  }
  // 128 entries take 16384 bytes, which puts the first usable LBA at 34.
  put("gpt-512-128-entries", gpt_image(two_entry_gpt(512, 128)));

  // Each damage changes a header field (the checksums then cover the change) or hits
  // a byte of the built image.
  struct Damage {
    // Ends up in the file name, so it must be unique among the damages or one seed would overwrite
    // another.
    const char* name;
    // Runs on the fields before the image is built. An empty function means there is nothing to do
    // at that stage.
    std::function<void(GptFields&)> change = {};
    // Runs on the finished image, so the checksums stored in it do not follow the change.
    std::function<void(Image&, const GptFields&)> hit = {};
  };
  // Makes a hit that inverts the lowest bit of one byte, which changes the byte whatever its
  // value. The offset function is captured by value because the returned lambda outlives this
  // call.
  const auto flip = [](std::size_t (*at)(const GptFields&)) {
    return [at](Image& image, const GptFields& g) { image[at(g)] ^= 1; };
  };
  // Offsets and limits are taken from the fields, so that each row works for both sector sizes
  // below. Several values lie just past a bound: a header size of 91 where 92 is the least, or an
  // entry size of 127 instead of 128.
  const Damage damages[] = {
      {"signature", [](GptFields& g) { g.signature = "EFI PARU"; }},
      {"revision", [](GptFields& g) { g.revision = 0x00010001; }},
      {"header-size-91", [](GptFields& g) { g.header_size = 91; }},
      {"header-size-past-sector", [](GptFields& g) { g.header_size = g.sector + 1; }},
      {"header-crc", {}, flip([](const GptFields& g) { return g.header_at() + 16; })},
      {"reserved", [](GptFields& g) { g.reserved = 1; }},
      {"own-lba", [](GptFields& g) { g.my_lba = 2; }},
      {"usable-backwards", [](GptFields& g) { g.last_usable = g.first_usable - 1; }},
      {"beyond-2-64",
       [](GptFields& g) {
         // One sector more than 64-bit byte offsets can express: for 512-byte sectors this is
         // 2^55, and 2^55 * 512 = 2^64.
         g.last_usable = std::numeric_limits<std::uint64_t>::max() / g.sector + 1;
       }},
      {"array-lba", [](GptFields& g) { g.entry_lba = 3; }},
      {"entry-count", [](GptFields& g) { g.entry_count = 65536; }},
      {"entry-size-large", [](GptFields& g) { g.entry_size = 65536; }},
      {"entry-size-small", [](GptFields& g) { g.entry_size = 127; }},
      {"first-usable-low", [](GptFields& g) { g.first_usable = 2; }},
      {"header-tail", {}, flip([](const GptFields& g) { return g.array_at() - 1; })},
      {"array-short", {}, [](Image& image, const GptFields&) { image.pop_back(); }},
      {"array-crc", {}, flip([](const GptFields& g) { return g.array_at() + 40; })},
      {"entry-out-of-range", [](GptFields& g) { g.entries[1].last_lba = g.last_usable + 1; }},
      {"entry-name", [](GptFields& g) { g.entries[1].name = u"ok\xD800x"; }},
  };
  for (const std::uint32_t sector : {512U, 4096U}) {
    // The size of the undamaged image, used below as the upper limit for the damaged ones.
    const std::size_t intact = gpt_image(two_entry_gpt(sector)).size();
    for (const Damage& d : damages) {
      // Fresh fields for every row, so that damages do not add up.
      GptFields fields = two_entry_gpt(sector);
      if (d.change) {
        d.change(fields);
      }
      Image image = gpt_image(fields);
      if (d.hit) {
        d.hit(image, fields);
      }
      // A larger claimed array fails before it is read: its bytes need not be there.
      image.resize(std::min(image.size(), intact));
      put("gpt-" + std::to_string(sector) + "-" + d.name, image);
    }
  }
  return ok;
}

bool zip_listing_seeds(const fs::path& dir) {
  const Archive archives[] = {
      {{"pi.img"}},
      {{"boot/", "2024-11-19-raspios-bookworm-arm64-lite.img", "__MACOSX/._pi.img"}},
      {{"lite.img", "full.img"}, "made by pi-gen"},
      {{"pi.img"}, "", true},
      {{}, "", false, 0},
  };
  bool ok = true;
  for (std::size_t i = 0; i < std::size(archives); ++i) {
    ok = write_image(dir, "zip-" + std::to_string(i), archive_bytes(archives[i])) && ok;
  }
  return ok;
}

bool command_line_seeds(const fs::path& dir) {
  // The position in this list becomes the number in the file name, so a list inserted in the
  // middle renames the seeds after it.
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"kelvane"},
      {"kelvane", "pi.img"},
      {"kelvane", "-i", "pi.img"},
      {"kelvane", "--info", "--mboot", "/mnt/boot", "--mroot=/mnt/root", "pi.img"},
      {"/usr/bin/kelvane", "-ib", "/mnt/boot", "-r", "/mnt/root", "pi.img"},
      {"kelvane", "-bDIR", "-r=ROOT", "pi.img"},
      {"kelvane", "--", "-odd.img"},
      {"kelvane", "-h"},
      {"kelvane", "--version"},
      {"my kelvane", "--help"},
      {"kelvane", "--inf", "pi.img"},
      {"kelvane", "--info=yes", "pi.img"},
      {"kelvane", "pi.img", "-b"},
      {"kelvane", "-i", "--info", "pi.img"},
      {"kelvane", "-x", "pi.img"},
      {"kelvane", "a.img", "b.img"},
      {"kelvane", "-b", "\xff\xfe", "pi.img"},
      {"kelvane", "--mboot", "--mroot", "r", "pi.img"},
  };
  bool ok = true;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    std::string joined;
    for (std::size_t k = 0; k < lists[i].size(); ++k) {
      // The inverse of the fuzz target's split: a NUL between arguments, none in front of the
      // first. It is built as std::string(1, '\0') because a "\0" literal would convert to an
      // empty string.
      joined += (k == 0 ? "" : std::string(1, '\0')) + lists[i][k];
    }
    // Each list once plain and once with colour (the first byte's low bit).
    ok = write_file(dir / ("args-" + std::to_string(i)), std::string(1, '\0') + joined) && ok;
    // For the empty list the file is the colour byte alone, which the target reads as no arguments
    // at all.
    ok = write_file(dir / ("args-" + std::to_string(i) + "-colour"), "\x01" + joined) && ok;
  }
  return ok;
}

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds DIR\n");
    return 2;
  }
  const fs::path dir = argv[1];
  std::error_code error;
  fs::create_directories(dir / "partition_table", error);
  fs::create_directories(dir / "zip_listing", error);
  fs::create_directories(dir / "command_line", error);
  if (error || !kelvane::partition_table_seeds(dir / "partition_table") ||
      !kelvane::zip_listing_seeds(dir / "zip_listing") ||
      !kelvane::command_line_seeds(dir / "command_line")) {
    std::fprintf(stderr, "make_fuzz_seeds: could not write the seeds into %s\n", argv[1]);
    return 1;
  }
  return 0;
}
