#pragma once
// The DynamicKDTree class: a growable index with lazy removal.

#include <cstdint>
#include <optional>
#include <string>

#include "frame.hpp"

namespace quorbelin::py {

/// The fields of a DynamicKDTree instance. The configuration never changes;
/// the forest does, under the exclusive borrow.
struct DynamicKDTreeFields {
    std::optional<std::uint64_t> capacity;  ///< the constructor's capacity; none for None
    std::string metric = "l2";              ///< canonical metric name
    const char* dtype = "float32";          ///< "float32" or "float64"
    std::uint64_t dim = 0;                  ///< row length
    std::uint64_t leaf_size = 0;            ///< the forest's leaf_max_size
};

using DynamicKDTreeObject = Instance<DynamicKDTreeFields>;

/// The class object, created once per process (new reference).
Ref dynamic_tree_class();

}  // namespace quorbelin::py
