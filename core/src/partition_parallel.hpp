#pragma once
// The record partition computed by all workers of the current pool, for the
// long ranges at the top of a parallel build.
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
#include <vector>

#include "failure.hpp"
#include "pages.hpp"
#include "partition.hpp"
#include "pool.hpp"
#include "records.hpp"

namespace quorbelin::detail {

/// Ranges at least this long are partitioned by all the pool's workers.
inline constexpr std::size_t PARALLEL_PARTITION_MIN = std::size_t{1} << 17;

/// rec[s] = rec[s + 1] for s in [lo, n - 1), by all workers: each task first
/// keeps the record just past its part, which the next task overwrites.
template <class Record>
void shift_down_by_one(Record* rec, std::size_t lo, std::size_t n, std::size_t chunk) {
    if (lo + 1 >= n) return;
    const std::size_t span = n - 1 - lo;
    const std::size_t parts = (span + chunk - 1) / chunk;
    std::vector<Record> next_first(parts);
    for (std::size_t p = 0; p < parts; ++p) next_first[p] = rec[lo + std::min(span, (p + 1) * chunk)];
    pool::for_each_index(parts, [&](std::size_t p) {
        const std::size_t first = lo + p * chunk;
        const std::size_t last = lo + std::min(span, (p + 1) * chunk);
        std::memmove(rec + first, rec + first + 1, (last - 1 - first) * sizeof(Record));
        rec[last - 1] = next_first[p];
    });
}

/// One parallel partition of records [0, n) on coordinate k around `value`,
/// in the steps of the closed form above. `chunk` (a multiple of 64) is the
/// work of one task.
template <class T, std::size_t W>
class ParallelPartition {
public:
    ParallelPartition(const RecordRange<T, W>& range, std::uint32_t k, T value, std::size_t n,
                      std::size_t chunk)
        : range_(range), k_(k), value_(value), n_(n), chunk_(chunk),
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
        sides_known = range_.nan_free;
        if (sides_known) merged_sides().store(sides);
        return true;
    }

private:
    using Record = PointRecord<T, W>;
    using K = Sse<T>;
    using V = typename K::V;
    using Lanes = RecordLanes<T, W>;

    /// What one task learnt about its chunk in the classifying pass.
    struct ChunkCounts {
        std::size_t below;
        bool equal;
        SideExtremes<T, W> sides;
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
        Record* const rec = range_.rec;
        pool::for_each_index(chunks_, [&](std::size_t c) {
            ChunkCounts& s = counts_[c];
            s.sides = SideExtremes<T, W>::none();
            const V v = K::scalar(value_);
            std::size_t below = 0;
            bool equal = false;
            const std::size_t last = last_of(c);
            for (std::size_t w = first_of(c); w < last; w += 64) {
                std::uint64_t word = 0;
                const std::size_t end = std::min(last, w + 64);
                for (std::size_t i = w; i < end; ++i) {
                    const V h = K::scalar(rec[i].c[k_]);
                    const int is_above = K::above(h, v);
                    const int is_below = K::below(h, v);
                    equal |= (is_above | is_below) == 0;
                    below += static_cast<std::size_t>(is_below);
                    word |= static_cast<std::uint64_t>(is_above) << (i - w);
                    V lanes[Lanes::COUNT];
                    Lanes::load(rec[i], lanes);
                    s.sides.add(lanes, K::gt(h, v));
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
                bool lo_above, const Record& at_lo) const {
        Record* const rec = range_.rec;
        const std::size_t chain = 2 * pairs;
        const auto x_at = [&](std::size_t t) -> std::size_t {
            return t % 2 == 0 ? g_pos[t / 2] : b_pos[t / 2];
        };
        const std::size_t parts = (chain + chunk_ - 1) / chunk_;
        std::vector<Record> next_first(parts);
        for (std::size_t p = 0; p < parts; ++p) {
            const std::size_t end = std::min(chain, (p + 1) * chunk_);
            if (end < chain) next_first[p] = rec[x_at(end)];
        }
        pool::for_each_index(parts, [&](std::size_t p) {
            const std::size_t first = p * chunk_;
            const std::size_t end = std::min(chain, first + chunk_);
            for (std::size_t t = first; t + 1 < end; ++t) rec[x_at(t)] = rec[x_at(t + 1)];
            if (end < chain)
                rec[x_at(end - 1)] = next_first[p];
            else if (lo_above)
                rec[x_at(end - 1)] = at_lo;
        });
    }

    /// Moves every point to where the sequential pass leaves it.
    void exchange() {
        Record* const rec = range_.rec;
        const std::size_t pairs = exchange_starts();
        const bool lo_above = lo_ < n_ && is_above(lo_);
        const Record at_lo = lo_ < n_ ? rec[lo_] : Record{};
        if (pairs > 0) {
            const PageBuffer<std::uint32_t> g_pos(pairs);
            const PageBuffer<std::uint32_t> b_pos(pairs);
            list_exchanges(g_pos.get(), b_pos.get());
            const Record g0 = rec[g_pos[0]];
            rotate(g_pos.get(), b_pos.get(), pairs, lo_above, at_lo);
            shift_down_by_one(rec, lo_, n_, chunk_);
            rec[n_ - 1] = g0;
        } else if (lo_above) {
            shift_down_by_one(rec, lo_, n_, chunk_);
            rec[n_ - 1] = at_lo;
        }
    }

    /// The sides' extremes of all chunks, folded in chunk order.
    SideExtremes<T, W> merged_sides() const {
        SideExtremes<T, W> all = counts_[0].sides;
        for (std::size_t c = 1; c < chunks_; ++c) all.merge(counts_[c].sides);
        return all;
    }

    const RecordRange<T, W> range_;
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
    return ParallelPartition<T, W>(range, k, value, n, chunk).run(lo, sides, sides_known);
}

/// The partition step of the split rule at a fork: long record ranges use
/// every worker, anything else (or a declined parallel pass) one thread.
struct ForkPartition {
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
        }
        return partition_three_way(range, k, value, n, lo, j, sides);
    }
};

}  // namespace quorbelin::detail
