// AVX2 (+FMA) kernels. Compiled with -mavx2 -mfma; only reached through the
// dispatch in simd.cpp after the processor has been checked. Includes nothing
// but intrinsics and declarations, so no inline function compiled here can
// replace a baseline copy at link time.
//
// l2_*: lanes compute d = q - r and s = d*d unfused; every group of four lanes
// is reduced as ((s0 + s1) + (s2 + s3)) and added to one scalar accumulator in
// group order; leftovers are added highest index first. This is the portable
// grouped order, bit for bit.
// l2fma_*: two lane-wise fused accumulators, a fixed tree reduction, then the
// tail coordinates fused one by one into the scalar result, ascending.

#include <immintrin.h>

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
