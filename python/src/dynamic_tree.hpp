#pragma once
// The DynamicKDTree class: a growable index with lazy removal.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "dim.hpp"
#include "frame.hpp"
#include "metric.hpp"
#include "tree_variants.hpp"

namespace quorbelin::py {

/// The fields of a DynamicKDTree instance. The configuration never changes;
/// the forest does, under the exclusive borrow. The metric, dtype and dim are
/// those of the forest's type. Default fields hold an empty float32 "l2"
/// forest of dimension 0.
struct DynamicKDTreeFields {
    std::optional<std::uint64_t> capacity;  ///< the constructor's capacity; none for None
    DynTree tree{std::in_place_type<DynamicKdTree<float, DynDim, L2>>};  ///< the forest
    std::uint64_t leaf_size = 0;  ///< the forest's leaf_max_size
};

using DynamicKDTreeObject = Instance<DynamicKDTreeFields>;

/// The class object, created once per process (new reference).
Ref dynamic_tree_class();

/// Raises ValueError when m more rows after `start` do not fit: beyond the
/// capacity when there is one, then beyond the most rows a forest can index.
/// Called before anything changes.
void check_forest_room(std::uint64_t start, std::uint64_t m, std::optional<std::uint64_t> capacity);

/// MemoryError "cannot allocate rows for a capacity of {capacity} points
/// ({bytes} bytes)": a forest reserves its capacity's rows, `dim` values of
/// `value_size` bytes each, when it is created.
[[noreturn]] void raise_capacity_not_allocated(std::uint64_t capacity, std::size_t dim,
                                               std::size_t value_size);

/// MemoryError "cannot allocate rows and sub-trees for {m} more points (the
/// forest is unchanged)": an append that ran out of memory changed nothing.
[[noreturn]] void raise_append_not_allocated(std::uint64_t m);

}  // namespace quorbelin::py
