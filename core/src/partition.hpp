#pragma once
// The three-way partition of a range around a split value, on one thread.
//
// Afterwards positions [0, lo) hold the points below the value, [lo, j) those
// equal to it or unordered with it (NaN), and [j, n) those above. The order
// the pass leaves is part of the tree, so every other partition (the record
// kernel here, the parallel one in partition_parallel.hpp) must leave exactly
// the order of `partition_continue` run from the start.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "clones.hpp"
#include "records.hpp"
#include "simd.hpp"

// On x86-64 the record partition and the parallel one's classifying pass run
// in SSE registers, which every x86-64 processor has. Elsewhere records take
// the plain pass itself, and the classifying pass plain comparisons, so the
// order, the extremes and thus the tree are the same on every processor.
#if defined(__x86_64__)
#define QUORBELIN_SSE_PARTITION 1
#include <emmintrin.h>
#else
#define QUORBELIN_SSE_PARTITION 0
#endif

namespace quorbelin::detail {

/// The plain three-way pass over the unexamined positions [j, hi_end), with
/// [0, lo) below and [lo, j) equal so far. `hi_end` is one past the last
/// unexamined position, so no signed index is needed.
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

/// Three-way partition of positions [0, n) on coordinate k around `value`
/// (see the top of this file). Returns whether `sides` (low side, high side)
/// received the two sides' extremes; the generic version never computes them.
template <class T, class Range>
bool partition_three_way(const Range& range, std::uint32_t k, T value, std::size_t n,
                         std::size_t& lo, std::size_t& j, typename Range::Extremes*) {
    lo = 0;
    j = 0;
    std::size_t hi_end = n;
    partition_continue(range, k, value, lo, j, hi_end);
    return false;
}

/// Ranges of rows at least this many bytes long gather their sides'
/// extremes while they are partitioned. Such a range is read from beyond the
/// second-level cache, where reading every row whole once costs less than
/// the halves' scans reading them all again; below, the scans are cheaper.
inline constexpr std::size_t FOLD_IN_PARTITION_FROM_BYTES = std::size_t{2} << 20;

/// The same partition on rows, with the vector kernels' row moves. Long
/// ranges free of NaN also gather the two sides' extremes.
template <class T>
bool partition_three_way(const RowRange<T>& range, std::uint32_t k, T value, std::size_t n,
                         std::size_t& lo, std::size_t& j, RowExtremes<T>* sides) {
    lo = 0;
    j = 0;
    std::size_t hi_end = n;
    const std::size_t d = range.stride;
    if (sides != nullptr && range.nan_free && n * d * sizeof(T) >= FOLD_IN_PARTITION_FROM_BYTES) {
        std::vector<T> folded(4 * d);
        if (simd::partition_rows_folding(range.rows, d, range.vind, k, value, lo, j, hi_end,
                                         folded.data())) {
            sides[0].values.assign(folded.begin(), folded.begin() + 2 * d);
            sides[1].values.assign(folded.begin() + 2 * d, folded.end());
            return true;
        }
        return false;
    }
    simd::partition_rows(range.rows, d, range.vind, k, value, lo, j, hi_end);
    return false;
}

#if QUORBELIN_SSE_PARTITION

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

/// The extremes of the two sides of a partition, gathered while it
/// classifies the points, without a branch: a point's coordinates are turned
/// into NaN for the side it does not join, and MINPD/MAXPD keep the
/// accumulator whenever their first operand is NaN. On NaN-free records, once
/// every point has been added, they are what a scan of each side would find
/// (up to the sign of a zero, which no later decision sees).
template <class T, std::size_t W>
struct SideExtremes {
    using K = Sse<T>;
    using V = typename K::V;
    using Lanes = RecordLanes<T, W>;
    static constexpr std::size_t C = Lanes::COUNT;

    V low_min[C], low_max[C], high_min[C], high_max[C];

    /// Nothing added yet: +infinity minima, -infinity maxima.
    static SideExtremes none() {
        SideExtremes s;
        for (std::size_t c = 0; c < C; ++c) {
            s.low_min[c] = s.high_min[c] = K::splat(std::numeric_limits<T>::infinity());
            s.low_max[c] = s.high_max[c] = K::splat(-std::numeric_limits<T>::infinity());
        }
        return s;
    }

    /// Adds a point to the high side if its key is above the value, to the
    /// low side otherwise (an unordered key included).
    void add(const PointRecord<T, W>& r, T key, T value) {
        V x[C];
        Lanes::load(r, x);
        const V m_above = K::broadcast(K::gt(K::scalar(key), K::scalar(value)));
        const V m_below = K::bit_xor(m_above, K::ones());
        for (std::size_t c = 0; c < C; ++c) {
            const V to_low = K::bit_or(x[c], m_above);
            const V to_high = K::bit_or(x[c], m_below);
            low_min[c] = K::min(to_low, low_min[c]);
            low_max[c] = K::max(to_low, low_max[c]);
            high_min[c] = K::min(to_high, high_min[c]);
            high_max[c] = K::max(to_high, high_max[c]);
        }
    }

    /// Folds in the extremes gathered over later points.
    void merge(const SideExtremes& later) {
        for (std::size_t c = 0; c < C; ++c) {
            low_min[c] = K::min(later.low_min[c], low_min[c]);
            low_max[c] = K::max(later.low_max[c], low_max[c]);
            high_min[c] = K::min(later.high_min[c], high_min[c]);
            high_max[c] = K::max(later.high_max[c], high_max[c]);
        }
    }

    /// Writes the low side's extremes to sides[0], the high side's to sides[1].
    void store(Extremes<T, W>* sides) const {
        Lanes::store(low_min, sides[0].mn);
        Lanes::store(low_max, sides[0].mx);
        Lanes::store(high_min, sides[1].mn);
        Lanes::store(high_max, sides[1].mx);
    }
};

/// Records ahead of each partition stream that are fetched in advance, in
/// ranges of at least PREFETCH_FROM_BYTES.
inline constexpr std::size_t PREFETCH_DISTANCE = 24;
inline constexpr std::size_t PREFETCH_FROM_BYTES = std::size_t{1} << 20;

/// The same partition on records. Until the first equal or unordered
/// coordinate, lo == j and each step swaps position j with itself (below) or
/// with hi (above), so the examined coordinates come from two streams: the
/// untouched positions after j, and those down from hi. Each point is thus
/// written once, where it ends. That part runs without a data-dependent
/// branch (on random data one would be mispredicted every other point): two
/// keys of each stream are kept in registers, so the loop's critical path is
/// one compare and one select, and the loads feeding the streams are issued
/// an iteration before they are needed. It does not gather the sides'
/// extremes: folding every coordinate of every record costs more than the
/// halves' own scans, which usually read one candidate coordinate each.
template <class T, std::size_t W>
QUORBELIN_CLONES bool partition_three_way(const RecordRange<T, W>& range, std::uint32_t k, T value,
                                          std::size_t n, std::size_t& lo, std::size_t& j,
                                          Extremes<T, W>*) {
    using K = Sse<T>;
    using V = typename K::V;
    PointRecord<T, W>* const rec = range.rec;
    std::size_t at = 0;
    std::size_t hi_end = n;
    if (n >= 2) {
        // Reads are clamped into the range; a key read from a position that is
        // no longer unexamined is never used.
        const auto key = [&](std::size_t p) { return K::scalar(rec[p < n ? p : n - 1].c[k]); };
        const V v = K::scalar(value);
        V cur = key(0);
        V l1 = key(1);      // position at + 1
        V l2 = key(2);      // position at + 2
        V r1 = key(n - 1);  // position hi_end - 1
        V r2 = key(n - 2);  // position hi_end - 2
        // The point under examination lives in registers; memory at `at` is
        // stale until it is written back. Each step stores it once, at its
        // final place, after reading the record that replaces it.
        PointRecord<T, W> cur_rec = rec[0];
        const bool far = n * sizeof(PointRecord<T, W>) >= PREFETCH_FROM_BYTES;
        while (true) {
            const int above = K::above(cur, v);
            const int below = K::below(cur, v);
            if ((above | below) == 0) [[unlikely]] {
                rec[at] = cur_rec;
                break;
            }
            const V m = K::gt(cur, v);
            // Below: the point stays at `at`, the next one comes from at + 1.
            // Above: it goes to hi, and the point there comes down to `at`.
            const std::size_t up = static_cast<std::size_t>(above);
            const std::size_t mask = std::size_t{0} - up;
            const std::size_t below_next = at + 1 < n ? at + 1 : n - 1;
            const std::size_t dest = at ^ ((at ^ (hi_end - 1)) & mask);
            const std::size_t from = below_next ^ ((below_next ^ (hi_end - 1)) & mask);
            const PointRecord<T, W> next_rec = rec[from];
            rec[dest] = cur_rec;
            cur_rec = next_rec;
            at += 1 - up;
            hi_end -= up;
            if (at >= hi_end) break;
            // Both streams are read on the loop's critical path; out of cache
            // the hardware prefetcher alone leaves them waiting. In the
            // second-level cache the prefetches only cost.
            if (far) {
                __builtin_prefetch(rec + std::min(at + PREFETCH_DISTANCE, n - 1), 1);
                __builtin_prefetch(rec + (hi_end > PREFETCH_DISTANCE ? hi_end - PREFETCH_DISTANCE : 0), 1);
            }
            const V next_l2 = key(at + 2);
            const V next_r2 = key(hi_end >= 2 ? hi_end - 2 : 0);
            cur = K::select(m, r1, l1);
            l1 = K::select(m, l1, l2);
            l2 = K::select(m, l2, next_l2);
            r1 = K::select(m, r2, r1);
            r2 = K::select(m, next_r2, r2);
        }
    }
    lo = at;
    j = at;
    partition_continue(range, k, value, lo, j, hi_end);
    return false;
}

#else

/// The extremes of the two sides of a partition, gathered while it
/// classifies the points. Each minimum and maximum takes the accumulator
/// whenever the comparison fails, as MINPD and MAXPD do, so the values (zeros'
/// signs included) are those of the SSE version.
template <class T, std::size_t W>
struct SideExtremes {
    Extremes<T, W> low, high;

    /// Nothing added yet: +infinity minima, -infinity maxima.
    static SideExtremes none() {
        SideExtremes s;
        for (std::size_t c = 0; c < W; ++c) {
            s.low.mn[c] = s.high.mn[c] = std::numeric_limits<T>::infinity();
            s.low.mx[c] = s.high.mx[c] = -std::numeric_limits<T>::infinity();
        }
        return s;
    }

    /// Adds a point to the high side if its key is above the value, to the
    /// low side otherwise (an unordered key included).
    void add(const PointRecord<T, W>& r, T key, T value) { fold(key > value ? high : low, r.c, r.c); }

    /// Folds in the extremes gathered over later points.
    void merge(const SideExtremes& later) {
        fold(low, later.low.mn, later.low.mx);
        fold(high, later.high.mn, later.high.mx);
    }

    /// Writes the low side's extremes to sides[0], the high side's to sides[1].
    void store(Extremes<T, W>* sides) const {
        sides[0] = low;
        sides[1] = high;
    }

private:
    static void fold(Extremes<T, W>& side, const T* mn, const T* mx) {
        for (std::size_t c = 0; c < W; ++c) {
            side.mn[c] = mn[c] < side.mn[c] ? mn[c] : side.mn[c];
            side.mx[c] = mx[c] > side.mx[c] ? mx[c] : side.mx[c];
        }
    }
};

// Records are partitioned by the generic `partition_three_way` above: the
// plain pass from the start, whose order the SSE kernel reproduces.

#endif

/// The partition step of `split_range` on one thread.
struct SequentialPartition {
    template <class T, class Range>
    bool operator()(const Range& range, std::uint32_t k, T value, std::size_t n, std::size_t& lo,
                    std::size_t& j, typename Range::Extremes* sides) const {
        return partition_three_way(range, k, value, n, lo, j, sides);
    }
};

}  // namespace quorbelin::detail
