#pragma once
// The box walk: every point inside an inclusive axis-aligned box. It shares
// the tree view and the leaf range checks of the descent but computes no
// distance and keeps no bound.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bbox.hpp"
#include "failure.hpp"
#include "messages.hpp"
#include "node.hpp"
#include "search.hpp"

namespace quorbelin {

/// Indices of every point inside the inclusive box `bounds` (one Interval per
/// dimension), in depth-first, high-side-first order; no distance is computed.
template <class T, class D>
std::vector<std::uint32_t> find_within_box(const TreeView<T, D>& view,
                                           std::span<const Interval<T>> bounds) {
    const std::size_t dim = view.dim.dim();
    if (bounds.size() != dim)
        panic_assert_eq(std::string(messages::BOX_BOUNDS_LEN), std::to_string(bounds.size()),
                        std::to_string(dim));
    std::vector<std::uint32_t> out;
    if (view.nodes.empty()) return out;
    const OwnedRows<T>& src = view.source;
    std::vector<std::uint32_t> stack{0};
    while (!stack.empty()) {
        const std::uint32_t i = stack.back();
        stack.pop_back();
        if (i >= view.nodes.size()) panic_index(view.nodes.size(), i);
        const Node<T>& nd = view.nodes[i];
        if (nd.split_dim == LEAF_MARK) {
            detail::check_leaf_range(nd.left, nd.right, view.vind.size(),
                                     detail::RangeCheckOrder::EndFirst);
            for (std::uint32_t j = nd.left; j < nd.right; ++j) {
                const std::uint32_t p = view.vind[j];
                const std::size_t row = view.leaf_order ? j : p;
                const std::size_t start = row * src.dim;
                const bool direct = src.dim >= dim && start + src.dim <= src.data.size();
                bool inside = true;
                for (std::size_t d = 0; d < dim; ++d) {
                    const T x = direct ? src.data[start + d] : src.coord(row, d);
                    if (bounds[d].low > x || x > bounds[d].high) {
                        inside = false;
                        break;
                    }
                }
                if (inside) out.push_back(p);
            }
            continue;
        }
        const std::size_t k = nd.split_dim;
        if (k >= bounds.size()) panic_index(bounds.size(), k);
        // Over points with a NaN coordinate the split values need not bound
        // their sides, so only a NaN bound of the box itself skips a side.
        const bool trusted = view.nan_free;
        if (nd.split_low >= bounds[k].low || (!trusted && !std::isnan(bounds[k].low)))
            stack.push_back(nd.left);
        if (nd.split_high <= bounds[k].high || (!trusted && !std::isnan(bounds[k].high)))
            stack.push_back(nd.right);
    }
    return out;
}

}  // namespace quorbelin
