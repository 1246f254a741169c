#include "base/base64_blocks.h"

#include <immintrin.h>

namespace tarvik::base {
namespace {

// Each symbol is classified by its two nibbles: a byte is a symbol exactly
// when the bits its low nibble selects in kLowNibbleClass and its high
// nibble selects in kHighNibbleClass have none in common. Its value is the
// byte plus kShift of its high nibble, less one for '/' (which shares its
// high nibble with '+').
__attribute__((target("avx2"))) std::size_t decodeAvx2(const char* in, std::size_t size,
                                                       char* out) {
  const __m256i low_class =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a,
                       0x1b, 0x1b, 0x1b, 0x1a, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
  const __m256i high_class =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i shift = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  // Keeps a nibble for the byte shuffles (bit 5 is ignored by them) and is
  // the slash itself.
  const __m256i slash = _mm256_set1_epi8(0x2f);
  // Four 6-bit values to one 24-bit group, then the groups' three bytes in
  // order: 12 bytes from each 128-bit lane, then both lanes' side by side.
  const __m256i pair_weights = _mm256_set1_epi32(0x01400140);
  const __m256i group_weights = _mm256_set1_epi32(0x00011000);
  const __m256i group_bytes =
      _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                       10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lane_words = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);

  std::size_t done = 0;
  while (done + 32 <= size) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), slash);
    const __m256i low = _mm256_and_si256(text, slash);
    const __m256i classes = _mm256_and_si256(_mm256_shuffle_epi8(low_class, low),
                                             _mm256_shuffle_epi8(high_class, high));
    if (!_mm256_testz_si256(classes, classes)) break;
    const __m256i is_slash = _mm256_cmpeq_epi8(text, slash);
    const __m256i values =
        _mm256_add_epi8(text, _mm256_shuffle_epi8(shift, _mm256_add_epi8(is_slash, high)));
    const __m256i pairs = _mm256_maddubs_epi16(values, pair_weights);
    const __m256i groups = _mm256_madd_epi16(pairs, group_weights);
    const __m256i bytes =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, group_bytes), lane_words);
    char* dst = out + done / 32 * 24;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 16), _mm256_extracti128_si256(bytes, 1));
    done += 32;
  }
  return done;
}

}  // namespace

std::size_t decodeBase64Blocks(const char* in, std::size_t size, char* out) {
  static const bool wide = __builtin_cpu_supports("avx2");
  return wide ? decodeAvx2(in, size, out) : 0;
}

}  // namespace tarvik::base
