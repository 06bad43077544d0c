#pragma once
// Full passes: where a search reads most of a tree's rows anyway, it first
// computes every row's distance in one pass in memory order, and the descent
// then reads those distances instead of the rows. Rows in the descent's order
// (depth first, the near side first at each node) cost two to three times
// what rows in memory order cost to fetch.
//
// A thread decides from its last two searches of a tree (`FullPassHint`). A
// caller that knows which queries come next on a thread announces them
// (`SharedPassScope`); a full pass is then made for all of them at once, so
// each row is fetched from memory once per group, not once per query.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "data_source.hpp"
#include "node.hpp"
#include "simd.hpp"

namespace quorbelin::detail {

/// Asks for every cache line of bytes [begin, end) from `base`.
inline void prefetch_lines(const void* base, std::size_t begin, std::size_t end) {
    const char* bytes = static_cast<const char*>(base);
    for (std::size_t b = begin; b < end; b += 64) __builtin_prefetch(bytes + b);
}

/// Which tree a thread last searched (by the address of its rows), and the
/// share of its rows the last two searches of it read, from which the next
/// search of that tree decides whether to start with a full pass. Only a
/// guess: a tree made later at the same address inherits it, never a result.
template <class T>
struct FullPassHint {
    const T* rows = nullptr;
    /// The mean share of the last two searches.
    double mean_share = 0.0;
    /// The share of rows the last search read.
    double share = 0.0;
    /// A mean over about the last eight shares the hint received, for a
    /// pass shared by a group (`SharedPassScope`): the latest weighs 1/8.
    double group_share = 0.0;
};

template <class T>
FullPassHint<T>& full_pass_hint() {
    thread_local FullPassHint<T> hint;
    return hint;
}

/// A search makes a full pass when the last two searches of the tree on its
/// thread read at least this share of the rows on average; when the pass
/// serves a group of queries (`SharedPassScope`), when the mean over about the
/// last group's searches reaches the second share.
inline constexpr double FULL_PASS_MIN_SHARE = 0.5;
inline constexpr double FULL_PASS_MIN_SHARE_GROUP = 0.2;

/// Above this many bytes of distances, a full pass is not made: per query
/// alone, and per group of queries together.
inline constexpr std::size_t FULL_PASS_MAX_BYTES = std::size_t{16} << 20;

/// Metrics that compute several queries' distances to a block of rows in one
/// call (`L2::eval_queries_rows`).
template <class M, class T>
concept QueriesRowsDistance = requires(const T* p, T* o, std::size_t n) {
    M::template eval_queries_rows<T>(p, n, p, n, n, n, o, n);
};

/// The distance from each query to each of the first `rows` rows of `src`, in
/// memory order: query q's into out[q * rows .. (q + 1) * rows). Each is what
/// a leaf scan computes for that row (the row kernel with an infinite bound,
/// so every distance is the exact one). False, having written nothing, unless
/// all those rows are whole and, for several queries, their side-by-side copy
/// could be allocated.
template <class M, class T, class AfterRows = void (*)(std::size_t)>
bool row_distances(const OwnedRows<T>& src, std::size_t rows, std::size_t dim,
                   std::span<const T* const> queries, T* out,
                   AfterRows&& after_rows = [](std::size_t) {}) {
    const std::size_t stride = src.dim;
    std::size_t end = 0;
    if (stride < dim || __builtin_mul_overflow(rows, stride, &end) || end > src.data.size())
        return false;
    constexpr std::size_t LANES = simd::QUERY_LANES;
    constexpr bool side_by_side = QueriesRowsDistance<M, T>;
    std::unique_ptr<T[]> lanes;
    const std::size_t chunks = (queries.size() + LANES - 1) / LANES;
    if (side_by_side && queries.size() > 1) {
        lanes.reset(new (std::nothrow) T[chunks * dim * LANES]);
        if (!lanes) return false;
        for (std::size_t c = 0; c < chunks; ++c)
            for (std::size_t i = 0; i < dim; ++i)
                for (std::size_t t = 0; t < LANES; ++t)
                    lanes[(c * dim + i) * LANES + t] =
                        queries[std::min(c * LANES + t, queries.size() - 1)][i];
    }
    // The kernels read a few rows in step, which the hardware prefetcher does
    // not follow: ask for each block two blocks ahead. Every query of the
    // group reads the block while it is in the first-level cache.
    constexpr std::size_t BLOCK = 8;
    // `after_rows(done)` follows every stretch of this many blocks, while
    // their distances are still in the cache.
    constexpr std::size_t AFTER_BLOCKS = 64;
    const std::size_t row_bytes = stride * sizeof(T);
    const std::size_t total = end * sizeof(T);
    for (std::size_t j = 0; j < rows; j += BLOCK) {
        const std::size_t ahead = std::min(total, (j + 2 * BLOCK) * row_bytes);
        const std::size_t ahead_end = std::min(total, ahead + BLOCK * row_bytes);
        prefetch_lines(src.data.data(), ahead, ahead_end);
        const std::size_t count = std::min(BLOCK, rows - j);
        const T* block = src.data.data() + j * stride;
        bool made = false;
        if constexpr (side_by_side) {
            if (lanes) {
                for (std::size_t c = 0; c < chunks; ++c)
                    M::eval_queries_rows(lanes.get() + c * dim * LANES,
                                         std::min(LANES, queries.size() - c * LANES), block,
                                         stride, count, dim, out + c * LANES * rows + j, rows);
                made = true;
            }
        }
        if (!made)
            for (std::size_t q = 0; q < queries.size(); ++q)
                M::eval_rows(queries[q], block, stride, count, dim,
                             std::numeric_limits<T>::infinity(), out + q * rows + j);
        if ((j / BLOCK + 1) % AFTER_BLOCKS == 0 || j + count == rows) after_rows(j + count);
    }
    return true;
}

/// The leaves of a tree in pre-order, whose rows [left, right) then follow
/// each other from row 0 to `rows`: empty when the nodes are not so.
template <class T>
std::vector<std::uint32_t> leaves_in_row_order(std::span<const Node<T>> nodes, std::size_t rows) {
    std::vector<std::uint32_t> leaves;
    std::size_t next = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Node<T>& nd = nodes[i];
        if (nd.split_dim != LEAF_MARK) continue;
        if (nd.left != next || nd.right < nd.left) return {};
        next = nd.right;
        leaves.push_back(static_cast<std::uint32_t>(i));
    }
    if (next != rows) return {};
    return leaves;
}

/// Subtree minima for `count` queries (query q's distances at dists[q * rows
/// ..]): per node, the least of the subtree's distances that is not NaN (+inf
/// if none), into out[q * nodes.size() + node]. `fold_leaves` takes the
/// leaves in row order (`leaves_in_row_order`) as their rows' distances are
/// made, so that it reads them while they are in the cache; `finish` then
/// fills the inner nodes in one backward pass, which pre-order allows (every
/// child comes after its parent) and checks.
template <class T>
class SubtreeMinima {
public:
    SubtreeMinima(std::span<const Node<T>> nodes, const std::uint32_t* leaves,
                  std::size_t leaf_count, const T* dists, std::size_t rows, std::size_t count,
                  T* out)
        : nodes_(nodes), leaves_(leaves), leaf_count_(leaf_count), dists_(dists), rows_(rows),
          count_(count), out_(out) {}

    /// Folds every leaf whose rows all lie below `done`.
    void fold_leaves(std::size_t done) {
        const std::size_t n = nodes_.size();
        constexpr std::size_t SIDE = 8;
        for (; next_ < leaf_count_ && nodes_[leaves_[next_]].right <= done; ++next_) {
            const Node<T>& nd = nodes_[leaves_[next_]];
            for (std::size_t first = 0; first < count_; first += SIDE) {
                const std::size_t side = std::min(SIDE, count_ - first);
                T least[SIDE];
                for (std::size_t q = 0; q < SIDE; ++q) least[q] = std::numeric_limits<T>::infinity();
                for (std::uint32_t r = nd.left; r < nd.right; ++r)
                    for (std::size_t q = 0; q < side; ++q) {
                        const T d = dists_[(first + q) * rows_ + r];
                        least[q] = d < least[q] ? d : least[q];
                    }
                for (std::size_t q = 0; q < side; ++q) out_[(first + q) * n + leaves_[next_]] = least[q];
            }
        }
    }

    /// The inner nodes, once every leaf is folded; false when the nodes are
    /// not in pre-order (`out` is then not to be used).
    bool finish() {
        const std::size_t n = nodes_.size();
        if (next_ != leaf_count_) return false;
        for (std::size_t i = n; i-- > 0;) {
            const Node<T>& nd = nodes_[i];
            if (nd.split_dim == LEAF_MARK) continue;
            if (nd.left <= i || nd.right <= i || nd.left >= n || nd.right >= n) return false;
            for (std::size_t q = 0; q < count_; ++q) {
                const T* m = out_ + q * n;
                out_[q * n + i] = m[nd.left] < m[nd.right] ? m[nd.left] : m[nd.right];
            }
        }
        return true;
    }

private:
    std::span<const Node<T>> nodes_;
    const std::uint32_t* leaves_;
    std::size_t leaf_count_;
    const T* dists_;
    std::size_t rows_;
    std::size_t count_;
    T* out_;
    std::size_t next_ = 0;
};

/// `SubtreeMinima` of distances made already, in one go; false as `finish`,
/// or when the leaves do not follow each other over the rows.
template <class T>
bool subtree_minima(std::span<const Node<T>> nodes, const T* dists, std::size_t rows,
                    std::size_t count, T* out) {
    const std::vector<std::uint32_t> leaves = leaves_in_row_order(nodes, rows);
    if (leaves.empty() && !nodes.empty()) return false;
    SubtreeMinima<T> minima(nodes, leaves.data(), leaves.size(), dists, rows, count, out);
    minima.fold_leaves(rows);
    return minima.finish();
}

}  // namespace quorbelin::detail

namespace quorbelin {

/// Queries the calling thread is about to search one after another, each a
/// pointer to its values, which must not change while the scope lasts. A
/// search of one of them that makes a full pass makes it for as many of the
/// group as FULL_PASS_MAX_BYTES allows, starting with its own; the searches
/// of the others then find their distances ready. Scopes nest: the innermost
/// one counts, and a query outside it is searched as without a scope.
template <class T>
class SharedPassScope {
public:
    explicit SharedPassScope(std::span<const T* const> queries) noexcept
        : queries_(queries), outer_(current()) {
        current() = this;
    }
    ~SharedPassScope() { current() = outer_; }
    SharedPassScope(const SharedPassScope&) = delete;
    SharedPassScope& operator=(const SharedPassScope&) = delete;

    /// The calling thread's innermost scope, or nullptr.
    static SharedPassScope* active() noexcept { return current(); }

    /// Whether a pass for `query` would serve other queries of the group too.
    bool shares(const T* query) const noexcept {
        const auto it = std::find(queries_.begin(), queries_.end(), query);
        return it != queries_.end() && queries_.end() - it > 1;
    }

    /// The distances `row_distances<M>` gives `query` over the first `rows`
    /// rows of `src`, when `query` belongs to the group: those made by an
    /// earlier pass of this scope over the same rows with the same metric
    /// (`served` is then set), or, when `pass` is set, a new pass's. nullptr
    /// otherwise, and when the pass cannot be made (too large, no memory, rows
    /// not whole). A pass also makes the subtree minima over `nodes`, the
    /// tree of those rows (`subtree_minima`).
    template <class M>
    const T* distances(const OwnedRows<T>& src, std::span<const Node<T>> nodes,
                       std::size_t rows, std::size_t dim, const T* query, bool pass,
                       bool& served) {
        served = false;
        const auto it = std::find(queries_.begin(), queries_.end(), query);
        if (it == queries_.end() || rows == 0) return nullptr;
        const std::size_t q = std::size_t(it - queries_.begin());
        const Key key{src.data.data(), &metric_tag<M>, rows, dim};
        if (key == key_ && q >= first_ && q < first_ + count_) {
            ++served_;
            served = true;
            return dists_.get() + (q - first_) * rows;
        }
        if (!pass) return nullptr;
        const std::size_t fit = detail::FULL_PASS_MAX_BYTES / sizeof(T) / rows;
        const std::size_t count = std::min(fit, queries_.size() - q);
        if (count == 0) return nullptr;
        key_ = {};
        count_ = 0;
        minima_nodes_ = nullptr;
        dists_.reset(new (std::nothrow) T[count * rows]);
        if (!dists_) return nullptr;
        // The leaves' minima are taken while the pass goes, from distances
        // still in the cache: afterwards they cost a quarter of a search.
        minima_.reset(new (std::nothrow) T[count * nodes.size()]);
        std::vector<std::uint32_t> leaves;
        try {  // the minima only save time: without memory for them, none are made
            if (minima_) leaves = detail::leaves_in_row_order(nodes, rows);
        } catch (const std::bad_alloc&) {
        }
        bool minima_made = !leaves.empty();
        detail::SubtreeMinima<T> minima(nodes, leaves.data(), leaves.size(), dists_.get(), rows,
                                        count, minima_.get());
        if (!detail::row_distances<M>(src, rows, dim, queries_.subspan(q, count), dists_.get(),
                                      [&](std::size_t done) {
                                          if (minima_made) minima.fold_leaves(done);
                                      }))
            return nullptr;
        if (minima_made && minima.finish()) {
            minima_nodes_ = nodes.data();
            minima_size_ = nodes.size();
        }
        key_ = key;
        first_ = q;
        count_ = count;
        ++passes_;
        return dists_.get();
    }

    /// The subtree minima (`detail::SubtreeMinima`) over `nodes` of the
    /// distances `distances` last served `query`, made with them. nullptr
    /// when `query` has no such distances, the pass was over another tree,
    /// the nodes are not in pre-order or the minima could not be allocated.
    const T* subtree_minima(std::span<const Node<T>> nodes, const T* query) const {
        const auto it = std::find(queries_.begin(), queries_.end(), query);
        const std::size_t q = std::size_t(it - queries_.begin());
        if (it == queries_.end() || count_ == 0 || q < first_ || q >= first_ + count_ ||
            minima_nodes_ != nodes.data() || minima_size_ != nodes.size())
            return nullptr;
        return minima_.get() + (q - first_) * nodes.size();
    }

    /// Passes made so far, and searches that found their distances made by
    /// an earlier one.
    std::size_t passes() const noexcept { return passes_; }
    std::size_t served() const noexcept { return served_; }

private:
    template <class M>
    static constexpr char metric_tag = 0;

    // What the distances were computed over.
    struct Key {
        const T* rows = nullptr;
        const char* metric = nullptr;
        std::size_t count = 0;
        std::size_t dim = 0;
        bool operator==(const Key&) const = default;
    };

    static SharedPassScope*& current() noexcept {
        thread_local SharedPassScope* scope = nullptr;
        return scope;
    }

    std::span<const T* const> queries_;
    SharedPassScope* outer_;
    Key key_;
    // Queries first_ .. first_ + count_ of the group have distances in dists_.
    std::size_t first_ = 0;
    std::size_t count_ = 0;
    std::unique_ptr<T[]> dists_;
    // The subtree minima of the current pass, over these nodes.
    std::unique_ptr<T[]> minima_;
    const Node<T>* minima_nodes_ = nullptr;
    std::size_t minima_size_ = 0;
    std::size_t passes_ = 0;
    std::size_t served_ = 0;
};

}  // namespace quorbelin

namespace quorbelin::detail {

/// Runs `descent` from the root, first computing every row's distance in one
/// pass in memory order when the thread's last two searches of this tree read
/// at least half of its rows on average (with the last search alone deciding,
/// 16-dimensional k=1 batches ran 30% slower, though a search there reads a
/// tenth of the rows on average), or a fifth for a pass shared by a group of
/// queries. The descent then visits the same nodes and admits the same points
/// in the same order; it only reads each distance instead of the row. Where
/// most rows are read anyway (32 and 64 dimensions), rows in the descent's
/// order cost 50-60 ns each to fetch on the machine this was tuned on, in
/// memory order about 20.
///
/// A search whose distances an earlier search of its group made also leaves
/// out the subtrees that would admit nothing (`Descent::use_row_distances`).
/// It then reads fewer rows than the plain descent would, so it leaves the
/// hint as it is: the search that made the pass, which descends as usual,
/// keeps it up to date.
template <class M, class T, class Desc>
void descend_with_full_pass(const OwnedRows<T>& src, std::span<const Node<T>> nodes,
                            std::size_t rows, std::size_t dim, Desc& descent, const T* query,
                            typename Desc::Bound root) {
    FullPassHint<T>& hint = full_pass_hint<T>();
    SharedPassScope<T>* group = SharedPassScope<T>::active();
    const bool shared = group != nullptr && group->shares(query);
    const bool pass = hint.rows == src.data.data() && rows > 0 &&
                      rows <= FULL_PASS_MAX_BYTES / sizeof(T) &&
                      (shared ? hint.group_share >= FULL_PASS_MIN_SHARE_GROUP
                              : hint.mean_share >= FULL_PASS_MIN_SHARE);
    const T* ready = nullptr;
    bool served = false;
    if (group != nullptr)
        ready = group->template distances<M>(src, nodes, rows, dim, query, pass, served);
    if (served) {
        descent.use_row_distances(ready, group->subtree_minima(nodes, query));
        descent.hybrid(0, 0, root);
        return;
    }
    std::unique_ptr<T[]> own;
    if (ready == nullptr && pass) {
        own.reset(new (std::nothrow) T[rows]);
        if (own && row_distances<M>(src, rows, dim, std::span<const T* const>(&query, 1),
                                    own.get()))
            ready = own.get();
    }
    if (ready != nullptr) descent.use_row_distances(ready);
    descent.hybrid(0, 0, root);
    const double share = rows == 0 ? 0.0 : double(descent.rows_scanned()) / double(rows);
    const bool same = hint.rows == src.data.data();
    hint.mean_share = ((same ? hint.share : 0.0) + share) / 2;
    hint.group_share = same ? hint.group_share + (share - hint.group_share) / 8 : share;
    hint.share = share;
    hint.rows = src.data.data();
}

}  // namespace quorbelin::detail
