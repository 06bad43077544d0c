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
// l2fma_*: two lane-wise fused accumulators, a fixed tree reduction, then the
// tail coordinates fused one by one into the scalar result, ascending.

#include <immintrin.h>

#include <algorithm>

#include "simd.hpp"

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

}  // namespace quorbelin::simd::avx2
