#include "image/crc32.h"

#include <array>
#include <cstddef>
#include <span>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_acle.h>
#include <sys/auxv.h>  // getauxval, and HWCAP_CRC32 with it
#endif

#include "base/bytes.h"

namespace kelvane {
namespace {

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

// tables[0] is the classic byte table; tables[k][b] is the CRC of byte b followed by
// k zero bytes, which lets eight input bytes be folded in with eight lookups.
constexpr Tables make_tables() {
  Tables tables{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t crc = b;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ ((crc & 1U) != 0 ? 0xEDB88320U : 0U);
    }
    tables[0][b] = crc;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t b = 0; b < 256; ++b) {
      const std::uint32_t previous = tables[k - 1][b];
      tables[k][b] = (previous >> 8) ^ tables[0][previous & 0xFFU];
    }
  }
  return tables;
}

constexpr Tables kTables = make_tables();

// Runs the register `crc` (not complemented) over `count` bytes.
std::uint32_t table_update(std::uint32_t crc, const std::uint8_t* p, std::size_t count) {
  for (; count >= 8; count -= 8, p += 8) {
    const std::span<const std::uint8_t> block(p, 8);
    const std::uint32_t low = le32(block, 0) ^ crc;
    const std::uint32_t high = le32(block, 4);
    crc = kTables[7][low & 0xFFU] ^ kTables[6][(low >> 8) & 0xFFU] ^
          kTables[5][(low >> 16) & 0xFFU] ^ kTables[4][low >> 24] ^ kTables[3][high & 0xFFU] ^
          kTables[2][(high >> 8) & 0xFFU] ^ kTables[1][(high >> 16) & 0xFFU] ^
          kTables[0][high >> 24];
  }
  for (; count > 0; --count, ++p) {
    crc = (crc >> 8) ^ kTables[0][(crc ^ *p) & 0xFFU];
  }
  return crc;
}

#if defined(__x86_64__)

// Folding with carry-less multiplication (Gopal et al., "Fast CRC Computation for
// Generic Polynomials Using PCLMULQDQ Instruction", Intel 2009), in the bit-reflected
// domain. Four 128-bit lanes each take 16 bytes per step; at the end they are folded
// into one, reduced to 64 bits and then by Barrett reduction to the 32-bit register.
// Each constant is x^n mod P for the n named, bit-reflected and shifted left by one.
constexpr std::size_t kFoldBlock = 64;  // bytes per step of the four lanes
constexpr std::size_t kLane = 16;
alignas(16) constexpr std::uint64_t kFold4[2] = {0x154442BD4, 0x1C6E41596};  // n = 512±32
alignas(16) constexpr std::uint64_t kFold1[2] = {0x1751997D0, 0x0CCAA009E};  // n = 128±32
constexpr std::uint64_t kFold64 = 0x163CD6124;                               // n = 64
// The reflected x^64 div P (33 bits) and the reflected P itself.
alignas(16) constexpr std::uint64_t kBarrett[2] = {0x1DB710641, 0x1F7011641};

__attribute__((target("pclmul,sse4.1"))) __m128i fold(__m128i lane, __m128i k, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(lane, k, 0x00);
  const __m128i high = _mm_clmulepi64_si128(lane, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

__attribute__((target("pclmul,sse4.1"))) __m128i load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Runs the register `crc` over `count` bytes: at least kFoldBlock, a multiple of kLane.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t fold_update(std::uint32_t crc,
                                                                   const std::uint8_t* p,
                                                                   std::size_t count) {
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x1 = load(p + 16);
  __m128i x2 = load(p + 32);
  __m128i x3 = load(p + 48);
  p += kFoldBlock;
  count -= kFoldBlock;

  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold4));
  for (; count >= kFoldBlock; count -= kFoldBlock, p += kFoldBlock) {
    x0 = fold(x0, k, load(p));
    x1 = fold(x1, k, load(p + 16));
    x2 = fold(x2, k, load(p + 32));
    x3 = fold(x3, k, load(p + 48));
  }

  k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold1));
  x0 = fold(x0, k, x1);
  x0 = fold(x0, k, x2);
  x0 = fold(x0, k, x3);
  for (; count >= kLane; count -= kLane, p += kLane) {
    x0 = fold(x0, k, load(p));
  }

  // 128 bits to 64: the low half times x^(128-32) onto the high half, then the low 32
  // bits of that times x^64 onto the rest.
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
  x0 = _mm_xor_si128(_mm_srli_si128(x0, 8), _mm_clmulepi64_si128(x0, k, 0x10));
  const __m128i k64 = _mm_cvtsi64_si128(static_cast<long long>(kFold64));
  x0 = _mm_xor_si128(_mm_srli_si128(x0, 4),
                     _mm_clmulepi64_si128(_mm_and_si128(x0, low32), k64, 0x00));

  // Barrett reduction to 32 bits.
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(kBarrett));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x0, low32), k, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), k, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x0, t), 1));
}

// Asked of the processor itself, once, and only when a CRC is computed: __builtin_cpu_supports
// would make every run, the many that read no GPT, ask it at start.
bool can_fold() {
  static const bool can = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_PCLMUL) != 0 &&
           (ecx & bit_SSE4_1) != 0;
  }();
  return can;
}

#elif defined(__aarch64__)

// The Armv8 CRC32 instructions compute exactly this CRC (CRC32X eight bytes, CRC32B one,
// on the register as it stands, without the complements). They are optional before
// Armv8.1: the Pi 3, 4 and 5 have them, and the kernel says so in the auxiliary vector.
constexpr std::size_t kWord = 8;

__attribute__((target("+crc"))) std::uint32_t crc_instructions_update(std::uint32_t crc,
                                                                      const std::uint8_t* p,
                                                                      std::size_t count) {
  // Bytes one at a time up to an eight-byte boundary, whole words, the bytes left.
  for (; count > 0 && reinterpret_cast<std::uintptr_t>(p) % kWord != 0; --count, ++p) {
    crc = __crc32b(crc, *p);
  }
  for (; count >= kWord; count -= kWord, p += kWord) {
    std::uint64_t word;
    __builtin_memcpy(&word, p, kWord);  // aligned by now; little-endian as the CRC wants
    crc = __crc32d(crc, word);
  }
  for (; count > 0; --count, ++p) {
    crc = __crc32b(crc, *p);
  }
  return crc;
}

// Asked once: the answer cannot change while the process runs.
bool has_crc_instructions() {
  static const bool has = (::getauxval(AT_HWCAP) & HWCAP_CRC32) != 0;
  return has;
}

#endif

}  // namespace

Crc32Method crc32_method() {
#if defined(__x86_64__)
  return can_fold() ? Crc32Method::carry_less_multiplication : Crc32Method::tables;
#elif defined(__aarch64__)
  return has_crc_instructions() ? Crc32Method::crc_instructions : Crc32Method::tables;
#else
  return Crc32Method::tables;
#endif
}

std::uint32_t crc32_with(Crc32Method method, std::span<const std::uint8_t> bytes,
                         std::uint32_t previous) {
  // The register holds the complement of the CRC so far: 0xFFFFFFFF for no bytes.
  std::uint32_t crc = ~previous;
  const std::uint8_t* p = bytes.data();
  std::size_t count = bytes.size();
  // Only the processor's own way besides the tables: another would stop at an instruction
  // the processor lacks.
  if (method != Crc32Method::tables && method == crc32_method()) {
#if defined(__x86_64__)
    if (count >= kFoldBlock) {
      const std::size_t folded = count & ~(kLane - 1);
      crc = fold_update(crc, p, folded);
      p += folded;
      count -= folded;
    }
#elif defined(__aarch64__)
    return ~crc_instructions_update(crc, p, count);
#endif
  }
  return ~table_update(crc, p, count);
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t previous) {
  return crc32_with(crc32_method(), bytes, previous);
}

}  // namespace kelvane
