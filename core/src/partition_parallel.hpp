#pragma once
// The partition of records or rows computed by all workers of the current
// pool, for the long ranges at the top of a parallel build.
//
// It leaves exactly the order of the sequential pass (`partition_three_way`),
// and handles the common case of no coordinate equal to (or unordered with)
// the value; otherwise it declines without moving anything and the caller
// partitions on one thread.
//
// Without equal coordinates the sequential pass has a closed form. With lo
// the number of points below the value, G the positions in [0, lo) above it
// (ascending) and B those in [lo, n) below it (descending), |G| = |B| = K:
// points below the value in [0, lo) stay; B[k] goes to G[k]; G[0] goes to
// n - 1 and G[k] to B[k - 1] - 1; the point at lo, if above, goes to
// B[K - 1] - 1 (n - 1 when K = 0); every other point in [lo, n) moves down by
// one. Done here as one rotation along G[0], B[0], G[1], B[1], ... (so that
// every G[k] waits at B[k - 1]), then a shift of (lo, n) down by one.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "failure.hpp"
#include "pages.hpp"
#include "partition.hpp"
#include "pool.hpp"
#include "records.hpp"

namespace quorbelin::detail {

/// Ranges at least this long are partitioned by all the pool's workers.
inline constexpr std::size_t PARALLEL_PARTITION_MIN = std::size_t{1} << 17;

/// How the parallel partition reads and moves the points of a record range:
/// each point is one record, and the sides' extremes are gathered on the way.
template <class T, std::size_t W>
struct RecordElements {
    RecordRange<T, W> range;

    using Saved = PointRecord<T, W>;
    static constexpr bool GATHERS = true;

    T key(std::size_t i, std::uint32_t k) const { return range.rec[i].c[k]; }
    void copy(std::size_t to, std::size_t from) const { range.rec[to] = range.rec[from]; }
    Saved save(std::size_t i) const { return range.rec[i]; }
    void restore(std::size_t i, const Saved& saved) const { range.rec[i] = saved; }
    /// Point s takes point s + 1 for s in [first, last - 1).
    void shift_down(std::size_t first, std::size_t last) const {
        std::memmove(range.rec + first, range.rec + first + 1, (last - 1 - first) * sizeof(Saved));
    }
};

/// The same for a range of rows: a point is a row with its entry of `vind`.
template <class T>
struct RowElements {
    RowRange<T> range;

    struct Saved {
        std::vector<T> row;
        std::uint32_t index = 0;
    };
    static constexpr bool GATHERS = false;

    T key(std::size_t i, std::uint32_t k) const { return range.rows[i * range.stride + k]; }
    void copy(std::size_t to, std::size_t from) const {
        std::memcpy(range.rows + to * range.stride, range.rows + from * range.stride, row_bytes());
        range.vind[to] = range.vind[from];
    }
    Saved save(std::size_t i) const {
        const T* row = range.rows + i * range.stride;
        return {std::vector<T>(row, row + range.stride), range.vind[i]};
    }
    void restore(std::size_t i, const Saved& saved) const {
        std::memcpy(range.rows + i * range.stride, saved.row.data(), row_bytes());
        range.vind[i] = saved.index;
    }
    void shift_down(std::size_t first, std::size_t last) const {
        std::memmove(range.rows + first * range.stride, range.rows + (first + 1) * range.stride,
                     (last - 1 - first) * row_bytes());
        std::memmove(range.vind + first, range.vind + first + 1,
                     (last - 1 - first) * sizeof(std::uint32_t));
    }

private:
    std::size_t row_bytes() const { return range.stride * sizeof(T); }
};

/// Point s takes point s + 1 for s in [lo, n - 1), by all workers: each task
/// first keeps the point just past its part, which the next task overwrites.
template <class Elements>
void shift_down_by_one(const Elements& points, std::size_t lo, std::size_t n, std::size_t chunk) {
    if (lo + 1 >= n) return;
    const std::size_t span = n - 1 - lo;
    const std::size_t parts = (span + chunk - 1) / chunk;
    std::vector<typename Elements::Saved> next_first(parts);
    for (std::size_t p = 0; p < parts; ++p)
        next_first[p] = points.save(lo + std::min(span, (p + 1) * chunk));
    pool::for_each_index(parts, [&](std::size_t p) {
        const std::size_t first = lo + p * chunk;
        const std::size_t last = lo + std::min(span, (p + 1) * chunk);
        points.shift_down(first, last);
        points.restore(last - 1, next_first[p]);
    });
}

/// One parallel partition of records [0, n) on coordinate k around `value`,
/// in the steps of the closed form above. `chunk` (a multiple of 64) is the
/// work of one task.
/// `Elements` (`RecordElements` or `RowElements`) reads and moves the points;
/// record ranges also gather the sides' extremes.
template <class T, class Elements, std::size_t W = 1>
class ParallelPartition {
public:
    ParallelPartition(const Elements& points, std::uint32_t k, T value, std::size_t n,
                      std::size_t chunk)
        : points_(points), k_(k), value_(value), n_(n), chunk_(chunk),
          chunks_((n + chunk - 1) / chunk), above_bits_((n + 63) / 64), counts_(chunks_) {}

    /// Partitions and returns true, with `lo` the number of points below the
    /// value and, when the records are NaN-free (`sides_known`), the two
    /// sides' extremes in `sides`; or returns false, having moved nothing.
    bool run(std::size_t& lo, Extremes<T, W>* sides, bool& sides_known) {
        classify();
        std::size_t below = 0;
        for (const ChunkCounts& s : counts_) {
            if (s.equal) return false;
            below += s.below;
        }
        lo_ = below;
        lo = below;
        exchange();
        sides_known = false;
        if constexpr (Elements::GATHERS) {
            sides_known = points_.range.nan_free;
            if (sides_known) merged_sides().store(sides);
        }
        return true;
    }

private:
    using Saved = typename Elements::Saved;
    struct NoSides {};
    using Sides = std::conditional_t<Elements::GATHERS, SideExtremes<T, W>, NoSides>;

    /// What one task learnt about its chunk in the classifying pass.
    struct ChunkCounts {
        std::size_t below;
        bool equal;
        Sides sides;
    };

    std::size_t first_of(std::size_t c) const { return c * chunk_; }
    std::size_t last_of(std::size_t c) const { return std::min(n_, first_of(c) + chunk_); }
    bool is_above(std::size_t i) const { return (above_bits_[i / 64] >> (i % 64)) & 1u; }

    /// Points above the value among positions [first, last), a word at a time.
    std::size_t count_above(std::size_t first, std::size_t last) const {
        std::size_t total = 0;
        while (first < last) {
            const std::size_t bit = first % 64;
            const std::size_t take = std::min<std::size_t>(64 - bit, last - first);
            const std::uint64_t mask =
                take == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << take) - 1) << bit;
            total += static_cast<std::size_t>(std::popcount(above_bits_[first / 64] & mask));
            first += take;
        }
        return total;
    }

    /// Pass 1, one task per chunk: marks the points above the value, counts
    /// those below, notes any equal one and gathers each side's extremes.
    void classify() {
        pool::for_each_index(chunks_, [&](std::size_t c) {
            ChunkCounts& s = counts_[c];
            if constexpr (Elements::GATHERS) s.sides = SideExtremes<T, W>::none();
            const T value = value_;
            std::size_t below = 0;
            bool equal = false;
            const std::size_t last = last_of(c);
            for (std::size_t w = first_of(c); w < last; w += 64) {
                std::uint64_t word = 0;
                const std::size_t end = std::min(last, w + 64);
                for (std::size_t i = w; i < end; ++i) {
                    const T h = points_.key(i, k_);
                    const int is_above = h > value;
                    const int is_below = h < value;
                    equal |= (is_above | is_below) == 0;
                    below += static_cast<std::size_t>(is_below);
                    word |= static_cast<std::uint64_t>(is_above) << (i - w);
                    if constexpr (Elements::GATHERS) s.sides.add(points_.range.rec[i], h, value);
                }
                above_bits_[w / 64] = word;
            }
            s.below = below;
            s.equal = equal;
        });
    }

    /// Where each chunk's entries of G (ascending) and B (from the top) start
    /// in `g_at_` and `b_at_`; returns K, the number of pairs to exchange.
    std::size_t exchange_starts() {
        g_at_.assign(chunks_ + 1, 0);
        b_at_.assign(chunks_, 0);
        for (std::size_t c = 0; c < chunks_; ++c) {
            const std::size_t first = first_of(c);
            const std::size_t last = last_of(c);
            const std::size_t split = std::clamp(lo_, first, last);
            g_at_[c + 1] = g_at_[c] + count_above(first, split);
            b_at_[c] = (last - split) - count_above(split, last);
        }
        std::size_t later = 0;
        for (std::size_t c = chunks_; c-- > 0;) {
            const std::size_t own = b_at_[c];
            b_at_[c] = later;
            later += own;
        }
        const std::size_t pairs = g_at_[chunks_];
        if (pairs != later)
            panic_assert_eq("points to exchange across the split", std::to_string(pairs),
                            std::to_string(later));
        return pairs;
    }

    /// Lists G and B, one task per chunk.
    void list_exchanges(std::uint32_t* g_pos, std::uint32_t* b_pos) const {
        pool::for_each_index(chunks_, [&](std::size_t c) {
            const std::size_t first = first_of(c);
            const std::size_t last = last_of(c);
            std::size_t g = g_at_[c];
            for (std::size_t i = first; i < std::min(last, lo_); ++i)
                if (is_above(i)) g_pos[g++] = static_cast<std::uint32_t>(i);
            std::size_t b = b_at_[c];
            for (std::size_t i = last; i-- > std::max(first, lo_);)
                if (!is_above(i)) b_pos[b++] = static_cast<std::uint32_t>(i);
        });
    }

    /// The rotation X[t] <- X[t + 1] along X = G[0], B[0], G[1], B[1], ...;
    /// the last B takes the point at lo when that is above the value.
    void rotate(const std::uint32_t* g_pos, const std::uint32_t* b_pos, std::size_t pairs,
                bool lo_above, const Saved& at_lo) const {
        const std::size_t chain = 2 * pairs;
        const auto x_at = [&](std::size_t t) -> std::size_t {
            return t % 2 == 0 ? g_pos[t / 2] : b_pos[t / 2];
        };
        const std::size_t parts = (chain + chunk_ - 1) / chunk_;
        std::vector<Saved> next_first(parts);
        for (std::size_t p = 0; p < parts; ++p) {
            const std::size_t end = std::min(chain, (p + 1) * chunk_);
            if (end < chain) next_first[p] = points_.save(x_at(end));
        }
        pool::for_each_index(parts, [&](std::size_t p) {
            const std::size_t first = p * chunk_;
            const std::size_t end = std::min(chain, first + chunk_);
            for (std::size_t t = first; t + 1 < end; ++t) points_.copy(x_at(t), x_at(t + 1));
            if (end < chain)
                points_.restore(x_at(end - 1), next_first[p]);
            else if (lo_above)
                points_.restore(x_at(end - 1), at_lo);
        });
    }

    /// Moves every point to where the sequential pass leaves it.
    void exchange() {
        const std::size_t pairs = exchange_starts();
        const bool lo_above = lo_ < n_ && is_above(lo_);
        const Saved at_lo = lo_ < n_ ? points_.save(lo_) : Saved{};
        if (pairs > 0) {
            const PageBuffer<std::uint32_t> g_pos(pairs);
            const PageBuffer<std::uint32_t> b_pos(pairs);
            list_exchanges(g_pos.get(), b_pos.get());
            const Saved g0 = points_.save(g_pos[0]);
            rotate(g_pos.get(), b_pos.get(), pairs, lo_above, at_lo);
            shift_down_by_one(points_, lo_, n_, chunk_);
            points_.restore(n_ - 1, g0);
        } else if (lo_above) {
            shift_down_by_one(points_, lo_, n_, chunk_);
            points_.restore(n_ - 1, at_lo);
        }
    }

    /// The sides' extremes of all chunks, folded in chunk order.
    SideExtremes<T, W> merged_sides() const {
        SideExtremes<T, W> all = counts_[0].sides;
        for (std::size_t c = 1; c < chunks_; ++c) all.merge(counts_[c].sides);
        return all;
    }

    const Elements points_;
    const std::uint32_t k_;
    const T value_;
    const std::size_t n_;
    const std::size_t chunk_;
    const std::size_t chunks_;
    /// Bit i set: the point at position i is above the value.
    PageBuffer<std::uint64_t> above_bits_;
    std::vector<ChunkCounts> counts_;
    /// Number of points below the value: where the high side starts.
    std::size_t lo_ = 0;
    std::vector<std::size_t> g_at_;
    std::vector<std::size_t> b_at_;
};

/// `ParallelPartition::run` on the current pool; see the top of this file.
template <class T, std::size_t W>
bool partition_parallel(const RecordRange<T, W>& range, std::uint32_t k, T value, std::size_t n,
                        std::size_t& lo, Extremes<T, W>* sides, bool& sides_known,
                        std::size_t chunk = std::size_t{1} << 15) {
    return ParallelPartition<T, RecordElements<T, W>, W>({range}, k, value, n, chunk)
        .run(lo, sides, sides_known);
}

/// The same on rows, which hand no extremes down.
template <class T>
bool partition_parallel(const RowRange<T>& range, std::uint32_t k, T value, std::size_t n,
                        std::size_t& lo, std::size_t chunk) {
    Extremes<T, 1> unused[2];
    bool sides_known = false;
    return ParallelPartition<T, RowElements<T>>({range}, k, value, n, chunk)
        .run(lo, unused, sides_known);
}

/// Rows of a range at least this many bytes long are partitioned by all the
/// pool's workers, as records are from PARALLEL_PARTITION_MIN up.
inline constexpr std::size_t PARALLEL_ROW_PARTITION_MIN_BYTES = std::size_t{4} << 20;

/// The partition step of the split rule at a fork: long record ranges use
/// every worker, anything else (or a declined parallel pass) one thread.
struct ForkPartition {
    /// Whether long row ranges share their partition: only near the root,
    /// where fewer subtrees than workers are being built at once. Deeper
    /// down the extra passes of the shared partition cost more than it saves.
    bool share_rows = false;

    template <class T, class Range>
    bool operator()(const Range& range, std::uint32_t k, T value, std::size_t n, std::size_t& lo,
                    std::size_t& j, typename Range::Extremes* sides) const {
        if constexpr (Range::WIDTH > 0) {
            bool sides_known = false;
            if (n >= PARALLEL_PARTITION_MIN &&
                partition_parallel(range, k, value, n, lo, sides, sides_known)) {
                j = lo;
                return sides_known;
            }
        } else if constexpr (std::is_same_v<Range, RowRange<T>>) {
            const std::size_t row_bytes = range.stride * sizeof(T);
            // Tasks of about a megabyte, and at least 64 rows.
            const std::size_t chunk = std::max<std::size_t>(64, (std::size_t{1} << 20) / row_bytes / 64 * 64);
            if (share_rows && n * row_bytes >= PARALLEL_ROW_PARTITION_MIN_BYTES) {
                if (partition_parallel(range, k, value, n, lo, chunk)) {
                    j = lo;
                    return false;
                }
                // Declined: a key equals the value, where gathering the
                // sides' extremes would stop anyway.
                return partition_three_way(range, k, value, n, lo, j, nullptr);
            }
        }
        return partition_three_way(range, k, value, n, lo, j, sides);
    }
};

}  // namespace quorbelin::detail
