#pragma once
// The split rule: `middle_split` cuts a range at the midpoint of its cell
// along the candidate dimension whose points spread furthest, clamped into
// the points' extent, and partitions the range around that value.
//
// A dimension is a candidate unless its cell span is below SPAN_FACTOR times
// the widest span, so the split follows the points without letting a thin
// cell be cut again and again. Clamping the midpoint into the points' extent
// keeps both sides non-empty whenever some candidate's spread is a number.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "bbox.hpp"
#include "clones.hpp"
#include "data_source.hpp"
#include "dim.hpp"
#include "failure.hpp"
#include "partition.hpp"
#include "records.hpp"
#include "scalar.hpp"
#include "simd.hpp"

namespace quorbelin {

/// Result of `middle_split`: positions below `index` form the low side.
template <class T>
struct SplitChoice {
    std::size_t index;
    std::uint32_t split_dim;
    T split_value;
};

namespace detail {

/// Checks shared by the public entry points, so that the inner loops can read
/// rows through raw pointers: the box covers dim, the rows are at least dim
/// wide and every listed point exists.
template <class T>
void check_build_inputs(const OwnedRows<T>& source, std::size_t dim,
                        std::span<const std::uint32_t> range, std::size_t box_len) {
    if (box_len < dim) panic_index(box_len, box_len);
    if (dim > source.dim)
        panic_assert_eq("the tree dimension cannot exceed the row length", std::to_string(dim),
                        std::to_string(source.dim));
    const std::size_t n = source.n_rows();
    for (const std::uint32_t p : range)
        if (p >= n) panic_index(source.data.size(), std::size_t{p} * source.dim);
}

/// Widest span of the cell; a NaN span never replaces it, a NaN first span
/// stays. Only compared, so the sign of a zero result does not matter.
template <class T>
T widest_span(const Interval<T>* box, std::size_t d) {
    // Four running maxima, each from the first span: the same value as one
    // running maximum, without its chain of dependent steps.
    constexpr std::size_t WAYS = 4;
    T widest[WAYS];
    for (T& w : widest) w = box[0].high - box[0].low;
    std::size_t k = 1;
    for (; k + WAYS <= d; k += WAYS) {
        for (std::size_t w = 0; w < WAYS; ++w) {
            const T span = box[k + w].high - box[k + w].low;
            widest[w] = span > widest[w] ? span : widest[w];
        }
    }
    for (; k < d; ++k) {
        const T span = box[k].high - box[k].low;
        widest[0] = span > widest[0] ? span : widest[0];
    }
    for (std::size_t w = 1; w < WAYS; ++w) widest[0] = widest[w] > widest[0] ? widest[w] : widest[0];
    return widest[0];
}

/// Whether a dimension whose cell extent is `side` may be split: a NaN span
/// or a NaN threshold makes it a candidate.
template <class T>
bool is_candidate(const Interval<T>& side, T threshold) {
    return !(threshold > side.high - side.low);
}

/// The candidate with the widest spread seen so far and its points' extremes.
template <class T>
struct WidestSpread {
    /// Below every spread that is a number, so the first candidate with a
    /// numeric spread always replaces it.
    T spread = Scalar<T>::INITIAL_BEST_SPREAD;
    std::uint32_t dim = 0;
    T min = T(0);
    T max = T(0);

    /// Candidates must come in ascending dimension order: the comparison is
    /// strict, so the lowest dimension wins ties and a NaN spread never wins.
    void consider(std::uint32_t k, T mn, T mx) {
        const T s = mx - mn;
        if (s > spread) {
            spread = s;
            dim = k;
            min = mn;
            max = mx;
        }
    }
};

/// The scan when k is the only candidate: its extremes in registers, in
/// four running pairs that each start from the first value, so that the
/// steps do not wait on one another. Merged, they hold the values one pass
/// finds (a NaN first value stays, a later NaN never replaces a number); of
/// two equal zeros either may stay, which nothing downstream can tell apart,
/// as the split rule only compares extremes and cuts cells with them.
template <class T, class Range>
void consider_one_candidate(const Range& range, std::size_t n, std::uint32_t k,
                            WidestSpread<T>& best) {
    constexpr std::size_t WAYS = 4;
    T mn[WAYS];
    T mx[WAYS];
    for (std::size_t w = 0; w < WAYS; ++w) mn[w] = mx[w] = range.row(0)[k];
    std::size_t i = 1;
    for (; i + WAYS <= n; i += WAYS) {
        for (std::size_t w = 0; w < WAYS; ++w) {
            const T v = range.row(i + w)[k];
            mn[w] = v < mn[w] ? v : mn[w];
            mx[w] = v > mx[w] ? v : mx[w];
        }
    }
    for (; i < n; ++i) {
        const T v = range.row(i)[k];
        mn[0] = v < mn[0] ? v : mn[0];
        mx[0] = v > mx[0] ? v : mx[0];
    }
    for (std::size_t w = 1; w < WAYS; ++w) {
        mn[0] = mn[w] < mn[0] ? mn[w] : mn[0];
        mx[0] = mx[w] > mx[0] ? mx[w] : mx[0];
    }
    best.consider(k, mn[0], mx[0]);
}

/// Candidate scan on records, unless the caller already knows the extremes:
/// the one candidate's coordinate when there is one (below the top levels of
/// a tree there usually is), else all W coordinates in one pass, kept in
/// registers. The extremes of each dimension are independent of the others,
/// so this equals one scan per candidate. Padding coordinates are ignored.
template <class T, class Range>
QUORBELIN_CLONES void scan_record_candidates(const Range& range, std::size_t n, std::size_t d,
                            const Interval<T>* box, T threshold,
                            const typename Range::Extremes* known, WidestSpread<T>& best) {
    constexpr std::size_t W = Range::WIDTH;
    typename Range::Extremes scanned;
    const typename Range::Extremes* ext = known;
    if (ext == nullptr) {
        std::size_t count = 0;
        std::uint32_t only = 0;
        for (std::size_t k = 0; k < d; ++k) {
            if (is_candidate(box[k], threshold)) {
                only = static_cast<std::uint32_t>(k);
                ++count;
            }
        }
        if (count == 1) {
            consider_one_candidate(range, n, only, best);
            return;
        }
        T* mn = scanned.mn;
        T* mx = scanned.mx;
        const T* first = range.row(0);
        for (std::size_t c = 0; c < W; ++c) mn[c] = mx[c] = first[c];
        if constexpr (W >= 8) {
            // Wide records as rows of W coordinates, a record apart: one
            // vector load and two vector folds per record where the kernels
            // allow. Narrow ones fold faster inline than through the call.
            constexpr std::size_t STRIDE = sizeof(*range.rec) / sizeof(T);
            static_assert(sizeof(*range.rec) % sizeof(T) == 0);
            if (n > 1) simd::fold_extremes(range.row(1), STRIDE, n - 1, W, mn, mx);
        } else {
            // Two running sets, as in `consider_one_candidate`.
            T mn2[W];
            T mx2[W];
            for (std::size_t c = 0; c < W; ++c) mn2[c] = mx2[c] = first[c];
            std::size_t i = 1;
            for (; i + 2 <= n; i += 2) {
                const T* row = range.row(i);
                const T* row2 = range.row(i + 1);
                for (std::size_t c = 0; c < W; ++c) {
                    const T v = row[c];
                    mn[c] = v < mn[c] ? v : mn[c];
                    mx[c] = v > mx[c] ? v : mx[c];
                    const T v2 = row2[c];
                    mn2[c] = v2 < mn2[c] ? v2 : mn2[c];
                    mx2[c] = v2 > mx2[c] ? v2 : mx2[c];
                }
            }
            if (i < n) {
                const T* row = range.row(i);
                for (std::size_t c = 0; c < W; ++c) {
                    const T v = row[c];
                    mn[c] = v < mn[c] ? v : mn[c];
                    mx[c] = v > mx[c] ? v : mx[c];
                }
            }
            for (std::size_t c = 0; c < W; ++c) {
                mn[c] = mn2[c] < mn[c] ? mn2[c] : mn[c];
                mx[c] = mx2[c] > mx[c] ? mx2[c] : mx[c];
            }
        }
        ext = &scanned;
    }
    for (std::size_t k = 0; k < d; ++k)
        if (is_candidate(box[k], threshold))
            best.consider(static_cast<std::uint32_t>(k), ext->mn[k], ext->mx[k]);
}

/// Folds coordinates [0, d) of rows [first, last) of `range` into running
/// minima and maxima: a value replaces one only when strictly beyond it, so
/// the first of equal values stays and a NaN never replaces anything.
template <class T, class Range>
void fold_row_extremes(const Range& range, std::size_t first, std::size_t last, std::size_t d,
                       T* __restrict__ mn, T* __restrict__ mx) {
    if constexpr (std::is_same_v<Range, RowRange<T>>) {
        // Contiguous rows: the vector kernel, the same fold lane by lane.
        if (last > first) simd::fold_extremes(range.row(first), range.stride, last - first, d, mn, mx);
        return;
    }
    for (std::size_t i = first; i < last; ++i) {
        const T* __restrict__ row = range.row(i);
        for (std::size_t k = 0; k < d; ++k) {
            const T v = row[k];
            mn[k] = v < mn[k] ? v : mn[k];
            mx[k] = v > mx[k] ? v : mx[k];
        }
    }
}

/// Candidates whose coordinates the row scan gathers one by one; with more,
/// or in rows of at most FOLD_WHOLE_ROWS_UP_TO values (a few vectors), it
/// folds whole rows.
inline constexpr std::size_t GATHERED = 8;
inline constexpr std::size_t FOLD_WHOLE_ROWS_UP_TO = 16;

/// Whether the row scan of `candidates` candidates out of d dimensions folds whole rows.
inline bool scan_folds_whole_rows(std::size_t candidates, std::size_t d) {
    return candidates >= 2 && (candidates > GATHERED || d <= FOLD_WHOLE_ROWS_UP_TO);
}

/// Candidate scan on rows: the extremes of the candidate dimensions, which
/// equal one scan per candidate, since each dimension's fold is independent
/// of the others. SPAN_FACTOR is close to 1, so usually only a few dimensions
/// are candidates: up to GATHERED of them, their coordinates alone are
/// gathered, row by row, which touches a fraction of each row's cache lines.
/// With more, one pass over whole rows (the vector fold) gathers every
/// dimension, up to MAX of them without a heap buffer.
template <std::size_t MAX, class T, class Range>
void scan_row_candidates(const Range& range, std::size_t n, std::size_t d,
                         const Interval<T>* box, T threshold,
                         const typename Range::Extremes* known, WidestSpread<T>& best) {
    if constexpr (requires { known->mn(); }) {
        if (known != nullptr) {
            for (std::size_t k = 0; k < d; ++k)
                if (is_candidate(box[k], threshold))
                    best.consider(static_cast<std::uint32_t>(k), known->mn()[k], known->mx()[k]);
            return;
        }
    }
    std::uint32_t cand_on_stack[MAX];
    T ext_on_stack[2 * MAX];
    std::vector<std::uint32_t> cand_buffer;
    std::vector<T> ext_buffer;
    std::uint32_t* cand = cand_on_stack;
    T* extremes = ext_on_stack;
    if (d > MAX) {
        cand_buffer.resize(d);
        ext_buffer.resize(2 * d);
        cand = cand_buffer.data();
        extremes = ext_buffer.data();
    }
    std::size_t count = 0;
    for (std::size_t k = 0; k < d; ++k) {
        // Without a branch: whether a dimension is a candidate is data.
        cand[count] = static_cast<std::uint32_t>(k);
        count += is_candidate(box[k], threshold);
    }
    T* __restrict__ mn = extremes;
    T* __restrict__ mx = extremes + d;
    if (count == 0) return;
    if (count == 1) {
        consider_one_candidate(range, n, cand[0], best);
        return;
    }
    if (scan_folds_whole_rows(count, d)) {
        const T* first = range.row(0);
        for (std::size_t k = 0; k < d; ++k) mn[k] = mx[k] = first[k];
        fold_row_extremes(range, 1, n, d, mn, mx);
        for (std::size_t c = 0; c < count; ++c) best.consider(cand[c], mn[cand[c]], mx[cand[c]]);
        return;
    }
    // A few candidates: their coordinates gathered, GATHERED at a time so that
    // the extremes stay in registers. The last candidate fills the spare
    // entries; folding a value again leaves its extremes as they are.
    std::uint32_t at[GATHERED];
    for (std::size_t c = 0; c < GATHERED; ++c) at[c] = cand[c < count ? c : count - 1];
    T lo[GATHERED];
    T hi[GATHERED];
    const T* first = range.row(0);
    for (std::size_t c = 0; c < GATHERED; ++c) lo[c] = hi[c] = first[at[c]];
    for (std::size_t i = 1; i < n; ++i) {
        const T* __restrict__ row = range.row(i);
        for (std::size_t c = 0; c < GATHERED; ++c) {
            const T v = row[at[c]];
            lo[c] = v < lo[c] ? v : lo[c];
            hi[c] = v > hi[c] ? v : hi[c];
        }
    }
    for (std::size_t c = 0; c < count; ++c) best.consider(cand[c], lo[c], hi[c]);
}

/// Whether a half whose cell is `cell` cut at `value` along k (the low half's
/// when `low`) has a candidate scan that folds whole rows.
template <class T>
bool half_folds_whole_rows(const Interval<T>* cell, std::size_t d, std::uint32_t k, T value,
                           bool low) {
    const auto span = [&](std::size_t i) {
        if (i != k) return cell[i].high - cell[i].low;
        return low ? value - cell[i].low : cell[i].high - value;
    };
    T widest = span(0);
    for (std::size_t i = 1; i < d; ++i) {
        const T s = span(i);
        if (s > widest) widest = s;
    }
    const T threshold = widest * Scalar<T>::SPAN_FACTOR;
    std::size_t count = 0;
    for (std::size_t i = 0; i < d; ++i) count += !(threshold > span(i));
    return scan_folds_whole_rows(count, d);
}

/// The candidate of positions [0, n) with the widest spread.
template <class T, class D, class Range>
WidestSpread<T> widest_spread(const Range& range, D dim, std::size_t n, const Interval<T>* box,
                              const typename Range::Extremes* known) {
    const std::size_t d = dim.dim();
    const T threshold = widest_span(box, d) * Scalar<T>::SPAN_FACTOR;
    WidestSpread<T> best;
    // Most dimensions whose extremes are gathered without a heap buffer.
    constexpr std::size_t ON_STACK = fixed_dim_or<D>(64);
    if constexpr (Range::WIDTH > 0)
        scan_record_candidates(range, n, d, box, threshold, known, best);
    else
        scan_row_candidates<ON_STACK>(range, n, d, box, threshold, known, best);
    return best;
}

/// The cell midpoint along the chosen dimension, clamped into the points'
/// extent there; a NaN midpoint stays NaN.
template <class T>
T clamped_midpoint(const Interval<T>& cell, const WidestSpread<T>& best) {
    const T mid = (cell.low + cell.high) * Scalar<T>::HALF;
    const T t = best.min > mid ? best.min : mid;
    return best.max < t ? best.max : t;
}

/// Where the range is cut after the partition left [0, lo) below the value
/// and [lo, j) equal to it: the cut nearest n / 2 that keeps the points below
/// on the low side and those above on the high side (equal points may go
/// either way), so that the tree stays as balanced as the values allow.
inline std::size_t split_index(std::size_t lo, std::size_t j, std::size_t n) {
    const std::size_t half = n / 2;
    return lo > half ? lo : (j < half ? j : half);
}

/// The split rule on positions [0, n) of `range` (see `middle_split`).
/// `known`, when not null, holds the range's extremes, so the scan is skipped.
/// Returns the choice; `sides_known` tells whether `sides` received the
/// extremes of the low and the high side. `partition` performs the partition
/// and must leave the order `partition_three_way` leaves.
template <class T, class D, class Range, class Partition = SequentialPartition>
SplitChoice<T> split_range(const Range& range, D dim, std::size_t n, const Interval<T>* box,
                           const typename Range::Extremes* known = nullptr,
                           typename Range::Extremes* sides = nullptr, bool* sides_known = nullptr,
                           Partition partition = {}) {
    const WidestSpread<T> best = widest_spread(range, dim, n, box, known);
    const T value = clamped_midpoint(box[best.dim], best);
    std::size_t lo = 0;
    std::size_t j = 0;
    typename Range::Extremes unused[2];
    typename Range::Extremes* wanted = sides ? sides : unused;
    if constexpr (std::is_same_v<Range, RowRange<T>>) {
        // A long range of rows can gather its halves' extremes while it is
        // partitioned, reading every row whole: worth it only where a half's
        // own scan would read whole rows too.
        const std::size_t d = dim.dim();
        if (n * range.stride * sizeof(T) >= FOLD_IN_PARTITION_FROM_BYTES &&
            !half_folds_whole_rows(box, d, best.dim, value, true) &&
            !half_folds_whole_rows(box, d, best.dim, value, false))
            wanted = nullptr;
    }
    const bool got = partition(range, best.dim, value, n, lo, j, wanted);
    if (sides_known) *sides_known = got;
    return {split_index(lo, j, n), best.dim, value};
}

}  // namespace detail

/// Picks the split dimension and value of a range and partitions `range` in
/// place around the value. `bbox` is the range's cell (at least dim entries).
/// A range of n >= 2 points whose candidates include a numeric spread always
/// gets index in [1, n-1].
template <class T, class D>
SplitChoice<T> middle_split(const OwnedRows<T>& source, D dim, std::span<std::uint32_t> range,
                            std::span<const Interval<T>> bbox) {
    if (range.empty()) panic_index(0, 0);
    detail::check_build_inputs<T>(source, dim.dim(), range, bbox.size());
    return detail::split_range(
        detail::IndexedRange<T>{source.data.data(), source.dim, range.data()}, dim, range.size(),
        bbox.data());
}

}  // namespace quorbelin
