#pragma once
// Distance metrics. Distances are in metric units: squared for the L2 family,
// absolute sums for L1; no square root is ever taken. `eval` always covers all
// dim coordinates (no early exit), so a result never depends on a bound.
//
// The order of the floating-point operations is fixed per metric (see
// `detail::grouped_sum`), which makes L2, L1 and L2Simple bit-identical on
// every processor and on the fast and checked paths alike.

#include <cmath>
#include <concepts>
#include <cstddef>
#include <span>
#include <string_view>

#include "data_source.hpp"
#include "failure.hpp"
#include "scalar.hpp"
#include "simd.hpp"

namespace quorbelin {

namespace detail {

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

template <class T>
inline T l2_grouped(const T* q, const T* r, std::size_t dim) {
    return grouped_sum<T>(dim, [&](std::size_t i) {
        const T d = q[i] - r[i];
        return d * d;
    });
}

template <class T>
inline T l1_grouped(const T* q, const T* r, std::size_t dim) {
    return grouped_sum<T>(dim, [&](std::size_t i) { return abs_diff_term<T>(q[i] - r[i]); });
}

template <class T>
inline T l2fma_sequential(const T* q, const T* r, std::size_t dim) {
    T acc = T(0);
    for (std::size_t i = 0; i < dim; ++i) {
        const T d = q[i] - r[i];
        acc = std::fma(d, d, acc);
    }
    return acc;
}

/// Row `index` when the fast path applies: the row lies inside the data, the
/// stride covers dim and the query holds dim values. nullptr otherwise.
template <class T>
inline const T* fast_row(std::span<const T> query, const OwnedRows<T>& source,
                         std::size_t index, std::size_t dim) {
    std::size_t start = 0;
    std::size_t end = 0;
    if (__builtin_mul_overflow(index, source.dim, &start) ||
        __builtin_add_overflow(start, source.dim, &end) || end > source.data.size() ||
        source.dim < dim || query.size() < dim) [[unlikely]]
        return nullptr;
    return source.data.data() + start;
}

/// Query value i with a bounds test (checked path).
template <class T>
inline T query_at(std::span<const T> query, std::size_t i) {
    if (i >= query.size()) [[unlikely]]
        panic_index(query.size(), i);
    return query[i];
}

}  // namespace detail

/// The metric interface: `eval` (query to stored row `index`, over coordinates
/// 0..dim) and `axis_distance` (one coordinate's contribution to a bound).
template <class M, class T>
concept Distance = Element<T> && requires(std::span<const T> q, const OwnedRows<T>& s,
                                          std::size_t i, T a) {
    { M::template eval<T>(q, s, i, i) } -> std::same_as<T>;
    { M::template axis_distance<T>(a, a) } -> std::same_as<T>;
};

/// Squared Euclidean distance in the grouped order; vector kernels for dim >= 8,
/// bit-identical to the portable code. The default metric.
struct L2 {
    static constexpr std::string_view NAME = "l2";

    template <Element T>
    static T eval(std::span<const T> query, const OwnedRows<T>& source, std::size_t index,
                  std::size_t dim) {
        if (const T* row = detail::fast_row(query, source, index, dim)) [[likely]]
            return eval_unchecked(query.data(), row, dim);
        return detail::grouped_sum<T>(dim, [&](std::size_t i) {
            const T d = detail::query_at(query, i) - source.coord(index, i);
            return d * d;
        });
    }

    /// The fast path alone: `query` and `row` must both hold dim values.
    template <Element T>
    static T eval_unchecked(const T* query, const T* row, std::size_t dim) {
        if (dim < 8) return detail::l2_grouped(query, row, dim);
        return simd::l2(query, row, dim);
    }

    /// (a - b)^2, one rounded multiplication.
    template <Element T>
    static T axis_distance(T a, T b) {
        const T d = a - b;
        return d * d;
    }
};

/// Sum of absolute differences in the grouped order; no vector kernel.
struct L1 {
    static constexpr std::string_view NAME = "l1";

    template <Element T>
    static T eval(std::span<const T> query, const OwnedRows<T>& source, std::size_t index,
                  std::size_t dim) {
        if (const T* row = detail::fast_row(query, source, index, dim)) [[likely]]
            return eval_unchecked(query.data(), row, dim);
        return detail::grouped_sum<T>(dim, [&](std::size_t i) {
            return abs_diff_term<T>(detail::query_at(query, i) - source.coord(index, i));
        });
    }

    template <Element T>
    static T eval_unchecked(const T* query, const T* row, std::size_t dim) {
        return detail::l1_grouped(query, row, dim);
    }

    /// |a - b|.
    template <Element T>
    static T axis_distance(T a, T b) {
        return abs_diff_term<T>(a - b);
    }
};

/// Squared Euclidean distance summed strictly in coordinate order. Always
/// reads through the checked accessors.
struct L2Simple {
    static constexpr std::string_view NAME = "l2_simple";

    template <Element T>
    static T eval(std::span<const T> query, const OwnedRows<T>& source, std::size_t index,
                  std::size_t dim) {
        T acc = T(0);
        for (std::size_t i = 0; i < dim; ++i) {
            const T d = detail::query_at(query, i) - source.coord(index, i);
            acc = acc + d * d;
        }
        return acc;
    }

    template <Element T>
    static T axis_distance(T a, T b) {
        const T d = a - b;
        return d * d;
    }
};

/// Squared Euclidean distance accumulated with fused multiply-add. For dim >= 8
/// the vector kernels reorder the sum, so results can differ in the last bits
/// between processors; the checked path is always sequential.
struct L2Fma {
    static constexpr std::string_view NAME = "l2_fma";

    template <Element T>
    static T eval(std::span<const T> query, const OwnedRows<T>& source, std::size_t index,
                  std::size_t dim) {
        if (const T* row = detail::fast_row(query, source, index, dim)) [[likely]]
            return eval_unchecked(query.data(), row, dim);
        T acc = T(0);
        for (std::size_t i = 0; i < dim; ++i) {
            const T d = detail::query_at(query, i) - source.coord(index, i);
            acc = std::fma(d, d, acc);
        }
        return acc;
    }

    template <Element T>
    static T eval_unchecked(const T* query, const T* row, std::size_t dim) {
        if (dim < 8) return detail::l2fma_sequential(query, row, dim);
        return simd::l2fma(query, row, dim);
    }

    /// (a - b)^2 as a plain multiplication (no fusion) like the other L2 metrics.
    template <Element T>
    static T axis_distance(T a, T b) {
        const T d = a - b;
        return d * d;
    }
};

}  // namespace quorbelin
