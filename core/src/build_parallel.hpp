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
#include <functional>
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
#include "pages.hpp"
#include "partition_parallel.hpp"
#include "pool.hpp"
#include "records.hpp"
#include "split_rule.hpp"

namespace quorbelin {

/// A range of fewer points is never forked: below this the pool's task
/// overhead outweighs the work.
inline constexpr std::size_t PARALLEL_MIN_POINTS = 4097;

/// Forks at fewer levels below the root than this scan and partition long
/// row ranges on every worker: 1, 2 and 4 subtrees are built at once there.
inline constexpr std::size_t SHARED_ROW_PARTITION_DEPTH = 3;

/// Cap of the initial fork-depth budget.
inline constexpr std::size_t MAX_DEPTH_BUDGET = 64;

/// Fork levels allowed for n points: min(64, 8 + 2*ceil(log2(max(n / 4096, 2)))).
inline std::size_t parallel_depth_budget(std::size_t n) {
    const std::uint64_t x = std::max<std::uint64_t>(n / 4096, 2);
    const std::size_t budget = 136 - 2 * static_cast<std::size_t>(std::countl_zero(x - 1));
    return std::min(budget, MAX_DEPTH_BUDGET);
}

namespace detail {

/// Number of forks taken by `build_subtree_parallel` in this process; lets
/// tests see where the builder forked, since the tree itself cannot show it.
inline std::atomic<std::uint64_t> parallel_fork_count{0};

/// Where the pieces of one parallel build keep their nodes: one block the
/// calling thread allocates, sized for the most nodes the build can make
/// (pages never written cost nothing), taken from the front by each finished
/// piece. Pieces built on workers would otherwise live in the workers' malloc
/// arenas, which keep the memory after the build.
template <class T>
class PieceStore {
public:
    explicit PieceStore(std::size_t capacity)
        : nodes_(std::make_unique_for_overwrite<Node<T>[]>(capacity)), capacity_(capacity) {}

    /// Copies `nodes` into the block; returns where they start.
    const Node<T>* put(const std::vector<Node<T>>& nodes) {
        const std::size_t at = used_.fetch_add(nodes.size(), std::memory_order_relaxed);
        if (at > capacity_ || nodes.size() > capacity_ - at) panic("piece store overflow");
        std::copy(nodes.begin(), nodes.end(), nodes_.get() + at);
        return nodes_.get() + at;
    }

private:
    std::unique_ptr<Node<T>[]> nodes_;
    std::size_t capacity_;
    std::atomic<std::size_t> used_{0};
};

/// One piece of a parallel build's node array, in pre-order: either a fork
/// node (whose links are filled in once the sizes are known) or the whole
/// node array of a subtree built on one thread. Assembling the pieces once at
/// the end copies every node once, in parallel, instead of once per fork level.
template <class T>
struct Piece {
    bool fork;
    Node<T> node;              // fork: the split node, links still 0
    std::size_t low_nodes;     // fork: nodes in its low subtree
    const Node<T>* nodes;      // subtree: its nodes, links relative to its start
    std::size_t count;         // subtree: how many

    /// Nodes this piece contributes to the assembled array.
    std::size_t node_count() const { return fork ? 1 : count; }
};

template <class T>
std::size_t count_nodes(const std::vector<Piece<T>>& pieces) {
    std::size_t total = 0;
    for (const Piece<T>& p : pieces) total += p.node_count();
    return total;
}

/// This thread's buffer for the subtree it is building, kept between pieces;
/// an unusually large one is let go.
template <class T>
std::vector<Node<T>>& piece_scratch() {
    thread_local std::vector<Node<T>> scratch;
    constexpr std::size_t KEEP = (std::size_t{1} << 20) / sizeof(Node<T>);
    if (scratch.capacity() > KEEP) std::vector<Node<T>>().swap(scratch);
    scratch.clear();
    return scratch;
}

/// The extremes of every coordinate over rows [0, n) of `range`, by all
/// workers, equal to what one pass of the split rule's scan finds: that pass
/// starts from the first row, keeps the first of equal values and never lets
/// a NaN replace a number. Here each run of rows folds from +infinity and
/// -infinity, which skips NaN; the runs fold in order, ties keeping the
/// earlier value; and where the first row holds a NaN, the pass would have
/// kept it, so the result does too.
template <class T>
RowExtremes<T> row_extremes_parallel(const RowRange<T>& range, std::size_t n) {
    const std::size_t d = range.stride;
    const std::size_t run = std::max<std::size_t>(64, (std::size_t{1} << 20) / (d * sizeof(T)));
    const std::size_t runs = (n + run - 1) / run;
    std::vector<T> folds(runs * 2 * d);
    pool::for_each_index(runs, [&](std::size_t r) {
        T* mn = folds.data() + r * 2 * d;
        T* mx = mn + d;
        std::fill(mn, mn + d, std::numeric_limits<T>::infinity());
        std::fill(mx, mx + d, -std::numeric_limits<T>::infinity());
        fold_row_extremes(range, r * run, std::min(n, (r + 1) * run), d, mn, mx);
    });
    RowExtremes<T> out{std::vector<T>(folds.begin(), folds.begin() + static_cast<std::ptrdiff_t>(2 * d))};
    T* mn = out.values.data();
    T* mx = mn + d;
    for (std::size_t r = 1; r < runs; ++r) {
        const T* later = folds.data() + r * 2 * d;
        for (std::size_t k = 0; k < d; ++k) {
            mn[k] = later[k] < mn[k] ? later[k] : mn[k];
            mx[k] = later[d + k] > mx[k] ? later[d + k] : mx[k];
        }
    }
    const T* first = range.row(0);
    for (std::size_t k = 0; k < d; ++k)
        if (first[k] != first[k]) mn[k] = mx[k] = first[k];
    return out;
}

/// The subtree over positions [0, vind.size()) of `range` as pieces: a fork
/// at this node and the pieces of both halves (built as a fork-join pair), or
/// one piece built on this thread below the fork limits. `bbox` is the cell on
/// entry and the tight box on return; `known` as in `build_subtree`.
template <class T, class D, class Range>
std::vector<Piece<T>> build_pieces(const Range& range, std::span<std::uint32_t> vind, D dim,
                                   std::size_t leaf_max_size, std::uint32_t vind_offset,
                                   Interval<T>* bbox, std::size_t depth_budget,
                                   const typename Range::Extremes* known, PieceStore<T>& store,
                                   std::size_t depth = 0) {
    const std::size_t count = vind.size();
    const std::size_t d = dim.dim();
    std::vector<Piece<T>> out(1);
    const auto subtree = [&](auto&& build) {
        std::vector<Node<T>>& scratch = piece_scratch<T>();
        build(scratch);
        range.store_indices(vind.data(), count);
        out[0] = {false, {}, 0, store.put(scratch), scratch.size()};
        return out;
    };
    if (!(count > leaf_max_size && count >= PARALLEL_MIN_POINTS && depth_budget > 0)) {
        return subtree([&](std::vector<Node<T>>& nodes) {
            build_subtree(range, count, dim, leaf_max_size, vind_offset, nodes, bbox, known);
        });
    }

    // Near the root, long row ranges are scanned by all workers as well.
    typename Range::Extremes scanned{};
    if constexpr (std::is_same_v<Range, RowRange<T>>) {
        if (known == nullptr && depth < SHARED_ROW_PARTITION_DEPTH &&
            count * d * sizeof(T) >= PARALLEL_ROW_PARTITION_MIN_BYTES) {
            scanned = row_extremes_parallel(range, count);
            known = &scanned;
        }
    }
    typename Range::Extremes sides[2]{};
    bool sides_known = false;
    const SplitChoice<T> split =
        split_range(range, dim, count, bbox, known, sides, &sides_known,
                    ForkPartition{depth < SHARED_ROW_PARTITION_DEPTH});
    if (is_one_sided(split.index, count)) {
        return subtree([&](std::vector<Node<T>>& nodes) {
            push_leaf(range, dim, 0, count, vind_offset, nodes, bbox);
        });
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
                               low_cell.data(), depth_budget - 1, sides_known ? &sides[0] : nullptr,
                               store, depth + 1);
        },
        [&] {
            high = build_pieces(range.sub(mid), vind.subspan(mid), dim, leaf_max_size, high_offset,
                                high_cell.data(), depth_budget - 1,
                                sides_known ? &sides[1] : nullptr, store, depth + 1);
        });

    // Both cells now hold their side's tight box.
    out[0] = {true, {0, 0, k, low_cell[k].high, high_cell[k].low}, count_nodes(low), nullptr, 0};
    out.reserve(1 + low.size() + high.size());
    std::move(low.begin(), low.end(), std::back_inserter(out));
    std::move(high.begin(), high.end(), std::back_inserter(out));

    merge_boxes(low_cell.data(), high_cell.data(), d);
    std::copy(low_cell.begin(), low_cell.begin() + static_cast<std::ptrdiff_t>(d), bbox);
    return out;
}

/// Groups of pieces a node array of at least ASSEMBLY_GROUPS_FROM_BYTES is
/// assembled in, one after the other.
inline constexpr std::size_t ASSEMBLY_GROUPS = 32;
inline constexpr std::size_t ASSEMBLY_GROUPS_FROM_BYTES = std::size_t{8} << 20;

/// Lays the pieces out in one node array: fork links point to the next node
/// (low side) and past the low subtree (high side); a subtree's inner links
/// are shifted by its position. Leaves keep their absolute `vind` offsets.
template <class T>
std::vector<Node<T>> assemble(std::vector<Piece<T>>& pieces) {
    std::vector<std::size_t> base(pieces.size());
    std::size_t total = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        base[i] = total;
        total += pieces[i].node_count();
    }
    std::vector<Node<T>> nodes;
    nodes.reserve(total);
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
        for (const Node<T>& node : std::span<const Node<T>>(p.nodes, p.count)) {
            *to = node;
            if (!node.is_leaf()) {
                to->left += at;
                to->right += at;
            }
            ++to;
        }
        // The piece is done with: its memory goes back while the array fills.
        release_pages(p.nodes, p.nodes + p.count);
    };
    // A large array grows a group of pieces at a time while those pieces
    // give their pages back, so the nodes are never held twice over.
    const std::size_t groups = total * sizeof(Node<T>) >= ASSEMBLY_GROUPS_FROM_BYTES ? ASSEMBLY_GROUPS : 1;
    const std::size_t per = std::max<std::size_t>(1, (pieces.size() + groups - 1) / groups);
    for (std::size_t first = 0; first < pieces.size(); first += per) {
        const std::size_t last = std::min(pieces.size(), first + per);
        nodes.resize(last < pieces.size() ? base[last] : total);
        if (last - first > 1)
            pool::for_each_index(last - first, [&](std::size_t i) { place(first + i); });
        else
            place(first);
    }
    return nodes;
}

/// Builds the pieces of the range, runs `finish` (which hands out or
/// releases the range's scratch storage; every index is already back in
/// `vind`), then assembles the pieces. The scratch storage goes first, so
/// that it is never held together with both the pieces and the assembled
/// array.
template <class T, class D, class Range, class Finish>
std::vector<Node<T>> build_parallel_range(const Range& range, std::span<std::uint32_t> vind, D dim,
                                          std::size_t leaf_max_size, std::uint32_t vind_offset,
                                          Interval<T>* bbox, std::size_t depth_budget,
                                          const typename Range::Extremes* known, Finish&& finish) {
    PieceStore<T> store(static_cast<std::size_t>(
        std::min(max_node_count(vind.size(), leaf_max_size),
                 node_count_limit.load(std::memory_order_relaxed))));
    std::vector<Piece<T>> pieces = build_pieces(range, vind, dim, leaf_max_size, vind_offset,
                                                bbox, depth_budget, known, store);
    finish();
    return assemble(pieces);
}

template <class T, class D>
std::vector<Node<T>> build_subtree_parallel_unchecked(const OwnedRows<T>& source, D dim,
                                                      std::size_t leaf_max_size,
                                                      std::uint32_t vind_offset,
                                                      std::span<std::uint32_t> vind,
                                                      Interval<T>* bbox, std::size_t depth_budget,
                                                      PointStorage<T>* leaf_rows) {
    const std::size_t n = vind.size();
    const std::size_t d = dim.dim();
    const std::size_t chunks = (n + RECORD_FILL_CHUNK - 1) / RECORD_FILL_CHUNK;
    // Runs chunk(c, first, last) over every chunk of rows, on the pool when it pays.
    const auto by_chunks = [&](auto&& chunk) {
        const auto one = [&](std::size_t c) {
            chunk(c, c * RECORD_FILL_CHUNK, std::min(n, (c + 1) * RECORD_FILL_CHUNK));
        };
        if (chunks > 1 && depth_budget > 0)
            pool::for_each_index(chunks, one);
        else
            for (std::size_t c = 0; c < chunks; ++c) one(c);
    };
    auto through = [&]<std::size_t W>() {
        // The same runs as `by_chunks` (vind is not empty here).
        const auto runs_by_chunks = [&](std::size_t, const auto& fill_run) {
            by_chunks([&](std::size_t c, std::size_t, std::size_t) { fill_run(c); });
        };
        FilledRecords<T, W> filled = fill_records_in_runs<T, W>(source, d, vind, runs_by_chunks);
        return build_parallel_range(
            filled.range(), vind, dim, leaf_max_size, vind_offset, bbox, depth_budget,
            filled.known(), [&] {
                if (leaf_rows) {
                    leaf_rows->resize(n * d);
                    by_chunks([&](std::size_t, std::size_t first, std::size_t last) {
                        records_to_rows(filled.records.get(), d, first, last, leaf_rows->data());
                    });
                }
                filled.records.reset();
            });
    };
    return dispatch_record_width(dim, through, [&] {
        PointStorage<T> rows(n * d);
        by_chunks([&](std::size_t, std::size_t first, std::size_t last) {
            fill_rows(source, d, vind, first, last, rows.data());
        });
        return build_parallel_range(RowRange<T>{rows.data(), d, vind.data()}, vind, dim,
                                    leaf_max_size, vind_offset, bbox, depth_budget,
                                    static_cast<const typename RowRange<T>::Extremes*>(nullptr),
                                    [&] {
                                        if (leaf_rows) *leaf_rows = std::move(rows);
                                    });
    });
}

}  // namespace detail

/// The parallel build of a whole tree over a range its caller has filled
/// (positions [0, vind.size()), leaf offsets from 0), in the current pool:
/// returns the nodes, root at 0, running `finish` before the final assembly
/// once every index is back in `vind`. `bbox` and `known` as in `build_subtree`.
template <class T, class D, class Range>
std::vector<Node<T>> build_filled_range_parallel(const Range& range, std::span<std::uint32_t> vind,
                                                 D dim, std::size_t leaf_max_size,
                                                 Interval<T>* bbox,
                                                 const typename Range::Extremes* known,
                                                 const std::function<void()>& finish) {
    return detail::build_parallel_range(range, vind, dim, leaf_max_size, 0, bbox,
                                        parallel_depth_budget(vind.size()), known, finish);
}

/// Builds the subtree over `vind` (reordered in place), forking into the
/// current pool (or the process-wide pool from outside any pool) while a
/// range has more than `leaf_max_size` and at least PARALLEL_MIN_POINTS
/// points and `depth_budget` is left. `bbox` is the range's cell on entry and
/// its tight box on return. Returns the subtree's nodes, root at 0: those
/// `SubtreeBuilder` appends to an empty vector. `leaf_rows` as in `SubtreeBuilder`.
template <class T, class D>
std::vector<Node<T>> build_subtree_parallel(const OwnedRows<T>& source, D dim,
                                            std::size_t leaf_max_size, std::uint32_t vind_offset,
                                            std::span<std::uint32_t> vind,
                                            std::span<Interval<T>> bbox, std::size_t depth_budget,
                                            PointStorage<T>* leaf_rows = nullptr) {
    const auto unrolled = [&] {
        if (vind.empty()) panic("build_subtree_parallel called with empty vind");
        detail::check_build_inputs<T>(source, dim.dim(), vind, bbox.size());
        check_node_count(vind.size(), leaf_max_size);
        return detail::build_subtree_parallel_unchecked(source, dim, leaf_max_size, vind_offset,
                                                        vind, bbox.data(), depth_budget,
                                                        leaf_rows);
    };
    if constexpr (std::is_same_v<D, DynDim>) {
        // As in `SubtreeBuilder`: small dimensions with compile-time bounds.
        return with_const_dim(
            dim.dim(),
            [&]<std::size_t N>() {
                return build_subtree_parallel(source, ConstDim<N>{}, leaf_max_size, vind_offset,
                                              vind, bbox, depth_budget, leaf_rows);
            },
            unrolled);
    } else {
        return unrolled();
    }
}

/// The parallel builders of the closed set of tree variants, compiled with
/// the sequential ones (`QUORBELIN_BUILD_TEMPLATES`).
#define QUORBELIN_BUILD_PARALLEL_TEMPLATES(EXTERN, T, D)                                       \
    EXTERN template std::vector<Node<T>> build_subtree_parallel<T, D>(                       \
        const OwnedRows<T>&, D, std::size_t, std::uint32_t, std::span<std::uint32_t>,        \
        std::span<Interval<T>>, std::size_t, PointStorage<T>*);                          \
    QUORBELIN_BUILD_FILLED_PARALLEL_TEMPLATE(EXTERN, T, D, detail::RecordRangeFor)

/// `build_filled_range_parallel` on the range kind `RANGE<T, D>`.
#define QUORBELIN_BUILD_FILLED_PARALLEL_TEMPLATE(EXTERN, T, D, RANGE)                         \
    EXTERN template std::vector<Node<T>> build_filled_range_parallel<T, D, RANGE<T, D>>(      \
        const RANGE<T, D>&, std::span<std::uint32_t>, D, std::size_t, Interval<T>*,          \
        const typename RANGE<T, D>::Extremes*, const std::function<void()>&);

QUORBELIN_FOR_EACH_BUILD_KIND(QUORBELIN_BUILD_PARALLEL_TEMPLATES, extern)
QUORBELIN_BUILD_FILLED_PARALLEL_TEMPLATE(extern, float, DynDim, detail::IndexedRangeFor)
QUORBELIN_BUILD_FILLED_PARALLEL_TEMPLATE(extern, double, DynDim, detail::IndexedRangeFor)

}  // namespace quorbelin
