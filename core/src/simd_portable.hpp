#pragma once
// The portable distance kernels: the scalar orders the vector kernels of
// simd_avx2.cpp and simd_avx512.cpp must reproduce, and what the dispatch in
// simd.cpp falls back to on a processor without them (or below 8
// coordinates). Kept apart from simd.hpp, which the per-ISA units include and
// which must therefore declare only.

#include <cmath>
#include <cstddef>

#include "scalar.hpp"

namespace quorbelin::simd::portable {

/// The grouped order: acc += ((t0 + t1) + (t2 + t3)) per group of four
/// coordinates in order, then the 0 to 3 leftovers one by one from the
/// highest index down. `term(i)` is evaluated in ascending order within a group.
template <class T, class Term>
inline T grouped_sum(std::size_t dim, Term&& term) {
    T acc = T(0);
    const std::size_t full = dim / 4 * 4;
    for (std::size_t i = 0; i < full; i += 4) {
        const T a = term(i);
        const T b = term(i + 1);
        const T c = term(i + 2);
        const T e = term(i + 3);
        acc = acc + ((a + b) + (c + e));
    }
    for (std::size_t i = dim; i > full; --i) acc = acc + term(i - 1);
    return acc;
}

/// Squared Euclidean distance over `dim` coordinates in the grouped order.
template <class T>
inline T l2_grouped(const T* q, const T* r, std::size_t dim) {
    return grouped_sum<T>(dim, [&](std::size_t i) {
        const T d = q[i] - r[i];
        return d * d;
    });
}

/// Coordinates between two looks at a row's partial sum in the row kernels.
inline constexpr std::size_t EARLY_EXIT_STRIDE = 16;

/// The grouped sum of `term(q[i] - r[i])` for `count` rows (row j at
/// rows + j * stride) into `out`. `term` must never be negative, so a row's
/// partial sums never decrease (a NaN stays NaN); a row's sum may therefore
/// stop, short of its leftovers and later groups, once it is not below
/// `bound`: the value stored then is that partial sum, still not below
/// `bound`, as the full sum would not be.
template <class T, class Term>
inline void rows_grouped(const T* q, const T* rows, std::size_t stride, std::size_t count,
                         std::size_t dim, T bound, T* out, Term&& term) {
    const std::size_t full = dim / 4 * 4;
    for (std::size_t j = 0; j < count; ++j) {
        const T* r = rows + j * stride;
        const auto t = [&](std::size_t i) { return term(q[i] - r[i]); };
        T acc = T(0);
        std::size_t i = 0;
        for (; i < full; i += 4) {
            const T a = t(i);
            const T b = t(i + 1);
            const T c = t(i + 2);
            const T e = t(i + 3);
            acc = acc + ((a + b) + (c + e));
            if ((i + 4) % EARLY_EXIT_STRIDE == 0 && acc >= bound) break;
        }
        if (i >= full)
            for (std::size_t k = dim; k > full; --k) acc = acc + t(k - 1);
        out[j] = acc;
    }
}

/// `l2_grouped` of a block of rows, as `rows_grouped`.
template <class T>
inline void l2_rows_grouped(const T* q, const T* rows, std::size_t stride, std::size_t count,
                            std::size_t dim, T bound, T* out) {
    rows_grouped(q, rows, stride, count, dim, bound, out, [](T d) { return d * d; });
}

/// `l2_grouped` from each of nq queries, side by side in `lanes` lanes
/// (coordinate i of query t at queries[i * lanes + t]), to each of a block of
/// rows: query t's distances into out[t * out_stride ..].
template <class T>
inline void l2_queries_rows_grouped(const T* queries, std::size_t lanes, std::size_t nq,
                                    const T* rows, std::size_t stride, std::size_t count,
                                    std::size_t dim, T* out, std::size_t out_stride) {
    for (std::size_t t = 0; t < nq; ++t)
        for (std::size_t j = 0; j < count; ++j) {
            const T* r = rows + j * stride;
            out[t * out_stride + j] = grouped_sum<T>(dim, [&](std::size_t i) {
                const T d = queries[i * lanes + t] - r[i];
                return d * d;
            });
        }
}

/// `l1_grouped` of a block of rows, as `rows_grouped`.
template <class T>
inline void l1_rows_grouped(const T* q, const T* rows, std::size_t stride, std::size_t count,
                            std::size_t dim, T bound, T* out) {
    rows_grouped(q, rows, stride, count, dim, bound, out, [](T d) { return abs_diff_term<T>(d); });
}

/// Sum of absolute differences in the grouped order.
template <class T>
inline T l1_grouped(const T* q, const T* r, std::size_t dim) {
    return grouped_sum<T>(dim, [&](std::size_t i) { return abs_diff_term<T>(q[i] - r[i]); });
}

/// Squared Euclidean distance added strictly in coordinate order, unfused.
template <class T>
inline T l2_sequential(const T* q, const T* r, std::size_t dim) {
    T acc = T(0);
    for (std::size_t i = 0; i < dim; ++i) {
        const T d = q[i] - r[i];
        acc = acc + d * d;
    }
    return acc;
}

/// The extremes fold of `simd::fold_extremes`, one value at a time.
template <class T>
inline void fold_extremes(const T* rows, std::size_t stride, std::size_t count, std::size_t d,
                          T* mn, T* mx) {
    for (std::size_t j = 0; j < count; ++j) {
        const T* row = rows + j * stride;
        for (std::size_t k = 0; k < d; ++k) {
            const T v = row[k];
            mn[k] = v < mn[k] ? v : mn[k];
            mx[k] = v > mx[k] ? v : mx[k];
        }
    }
}

/// `simd::copy_fold_rows`, one value at a time.
template <class T>
inline bool copy_fold_rows(const T* src, std::size_t src_stride, std::size_t count,
                           std::size_t d, T* dst, T* mn, T* mx) {
    bool nan = false;
    for (std::size_t j = 0; j < count; ++j) {
        const T* row = src + j * src_stride;
        T* out = dst + j * d;
        for (std::size_t k = 0; k < d; ++k) {
            const T v = row[k];
            out[k] = v;
            nan |= v != v;
            mn[k] = v < mn[k] ? v : mn[k];
            mx[k] = v > mx[k] ? v : mx[k];
        }
    }
    return !nan;
}

/// Squared Euclidean distance fused into one accumulator in coordinate order.
template <class T>
inline T l2fma_sequential(const T* q, const T* r, std::size_t dim) {
    T acc = T(0);
    for (std::size_t i = 0; i < dim; ++i) {
        const T d = q[i] - r[i];
        acc = std::fma(d, d, acc);
    }
    return acc;
}

}  // namespace quorbelin::simd::portable
