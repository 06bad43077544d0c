#pragma once
// The split rule and the sequential subtree builder.
//
// `middle_split` cuts a range at the midpoint of its cell along the candidate
// dimension whose points spread furthest, clamped into the points' extent.
// `SubtreeBuilder` applies it iteratively (explicit stacks, no recursion) and
// appends the nodes in pre-order. Cells (parent cell cut at the split value)
// go down the work stack; tight boxes of actual points come back up the
// result stack and give each node its `split_low`/`split_high`.
//
// One deliberate deviation from a plain reading of the rule: when no
// candidate's spread is a number, the fallback split (dimension 0 at value 0)
// can put every point on one side, and repeating it would never end. Such a
// range becomes a leaf, whatever its size (see `detail::is_one_sided`). The
// parallel builder applies the same test at its forks, so every build mode
// still yields the same tree.
//
// Speed: for up to 8 dimensions the builder works on a private copy of the
// points laid out in `vind` order (`PointRecord`), moved together with their
// indices, so the scans and the partition stream through memory instead of
// jumping through `vind` into the rows. Every decision is taken on the same
// values in the same order as through `vind`, so the tree is the same; `vind`
// receives the indices at the end.

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bbox.hpp"
#include "data_source.hpp"
#include "dim.hpp"
#include "failure.hpp"
#include "node.hpp"
#include "scalar.hpp"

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

/// A range seen through `vind`: position i is point vind[i] of the storage.
template <class T>
struct IndexedRange {
    const T* data;
    std::size_t stride;
    std::uint32_t* vind;

    /// Not a record range.
    static constexpr std::size_t WIDTH = 0;
    struct Extremes {};

    const T* row(std::size_t i) const { return data + std::size_t{vind[i]} * stride; }
    void swap(std::size_t a, std::size_t b) const { std::swap(vind[a], vind[b]); }
    IndexedRange sub(std::size_t offset) const { return {data, stride, vind + offset}; }
    /// `vind` is already the range itself.
    void store_indices(std::uint32_t*, std::size_t) const {}
};

/// One point's coordinates (the first d of W used) with its index.
template <class T, std::size_t W>
struct PointRecord {
    T c[W];
    std::uint32_t index;
};

/// Per-coordinate extremes of a range of records (all W coordinates).
template <class T, std::size_t W>
struct Extremes {
    T mn[W];
    T mx[W];
};

/// A range of point records, permuted in place of `vind`.
template <class T, std::size_t W>
struct RecordRange {
    PointRecord<T, W>* rec;
    /// No coordinate of any record is NaN. Only then do a range's extremes
    /// not depend on the order of its points, and the partition may hand its
    /// two sides' extremes down instead of each side scanning itself.
    bool nan_free;

    static constexpr std::size_t WIDTH = W;
    using Extremes = detail::Extremes<T, W>;

    const T* row(std::size_t i) const { return rec[i].c; }
    void swap(std::size_t a, std::size_t b) const { std::swap(rec[a], rec[b]); }
    RecordRange sub(std::size_t offset) const { return {rec + offset, nan_free}; }
    void store_indices(std::uint32_t* out, std::size_t n) const {
        for (std::size_t i = 0; i < n; ++i) out[i] = rec[i].index;
    }
};

/// What filling a run of records learnt: whether any coordinate is NaN and,
/// if none is, the extremes of every coordinate over the run.
template <class T, std::size_t W>
struct RecordFill {
    bool nan_free;
    Extremes<T, W> extremes;

    /// Folds in the fill of the following run.
    void merge(const RecordFill& next) {
        nan_free = nan_free && next.nan_free;
        for (std::size_t c = 0; c < W; ++c) {
            extremes.mn[c] = next.extremes.mn[c] < extremes.mn[c] ? next.extremes.mn[c] : extremes.mn[c];
            extremes.mx[c] = next.extremes.mx[c] > extremes.mx[c] ? next.extremes.mx[c] : extremes.mx[c];
        }
    }
};

/// Fills records [first, last) (a non-empty run) from the points of
/// vind[first, last). Padding coordinates are 0.
template <class T, std::size_t W>
RecordFill<T, W> fill_records(const OwnedRows<T>& source, std::size_t d,
                              std::span<const std::uint32_t> vind, std::size_t first,
                              std::size_t last, PointRecord<T, W>* rec) {
    const T* data = source.data.data();
    RecordFill<T, W> fill{true, {}};
    for (std::size_t c = 0; c < W; ++c) {
        fill.extremes.mn[c] = std::numeric_limits<T>::infinity();
        fill.extremes.mx[c] = -std::numeric_limits<T>::infinity();
    }
    bool nan_free = true;
    for (std::size_t i = first; i < last; ++i) {
        const T* row = data + std::size_t{vind[i]} * source.dim;
        PointRecord<T, W>& r = rec[i];
        for (std::size_t k = 0; k < W; ++k) {
            const T v = k < d ? row[k] : T(0);
            nan_free &= v == v;
            r.c[k] = v;
            fill.extremes.mn[k] = v < fill.extremes.mn[k] ? v : fill.extremes.mn[k];
            fill.extremes.mx[k] = v > fill.extremes.mx[k] ? v : fill.extremes.mx[k];
        }
        r.index = vind[i];
    }
    fill.nan_free = nan_free;
    return fill;
}

/// Calls `records.template operator()<W>()` with the record width for the
/// dimension (the exact width for the small dimensions, 8 up to 8), or
/// `indexed()` when the dimension is too large for records to pay off.
template <class D, class Records, class Indexed>
decltype(auto) dispatch_record_width(D dim, Records&& records, Indexed&& indexed) {
    if constexpr (is_const_dim<D>::value) {
        return records.template operator()<D::dim()>();
    } else {
        switch (dim.dim()) {
            case 1:
            case 2: return records.template operator()<2>();
            case 3: return records.template operator()<3>();
            case 4: return records.template operator()<4>();
            default:
                if (dim.dim() <= 8) return records.template operator()<8>();
                return indexed();
        }
    }
}

/// Calls f(range, known) on the cheapest range kind for `vind` (records when
/// the dimension is small; `known` then points to the range's extremes when
/// they do not depend on order), then leaves the resulting order in `vind`.
template <class T, class D, class F>
decltype(auto) with_build_range(const OwnedRows<T>& source, D dim,
                                std::span<std::uint32_t> vind, F&& f) {
    const std::size_t d = dim.dim();
    auto through = [&]<std::size_t W>() -> decltype(auto) {
        std::unique_ptr<PointRecord<T, W>[]> records(new PointRecord<T, W>[vind.size()]);
        const RecordFill<T, W> fill =
            fill_records<T, W>(source, d, vind, 0, vind.size(), records.get());
        const RecordRange<T, W> range{records.get(), fill.nan_free};
        decltype(auto) result = f(range, fill.nan_free ? &fill.extremes : nullptr);
        range.store_indices(vind.data(), vind.size());
        return result;
    };
    return dispatch_record_width(dim, through, [&]() -> decltype(auto) {
        const IndexedRange<T> range{source.data.data(), source.dim, vind.data()};
        return f(range, static_cast<const typename IndexedRange<T>::Extremes*>(nullptr));
    });
}

/// Largest dimension whose candidate extremes are gathered in one pass.
template <class D>
constexpr std::size_t fused_max_dim() {
    if constexpr (is_const_dim<D>::value)
        return D::dim();
    else
        return 16;
}

/// Three-way partition of positions [0, n) on coordinate k around `value`, in
/// one pass: afterwards [0, lo) are below, [lo, j) equal or unordered (NaN),
/// [j, n) above. The order it leaves is part of the tree. Returns whether
/// `sides` (low side, high side) received the two sides' extremes; the
/// generic version never computes them.
template <class T, class Range>
bool partition_three_way(const Range& range, std::uint32_t k, T value, std::size_t n,
                         std::size_t& lo, std::size_t& j, typename Range::Extremes*) {
    lo = 0;
    j = 0;
    std::size_t hi_end = n;  // one past hi, so no signed index is needed
    partition_continue(range, k, value, lo, j, hi_end);
    return false;
}

template <class T, class Range>
void partition_continue(const Range& range, std::uint32_t k, T value, std::size_t& lo,
                        std::size_t& j, std::size_t& hi_end) {
    while (j < hi_end) {
        const T h = range.row(j)[k];
        if (h < value) {
            if (lo != j) range.swap(lo, j);
            ++lo;
            ++j;
        } else if (h > value) {
            --hi_end;
            range.swap(j, hi_end);
        } else {
            ++j;
        }
    }
}

/// Scalar and lane-wise helpers in SSE registers (baseline x86-64) for the
/// record partition, which must stay free of data-dependent branches.
template <class T>
struct Sse;

template <>
struct Sse<double> {
    using V = __m128d;
    static V scalar(double x) { return _mm_set_sd(x); }
    static V splat(double x) { return _mm_set1_pd(x); }
    /// All-ones lanes where a > value (lane 0 only for scalars).
    static V gt(V a, V value) { return _mm_cmpgt_sd(a, value); }
    /// Lane 0 of a mask copied to every lane.
    static V broadcast(V m) { return _mm_unpacklo_pd(m, m); }
    static V select(V mask, V if_set, V if_clear) {
        return _mm_or_pd(_mm_and_pd(mask, if_set), _mm_andnot_pd(mask, if_clear));
    }
    static V bit_or(V a, V b) { return _mm_or_pd(a, b); }
    static V bit_xor(V a, V b) { return _mm_xor_pd(a, b); }
    static V ones() { return _mm_castsi128_pd(_mm_set1_epi32(-1)); }
    /// a < b ? a : b and a > b ? a : b lane-wise: b whenever a is NaN.
    static V min(V a, V b) { return _mm_min_pd(a, b); }
    static V max(V a, V b) { return _mm_max_pd(a, b); }
    // Plain comparisons: GCC's _mm_comilt_sd reports 1 for an unordered pair.
    static int above(V a, V value) { return _mm_cvtsd_f64(a) > _mm_cvtsd_f64(value); }
    static int below(V a, V value) { return _mm_cvtsd_f64(a) < _mm_cvtsd_f64(value); }
};

template <>
struct Sse<float> {
    using V = __m128;
    static V scalar(float x) { return _mm_set_ss(x); }
    static V splat(float x) { return _mm_set1_ps(x); }
    static V gt(V a, V value) { return _mm_cmpgt_ss(a, value); }
    static V broadcast(V m) { return _mm_shuffle_ps(m, m, 0); }
    static V select(V mask, V if_set, V if_clear) {
        return _mm_or_ps(_mm_and_ps(mask, if_set), _mm_andnot_ps(mask, if_clear));
    }
    static V bit_or(V a, V b) { return _mm_or_ps(a, b); }
    static V bit_xor(V a, V b) { return _mm_xor_ps(a, b); }
    static V ones() { return _mm_castsi128_ps(_mm_set1_epi32(-1)); }
    static V min(V a, V b) { return _mm_min_ps(a, b); }
    static V max(V a, V b) { return _mm_max_ps(a, b); }
    static int above(V a, V value) { return _mm_cvtss_f32(a) > _mm_cvtss_f32(value); }
    static int below(V a, V value) { return _mm_cvtss_f32(a) < _mm_cvtss_f32(value); }
};

/// The coordinates of a record as whole SSE vectors. A vector may take in the
/// index and padding after the last coordinate (lanes that are never stored
/// back); only a 12-byte record has a last vector of 8 bytes.
template <class T, std::size_t W>
struct RecordLanes {
    using V = typename Sse<T>::V;
    static constexpr std::size_t PER = 16 / sizeof(T);
    static constexpr std::size_t COUNT = (W + PER - 1) / PER;

    static void load(const PointRecord<T, W>& r, V* out) {
        const char* base = reinterpret_cast<const char*>(&r);
        for (std::size_t c = 0; c < COUNT; ++c) {
            if (c * 16 + 16 <= sizeof(PointRecord<T, W>)) {
                if constexpr (sizeof(T) == 8)
                    out[c] = _mm_loadu_pd(reinterpret_cast<const double*>(base + c * 16));
                else
                    out[c] = _mm_loadu_ps(reinterpret_cast<const float*>(base + c * 16));
            } else {
                // MOVQ: 8 bytes, no alignment required.
                const __m128i low8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + c * 16));
                if constexpr (sizeof(T) == 8)
                    out[c] = _mm_castsi128_pd(low8);
                else
                    out[c] = _mm_castsi128_ps(low8);
            }
        }
    }

    static void store(const V* in, T* out) {
        for (std::size_t c = 0; c < COUNT; ++c) {
            T lanes[PER];
            std::memcpy(lanes, &in[c], sizeof(V));
            const std::size_t take = W - c * PER < PER ? W - c * PER : PER;
            std::memcpy(out + c * PER, lanes, take * sizeof(T));
        }
    }
};

/// Records ahead of each partition stream that are fetched in advance.
inline constexpr std::size_t PREFETCH_DISTANCE = 24;

/// The same partition on records. Until the first equal or unordered
/// coordinate, lo == j and each step swaps position j with itself (below) or
/// with hi (above), so the examined coordinates come from two streams: the
/// untouched positions after j, and those down from hi. Each point is thus
/// written once, where it ends. That part runs without
/// a data-dependent branch (on random data one would be mispredicted every
/// other point): two keys of each stream are kept in registers, so the loop's
/// critical path is one compare and one select, and the loads feeding the
/// streams are issued an iteration before they are needed.
///
/// Meanwhile it gathers the extremes of each side: a point's coordinates are
/// turned into NaN for the side it does not join, and MINPD/MAXPD keep the
/// accumulator whenever their first operand is NaN. When the pass ends
/// without meeting an equal coordinate the sides are exactly [0, lo) and
/// [lo, n), and on NaN-free records their extremes are what a scan of each
/// side would find (up to the sign of a zero, which no later decision sees).
template <class T, std::size_t W>
bool partition_three_way(const RecordRange<T, W>& range, std::uint32_t k, T value, std::size_t n,
                         std::size_t& lo, std::size_t& j, Extremes<T, W>* sides) {
    using K = Sse<T>;
    using V = typename K::V;
    using Lanes = RecordLanes<T, W>;
    constexpr std::size_t C = Lanes::COUNT;
    PointRecord<T, W>* const rec = range.rec;
    std::size_t at = 0;
    std::size_t hi_end = n;
    bool complete = false;
    if (n >= 2) {
        // Reads are clamped into the range; a key read from a position that is
        // no longer unexamined is never used.
        const auto key = [&](std::size_t p) { return K::scalar(rec[p < n ? p : n - 1].c[k]); };
        const V v = K::scalar(value);
        const V all_ones = K::ones();
        V low_min[C], low_max[C], high_min[C], high_max[C];
        for (std::size_t c = 0; c < C; ++c) {
            low_min[c] = high_min[c] = K::splat(std::numeric_limits<T>::infinity());
            low_max[c] = high_max[c] = K::splat(-std::numeric_limits<T>::infinity());
        }
        V cur = key(0);
        V l1 = key(1);      // position at + 1
        V l2 = key(2);      // position at + 2
        V r1 = key(n - 1);  // position hi_end - 1
        V r2 = key(n - 2);  // position hi_end - 2
        // The point under examination lives in registers; memory at `at` is
        // stale until it is written back. Each step stores it once, at its
        // final place, after reading the record that replaces it.
        PointRecord<T, W> cur_rec = rec[0];
        V x[C];
        Lanes::load(rec[0], x);
        while (true) {
            const int above = K::above(cur, v);
            const int below = K::below(cur, v);
            if ((above | below) == 0) [[unlikely]] {
                rec[at] = cur_rec;
                break;
            }
            const V m = K::gt(cur, v);
            const V m_above = K::broadcast(m);
            const V m_below = K::bit_xor(m_above, all_ones);
            for (std::size_t c = 0; c < C; ++c) {
                const V to_low = K::bit_or(x[c], m_above);
                const V to_high = K::bit_or(x[c], m_below);
                low_min[c] = K::min(to_low, low_min[c]);
                low_max[c] = K::max(to_low, low_max[c]);
                high_min[c] = K::min(to_high, high_min[c]);
                high_max[c] = K::max(to_high, high_max[c]);
            }
            // Below: the point stays at `at`, the next one comes from at + 1.
            // Above: it goes to hi, and the point there comes down to `at`.
            const std::size_t up = static_cast<std::size_t>(above);
            const std::size_t mask = std::size_t{0} - up;
            const std::size_t below_next = at + 1 < n ? at + 1 : n - 1;
            const std::size_t dest = at ^ ((at ^ (hi_end - 1)) & mask);
            const std::size_t from = below_next ^ ((below_next ^ (hi_end - 1)) & mask);
            const PointRecord<T, W> next_rec = rec[from];
            Lanes::load(rec[from], x);
            rec[dest] = cur_rec;
            cur_rec = next_rec;
            at += 1 - up;
            hi_end -= up;
            if (at >= hi_end) {
                complete = true;
                break;
            }
            // Both streams are read on the loop's critical path; out of cache
            // the hardware prefetcher alone leaves them waiting.
            __builtin_prefetch(rec + std::min(at + PREFETCH_DISTANCE, n - 1), 1);
            __builtin_prefetch(rec + (hi_end > PREFETCH_DISTANCE ? hi_end - PREFETCH_DISTANCE : 0), 1);
            const V next_l2 = key(at + 2);
            const V next_r2 = key(hi_end >= 2 ? hi_end - 2 : 0);
            cur = K::select(m, r1, l1);
            l1 = K::select(m, l1, l2);
            l2 = K::select(m, l2, next_l2);
            r1 = K::select(m, r2, r1);
            r2 = K::select(m, next_r2, r2);
        }
        if (complete && range.nan_free) {
            Lanes::store(low_min, sides[0].mn);
            Lanes::store(low_max, sides[0].mx);
            Lanes::store(high_min, sides[1].mn);
            Lanes::store(high_max, sides[1].mx);
        }
    }
    lo = at;
    j = at;
    partition_continue(range, k, value, lo, j, hi_end);
    return complete && range.nan_free;
}

/// The partition step of `split_range` on one thread.
struct SequentialPartition {
    template <class T, class Range>
    bool operator()(const Range& range, std::uint32_t k, T value, std::size_t n, std::size_t& lo,
                    std::size_t& j, typename Range::Extremes* sides) const {
        return partition_three_way(range, k, value, n, lo, j, sides);
    }
};

/// The split rule on positions [0, n) of `range` (see `middle_split`).
/// `known`, when not null, holds the range's extremes, so the scan is skipped.
/// Returns the choice; `sides_known` tells whether `sides` received the
/// extremes of the low and the high side. `partition` performs the partition
/// step and must leave the order `partition_three_way` leaves.
template <class T, class D, class Range, class Partition = SequentialPartition>
SplitChoice<T> split_range(const Range& range, D dim, std::size_t n, const Interval<T>* box,
                           const typename Range::Extremes* known = nullptr,
                           typename Range::Extremes* sides = nullptr, bool* sides_known = nullptr,
                           Partition partition = {}) {
    using S = Scalar<T>;
    const std::size_t d = dim.dim();

    // Widest span of the cell; a NaN span never replaces it, a NaN span(0) stays.
    T max_span = box[0].high - box[0].low;
    for (std::size_t k = 1; k < d; ++k) {
        const T span = box[k].high - box[k].low;
        if (span > max_span) max_span = span;
    }
    const T threshold = max_span * S::SPAN_FACTOR;

    T best = S::INITIAL_BEST_SPREAD;
    std::uint32_t best_dim = 0;
    T best_min = T(0);
    T best_max = T(0);
    auto consider = [&](std::uint32_t k, T mn, T mx) {
        const T spread = mx - mn;
        if (spread > best) {  // strict: lowest dimension wins ties, NaN never wins
            best = spread;
            best_dim = k;
            best_min = mn;
            best_max = mx;
        }
    };

    // Candidates: a NaN threshold or span makes a dimension one.
    constexpr std::size_t FUSED_MAX = fused_max_dim<D>();
    if constexpr (Range::WIDTH > 0) {
        // Records: all W coordinates in one pass, kept in registers; the
        // extremes of each dimension are independent of the others, so this
        // equals one scan per candidate. Padding coordinates are ignored.
        constexpr std::size_t W = Range::WIDTH;
        typename Range::Extremes scanned;
        const typename Range::Extremes* ext = known;
        if (ext == nullptr) {
            T* mn = scanned.mn;
            T* mx = scanned.mx;
            const T* first = range.row(0);
            for (std::size_t c = 0; c < W; ++c) mn[c] = mx[c] = first[c];
            for (std::size_t i = 1; i < n; ++i) {
                const T* row = range.row(i);
                for (std::size_t c = 0; c < W; ++c) {
                    const T v = row[c];
                    mn[c] = v < mn[c] ? v : mn[c];
                    mx[c] = v > mx[c] ? v : mx[c];
                }
            }
            ext = &scanned;
        }
        for (std::size_t k = 0; k < d; ++k)
            if (!(threshold > box[k].high - box[k].low))
                consider(static_cast<std::uint32_t>(k), ext->mn[k], ext->mx[k]);
    } else if (d <= FUSED_MAX) {
        // One pass for all candidates: the extremes of each dimension are
        // independent, so this equals one scan per dimension.
        std::uint32_t cand[FUSED_MAX];
        std::size_t n_cand = 0;
        for (std::size_t k = 0; k < d; ++k)
            if (!(threshold > box[k].high - box[k].low)) cand[n_cand++] = static_cast<std::uint32_t>(k);
        T mn[FUSED_MAX];
        T mx[FUSED_MAX];
        const T* first = range.row(0);
        for (std::size_t c = 0; c < n_cand; ++c) mn[c] = mx[c] = first[cand[c]];
        for (std::size_t i = 1; i < n; ++i) {
            const T* row = range.row(i);
            for (std::size_t c = 0; c < n_cand; ++c) {
                const T v = row[cand[c]];
                mn[c] = v < mn[c] ? v : mn[c];
                mx[c] = v > mx[c] ? v : mx[c];
            }
        }
        for (std::size_t c = 0; c < n_cand; ++c) consider(cand[c], mn[c], mx[c]);
    } else {
        for (std::size_t k = 0; k < d; ++k) {
            if (threshold > box[k].high - box[k].low) continue;
            T mn = range.row(0)[k];
            T mx = mn;
            for (std::size_t i = 1; i < n; ++i) {
                const T v = range.row(i)[k];
                mn = v < mn ? v : mn;
                mx = v > mx ? v : mx;
            }
            consider(static_cast<std::uint32_t>(k), mn, mx);
        }
    }

    // The cell midpoint clamped into the points' extent; a NaN midpoint stays.
    const T mid = (box[best_dim].low + box[best_dim].high) * S::HALF;
    const T t = best_min > mid ? best_min : mid;
    const T value = best_max < t ? best_max : t;

    std::size_t lo = 0;
    std::size_t j = 0;
    typename Range::Extremes unused[2];
    const bool got = partition(range, best_dim, value, n, lo, j, sides ? sides : unused);
    if (sides_known) *sides_known = got;
    const std::size_t half = n / 2;
    const std::size_t index = lo > half ? lo : (j < half ? j : half);
    return {index, best_dim, value};
}

/// True when a split leaves one side without points, which only the fallback
/// split of an all-NaN-spread range can do; such a range is kept as one leaf.
inline bool is_one_sided(std::size_t index, std::size_t count) {
    return index == 0 || index >= count;
}

/// Appends the leaf over positions [start, end) (offsets shifted by
/// `vind_offset`) and writes the tight box of its points into box[0..d).
template <class T, class D, class Range>
std::uint32_t push_leaf(const Range& range, D dim, std::size_t start, std::size_t end,
                        std::uint32_t vind_offset, std::vector<Node<T>>& nodes, Interval<T>* box) {
    const std::uint32_t id = static_cast<std::uint32_t>(nodes.size());
    nodes.push_back({vind_offset + static_cast<std::uint32_t>(start),
                     vind_offset + static_cast<std::uint32_t>(end), LEAF_MARK, T(0), T(0)});
    const std::size_t d = dim.dim();
    if (d == 0) return id;
    const T* first = range.row(start);
    for (std::size_t k = 0; k < d; ++k) box[k] = {first[k], first[k]};
    for (std::size_t i = start + 1; i < end; ++i) {
        const T* row = range.row(i);
        for (std::size_t k = 0; k < d; ++k) widen(box[k], row[k]);
    }
    return id;
}

/// Union of two tight boxes into `low`, the low side's box being the base
/// (a NaN on either side keeps the low side's value).
template <class T>
inline void merge_boxes(Interval<T>* low, const Interval<T>* high, std::size_t d) {
    for (std::size_t i = 0; i < d; ++i) {
        if (high[i].low < low[i].low) low[i].low = high[i].low;
        if (low[i].high < high[i].high) low[i].high = high[i].high;
    }
}

/// The iterative subtree build over positions [0, n) of `range`; see
/// `SubtreeBuilder::build`. `bbox` holds the cell on entry, the tight box on
/// return; `known`, when not null, the range's extremes.
template <class T, class D, class Range>
std::uint32_t build_subtree(const Range& range, std::size_t n, D dim, std::size_t leaf_max_size,
                            std::uint32_t vind_offset, std::vector<Node<T>>& nodes,
                            Interval<T>* bbox, const typename Range::Extremes* known) {
    const std::size_t d = dim.dim();

    // Two LIFO stacks of work: items, and the cells of the Build items (d
    // intervals each, in the same order). The result stack keeps node indices
    // and the tight boxes likewise. Flat storage means no allocation per node.
    struct Item {
        std::size_t start;
        std::size_t end;
        std::uint32_t node;  // Combine only
        std::uint32_t split_dim;
        bool combine;
    };
    std::vector<Item> work;
    std::vector<Interval<T>> cells(bbox, bbox + d);
    // Per Build item as well: the range's extremes when its parent's
    // partition could provide them (records only), so its own scan is skipped.
    using Ext = typename Range::Extremes;
    std::vector<Ext> extremes(1);
    std::vector<char> extremes_known(1, known != nullptr);
    if (known) extremes[0] = *known;
    std::vector<std::uint32_t> results;
    std::vector<Interval<T>> tight;
    work.push_back({0, n, 0, 0, false});

    while (!work.empty()) {
        Item& top = work.back();
        if (top.combine) {
            if (results.empty()) panic("right result missing");
            if (results.size() < 2) panic("left result missing");
            const std::uint32_t right = results.back();
            results.pop_back();
            const std::uint32_t left = results.back();
            Interval<T>* lbox = tight.data() + (results.size() - 1) * d;
            const Interval<T>* rbox = lbox + d;
            Node<T>& node = nodes[top.node];
            node.left = left;
            node.right = right;
            node.split_low = lbox[top.split_dim].high;
            node.split_high = rbox[top.split_dim].low;
            merge_boxes(lbox, rbox, d);
            tight.resize(tight.size() - d);
            results.back() = top.node;
            work.pop_back();
            continue;
        }

        const std::size_t start = top.start;
        const std::size_t end = top.end;
        const std::size_t count = end - start;
        if (count > leaf_max_size) {
            const Interval<T>* cell = cells.data() + cells.size() - d;
            Ext sides[2];
            bool sides_known = false;
            const SplitChoice<T> split =
                split_range(range.sub(start), dim, count, cell,
                            extremes_known.back() ? &extremes.back() : nullptr, sides, &sides_known);
            if (!is_one_sided(split.index, count)) {
                const std::uint32_t id = static_cast<std::uint32_t>(nodes.size());
                nodes.push_back({0, 0, split.split_dim, T(0), T(0)});
                const std::size_t mid = start + split.index;
                top = {0, 0, id, split.split_dim, true};
                work.push_back({mid, end, 0, 0, false});
                work.push_back({start, mid, 0, 0, false});
                // The cell on the stack becomes the high side's; a copy cut at
                // the value above it is the low side's.
                const std::size_t at = cells.size() - d;
                cells.resize(cells.size() + d);
                Interval<T>* high = cells.data() + at;
                Interval<T>* low = high + d;
                std::copy(high, high + d, low);
                low[split.split_dim].high = split.split_value;
                high[split.split_dim].low = split.split_value;
                extremes.back() = sides[1];
                extremes_known.back() = sides_known;
                extremes.push_back(sides[0]);
                extremes_known.push_back(sides_known);
                continue;
            }
        }
        // A leaf: its tight box moves to the result stack in place of the cell.
        tight.resize(tight.size() + d);
        results.push_back(push_leaf(range, dim, start, end, vind_offset, nodes,
                                    tight.data() + tight.size() - d));
        cells.resize(cells.size() - d);
        extremes.pop_back();
        extremes_known.pop_back();
        work.pop_back();
    }

    if (results.empty()) panic("build produced no result");
    std::copy(tight.end() - static_cast<std::ptrdiff_t>(d), tight.end(), bbox);
    return results.back();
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

/// Builds the subtree over one range of `vind` and appends its nodes to `nodes`
/// in pre-order. Borrowed references only; lives for one `build` call.
template <class T, class D>
struct SubtreeBuilder {
    const OwnedRows<T>& source;
    /// The range to build; reordered in place.
    std::span<std::uint32_t> vind;
    /// Nodes are appended; it may already hold nodes.
    std::vector<Node<T>>& nodes;
    [[no_unique_address]] D dim;
    /// Largest leaf, at least 1.
    std::size_t leaf_max_size;
    /// Added to every leaf offset, so leaves hold positions in the whole tree's `vind`.
    std::uint32_t vind_offset = 0;

    /// Builds the subtree and returns its root's node index (the node count on
    /// entry). `bbox` is the range's cell on entry and its tight box on return.
    std::uint32_t build(std::span<Interval<T>> bbox);
};

template <class T, class D>
std::uint32_t SubtreeBuilder<T, D>::build(std::span<Interval<T>> bbox) {
    if constexpr (std::is_same_v<D, DynDim>) {
        // The dimension kind only sets loop bounds: a small dynamic dimension
        // builds the same tree with the bounds known at compile time.
        const auto fixed = [&]<std::size_t N>() {
            return SubtreeBuilder<T, ConstDim<N>>{source, vind, nodes, {}, leaf_max_size, vind_offset}
                .build(bbox);
        };
        switch (dim.dim()) {
            case 1: return fixed.template operator()<1>();
            case 2: return fixed.template operator()<2>();
            case 3: return fixed.template operator()<3>();
            case 4: return fixed.template operator()<4>();
            default: break;
        }
    }
    if (vind.empty()) panic("SubtreeBuilder::build called with empty vind");
    detail::check_build_inputs<T>(source, dim.dim(), vind, bbox.size());
    return detail::with_build_range(source, dim, vind, [&](const auto& range, const auto* known) {
        return detail::build_subtree(range, vind.size(), dim, leaf_max_size, vind_offset, nodes,
                                     bbox.data(), known);
    });
}

/// The parts of a `KdTree` of the dynamic dimension kind.
template <class T>
struct SequentialBuild {
    std::vector<std::uint32_t> vind;
    std::vector<Interval<T>> root_bbox;
    std::vector<Node<T>> nodes;
    std::size_t size;
};

/// Builds a whole tree of the dynamic kind on the calling thread. No rows: an
/// empty `vind`, no nodes and a root box of [0, 0] intervals.
template <class T>
SequentialBuild<T> build_sequential_core(std::size_t dim, const OwnedRows<T>& source,
                                         std::size_t leaf_max_size) {
    const std::size_t n = source.n_rows();
    SequentialBuild<T> out{{}, std::vector<Interval<T>>(dim, Interval<T>{T(0), T(0)}), {}, n};
    if (n == 0) return out;
    out.vind = init_vind(n);
    compute_bounding_box<T>(source, dim, out.root_bbox);
    SubtreeBuilder<T, DynDim>{source, out.vind, out.nodes, DynDim{dim}, leaf_max_size, 0}.build(
        out.root_bbox);
    return out;
}

#define QUORBELIN_BUILD_EXTERN(T, D)                                                       \
    extern template struct SubtreeBuilder<T, D>;                                           \
    extern template SplitChoice<T> middle_split<T, D>(const OwnedRows<T>&, D,              \
                                                      std::span<std::uint32_t>,            \
                                                      std::span<const Interval<T>>);
QUORBELIN_BUILD_EXTERN(float, DynDim)
QUORBELIN_BUILD_EXTERN(double, DynDim)
QUORBELIN_BUILD_EXTERN(float, ConstDim<2>)
QUORBELIN_BUILD_EXTERN(double, ConstDim<2>)
QUORBELIN_BUILD_EXTERN(float, ConstDim<3>)
QUORBELIN_BUILD_EXTERN(double, ConstDim<3>)
#undef QUORBELIN_BUILD_EXTERN

}  // namespace quorbelin
