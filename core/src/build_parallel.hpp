#pragma once
// Parallel construction: the top levels of the tree are split with the same
// rule as `SubtreeBuilder`, each split's two halves are built as a fork-join
// pair, and every range below the fork limits goes to `SubtreeBuilder`.
//
// The result is the sequential tree, bit for bit, for any thread count: the
// fork does at its node exactly what `SubtreeBuilder` does there (same split
// on the same range and cell, low side first in the node array, leaf offsets
// through `vind_offset`, split bounds and box union from the children's tight
// boxes), and each task owns a disjoint part of `vind` and its own nodes.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "bbox.hpp"
#include "build.hpp"
#include "data_source.hpp"
#include "dim.hpp"
#include "failure.hpp"
#include "node.hpp"
#include "pool.hpp"

namespace quorbelin {

/// A range of fewer points is never forked: below this the pool's task
/// overhead outweighs the work.
inline constexpr std::size_t PARALLEL_MIN_POINTS = 4097;

/// Cap of the initial fork-depth budget.
inline constexpr std::size_t MAX_DEPTH_BUDGET = 64;

/// Fork levels allowed for n points: min(64, 8 + 2*ceil(log2(max(n / 4096, 2)))).
inline std::size_t parallel_depth_budget(std::size_t n) {
    const std::uint64_t x = std::max<std::uint64_t>(n / 4096, 2);
    const std::size_t budget = 136 - 2 * static_cast<std::size_t>(std::countl_zero(x - 1));
    return std::min(budget, MAX_DEPTH_BUDGET);
}

/// A subtree built by `build_subtree_parallel`: its node array and root (always 0).
template <class T>
struct ParallelSubtree {
    std::uint32_t root;
    std::vector<Node<T>> nodes;
};

namespace detail {

/// Number of forks taken by `build_subtree_parallel` in this process; lets
/// tests see where the builder forked, since the tree itself cannot show it.
inline std::atomic<std::uint64_t> parallel_fork_count{0};

/// One piece of a parallel build's node array, in pre-order: either a fork
/// node (whose links are filled in once the sizes are known) or the whole
/// node array of a subtree built on one thread. Assembling the pieces once at
/// the end copies every node once, in parallel, instead of once per fork level.
template <class T>
struct Piece {
    bool fork;
    Node<T> node;              // fork: the split node, links still 0
    std::size_t low_nodes;     // fork: nodes in its low subtree
    std::vector<Node<T>> nodes;  // subtree: its nodes, links relative to its start
};

template <class T>
std::size_t count_nodes(const std::vector<Piece<T>>& pieces) {
    std::size_t total = 0;
    for (const Piece<T>& p : pieces) total += p.fork ? 1 : p.nodes.size();
    return total;
}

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

/// Ranges at least this long are partitioned by all the pool's workers.
inline constexpr std::size_t PARALLEL_PARTITION_MIN = std::size_t{1} << 17;

/// The record partition of `partition_three_way` computed by all workers of
/// the current pool, leaving the same order. It handles the common case of no
/// coordinate equal to (or unordered with) the value, and returns false
/// without moving anything otherwise.
///
/// Without equal coordinates the sequential pass has a closed form. With lo
/// the number of points below the value, G the positions in [0, lo) above it
/// (ascending) and B those in [lo, n) below it (descending), |G| = |B| = K:
/// points below the value in [0, lo) stay; B[k] goes to G[k]; G[0] goes to
/// n - 1 and G[k] to B[k - 1] - 1; the point at lo, if above, goes to
/// B[K - 1] - 1 (n - 1 when K = 0); every other point in [lo, n) moves down
/// by one. Done here as one rotation along G[0], B[0], G[1], B[1], ... (so
/// that every G[k] waits at B[k - 1]), then a shift of (lo, n) down by one.
/// `chunk` (a multiple of 64) is the work of one task.
template <class T, std::size_t W>
bool partition_parallel(const RecordRange<T, W>& range, std::uint32_t k, T value, std::size_t n,
                        std::size_t& lo, Extremes<T, W>* sides, bool& sides_known,
                        std::size_t chunk = std::size_t{1} << 15) {
    using Record = PointRecord<T, W>;
    using K = Sse<T>;
    using V = typename K::V;
    using Lanes = RecordLanes<T, W>;
    constexpr std::size_t C = Lanes::COUNT;
    Record* const rec = range.rec;
    const std::size_t chunks = (n + chunk - 1) / chunk;
    std::vector<std::uint64_t> above_bits((n + 63) / 64, 0);

    // Pass 1: classify, count, and gather each side's extremes (a point's
    // lanes become NaN for the side it does not join; MIN/MAX then keep).
    struct Counts {
        std::size_t below;
        bool equal;
        V low_min[C], low_max[C], high_min[C], high_max[C];
    };
    std::vector<Counts> counts(chunks);
    pool::for_each_index(chunks, [&](std::size_t c) {
        Counts& s = counts[c];
        const V inf = K::splat(std::numeric_limits<T>::infinity());
        const V neg_inf = K::splat(-std::numeric_limits<T>::infinity());
        for (std::size_t x = 0; x < C; ++x) {
            s.low_min[x] = s.high_min[x] = inf;
            s.low_max[x] = s.high_max[x] = neg_inf;
        }
        const V v = K::scalar(value);
        const V all_ones = K::ones();
        std::size_t below = 0;
        bool equal = false;
        const std::size_t first = c * chunk;
        const std::size_t last = std::min(n, first + chunk);
        for (std::size_t w = first; w < last; w += 64) {
            std::uint64_t word = 0;
            const std::size_t end = std::min(last, w + 64);
            for (std::size_t i = w; i < end; ++i) {
                const V h = K::scalar(rec[i].c[k]);
                const int is_above = K::above(h, v);
                const int is_below = K::below(h, v);
                equal |= (is_above | is_below) == 0;
                below += static_cast<std::size_t>(is_below);
                word |= static_cast<std::uint64_t>(is_above) << (i - w);
                const V m_above = K::broadcast(K::gt(h, v));
                const V m_below = K::bit_xor(m_above, all_ones);
                V lanes[C];
                Lanes::load(rec[i], lanes);
                for (std::size_t x = 0; x < C; ++x) {
                    const V to_low = K::bit_or(lanes[x], m_above);
                    const V to_high = K::bit_or(lanes[x], m_below);
                    s.low_min[x] = K::min(to_low, s.low_min[x]);
                    s.low_max[x] = K::max(to_low, s.low_max[x]);
                    s.high_min[x] = K::min(to_high, s.high_min[x]);
                    s.high_max[x] = K::max(to_high, s.high_max[x]);
                }
            }
            above_bits[w / 64] = word;
        }
        s.below = below;
        s.equal = equal;
    });
    std::size_t below = 0;
    for (const Counts& s : counts) {
        if (s.equal) return false;
        below += s.below;
    }
    lo = below;
    const auto is_above = [&](std::size_t i) { return (above_bits[i / 64] >> (i % 64)) & 1u; };
    // Points above the value among positions [first, last), a word at a time.
    const auto count_above = [&](std::size_t first, std::size_t last) {
        std::size_t total = 0;
        while (first < last) {
            const std::size_t bit = first % 64;
            const std::size_t take = std::min<std::size_t>(64 - bit, last - first);
            const std::uint64_t mask =
                take == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << take) - 1) << bit;
            total += static_cast<std::size_t>(std::popcount(above_bits[first / 64] & mask));
            first += take;
        }
        return total;
    };

    // Where each chunk's entries of G (ascending) and B (from the top) start.
    std::vector<std::size_t> g_at(chunks + 1, 0);
    std::vector<std::size_t> b_at(chunks, 0);
    for (std::size_t c = 0; c < chunks; ++c) {
        const std::size_t first = c * chunk;
        const std::size_t last = std::min(n, first + chunk);
        const std::size_t split = std::clamp(lo, first, last);
        g_at[c + 1] = g_at[c] + count_above(first, split);
        b_at[c] = (last - split) - count_above(split, last);
    }
    std::size_t later = 0;
    for (std::size_t c = chunks; c-- > 0;) {
        const std::size_t own = b_at[c];
        b_at[c] = later;
        later += own;
    }
    const std::size_t pairs = g_at[chunks];
    if (pairs != later)
        panic_assert_eq("points to exchange across the split", std::to_string(pairs),
                        std::to_string(later));
    const bool lo_above = lo < n && is_above(lo);
    const Record at_lo = lo < n ? rec[lo] : Record{};

    if (pairs > 0) {
        std::unique_ptr<std::uint32_t[]> g_pos(new std::uint32_t[pairs]);
        std::unique_ptr<std::uint32_t[]> b_pos(new std::uint32_t[pairs]);
        pool::for_each_index(chunks, [&](std::size_t c) {
            const std::size_t first = c * chunk;
            const std::size_t last = std::min(n, first + chunk);
            std::size_t g = g_at[c];
            for (std::size_t i = first; i < std::min(last, lo); ++i)
                if (is_above(i)) g_pos[g++] = static_cast<std::uint32_t>(i);
            std::size_t b = b_at[c];
            for (std::size_t i = last; i-- > std::max(first, lo);)
                if (!is_above(i)) b_pos[b++] = static_cast<std::uint32_t>(i);
        });
        // The rotation X[t] <- X[t + 1] along X = G[0], B[0], G[1], B[1], ...;
        // the last B takes the point at lo when that is above the value.
        const std::size_t chain = 2 * pairs;
        const auto x_at = [&](std::size_t t) -> std::size_t {
            return t % 2 == 0 ? g_pos[t / 2] : b_pos[t / 2];
        };
        const std::size_t parts = (chain + chunk - 1) / chunk;
        std::vector<Record> next_first(parts);
        for (std::size_t p = 0; p < parts; ++p) {
            const std::size_t end = std::min(chain, (p + 1) * chunk);
            if (end < chain) next_first[p] = rec[x_at(end)];
        }
        const Record g0 = rec[g_pos[0]];
        pool::for_each_index(parts, [&](std::size_t p) {
            const std::size_t first = p * chunk;
            const std::size_t end = std::min(chain, first + chunk);
            for (std::size_t t = first; t + 1 < end; ++t) rec[x_at(t)] = rec[x_at(t + 1)];
            if (end < chain)
                rec[x_at(end - 1)] = next_first[p];
            else if (lo_above)
                rec[x_at(end - 1)] = at_lo;
        });
        shift_down_by_one(rec, lo, n, chunk);
        rec[n - 1] = g0;
    } else if (lo_above) {
        shift_down_by_one(rec, lo, n, chunk);
        rec[n - 1] = at_lo;
    }

    sides_known = range.nan_free;
    if (sides_known) {
        V low_min[C], low_max[C], high_min[C], high_max[C];
        for (std::size_t x = 0; x < C; ++x) {
            low_min[x] = counts[0].low_min[x];
            low_max[x] = counts[0].low_max[x];
            high_min[x] = counts[0].high_min[x];
            high_max[x] = counts[0].high_max[x];
            for (std::size_t c = 1; c < chunks; ++c) {
                low_min[x] = K::min(counts[c].low_min[x], low_min[x]);
                low_max[x] = K::max(counts[c].low_max[x], low_max[x]);
                high_min[x] = K::min(counts[c].high_min[x], high_min[x]);
                high_max[x] = K::max(counts[c].high_max[x], high_max[x]);
            }
        }
        Lanes::store(low_min, sides[0].mn);
        Lanes::store(low_max, sides[0].mx);
        Lanes::store(high_min, sides[1].mn);
        Lanes::store(high_max, sides[1].mx);
    }
    return true;
}

/// Step 5 of the split rule at a fork: long record ranges use every worker.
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

template <class T, class D, class Range>
std::vector<Piece<T>> build_pieces(const Range& range, std::span<std::uint32_t> vind, D dim,
                                   std::size_t leaf_max_size, std::uint32_t vind_offset,
                                   Interval<T>* bbox, std::size_t depth_budget,
                                   const typename Range::Extremes* known) {
    const std::size_t count = vind.size();
    const std::size_t d = dim.dim();
    std::vector<Piece<T>> out(1);
    out[0].fork = false;
    if (!(count > leaf_max_size && count >= PARALLEL_MIN_POINTS && depth_budget > 0)) {
        build_subtree(range, count, dim, leaf_max_size, vind_offset, out[0].nodes, bbox, known);
        range.store_indices(vind.data(), count);
        return out;
    }

    typename Range::Extremes sides[2];
    bool sides_known = false;
    const SplitChoice<T> split =
        split_range(range, dim, count, bbox, known, sides, &sides_known, ForkPartition{});
    if (is_one_sided(split.index, count)) {
        push_leaf(range, dim, 0, count, vind_offset, out[0].nodes, bbox);
        range.store_indices(vind.data(), count);
        return out;
    }
    parallel_fork_count.fetch_add(1, std::memory_order_relaxed);

    const std::uint32_t k = split.split_dim;
    BoundingBox<T, D> low_cell = make_zero_box<T>(dim);
    std::copy(bbox, bbox + d, low_cell.begin());
    BoundingBox<T, D> high_cell = low_cell;
    low_cell[k].high = split.split_value;
    high_cell[k].low = split.split_value;

    const std::size_t mid = split.index;
    if (mid > count) panic("mid > len");
    const std::uint32_t high_offset = vind_offset + static_cast<std::uint32_t>(mid);
    std::vector<Piece<T>> low;
    std::vector<Piece<T>> high;
    pool::join(
        [&] {
            low = build_pieces(range, vind.first(mid), dim, leaf_max_size, vind_offset,
                               low_cell.data(), depth_budget - 1, sides_known ? &sides[0] : nullptr);
        },
        [&] {
            high = build_pieces(range.sub(mid), vind.subspan(mid), dim, leaf_max_size, high_offset,
                                high_cell.data(), depth_budget - 1,
                                sides_known ? &sides[1] : nullptr);
        });

    // Both cells now hold their side's tight box.
    out[0] = {true, {0, 0, k, low_cell[k].high, high_cell[k].low}, count_nodes(low), {}};
    out.reserve(1 + low.size() + high.size());
    std::move(low.begin(), low.end(), std::back_inserter(out));
    std::move(high.begin(), high.end(), std::back_inserter(out));

    merge_boxes(low_cell.data(), high_cell.data(), d);
    std::copy(low_cell.begin(), low_cell.begin() + static_cast<std::ptrdiff_t>(d), bbox);
    return out;
}

/// Lays the pieces out in one node array: fork links point to the next node
/// (low side) and past the low subtree (high side); a subtree's inner links
/// are shifted by its position. Leaves keep their absolute `vind` offsets.
template <class T>
std::vector<Node<T>> assemble(std::vector<Piece<T>>& pieces) {
    std::vector<std::size_t> base(pieces.size());
    std::size_t total = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        base[i] = total;
        total += pieces[i].fork ? 1 : pieces[i].nodes.size();
    }
    std::vector<Node<T>> nodes(total);
    const auto place = [&](std::size_t i) {
        Piece<T>& p = pieces[i];
        const auto at = static_cast<std::uint32_t>(base[i]);
        if (p.fork) {
            p.node.left = at + 1;
            p.node.right = at + 1 + static_cast<std::uint32_t>(p.low_nodes);
            nodes[at] = p.node;
            return;
        }
        Node<T>* to = nodes.data() + at;
        for (const Node<T>& node : p.nodes) {
            *to = node;
            if (!node.is_leaf()) {
                to->left += at;
                to->right += at;
            }
            ++to;
        }
        std::vector<Node<T>>().swap(p.nodes);
    };
    if (pieces.size() > 1)
        pool::for_each_index(pieces.size(), place);
    else if (!pieces.empty())
        place(0);
    return nodes;
}

template <class T, class D, class Range>
ParallelSubtree<T> build_parallel_range(const Range& range, std::span<std::uint32_t> vind, D dim,
                                        std::size_t leaf_max_size, std::uint32_t vind_offset,
                                        Interval<T>* bbox, std::size_t depth_budget,
                                        const typename Range::Extremes* known) {
    std::vector<Piece<T>> pieces =
        build_pieces(range, vind, dim, leaf_max_size, vind_offset, bbox, depth_budget, known);
    return {0, assemble(pieces)};
}

/// The same, releasing the range's scratch storage (every index is already
/// back in `vind`) while the node array is assembled.
template <class T, class D, class Range, class Scratch>
ParallelSubtree<T> build_parallel_range(const Range& range, std::span<std::uint32_t> vind, D dim,
                                        std::size_t leaf_max_size, std::uint32_t vind_offset,
                                        Interval<T>* bbox, std::size_t depth_budget,
                                        const typename Range::Extremes* known, Scratch& scratch) {
    std::vector<Piece<T>> pieces =
        build_pieces(range, vind, dim, leaf_max_size, vind_offset, bbox, depth_budget, known);
    ParallelSubtree<T> out{0, {}};
    pool::join([&] { out.nodes = assemble(pieces); }, [&] { scratch.reset(); });
    return out;
}

/// Rows per task in the parallel passes over all points.
inline constexpr std::size_t ROWS_PER_TASK = 1 << 15;

/// `compute_bounding_box` on the current pool, with the same result bit for
/// bit. Each chunk of rows folds its values with the same comparisons, but a
/// chunk after the first starts at its first value that is not NaN (the
/// sequential fold would skip a NaN there); the chunks are then folded in
/// order, so ties keep the first value met, as sequentially.
template <class T>
void compute_bounding_box_parallel(const OwnedRows<T>& source, std::size_t dim,
                                   std::span<Interval<T>> box) {
    const std::size_t n = source.n_rows();
    const std::size_t chunks = (n + ROWS_PER_TASK - 1) / ROWS_PER_TASK;
    if (chunks <= 1 || dim > source.dim || box.size() < dim) {
        compute_bounding_box<T>(source, dim, box);
        return;
    }
    struct Part {
        std::vector<Interval<T>> box;
        std::vector<char> seen;
    };
    std::vector<Part> parts(chunks);
    pool::for_each_index(chunks, [&](std::size_t c) {
        Part& part = parts[c];
        part.box.assign(dim, Interval<T>{T(0), T(0)});
        part.seen.assign(dim, 0);
        const std::size_t first = c * ROWS_PER_TASK;
        const std::size_t last = std::min(n, first + ROWS_PER_TASK);
        for (std::size_t r = first; r < last; ++r) {
            const T* row = source.row(r);
            for (std::size_t k = 0; k < dim; ++k) {
                const T v = row[k];
                if (part.seen[k]) {
                    widen(part.box[k], v);
                } else if (c == 0 || v == v) {
                    part.box[k] = {v, v};
                    part.seen[k] = 1;
                }
            }
        }
    });
    for (std::size_t k = 0; k < dim; ++k) box[k] = parts[0].box[k];
    for (std::size_t c = 1; c < chunks; ++c)
        for (std::size_t k = 0; k < dim; ++k)
            if (parts[c].seen[k]) {
                widen(box[k], parts[c].box[k].low);
                widen(box[k], parts[c].box[k].high);
            }
}

/// Rows per task when the point records are filled in parallel.
inline constexpr std::size_t RECORD_FILL_CHUNK = ROWS_PER_TASK;

template <class T, class D>
ParallelSubtree<T> build_subtree_parallel_unchecked(const OwnedRows<T>& source, D dim,
                                                    std::size_t leaf_max_size,
                                                    std::uint32_t vind_offset,
                                                    std::span<std::uint32_t> vind,
                                                    Interval<T>* bbox, std::size_t depth_budget) {
    const std::size_t n = vind.size();
    const std::size_t d = dim.dim();
    auto through = [&]<std::size_t W>() {
        std::unique_ptr<PointRecord<T, W>[]> records(new PointRecord<T, W>[n]);
        const std::size_t chunks = (n + RECORD_FILL_CHUNK - 1) / RECORD_FILL_CHUNK;
        std::vector<RecordFill<T, W>> fills(chunks);
        const auto fill = [&](std::size_t c) {
            fills[c] = fill_records<T, W>(source, d, vind, c * RECORD_FILL_CHUNK,
                                          std::min(n, (c + 1) * RECORD_FILL_CHUNK), records.get());
        };
        if (chunks > 1 && depth_budget > 0)
            pool::for_each_index(chunks, fill);
        else
            for (std::size_t c = 0; c < chunks; ++c) fill(c);
        for (std::size_t c = 1; c < chunks; ++c) fills[0].merge(fills[c]);
        const RecordRange<T, W> range{records.get(), fills[0].nan_free};
        return build_parallel_range(range, vind, dim, leaf_max_size, vind_offset, bbox,
                                    depth_budget, fills[0].nan_free ? &fills[0].extremes : nullptr,
                                    records);
    };
    return dispatch_record_width(dim, through, [&] {
        return build_parallel_range(IndexedRange<T>{source.data.data(), source.dim, vind.data()},
                                    vind, dim, leaf_max_size, vind_offset, bbox, depth_budget,
                                    static_cast<const typename IndexedRange<T>::Extremes*>(nullptr));
    });
}

}  // namespace detail

/// Builds the subtree over `vind` (reordered in place), forking into the
/// current pool (or the process-wide pool from outside any pool) while a
/// range has more than `leaf_max_size` and at least PARALLEL_MIN_POINTS
/// points and `depth_budget` is left. `bbox` is the range's cell on entry and
/// its tight box on return. The nodes equal those `SubtreeBuilder` appends to
/// an empty vector.
template <class T, class D>
ParallelSubtree<T> build_subtree_parallel(const OwnedRows<T>& source, D dim,
                                          std::size_t leaf_max_size, std::uint32_t vind_offset,
                                          std::span<std::uint32_t> vind,
                                          std::span<Interval<T>> bbox, std::size_t depth_budget) {
    if (vind.empty()) panic("SubtreeBuilder::build called with empty vind");
    detail::check_build_inputs<T>(source, dim.dim(), vind, bbox.size());
    if constexpr (std::is_same_v<D, DynDim>) {
        // As in `SubtreeBuilder`: small dimensions with compile-time bounds.
        const auto fixed = [&]<std::size_t N>() {
            return detail::build_subtree_parallel_unchecked(source, ConstDim<N>{}, leaf_max_size,
                                                            vind_offset, vind, bbox.data(),
                                                            depth_budget);
        };
        switch (dim.dim()) {
            case 1: return fixed.template operator()<1>();
            case 2: return fixed.template operator()<2>();
            case 3: return fixed.template operator()<3>();
            case 4: return fixed.template operator()<4>();
            default: break;
        }
    }
    return detail::build_subtree_parallel_unchecked(source, dim, leaf_max_size, vind_offset, vind,
                                                    bbox.data(), depth_budget);
}

}  // namespace quorbelin
