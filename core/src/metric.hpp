#pragma once
// Distance metrics. Distances are in metric units: squared for the L2 family,
// absolute sums for L1; no square root is ever taken. `eval` always covers all
// dim coordinates (no early exit), so a result never depends on a bound.
//
// The order of the floating-point operations is fixed per metric (see
// `simd::portable::grouped_sum`), which makes L2, L1 and L2Simple bit-identical on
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
#include "simd_portable.hpp"

namespace quorbelin {

namespace detail {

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

/// Metrics with a block kernel `eval_rows` (see `L2::eval_rows`).
template <class M, class T>
concept RowsDistance = Element<T> && requires(const T* p, T* o, std::size_t n, T b) {
    M::template eval_rows<T>(p, p, n, n, n, b, o);
};

/// The metric interface: `eval` (query to stored row `index`, over coordinates
/// 0..dim), `eval_fixed<N>` (the same over N coordinates of two rows known to
/// hold them, unrolled; bit-identical to `eval`) and `axis_distance` (one
/// coordinate's contribution to a bound).
template <class M, class T>
concept Distance = Element<T> && requires(std::span<const T> q, const OwnedRows<T>& s,
                                          std::size_t i, T a, const T* p) {
    { M::template eval<T>(q, s, i, i) } -> std::same_as<T>;
    { M::template eval_fixed<2, T>(p, p) } -> std::same_as<T>;
    { M::template axis_distance<T>(a, a) } -> std::same_as<T>;
};

/// Metrics whose leaf distance, on every path (portable, vector kernels,
/// unrolled), is a fixed expression of per-coordinate terms t(fl(q_k - r_k)),
/// t a rounded square or an absolute value, joined by rounded additions only.
/// Each such step is monotone in non-negative arguments, so a row r with
/// |q_k - c_k| <= |q_k - r_k| in every coordinate is never computed closer than
/// c: the distance to the query clamped into a box bounds, exactly, the
/// computed distance of every point inside it. Likewise `sum_axis_terms`,
/// the leaf's own sum applied to per-coordinate bounds (`axis_distance`), is
/// at most the computed distance of every point whose terms are at least
/// those bounds. L2Fma is not marked (its sum takes the squares exactly, which
/// `axis_distance` rounds); no forest uses it.
template <class M>
concept ClampBoundsLeafDistance = M::CLAMP_BOUNDS_LEAF_DISTANCE && requires(const double* t) {
    { M::template sum_axis_terms<double>(t, std::size_t{1}) } -> std::same_as<double>;
};

namespace detail {

/// `eval` and `eval_fixed` of a metric with a fast path `M::eval_unchecked`:
/// a whole row is read directly, anything else through `M::eval_checked`,
/// which keeps the same order of operations.
template <class M>
struct FastPathEval {
    template <Element T>
    static T eval(std::span<const T> query, const OwnedRows<T>& source, std::size_t index,
                  std::size_t dim) {
        if (const T* row = fast_row(query, source, index, dim)) [[likely]]
            return M::eval_unchecked(query.data(), row, dim);
        return M::eval_checked(query, source, index, dim);
    }

    /// The fast path over N coordinates; the constant bound unrolls it.
    template <std::size_t N, Element T>
    static T eval_fixed(const T* query, const T* row) {
        return M::eval_unchecked(query, row, N);
    }
};

/// `sum_axis_terms` of the metrics that add their terms in the grouped order.
struct GroupedTermSum {
    /// dim per-coordinate terms added as every path of the leaf distance adds them.
    template <Element T>
    static T sum_axis_terms(const T* terms, std::size_t dim) {
        return simd::portable::grouped_sum<T>(dim, [&](std::size_t i) { return terms[i]; });
    }
};

/// The bound contribution of the L2 family: (a - b)^2, one rounded
/// multiplication (never fused, whatever the metric's own sum does).
struct SquaredAxis {
    template <Element T>
    static T axis_distance(T a, T b) {
        const T d = a - b;
        return d * d;
    }
};

}  // namespace detail

/// Squared Euclidean distance in the grouped order; vector kernels for dim >= 8,
/// bit-identical to the portable code. The default metric.
struct L2 : detail::FastPathEval<L2>, detail::SquaredAxis, detail::GroupedTermSum {
    static constexpr std::string_view NAME = "l2";
    /// Squares of differences in the grouped order, in every kernel alike.
    static constexpr bool CLAMP_BOUNDS_LEAF_DISTANCE = true;

    /// The fast path alone: `query` and `row` must both hold dim values.
    template <Element T>
    static T eval_unchecked(const T* query, const T* row, std::size_t dim) {
        if (dim < 8) return simd::portable::l2_grouped(query, row, dim);
        return simd::l2(query, row, dim);
    }

    template <Element T>
    static T eval_checked(std::span<const T> query, const OwnedRows<T>& source,
                          std::size_t index, std::size_t dim) {
        return simd::portable::grouped_sum<T>(dim, [&](std::size_t i) {
            const T d = detail::query_at(query, i) - source.coord(index, i);
            return d * d;
        });
    }

    /// The fast path for a block of rows (row j at rows + j * stride, each
    /// holding dim values), one kernel call for all of them: out[j] is exactly
    /// `eval_unchecked` for every row below `bound`, and not below `bound` for
    /// any other row (its sum may stop early).
    template <Element T>
    static void eval_rows(const T* query, const T* rows, std::size_t stride, std::size_t count,
                          std::size_t dim, T bound, T* out) {
        simd::l2_rows(query, rows, stride, count, dim, bound, out);
    }

    /// `eval_rows` with no bound from each of nq (1..simd::QUERY_LANES)
    /// queries side by side (`simd::QUERY_LANES`) to each row: query t's
    /// distances into out[t * out_stride ..]. Each row is read once.
    template <Element T>
    static void eval_queries_rows(const T* queries, std::size_t nq, const T* rows,
                                  std::size_t stride, std::size_t count, std::size_t dim, T* out,
                                  std::size_t out_stride) {
        simd::l2_queries_rows(queries, nq, rows, stride, count, dim, out, out_stride);
    }

    /// The fast path over N coordinates. Up to three, the grouped order adds
    /// the squares to 0 from the highest index down; a square is never -0, so
    /// 0 + t is t, and the sums below carry the same bits with one addition less.
    template <std::size_t N, Element T>
    static T eval_fixed(const T* query, const T* row) {
        if constexpr (N <= 3) {
            const auto sq = [&](std::size_t i) {
                const T d = query[i] - row[i];
                return d * d;
            };
            if constexpr (N == 1) return sq(0);
            if constexpr (N == 2) return sq(0) + sq(1);
            if constexpr (N == 3) return sq(0) + (sq(1) + sq(2));
        } else {
            return eval_unchecked(query, row, N);
        }
    }
};

/// Sum of absolute differences in the grouped order; no vector kernel (a
/// block of rows still takes one call).
struct L1 : detail::FastPathEval<L1>, detail::GroupedTermSum {
    static constexpr std::string_view NAME = "l1";
    /// Absolute differences in the grouped order.
    static constexpr bool CLAMP_BOUNDS_LEAF_DISTANCE = true;

    template <Element T>
    static T eval_unchecked(const T* query, const T* row, std::size_t dim) {
        return simd::portable::l1_grouped(query, row, dim);
    }

    template <Element T>
    static T eval_checked(std::span<const T> query, const OwnedRows<T>& source,
                          std::size_t index, std::size_t dim) {
        return simd::portable::grouped_sum<T>(dim, [&](std::size_t i) {
            return abs_diff_term<T>(detail::query_at(query, i) - source.coord(index, i));
        });
    }

    /// As `L2::eval_rows`: the grouped sum of |q - r| per row, one call per block.
    template <Element T>
    static void eval_rows(const T* query, const T* rows, std::size_t stride, std::size_t count,
                          std::size_t dim, T bound, T* out) {
        simd::portable::l1_rows_grouped(query, rows, stride, count, dim, bound, out);
    }

    /// |a - b|.
    template <Element T>
    static T axis_distance(T a, T b) {
        return abs_diff_term<T>(a - b);
    }
};

/// Squared Euclidean distance summed strictly in coordinate order. `eval`
/// always reads through the checked accessors.
struct L2Simple : detail::SquaredAxis {
    static constexpr std::string_view NAME = "l2_simple";
    /// Squares of differences added in coordinate order.
    static constexpr bool CLAMP_BOUNDS_LEAF_DISTANCE = true;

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

    /// `eval` over two rows known to hold dim values, without the checked reads.
    template <Element T>
    static T eval_unchecked(const T* query, const T* row, std::size_t dim) {
        return simd::portable::l2_sequential(query, row, dim);
    }

    /// dim per-coordinate terms (squares) added in coordinate order, as `eval` adds them.
    template <Element T>
    static T sum_axis_terms(const T* terms, std::size_t dim) {
        T acc = T(0);
        for (std::size_t i = 0; i < dim; ++i) acc = acc + terms[i];
        return acc;
    }

    /// Over N coordinates of two rows known to hold them; the same order as `eval`.
    template <std::size_t N, Element T>
    static T eval_fixed(const T* query, const T* row) {
        return simd::portable::l2_sequential(query, row, N);
    }
};

/// Squared Euclidean distance accumulated with fused multiply-add. For dim >= 8
/// the vector kernels reorder the sum, so results can differ in the last bits
/// between processors; the checked path is always sequential.
struct L2Fma : detail::FastPathEval<L2Fma>, detail::SquaredAxis {
    static constexpr std::string_view NAME = "l2_fma";

    template <Element T>
    static T eval_unchecked(const T* query, const T* row, std::size_t dim) {
        if (dim < 8) return simd::portable::l2fma_sequential(query, row, dim);
        return simd::l2fma(query, row, dim);
    }

    template <Element T>
    static T eval_checked(std::span<const T> query, const OwnedRows<T>& source,
                          std::size_t index, std::size_t dim) {
        T acc = T(0);
        for (std::size_t i = 0; i < dim; ++i) {
            const T d = detail::query_at(query, i) - source.coord(index, i);
            acc = std::fma(d, d, acc);
        }
        return acc;
    }
};

// A metric marked without `sum_axis_terms` would silently lose the forest's
// slot skip and the descent's exact far test.
static_assert(ClampBoundsLeafDistance<L2> && ClampBoundsLeafDistance<L1> &&
              ClampBoundsLeafDistance<L2Simple>);

}  // namespace quorbelin
