#include "image/byte_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include "image/partition_table.h"
#include "support/bytes.h"
#include "support/files.h"

namespace kelvane {
namespace {

using testing_support::byte_pattern;
using testing_support::open_read_only;
using testing_support::TempDir;
using Bytes = std::vector<std::uint8_t>;

Bytes slice(const Bytes& bytes, std::uint64_t offset, std::size_t length) {
  const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
  return Bytes(begin, begin + static_cast<std::ptrdiff_t>(length));
}

// The next `count` bytes of the source.
Result<Bytes> read_bytes(ByteSource& source, std::size_t count) {
  Bytes bytes(count);
  if (const Status read = source.read_exact(bytes); !read) {
    return std::unexpected(read.error());
  }
  return bytes;
}

off_t descriptor_offset(const UniqueFd& fd) { return ::lseek(fd.get(), 0, SEEK_CUR); }

const Error kShortRead = Error::unexpected_eof("failed to fill whole buffer");

class BufferedFileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    fd_ = open_read_only(dir_.write("image", content_));
    ASSERT_TRUE(fd_.valid());
  }

  const Bytes content_ = byte_pattern(20000);
  TempDir dir_;
  UniqueFd fd_;
};

// One reader through a sequence that uses its buffer every way: in-buffer seeks back
// and forth, a read across the buffer's end, a read larger than the buffer, and
// reads at and beyond the end of the file. The reader keeps its own position from
// byte 0: where the descriptor's offset stands does not matter, and it stays there.
TEST_F(BufferedFileReaderTest, SeeksAndReadsAnywhereAtItsOwnPosition) {
  struct Step {
    std::uint64_t offset;
    std::size_t length;
    bool fits;
  };
  const Step steps[] = {
      {0, 512, true},     {512, 512, true},  {100, 10, true},   {8000, 400, true},
      {8100, 9000, true}, {0, 16, true},     {19990, 10, true}, {19995, 10, false},
      {20000, 0, true},   {30000, 1, false}, {4, 8192, true},
  };
  ASSERT_EQ(::lseek(fd_.get(), 12345, SEEK_SET), 12345);
  BufferedFileReader reader(fd_);
  Bytes first(16);  // no seek yet: from byte 0
  ASSERT_TRUE(reader.read_exact(first).has_value());
  EXPECT_EQ(first, slice(content_, 0, 16));
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "offset " << step.offset << " length " << step.length);
    ASSERT_TRUE(reader.seek(step.offset).has_value());
    Bytes got(step.length);
    const Status read = reader.read_exact(got);
    if (!step.fits) {
      EXPECT_EQ(read, std::unexpected(kShortRead));
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().describe();
    EXPECT_EQ(got, slice(content_, step.offset, step.length));
  }
  EXPECT_EQ(descriptor_offset(fd_), 12345);
}

// Which bytes come from the buffer shows once the file changes under the reader: the
// first read holds bytes 0 to 8191, a seek among them reuses them, and bytes past
// them are read afresh.
TEST_F(BufferedFileReaderTest, FillsItsBufferOnceAndReusesIt) {
  BufferedFileReader reader(fd_);
  Bytes sector(512);
  ASSERT_TRUE(reader.read_exact(sector).has_value());

  const Bytes rewritten = byte_pattern(content_.size(), 99);
  dir_.write("image", rewritten);  // the same file, new bytes
  struct Step {
    std::uint64_t offset;
    std::size_t length;
    std::size_t buffered;  // leading bytes still from before the rewrite
  };
  const Step steps[] = {
      {4096, 512, 512},   // a seek back into the buffer
      {8191, 1, 1},       // the first read took the whole buffer
      {100, 8192, 8092},  // the buffered part, then a new fill from byte 8192
      {8192, 8192, 0},    // just past the old buffer: straight from the file
      {16000, 4000, 0},   // a fill of its own
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "offset " << step.offset << " length " << step.length);
    ASSERT_TRUE(reader.seek(step.offset).has_value());
    Bytes got(step.length);
    ASSERT_TRUE(reader.read_exact(got).has_value());
    Bytes expected = slice(content_, step.offset, step.buffered);
    const Bytes fresh = slice(rewritten, step.offset + step.buffered, step.length - step.buffered);
    expected.insert(expected.end(), fresh.begin(), fresh.end());
    EXPECT_EQ(got, expected);
  }
}

// A read of at least the buffer's size goes straight into the caller's bytes, in as many reads
// as the system needs; the end of the file, where a read gives nothing, ends it as a short read.
// A reader that missed the end would ask for the same bytes forever: the reads run in a child
// process that an alarm ends after a few seconds, which fails the case instead of hanging.
TEST_F(BufferedFileReaderTest, EndsALargeReadThatTheFileCutsShort) {
  struct Case {
    const char* name;
    std::size_t before;  // bytes read from the start first, which fill the buffer
    std::uint64_t offset;
    std::size_t length;
  };
  const Case cases[] = {
      {"part of it there", 0, 12000, 9000},
      {"one byte past the end", 0, 0, 20001},
      {"from the end", 0, 20000, 8192},
      {"from past the end", 0, 30000, 8192},
      {"after the buffered bytes", 16, 16, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ::alarm(5);
          BufferedFileReader reader(fd_);
          Bytes before(c.before);
          Bytes block(c.length);
          const bool short_read = reader.read_exact(before).has_value() &&
                                  reader.seek(c.offset).has_value() &&
                                  reader.read_exact(block) == std::unexpected(kShortRead);
          std::_Exit(short_read ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(BufferedFileReaderTest, KnowsWhatIsLeftOfARegularFile) {
  BufferedFileReader reader(fd_);
  EXPECT_EQ(reader.bytes_left(), 20000U);  // it starts at byte 0
  ASSERT_TRUE(reader.seek(1000).has_value());
  EXPECT_EQ(reader.bytes_left(), 19000U);
  Bytes some(100);
  ASSERT_TRUE(reader.read_exact(some).has_value());
  EXPECT_EQ(reader.bytes_left(), 18900U);
  ASSERT_TRUE(reader.seek(25000).has_value());
  EXPECT_EQ(reader.bytes_left(), 0U);
  EXPECT_EQ(read_bytes(reader, 1), std::unexpected(kShortRead));
}

// The system's error reaches the caller as it is: a directory cannot be read, a pipe
// cannot be read at a position.
TEST(BufferedFileReader, ReportsTheSystemError) {
  TempDir dir;
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  UniqueFd pipe_out(pipe_ends[0]);
  UniqueFd(pipe_ends[1]).reset();  // no writer: a plain read would end at once, not wait
  struct Case {
    const char* name;
    std::function<UniqueFd()> open;
    Error expected;
    const char* description;
  };
  const Case cases[] = {
      {"directory",
       [&] { return UniqueFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); },
       Error::os(EISDIR), "Is a directory (os error 21)"},
      {"pipe", [&] { return UniqueFd(::dup(pipe_out.get())); }, Error::os(ESPIPE),
       "Illegal seek (os error 29)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UniqueFd fd = c.open();
    ASSERT_TRUE(fd.valid());
    BufferedFileReader reader(fd);
    const auto table = read_partition_table(reader);
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error(), c.expected);
    EXPECT_EQ(table.error().describe(), c.description);
  }
}

// /proc/kallsyms hands out about one page per read, wherever it is asked to start:
// short reads, which the reader must continue, into its buffer and straight into a
// large block alike.
TEST(BufferedFileReader, ContinuesShortReads) {
  constexpr const char* kPath = "/proc/kallsyms";
  const UniqueFd fd = open_read_only(kPath);
  Bytes probe(2 * BufferedFileReader::kBufferSize);
  const ssize_t one_read = fd.valid() ? ::pread(fd.get(), probe.data(), probe.size(), 0) : -1;
  if (one_read <= 0 || one_read >= static_cast<ssize_t>(BufferedFileReader::kBufferSize)) {
    GTEST_SKIP() << kPath << " is missing or does not give short reads";
  }
  // Into the buffer; the rest of it, then straight into the block; a new fill.
  const std::size_t reads[] = {250, 2 * BufferedFileReader::kBufferSize, 8000};
  Bytes expected(250 + 2 * BufferedFileReader::kBufferSize + 8000);
  std::ifstream file(kPath, std::ios::binary);
  ASSERT_TRUE(file.read(reinterpret_cast<char*>(expected.data()),
                        static_cast<std::streamsize>(expected.size())));

  BufferedFileReader reader(fd);
  Bytes got;
  for (const std::size_t length : reads) {
    Bytes piece(length);
    ASSERT_TRUE(reader.read_exact(piece).has_value()) << "reading " << length;
    got.insert(got.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(got, expected);
}

// A sparse file of 6 GiB with marks across 2 GiB and 4 GiB, where a 32-bit file offset is
// refused or wraps: each is read back exactly, and what is left of the file counted.
TEST(BufferedFileReader, ReadsPastTwoAndFourGibibytes) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  constexpr std::uint64_t kSize = 6 * kGiB;
  constexpr std::size_t kMark = 16;
  const std::uint64_t marks[] = {2 * kGiB - 8, 4 * kGiB - 8, 4 * kGiB + 3 * 8192 + 5,
                                 kSize - kMark};
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const auto path = dir.path() / "large";
  {
    // Made with the explicitly 64-bit calls, whatever off_t the build has.
    const UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_LARGEFILE | O_CLOEXEC, 0644));
    ASSERT_TRUE(out.valid());
    ASSERT_EQ(::ftruncate64(out.get(), static_cast<off64_t>(kSize)), 0) << std::strerror(errno);
    for (std::size_t i = 0; i < std::size(marks); ++i) {
      const Bytes mark = byte_pattern(kMark, static_cast<unsigned>(i + 1));
      ASSERT_EQ(::pwrite64(out.get(), mark.data(), kMark, static_cast<off64_t>(marks[i])),
                static_cast<ssize_t>(kMark));
    }
  }
  const UniqueFd fd = open_read_only(path);
  ASSERT_TRUE(fd.valid());
  BufferedFileReader reader(fd);
  EXPECT_EQ(reader.bytes_left(), kSize);
  for (std::size_t i = 0; i < std::size(marks); ++i) {
    SCOPED_TRACE(testing::Message() << "offset " << marks[i]);
    ASSERT_TRUE(reader.seek(marks[i]).has_value());
    EXPECT_EQ(read_bytes(reader, kMark), byte_pattern(kMark, static_cast<unsigned>(i + 1)));
    EXPECT_EQ(reader.bytes_left(), kSize - marks[i] - kMark);
  }
}

TEST(MemoryByteSource, ReadsLikeAFile) {
  const Bytes content = byte_pattern(1000);
  MemoryByteSource source(content);
  ASSERT_TRUE(source.seek(990).has_value());
  EXPECT_EQ(source.bytes_left(), 10U);
  EXPECT_EQ(read_bytes(source, 10), slice(content, 990, 10));
  EXPECT_EQ(source.bytes_left(), 0U);
  ASSERT_TRUE(source.seek(5000).has_value());
  EXPECT_EQ(source.bytes_left(), 0U);
  EXPECT_EQ(read_bytes(source, 0), Bytes{});
  Bytes one(1);
  EXPECT_EQ(source.read_exact(one), std::unexpected(kShortRead));
  // 4 GiB past byte 990: where a 32-bit size_t (armhf) would wrap back into the bytes.
  ASSERT_TRUE(source.seek((std::uint64_t{1} << 32) + 990).has_value());
  EXPECT_EQ(source.bytes_left(), 0U);
  EXPECT_EQ(source.read_exact(one), std::unexpected(kShortRead));
}

}  // namespace
}  // namespace kelvane
