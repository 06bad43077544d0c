#pragma once
// The sequential subtree builder.
//
// `SubtreeBuilder` applies the split rule iteratively (explicit stacks, no
// recursion, so depth is limited only by memory) and appends the nodes in
// pre-order. Cells (the parent's cell cut at the split value) go down the
// work stack; tight boxes of actual points come back up the result stack and
// give each node its `split_low`/`split_high`.
//
// When no candidate's spread is a number, the split value can put every point
// on one side, and splitting again would never end. Such a range becomes a
// leaf, whatever its size (`detail::is_one_sided`). The parallel builder
// applies the same test at its forks, so every build mode yields one tree.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "bbox.hpp"
#include "data_source.hpp"
#include "dim.hpp"
#include "failure.hpp"
#include "node.hpp"
#include "records.hpp"
#include "split_rule.hpp"

namespace quorbelin {

namespace detail {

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
    if constexpr (std::is_same_v<Range, RowRange<T>>) {
        // Contiguous rows: the vector fold, the same box as widening.
        constexpr std::size_t ON_STACK = 64;
        if (d <= ON_STACK) {
            T scratch[2 * ON_STACK];
            box_of_rows(first, range.stride, end - start, d, box, scratch);
            return id;
        }
    }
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
        // Selects rather than branches: MINSD/MAXSD keep the low side's value
        // on NaN as the comparisons do, and nothing mispredicts.
        low[i].low = high[i].low < low[i].low ? high[i].low : low[i].low;
        low[i].high = low[i].high < high[i].high ? high[i].high : low[i].high;
    }
}

/// The stacks of one iterative subtree build over positions [0, n) of a
/// range. Work items are popped from the top: a Build item becomes a leaf or
/// splits into a Combine item under its two halves (low side on top, so
/// nodes are appended in pre-order); a Combine item finishes its node from
/// the two results on top of the result stack. Cells and tight boxes live in
/// flat arrays beside the stacks (d intervals per entry, in the same order),
/// so there is no allocation per node.
template <class T, class D, class Range>
class SubtreeStacks {
public:
    using Ext = typename Range::Extremes;

    SubtreeStacks(const Range& range, D dim, std::size_t leaf_max_size, std::uint32_t vind_offset,
                  std::vector<Node<T>>& nodes)
        : range_(range), dim_(dim), leaf_max_size_(leaf_max_size),
          vind_offset_(vind_offset), nodes_(nodes) {}

    /// Builds positions [0, n) inside the cell `bbox`, writes their tight box
    /// there and returns the root's node index. `known`, when not null, holds
    /// the range's extremes.
    std::uint32_t build(std::size_t n, Interval<T>* bbox, const Ext* known) {
        nodes_.reserve(nodes_.size() + expected_node_count(n, leaf_max_size_));
        cells_.assign(bbox, bbox + d());
        extremes_.resize(1);
        extremes_known_.assign(1, known != nullptr);
        if (known) extremes_[0] = *known;
        work_.push_back({0, n, 0, 0, false});
        while (!work_.empty()) {
            Item& top = work_.back();
            if (top.combine)
                combine(top);
            else if (!split(top))
                leaf(top);
        }
        if (results_.empty()) panic("build produced no result");
        std::copy(tight_.end() - static_cast<std::ptrdiff_t>(d()), tight_.end(), bbox);
        return results_.back();
    }

private:
    struct Item {
        std::size_t start;
        std::size_t end;
        std::uint32_t node;  // Combine only
        std::uint32_t split_dim;
        bool combine;
    };

    /// The dimension; a compile-time constant for a fixed one.
    std::size_t d() const { return dim_.dim(); }

    /// Finishes the node of a Combine item from its two children's results.
    void combine(const Item& top) {
        if (results_.empty()) panic("right result missing");
        if (results_.size() < 2) panic("left result missing");
        const std::uint32_t right = results_.back();
        results_.pop_back();
        const std::uint32_t left = results_.back();
        Interval<T>* lbox = tight_.data() + (results_.size() - 1) * d();
        const Interval<T>* rbox = lbox + d();
        Node<T>& node = nodes_[top.node];
        node.left = left;
        node.right = right;
        node.split_low = lbox[top.split_dim].high;
        node.split_high = rbox[top.split_dim].low;
        merge_boxes(lbox, rbox, d());
        tight_.resize(tight_.size() - d());
        results_.back() = top.node;
        work_.pop_back();
    }

    /// Splits a Build item larger than a leaf into its inner node and two
    /// halves; false when it stays a leaf.
    bool split(Item& top) {
        const std::size_t start = top.start;
        const std::size_t end = top.end;
        const std::size_t count = end - start;
        if (count <= leaf_max_size_) return false;
        const Interval<T>* cell = cells_.data() + cells_.size() - d();
        Ext sides[2]{};
        bool sides_known = false;
        const SplitChoice<T> split =
            split_range(range_.sub(start), dim_, count, cell,
                        extremes_known_.back() ? &extremes_.back() : nullptr, sides, &sides_known);
        if (is_one_sided(split.index, count)) return false;
        const std::uint32_t id = static_cast<std::uint32_t>(nodes_.size());
        nodes_.push_back({0, 0, split.split_dim, T(0), T(0)});
        const std::size_t mid = start + split.index;
        top = {0, 0, id, split.split_dim, true};
        work_.push_back({mid, end, 0, 0, false});
        work_.push_back({start, mid, 0, 0, false});
        // The cell on the stack becomes the high side's; a copy cut at the
        // value above it is the low side's.
        const std::size_t at = cells_.size() - d();
        cells_.resize(cells_.size() + d());
        Interval<T>* high = cells_.data() + at;
        Interval<T>* low = high + d();
        std::copy(high, high + d(), low);
        low[split.split_dim].high = split.split_value;
        high[split.split_dim].low = split.split_value;
        // Each half's extremes, when the partition could provide them,
        // spare its own scan.
        extremes_.back() = sides[1];
        extremes_known_.back() = sides_known;
        extremes_.push_back(sides[0]);
        extremes_known_.push_back(sides_known);
        return true;
    }

    /// Makes a Build item a leaf: its tight box replaces its cell and moves
    /// to the result stack.
    void leaf(const Item& top) {
        tight_.resize(tight_.size() + d());
        results_.push_back(push_leaf(range_, dim_, top.start, top.end, vind_offset_, nodes_,
                                     tight_.data() + tight_.size() - d()));
        cells_.resize(cells_.size() - d());
        extremes_.pop_back();
        extremes_known_.pop_back();
        work_.pop_back();
    }

    const Range& range_;
    [[no_unique_address]] D dim_;
    const std::size_t leaf_max_size_;
    const std::uint32_t vind_offset_;
    std::vector<Node<T>>& nodes_;
    std::vector<Item> work_;
    /// Per Build item: its cell, and its range's extremes when known.
    std::vector<Interval<T>> cells_;
    std::vector<Ext> extremes_;
    std::vector<char> extremes_known_;
    /// Per result: its node index and the tight box of its points.
    std::vector<std::uint32_t> results_;
    std::vector<Interval<T>> tight_;
};

/// The iterative subtree build over positions [0, n) of `range`; see
/// `SubtreeBuilder::build`. `bbox` holds the cell on entry, the tight box on
/// return; `known`, when not null, the range's extremes.
template <class T, class D, class Range>
std::uint32_t build_subtree(const Range& range, std::size_t n, D dim, std::size_t leaf_max_size,
                            std::uint32_t vind_offset, std::vector<Node<T>>& nodes,
                            Interval<T>* bbox, const typename Range::Extremes* known) {
    return SubtreeStacks<T, D, Range>(range, dim, leaf_max_size, vind_offset, nodes)
        .build(n, bbox, known);
}

}  // namespace detail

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
    /// When not null, receives the range's rows (`dim` coordinates each) in
    /// the final order of `vind`, made from the builder's private copy, so the
    /// tree needs no gather to store its points in leaf order. It may be
    /// `source.data` itself (replaced once the source is no longer read).
    PointStorage<T>* leaf_rows = nullptr;

    /// Builds the subtree and returns its root's node index (the node count on
    /// entry). `bbox` is the range's cell on entry and its tight box on return.
    std::uint32_t build(std::span<Interval<T>> bbox);

private:
    /// `build` once the dimension kind is final.
    std::uint32_t build_unrolled(std::span<Interval<T>> bbox);
};

template <class T, class D>
std::uint32_t SubtreeBuilder<T, D>::build(std::span<Interval<T>> bbox) {
    if constexpr (std::is_same_v<D, DynDim>) {
        // The dimension kind only sets loop bounds: a small dynamic dimension
        // builds the same tree with the bounds known at compile time.
        return with_const_dim(
            dim.dim(),
            [&]<std::size_t N>() {
                return SubtreeBuilder<T, ConstDim<N>>{source,        vind,        nodes, {},
                                                      leaf_max_size, vind_offset, leaf_rows}
                    .build(bbox);
            },
            [&] { return build_unrolled(bbox); });
    } else {
        return build_unrolled(bbox);
    }
}

template <class T, class D>
std::uint32_t SubtreeBuilder<T, D>::build_unrolled(std::span<Interval<T>> bbox) {
    if (vind.empty()) panic("SubtreeBuilder::build called with empty vind");
    detail::check_build_inputs<T>(source, dim.dim(), vind, bbox.size());
    check_node_count(vind.size(), leaf_max_size, nodes.size());
    return detail::with_build_range(source, dim, vind, leaf_rows, [&](const auto& range, const auto* known) {
        return detail::build_subtree(range, vind.size(), dim, leaf_max_size, vind_offset, nodes,
                                     bbox.data(), known);
    });
}

/// The parts of a `KdTree` that the sequential build yields.
template <class T, class D = DynDim>
struct SequentialBuild {
    std::vector<std::uint32_t> vind;
    BoundingBox<T, D> root_bbox;
    std::vector<Node<T>> nodes;
    /// Number of points: the tree's `size`.
    std::size_t size;
};

/// Builds a whole tree on the calling thread. No rows: an empty `vind`, no
/// nodes and a root box of [0, 0] intervals.
template <class T, Dim D>
SequentialBuild<T, D> build_sequential_core(D dim, const OwnedRows<T>& source,
                                            std::size_t leaf_max_size) {
    const std::size_t n = source.n_rows();
    SequentialBuild<T, D> out{{}, make_zero_box<T>(dim), {}, n};
    if (n == 0) return out;
    out.vind = init_vind(n);
    compute_bounding_box<T>(source, dim.dim(), out.root_bbox);
    SubtreeBuilder<T, D>{source, out.vind, out.nodes, dim, leaf_max_size, 0}.build(out.root_bbox);
    return out;
}

namespace detail {
/// The range kinds `SubtreeBuilder<T, D>` builds on: records of the width
/// `dispatch_record_width` picks, and above 8 run-time dimensions the moving
/// copy of the rows (`RowRange`; the alias keeps the name the instantiation
/// units use).
template <class T, class D>
using RecordRangeFor = RecordRange<T, record_width<D>()>;
template <class T, class D>
using IndexedRangeFor = RowRange<T>;
}  // namespace detail

/// The explicit instantiations of the sequential builder for one element
/// type and dimension kind, including the subtree build the parallel builder
/// reuses below its forks. `EXTERN` is `extern` in headers and empty in the
/// translation unit that compiles them.
#define QUORBELIN_BUILD_TEMPLATES(EXTERN, T, D)                                               \
    EXTERN template struct SubtreeBuilder<T, D>;                                             \
    EXTERN template SequentialBuild<T, D> build_sequential_core<T, D>(D, const OwnedRows<T>&, \
                                                                      std::size_t);          \
    EXTERN template SplitChoice<T> middle_split<T, D>(const OwnedRows<T>&, D,                \
                                                      std::span<std::uint32_t>,              \
                                                      std::span<const Interval<T>>);         \
    QUORBELIN_BUILD_SUBTREE_TEMPLATE(EXTERN, T, D, detail::RecordRangeFor)

/// `detail::build_subtree` on the range kind `RANGE<T, D>`.
#define QUORBELIN_BUILD_SUBTREE_TEMPLATE(EXTERN, T, D, RANGE)                                  \
    EXTERN template std::uint32_t detail::build_subtree<T, D, RANGE<T, D>>(                   \
        const RANGE<T, D>&, std::size_t, D, std::size_t, std::uint32_t, std::vector<Node<T>>&, \
        Interval<T>*, const typename RANGE<T, D>::Extremes*);

/// Expands `MACRO(EXTERN, T, D)` for the closed set of element types and
/// dimension kinds the builders are compiled for: the run-time dimension and
/// the fixed ones it turns dimensions 1 to 4 into.
#define QUORBELIN_FOR_EACH_BUILD_KIND(MACRO, EXTERN)                          \
    MACRO(EXTERN, float, DynDim) MACRO(EXTERN, double, DynDim)                \
    MACRO(EXTERN, float, ConstDim<1>) MACRO(EXTERN, double, ConstDim<1>)      \
    MACRO(EXTERN, float, ConstDim<2>) MACRO(EXTERN, double, ConstDim<2>)      \
    MACRO(EXTERN, float, ConstDim<3>) MACRO(EXTERN, double, ConstDim<3>)      \
    MACRO(EXTERN, float, ConstDim<4>) MACRO(EXTERN, double, ConstDim<4>)

// More than 8 dimensions are built through rows.
QUORBELIN_FOR_EACH_BUILD_KIND(QUORBELIN_BUILD_TEMPLATES, extern)
QUORBELIN_BUILD_SUBTREE_TEMPLATE(extern, float, DynDim, detail::IndexedRangeFor)
QUORBELIN_BUILD_SUBTREE_TEMPLATE(extern, double, DynDim, detail::IndexedRangeFor)

}  // namespace quorbelin
