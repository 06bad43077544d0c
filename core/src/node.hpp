#pragma once
// The kd-tree node and the index permutation `vind`.
//
// A tree stores its nodes in one vector in pre-order: root at 0, then the
// whole low subtree, then the whole high subtree. Leaves hold absolute
// offsets into the tree's `vind`, so taken in array order their ranges are
// contiguous, ascending and cover vind[0..n).

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "failure.hpp"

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
