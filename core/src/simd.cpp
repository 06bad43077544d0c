/*
 * Picks, at every call, which implementation of the distance, extremes-fold and row-partition
 * kernels runs: AVX-512F, AVX2 or the portable or generic form. A feature word is built from CPUID
 * and XCR0 the first time any dispatcher or cpu_features needs it, then cached in an atomic
 * together with a DETECTED marker, so later calls only load it. Several dispatchers also check n,
 * and send short vectors to the portable form whatever the processor offers. ForceCpuFeatures
 * overwrites the cached word with a chosen set, itself marked as detected, and puts back the
 * previous word when it is destroyed.
 */
#include "simd.hpp"

// The portable build (forced by the build option, or chosen for a target
// without x86 vector intrinsics) has no processor check and no vector kernels.
#if !defined(QUORBELIN_PORTABLE) && defined(__x86_64__)
#define QUORBELIN_X86_KERNELS 1
#include <cpuid.h>
#endif

#include <atomic>
#include <cstdint>

#include "simd_fold.hpp"
#include "simd_portable.hpp"

namespace quorbelin::simd {
namespace {

// Set in the cached word once detection has run, so that a processor without
// any of the features is not probed again.
constexpr std::uint32_t DETECTED = 1u << 31;

// Written once (or by a test guard), then only read; relaxed order suffices
// because detection is idempotent.
std::atomic<std::uint32_t> g_features{0};

#if QUORBELIN_X86_KERNELS
// Returns XCR0 as one 64-bit value: the instruction leaves the low half in EAX and the high half
// in EDX, which the constraints bind to lo and hi. It is called only after detect has seen OSXSAVE
// set.
std::uint64_t read_xcr0() {
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;
    // XGETBV with ECX = 0; encoded by hand so this unit needs no -mxsave.
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
    return (std::uint64_t{hi} << 32) | lo;
}

// Sets a feature bit only when CPUID reports the instruction and XCR0 shows the operating system
// saves the registers it needs. For example, AVX2 and FMA reported while XCR0 lacks the 0x6 bits
// yields 0.
std::uint32_t detect() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // An unsupported leaf 1 gives an empty word rather than register contents that mean nothing.
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    const bool fma = (c >> 12) & 1u;
    const bool osxsave = (c >> 27) & 1u;
    // Without OSXSAVE, XGETBV itself is undefined and no vector state is saved.
    if (!osxsave) return 0;
    const std::uint64_t xcr0 = read_xcr0();
    const bool ymm_state = (xcr0 & 0x6) == 0x6;            // SSE and AVX state
    // Requires ymm_state as well, so AVX-512F is never reported without the YMM state.
    const bool zmm_state = ymm_state && (xcr0 & 0xE0) == 0xE0;  // opmask, ZMM0-15 high, ZMM16-31
    bool avx2 = false;
    bool avx512f = false;
    // Leaf 7 is read only when the highest basic leaf reaches it; otherwise avx2 and avx512f stay
    // false.
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        avx2 = (b >> 5) & 1u;
        avx512f = (b >> 16) & 1u;
    }
    std::uint32_t word = 0;
    if (avx2 && ymm_state) word |= FEATURE_AVX2;
    if (fma && ymm_state) word |= FEATURE_FMA;
    if (avx512f && zmm_state) word |= FEATURE_AVX512F;
    return word;
}
#else
// In the portable build cpu_features reports 0, and every dispatcher goes straight to its portable
// or generic path without reading the word.
std::uint32_t detect() { return 0; }
#endif

// Two threads may both find the marker missing, and both detect and store. They store the same
// value, so either store may win. A word stored by ForceCpuFeatures already carries DETECTED, so
// this never replaces it.
inline std::uint32_t features_word() {
    std::uint32_t w = g_features.load(std::memory_order_relaxed);
    if (!(w & DETECTED)) [[unlikely]] {
        w = detect() | DETECTED;
        g_features.store(w, std::memory_order_relaxed);
    }
    return w;
}

}  // namespace

// Strips the internal marker so callers see only FEATURE_* bits. For example, a cached 0x80000003
// returns 0x3, which is AVX2 | FMA.
std::uint32_t cpu_features() { return features_word() & ~DETECTED; }

// Vector kernels run only for n >= 8, and AVX-512F also needs n >= 32. For example, n = 20 on a
// processor with both goes to AVX2, and n = 6 always goes portable. The same n is passed as both
// lengths and the count.
float l2(const float* query, const float* row, std::size_t n) {
#if QUORBELIN_X86_KERNELS
    if (n >= 8) {
        const std::uint32_t f = features_word();
        if (n >= 32 && (f & FEATURE_AVX512F)) return avx512::l2_f32_avx512(query, n, row, n, n);
        if (f & FEATURE_AVX2) return avx2::l2_f32_avx2(query, n, row, n, n);
    }
#endif
    return portable::l2_grouped(query, row, n);
}

// Same thresholds and order of checks as the float overload.
double l2(const double* query, const double* row, std::size_t n) {
#if QUORBELIN_X86_KERNELS
    if (n >= 8) {
        const std::uint32_t f = features_word();
        if (n >= 32 && (f & FEATURE_AVX512F)) return avx512::l2_f64_avx512(query, n, row, n, n);
        if (f & FEATURE_AVX2) return avx2::l2_f64_avx2(query, n, row, n, n);
    }
#endif
    return portable::l2_grouped(query, row, n);
}

// There is no AVX-512F form here. AVX2 runs from n >= 4, otherwise the portable grouped form, and
// bound is forwarded unchanged.
void l2_rows(const float* query, const float* rows, std::size_t stride, std::size_t count,
             std::size_t n, float bound, float* out) {
#if QUORBELIN_X86_KERNELS
    if (n >= 4 && (features_word() & FEATURE_AVX2))
        return avx2::l2_rows_f32_avx2(query, rows, stride, count, n, bound, out);
#endif
    portable::l2_rows_grouped(query, rows, stride, count, n, bound, out);
}

void l2_rows(const double* query, const double* rows, std::size_t stride, std::size_t count,
             std::size_t n, double bound, double* out) {
#if QUORBELIN_X86_KERNELS
    if (n >= 4 && (features_word() & FEATURE_AVX2))
        return avx2::l2_rows_f64_avx2(query, rows, stride, count, n, bound, out);
#endif
    portable::l2_rows_grouped(query, rows, stride, count, n, bound, out);
}

// Only AVX2 or portable; the portable form is given QUERY_LANES as the spacing of the side-by-side
// queries.
void l2_queries_rows(const float* queries, std::size_t nq, const float* rows,
                     std::size_t stride, std::size_t count, std::size_t n, float* out,
                     std::size_t out_stride) {
#if QUORBELIN_X86_KERNELS
    if (n >= 4 && (features_word() & FEATURE_AVX2))
        return avx2::l2_queries_rows_f32_avx2(queries, nq, rows, stride, count, n, out,
                                              out_stride);
#endif
    portable::l2_queries_rows_grouped(queries, QUERY_LANES, nq, rows, stride, count, n, out,
                                      out_stride);
}

// Unlike the float overload, AVX-512F is checked first. Both vector paths need n >= 4, and the
// word is loaded once for both checks.
void l2_queries_rows(const double* queries, std::size_t nq, const double* rows,
                     std::size_t stride, std::size_t count, std::size_t n, double* out,
                     std::size_t out_stride) {
#if QUORBELIN_X86_KERNELS
    const std::uint32_t f = features_word();
    if (n >= 4 && (f & FEATURE_AVX512F))
        return avx512::l2_queries_rows_f64_avx512(queries, nq, rows, stride, count, n, out,
                                                  out_stride);
    if (n >= 4 && (f & FEATURE_AVX2))
        return avx2::l2_queries_rows_f64_avx2(queries, nq, rows, stride, count, n, out,
                                              out_stride);
#endif
    portable::l2_queries_rows_grouped(queries, QUERY_LANES, nq, rows, stride, count, n, out,
                                      out_stride);
}

// There is no size threshold: any count and d go to the widest kernel the word allows.
void fold_extremes(const float* rows, std::size_t stride, std::size_t count, std::size_t d,
                   float* mn, float* mx) {
#if QUORBELIN_X86_KERNELS
    const std::uint32_t f = features_word();
    if (f & FEATURE_AVX512F) return avx512::fold_extremes_f32_avx512(rows, stride, count, d, mn, mx);
    if (f & FEATURE_AVX2) return avx2::fold_extremes_f32_avx2(rows, stride, count, d, mn, mx);
#endif
    portable::fold_extremes(rows, stride, count, d, mn, mx);
}

void fold_extremes(const double* rows, std::size_t stride, std::size_t count, std::size_t d,
                   double* mn, double* mx) {
#if QUORBELIN_X86_KERNELS
    const std::uint32_t f = features_word();
    if (f & FEATURE_AVX512F) return avx512::fold_extremes_f64_avx512(rows, stride, count, d, mn, mx);
    if (f & FEATURE_AVX2) return avx2::fold_extremes_f64_avx2(rows, stride, count, d, mn, mx);
#endif
    portable::fold_extremes(rows, stride, count, d, mn, mx);
}

// Passes through the chosen kernel's flag unchanged: true only when no copied value was NaN.
bool copy_fold_rows(const float* src, std::size_t src_stride, std::size_t count, std::size_t d,
                    float* dst, float* mn, float* mx) {
#if QUORBELIN_X86_KERNELS
    const std::uint32_t f = features_word();
    if (f & FEATURE_AVX512F) return avx512::copy_fold_rows_f32_avx512(src, src_stride, count, d, dst, mn, mx);
    if (f & FEATURE_AVX2) return avx2::copy_fold_rows_f32_avx2(src, src_stride, count, d, dst, mn, mx);
#endif
    return portable::copy_fold_rows(src, src_stride, count, d, dst, mn, mx);
}

bool copy_fold_rows(const double* src, std::size_t src_stride, std::size_t count, std::size_t d,
                    double* dst, double* mn, double* mx) {
#if QUORBELIN_X86_KERNELS
    const std::uint32_t f = features_word();
    if (f & FEATURE_AVX512F) return avx512::copy_fold_rows_f64_avx512(src, src_stride, count, d, dst, mn, mx);
    if (f & FEATURE_AVX2) return avx2::copy_fold_rows_f64_avx2(src, src_stride, count, d, dst, mn, mx);
#endif
    return portable::copy_fold_rows(src, src_stride, count, d, dst, mn, mx);
}

namespace {
/// Lanes of one value: the row kernels' baseline form.
template <class T>
struct OneLane {
    using V = T;
    // A single lane lets the generic lane templates run value by value as the baseline. min and
    // max return m whenever the comparison is false, that is on equal values or a NaN in either
    // operand.
    static constexpr std::size_t L = 1;
    static V loadu(const T* p) { return *p; }
    static void storeu(T* p, V v) { *p = v; }
    static V min(V v, V m) { return v < m ? v : m; }
    static V max(V v, V m) { return v > m ? v : m; }
};
}  // namespace

// lo, j and hi_end are updated in place by whichever form runs. The fallback is the generic
// template instantiated with OneLane, not a portable function.
void partition_rows(float* rows, std::size_t stride, std::uint32_t* vind, std::uint32_t k,
                    float value, std::size_t& lo, std::size_t& j, std::size_t& hi_end) {
#if QUORBELIN_X86_KERNELS
    const std::uint32_t f = features_word();
    if (f & FEATURE_AVX512F)
        return avx512::partition_rows_f32_avx512(rows, stride, vind, k, value, lo, j, hi_end);
    if (f & FEATURE_AVX2)
        return avx2::partition_rows_f32_avx2(rows, stride, vind, k, value, lo, j, hi_end);
#endif
    partition_rows_lanes<OneLane<float>>(rows, stride, vind, k, value, lo, j, hi_end);
}

void partition_rows(double* rows, std::size_t stride, std::uint32_t* vind, std::uint32_t k,
                    double value, std::size_t& lo, std::size_t& j, std::size_t& hi_end) {
#if QUORBELIN_X86_KERNELS
    const std::uint32_t f = features_word();
    if (f & FEATURE_AVX512F)
        return avx512::partition_rows_f64_avx512(rows, stride, vind, k, value, lo, j, hi_end);
    if (f & FEATURE_AVX2)
        return avx2::partition_rows_f64_avx2(rows, stride, vind, k, value, lo, j, hi_end);
#endif
    partition_rows_lanes<OneLane<double>>(rows, stride, vind, k, value, lo, j, hi_end);
}

// Dispatch mirrors partition_rows, and the chosen form's boolean is returned as is.
bool partition_rows_folding(float* rows, std::size_t stride, std::uint32_t* vind, std::uint32_t k,
                            float value, std::size_t& lo, std::size_t& j, std::size_t& hi_end,
                            float* sides) {
#if QUORBELIN_X86_KERNELS
    const std::uint32_t f = features_word();
    if (f & FEATURE_AVX512F)
        return avx512::partition_rows_folding_f32_avx512(rows, stride, vind, k, value, lo, j, hi_end,
                                                       sides);
    if (f & FEATURE_AVX2)
        return avx2::partition_rows_folding_f32_avx2(rows, stride, vind, k, value, lo, j, hi_end,
                                                   sides);
#endif
    return partition_rows_folding_lanes<OneLane<float>>(rows, stride, vind, k, value, lo, j, hi_end,
                                                      sides);
}

bool partition_rows_folding(double* rows, std::size_t stride, std::uint32_t* vind, std::uint32_t k,
                            double value, std::size_t& lo, std::size_t& j, std::size_t& hi_end,
                            double* sides) {
#if QUORBELIN_X86_KERNELS
    const std::uint32_t f = features_word();
    if (f & FEATURE_AVX512F)
        return avx512::partition_rows_folding_f64_avx512(rows, stride, vind, k, value, lo, j, hi_end,
                                                       sides);
    if (f & FEATURE_AVX2)
        return avx2::partition_rows_folding_f64_avx2(rows, stride, vind, k, value, lo, j, hi_end,
                                                   sides);
#endif
    return partition_rows_folding_lanes<OneLane<double>>(rows, stride, vind, k, value, lo, j, hi_end,
                                                      sides);
}

// The AVX2 path also needs FMA. Without it, or with n < 8, the sequential fused form runs. Which
// path runs can change the last bits, so the same inputs can give different sums on different
// processors.
float l2fma(const float* query, const float* row, std::size_t n) {
#if QUORBELIN_X86_KERNELS
    if (n >= 8) {
        const std::uint32_t f = features_word();
        if (n >= 32 && (f & FEATURE_AVX512F)) return avx512::l2fma_f32_avx512(query, n, row, n, n);
        if ((f & FEATURE_AVX2) && (f & FEATURE_FMA))
            return avx2::l2fma_f32_avx2(query, n, row, n, n);
    }
#endif
    return portable::l2fma_sequential(query, row, n);
}

double l2fma(const double* query, const double* row, std::size_t n) {
#if QUORBELIN_X86_KERNELS
    if (n >= 8) {
        const std::uint32_t f = features_word();
        if (n >= 32 && (f & FEATURE_AVX512F)) return avx512::l2fma_f64_avx512(query, n, row, n, n);
        if ((f & FEATURE_AVX2) && (f & FEATURE_FMA))
            return avx2::l2fma_f64_avx2(query, n, row, n, n);
    }
#endif
    return portable::l2fma_sequential(query, row, n);
}

// saved_ is read through features_word, so detection runs first if needed and the destructor puts
// back a detected word, never 0. The forced word always carries DETECTED, even for features 0, so
// dispatch uses it without probing. A DETECTED bit in the argument is masked off and then added
// again.
ForceCpuFeatures::ForceCpuFeatures(std::uint32_t features) : saved_(features_word()) {
    g_features.store((features & ~DETECTED) | DETECTED, std::memory_order_relaxed);
}

// With nested guards, only destruction in reverse order leaves the outermost saved word cached.
ForceCpuFeatures::~ForceCpuFeatures() { g_features.store(saved_, std::memory_order_relaxed); }

}  // namespace quorbelin::simd
