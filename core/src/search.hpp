#pragma once
// Depth-first kd-tree descent for k-nearest, k-nearest-within-radius and radius
// queries.
//
// The descent keeps a lower bound `mindist` on the distance from the query to
// the current cell, built from one entry per dimension (`dists`). The near
// child is always searched; the far child only when the result set's bound,
// read after the whole near subtree, is >= eps_factor * (the far cell's bound).
//
// `mindist` is updated in constant time per node, (mindist + cut) - saved in
// the element type, and its rounding drifts: on near ties it can come out
// above the computed distance of a point inside the far cell. So a far cell
// is pruned only when a bound that no computed leaf distance in it can lie
// below still clears the result set's bound (`open_far`); the rule itself,
// and with it every cell it visits and their order, is unchanged, and a cell
// it would prune is visited in addition when that is not certain.
//
// Two walks share that rule: a recursion for nodes down to depth
// HYBRID_MAX_DEPTH (bounded thread stack), and an explicit-stack walk that
// takes over the subtree of any deeper inner node, so degenerate trees of any
// depth are searched without further recursion. Both take the near/far choice
// from `choose` and the far-child test from `open_far`, so they visit the same
// nodes in the same order and report the same points.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "bbox.hpp"
#include "data_source.hpp"
#include "dim.hpp"
#include "failure.hpp"
#include "filter.hpp"
#include "full_pass.hpp"
#include "messages.hpp"
#include "metric.hpp"
#include "node.hpp"
#include "scalar.hpp"

namespace quorbelin {

/// The deepest depth (root = 0) at which the recursion still splits an inner
/// node itself; deeper subtrees go to the explicit-stack walk. "Hybrid" names
/// that mix: recursion where the depth is bounded, a heap stack beyond.
inline constexpr std::uint32_t HYBRID_MAX_DEPTH = 95;
/// Frames the explicit walk keeps in automatic storage before it spills to the heap.
inline constexpr std::size_t FRAME_STACK_INLINE = 128;

/// Read-only view of one tree, as the searches see it.
template <class T, class D>
struct TreeView {
    const OwnedRows<T>& source;
    std::span<const Node<T>> nodes;
    /// The tree's vector of indices: a permutation of dataset indices in
    /// which a leaf [left, right) owns the points vind[left..right).
    std::span<const std::uint32_t> vind;
    std::span<const Interval<T>> root_bbox;
    [[no_unique_address]] D dim;
    /// The rows of `source` are stored in `vind` order (row i holds point vind[i]),
    /// so a leaf's points are contiguous in memory; otherwise row p is point p.
    bool leaf_order = false;
    /// No stored coordinate is NaN. Otherwise the builder's tight boxes, and
    /// with them the split values and the root box, may leave points out (a
    /// NaN met first in one part keeps the other part's bound), so the
    /// searches then skip no cell: correct, at the cost of a full scan.
    bool nan_free = true;
};

/// Instrumentation hooks of the descent; the default does nothing and costs nothing.
/// Tests substitute a counting probe to prove which strategy ran, or how many
/// trees a search descended (`on_descent`, once per tree).
struct NoSearchProbe {
    static void on_descent() noexcept {}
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

/// Which test a leaf range meets first after the start: the descent reports a
/// reversed range before an end past the list, the box walk the other way round.
enum class RangeCheckOrder { ReversedFirst, EndFirst };

/// Fails when the leaf range [left, right) does not lie inside a list of `len` indices.
inline void check_leaf_range(std::uint32_t left, std::uint32_t right, std::size_t len,
                             RangeCheckOrder order) {
    if (left > len) panic(messages::range_start_out_of_range(left, len));
    const auto check_reversed = [&] {
        if (left > right) panic(messages::range_reversed(left, right));
    };
    if (order == RangeCheckOrder::ReversedFirst) check_reversed();
    if (right > len) panic(messages::range_end_out_of_range(right, len));
    check_reversed();
}

template <class T, class D, class M, class RS, class F, class Probe>
class Descent {
    using Storage = DimStorage<T, D>;
    using Query = typename Storage::Query;
    using Dists = typename Storage::Dists;

public:
    /// A cell's lower bound as the rule computes it, with the means to tell
    /// how far rounding may have carried it from the exact sum of the entries.
    struct Bound {
        /// The rule's bound, (parent's + cut) - saved in the element type.
        T mindist;
        /// The root's partial sums plus every `mindist + cut` that went into
        /// `mindist`: the exact sum of the entries lies within
        /// DRIFT_SCALE * drift of `mindist` (see `open_far`).
        T drift;
    };

    Descent(const TreeView<T, D>& view, RS& rs, const F& filter, const Query& query, Dists& dists,
            T eps_factor)
        : view_(view), rs_(rs), filter_(filter), query_(query), dists_(dists),
          eps_factor_(eps_factor), rounding_factor_(rounding_factor(dists.size())),
          certain_factor_(eps_factor * rounding_factor_), visits_more_(eps_factor <= T(1)),
          underflow_(T(dists.size()) * std::numeric_limits<T>::denorm_min()) {}

    /// The recursive walk from `node` at `depth` (root = 0), whose cell is at
    /// least `bound` from the query; hands subtrees below HYBRID_MAX_DEPTH
    /// to `explicit_walk` (hence "hybrid": recursion, then an explicit stack).
    void hybrid(std::uint32_t node, std::uint32_t depth, Bound bound) {
        recurse(node, depth, bound.mindist, bound.drift);
    }

    /// The same walk without recursion, for subtrees of any depth.
    void explicit_walk(std::uint32_t node, Bound bound);

    /// Leaf scans take row i's distance from dists[i] (every row of the
    /// source, computed as a leaf scan computes it) instead of computing it.
    /// With `subtree_min` (per node, the least of its rows' distances that are
    /// not NaN, +inf if none), the walk also leaves out every subtree none of
    /// whose rows the result set would take as things stand: visiting it
    /// would admit nothing and change nothing, so the admissions are the same.
    void use_row_distances(const T* dists, const T* subtree_min = nullptr) {
        row_dists_ = dists;
        subtree_min_ = subtree_min;
    }
    /// Rows the leaf scans of the row path have gone through so far.
    std::size_t rows_scanned() const { return rows_scanned_; }

private:
    struct Choice {
        std::uint32_t near;
        std::uint32_t far;
        T cut;
        /// How far the query lies past the far side's nearest split value,
        /// towards that side: <= 0 when `cut` bounds the far side.
        T beyond;
    };

    // `hybrid` with the bound's two parts as separate arguments, for the
    // same reason `open_far` sets them through a reference.
    void recurse(std::uint32_t node, std::uint32_t depth, T mindist, T drift) {
        const Node<T>& nd = node_at(node);
        if (admits_nothing(node)) return;
        if (nd.split_dim == LEAF_MARK) {
            scan_leaf(nd);
            return;
        }
        if (depth > HYBRID_MAX_DEPTH) {
            Probe::on_handoff();
            explicit_walk(node, Bound{mindist, drift});
            return;
        }
        const std::size_t idx = split_index(nd);
        const Choice c = choose(nd, query_[idx]);
        prefetch_leaf(c.far);
        recurse(c.near, depth + 1, mindist, drift);
        const T saved = dists_[idx];
        Bound far{mindist, drift};
        if (open_far(idx, saved, c.cut, c.beyond, far)) {
            recurse(c.far, depth + 1, far.mindist, far.drift);
            dists_[idx] = saved;
        }
    }

    struct SearchFrame {
        std::uint64_t idx;
        T saved;
        T cut;
        T beyond;
        std::uint32_t far_child;
        Bound bound;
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

    // Whether no row of the subtree at `node` is closer than the result set's
    // bound (known only with `subtree_min_`; the node index is checked).
    bool admits_nothing(std::uint32_t node) const {
        return subtree_min_ != nullptr && !(subtree_min_[node] < rs_.worst_distance());
    }

    const Node<T>& node_at(std::uint32_t node) const {
        if (node >= view_.nodes.size()) panic_index(view_.nodes.size(), node);
        return view_.nodes[node];
    }

    std::size_t split_index(const Node<T>& nd) const {
        const std::size_t idx = nd.split_dim;
        if (idx >= dists_.size()) panic(std::string(messages::SPLIT_DIM_OUTSIDE_BOUND));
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
        if (diff1 + diff2 < T(0))
            return {nd.left, nd.right, M::axis_distance(q, nd.split_high), diff2};
        return {nd.right, nd.left, M::axis_distance(q, nd.split_low), -diff1};
    }

    // The far-child rule, read after the near subtree is done: the far cell's
    // bound replaces dimension idx's entry (`saved`) by `cut`. `bound` comes
    // in as this cell's. Returns true when the far cell is worth visiting,
    // with `bound` set to the far cell's and its entry left in place for the
    // visit (the caller restores `saved` afterwards); otherwise restores
    // `saved` itself and returns false. (Out-parameters rather than an
    // optional pair: a float pair was packed into one register and unpacked
    // at every node, about 15% more instructions in a 3-D float32 descent.)
    //
    // `cut` bounds the far side only when the query is not past that side's
    // split value (`beyond` <= 0). That holds at every node whose sides do
    // not overlap, but a NaN split value (from a NaN coordinate, or +inf and
    // -inf in one dimension) deals the points out to both sides unordered.
    // Only a finite bound built from such a cut may prune; anything else,
    // including `mindist + cut` overflowing while the true bound is finite,
    // goes to `reopen_far`, off the hot path.
    //
    // Where the rule prunes, the cell is pruned only if a bound known to lie
    // at or below every computed leaf distance in it still clears the result
    // set's bound; otherwise `settle_far` decides from the entries
    // themselves. Rounding of `mindist` (u = half the machine
    // epsilon; every rounded sum or difference s is within u * |s| of the
    // exact one, subnormal sums being exact):
    // - the root's sum of the entries is within u * (sum of its partial
    //   sums) of the exact sum;
    // - each step adds reach = fl(mindist + cut) and fl(reach - saved), each
    //   within u of its magnitude, and |fl(reach - saved)| <= reach plus the
    //   error carried so far (saved is one of the entries). So the exact sum
    //   S of the far cell's entries is within 2u * drift (1 + O(depth * u))
    //   of `mindist`, drift being the root's partial sums plus every reach;
    //   DRIFT_SCALE = 4u covers that with room to spare.
    // What a leaf computes, against S:
    // - every entry is a rounded square (or absolute value) of a rounded
    //   difference to the cell's nearest side, each rounding monotone, so it
    //   is at most the same term of any point in the cell; an "l2_fma" sum
    //   takes the square exactly, which the rounded entry may exceed by u
    //   (and by half the least subnormal where it underflows);
    // - a leaf sums its dim terms with at most dim roundings on any path
    //   (sequential, grouped, or the vector kernels' lanes and reduction),
    //   each down by at most a factor (1 - u).
    // So every computed leaf distance in the cell is at least
    // S (1 - (dim + 1) u) - dim * denorm_min, the last term for "l2_fma" only.
    // The cell is pruned at once when the result set's bound is below
    // eps_factor (1 - 2 (dim + 4) u) (mindist - DRIFT_SCALE * drift [- dim *
    // denorm_min]), whose own four roundings the wider factor absorbs: for
    // eps = 0 at most that least leaf distance, and within a few hundred
    // units of roundoff of `mindist` at ordinary depths and dimensions, so
    // the exact test is rarely needed. With eps_factor >= 0 it is also at
    // most the rule's own eps_factor * newmind, so it prunes nothing the
    // rule would visit.
    bool open_far(std::size_t idx, T saved, T cut, T beyond, Bound& bound) {
        const T reach = bound.mindist + cut;
        const T newmind = reach - saved;
        const Bound far{newmind, bound.drift + reach};
        if (rs_.worst_distance() >= eps_factor_ * newmind) {
            // With the query past the far side, the far cell lies inside this
            // one: this cell's bound still holds.
            if (beyond <= T(0)) {
                dists_[idx] = cut;
                bound = far;
            }
            return true;
        }
        if (beyond <= T(0) && std::isfinite(newmind) && view_.nan_free) {
            if (rs_.worst_distance() < certain_factor_ * sum_floor(far)) return false;
            if (!settle_far(idx, saved, cut)) return false;
            bound = far;
            return true;
        }
        return reopen_far(idx, saved, cut, beyond, bound);
    }

    // At most the exact sum of the entries of a cell whose rule bound is `b`
    // (see `open_far`), less what underflow may take off an "l2_fma" leaf
    // sum; NaN or -inf when the drift is not finite.
    T sum_floor(Bound b) const {
        const T floor = b.mindist - DRIFT_SCALE * b.drift;
        if constexpr (ClampBoundsLeafDistance<M>) return floor;
        return floor - underflow_;
    }

    // 1 - 2 (dim + 4) u: what rounding leaves of a sum of dim terms, with room
    // for the roundings of the test itself; 0 (nothing is pruned at once)
    // where dim is so large that it would be 0 or less.
    static T rounding_factor(std::size_t dim) {
        const T f = T(1) - T(2 * (double(dim) + 4)) * (std::numeric_limits<T>::epsilon() / T(2));
        return f > T(0) ? f : T(0);
    }

    // The rule prunes the far cell, but within the rounding `open_far`
    // allows for: decide from a bound of the entries as a leaf would sum
    // them, in the rule's own form (a NaN fails it). A visited cell keeps the
    // rule's own `far` bound, so every test below it is the rule's as before.
    //
    // Only for eps <= 0 (`visits_more_`), where every cell pruned holds no
    // point below the bound, so the answer is the exhaustive scan's. With
    // eps > 0 a point admitted by such a visit lowers the bound, and the rule
    // may then skip a later cell it would have visited, with a point nearer
    // than the one admitted; there the rule stays as it is.
    [[gnu::cold]] [[gnu::noinline]] bool settle_far(std::size_t idx, T saved, T cut) {
        if (!visits_more_) return false;
        dists_[idx] = cut;
        if (rs_.worst_distance() >= eps_factor_ * entries_bound()) return true;
        dists_[idx] = saved;
        return false;
    }

    // No computed leaf distance in the current cell (whose entries are in
    // `dists_`) lies below this. For the metrics marked
    // `ClampBoundsLeafDistance` it is the leaf's own sum of the entries,
    // which no point's terms, each at least its entry, can undercut; for the
    // others (`L2Fma`) a plain sum with the margin of `open_far`'s test.
    T entries_bound() const {
        const std::size_t dim = dists_.size();
        if constexpr (ClampBoundsLeafDistance<M>) {
            return M::sum_axis_terms(dists_.data(), dim);
        } else {
            // An infinite entry makes every such leaf sum infinite too.
            T sum = T(0);
            bool infinite_entry = false;
            for (std::size_t d = 0; d < dim; ++d) {
                sum = sum + dists_[d];
                infinite_entry = infinite_entry || std::isinf(dists_[d]);
            }
            if (infinite_entry) return std::numeric_limits<T>::infinity();
            return sum_floor(Bound{sum, sum * T(dim)}) * rounding_factor_;
        }
    }

    // The far-child rule when the plain bound was not a finite lower bound.
    //
    // eps = NaN never visits a far child, and a query with a NaN or infinite
    // coordinate is at a NaN or infinite distance from every point, so it
    // admits nothing anywhere: both keep pruning as the plain rule does.
    // Over points with a NaN coordinate no bound holds: every cell is visited.
    // Otherwise the bound is summed afresh from the entries, with `saved`
    // kept for dimension idx when `cut` bounds nothing. An infinite entry is
    // a true bound (the cell's points are infinitely far along it, or their
    // term overflows as well), so the rule applies to the sum; a sum that
    // overflowed with every entry finite bounds nothing: the cell is visited.
    // The sum goes in dimension order, not a leaf's, so where it prunes the
    // leaf's own (`entries_bound`) must agree.
    [[gnu::cold]] [[gnu::noinline]] bool reopen_far(std::size_t idx, T saved, T cut, T beyond,
                                                   Bound& far) {
        bool admits = !std::isnan(eps_factor_);
        for (std::size_t d = 0; d < dists_.size(); ++d)
            admits = admits && std::isfinite(query_[d]);
        if (!admits) return false;
        if (!view_.nan_free) {
            far = Bound{T(0), T(0)};
            return true;
        }
        dists_[idx] = beyond <= T(0) ? cut : saved;
        T bound = T(0);
        T drift = T(0);
        bool infinite_entry = false;
        for (std::size_t d = 0; d < dists_.size(); ++d) {
            bound = bound + dists_[d];
            drift = drift + bound;
            infinite_entry = infinite_entry || std::isinf(dists_[d]);
        }
        if (rs_.worst_distance() >= eps_factor_ * bound || (std::isinf(bound) && !infinite_entry) ||
            (visits_more_ && rs_.worst_distance() >= eps_factor_ * entries_bound())) {
            far = Bound{bound, drift};
            return true;
        }
        dists_[idx] = saved;
        return false;
    }

    // A far child that is a leaf is often scanned right after the near one:
    // start loading its rows now so the two cache misses overlap.
    void prefetch_leaf(std::uint32_t node) const {
        if (!view_.leaf_order || node >= view_.nodes.size()) return;
        const Node<T>& nd = view_.nodes[node];
        if (nd.split_dim != LEAF_MARK) return;
        prefetch_rows(nd.left, nd.right);
    }

    // Asks for every cache line of rows [first, last) that lies in the source.
    void prefetch_rows(std::size_t first, std::size_t last) const {
        const std::size_t stride = view_.source.dim;
        const std::size_t rows = stride == 0 ? 0 : view_.source.data.size() / stride;
        const std::size_t stride_bytes = stride * sizeof(T);
        prefetch_bytes(std::min(first, rows) * stride_bytes, std::min(last, rows) * stride_bytes);
    }

    void prefetch_bytes(std::size_t begin, std::size_t end) const {
        prefetch_lines(view_.source.data.data(), begin, end);
    }

    // Leaves come in depth-first order, each subtree's rows contiguous, but
    // the side taken first at each node depends on the query, so the reads
    // jump back and forth in steps of a leaf. The hardware prefetcher follows
    // such steps poorly: at 64 dimensions a plain read of the rows in that
    // order ran at under half the speed of a sequential one, and a search
    // waited on memory for three quarters of its time. So when the scan
    // enters an aligned window of the rows while it has been reading most of
    // the windows it is in, it asks for the whole new window in ascending
    // order: the subtree around the leaf is read next, whichever way the walk
    // turns. The last two windows are tracked because a subtree that straddles
    // a boundary sends the walk back and forth across it. Where only a few
    // rows of each window are read (low dimensions, a close first match),
    // nothing is asked for, so no bandwidth is wasted.
    void prefetch_window(std::size_t begin, std::size_t end) {
        const std::size_t w = begin / PREFETCH_WINDOW;
        if (w != windows_[0].id) {
            if (w == windows_[1].id) {
                std::swap(windows_[0], windows_[1]);
            } else {
                const bool dense =
                    std::max(windows_[0].read, windows_[1].read) >= PREFETCH_WINDOW / 2;
                windows_[1] = windows_[0];
                windows_[0] = {w, 0};
                if (dense) {
                    const std::size_t size = view_.source.data.size() * sizeof(T);
                    prefetch_bytes(w * PREFETCH_WINDOW, std::min(size, (w + 1) * PREFETCH_WINDOW));
                }
            }
        }
        windows_[0].read += end - begin;
    }

    // Distance to the point stored in row `p` of the source. A fixed
    // dimension takes the metric's unrolled form whenever the row is whole.
    T distance_to(std::size_t p) const {
        if constexpr (is_const_dim<D>::value) {
            constexpr std::size_t N = D::dim();
            const OwnedRows<T>& src = view_.source;
            const std::size_t start = p * src.dim;
            if (src.dim >= N && start + N <= src.data.size())
                return M::template eval_fixed<N, T>(query_.data(), src.data.data() + start);
            return M::eval(std::span<const T>(query_.data(), N), src, p, N);
        } else {
            return M::eval(query_, view_.source, p, view_.dim.dim());
        }
    }

    void scan_leaf(const Node<T>& nd) {
        check_leaf_range(nd.left, nd.right, view_.vind.size(), RangeCheckOrder::ReversedFirst);
        if constexpr (RowsDistance<M, T> && !is_const_dim<D>::value &&
                      std::is_same_v<F, AcceptAll>) {
            if (view_.leaf_order && scan_leaf_rows(nd)) return;
        }
        if (view_.leaf_order) {
            // Row i is point vind[i]: `vind` is read only for the filter and for hits.
            for (std::uint32_t i = nd.left; i < nd.right; ++i) {
                if constexpr (!std::is_same_v<F, AcceptAll>) {
                    if (!filter_.accepts(view_.vind[i])) continue;
                }
                const T dist = distance_to(i);
                if (dist < rs_.worst_distance()) rs_.add_point(view_.vind[i], dist);
            }
            return;
        }
        for (std::uint32_t i = nd.left; i < nd.right; ++i) {
            const std::uint32_t p = view_.vind[i];
            if (!filter_.accepts(p)) continue;
            const T dist = distance_to(p);
            if (dist < rs_.worst_distance()) rs_.add_point(p, dist);
        }
    }

    // The leaf's distances in blocks of LEAF_BLOCK rows, one kernel call per
    // block, then admitted row by row as `scan_leaf` does. Each block's kernel
    // gets the bound as it stands before the block; the bound only falls while
    // points are added, so a row the kernel left at or above it is one the
    // row-by-row test would reject too. Returns false, having done nothing,
    // unless every row of the leaf is whole in memory and the query holds dim
    // values (the per-row path then reports whatever is wrong).
    bool scan_leaf_rows(const Node<T>& nd) {
        const OwnedRows<T>& src = view_.source;
        const std::size_t dim = view_.dim.dim();
        const std::size_t stride = src.dim;
        std::size_t end = 0;
        if (stride < dim || query_.size() < dim ||
            __builtin_mul_overflow(std::size_t(nd.right), stride, &end) || end > src.data.size())
            return false;
        rows_scanned_ += nd.right - nd.left;
        if (row_dists_ != nullptr) {
            for (std::uint32_t i = nd.left; i < nd.right; ++i) {
                const T dist = row_dists_[i];
                if (dist < rs_.worst_distance()) rs_.add_point(view_.vind[i], dist);
            }
            return true;
        }
        if (nd.left < nd.right) {
            const std::size_t begin = std::size_t(nd.left) * stride * sizeof(T);
            prefetch_window(begin, end * sizeof(T));
            // The kernel reads four rows in step: ask for all of the leaf's
            // lines at once rather than meet each miss in turn (16-D: 10%).
            prefetch_bytes(begin, end * sizeof(T));
        }
        std::array<T, LEAF_BLOCK> dist;
        for (std::uint32_t i = nd.left; i < nd.right;) {
            const std::uint32_t count = std::min<std::uint32_t>(LEAF_BLOCK, nd.right - i);
            M::eval_rows(query_.data(), src.data.data() + std::size_t(i) * stride, stride, count,
                         dim, rs_.worst_distance(), dist.data());
            for (std::uint32_t j = 0; j < count; ++j)
                if (dist[j] < rs_.worst_distance()) rs_.add_point(view_.vind[i + j], dist[j]);
            i += count;
        }
        return true;
    }

    static constexpr std::uint32_t LEAF_BLOCK = 64;
    /// 4u: see `open_far`.
    static constexpr T DRIFT_SCALE = T(2) * std::numeric_limits<T>::epsilon();
    static constexpr std::size_t PREFETCH_WINDOW = 128 * 1024;

    // The windows the last two leaves in different windows began in, the
    // latest first, and the bytes of rows read in each since it was entered.
    struct Window {
        std::size_t id = SIZE_MAX;
        std::size_t read = 0;
    };
    std::array<Window, 2> windows_{};
    const T* row_dists_ = nullptr;
    const T* subtree_min_ = nullptr;
    std::size_t rows_scanned_ = 0;

    const TreeView<T, D>& view_;
    RS& rs_;
    const F& filter_;
    const Query& query_;
    Dists& dists_;
    const T eps_factor_;
    const T rounding_factor_;
    /// eps_factor * rounding_factor_: the factor of the test that prunes at once.
    const T certain_factor_;
    /// eps <= 0: a cell the rule prunes is visited when it may hold a point
    /// below the bound (`settle_far`).
    const bool visits_more_;
    /// dim * the least subnormal: what underflow may take off a leaf sum.
    const T underflow_;
};

template <class T, class D, class M, class RS, class F, class Probe>
void Descent<T, D, M, RS, F, Probe>::explicit_walk(std::uint32_t node, Bound bound) {
    FrameStack stack;
    // Descend along near children from `node`, pushing one frame per inner node,
    // until a leaf is scanned; then ascend to the next far child worth visiting.
    Bound m = bound;
    for (;;) {
        for (;;) {
            const Node<T>& nd = node_at(node);
            if (admits_nothing(node)) break;
            if (nd.split_dim == LEAF_MARK) {
                scan_leaf(nd);
                break;
            }
            const std::size_t idx = split_index(nd);
            const Choice c = choose(nd, query_[idx]);
            stack.push(SearchFrame{idx, dists_[idx], c.cut, c.beyond, c.far, m, false});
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
            Bound far = f.bound;
            if (open_far(f.idx, f.saved, f.cut, f.beyond, far)) {
                f.visited = true;
                node = f.far_child;
                m = far;
                descend = true;
                break;
            }
            stack.pop();
        }
        if (!descend) return;
    }
}

template <class T>
inline T eps_factor_for(float eps) {
    return T(1) + Scalar<T>::from_f32(eps);
}

/// Fails when a query holds fewer than `dim` values; every search checks this
/// before it reads the query.
inline void check_query_length(std::size_t len, std::size_t dim) {
    if (len < dim) panic(messages::query_shorter_than_dim(len, dim));
}

/// What the leaf scan computes between the query and a row holding all dim
/// values: the unrolled form for a fixed dimension, otherwise the metric's
/// `eval` on a whole row (its unchecked path, the same order of operations).
template <class M, class T, class D, class Q>
T whole_row_distance(const Q& query, const T* row, D dim) {
    if constexpr (is_const_dim<D>::value) {
        return M::template eval_fixed<D::dim(), T>(query.data(), row);
    } else {
        return M::eval_unchecked(query.data(), row, dim.dim());
    }
}

/// The per-query part of a search: the query copy, the per-dimension bound
/// entries and the eps factor. One frame serves any number of trees of one
/// dimension (the forest's slots) in turn, so a run-time dimension allocates
/// its entries once per query rather than once per tree. The query must hold
/// at least dim values (`check_query_length`).
template <class T, class D>
class QueryFrame {
    using Storage = DimStorage<T, D>;

public:
    QueryFrame(std::span<const T> query, D dim, float eps)
        : query_(Storage::make_query(query, dim)), dists_(Storage::make_dists(dim)),
          eps_factor_(eps_factor_for<T>(eps)), dim_(dim) {}

    /// Searches one tree of this frame's dimension from its root, whose box
    /// gives the starting entries (zero where the query lies inside the box)
    /// and their sum `mindist`.
    template <class M, class Probe, class RS, class F>
    void descend(const TreeView<T, D>& view, RS& result_set, const F& filter) {
        using Desc = Descent<T, D, M, RS, F, Probe>;
        const std::size_t dim = view.dim.dim();
        // The drift of the root's sum is that of its partial sums.
        typename Desc::Bound root{T(0), T(0)};
        for (std::size_t d = 0; d < dim; ++d) {
            if (d >= view.root_bbox.size()) panic_index(view.root_bbox.size(), d);
            const Interval<T>& iv = view.root_bbox[d];
            const T x = query_[d];
            if (iv.low > x) {
                dists_[d] = M::axis_distance(x, iv.low);
            } else if (x > iv.high) {
                dists_[d] = M::axis_distance(x, iv.high);
            } else {
                dists_[d] = T(0);
                continue;
            }
            root.mindist = root.mindist + dists_[d];
            root.drift = root.drift + root.mindist;
        }
        Probe::on_descent();
        Desc descent(view, result_set, filter, query_, dists_, eps_factor_);
        if constexpr (RowsDistance<M, T> && !is_const_dim<D>::value &&
                      std::is_same_v<F, AcceptAll>) {
            if (view.leaf_order) {
                descend_with_full_pass<M>(view.source, view.nodes, view.vind.size(),
                                          view.dim.dim(), descent, query_.data(), root);
                return;
            }
        }
        descent.hybrid(0, 0, root);
    }

    /// The leaf distance (`whole_row_distance`) from the query to the query
    /// clamped into `box` (dim intervals). Uses the bound entries as scratch:
    /// call it only between descents. NaN when a query coordinate is NaN.
    template <class M>
    T distance_to_clamped(std::span<const Interval<T>> box) {
        for (std::size_t d = 0; d < dim_.dim(); ++d) {
            if (d >= box.size()) panic_index(box.size(), d);
            const T x = query_[d];
            dists_[d] = x < box[d].low ? box[d].low : (box[d].high < x ? box[d].high : x);
        }
        return whole_row_distance<M, T>(query_, dists_.data(), dim_);
    }

private:
    const typename Storage::Query query_;
    typename Storage::Dists dists_;
    const T eps_factor_;
    [[no_unique_address]] const D dim_;
};

}  // namespace detail

/// Runs one query over one tree: prepares the per-query bound from the root box
/// and starts the descent at node 0. Only the first `dim` query values are used.
template <class M, class T, class D, class RS, class F, class Probe = NoSearchProbe>
void search_from_root(const TreeView<T, D>& view, RS& result_set, const F& filter,
                      std::span<const T> query, float eps) {
    if (view.nodes.empty()) return;
    detail::check_query_length(query.size(), view.dim.dim());
    detail::QueryFrame<T, D> frame(query, view.dim, eps);
    frame.template descend<M, Probe>(view, result_set, filter);
}

}  // namespace quorbelin
