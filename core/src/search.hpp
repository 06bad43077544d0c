#pragma once
// Depth-first kd-tree descent for k-nearest, k-nearest-within-radius and radius
// queries, plus the box walk.
//
// The descent keeps a lower bound `mindist` on the distance from the query to
// the current cell, built from one entry per dimension (`dists`). The near
// child is always searched; the far child only when the result set's bound,
// read after the whole near subtree, is >= eps_factor * (the far cell's bound).
//
// Two strategies share that contract bit for bit: a recursion for nodes down
// to depth HYBRID_MAX_DEPTH (bounded thread stack), and an explicit-stack walk
// that takes over the subtree of any deeper inner node, so degenerate trees of
// any depth are searched without further recursion. A change to the near/far
// rule, the cut, the admission test or the far test of one must be made in the
// other as well.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "bbox.hpp"
#include "data_source.hpp"
#include "dim.hpp"
#include "failure.hpp"
#include "filter.hpp"
#include "metric.hpp"
#include "node.hpp"
#include "scalar.hpp"

namespace quorbelin {

/// The deepest depth (root = 0) at which the recursion still splits an inner node itself.
inline constexpr std::uint32_t HYBRID_MAX_DEPTH = 95;
/// Frames the explicit walk keeps in automatic storage before it spills to the heap.
inline constexpr std::size_t FRAME_STACK_INLINE = 128;

/// Read-only view of one tree, as the searches see it.
template <class T, class D>
struct TreeView {
    const OwnedRows<T>& source;
    std::span<const Node<T>> nodes;
    std::span<const std::uint32_t> vind;
    std::span<const Interval<T>> root_bbox;
    [[no_unique_address]] D dim;
    /// The rows of `source` are stored in `vind` order (row i holds point vind[i]),
    /// so a leaf's points are contiguous in memory; otherwise row p is point p.
    bool leaf_order = false;
};

/// Instrumentation hooks of the descent; the default does nothing and costs nothing.
/// Tests substitute a counting probe to prove which strategy ran.
struct NoSearchProbe {
    static void on_handoff() noexcept {}
    static void on_spill() noexcept {}
};

namespace detail {

// Per-query state: fixed dimensions keep everything inline.
template <class T, class D>
struct DimStorage {
    using Query = std::span<const T>;
    using Dists = std::vector<T>;
    static Query make_query(std::span<const T> q, D) { return q; }
    static Dists make_dists(D d) { return Dists(d.dim(), T(0)); }
};
template <class T, std::size_t N>
struct DimStorage<T, ConstDim<N>> {
    using Query = std::array<T, N>;
    using Dists = std::array<T, N>;
    static Query make_query(std::span<const T> q, ConstDim<N>) {
        Query out;
        for (std::size_t i = 0; i < N; ++i) out[i] = q[i];
        return out;
    }
    static Dists make_dists(ConstDim<N>) { return Dists{}; }
};

// Leaf range tests in the order the descent reports them: start, reversed, end.
inline void check_leaf_range(std::uint32_t left, std::uint32_t right, std::size_t len) {
    if (left > len)
        panic("range start index " + std::to_string(left) + " out of range for slice of length " +
              std::to_string(len));
    if (left > right)
        panic("slice index starts at " + std::to_string(left) + " but ends at " +
              std::to_string(right));
    if (right > len)
        panic("range end index " + std::to_string(right) + " out of range for slice of length " +
              std::to_string(len));
}

template <class T, class D, class M, class RS, class F, class Probe>
class Descent {
    using Storage = DimStorage<T, D>;
    using Query = typename Storage::Query;
    using Dists = typename Storage::Dists;

public:
    Descent(const TreeView<T, D>& view, RS& rs, const F& filter, const Query& query, Dists& dists,
            T eps_factor)
        : view_(view), rs_(rs), filter_(filter), query_(query), dists_(dists),
          eps_factor_(eps_factor) {}

    void hybrid(std::uint32_t node, std::uint32_t depth, T mindist) {
        const Node<T>& nd = node_at(node);
        if (nd.split_dim == LEAF_MARK) {
            scan_leaf(nd);
            return;
        }
        if (depth > HYBRID_MAX_DEPTH) {
            Probe::on_handoff();
            explicit_walk(node, mindist);
            return;
        }
        const std::size_t idx = split_index(nd);
        const Choice c = choose(nd, query_[idx]);
        hybrid(c.near, depth + 1, mindist);
        const T saved = dists_[idx];
        const T newmind = (mindist + c.cut) - saved;
        dists_[idx] = c.cut;
        if (rs_.worst_distance() >= eps_factor_ * newmind) hybrid(c.far, depth + 1, newmind);
        dists_[idx] = saved;
    }

    void explicit_walk(std::uint32_t node, T mindist);

private:
    struct Choice {
        std::uint32_t near;
        std::uint32_t far;
        T cut;
    };

    struct SearchFrame {
        std::uint64_t idx;
        T saved;
        T cut;
        std::uint32_t far_child;
        T mindist;
        bool visited;
    };

    // Frames in automatic storage first; the 129th live frame is the first on the heap.
    class FrameStack {
    public:
        void push(const SearchFrame& f) {
            if (inline_len_ < FRAME_STACK_INLINE) {
                inline_frames_[inline_len_++] = f;
            } else {
                Probe::on_spill();
                spill_.push_back(f);
            }
        }
        bool empty() const { return inline_len_ == 0; }
        SearchFrame& top() {
            if (!spill_.empty()) return spill_.back();
            return inline_frames_[inline_len_ - 1];
        }
        void pop() {
            if (!spill_.empty())
                spill_.pop_back();
            else
                --inline_len_;
        }

    private:
        std::array<SearchFrame, FRAME_STACK_INLINE> inline_frames_;
        std::size_t inline_len_ = 0;
        std::vector<SearchFrame> spill_;
    };

    const Node<T>& node_at(std::uint32_t node) const {
        if (node >= view_.nodes.size()) panic_index(view_.nodes.size(), node);
        return view_.nodes[node];
    }

    std::size_t split_index(const Node<T>& nd) const {
        const std::size_t idx = nd.split_dim;
        if (idx >= dists_.size()) panic("assertion failed: idx < dists.len()");
        if constexpr (!is_const_dim<D>::value) {
            if (idx >= query_.size()) panic_index(query_.size(), idx);
        }
        return idx;
    }

    // The query goes first to the side of the gap's midpoint it lies on; a
    // query exactly on the midpoint (or NaN) goes high first.
    static Choice choose(const Node<T>& nd, T q) {
        const T diff1 = q - nd.split_low;
        const T diff2 = q - nd.split_high;
        if (diff1 + diff2 < T(0)) return {nd.left, nd.right, M::axis_distance(q, nd.split_high)};
        return {nd.right, nd.left, M::axis_distance(q, nd.split_low)};
    }

    // Distance to the point stored in `row` of the source.
    T distance_to(std::size_t p) const {
        if constexpr (is_const_dim<D>::value) {
            constexpr std::size_t N = D::dim();
            const OwnedRows<T>& src = view_.source;
            const std::size_t start = std::size_t(p) * src.dim;
            if (src.dim >= N && start + N <= src.data.size()) {
                // Written out; equals L2's grouped summation order for 2 and 3 terms.
                const T* r = src.data.data() + start;
                const T d0 = query_[0] - r[0];
                const T d1 = query_[1] - r[1];
                if constexpr (N == 2) {
                    return d0 * d0 + d1 * d1;
                } else {
                    const T d2 = query_[2] - r[2];
                    return d0 * d0 + (d1 * d1 + d2 * d2);
                }
            }
            return M::eval(std::span<const T>(query_.data(), N), src, p, N);
        } else {
            return M::eval(query_, view_.source, p, view_.dim.dim());
        }
    }

    void scan_leaf(const Node<T>& nd) {
        check_leaf_range(nd.left, nd.right, view_.vind.size());
        for (std::uint32_t i = nd.left; i < nd.right; ++i) {
            const std::uint32_t p = view_.vind[i];
            if (!filter_.accepts(p)) continue;
            const T dist = distance_to(view_.leaf_order ? i : p);
            if (dist < rs_.worst_distance()) rs_.add_point(p, dist);
        }
    }

    const TreeView<T, D>& view_;
    RS& rs_;
    const F& filter_;
    const Query& query_;
    Dists& dists_;
    const T eps_factor_;
};

template <class T, class D, class M, class RS, class F, class Probe>
void Descent<T, D, M, RS, F, Probe>::explicit_walk(std::uint32_t node, T mindist) {
    FrameStack stack;
    // Descend along near children from `node`, pushing one frame per inner node,
    // until a leaf is scanned; then ascend to the next far child worth visiting.
    T m = mindist;
    for (;;) {
        for (;;) {
            const Node<T>& nd = node_at(node);
            if (nd.split_dim == LEAF_MARK) {
                scan_leaf(nd);
                break;
            }
            const std::size_t idx = split_index(nd);
            const Choice c = choose(nd, query_[idx]);
            stack.push(SearchFrame{idx, dists_[idx], c.cut, c.far, m, false});
            node = c.near;
        }
        bool descend = false;
        while (!stack.empty()) {
            SearchFrame& f = stack.top();
            if (f.idx >= dists_.size()) panic_index(dists_.size(), f.idx);
            if (f.visited) {
                dists_[f.idx] = f.saved;
                stack.pop();
                continue;
            }
            const T newmind = (f.mindist + f.cut) - f.saved;
            dists_[f.idx] = f.cut;
            if (rs_.worst_distance() >= eps_factor_ * newmind) {
                f.visited = true;
                node = f.far_child;
                m = newmind;
                descend = true;
                break;
            }
            dists_[f.idx] = f.saved;
            stack.pop();
        }
        if (!descend) return;
    }
}

template <class T>
inline T eps_factor_for(float eps) {
    return T(1) + Scalar<T>::from_f32(eps);
}

}  // namespace detail

/// Runs one query over one tree: prepares the per-query bound from the root box
/// and starts the descent at node 0. Only the first `dim` query values are used.
template <class M, class T, class D, class RS, class F, class Probe = NoSearchProbe>
void search_from_root(const TreeView<T, D>& view, RS& result_set, const F& filter,
                      std::span<const T> query, float eps) {
    if (view.nodes.empty()) return;
    const std::size_t dim = view.dim.dim();
    if (query.size() < dim)
        panic("query vector length " + std::to_string(query.size()) + " is shorter than dim " +
              std::to_string(dim));
    using Storage = detail::DimStorage<T, D>;
    const auto q = Storage::make_query(query, view.dim);
    auto dists = Storage::make_dists(view.dim);
    T mindist = T(0);
    for (std::size_t d = 0; d < dim; ++d) {
        if (d >= view.root_bbox.size()) panic_index(view.root_bbox.size(), d);
        const Interval<T>& iv = view.root_bbox[d];
        const T x = q[d];
        if (iv.low > x) {
            dists[d] = M::axis_distance(x, iv.low);
            mindist = mindist + dists[d];
        } else if (x > iv.high) {
            dists[d] = M::axis_distance(x, iv.high);
            mindist = mindist + dists[d];
        }
    }
    const T eps_factor = detail::eps_factor_for<T>(eps);
    detail::Descent<T, D, M, RS, F, Probe> descent(view, result_set, filter, q, dists, eps_factor);
    descent.hybrid(0, 0, mindist);
}

/// Indices of every point inside the inclusive box `bounds` (one Interval per
/// dimension), in depth-first, high-side-first order; no distance is computed.
template <class T, class D>
std::vector<std::uint32_t> find_within_box(const TreeView<T, D>& view,
                                           std::span<const Interval<T>> bounds) {
    const std::size_t dim = view.dim.dim();
    if (bounds.size() != dim)
        panic_assert_eq("find_within_box: bounds.len() != dim", std::to_string(bounds.size()),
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
            const std::size_t len = view.vind.size();
            if (nd.left > len)
                panic("range start index " + std::to_string(nd.left) +
                      " out of range for slice of length " + std::to_string(len));
            if (nd.right > len)
                panic("range end index " + std::to_string(nd.right) +
                      " out of range for slice of length " + std::to_string(len));
            if (nd.left > nd.right)
                panic("slice index starts at " + std::to_string(nd.left) + " but ends at " +
                      std::to_string(nd.right));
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
        if (nd.split_low >= bounds[k].low) stack.push_back(nd.left);
        if (nd.split_high <= bounds[k].high) stack.push_back(nd.right);
    }
    return out;
}

}  // namespace quorbelin
