// Finding the next control byte that matters in a run of text: the local emulation's parser
// looks for the bytes that end plain text, its screen for the ones the screen unit acts on.
// Both scan the same way, sixteen bytes at a look where the processor has SSE2.
#pragma once

#include <cstdint>
#include <initializer_list>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ansi_scan {

// The controls (bytes below 32) of a mask: bit c stands for byte c.
constexpr uint32_t Mask(std::initializer_list<int> controls) {
    uint32_t m = 0;
    for (int c : controls) m |= 1u << c;
    return m;
}

template <uint32_t kMask>
inline bool Stops(uint8_t c) {
    return c < 32 && ((kMask >> c) & 1u);
}

// The first byte from p on that is one of kMask's controls, or end.
template <uint32_t kMask>
inline const uint8_t* Next(const uint8_t* p, const uint8_t* end) {
#if defined(__SSE2__)
    // Sixteen bytes at a look, while none of them is a control at all.
    const __m128i last_control = _mm_set1_epi8(31);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control);
        if (_mm_movemask_epi8(control) != 0) break;
        p += 16;
    }
#endif
    while (p < end && !Stops<kMask>(*p)) ++p;
    return p;
}

}  // namespace ansi_scan
