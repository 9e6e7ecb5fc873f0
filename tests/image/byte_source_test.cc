#include "image/byte_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "image/partition_table.h"
#include "test_files.h"

namespace kelvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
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

  const Bytes content_ = pattern(20000);
  TempDir dir_;
  UniqueFd fd_;
};

// One reader through a sequence that uses its buffer every way: in-buffer seeks back
// and forth, a read across the buffer's end, a read larger than the buffer, and
// reads at and beyond the end of the file.
TEST_F(BufferedFileReaderTest, SeeksAndReadsAnywhere) {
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
  BufferedFileReader reader(fd_.get());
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
    const auto begin = content_.begin() + static_cast<std::ptrdiff_t>(step.offset);
    EXPECT_EQ(got, Bytes(begin, begin + static_cast<std::ptrdiff_t>(step.length)));
  }
}

TEST_F(BufferedFileReaderTest, FillsItsBufferOnceAndSeeksInsideWithoutTheSystem) {
  BufferedFileReader reader(fd_.get());
  Bytes sector(512);
  ASSERT_TRUE(reader.seek(0).has_value());
  ASSERT_TRUE(reader.read_exact(sector).has_value());
  EXPECT_EQ(descriptor_offset(fd_), 8192);  // the first read filled the whole buffer

  // Move the descriptor behind the reader's back: a seek inside the buffered bytes
  // must neither notice nor move it.
  ASSERT_EQ(::lseek(fd_.get(), 5000, SEEK_SET), 5000);
  ASSERT_TRUE(reader.seek(4096).has_value());
  ASSERT_TRUE(reader.read_exact(sector).has_value());
  EXPECT_EQ(sector, Bytes(content_.begin() + 4096, content_.begin() + 4608));
  EXPECT_EQ(descriptor_offset(fd_), 5000);
}

TEST_F(BufferedFileReaderTest, KnowsWhatIsLeftOfARegularFile) {
  BufferedFileReader reader(fd_.get());
  EXPECT_EQ(reader.bytes_left(), std::nullopt);  // no seek yet: position unknown
  ASSERT_TRUE(reader.seek(1000).has_value());
  EXPECT_EQ(reader.bytes_left(), 19000U);
  Bytes some(100);
  ASSERT_TRUE(reader.read_exact(some).has_value());
  EXPECT_EQ(reader.bytes_left(), 18900U);
  ASSERT_TRUE(reader.seek(25000).has_value());
  EXPECT_EQ(reader.bytes_left(), 0U);
  EXPECT_EQ(read_exact_vector(reader, 1), std::unexpected(kShortRead));
}

TEST(BufferedFileReader, ReportsTheSystemError) {
  TempDir dir;
  UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  BufferedFileReader reader(fd.get());
  const auto table = read_partition_table(reader);
  ASSERT_FALSE(table.has_value());
  EXPECT_EQ(table.error(), Error::os(EISDIR));
  EXPECT_EQ(table.error().describe(), "Is a directory (os error 21)");
}

// A packet socket hands out one packet per read: short reads, which the reader
// must continue, into its buffer and straight into a large block alike.
TEST(BufferedFileReader, ContinuesShortReads) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  const Bytes content = pattern(100 * 3 + 3000 * 4);
  std::size_t sent = 0;
  for (const std::size_t piece : {100, 100, 100, 3000, 3000, 3000, 3000}) {
    ASSERT_EQ(::write(theirs.get(), content.data() + sent, piece), static_cast<ssize_t>(piece));
    sent += piece;
  }
  theirs.reset();

  BufferedFileReader reader(ours.get());
  Bytes small(250);  // three packets into the buffer, 50 bytes left there
  ASSERT_TRUE(reader.read_exact(small).has_value());
  Bytes large(50 + 12000);  // the rest of the buffer, then four packets directly
  ASSERT_TRUE(reader.read_exact(large).has_value());
  small.insert(small.end(), large.begin(), large.end());
  EXPECT_EQ(small, content);
  Bytes more(1);
  EXPECT_EQ(reader.read_exact(more), std::unexpected(kShortRead));
}

TEST(ReadExactVector, ReadsInPiecesWhenTheSizeIsUnknown) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  const Bytes content = pattern(100000);
  ASSERT_EQ(::write(theirs.get(), content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  theirs.reset();

  BufferedFileReader reader(ours.get());
  EXPECT_EQ(reader.bytes_left(), std::nullopt);
  // More than the first piece: taken in two, as one block.
  EXPECT_EQ(read_exact_vector(reader, 90000), Bytes(content.begin(), content.begin() + 90000));
  EXPECT_EQ(read_exact_vector(reader, 20000), std::unexpected(kShortRead));
}

TEST(MemoryByteSource, ReadsLikeAFile) {
  const Bytes content = pattern(1000);
  MemoryByteSource source(content);
  ASSERT_TRUE(source.seek(990).has_value());
  EXPECT_EQ(source.bytes_left(), 10U);
  EXPECT_EQ(read_exact_vector(source, 10), Bytes(content.end() - 10, content.end()));
  EXPECT_EQ(source.bytes_left(), 0U);
  ASSERT_TRUE(source.seek(5000).has_value());
  EXPECT_EQ(source.bytes_left(), 0U);
  EXPECT_EQ(read_exact_vector(source, 0), Bytes{});
  Bytes one(1);
  EXPECT_EQ(source.read_exact(one), std::unexpected(kShortRead));
}

}  // namespace
}  // namespace kelvane
