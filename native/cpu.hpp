// The vector units of the processor beyond the x86-64 baseline (SSE2), found
// once when the module is loaded. Code for a wider unit is compiled in
// functions of its own (__attribute__((target(...)))), so the rest of the
// module stays baseline, and is called only where kCpuLevel allows it.
//
// VESK_CPU_BASELINE=1 in the environment at load keeps to the baseline, so
// that the baseline code can be run on any machine.
#pragma once

#include <stdlib.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VESK_X86_64 1
#include <cpuid.h>
#else
#define VESK_X86_64 0
#endif

namespace vesk {

enum CpuLevel : int {
    kCpuBaseline = 0,  // SSE2 on x86-64; no vector code elsewhere
    kCpuSsse3 = 1,     // pshufb
    kCpuAvx2 = 2,      // 256-bit integer vectors, with the OS saving their state
};

inline int detect_cpu_level() noexcept {
#if VESK_X86_64
    const char *baseline = getenv("VESK_CPU_BASELINE");
    if (baseline != nullptr && baseline[0] == '1' && baseline[1] == '\0') return kCpuBaseline;
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || (c & bit_SSSE3) == 0) return kCpuBaseline;
    // The 256-bit registers are usable only where the OS saves them on a
    // context switch: XSAVE enabled by it (OSXSAVE), and XCR0 with both the
    // SSE (bit 1) and the AVX (bit 2) state.
    if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return kCpuSsse3;
    unsigned xcr0_lo, xcr0_hi;
    __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    (void)xcr0_hi;
    if ((xcr0_lo & 6) != 6) return kCpuSsse3;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || (b & bit_AVX2) == 0) return kCpuSsse3;
    return kCpuAvx2;
#else
    return kCpuBaseline;
#endif
}

// Set before the module's init function runs; reading it cannot fail.
inline const int kCpuLevel = detect_cpu_level();

}  // namespace vesk
