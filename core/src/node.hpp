#pragma once
// The kd-tree node and the index permutation `vind`.
//
// A tree stores its nodes in one vector in pre-order: root at 0, then the
// whole low subtree, then the whole high subtree. Leaves hold absolute
// offsets into the tree's `vind`, so taken in array order their ranges are
// contiguous, ascending and cover vind[0..n).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "failure.hpp"
#include "messages.hpp"

namespace quorbelin {

/// `split_dim` of a leaf; no other value marks one.
inline constexpr std::uint32_t LEAF_MARK = 0xFFFFFFFFu;

/// One kd-tree node.
/// Leaf: owns vind[left..right); split_low = split_high = 0.
/// Inner: `left`/`right` are the node indices of the low/high child;
/// `split_low` is the highest coordinate along `split_dim` on the low side and
/// `split_high` the lowest on the high side (they bracket the gap, may be equal).
template <class T>
struct Node {
    std::uint32_t left;
    std::uint32_t right;
    std::uint32_t split_dim;
    T split_low;
    T split_high;

    bool is_leaf() const { return split_dim == LEAF_MARK; }
};

/// The most nodes a build of n points can make with leaves of at most
/// `leaf_max_size` points. A split leaves at least one point on each side but
/// may leave only one, so the worst case peels one point off at a time: n -
/// leaf_max_size + 1 leaves and one inner node fewer.
inline std::uint64_t max_node_count(std::uint64_t n, std::uint64_t leaf_max_size) {
    if (n == 0) return 0;
    if (n <= leaf_max_size) return 1;
    const std::uint64_t peeled = n - leaf_max_size;
    if (peeled > (std::numeric_limits<std::uint64_t>::max() - 1) / 2)
        return std::numeric_limits<std::uint64_t>::max();
    return 2 * peeled + 1;
}

/// The node count to reserve for a build of n points: the split rule's leaves
/// mostly hold between half of `leaf_max_size` and all of it, so the array is
/// sized once; capacity that stays unused is never touched.
inline std::size_t expected_node_count(std::size_t n, std::size_t leaf_max_size) {
    const std::size_t half = leaf_max_size / 2 + 1;
    const std::uint64_t estimate = 2 * std::uint64_t{(n + half - 1) / half} + 1;
    return static_cast<std::size_t>(std::min(estimate, max_node_count(n, leaf_max_size)));
}

namespace detail {
/// Most nodes one tree may hold: node ids are u32. Tests lower it to reach
/// the refusal without billions of points.
inline std::atomic<std::uint64_t> node_count_limit{0xFFFFFFFFu};
}  // namespace detail

/// Refuses, before anything is built, a build of n points that could number
/// more nodes than u32 ids can reach (`existing` nodes already in the array).
inline void check_node_count(std::size_t n, std::size_t leaf_max_size, std::size_t existing = 0) {
    const std::uint64_t most = max_node_count(n, leaf_max_size);
    const std::uint64_t limit = detail::node_count_limit.load(std::memory_order_relaxed);
    if (existing > limit || most > limit - existing)
        panic(messages::node_count_too_large(n, leaf_max_size, most, limit - std::min<std::uint64_t>(existing, limit)));
}

/// The identity permutation 0..n-1: the initial `vind` ("vector of
/// indices"), which the builders reorder so that vind[i] is the point at
/// position i of the tree's leaf order. Leaf offsets are 32-bit, so more than
/// 4294967295 points are refused, before anything is allocated.
inline std::vector<std::uint32_t> init_vind(std::size_t n) {
    if (n > 0xFFFFFFFFu)
        panic("init_vind: point count " + std::to_string(n) +
              " exceeds u32::MAX (leaf offsets are u32)");
    std::vector<std::uint32_t> vind(n);
    std::iota(vind.begin(), vind.end(), std::uint32_t{0});
    return vind;
}

}  // namespace quorbelin
