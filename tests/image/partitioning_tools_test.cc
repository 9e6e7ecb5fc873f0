// Images made by real partitioning tools, read back and compared with what the tools
// themselves report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "image/byte_source.h"
#include "image/partition_table.h"
#include "image/pi_layout.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sizes.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing_support::kMiB;
using testing_support::open_read_only;
using testing_support::TempDir;

// The tool's full path: searched on PATH and in the sbin folders, which a plain
// user's PATH may lack.
std::string find_tool(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin";
  std::stringstream list(dirs);
  for (std::string dir; std::getline(list, dir, ':');) {
    const fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
  }
  return {};
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Runs a shell command; its standard output, or nothing when it failed.
std::optional<std::string> run(const std::string& command) {
  const testing_support::ProcessResult result = testing_support::run_shell(command);
  if (result.status != 0) {
    ADD_FAILURE() << command << ": " << result.err;
    return std::nullopt;
  }
  return result.out;
}

// The partitions of `sfdisk --json`, each as its lines between braces.
std::vector<std::string> json_partitions(const std::string& json) {
  std::vector<std::string> found;
  const std::regex object(R"(\{\s*"node"[^}]*\})");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), object);
       it != std::sregex_iterator(); ++it) {
    found.push_back(it->str());
  }
  return found;
}

std::string json_field(const std::string& object, const std::string& key) {
  std::smatch match;
  const std::regex field("\"" + key + R"(":\s*"?([^",\s]*))");
  return std::regex_search(object, match, field) ? match[1].str() : std::string();
}

// "C12A7328-F81F-11D2-..." as stored on disk: the first three groups little-endian.
std::array<std::uint8_t, 16> guid_bytes(const std::string& text) {
  std::string hex;
  for (const char c : text) {
    if (c != '-') hex += c;
  }
  std::array<std::uint8_t, 16> in{};
  for (std::size_t i = 0; i < 16 && 2 * i + 1 < hex.size(); ++i) {
    in[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  constexpr std::size_t kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 16; ++i) {
    out[i] = in[kOrder[i]];
  }
  return out;
}

Result<std::vector<PartitionEntry>> read_file(const fs::path& path) {
  const UniqueFd fd = open_read_only(path);
  if (!fd.valid()) {
    return std::unexpected(Error::os(errno));
  }
  BufferedFileReader reader(fd);
  return read_partition_table(reader);
}

class PartitioningToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sfdisk_ = find_tool("sfdisk");
    if (sfdisk_.empty()) {
      GTEST_SKIP() << "sfdisk (Debian package fdisk) is not installed";
    }
    ASSERT_FALSE(dir_.path().empty());
    image_ = dir_.path() / "disk.img";
    fs::resize_file(dir_.write("disk.img", {}), 64 * kMiB);  // sparse
  }

  std::vector<std::string> sfdisk_partitions() {
    const auto json = run(sfdisk_ + " --json " + quoted(image_));
    return json ? json_partitions(*json) : std::vector<std::string>{};
  }

  // The table read from the image beside sfdisk's report of it: two partitions each, at
  // the same places, in the same order; `same_kind` compares what the table's kind adds
  // (an entry and sfdisk's object for it).
  template <typename Compare>
  void expect_as_sfdisk_reports(Compare same_kind) {
    const auto table = read_file(image_);
    ASSERT_TRUE(table.has_value()) << table.error().describe();
    const auto expected = sfdisk_partitions();
    ASSERT_EQ(table->size(), 2U);
    ASSERT_EQ(expected.size(), 2U);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(expected[i]);
      const PartitionEntry& entry = (*table)[i];
      EXPECT_EQ(entry.index, i);
      EXPECT_EQ(entry.start, std::stoull(json_field(expected[i], "start")) * 512);
      EXPECT_EQ(entry.length, std::stoull(json_field(expected[i], "size")) * 512);
      same_kind(entry, expected[i]);
    }
  }

  TempDir dir_;
  fs::path image_;
  std::string sfdisk_;
};

TEST_F(PartitioningToolsTest, PiImageFromSfdisk) {
  std::ofstream(dir_.path() / "layout") << "label: dos\n"
                                           "start=8192, size=65536, type=c, bootable\n"
                                           "start=73728, type=83\n";
  ASSERT_TRUE(run(sfdisk_ + " --quiet " + quoted(image_) + " < " + quoted(dir_.path() / "layout")));

  expect_as_sfdisk_reports([](const PartitionEntry& entry, const std::string& reported) {
    const Mbr* mbr = std::get_if<Mbr>(&entry.kind);
    ASSERT_NE(mbr, nullptr);
    EXPECT_EQ(mbr->type_code, std::stoul(json_field(reported, "type"), nullptr, 16));
    EXPECT_EQ(mbr->bootable, json_field(reported, "bootable") == "true");
  });
  const auto table = read_file(image_);
  ASSERT_TRUE(table.has_value());
  const auto layout = check_pi_layout(*table);
  ASSERT_TRUE(layout.has_value()) << "layout test " << static_cast<int>(layout.error().failed);
  EXPECT_EQ(layout->boot.start, 8192U * 512);
}

TEST_F(PartitioningToolsTest, GptFromSgdisk) {
  const std::string sgdisk = find_tool("sgdisk");
  if (sgdisk.empty()) {
    GTEST_SKIP() << "sgdisk (Debian package gdisk) is not installed";
  }
  ASSERT_TRUE(run(sgdisk + " -n 1:2048:+8M -t 1:ef00 -c 1:boot -n 2:0:0 -t 2:8300 -c 2:root " +
                  quoted(image_) + " >/dev/null 2>&1"));

  expect_as_sfdisk_reports([](const PartitionEntry& entry, const std::string& reported) {
    const Gpt* gpt = std::get_if<Gpt>(&entry.kind);
    ASSERT_NE(gpt, nullptr);
    EXPECT_EQ(gpt->name, json_field(reported, "name"));
    EXPECT_EQ(gpt->type_guid, guid_bytes(json_field(reported, "type")));
    EXPECT_EQ(gpt->partition_guid, guid_bytes(json_field(reported, "uuid")));
  });
  const auto table = read_file(image_);
  ASSERT_TRUE(table.has_value());
  const auto layout = check_pi_layout(*table);
  ASSERT_FALSE(layout.has_value());
  EXPECT_EQ(layout.error().failed, LayoutTest::first_is_mbr);

  // One changed byte in the first entry's name, inside the entry array at byte 1024.
  {
    std::fstream file(image_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(1024 + 56);
    file.put('B');
  }
  EXPECT_EQ(read_file(image_), std::unexpected(Error::invalid_data("table crc invalid")));
}

}  // namespace
}  // namespace kelvane
