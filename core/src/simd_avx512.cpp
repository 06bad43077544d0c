// AVX-512F kernels. Compiled with -mavx512f alone; only reached through the
// dispatch in simd.cpp after the processor has been checked. Reductions use
// AVX-512F, AVX and SSE3 instructions only (no DQ, no AVX2 dependence beyond
// what AVX-512F processors provide).
//
// l2_*: the portable grouped order, bit for bit: 16 (f32) or 8 (f64) lanes
// are four or two groups of ((s0 + s1) + (s2 + s3)) added to one scalar
// accumulator in order; then the smaller blocks, then leftovers highest first.
// l2_queries_rows_f64_*: eight queries side by side, one per lane, as the
// AVX2 kernel does it in two halves: each row's coordinate is broadcast to
// all lanes, groups and accumulator are lane-wise adds.
// l2fma_*: accumulators A and B, A for the first half of each double block
// and for a single remaining full block, B for the zero-masked tail (masked
// lanes read as 0 and add nothing); then halves are folded onto each other.

#include <immintrin.h>

#include "simd.hpp"
#include "simd_fold.hpp"

namespace quorbelin::simd::avx512 {
namespace {

// Two horizontal adds: the first gives (x0 + x1, x2 + x3) in the low pair, the second adds those
// two, so lane 0 holds ((x0 + x1) + (x2 + x3)), the grouped order the scalar accumulator expects.
inline float group4(__m128 x) {
    const __m128 h = _mm_hadd_ps(x, x);
    return _mm_cvtss_f32(_mm_hadd_ps(h, h));
}

// The first hadd pairs the low and high 128-bit halves into (s0 + s1, s2 + s3); the second hadd
// adds them, giving ((s0 + s1) + (s2 + s3)) in the low lane.
inline double group4(__m256d s) {
    const __m128d pairs = _mm_hadd_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));
    return _mm_cvtsd_f64(_mm_hadd_pd(pairs, pairs));
}

// Takes the upper eight floats by viewing the register as doubles and extracting the upper four
// doubles, since the float 256-bit extract from a 512-bit register needs AVX-512DQ.
inline __m256 high_half(__m512 v) {
    return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
}

// ((s0 + s1) + (s2 + s3)) lane-wise over the group of four coordinates of row
// r from the query lanes qv.
inline __m512d group_lanes(const __m512d qv[4], const double* r) {
    // Lane t of qv[c] is coordinate c of query t; broadcasting the row coordinate lets every query
    // lane subtract the same row value.
    const __m512d d0 = _mm512_sub_pd(qv[0], _mm512_set1_pd(r[0]));
    const __m512d d1 = _mm512_sub_pd(qv[1], _mm512_set1_pd(r[1]));
    const __m512d d2 = _mm512_sub_pd(qv[2], _mm512_set1_pd(r[2]));
    const __m512d d3 = _mm512_sub_pd(qv[3], _mm512_set1_pd(r[3]));
    return _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(d0, d0), _mm512_mul_pd(d1, d1)),
                         _mm512_add_pd(_mm512_mul_pd(d2, d2), _mm512_mul_pd(d3, d3)));
}

// One leftover coordinate, squared per query lane, with no grouping.
inline __m512d square_lanes(__m512d qv, const double* r) {
    const __m512d d = _mm512_sub_pd(qv, _mm512_set1_pd(*r));
    return _mm512_mul_pd(d, d);
}

// Row j's result from its lane sums: lane t to out[t * out_stride + j], t < nq.
inline void store_row(__m512d acc, std::size_t nq, double* out, std::size_t out_stride) {
    // The 64-byte alignment is required by the aligned store; only the first nq lanes reach out,
    // so nq must not exceed 8.
    alignas(64) double lanes[8];
    _mm512_store_pd(lanes, acc);
    for (std::size_t t = 0; t < nq; ++t) out[t * out_stride] = lanes[t];
}

}  // namespace

// The two unnamed size_t arguments are ignored. Example n = 31: one 16 block (i = 16), the 8 block
// (i = 24), the 4 block (i = 28), then leftovers at indices 30, 29, 28 in that order.
float l2_f32_avx512(const float* q, std::size_t, const float* r, std::size_t, std::size_t n) {
    float acc = 0.0f;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(q + i), _mm512_loadu_ps(r + i));
        const __m512 s = _mm512_mul_ps(d, d);
        const __m256 lo = _mm512_castps512_ps256(s);
        const __m256 hi = high_half(s);
        // Adds the groups for coordinates 0-3, 4-7, 8-11 and 12-15 in that order; each add goes to
        // the scalar acc, so the rounding sequence is the portable one.
        acc = acc + group4(_mm256_castps256_ps128(lo));
        acc = acc + group4(_mm256_extractf128_ps(lo, 1));
        acc = acc + group4(_mm256_castps256_ps128(hi));
        acc = acc + group4(_mm256_extractf128_ps(hi, 1));
    }
    // At most one 8 block and one 4 block can remain after the 16 loop, so if replaces a loop
    // here.
    if (i + 8 <= n) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(q + i), _mm256_loadu_ps(r + i));
        const __m256 s = _mm256_mul_ps(d, d);
        acc = acc + group4(_mm256_castps256_ps128(s));
        acc = acc + group4(_mm256_extractf128_ps(s, 1));
        i += 8;
    }
    if (i + 4 <= n) {
        const __m128 d = _mm_sub_ps(_mm_loadu_ps(q + i), _mm_loadu_ps(r + i));
        acc = acc + group4(_mm_mul_ps(d, d));
        i += 4;
    }
    // Leftovers run from index n - 1 down to i; reordering them would change the rounding and
    // break bit-for-bit agreement.
    for (std::size_t j = n; j > i; --j) {
        const float d = q[j - 1] - r[j - 1];
        acc = acc + d * d;
    }
    return acc;
}

// Example n = 15: one 8 block (i = 8), the 4 block (i = 12), then leftovers 14, 13, 12.
double l2_f64_avx512(const double* q, std::size_t, const double* r, std::size_t, std::size_t n) {
    double acc = 0.0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m512d d = _mm512_sub_pd(_mm512_loadu_pd(q + i), _mm512_loadu_pd(r + i));
        const __m512d s = _mm512_mul_pd(d, d);
        // The low and high four doubles are added as two separate groups, low first.
        acc = acc + group4(_mm512_castpd512_pd256(s));
        acc = acc + group4(_mm512_extractf64x4_pd(s, 1));
    }
    if (i + 4 <= n) {
        const __m256d d = _mm256_sub_pd(_mm256_loadu_pd(q + i), _mm256_loadu_pd(r + i));
        acc = acc + group4(_mm256_mul_pd(d, d));
        i += 4;
    }
    for (std::size_t j = n; j > i; --j) {
        const double d = q[j - 1] - r[j - 1];
        acc = acc + d * d;
    }
    return acc;
}

// This order does not match l2_f32_avx512, because each fmadd rounds once and lanes are summed in
// a different order. Example n = 50: the 32 block sends 0-15 to a and 16-31 to b (i = 32), the 16
// block sends 32-47 to a (i = 48), and the tail mask 0b11 sends 48 and 49 to b.
float l2fma_f32_avx512(const float* q, std::size_t, const float* r, std::size_t, std::size_t n) {
    __m512 a = _mm512_setzero_ps();
    __m512 b = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(q + i), _mm512_loadu_ps(r + i));
        a = _mm512_fmadd_ps(d0, d0, a);
        const __m512 d1 = _mm512_sub_ps(_mm512_loadu_ps(q + i + 16), _mm512_loadu_ps(r + i + 16));
        b = _mm512_fmadd_ps(d1, d1, b);
    }
    if (i + 16 <= n) {
        const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(q + i), _mm512_loadu_ps(r + i));
        a = _mm512_fmadd_ps(d, d, a);
        i += 16;
    }
    if (i < n) {
        // Here n - i lies in 1..15, so the shift never reaches 32 bits. Masked-off elements are
        // not read from memory and load as zero, so a short tail never touches memory past n.
        const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
        const __m512 d =
            _mm512_sub_ps(_mm512_maskz_loadu_ps(m, q + i), _mm512_maskz_loadu_ps(m, r + i));
        b = _mm512_fmadd_ps(d, d, b);
    }
    // Folds 16 lanes to 8, then to 4, then group4 sums the last four as ((y0 + y1) + (y2 + y3)).
    const __m512 v = _mm512_add_ps(a, b);
    const __m256 x = _mm256_add_ps(_mm512_castps512_ps256(v), high_half(v));
    const __m128 y = _mm_add_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
    return group4(y);
}

double l2fma_f64_avx512(const double* q, std::size_t, const double* r, std::size_t, std::size_t n) {
    __m512d a = _mm512_setzero_pd();
    __m512d b = _mm512_setzero_pd();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512d d0 = _mm512_sub_pd(_mm512_loadu_pd(q + i), _mm512_loadu_pd(r + i));
        a = _mm512_fmadd_pd(d0, d0, a);
        const __m512d d1 = _mm512_sub_pd(_mm512_loadu_pd(q + i + 8), _mm512_loadu_pd(r + i + 8));
        b = _mm512_fmadd_pd(d1, d1, b);
    }
    if (i + 8 <= n) {
        const __m512d d = _mm512_sub_pd(_mm512_loadu_pd(q + i), _mm512_loadu_pd(r + i));
        a = _mm512_fmadd_pd(d, d, a);
        i += 8;
    }
    if (i < n) {
        // Here n - i lies in 1..7. This is the same tail scheme as the float kernel, with eight
        // lanes.
        const __mmask8 m = static_cast<__mmask8>((1u << (n - i)) - 1u);
        const __m512d d =
            _mm512_sub_pd(_mm512_maskz_loadu_pd(m, q + i), _mm512_maskz_loadu_pd(m, r + i));
        b = _mm512_fmadd_pd(d, d, b);
    }
    const __m512d v = _mm512_add_pd(a, b);
    const __m256d x = _mm256_add_pd(_mm512_castpd512_pd256(v), _mm512_extractf64x4_pd(v, 1));
    const __m128d y = _mm_add_pd(_mm256_castpd256_pd128(x), _mm256_extractf128_pd(x, 1));
    // Adds the low lane first and the high lane second.
    return _mm_cvtsd_f64(y) + _mm_cvtsd_f64(_mm_unpackhi_pd(y, y));
}

// Two rows at a time; the query lanes of a group are loaded once for both.
void l2_queries_rows_f64_avx512(const double* q, std::size_t nq, const double* rows,
                                std::size_t stride, std::size_t count, std::size_t n,
                                double* out, std::size_t out_stride) {
    // L is the distance between consecutive coordinates in the interleaved query block; each loadu
    // reads eight query lanes of one coordinate.
    constexpr std::size_t L = QUERY_LANES;
    // Coordinates below full go in groups of four. Example n = 10: full = 8, so coordinates 0-7
    // form two groups and 9 then 8 are handled by the tail loop.
    const std::size_t full = n / 4 * 4;
    std::size_t j = 0;
    // Rows j and j + 1 (at r + stride) share each qv load, which halves query loads per row.
    for (; j + 2 <= count; j += 2) {
        const double* r = rows + j * stride;
        __m512d a0 = _mm512_setzero_pd();
        __m512d a1 = _mm512_setzero_pd();
        for (std::size_t i = 0; i < full; i += 4) {
            const __m512d qv[4] = {_mm512_loadu_pd(q + i * L), _mm512_loadu_pd(q + (i + 1) * L),
                                   _mm512_loadu_pd(q + (i + 2) * L),
                                   _mm512_loadu_pd(q + (i + 3) * L)};
            a0 = _mm512_add_pd(a0, group_lanes(qv, r + i));
            a1 = _mm512_add_pd(a1, group_lanes(qv, r + stride + i));
        }
        // The tail runs highest coordinate first, matching the leftover order of the single-vector
        // kernels.
        for (std::size_t k = n; k > full; --k) {
            const __m512d qv = _mm512_loadu_pd(q + (k - 1) * L);
            a0 = _mm512_add_pd(a0, square_lanes(qv, r + k - 1));
            a1 = _mm512_add_pd(a1, square_lanes(qv, r + stride + k - 1));
        }
        // All eight lanes are computed whatever nq is; store_row writes only the first nq, into
        // column j of each query's output row.
        store_row(a0, nq, out + j, out_stride);
        store_row(a1, nq, out + j + 1, out_stride);
    }
    // Handles the last row when count is odd, with the same group and tail order as the paired
    // loop.
    for (; j < count; ++j) {
        const double* r = rows + j * stride;
        __m512d a = _mm512_setzero_pd();
        for (std::size_t i = 0; i < full; i += 4) {
            const __m512d qv[4] = {_mm512_loadu_pd(q + i * L), _mm512_loadu_pd(q + (i + 1) * L),
                                   _mm512_loadu_pd(q + (i + 2) * L),
                                   _mm512_loadu_pd(q + (i + 3) * L)};
            a = _mm512_add_pd(a, group_lanes(qv, r + i));
        }
        for (std::size_t k = n; k > full; --k)
            a = _mm512_add_pd(a, square_lanes(_mm512_loadu_pd(q + (k - 1) * L), r + k - 1));
        store_row(a, nq, out + j, out_stride);
    }
}

namespace {

/// Masked lanes of the extremes fold. min(v, m) and max(v, m) return m when
/// v is NaN, m is NaN or both are equal: the scalar fold's choice, bit for bit.
template <class T>
struct FoldLanes;

// Lane traits for doubles that plug into the shared fold and partition templates from
// simd_fold.hpp.
template <>
struct FoldLanes<double> {
    using V = __m512d;
    using M = __mmask8;
    static constexpr std::size_t L = 8;
    // Example left = 3 gives 0b111; any left of 8 or more gives all lanes.
    static M mask(std::size_t left) { return left >= L ? M(0xFF) : M((1u << left) - 1); }
    static V load(M m, const double* p) { return _mm512_maskz_loadu_pd(m, p); }
    static V loadu(const double* p) { return _mm512_loadu_pd(p); }
    static void storeu(double* p, V v) { _mm512_storeu_pd(p, v); }
    // The masked store leaves memory outside m untouched, so a partial final vector does not
    // overwrite past the end.
    static void store(double* p, M m, V v) { _mm512_mask_storeu_pd(p, m, v); }
    static V min(V v, V m) { return _mm512_min_pd(v, m); }
    static V max(V v, V m) { return _mm512_max_pd(v, m); }
    // A lane compares unordered with itself only when it is NaN, so set bits mark NaN lanes.
    static M unordered(V v) { return _mm512_cmp_pd_mask(v, v, _CMP_UNORD_Q); }
    static M either(M a, M b) { return M(a | b); }
    static bool any(M m) { return m != 0; }
};

// The same traits with sixteen float lanes and 16-bit masks.
template <>
struct FoldLanes<float> {
    using V = __m512;
    using M = __mmask16;
    static constexpr std::size_t L = 16;
    // Example left = 5 gives 0b11111; a left of 16 or more gives 0xFFFF.
    static M mask(std::size_t left) { return left >= L ? M(0xFFFF) : M((1u << left) - 1); }
    static V load(M m, const float* p) { return _mm512_maskz_loadu_ps(m, p); }
    static V loadu(const float* p) { return _mm512_loadu_ps(p); }
    static void storeu(float* p, V v) { _mm512_storeu_ps(p, v); }
    static void store(float* p, M m, V v) { _mm512_mask_storeu_ps(p, m, v); }
    static V min(V v, V m) { return _mm512_min_ps(v, m); }
    static V max(V v, V m) { return _mm512_max_ps(v, m); }
    static M unordered(V v) { return _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q); }
    static M either(M a, M b) { return M(a | b); }
    static bool any(M m) { return m != 0; }
};

}  // namespace

// Instantiates the shared extremes fold with the float traits; mn and mx are passed straight
// through.
void fold_extremes_f32_avx512(const float* rows, std::size_t stride, std::size_t count,
                              std::size_t d, float* mn, float* mx) {
    fold_extremes_lanes<FoldLanes<float>>(rows, stride, count, d, mn, mx);
}

void fold_extremes_f64_avx512(const double* rows, std::size_t stride, std::size_t count,
                              std::size_t d, double* mn, double* mx) {
    fold_extremes_lanes<FoldLanes<double>>(rows, stride, count, d, mn, mx);
}

// lo, j and hi_end are references, so the template's updates to the partition bounds reach the
// caller directly.
void partition_rows_f32_avx512(float* rows, std::size_t stride, std::uint32_t* vind,
                              std::uint32_t k, float value, std::size_t& lo, std::size_t& j,
                              std::size_t& hi_end) {
    partition_rows_lanes<FoldLanes<float>>(rows, stride, vind, k, value, lo, j, hi_end);
}

void partition_rows_f64_avx512(double* rows, std::size_t stride, std::uint32_t* vind,
                              std::uint32_t k, double value, std::size_t& lo, std::size_t& j,
                              std::size_t& hi_end) {
    partition_rows_lanes<FoldLanes<double>>(rows, stride, vind, k, value, lo, j, hi_end);
}

// Returns the template's result unchanged; sides is passed through as given.
bool partition_rows_folding_f32_avx512(float* rows, std::size_t stride, std::uint32_t* vind,
                                  std::uint32_t k, float value, std::size_t& lo, std::size_t& j,
                                  std::size_t& hi_end, float* sides) {
    return partition_rows_folding_lanes<FoldLanes<float>>(rows, stride, vind, k, value, lo, j, hi_end,
                                                        sides);
}

bool partition_rows_folding_f64_avx512(double* rows, std::size_t stride, std::uint32_t* vind,
                                  std::uint32_t k, double value, std::size_t& lo, std::size_t& j,
                                  std::size_t& hi_end, double* sides) {
    return partition_rows_folding_lanes<FoldLanes<double>>(rows, stride, vind, k, value, lo, j, hi_end,
                                                        sides);
}

// Forwards source, destination and extremes to the shared copy-and-fold template with the float
// traits and returns its result.
bool copy_fold_rows_f32_avx512(const float* src, std::size_t src_stride, std::size_t count,
                             std::size_t d, float* dst, float* mn, float* mx) {
    return copy_fold_lanes<FoldLanes<float>>(src, src_stride, count, d, dst, mn, mx);
}

// The double counterpart of the copy-and-fold wrapper, using eight-lane traits.
bool copy_fold_rows_f64_avx512(const double* src, std::size_t src_stride, std::size_t count,
                             std::size_t d, double* dst, double* mn, double* mx) {
    return copy_fold_lanes<FoldLanes<double>>(src, src_stride, count, d, dst, mn, mx);
}

}  // namespace quorbelin::simd::avx512
