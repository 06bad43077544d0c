#pragma once
// The texts of the core's internal failures. Callers (and their tests) match
// on these strings, so they are kept stable on purpose, character for
// character: change the code around them, never the words.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorbelin::messages {

/// Any length-checked access past the end.
inline std::string index_out_of_bounds(std::size_t len, std::size_t index) {
    return "index out of bounds: the len is " + std::to_string(len) + " but the index is " +
           std::to_string(index);
}

/// A failed equality assertion about `what`, with both sides.
inline std::string assert_eq_failed(std::string_view what, std::string_view left,
                                    std::string_view right) {
    std::string out = "assertion `left == right` failed: ";
    out.append(what).append("\n  left: ").append(left).append("\n right: ").append(right);
    return out;
}

/// A memory request whose size overflows.
inline constexpr std::string_view CAPACITY_OVERFLOW = "capacity overflow";

/// Leaf ranges: a start beyond the index list, a reversed range, an end beyond it.
inline std::string range_start_out_of_range(std::size_t start, std::size_t len) {
    return "range start index " + std::to_string(start) + " out of range for slice of length " +
           std::to_string(len);
}
inline std::string range_reversed(std::size_t start, std::size_t end) {
    return "slice index starts at " + std::to_string(start) + " but ends at " +
           std::to_string(end);
}
inline std::string range_end_out_of_range(std::size_t end, std::size_t len) {
    return "range end index " + std::to_string(end) + " out of range for slice of length " +
           std::to_string(len);
}

/// A build whose node ids might not fit in 32 bits.
inline std::string node_count_too_large(std::size_t n, std::size_t leaf_max_size,
                                        std::uint64_t most, std::uint64_t limit) {
    return "build: " + std::to_string(n) + " points with leaf size " +
           std::to_string(leaf_max_size) + " may need " + std::to_string(most) +
           " nodes, more than the " + std::to_string(limit) + " that u32 node ids can number";
}

/// A node split on a dimension the per-query bound does not have.
inline constexpr std::string_view SPLIT_DIM_OUTSIDE_BOUND = "assertion failed: idx < dists.len()";

inline std::string query_shorter_than_dim(std::size_t len, std::size_t dim) {
    return "query vector length " + std::to_string(len) + " is shorter than dim " +
           std::to_string(dim);
}

/// Subject of the equality assertion of the box search.
inline constexpr std::string_view BOX_BOUNDS_LEN = "find_within_box: bounds.len() != dim";

/// Subjects of the slot-length assertions of the k-nearest entries.
inline constexpr std::string_view KNN_SLOT_MISMATCH =
    "knn_search: out_indices/out_dists length mismatch";
inline constexpr std::string_view RKNN_SLOT_MISMATCH =
    "rknn_search: out_indices/out_dists length mismatch";

inline constexpr std::string_view NAN_RADIUS_DISTANCE = "NaN distance in radius results";

inline constexpr std::string_view FOREST_BROKEN =
    "the dynamic forest is unusable after a failed rebuild";

inline constexpr std::string_view FOREST_CAPACITY_ZERO = "maximum_point_count: n must be >= 1";

/// Subject of the assertion that a new forest index is the next one.
inline std::string forest_index_not_next(std::size_t index, std::size_t point_count) {
    return "add_points: index " + std::to_string(index) +
           " is a genuinely-new point but does not equal point_count (" +
           std::to_string(point_count) +
           ") -- tindramol's addPoints contract requires brand-new indices to be a "
           "contiguous append starting exactly at point_count (treeIndex_ is indexed by the "
           "running pointCount_ counter, not by idx); see DynamicKdTree::add_points's doc "
           "comment";
}

/// A batch that would take a forest past the most rows it can index.
inline std::string forest_row_limit(std::uint64_t m, std::uint64_t start, std::uint64_t limit) {
    return "add_points: adding " + std::to_string(m) + " point(s) to " + std::to_string(start) +
           " would exceed the limit of " + std::to_string(limit) + " points";
}

inline std::string forest_outgrown(std::size_t point_count, std::size_t slot_count) {
    return "add_points: point_count (" + std::to_string(point_count) +
           ") has outgrown this forest's capacity (" + std::to_string(slot_count) +
           " slots) -- construct the forest with a larger "
           "DynamicKdTreeBuilder::maximum_point_count";
}

}  // namespace quorbelin::messages
