// The first step of llm_postprocess: the code fences, line breaks and spaces
// taken out of a model's answer in one pass.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdint.h>
#include <string.h>

#include <utility>

#include "cpu.hpp"
#include "ref.hpp"
#include "text.hpp"

#if VESK_X86_64
#include <immintrin.h>
#endif

namespace {

using vesk::Ref;

// One pass that gives the result of
//   s.replace("```json", "").replace("```", "").replace("\n", "").replace(" ", "")
// The first two passes only touch backticks: "```json" is always the last
// three backticks of a run followed by "json" (the pattern cannot overlap
// itself), and removing it joins what was before with what follows, so the
// backticks left of a run of the first pass's result number its length
// modulo three. The last two passes drop single characters, which can join
// backticks again but no fence pass follows.
//
// Every character dropped is ASCII, so the OR of the text's characters
// ("bits") tells the result's widest character class as well.

// The run of backticks that starts at in[i], with every "```json" that ends
// a stretch of three or more of them (the run goes on after one): writes the
// backticks it keeps to out[*o...] and returns the index of the first
// character after it. It reads nothing at or past n.
template <typename C>
inline Py_ssize_t fence_run(const C *in, Py_ssize_t n, Py_ssize_t i, C *out, Py_ssize_t *o) {
    Py_ssize_t pending = 0;  // backticks of the run in the first pass's result
    for (;;) {
        Py_ssize_t j = i + 1;
        while (j < n && in[j] == '`') j++;
        pending += j - i;
        if (j - i < 3 || n - j < 4 || in[j] != 'j' || in[j + 1] != 's' || in[j + 2] != 'o' ||
            in[j + 3] != 'n') {
            i = j;  // the run ends at a character that is no backtick
            break;
        }
        pending -= 3;  // "```json" removed
        i = j + 4;
        if (i == n || in[i] != '`') break;
    }
    Py_ssize_t w = *o;
    for (Py_ssize_t k = pending % 3; k > 0; k--) out[w++] = '`';
    *o = w;
    return i;
}

// Writes the kept characters of in[i:] to out[o...] (o <= i) and returns the
// new end of out; ORs the characters outside runs of backticks into *bits
// (the rest is ASCII). The output never gets ahead of the input.
template <typename C>
inline Py_ssize_t clean_scalar(const C *in, Py_ssize_t n, Py_ssize_t i, C *out, Py_ssize_t o,
                               Py_UCS4 *bits) {
    Py_UCS4 acc = 0;
    while (i < n) {
        C c = in[i];
        if (c == '`') {
            i = fence_run(in, n, i, out, &o);
            continue;
        }
        // Dropping " " and "\n" without a branch.
        acc |= c;
        out[o] = c;
        o += (c != ' ') & (c != '\n');
        i++;
    }
    *bits |= acc;
    return o;
}

template <typename C>
inline Py_ssize_t first_removable_scalar(const C *in, Py_ssize_t i, Py_ssize_t n, Py_UCS4 *bits) {
    Py_UCS4 acc = 0;
    for (; i < n; i++) {
        C c = in[i];
        if (c == '`' || c == ' ' || c == '\n') break;
        acc |= c;
    }
    *bits |= acc;
    return i;
}

// The units an output buffer has past the input's length, for the stores of
// the vector paths (at most a block past the output's end).
constexpr Py_ssize_t kCleanPad = 32;

#if VESK_X86_64

// The vector paths work on blocks of 16 code units (one to four 128-bit
// registers) or, with AVX2, of 32. A block without a backtick only loses its
// spaces and line feeds: its kept units are moved to the front and stored
// whole, and the output goes on by their number. In a block with a backtick
// the units before it are stored so, then fence_run takes the run, wherever
// it ends, and the next block starts after it. Each store (of a register, or
// of half of one for bytes) starts at the output's end, which is never ahead
// of the input, and spans at most a block: stores stay inside a buffer of the
// input's length and kCleanPad units more, and what they write past the kept
// units is overwritten or cut off later. The last units, short of a block,
// are read from a copy padded with NULs, which are not kept.

// Shuffle controls for pshufb that move the kept units of a register to its
// front: entry m lists, in order, the bytes of the units whose bit is set in
// m; count[m] is their number.
struct CompactTables {
    uint8_t bytes[256][8];     // 8 one-byte units: the low half of a register
    uint8_t bytes_hi[256][8];  // the same for the high half
    uint8_t shorts[256][16];   // 8 two-byte units
    uint8_t words[16][16];     // 4 four-byte units
    uint8_t count[256];

    constexpr CompactTables() : bytes(), bytes_hi(), shorts(), words(), count() {
        for (int m = 0; m < 256; m++) {
            int k = 0;
            for (int u = 0; u < 8; u++) {
                if ((m >> u & 1) == 0) continue;
                bytes[m][k] = static_cast<uint8_t>(u);
                bytes_hi[m][k] = static_cast<uint8_t>(8 + u);
                shorts[m][2 * k] = static_cast<uint8_t>(2 * u);
                shorts[m][2 * k + 1] = static_cast<uint8_t>(2 * u + 1);
                for (int b = 0; m < 16 && b < 4; b++) {
                    words[m][4 * k + b] = static_cast<uint8_t>(4 * u + b);
                }
                k++;
            }
            count[m] = static_cast<uint8_t>(k);
        }
    }
};

constexpr CompactTables kCompact{};

template <typename C>
inline __m128i splat(int c) {
    if constexpr (sizeof(C) == 1) return _mm_set1_epi8(static_cast<char>(c));
    else if constexpr (sizeof(C) == 2) return _mm_set1_epi16(static_cast<short>(c));
    else return _mm_set1_epi32(c);
}

template <typename C>
inline __m128i equal(__m128i a, __m128i b) {
    if constexpr (sizeof(C) == 1) return _mm_cmpeq_epi8(a, b);
    else if constexpr (sizeof(C) == 2) return _mm_cmpeq_epi16(a, b);
    else return _mm_cmpeq_epi32(a, b);
}

// One bit a unit for the 16 units of sizeof(C) registers of lane masks (all
// ones or zero): saturating packs keep a mask a mask.
template <typename C>
inline unsigned unit_bits16(const __m128i *m) {
    if constexpr (sizeof(C) == 1) {
        return static_cast<unsigned>(_mm_movemask_epi8(m[0]));
    } else if constexpr (sizeof(C) == 2) {
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(m[0], m[1])));
    } else {
        return static_cast<unsigned>(_mm_movemask_epi8(
            _mm_packs_epi16(_mm_packs_epi32(m[0], m[1]), _mm_packs_epi32(m[2], m[3]))));
    }
}

// The OR of the units of a register.
template <typename C>
inline Py_UCS4 or_units(__m128i v) {
    v = _mm_or_si128(v, _mm_srli_si128(v, 8));
    v = _mm_or_si128(v, _mm_srli_si128(v, 4));
    uint32_t x = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
    if constexpr (sizeof(C) == 1) return (x | x >> 8 | x >> 16 | x >> 24) & 0xff;
    else if constexpr (sizeof(C) == 2) return (x | x >> 16) & 0xffff;
    else return x;
}

// The backticks and the dropped units of a 16-unit block, one bit a unit,
// with the block ORed into *acc.
struct BlockBits {
    unsigned ticks, drops;
};

template <typename C>
inline BlockBits block_bits16(const __m128i *r, __m128i *acc) {
    constexpr int kRegs = sizeof(C);
    const __m128i tick = splat<C>('`'), space = splat<C>(' '), lf = splat<C>('\n');
    __m128i t[kRegs], d[kRegs];
#pragma GCC unroll 4
    for (int k = 0; k < kRegs; k++) {
        *acc = _mm_or_si128(*acc, r[k]);
        t[k] = equal<C>(r[k], tick);
        d[k] = _mm_or_si128(equal<C>(r[k], space), equal<C>(r[k], lf));
    }
    return {unit_bits16<C>(t), unit_bits16<C>(d)};
}

template <typename C>
inline void load16(const C *p, __m128i *r) {
#pragma GCC unroll 4
    for (size_t k = 0; k < sizeof(C); k++) {
        r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p) + k);
    }
}

// The first backtick, space or line feed of in[0:n], 64 bytes a step.
template <typename C>
inline Py_ssize_t first_removable_sse2(const C *in, Py_ssize_t n, Py_UCS4 *bits) {
    constexpr Py_ssize_t kUnits = 64 / sizeof(C);
    const __m128i tick = splat<C>('`'), space = splat<C>(' '), lf = splat<C>('\n');
    __m128i acc = _mm_setzero_si128();
    Py_ssize_t i = 0;
    for (; n - i >= kUnits; i += kUnits) {
        const __m128i *p = reinterpret_cast<const __m128i *>(in + i);
        __m128i hit[4];
#pragma GCC unroll 4
        for (int k = 0; k < 4; k++) {
            __m128i v = _mm_loadu_si128(p + k);
            acc = _mm_or_si128(acc, v);
            hit[k] = _mm_or_si128(_mm_or_si128(equal<C>(v, tick), equal<C>(v, space)),
                                  equal<C>(v, lf));
        }
        __m128i any = _mm_or_si128(_mm_or_si128(hit[0], hit[1]), _mm_or_si128(hit[2], hit[3]));
        if (_mm_movemask_epi8(any) == 0) continue;
        uint64_t at = 0;  // one bit a byte of the 64
#pragma GCC unroll 4
        for (int k = 0; k < 4; k++) {
            uint64_t m = static_cast<unsigned>(_mm_movemask_epi8(hit[k]));
            at |= m << (16 * k);
        }
        *bits |= or_units<C>(acc);
        return i + static_cast<Py_ssize_t>(__builtin_ctzll(at) / sizeof(C));
    }
    *bits |= or_units<C>(acc);
    return first_removable_scalar(in, i, n, bits);
}

// The baseline has no variable shuffle: a block with units to drop is
// copied a unit at a time, the output going on by the kept ones.
template <typename C>
inline Py_ssize_t compact16_sse2(const __m128i *r, const C *src, unsigned keep, C *out,
                                 Py_ssize_t o) {
    if (keep == 0xffff) {
#pragma GCC unroll 4
        for (size_t k = 0; k < sizeof(C); k++) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o) + k, r[k]);
        }
        return o + 16;
    }
#pragma GCC unroll 16
    for (int u = 0; u < 16; u++) {
        out[o] = src[u];
        o += keep >> u & 1;
    }
    return o;
}

// The shuffle control of a register of bytes whose halves keep the units of
// the masks lo and hi.
inline __m128i half_controls(unsigned lo, unsigned hi) {
    return _mm_unpacklo_epi64(
        _mm_loadl_epi64(reinterpret_cast<const __m128i *>(kCompact.bytes[lo])),
        _mm_loadl_epi64(reinterpret_cast<const __m128i *>(kCompact.bytes_hi[hi])));
}

// The kept units of one register (16 / sizeof(C) units, one bit of `keep`
// each) stored at out[o...]; returns the new end.
template <typename C>
__attribute__((target("ssse3"))) inline Py_ssize_t compact_reg(__m128i v, unsigned keep, C *out,
                                                               Py_ssize_t o) {
    if constexpr (sizeof(C) == 1) {
        // Each half compacted within itself; the halves stored one after the
        // other.
        unsigned lo = keep & 0xff, hi = keep >> 8;
        v = _mm_shuffle_epi8(v, half_controls(lo, hi));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + o), v);
        o += kCompact.count[lo];
        _mm_storeh_pi(reinterpret_cast<__m64 *>(out + o), _mm_castsi128_ps(v));
        return o + kCompact.count[hi];
    } else {
        const uint8_t *ctrl;
        if constexpr (sizeof(C) == 2) ctrl = kCompact.shorts[keep];
        else ctrl = kCompact.words[keep];
        v = _mm_shuffle_epi8(v, _mm_loadu_si128(reinterpret_cast<const __m128i *>(ctrl)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o), v);
        return o + kCompact.count[keep];
    }
}

template <typename C>
__attribute__((target("ssse3"))) inline Py_ssize_t compact16_ssse3(const __m128i *r, unsigned keep,
                                                                   C *out, Py_ssize_t o) {
    constexpr int kUnits = 16 / sizeof(C);  // a register's
#pragma GCC unroll 4
    for (size_t k = 0; k < sizeof(C); k++) {
        o = compact_reg<C>(r[k], keep >> (k * kUnits) & ((1u << kUnits) - 1), out, o);
    }
    return o;
}

// AVX2: blocks of 32 units in one to four 256-bit registers.

template <typename C>
__attribute__((target("avx2"))) inline __m256i splat256(int c) {
    if constexpr (sizeof(C) == 1) return _mm256_set1_epi8(static_cast<char>(c));
    else if constexpr (sizeof(C) == 2) return _mm256_set1_epi16(static_cast<short>(c));
    else return _mm256_set1_epi32(c);
}

template <typename C>
__attribute__((target("avx2"))) inline __m256i equal256(__m256i a, __m256i b) {
    if constexpr (sizeof(C) == 1) return _mm256_cmpeq_epi8(a, b);
    else if constexpr (sizeof(C) == 2) return _mm256_cmpeq_epi16(a, b);
    else return _mm256_cmpeq_epi32(a, b);
}

// One bit a unit for the 32 units of sizeof(C) registers of lane masks.
template <typename C>
__attribute__((target("avx2"))) inline unsigned unit_bits32(const __m256i *m) {
    if constexpr (sizeof(C) == 1) {
        return static_cast<unsigned>(_mm256_movemask_epi8(m[0]));
    } else if constexpr (sizeof(C) == 2) {
        // The pack works within 128-bit lanes: quadwords of units 0-7, 16-23,
        // 8-15, 24-31, which the permute puts back in order.
        __m256i p = _mm256_packs_epi16(m[0], m[1]);
        return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_permute4x64_epi64(p, 0xd8)));
    } else {
        unsigned bits = 0;
#pragma GCC unroll 4
        for (int k = 0; k < 4; k++) {
            unsigned lanes = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(m[k])));
            bits |= lanes << (8 * k);
        }
        return bits;
    }
}

// The kept units of a 32-unit block (one bit of `keep` each) stored at
// out[o...]; returns the new end.
template <typename C>
__attribute__((target("avx2"))) inline Py_ssize_t compact32_avx2(const __m256i *r, unsigned keep,
                                                                 C *out, Py_ssize_t o) {
    if constexpr (sizeof(C) == 1) {
        // One shuffle for the four quarters, each stored after the last.
        unsigned k0 = keep & 0xff, k1 = keep >> 8 & 0xff, k2 = keep >> 16 & 0xff, k3 = keep >> 24;
        __m256i ctrl = _mm256_inserti128_si256(_mm256_castsi128_si256(half_controls(k0, k1)),
                                               half_controls(k2, k3), 1);
        __m256i v = _mm256_shuffle_epi8(r[0], ctrl);
        __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + o), lo);
        o += kCompact.count[k0];
        _mm_storeh_pi(reinterpret_cast<__m64 *>(out + o), _mm_castsi128_ps(lo));
        o += kCompact.count[k1];
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + o), hi);
        o += kCompact.count[k2];
        _mm_storeh_pi(reinterpret_cast<__m64 *>(out + o), _mm_castsi128_ps(hi));
        return o + kCompact.count[k3];
    } else if constexpr (sizeof(C) == 2) {
        // The shuffle stays within 128-bit lanes: each half on its own.
#pragma GCC unroll 2
        for (int k = 0; k < 2; k++) {
            unsigned lo = keep >> (16 * k) & 0xff, hi = keep >> (16 * k + 8) & 0xff;
            o = compact_reg<C>(_mm256_castsi256_si128(r[k]), lo, out, o);
            o = compact_reg<C>(_mm256_extracti128_si256(r[k], 1), hi, out, o);
        }
        return o;
    } else {
        // A permute of the eight units of each register, by the one-byte
        // table's indices widened to doublewords.
#pragma GCC unroll 4
        for (int k = 0; k < 4; k++) {
            unsigned m = keep >> (8 * k) & 0xff;
            __m256i at = _mm256_cvtepu8_epi32(
                _mm_loadl_epi64(reinterpret_cast<const __m128i *>(kCompact.bytes[m])));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o),
                                _mm256_permutevar8x32_epi32(r[k], at));
            o += kCompact.count[m];
        }
        return o;
    }
}

// The block loop, one for every target: a Step gives the block's width
// (kUnits), loads a block while ORing it into the accumulator (load),
// reports its backticks and dropped units (one bit a unit), and stores the
// kept units of a part of it (compact). Each target's loop is this template
// instantiated inside a function compiled for that target (flatten: the
// loop and its step inlined there, so the step's instructions are the
// target's). The loop takes the text to its end.
template <typename Step, typename C>
inline Py_ssize_t clean_blocks(const C *in, Py_ssize_t n, Py_ssize_t i, C *out, Py_ssize_t o,
                               Py_UCS4 *bits) {
    constexpr Py_ssize_t kUnits = Step::kUnits;
    constexpr unsigned kAll = kUnits == 32 ? ~0u : (1u << kUnits) - 1;
    typename Step::Acc acc = Step::zero();
    C tail[kUnits];
    while (i < n) {
        typename Step::Block block;
        const C *src = in + i;
        unsigned valid = kAll;
        if (n - i < kUnits) {
            const Py_ssize_t rest = n - i;
            memset(tail, 0, sizeof tail);
            memcpy(tail, src, static_cast<size_t>(rest) * sizeof(C));
            src = tail;
            valid = (1u << rest) - 1;
        }
        const BlockBits b = Step::load(src, &block, &acc);
        const unsigned keep = ~b.drops & valid;
        if (b.ticks == 0) {
            o = Step::compact(block, src, keep, out, o);
            i = valid == kAll ? i + kUnits : n;
            continue;
        }
        const unsigned tick = static_cast<unsigned>(__builtin_ctz(b.ticks));
        o = Step::compact(block, src, keep & ((1u << tick) - 1), out, o);
        i = fence_run(in, n, i + tick, out, &o);
    }
    *bits |= Step::fold(acc);
    return o;
}

// The baseline: 16-unit blocks; no variable shuffle, so a block with units
// to drop is copied a unit at a time.
template <typename C>
struct Sse2Step {
    static constexpr Py_ssize_t kUnits = 16;
    using Acc = __m128i;
    struct Block {
        __m128i r[sizeof(C)];
    };
    static Acc zero() { return _mm_setzero_si128(); }
    static BlockBits load(const C *p, Block *b, Acc *acc) {
        load16(p, b->r);
        return block_bits16<C>(b->r, acc);
    }
    static Py_ssize_t compact(const Block &b, const C *src, unsigned keep, C *out, Py_ssize_t o) {
        return compact16_sse2(b.r, src, keep, out, o);
    }
    static Py_UCS4 fold(Acc acc) { return or_units<C>(acc); }
};

// SSSE3: the same blocks, compacted with pshufb.
template <typename C>
struct Ssse3Step : Sse2Step<C> {
    using Block = typename Sse2Step<C>::Block;
    __attribute__((target("ssse3"))) static Py_ssize_t compact(const Block &b, const C *, unsigned keep,
                                                               C *out, Py_ssize_t o) {
        return compact16_ssse3(b.r, keep, out, o);
    }
};

// AVX2: blocks of 32 units in one to four 256-bit registers.
template <typename C>
struct Avx2Step {
    static constexpr Py_ssize_t kUnits = 32;
    using Acc = __m256i;
    struct Block {
        __m256i r[sizeof(C)];
    };
    __attribute__((target("avx2"))) static Acc zero() { return _mm256_setzero_si256(); }
    __attribute__((target("avx2"))) static BlockBits load(const C *p, Block *b, Acc *acc) {
        constexpr int kRegs = sizeof(C);
        const __m256i tick = splat256<C>('`'), space = splat256<C>(' '), lf = splat256<C>('\n');
        __m256i t[kRegs], d[kRegs];
#pragma GCC unroll 4
        for (int k = 0; k < kRegs; k++) {
            b->r[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p) + k);
            *acc = _mm256_or_si256(*acc, b->r[k]);
            t[k] = equal256<C>(b->r[k], tick);
            d[k] = _mm256_or_si256(equal256<C>(b->r[k], space), equal256<C>(b->r[k], lf));
        }
        return {unit_bits32<C>(t), unit_bits32<C>(d)};
    }
    __attribute__((target("avx2"))) static Py_ssize_t compact(const Block &b, const C *, unsigned keep,
                                                              C *out, Py_ssize_t o) {
        return compact32_avx2(b.r, keep, out, o);
    }
    __attribute__((target("avx2"))) static Py_UCS4 fold(Acc acc) {
        return or_units<C>(_mm_or_si128(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1)));
    }
};

// Each target's loop, in a function compiled for it.
template <typename C>
inline Py_ssize_t clean_sse2(const C *in, Py_ssize_t n, Py_ssize_t i, C *out, Py_ssize_t o,
                             Py_UCS4 *bits) {
    return clean_blocks<Sse2Step<C>>(in, n, i, out, o, bits);
}

template <typename C>
__attribute__((target("ssse3"), flatten)) Py_ssize_t clean_ssse3(const C *in, Py_ssize_t n,
                                                                 Py_ssize_t i, C *out, Py_ssize_t o,
                                                                 Py_UCS4 *bits) {
    return clean_blocks<Ssse3Step<C>>(in, n, i, out, o, bits);
}

template <typename C>
__attribute__((target("avx2"), flatten)) Py_ssize_t clean_avx2(const C *in, Py_ssize_t n,
                                                               Py_ssize_t i, C *out, Py_ssize_t o,
                                                               Py_UCS4 *bits) {
    return clean_blocks<Avx2Step<C>>(in, n, i, out, o, bits);
}

#endif  // VESK_X86_64

// The first backtick, space or line feed of in[0:n] (n when there is none);
// ORs into *bits the characters before it, and maybe some after it.
template <typename C>
inline Py_ssize_t first_removable(const C *in, Py_ssize_t n, Py_UCS4 *bits) {
#if VESK_X86_64
    return first_removable_sse2(in, n, bits);
#else
    return first_removable_scalar(in, 0, n, bits);
#endif
}

// The kept characters of in[start:] written to out[o...] (o <= start; out
// has room for n + kCleanPad units); returns the new end of out and ORs the
// characters read into *bits.
template <typename C>
inline Py_ssize_t clean_text(const C *in, Py_ssize_t n, Py_ssize_t start, C *out, Py_ssize_t o,
                             Py_UCS4 *bits) {
#if VESK_X86_64
    if (vesk::kCpuLevel >= vesk::kCpuAvx2) return clean_avx2(in, n, start, out, o, bits);
    if (vesk::kCpuLevel >= vesk::kCpuSsse3) return clean_ssse3(in, n, start, out, o, bits);
    return clean_sse2(in, n, start, out, o, bits);
#else
    return clean_scalar(in, n, start, out, o, bits);
#endif
}

// The widest character class (as PyUnicode_New takes it) of characters whose
// OR is `bits`.
inline Py_UCS4 max_char_class(Py_UCS4 bits) {
    if (bits < 0x80) return 0x7f;
    if (bits < 0x100) return 0xff;
    if (bits < 0x10000) return 0xffff;
    return 0x10ffff;
}

// The cleaned text of a response. It is read where the cleaning wrote it
// (the response itself when nothing was removed) and made a str only where
// one is needed: a text that the native reader evaluates never is.
class CleanText {
public:
    CleanText() = default;
    CleanText(const CleanText &) = delete;
    CleanText &operator=(const CleanText &) = delete;
    ~CleanText() {
        if (buffer_ != inline_) PyMem_Free(buffer_);
    }

    // Cleans the str `response`; false with the error set.
    bool clean(PyObject *response) {
        if (PyUnicode_READY(response) < 0) return false;
        response_ = response;
        return vesk::with_chars(response, [&](const auto *in, Py_ssize_t n) { return clean_kind(in, n); });
    }

    int kind() const { return kind_; }
    const void *data() const { return data_; }
    Py_ssize_t length() const { return length_; }
    // One-byte characters, all ASCII.
    bool ascii() const { return ascii_; }
    // The characters are the response's own (nothing was removed).
    bool unchanged() const { return buffer_ == nullptr; }

    // The cleaned text as a str, borrowed from here; nullptr with the error
    // set where it could not be made (memory).
    PyObject *str() {
        if (!text_) {
            text_ = make_str();
            failed_ = !text_;
        }
        return text_.get();
    }
    // The same as a new reference (nullptr with the error set).
    Ref take() {
        str();
        return std::move(text_);
    }
    // str() could not make the text.
    bool failed() const { return failed_; }

private:
    PyObject *response_ = nullptr;  // borrowed
    void *buffer_ = nullptr;        // the kept characters, NUL after them
    const void *data_ = nullptr;
    Py_ssize_t length_ = 0;
    int kind_ = PyUnicode_1BYTE_KIND;
    bool ascii_ = false;
    bool failed_ = false;
    Py_UCS4 max_class_ = 0;  // of the kept characters, as PyUnicode_New takes it
    Ref text_;
    // The buffer of a short text's kept characters, which then needs no
    // allocation (most answers are short).
    static constexpr size_t kInlineBytes = 256;
    alignas(16) unsigned char inline_[kInlineBytes];

    template <typename C>
    bool clean_kind(const C *in, Py_ssize_t n) {
        kind_ = sizeof(C);
        Py_UCS4 bits = 0;
        Py_ssize_t first = first_removable(in, n, &bits);
        if (first < n) {
            // Room for the vector stores (and the NUL after the kept units).
            const size_t bytes = static_cast<size_t>(n + kCleanPad + 1) * sizeof(C);
            C *dst = bytes <= kInlineBytes ? reinterpret_cast<C *>(inline_)
                                           : static_cast<C *>(PyMem_Malloc(bytes));
            if (dst == nullptr) {
                PyErr_NoMemory();
                return false;
            }
            memcpy(dst, in, static_cast<size_t>(first) * sizeof(C));
            const Py_ssize_t len = clean_text(in, n, first, dst, first, &bits);
            if (len < n) {  // else only lone backticks: nothing removed
                dst[len] = 0;
                buffer_ = dst;
                data_ = dst;
                length_ = len;
                max_class_ = max_char_class(bits);
                ascii_ = sizeof(C) == 1 && max_class_ == 0x7f;
                return true;
            }
            if (dst != reinterpret_cast<C *>(inline_)) PyMem_Free(dst);
        }
        // As str.replace, unchanged text is itself.
        data_ = in;
        length_ = n;
        ascii_ = PyUnicode_IS_ASCII(response_);
        text_ = Ref::hold(response_);
        return true;
    }

    Ref make_str() const {
        if (buffer_ == nullptr) return Ref::hold(response_);
        if (max_class_ != PyUnicode_MAX_CHAR_VALUE(response_)) {
            // A text that was not in its narrowest form: the result is canonical.
            return Ref::steal(PyUnicode_FromKindAndData(kind_, buffer_, length_));
        }
        // Every character dropped is ASCII: the result has the kind of the text.
        PyObject *out = PyUnicode_New(length_, max_class_);
        if (out == nullptr) return Ref();
        if (PyUnicode_KIND(out) != kind_) {
            Py_DECREF(out);
            PyErr_SetString(PyExc_SystemError, "llm_postprocess: unexpected string kind");
            return Ref();
        }
        memcpy(PyUnicode_DATA(out), buffer_, static_cast<size_t>(length_) * static_cast<size_t>(kind_));
        return Ref::steal(out);
    }
};

}  // namespace
