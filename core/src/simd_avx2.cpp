// AVX2 (+FMA) kernels. Compiled with -mavx2 -mfma; only reached through the
// dispatch in simd.cpp after the processor has been checked. Includes nothing
// but intrinsics and declarations, so no inline function compiled here can
// replace a baseline copy at link time.
//
// l2_*: lanes compute d = q - r and s = d*d unfused; every group of four lanes
// is reduced as ((s0 + s1) + (s2 + s3)) and added to one scalar accumulator in
// group order; leftovers are added highest index first. This is the portable
// grouped order, bit for bit.
// l2_rows_*: four rows side by side. Two rounds of horizontal adds turn the
// squares of four rows' groups into one vector of ((s0 + s1) + (s2 + s3)), one
// lane per row, added to a lane-wise accumulator: the same additions as l2_*,
// without a serial scalar chain. Leftovers per lane as above; a last block of
// fewer than four rows repeats its last row in the spare lanes.
// l2_queries_rows_*: one query per lane (eight queries side by side), each
// row's coordinate broadcast to all lanes: the groups ((s0 + s1) + (s2 + s3))
// and the accumulator are lane-wise adds, in l2_*'s order for every lane.
// l2fma_*: two lane-wise fused accumulators, a fixed tree reduction, then the
// tail coordinates fused one by one into the scalar result, ascending.

#include <immintrin.h>

#include <algorithm>

#include "simd.hpp"
#include "simd_fold.hpp"

namespace quorbelin::simd::avx2 {
namespace {

// ((x0 + x1) + (x2 + x3)) of a 4-lane vector.
inline float group4(__m128 x) {
    const __m128 h = _mm_hadd_ps(x, x);
    return _mm_cvtss_f32(_mm_hadd_ps(h, h));
}

inline double group4(__m256d s) {
    const __m128d pairs =
        _mm_hadd_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));  // s0+s1, s2+s3
    return _mm_cvtsd_f64(_mm_hadd_pd(pairs, pairs));
}

// Squares of (q - row) over 4 (__m128 / __m256d) or 8 (__m256) coordinates.
inline __m128 squares(__m128 q, const float* r) {
    const __m128 d = _mm_sub_ps(q, _mm_loadu_ps(r));
    return _mm_mul_ps(d, d);
}

inline __m256 squares(__m256 q, const float* r) {
    const __m256 d = _mm256_sub_ps(q, _mm256_loadu_ps(r));
    return _mm256_mul_ps(d, d);
}

inline __m256d squares(__m256d q, const double* r) {
    const __m256d d = _mm256_sub_pd(q, _mm256_loadu_pd(r));
    return _mm256_mul_pd(d, d);
}

// Lane t of the result: ((s_t0 + s_t1) + (s_t2 + s_t3)) for t = 0..3.
inline __m128 group4_rows(__m128 s0, __m128 s1, __m128 s2, __m128 s3) {
    return _mm_hadd_ps(_mm_hadd_ps(s0, s1), _mm_hadd_ps(s2, s3));
}

// Per 128-bit half: the four rows' sums of that half's group.
inline __m256 group4_rows(__m256 s0, __m256 s1, __m256 s2, __m256 s3) {
    return _mm256_hadd_ps(_mm256_hadd_ps(s0, s1), _mm256_hadd_ps(s2, s3));
}

inline __m256d group4_rows(__m256d s0, __m256d s1, __m256d s2, __m256d s3) {
    const __m256d h01 = _mm256_hadd_pd(s0, s1);  // s00+s01, s10+s11, s02+s03, s12+s13
    const __m256d h23 = _mm256_hadd_pd(s2, s3);
    return _mm256_add_pd(_mm256_permute2f128_pd(h01, h23, 0x20),
                         _mm256_permute2f128_pd(h01, h23, 0x31));
}

// Four rows of a block from row j on; past the block's end the last row
// again, whose lanes are computed but never stored.
template <class T>
inline void block_rows(const T* rows, std::size_t stride, std::size_t j, std::size_t live,
                       const T* r[4]) {
    for (std::size_t t = 0; t < 4; ++t) r[t] = rows + (j + std::min(t, live - 1)) * stride;
}

// Stores the first `live` of four rows' results from their lane sums `acc`: a
// sum that stopped early as it is, any other after the leftover coordinates
// [full, n), added highest first.
template <class T>
inline void finish_rows(const T* q, const T* const r[4], std::size_t full, std::size_t n,
                        const T* acc, bool stopped, std::size_t live, T* out) {
    for (std::size_t t = 0; t < live; ++t) {
        T a = acc[t];
        if (!stopped)
            for (std::size_t k = n; k > full; --k) {
                const T d = q[k - 1] - r[t][k - 1];
                a = a + d * d;
            }
        out[t] = a;
    }
}

inline float fma_scalar(float d, float acc) {
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(d), _mm_set_ss(d), _mm_set_ss(acc)));
}

inline double fma_scalar(double d, double acc) {
    return _mm_cvtsd_f64(_mm_fmadd_sd(_mm_set_sd(d), _mm_set_sd(d), _mm_set_sd(acc)));
}

// Stores lanes [0, nq) of a row's query sums: lane t to out[t * out_stride].
template <class T>
inline void store_lanes(const T* lanes, std::size_t nq, T* out, std::size_t out_stride) {
    for (std::size_t t = 0; t < nq; ++t) out[t * out_stride] = lanes[t];
}

// One group of four coordinates from i on, for the query lanes `qv` of those
// coordinates and row r: ((s0 + s1) + (s2 + s3)) lane-wise.
inline __m256 group_lanes(const __m256 qv[4], const float* r) {
    const __m256 d0 = _mm256_sub_ps(qv[0], _mm256_broadcast_ss(r));
    const __m256 d1 = _mm256_sub_ps(qv[1], _mm256_broadcast_ss(r + 1));
    const __m256 d2 = _mm256_sub_ps(qv[2], _mm256_broadcast_ss(r + 2));
    const __m256 d3 = _mm256_sub_ps(qv[3], _mm256_broadcast_ss(r + 3));
    return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(d0, d0), _mm256_mul_ps(d1, d1)),
                         _mm256_add_ps(_mm256_mul_ps(d2, d2), _mm256_mul_ps(d3, d3)));
}

inline __m256d group_lanes(const __m256d qv[4], const double* r) {
    const __m256d d0 = _mm256_sub_pd(qv[0], _mm256_broadcast_sd(r));
    const __m256d d1 = _mm256_sub_pd(qv[1], _mm256_broadcast_sd(r + 1));
    const __m256d d2 = _mm256_sub_pd(qv[2], _mm256_broadcast_sd(r + 2));
    const __m256d d3 = _mm256_sub_pd(qv[3], _mm256_broadcast_sd(r + 3));
    return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(d0, d0), _mm256_mul_pd(d1, d1)),
                         _mm256_add_pd(_mm256_mul_pd(d2, d2), _mm256_mul_pd(d3, d3)));
}

inline __m256 square_lanes(__m256 qv, const float* r) {
    const __m256 d = _mm256_sub_ps(qv, _mm256_broadcast_ss(r));
    return _mm256_mul_ps(d, d);
}

inline __m256d square_lanes(__m256d qv, const double* r) {
    const __m256d d = _mm256_sub_pd(qv, _mm256_broadcast_sd(r));
    return _mm256_mul_pd(d, d);
}

}  // namespace

float l2_f32_avx2(const float* q, std::size_t, const float* r, std::size_t, std::size_t n) {
    float acc = 0.0f;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(q + i), _mm256_loadu_ps(r + i));
        const __m256 s = _mm256_mul_ps(d, d);
        acc = acc + group4(_mm256_castps256_ps128(s));
        acc = acc + group4(_mm256_extractf128_ps(s, 1));
    }
    if (i + 4 <= n) {
        const __m128 d = _mm_sub_ps(_mm_loadu_ps(q + i), _mm_loadu_ps(r + i));
        acc = acc + group4(_mm_mul_ps(d, d));
        i += 4;
    }
    for (std::size_t j = n; j > i; --j) {
        const float d = q[j - 1] - r[j - 1];
        acc = acc + d * d;
    }
    return acc;
}

double l2_f64_avx2(const double* q, std::size_t, const double* r, std::size_t, std::size_t n) {
    double acc = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d d = _mm256_sub_pd(_mm256_loadu_pd(q + i), _mm256_loadu_pd(r + i));
        acc = acc + group4(_mm256_mul_pd(d, d));
    }
    for (std::size_t j = n; j > i; --j) {
        const double d = q[j - 1] - r[j - 1];
        acc = acc + d * d;
    }
    return acc;
}

void l2_rows_f32_avx2(const float* q, const float* rows, std::size_t stride, std::size_t count,
                      std::size_t n, float bound, float* out) {
    const std::size_t full = n / 4 * 4;
    const __m128 vbound = _mm_set1_ps(bound);
    for (std::size_t j = 0; j < count; j += 4) {
        const std::size_t live = std::min<std::size_t>(4, count - j);
        const float* r[4];
        block_rows(rows, stride, j, live, r);
        __m128 acc = _mm_setzero_ps();
        std::size_t i = 0;
        bool stopped = false;
        for (; i + 8 <= full; i += 8) {
            const __m256 qv = _mm256_loadu_ps(q + i);
            const __m256 g = group4_rows(squares(qv, r[0] + i), squares(qv, r[1] + i),
                                         squares(qv, r[2] + i), squares(qv, r[3] + i));
            acc = _mm_add_ps(acc, _mm256_castps256_ps128(g));
            acc = _mm_add_ps(acc, _mm256_extractf128_ps(g, 1));
            if ((i + 8) % 16 == 0 && _mm_movemask_ps(_mm_cmpge_ps(acc, vbound)) == 0xF) {
                stopped = true;
                break;
            }
        }
        if (!stopped && i < full) {
            const __m128 qv = _mm_loadu_ps(q + i);
            acc = _mm_add_ps(acc, group4_rows(squares(qv, r[0] + i), squares(qv, r[1] + i),
                                              squares(qv, r[2] + i), squares(qv, r[3] + i)));
        }
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, acc);
        finish_rows(q, r, full, n, lanes, stopped, live, out + j);
    }
}

void l2_rows_f64_avx2(const double* q, const double* rows, std::size_t stride, std::size_t count,
                      std::size_t n, double bound, double* out) {
    const std::size_t full = n / 4 * 4;
    const __m256d vbound = _mm256_set1_pd(bound);
    for (std::size_t j = 0; j < count; j += 4) {
        const std::size_t live = std::min<std::size_t>(4, count - j);
        const double* r[4];
        block_rows(rows, stride, j, live, r);
        __m256d acc = _mm256_setzero_pd();
        bool stopped = false;
        for (std::size_t i = 0; i < full; i += 4) {
            const __m256d qv = _mm256_loadu_pd(q + i);
            acc = _mm256_add_pd(acc, group4_rows(squares(qv, r[0] + i), squares(qv, r[1] + i),
                                                 squares(qv, r[2] + i), squares(qv, r[3] + i)));
            if ((i + 4) % 16 == 0 &&
                _mm256_movemask_pd(_mm256_cmp_pd(acc, vbound, _CMP_GE_OQ)) == 0xF) {
                stopped = true;
                break;
            }
        }
        alignas(32) double lanes[4];
        _mm256_store_pd(lanes, acc);
        finish_rows(q, r, full, n, lanes, stopped, live, out + j);
    }
}

// Four rows at a time, one accumulator each; the query lanes of a group are
// loaded once for the four.
void l2_queries_rows_f32_avx2(const float* q, std::size_t nq, const float* rows,
                              std::size_t stride, std::size_t count, std::size_t n, float* out,
                              std::size_t out_stride) {
    constexpr std::size_t L = QUERY_LANES;
    const std::size_t full = n / 4 * 4;
    alignas(32) float lanes[L];
    std::size_t j = 0;
    for (; j + 4 <= count; j += 4) {
        const float* r = rows + j * stride;
        __m256 a0 = _mm256_setzero_ps();
        __m256 a1 = _mm256_setzero_ps();
        __m256 a2 = _mm256_setzero_ps();
        __m256 a3 = _mm256_setzero_ps();
        for (std::size_t i = 0; i < full; i += 4) {
            const __m256 qv[4] = {_mm256_loadu_ps(q + i * L), _mm256_loadu_ps(q + (i + 1) * L),
                                  _mm256_loadu_ps(q + (i + 2) * L),
                                  _mm256_loadu_ps(q + (i + 3) * L)};
            a0 = _mm256_add_ps(a0, group_lanes(qv, r + i));
            a1 = _mm256_add_ps(a1, group_lanes(qv, r + stride + i));
            a2 = _mm256_add_ps(a2, group_lanes(qv, r + 2 * stride + i));
            a3 = _mm256_add_ps(a3, group_lanes(qv, r + 3 * stride + i));
        }
        for (std::size_t k = n; k > full; --k) {
            const __m256 qv = _mm256_loadu_ps(q + (k - 1) * L);
            a0 = _mm256_add_ps(a0, square_lanes(qv, r + k - 1));
            a1 = _mm256_add_ps(a1, square_lanes(qv, r + stride + k - 1));
            a2 = _mm256_add_ps(a2, square_lanes(qv, r + 2 * stride + k - 1));
            a3 = _mm256_add_ps(a3, square_lanes(qv, r + 3 * stride + k - 1));
        }
        const __m256 acc[4] = {a0, a1, a2, a3};
        for (std::size_t t = 0; t < 4; ++t) {
            _mm256_store_ps(lanes, acc[t]);
            store_lanes(lanes, nq, out + j + t, out_stride);
        }
    }
    for (; j < count; ++j) {
        const float* r = rows + j * stride;
        __m256 a = _mm256_setzero_ps();
        for (std::size_t i = 0; i < full; i += 4) {
            const __m256 qv[4] = {_mm256_loadu_ps(q + i * L), _mm256_loadu_ps(q + (i + 1) * L),
                                  _mm256_loadu_ps(q + (i + 2) * L),
                                  _mm256_loadu_ps(q + (i + 3) * L)};
            a = _mm256_add_ps(a, group_lanes(qv, r + i));
        }
        for (std::size_t k = n; k > full; --k)
            a = _mm256_add_ps(a, square_lanes(_mm256_loadu_ps(q + (k - 1) * L), r + k - 1));
        _mm256_store_ps(lanes, a);
        store_lanes(lanes, nq, out + j, out_stride);
    }
}

// Two rows at a time, each over two halves of four query lanes; the halves
// past the last query are skipped.
void l2_queries_rows_f64_avx2(const double* q, std::size_t nq, const double* rows,
                              std::size_t stride, std::size_t count, std::size_t n, double* out,
                              std::size_t out_stride) {
    constexpr std::size_t L = QUERY_LANES;
    const std::size_t full = n / 4 * 4;
    alignas(32) double lanes[4];
    for (std::size_t h = 0; h * 4 < nq; ++h) {
        const double* qh = q + h * 4;
        const std::size_t live = std::min<std::size_t>(4, nq - h * 4);
        double* oh = out + h * 4 * out_stride;
        std::size_t j = 0;
        for (; j + 2 <= count; j += 2) {
            const double* r = rows + j * stride;
            __m256d a0 = _mm256_setzero_pd();
            __m256d a1 = _mm256_setzero_pd();
            for (std::size_t i = 0; i < full; i += 4) {
                const __m256d qv[4] = {
                    _mm256_loadu_pd(qh + i * L), _mm256_loadu_pd(qh + (i + 1) * L),
                    _mm256_loadu_pd(qh + (i + 2) * L), _mm256_loadu_pd(qh + (i + 3) * L)};
                a0 = _mm256_add_pd(a0, group_lanes(qv, r + i));
                a1 = _mm256_add_pd(a1, group_lanes(qv, r + stride + i));
            }
            for (std::size_t k = n; k > full; --k) {
                const __m256d qv = _mm256_loadu_pd(qh + (k - 1) * L);
                a0 = _mm256_add_pd(a0, square_lanes(qv, r + k - 1));
                a1 = _mm256_add_pd(a1, square_lanes(qv, r + stride + k - 1));
            }
            _mm256_store_pd(lanes, a0);
            store_lanes(lanes, live, oh + j, out_stride);
            _mm256_store_pd(lanes, a1);
            store_lanes(lanes, live, oh + j + 1, out_stride);
        }
        for (; j < count; ++j) {
            const double* r = rows + j * stride;
            __m256d a = _mm256_setzero_pd();
            for (std::size_t i = 0; i < full; i += 4) {
                const __m256d qv[4] = {
                    _mm256_loadu_pd(qh + i * L), _mm256_loadu_pd(qh + (i + 1) * L),
                    _mm256_loadu_pd(qh + (i + 2) * L), _mm256_loadu_pd(qh + (i + 3) * L)};
                a = _mm256_add_pd(a, group_lanes(qv, r + i));
            }
            for (std::size_t k = n; k > full; --k)
                a = _mm256_add_pd(a, square_lanes(_mm256_loadu_pd(qh + (k - 1) * L), r + k - 1));
            _mm256_store_pd(lanes, a);
            store_lanes(lanes, live, oh + j, out_stride);
        }
    }
}

float l2fma_f32_avx2(const float* q, std::size_t, const float* r, std::size_t, std::size_t n) {
    __m256 a = _mm256_setzero_ps();
    __m256 b = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(q + i), _mm256_loadu_ps(r + i));
        a = _mm256_fmadd_ps(d0, d0, a);
        const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(q + i + 8), _mm256_loadu_ps(r + i + 8));
        b = _mm256_fmadd_ps(d1, d1, b);
    }
    if (i + 8 <= n) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(q + i), _mm256_loadu_ps(r + i));
        a = _mm256_fmadd_ps(d, d, a);
        i += 8;
    }
    const __m256 v = _mm256_add_ps(a, b);
    const __m128 w = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    float acc = group4(w);
    for (; i < n; ++i) acc = fma_scalar(q[i] - r[i], acc);
    return acc;
}

double l2fma_f64_avx2(const double* q, std::size_t, const double* r, std::size_t, std::size_t n) {
    __m256d a = _mm256_setzero_pd();
    __m256d b = _mm256_setzero_pd();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256d d0 = _mm256_sub_pd(_mm256_loadu_pd(q + i), _mm256_loadu_pd(r + i));
        a = _mm256_fmadd_pd(d0, d0, a);
        const __m256d d1 = _mm256_sub_pd(_mm256_loadu_pd(q + i + 4), _mm256_loadu_pd(r + i + 4));
        b = _mm256_fmadd_pd(d1, d1, b);
    }
    if (i + 4 <= n) {
        const __m256d d = _mm256_sub_pd(_mm256_loadu_pd(q + i), _mm256_loadu_pd(r + i));
        a = _mm256_fmadd_pd(d, d, a);
        i += 4;
    }
    const __m256d v = _mm256_add_pd(a, b);
    const __m128d w = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    double acc = _mm_cvtsd_f64(w) + _mm_cvtsd_f64(_mm_unpackhi_pd(w, w));
    for (; i < n; ++i) acc = fma_scalar(q[i] - r[i], acc);
    return acc;
}

namespace {

/// Masked lanes of the extremes fold (see the AVX-512 kernel): masked loads
/// read nothing outside the row and masked stores write nothing outside d.
template <class T>
struct FoldLanes;

template <>
struct FoldLanes<double> {
    using V = __m256d;
    using M = __m256i;
    static constexpr std::size_t L = 4;
    static M mask(std::size_t left) {
        const long long k = static_cast<long long>(left < L ? left : L);
        return _mm256_cmpgt_epi64(_mm256_set1_epi64x(k), _mm256_setr_epi64x(0, 1, 2, 3));
    }
    static V load(M m, const double* p) { return _mm256_maskload_pd(p, m); }
    static V loadu(const double* p) { return _mm256_loadu_pd(p); }
    static void storeu(double* p, V v) { _mm256_storeu_pd(p, v); }
    static void store(double* p, M m, V v) { _mm256_maskstore_pd(p, m, v); }
    static V min(V v, V m) { return _mm256_min_pd(v, m); }
    static V max(V v, V m) { return _mm256_max_pd(v, m); }
    static M unordered(V v) { return _mm256_castpd_si256(_mm256_cmp_pd(v, v, _CMP_UNORD_Q)); }
    static M either(M a, M b) { return _mm256_or_si256(a, b); }
    static bool any(M m) { return !_mm256_testz_si256(m, m); }
};

template <>
struct FoldLanes<float> {
    using V = __m256;
    using M = __m256i;
    static constexpr std::size_t L = 8;
    static M mask(std::size_t left) {
        const int k = static_cast<int>(left < L ? left : L);
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(k), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    static V load(M m, const float* p) { return _mm256_maskload_ps(p, m); }
    static V loadu(const float* p) { return _mm256_loadu_ps(p); }
    static void storeu(float* p, V v) { _mm256_storeu_ps(p, v); }
    static void store(float* p, M m, V v) { _mm256_maskstore_ps(p, m, v); }
    static V min(V v, V m) { return _mm256_min_ps(v, m); }
    static V max(V v, V m) { return _mm256_max_ps(v, m); }
    static M unordered(V v) { return _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_UNORD_Q)); }
    static M either(M a, M b) { return _mm256_or_si256(a, b); }
    static bool any(M m) { return !_mm256_testz_si256(m, m); }
};

}  // namespace

void fold_extremes_f32_avx2(const float* rows, std::size_t stride, std::size_t count,
                            std::size_t d, float* mn, float* mx) {
    fold_extremes_lanes<FoldLanes<float>>(rows, stride, count, d, mn, mx);
}

void fold_extremes_f64_avx2(const double* rows, std::size_t stride, std::size_t count,
                            std::size_t d, double* mn, double* mx) {
    fold_extremes_lanes<FoldLanes<double>>(rows, stride, count, d, mn, mx);
}

void partition_rows_f32_avx2(float* rows, std::size_t stride, std::uint32_t* vind,
                              std::uint32_t k, float value, std::size_t& lo, std::size_t& j,
                              std::size_t& hi_end) {
    partition_rows_lanes<FoldLanes<float>>(rows, stride, vind, k, value, lo, j, hi_end);
}

void partition_rows_f64_avx2(double* rows, std::size_t stride, std::uint32_t* vind,
                              std::uint32_t k, double value, std::size_t& lo, std::size_t& j,
                              std::size_t& hi_end) {
    partition_rows_lanes<FoldLanes<double>>(rows, stride, vind, k, value, lo, j, hi_end);
}

bool partition_rows_folding_f32_avx2(float* rows, std::size_t stride, std::uint32_t* vind,
                                  std::uint32_t k, float value, std::size_t& lo, std::size_t& j,
                                  std::size_t& hi_end, float* sides) {
    return partition_rows_folding_lanes<FoldLanes<float>>(rows, stride, vind, k, value, lo, j, hi_end,
                                                        sides);
}

bool partition_rows_folding_f64_avx2(double* rows, std::size_t stride, std::uint32_t* vind,
                                  std::uint32_t k, double value, std::size_t& lo, std::size_t& j,
                                  std::size_t& hi_end, double* sides) {
    return partition_rows_folding_lanes<FoldLanes<double>>(rows, stride, vind, k, value, lo, j, hi_end,
                                                        sides);
}

bool copy_fold_rows_f32_avx2(const float* src, std::size_t src_stride, std::size_t count,
                           std::size_t d, float* dst, float* mn, float* mx) {
    return copy_fold_lanes<FoldLanes<float>>(src, src_stride, count, d, dst, mn, mx);
}

bool copy_fold_rows_f64_avx2(const double* src, std::size_t src_stride, std::size_t count,
                           std::size_t d, double* dst, double* mn, double* mx) {
    return copy_fold_lanes<FoldLanes<double>>(src, src_stride, count, d, dst, mn, mx);
}

}  // namespace quorbelin::simd::avx2
