#include "image/crc32.h"

#include <gtest/gtest.h>
#if defined(__aarch64__)
#include <sys/auxv.h>
#endif

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {
namespace {

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One bit at a time, straight from the definition.
std::uint32_t bitwise_crc32(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const std::uint8_t b : data) {
    crc ^= b;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
  }
  return ~crc;
}

TEST(Crc32, KnownValues) {
  EXPECT_EQ(crc32({}), 0U);
  EXPECT_EQ(crc32(bytes("123456789")), 0xCBF43926U);
  EXPECT_EQ(crc32(bytes("The quick brown fox jumps over the lazy dog")), 0x414FA339U);
}

// The ways this processor has: the tables, and its own where it has one. crc32 computes in
// the way crc32_method() names; the tests below run each of them.
std::vector<Crc32Method> methods_here() {
  if (crc32_method() == Crc32Method::tables) {
    return {Crc32Method::tables};
  }
  return {Crc32Method::tables, crc32_method()};
}

std::string name_of(Crc32Method method) {
  switch (method) {
    case Crc32Method::tables:
      return "tables";
    case Crc32Method::carry_less_multiplication:
      return "carry-less multiplication";
    case Crc32Method::crc_instructions:
      return "CRC32 instructions";
  }
  return "?";
}

// The tests run the processor's way only if crc32_method() names it where the processor has
// it, here and under an emulator alike: asked of the processor here in another way.
TEST(Crc32, TakesTheProcessorsWayWhereItHasOne) {
#if defined(__x86_64__)
  const Crc32Method expected = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")
                                   ? Crc32Method::carry_less_multiplication
                                   : Crc32Method::tables;
#elif defined(__aarch64__)
  const Crc32Method expected = (::getauxval(AT_HWCAP) & HWCAP_CRC32) != 0
                                   ? Crc32Method::crc_instructions
                                   : Crc32Method::tables;
#else
  const Crc32Method expected = Crc32Method::tables;
#endif
  EXPECT_EQ(crc32_method(), expected);
  RecordProperty("crc32_method", name_of(crc32_method()));
}

std::vector<std::uint8_t> random_bytes(std::size_t size, std::mt19937& random) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; i += 4) {
    const std::uint32_t word = random();
    for (std::size_t k = 0; k < 4 && i + k < size; ++k) {
      data[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
  }
  return data;
}

// Every length from every start in a lane, against the definition: the tables, and the
// processor's way, whose wide steps (eight bytes; on x86-64 the 64-byte and 16-byte folding
// steps past 64 bytes; on arm64 the CRC32 instructions) and byte tail must agree however an
// input splits into them and wherever it starts in memory.
TEST(Crc32, MatchesTheBitwiseDefinitionAtEveryLengthAndStart) {
  std::mt19937 random(2024);
  std::vector<std::uint8_t> counting(160);
  for (std::size_t i = 0; i < counting.size(); ++i) {
    counting[i] = static_cast<std::uint8_t>(i * 151 + 7);
  }
  struct Sweep {
    const char* name;
    std::vector<std::uint8_t> data;
    std::size_t starts;  // every start below this; every length that fits from there
  };
  const Sweep sweeps[] = {
      {"around the eight-byte steps", counting, 8},
      {"up to 1 KiB within a 16-byte lane", random_bytes(1024 + 16, random), 16},
  };
  for (const Crc32Method method : methods_here()) {
    SCOPED_TRACE(name_of(method));
    for (const Sweep& sweep : sweeps) {
      SCOPED_TRACE(sweep.name);
      for (std::size_t offset = 0; offset < sweep.starts; ++offset) {
        for (std::size_t length = 0; offset + length <= sweep.data.size(); ++length) {
          const auto piece = std::span(sweep.data).subspan(offset, length);
          ASSERT_EQ(crc32_with(method, piece), bitwise_crc32(piece))
              << "offset " << offset << " length " << length;
        }
      }
    }
  }
}

// An input taken in two pieces, split anywhere (inside the eight-byte steps, the folding
// lanes or the byte tail), gives the CRC of the whole, and so does one split into many.
TEST(Crc32, ContinuesOverAnInputTakenInPieces) {
  std::mt19937 random(19);
  const auto data = random_bytes(600, random);
  const std::uint32_t whole = bitwise_crc32(data);
  const auto all = std::span<const std::uint8_t>(data);
  for (const Crc32Method method : methods_here()) {
    SCOPED_TRACE(name_of(method));
    for (std::size_t split = 0; split <= data.size(); ++split) {
      ASSERT_EQ(crc32_with(method, all.subspan(split), crc32_with(method, all.first(split))), whole)
          << "split at " << split;
    }
    std::uint32_t crc = 0;
    for (std::size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 2 + 1) {
      crc = crc32_with(method, all.subspan(at, std::min(piece, data.size() - at)), crc);
    }
    EXPECT_EQ(crc, whole);
  }
  // crc32 itself, in the processor's way.
  EXPECT_EQ(crc32(all.subspan(300), crc32(all.first(300))), whole);
}

// Long runs of the four lanes, from random starts, up to the size of the largest
// GPT entry array and beyond.
TEST(Crc32, FoldingAgreesWithTheTablesOnLargeInputs) {
  std::mt19937 random(7);
  const auto data = random_bytes(65535 * 128 + 4096, random);
  const std::size_t lengths[] = {4096 + 17, (1 << 20) + 5, 65535 * 128};
  for (const std::size_t length : lengths) {
    for (int round = 0; round < 2; ++round) {
      const std::size_t offset = random() % (data.size() - length + 1);
      const auto piece = std::span(data).subspan(offset, length);
      ASSERT_EQ(crc32_with(crc32_method(), piece), crc32_with(Crc32Method::tables, piece))
          << "offset " << offset << " length " << length;
    }
  }
}

}  // namespace
}  // namespace kelvane
