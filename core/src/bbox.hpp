#pragma once
// Intervals, bounding boxes and the two routines that compute a tight box.
//
// Every bound is updated with `if (low > v) low = v; if (v > high) high = v;`.
// Consequences the builders and searches rely on: a NaN coordinate never
// replaces a bound, a NaN in the initialising row stays in that dimension for
// good, and infinities behave like any other number.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "data_source.hpp"
#include "dim.hpp"
#include "failure.hpp"
#include "simd.hpp"

namespace quorbelin {

/// Extent of a box along one dimension.
template <class T>
struct Interval {
    T low;
    T high;
};

namespace detail {
template <class T, class D>
struct BoxStorage {
    using type = std::vector<Interval<T>>;
};
template <class T, std::size_t N>
struct BoxStorage<T, ConstDim<N>> {
    using type = std::array<Interval<T>, N>;
};
}  // namespace detail

/// One interval per dimension: a vector for `DynDim`, inline for `ConstDim<N>`.
template <class T, class D>
using BoundingBox = typename detail::BoxStorage<T, D>::type;

/// A box of dim.dim() intervals [0, 0].
template <class T, class D>
BoundingBox<T, D> make_zero_box(D dim) {
    if constexpr (is_const_dim<D>::value) {
        (void)dim;
        BoundingBox<T, D> box{};
        return box;
    } else {
        return BoundingBox<T, D>(dim.dim(), Interval<T>{T(0), T(0)});
    }
}

/// Folds value v into one interval with the comparison rule above. Written
/// as selects so that they compile to MINSD/MAXSD, which keep the old bound
/// on NaN exactly as the comparisons do, instead of unpredictable branches.
template <class T>
inline void widen(Interval<T>& iv, T v) {
    iv.low = iv.low > v ? v : iv.low;
    iv.high = v > iv.high ? v : iv.high;
}

/// The tight box of `count` (at least 1) contiguous rows, row j at
/// rows + j * stride, into box[0..d): what widening from the first row gives,
/// on the vector fold. `scratch` holds 2 * d values.
template <class T>
void box_of_rows(const T* rows, std::size_t stride, std::size_t count, std::size_t d,
                 Interval<T>* box, T* scratch) {
    T* mn = scratch;
    T* mx = scratch + d;
    std::copy_n(rows, d, mn);
    std::copy_n(rows, d, mx);
    simd::fold_extremes(rows + stride, stride, count - 1, d, mn, mx);
    for (std::size_t k = 0; k < d; ++k) box[k] = {mn[k], mx[k]};
}

/// Fills box[0..dim) with the tight box of all rows of `source` (`OwnedRows<T>`
/// or `RowsView<T>`). Storage without rows or a box shorter than dim is an
/// "index out of bounds" failure.
template <class T, class Rows>
void compute_bounding_box(const Rows& source, std::size_t dim,
                          std::span<Interval<T>> box) {
    for (std::size_t k = 0; k < dim; ++k) {
        const T v = source.coord(0, k);
        if (k >= box.size()) panic_index(box.size(), k);
        box[k] = {v, v};
    }
    const std::size_t n = source.n_rows();
    if (dim <= source.dim) {
        // Every read below stays inside a row that exists.
        for (std::size_t r = 1; r < n; ++r) {
            const T* row = source.row(r);
            for (std::size_t k = 0; k < dim; ++k) widen(box[k], row[k]);
        }
    } else {
        for (std::size_t r = 1; r < n; ++r)
            for (std::size_t k = 0; k < dim; ++k) widen(box[k], source.coord(r, k));
    }
}

/// Fills box[0..dim) with the tight box of the rows listed in `indices`, the
/// first listed row initialising it. With dim 0 the box is left untouched
/// (even for an empty list); otherwise an empty list is a failure.
template <class T>
void compute_bounding_box_over_indices(const OwnedRows<T>& source, std::size_t dim,
                                       std::span<const std::uint32_t> indices,
                                       std::span<Interval<T>> box) {
    if (dim == 0) return;
    if (indices.empty()) panic_index(0, 0);
    for (std::size_t k = 0; k < dim; ++k) {
        const T v = source.coord(indices[0], k);
        if (k >= box.size()) panic_index(box.size(), k);
        box[k] = {v, v};
    }
    for (std::size_t i = 1; i < indices.size(); ++i)
        for (std::size_t k = 0; k < dim; ++k) widen(box[k], source.coord(indices[i], k));
}

}  // namespace quorbelin
