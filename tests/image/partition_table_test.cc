/*
 * Runs read_partition_table over disk images built in memory and compares the whole result,
 * entries or error, with the expected one. MBR images come from a list of slots, GPT images from a
 * GptFields. A GPT test changes the fields before gpt_image builds the image, so that the
 * checksums fit the wrong value, or damages the finished bytes, so that they no longer do. Where
 * the reads themselves matter, CountingSource sits between the reader and the image and records
 * their sizes.
 */
#include "image/partition_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "image/byte_source.h"
#include "table_builder.h"

namespace kelvane {
namespace {

using namespace std::string_literals;

// Turns LBAs into the byte offsets that the reader returns: LBA 8192 becomes byte 4194304. The
// unit is 512 bytes even for the MBR of an image with larger GPT sectors.
PartitionEntry mbr_entry(std::uint64_t index, bool bootable, std::uint8_t type, std::uint64_t lba,
                         std::uint64_t sectors) {
  return {index, lba * 512, sectors * 512, Mbr{bootable, type}};
}

// Wraps the error as a Result, so that one `expected` column can hold both failures and entries.
Result<Entries> fails(Error error) { return std::unexpected(std::move(error)); }
Result<Entries> invalid(const char* text) { return fails(Error::invalid_data(text)); }

// Makes a new source for each call, so no read position carries over from one case to the next.
Result<Entries> read(const Image& image, const ReaderOptions& options = {}) {
  MemoryByteSource source(image);
  return read_partition_table(source, options);
}

// Records what the reader asks for; can hide how much it holds.
class CountingSource final : public ByteSource {
 public:
  CountingSource(const Image& image, bool tells_size) : inner_(image), tells_size_(tells_size) {}

  Status seek(std::uint64_t offset) override { return inner_.seek(offset); }
  // The size is noted before the read is tried, so a read that fails counts as well. Seeks are not
  // recorded.
  Status read_exact(std::span<std::uint8_t> out) override {
    reads.push_back(out.size());
    return inner_.read_exact(out);
  }
  // An empty optional means that the size is unknown, which makes the reader find the end by a
  // failing read.
  std::optional<std::uint64_t> bytes_left() override {
    return tells_size_ ? inner_.bytes_left() : std::nullopt;
  }

  // Sizes in the order of the calls, left public for the tests to compare.
  std::vector<std::size_t> reads;

 private:
  MemoryByteSource inner_;
  bool tells_size_;
};

TEST(MbrTable, ReadsSlotsAndChecksInOrder) {
  struct Case {
    const char* name;
    Image image;
    Result<Entries> expected;
  };
  // An 0xEE slot leads to a GPT only when it is slot 0, not bootable, the one slot in use and
  // starts at LBA 32 or lower; otherwise it is listed as a plain entry. Its start times 512 is
  // taken as the sector size, so LBA 32 puts the header at byte 16384, and LBA 0 is an error.
  // Status bytes are checked in slot order, in empty slots too, and the first bad one is reported.
  // Entries keep their slot number, so gaps show in the index.
  const Case cases[] = {
      {"shorter than a sector", Image(511),
       fails(Error::unexpected_eof("failed to fill whole buffer"))},
      {"no boot signature", Image(4096), fails(Error::not_found())},
      {"no slot used", mbr_image({}), Entries{}},
      {"bad status in an empty slot", mbr_image({Slot{}, Slot{}, Slot{}, Slot{0x01, 0, 0, 0}}),
       invalid("invalid status code in partition 3: 1")},
      {"first bad slot decides",
       mbr_image({Slot{0xFF, 0x83, 1, 1}, Slot{}, Slot{0x7F, 0x0C, 1, 1}}),
       invalid("invalid status code in partition 0: ff")},
      {"pi layout", mbr_image({Slot{0x80, 0x0C, 8192, 524288}, Slot{0x00, 0x83, 532480, 4194304}}),
       Entries{mbr_entry(0, true, 0x0C, 8192, 524288), mbr_entry(1, false, 0x83, 532480, 4194304)}},
      {"full 32-bit fields", mbr_image({Slot{0x00, 0x83, 0xFFFFFFFF, 0xFFFFFFFF}}),
       Entries{{0, 0x1FFFFFFFE00, 0x1FFFFFFFE00, Mbr{false, 0x83}}}},
      {"gaps, zero length and extended kept",
       mbr_image({Slot{}, Slot{0x80, 0x0C, 2048, 100}, Slot{}, Slot{0x00, 0x05, 4096, 0}}),
       Entries{mbr_entry(1, true, 0x0C, 2048, 100), mbr_entry(3, false, 0x05, 4096, 0)}},
      {"hybrid MBR is a plain table",
       mbr_image({Slot{0x00, 0xEE, 1, 100}, Slot{0x80, 0x0C, 2048, 100}}),
       Entries{mbr_entry(0, false, 0xEE, 1, 100), mbr_entry(1, true, 0x0C, 2048, 100)}},
      {"0xEE at LBA 33 is not protective", mbr_image({Slot{0x00, 0xEE, 33, 100}}),
       Entries{mbr_entry(0, false, 0xEE, 33, 100)}},
      {"0xEE in slot 1 is not protective", mbr_image({Slot{}, Slot{0x00, 0xEE, 1, 100}}),
       Entries{mbr_entry(1, false, 0xEE, 1, 100)}},
      {"bootable 0xEE is not protective", mbr_image({Slot{0x80, 0xEE, 1, 100}}),
       Entries{mbr_entry(0, true, 0xEE, 1, 100)}},
      {"0xEE at LBA 32 leads to a GPT header at byte 16384",
       mbr_image({Slot{0x00, 0xEE, 32, 100}}, 2 * 16384), invalid("bad EFI signature")},
      {"0xEE at LBA 0 gives no sector size", mbr_image({Slot{0x00, 0xEE, 0, 100}}, 4096),
       invalid("protective partition starts at lba 0, which gives no sector size")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.image), c.expected);
  }
}

TEST(ReaderOptions, NonDefaultSettings) {
  // With 1024-byte sectors the protective slot starts at LBA 2, since 2 * 512 = 1024.
  const Image protective = gpt_image(GptFields(1024));
  const Image plain = mbr_image({Slot{0x80, 0x0C, 1, 1}});
  ReaderOptions no_gpt;
  // With GPT reading off, the protective slot is returned as an ordinary MBR entry.
  no_gpt.read_gpt = GptMode::never;
  EXPECT_EQ(read(protective, no_gpt), Entries{mbr_entry(0, false, 0xEE, 2, 0xFFFFFFFF)});
  ReaderOptions no_mbr;
  // A valid MBR then counts as no table at all, with the same error as a missing boot signature.
  no_mbr.read_mbr = MbrMode::never;
  EXPECT_EQ(read(plain, no_mbr), fails(Error::not_found()));
  // The header really is at byte 1024: read with 512-byte sectors, there is none at 512.
  ReaderOptions fixed;
  // Takes the place of the 1024 that the protective slot would give.
  fixed.sector_size = 512;
  EXPECT_EQ(read(protective, fixed), invalid("bad EFI signature"));
}

// The name is passed apart from the fields because they hold it as UTF-16, while the reader
// returns UTF-8.
Gpt gpt_kind(const GptEntryFields& e, std::string name) {
  return {e.type_guid, e.partition_guid, e.attributes, std::move(name)};
}

// The parameter is the sector size in bytes.
class GptBySectorSize : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(GptBySectorSize, ReadsEntriesWithThreeReads) {
  const std::uint64_t s = GetParam();
  GptFields fields(GetParam());
  const std::uint64_t f = fields.first_usable;
  // The last LBA is inclusive, so f to f + 9 is ten sectors. The attributes are the eight bytes in
  // disk order, with both the first and the last set to catch a reversed copy.
  const GptEntryFields boot{.number = 0,
                            .type_guid = guid(0x20),
                            .partition_guid = guid(0x40),
                            .first_lba = f,
                            .last_lba = f + 9,
                            .attributes = {1, 0, 0, 0, 0, 0, 0, 0x80},
                            .name = u"boot"};
  // Entry 1 stays unused, so the result must skip it and still report this one as 2. The name
  // needs two-byte UTF-8 for the accented letters and a surrogate pair joined into four bytes for
  // the last character.
  const GptEntryFields root{.number = 2,
                            .first_lba = f + 10,
                            .last_lba = fields.last_usable,
                            .name = u"r\u00f6\u00f6t \U0001F600"};
  // Fills the whole name field of 36 code units, leaving no room for a terminating zero.
  const std::u16string full(36, u'x');
  const GptEntryFields spare{.number = 127, .first_lba = f, .last_lba = f, .name = full};
  // The s suffix keeps the characters after the zero in the string; a plain literal would end
  // there. The reader must stop at the zero and return "ab".
  const GptEntryFields cut{.number = 5, .first_lba = f, .last_lba = f, .name = u"ab\0cd"s};
  // Deliberately out of order: the result follows the entry numbers, 0, 2, 5, 127. The entries
  // boot, spare and cut overlap at LBA f, which the reader accepts.
  fields.entries = {boot, root, spare, cut};
  const Image image = gpt_image(fields);

  CountingSource source(image, true);
  EXPECT_EQ(read_partition_table(source),
            (Result<Entries>{Entries{
                {0, f * s, 10 * s, gpt_kind(boot, "boot")},
                {2, (f + 10) * s, (fields.last_usable - f - 9) * s,
                 gpt_kind(root, "r\xc3\xb6\xc3\xb6t \xf0\x9f\x98\x80")},
                {5, f * s, s, gpt_kind(cut, "ab")},
                {127, f * s, s, gpt_kind(spare, std::string(36, 'x'))},
            }}));
  // Sector 0, the header sector, and the entry array in one piece.
  EXPECT_EQ(source.reads, (std::vector<std::size_t>{512, GetParam(), 128 * 128}));
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, GptBySectorSize, ::testing::Values(512, 1024, 4096),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) {
                           // Gives test names such as Of512Bytes; GoogleTest allows no spaces or
                           // punctuation in them.
                           return "Of" + std::to_string(info.param) + "Bytes";
                         });

TEST(Gpt, AcceptsEdgeValues) {
  struct Case {
    const char* name;
    std::function<void(GptFields&)> change;
    Result<Entries> expected;
  };
  const auto one = [](std::uint64_t first, std::uint64_t last) {
    return std::vector<GptEntryFields>{used_entry(0, first, last)};
  };
  // What a used_entry reads back as when nothing else is set.
  const Gpt plain{guid(0x10), guid(0x80), {}, ""};
  // The highest LBA whose 4096 bytes all have 64-bit offsets: 2^52 - 1.
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max() / 4096;
  const Case cases[] = {
      {"no entries",
       [](GptFields& g) {
         // An empty array takes no sectors, so the first usable LBA can be 2, right behind the
         // header.
         g.entry_count = 0;
         g.first_usable = 2;
       },
       Entries{}},
      {"header bytes past 92 are only checksummed",
       [&](GptFields& g) {
         g.header_size = 100;
         g.header_extra = {1, 2, 3, 4, 5, 6, 7, 8};
         g.entries = one(34, 34);
       },
       Entries{{0, 34 * 512, 512, plain}}},
      {"array length rounded down: 129 entries fit before LBA 34",
       [&](GptFields& g) {
         // 129 * 128 = 16512 bytes are 32.25 sectors. Only the 32 whole ones count, and the array
         // starts at LBA 2, so 34 is accepted.
         g.entry_count = 129;
         g.first_usable = 34;
         g.entries = one(34, 40);
       },
       Entries{{0, 34 * 512, 7 * 512, plain}}},
      {"larger entries, bytes past 128 ignored",
       [&](GptFields& g) {
         // Four entries of 256 bytes fill two sectors, LBA 2 and 3, which makes 4 the lowest
         // usable LBA.
         g.entry_size = 256;
         g.entry_count = 4;
         g.first_usable = 4;
         g.entries = one(4, 4);
       },
       Entries{{0, 4 * 512, 512, plain}}},
      {"a partition ending at the top of the 64-bit byte range",
       [&](GptFields& g) {
         // The fields were set up for 512-byte sectors, so the LBAs must change along with the
         // size: 16384 / 4096 = 4 sectors of array put the first usable LBA at 6. The partition's
         // last byte is 2^64 - 1, but its start plus its length is 2^64, which no longer fits in
         // 64 bits.
         g.sector = 4096;
         g.first_usable = 6;
         g.last_usable = kTop;
         g.entries = one(kTop - 1, kTop);
       },
       Entries{{0, (kTop - 1) * 4096, 2 * 4096, plain}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GptFields fields;
    c.change(fields);
    EXPECT_EQ(read(gpt_image(fields)), c.expected);
  }
}

// `change` runs before the image is built and `damage` after it. A wrong field therefore comes
// with matching checksums and reaches its own check, instead of ending as a checksum mismatch.
TEST(Gpt, RefusesEachBrokenField) {
  using Damage = std::function<void(Image&, const GptFields&)>;
  struct Case {
    const char* name;
    std::function<void(GptFields&)> change;
    Damage damage;
    Result<Entries> expected;
  };
  const auto none = [](GptFields&) {};
  const Damage intact = [](Image&, const GptFields&) {};
  const auto used = used_entry;
  const Result<Entries> short_read = fails(Error::unexpected_eof("failed to fill whole buffer"));
  const Case cases[] = {
      {"header sector cut short", none,
       [](Image& i, const GptFields& g) { i.resize(g.sector + 91); }, short_read},
      {"signature", [](GptFields& g) { g.signature = "EFI PARU"; }, intact,
       invalid("bad EFI signature")},
      {"revision", [](GptFields& g) { g.revision = 0x00010001; }, intact,
       invalid("unsupported revision")},
      {"revision before header size",
       [](GptFields& g) {
         // Both values are wrong on purpose, to pin down which check comes first.
         g.revision = 0x00020000;
         g.header_size = 91;
       },
       intact, invalid("unsupported revision")},
      {"header size 91", [](GptFields& g) { g.header_size = 91; }, intact,
       invalid("header too short")},
      {"header larger than its sector", [](GptFields& g) { g.header_size = 513; }, intact,
       invalid("header size 513 is larger than the sector size 512")},
      {"header checksum", none, [](Image& i, const GptFields& g) { i[g.header_at() + 16] ^= 1; },
       invalid("header checksum mismatch")},
      {"checksummed byte past 92",
       [](GptFields& g) {
         // One byte more than the usual 92 is covered, so changing byte 92 afterwards must break
         // the checksum: the header's own size sets the range.
         g.header_size = 93;
         g.header_extra = {7};
       },
       [](Image& i, const GptFields& g) { i[g.header_at() + 92] = 8; },
       invalid("header checksum mismatch")},
      {"reserved field", [](GptFields& g) { g.reserved = 1; }, intact,
       invalid("unsupported data in reserved field 0x0c")},
      {"own LBA", [](GptFields& g) { g.my_lba = 2; }, intact,
       invalid("current lba must be '1' for first header")},
      {"usable LBAs backwards", [](GptFields& g) { g.last_usable = g.first_usable - 1; }, intact,
       invalid("usable lbas are backwards?!")},
      {"last usable byte beyond 2^64",
       [](GptFields& g) { g.last_usable = std::numeric_limits<std::uint64_t>::max() / 512 + 1; },
       intact, invalid("everything must be below the 2^64 point (~ eighteen million TB)")},
      {"entry array LBA", [](GptFields& g) { g.entry_lba = 3; }, intact,
       invalid("starting lba must be '2' for first header")},
      {"entry count 65536, before the entry size",
       [](GptFields& g) {
         // 65536 is the first value refused in both fields; the streaming test below gets past
         // these checks with 65535.
         g.entry_count = 65536;
         g.entry_size = 65536;
       },
       intact, invalid("entry count is implausible")},
      {"entry size 65536", [](GptFields& g) { g.entry_size = 65536; }, intact,
       invalid("entry size is implausibly large")},
      {"entry size 127", [](GptFields& g) { g.entry_size = 127; }, intact,
       invalid("entry size is implausibly small")},
      {"first usable LBA 33 under a 16 KiB array", [](GptFields& g) { g.first_usable = 33; },
       intact, invalid("first usable lba is too low")},
      {"header tail", none, [](Image& i, const GptFields& g) { i[g.array_at() - 1] = 1; },
       invalid("reserved header tail is not all empty")},
      {"entry array cut short", none, [](Image& i, const GptFields&) { i.pop_back(); }, short_read},
      {"entry array checksum", none,
       [](Image& i, const GptFields& g) { i[g.array_at() + 700] ^= 1; },
       invalid("table crc invalid")},
      {"entry before the first usable LBA",
       [&](GptFields& g) {
         // The first entry is valid and the second starts one LBA too low, so checking the first
         // alone would not be enough.
         g.entries = {used(0, 34, 40), used(1, 33, 40)};
       },
       intact, invalid("partition entry is out of range")},
      {"entry past the last usable LBA",
       [&](GptFields& g) { g.entries = {used(0, 34, g.last_usable + 1)}; }, intact,
       invalid("partition entry is out of range")},
      {"entry ending before it starts", [&](GptFields& g) { g.entries = {used(0, 40, 39)}; },
       intact, invalid("partition entry is out of range")},
      {"unpaired high surrogate, unused entries counted",
       [&](GptFields& g) {
         // The escape ends at x, which is no hex digit. Units 0 and 1 are o and k, so the lone
         // surrogate is at 2, and the error must name entry 3, not its place among the used ones.
         GptEntryFields e = used(3, 34, 40);
         e.name = u"ok\xD800x";
         g.entries = {used(0, 34, 34), e};
       },
       intact,
       invalid("partition 3 has an invalid name: unpaired surrogate 0xd800 at code unit 2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GptFields fields;
    c.change(fields);
    Image image = gpt_image(fields);
    c.damage(image, fields);
    EXPECT_EQ(read(image), c.expected);
  }
}

// The entry array goes through its CRC in pieces of whole entries, each at most
// kEntryArrayPiece bytes, whatever size the header claims and whether or not the source
// knows its size: memory does not follow the claim. Here 2048 entries of 512 bytes (1 MiB,
// four pieces), used at the start, on both sides of the first piece boundary and at the
// end. The used entries are checked only once the CRC has matched, so a broken CRC is
// reported even when a used entry is out of range in the first piece.
TEST(Gpt, StreamsTheEntryArrayInBoundedPieces) {
  using Damage = std::function<void(Image&, const GptFields&)>;
  struct Case {
    const char* name;
    std::function<void(GptFields&)> change;
    Damage damage;
    bool tells_size;
    Result<Entries> expected;
    // Zero means that no exact total is expected, just the upper limit.
    std::uint64_t asked;  // bytes read in all
  };
  GptFields large;
  large.entry_count = 2048;
  large.entry_size = 512;
  // The array takes 1 MiB / 512 = 2048 sectors from LBA 2 on, so the first usable LBA is 2050.
  large.first_usable = large.array_length() / 512 + 2;
  large.last_usable = large.first_usable + 99;
  const std::uint64_t f = large.first_usable;
  const std::uint32_t per_piece = kEntryArrayPiece / 512;
  // The two middle numbers are the last entry of the first piece and the first of the second. An
  // index that restarted with each piece would show up here.
  const std::uint32_t numbers[] = {0, per_piece - 1, per_piece, 2047};
  for (std::uint32_t i = 0; i < std::size(numbers); ++i) {
    large.entries.push_back(used_entry(numbers[i], f + i, f + i));
  }
  Entries found;
  for (std::uint32_t i = 0; i < std::size(numbers); ++i) {
    found.push_back({numbers[i], (f + i) * 512, 512, Gpt{guid(0x10), guid(0x80), {}, ""}});
  }
  // Sector 0, the header sector and the array read once. A second pass over the array would exceed
  // this total.
  const std::uint64_t whole = 1024 + large.array_length();
  const auto none = [](GptFields&) {};
  const Damage intact = [](Image&, const GptFields&) {};
  // Flips a bit in the array's last byte. It lies past the first 128 bytes of its entry, which are
  // the ones parsed, so nothing but the CRC changes, and that shows only after the last piece.
  const Damage crc_broken = [](Image& i, const GptFields& g) {
    i[g.array_at() + g.array_length() - 1] ^= 1;
  };
  // Adds an entry that ends one LBA before it starts. The number must not be one of those in
  // `numbers`, which are taken.
  const auto out_of_range = [f](std::uint32_t number) {
    return [f, number](GptFields& g) { g.entries.push_back(used_entry(number, f, f - 1)); };
  };
  const Case cases[] = {
      {"sized source", none, intact, true, found, whole},
      {"unsized source, as a block device", none, intact, false, found, whole},
      {"an entry out of range in the last piece, found once the CRC matched", out_of_range(2046),
       intact, true, invalid("partition entry is out of range"), whole},
      {"a broken CRC before an entry out of range in the first piece", out_of_range(1), crc_broken,
       true, invalid("table crc invalid"), whole},
      {"65535 entries of 65535 bytes claimed, 4 GiB, over a 2 MiB unsized source",
       [](GptFields& g) {
         // 65535 * 65535 bytes need 8388352 whole sectors, so the usable LBAs must move up for the
         // header to pass its checks. The entries copied from `large` are dropped.
         g.entry_count = 65535;
         g.entry_size = 65535;
         g.first_usable = g.array_length() / 512 + 2;
         g.last_usable = g.first_usable;
         g.entries = {};
         g.min_image_size = 2 << 20;
       },
       intact, false, fails(Error::unexpected_eof("failed to fill whole buffer")), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each case, so that changes do not pile up.
    GptFields fields = large;
    c.change(fields);
    Image image = gpt_image(fields);
    c.damage(image, fields);
    CountingSource source(image, c.tells_size);
    EXPECT_EQ(read_partition_table(source), c.expected);
    std::uint64_t asked = 0;
    for (const std::size_t n : source.reads) {
      EXPECT_LE(n, kEntryArrayPiece);
      asked += n;
    }
    // A claim the source cannot hold costs at most one piece past its end.
    EXPECT_LE(asked, c.asked != 0 ? c.asked : image.size() + kEntryArrayPiece);
    if (c.asked != 0) {
      EXPECT_EQ(asked, c.asked);
    }
  }
}

// A source that knows its size is not even asked for an array that it cannot hold.
TEST(Gpt, ClaimedArrayBeyondASizedSourceIsNotRead) {
  GptFields fields;
  fields.entry_count = 65535;
  fields.entry_size = 65535;
  fields.first_usable = fields.array_length() / 512 + 2;
  fields.last_usable = fields.first_usable;
  // The image holds 1 MiB, far less than the array of almost 4 GiB that the header claims.
  fields.min_image_size = 1 << 20;
  const Image image = gpt_image(fields);
  CountingSource sized(image, true);
  EXPECT_EQ(read_partition_table(sized),
            fails(Error::unexpected_eof("failed to fill whole buffer")));
  // Just sector 0 and the header sector: the claim is refused by comparing it with bytes_left,
  // before any read of the array.
  EXPECT_EQ(sized.reads, (std::vector<std::size_t>{512, 512}));
}

}  // namespace
}  // namespace kelvane
