// The dynamic forest: slot layout of appends, removal, limits, and the forest
// searches against a scan of the live points.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "dynamic.hpp"
#include "metric.hpp"
#include "search_oracle.hpp"
#include "simd.hpp"

namespace quorbelin {

// The forest's private layout, read by these tests only.
struct DynamicKdTreeTestAccess {
    template <class F>
    static const auto& slots(const F& f) { return f.slots_; }
    // Per placed index, its slot, or -1 once removed.
    template <class F>
    static std::vector<std::int32_t> tree_index(const F& f) {
        std::vector<std::int32_t> out;
        for (std::size_t p = 0; p < f.point_count_; ++p) {
            const auto [slot, position] = F::locate(f.where_[p]);
            EXPECT_EQ(f.slots_[slot].vind.at(position), p);
            out.push_back(f.slots_[slot].live.at(position) ? std::int32_t(slot) : -1);
        }
        return out;
    }
    template <class F>
    static std::size_t point_count(const F& f) { return f.point_count_; }
    template <class F>
    static void mark_broken(F& f) { f.broken_ = true; }
    // The slot walk with a chosen probe, passing over slots (`skip`) or not.
    template <class Probe, bool skip, class F, class RS, class After>
    static void walk(const F& f, RS& rs, std::span<const typename F::value_type> q, float eps,
                     After&& after) {
        constexpr auto mode = skip ? F::SlotSkip::Allowed : F::SlotSkip::Never;
        f.template walk_slots<Probe, mode>(rs, q, eps, after);
    }
};

namespace {

using Access = DynamicKdTreeTestAccess;
using Forest = DynamicKdTree<double, DynDim, L2>;

Forest make_forest(std::size_t dim, std::optional<std::uint64_t> capacity = std::nullopt,
                   std::size_t leaf = 2) {
    DynamicKdTreeBuilder<double, DynDim> builder(dim, DynDim{dim});
    builder.leaf_max_size(leaf);
    if (capacity) builder.maximum_point_count(*capacity);
    return builder.build<L2>();
}

std::vector<std::size_t> occupied(const Forest& f) {
    std::vector<std::size_t> out;
    const auto& slots = Access::slots(f);
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (!slots[i].vind.empty()) out.push_back(i);
    return out;
}

TEST(Forest, OccupiedSlotsAreTheBitsOfThePointCount) {
    struct Case {
        std::vector<std::size_t> batches;
        std::vector<std::size_t> slots;
    };
    const Case cases[] = {
        {{1}, {0}},          {{1, 1}, {1}},    {{3}, {0, 1}},       {{1, 1, 1, 1}, {2}},
        {{7}, {0, 1, 2}},    {{2, 5}, {0, 1, 2}}, {{7, 1}, {3}},    {{5, 6, 2}, {0, 2, 3}},
    };
    for (const Case& c : cases) {
        Forest f = make_forest(1);
        std::size_t n = 0;
        for (std::size_t m : c.batches) {
            std::vector<double> rows(m);
            for (double& x : rows) x = double(n++);
            const auto [start, end] = f.append(rows);
            EXPECT_EQ(end - start, m);
        }
        EXPECT_EQ(occupied(f), c.slots);
        EXPECT_EQ(Access::point_count(f), n);
        EXPECT_EQ(f.n_total(), n);
        const auto& slots = Access::slots(f);
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const bool filled = !slots[i].vind.empty();
            EXPECT_EQ(filled, !slots[i].nodes.empty());
            if (filled) {
                EXPECT_EQ(slots[i].vind.size(), std::size_t{1} << i);
            }
        }
    }
}

TEST(Forest, OneBatchMergesInPlacementOrder) {
    // Seven points in one batch: slot 2 receives slot 0 = [2], then slot 1 =
    // [0, 1], then 3; later slot 1 gets [4, 5] and slot 0 [6]. Leaves of 8
    // points keep each slot a single leaf, so the rebuild keeps those orders.
    Forest f = make_forest(1, std::nullopt, 8);
    std::vector<double> rows{0, 1, 2, 3, 4, 5, 6};
    f.append(rows);
    const auto& slots = Access::slots(f);
    EXPECT_EQ(slots[0].vind, (std::vector<std::uint32_t>{6}));
    EXPECT_EQ(slots[1].vind, (std::vector<std::uint32_t>{4, 5}));
    EXPECT_EQ(slots[2].vind, (std::vector<std::uint32_t>{2, 0, 1, 3}));
    for (std::uint32_t p = 0; p < 7; ++p)
        EXPECT_EQ(Access::tree_index(f)[p], p == 6 ? 0 : (p >= 4 ? 1 : 2));
}

TEST(Forest, RemovalIsLazyAndFollowsMerges) {
    Forest f = make_forest(2);
    std::vector<double> rows{0, 0, 1, 1, 2, 2};
    f.append(rows);  // slots 0 = [2], 1 = {0, 1}
    EXPECT_TRUE(f.remove_point(2));
    EXPECT_FALSE(f.remove_point(2));
    EXPECT_FALSE(f.remove_point(3));
    EXPECT_EQ(f.n_active(), 2u);
    EXPECT_EQ(f.removed_len(), 1u);
    const auto holds_two = [&](std::size_t slot) {
        const auto& vind = Access::slots(f)[slot].vind;
        return std::find(vind.begin(), vind.end(), 2u) != vind.end();
    };
    EXPECT_TRUE(holds_two(0));  // removed, but still in its sub-tree
    EXPECT_EQ(Access::tree_index(f)[2], -1);
    std::vector<double> one{3, 3};
    f.append(one);  // merges everything into slot 2
    EXPECT_EQ(Access::tree_index(f)[2], -1);
    EXPECT_TRUE(holds_two(2));  // travelled with its slot, still hidden
    EXPECT_FALSE(f.remove_point(2));
    EXPECT_EQ(f.removed_len(), 1u);
    EXPECT_EQ(Access::tree_index(f)[0], 2);
    EXPECT_EQ(f.n_total(), 4u);
    EXPECT_EQ(f.n_active(), 3u);
}

TEST(Forest, SlotCountFromCapacity) {
    struct Case {
        std::uint64_t capacity;
        std::size_t slots;
    };
    for (Case c : {Case{1, 1}, Case{2, 2}, Case{3, 2}, Case{4, 3}, Case{1000, 10}, Case{1024, 11},
                   Case{std::numeric_limits<std::uint64_t>::max(), 65}}) {
        DynamicKdTreeBuilder<double, DynDim> b(1, DynDim{1});
        b.maximum_point_count(c.capacity);
        EXPECT_EQ(b.slot_count(), c.slots) << c.capacity;
    }
    DynamicKdTreeBuilder<double, DynDim> none(1, DynDim{1});
    EXPECT_EQ(none.slot_count(), DEFAULT_SLOT_COUNT);
}

TEST(Forest, LimitsAreCheckedBeforeAnythingChanges) {
    testing::internal::CaptureStderr();
    Forest f = make_forest(1, 4);  // 3 slots: indices up to 6 fit, 7 needs slot 3
    std::vector<double> six(6, 1.0);
    f.append(six);
    std::vector<double> two(2, 1.0);
    try {
        f.append(two);
        FAIL();
    } catch (const Panic& p) {
        EXPECT_EQ(p.message(),
                  "add_points: point_count (7) has outgrown this forest's capacity (3 slots) -- "
                  "construct the forest with a larger DynamicKdTreeBuilder::maximum_point_count");
    }
    EXPECT_EQ(f.n_total(), 6u);  // nothing appended, nothing placed
    EXPECT_EQ(Access::point_count(f), 6u);
    std::vector<double> one(1, 1.0);
    EXPECT_EQ(f.append(one), (std::pair<std::size_t, std::size_t>{6, 7}));

    try {
        DynamicKdTreeBuilder<double, DynDim>(1, DynDim{1}).maximum_point_count(0);
        FAIL();
    } catch (const Panic& p) {
        EXPECT_EQ(p.message(), "maximum_point_count: n must be >= 1");
    }
    // Indices beyond 32 bits are refused before placing.
    try {
        detail::check_placeable(0xFFFFFFFEu, 0x100000001u, 40);
        FAIL();
    } catch (const Panic& p) {
        EXPECT_EQ(p.message(), "called `Result::unwrap()` on an `Err` value: TryFromIntError(())");
    }
    testing::internal::GetCapturedStderr();
}

TEST(Forest, SearchesMatchScanOfLivePoints) {
    const std::size_t dim = 3;
    Forest f = make_forest(dim, std::nullopt, 3);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> all;
    for (std::size_t batch : {1, 2, 13, 40, 7, 100}) {
        std::vector<double> rows(batch * dim);
        for (double& x : rows) x = u(rng);
        all.insert(all.end(), rows.begin(), rows.end());
        f.append(rows);
    }
    const std::size_t n = all.size() / dim;
    for (std::uint32_t p = 0; p < n; p += 3) f.remove_point(p);
    const OwnedRows<double> rows = OwnedRows<double>::make(all, dim);
    for (int t = 0; t < 20; ++t) {
        std::vector<double> q{u(rng), u(rng), u(rng)};
        std::vector<std::pair<double, std::uint32_t>> want;
        for (std::uint32_t p = 0; p < n; ++p)
            if (p % 3 != 0) want.emplace_back(L2::eval<double>(q, rows, p, dim), p);
        std::sort(want.begin(), want.end());
        const std::size_t k = 6;
        std::vector<std::uint32_t> idx(k, 999);
        std::vector<double> dst(k, INFINITY);
        f.knn_search(q, idx, dst, 0.0f);
        for (std::size_t i = 0; i < k; ++i) {
            EXPECT_EQ(idx[i], want[i].second);
            EXPECT_EQ(dst[i], want[i].first);
        }
        const double r = want[10].first;
        std::vector<ResultItem<std::uint32_t, double>> hits{{12345, 0.0}};
        hits.clear();
        RadiusResultSet<double> rs(hits, r);
        f.find_neighbors(rs, q, true, 0.0f);
        ASSERT_EQ(hits.size(), 10u);
        for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(hits[i].index, want[i].second);
    }
}

TEST(Forest, TiesGoToTheLowerSlot) {
    Forest f = make_forest(1, std::nullopt, 10);
    std::vector<double> four{5, 6, 7, -1};  // slot 2; point 3 at distance 1 from 0
    f.append(four);
    std::vector<double> one{1};  // slot 0; also at distance 1
    f.append(one);
    std::vector<std::uint32_t> idx(1);
    std::vector<double> dst(1);
    const double q[1] = {0.0};
    f.knn_search(q, idx, dst, 0.0f);
    EXPECT_EQ(idx[0], 4u);
}

}  // namespace
}  // namespace quorbelin

namespace quorbelin {
namespace {

// A rebuild that ran out of memory may leave stale trees behind; the forest
// then refuses to search or grow instead of answering from them.
TEST(Forest, RefusesUseAfterAFailedRebuild) {
    Forest f = make_forest(1);
    std::vector<double> rows{1, 2, 3};
    f.append(rows);
    Access::mark_broken(f);  // what an exception escaping the rebuild leaves behind
    std::vector<std::uint32_t> idx(1);
    std::vector<double> dst(1);
    const double q[1] = {0.0};
    testing::internal::CaptureStderr();
    for (int call = 0; call < 2; ++call) {
        try {
            if (call == 0)
                f.knn_search(q, idx, dst, 0.0f);
            else
                f.append(rows);
            ADD_FAILURE() << "call " << call << " was not refused";
        } catch (const Panic& p) {
            EXPECT_EQ(p.message(), "the dynamic forest is unusable after a failed rebuild");
        }
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.n_total(), 3u);
}

}  // namespace
}  // namespace quorbelin

namespace quorbelin {
namespace {

// The k nearest of the live rows by a full scan, as (distance, index), ties by index.
std::vector<std::pair<double, std::uint32_t>> scan_nearest(const std::vector<double>& all,
                                                           const std::vector<bool>& live,
                                                           std::span<const double> q,
                                                           std::size_t dim, std::size_t k) {
    const OwnedRows<double> rows = OwnedRows<double>::make(all, dim);
    std::vector<std::pair<double, std::uint32_t>> out;
    for (std::uint32_t p = 0; p < live.size(); ++p)
        if (live[p]) out.emplace_back(L2::eval<double>(q, rows, p, dim), p);
    std::sort(out.begin(), out.end());
    out.resize(std::min(k, out.size()));
    return out;
}

// Distances must match the scan exactly; indices too, since the points are
// random and so no two are at the same distance.
void expect_matches_scan(const Forest& f, const std::vector<double>& all,
                         const std::vector<bool>& live, std::size_t dim) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-0.2, 1.2);
    for (int t = 0; t < 8; ++t) {
        std::vector<double> q(dim);
        for (double& x : q) x = u(rng);
        const std::size_t k = 5;
        const auto want = scan_nearest(all, live, q, dim, k);
        std::vector<std::uint32_t> idx(k, 777);
        std::vector<double> dst(k, INFINITY);
        f.knn_search(q, idx, dst, 0.0f);
        for (std::size_t i = 0; i < k; ++i) {
            if (i < want.size()) {
                EXPECT_EQ(idx[i], want[i].second);
                EXPECT_EQ(dst[i], want[i].first);
            } else {
                EXPECT_EQ(idx[i], 777u);  // fill values stay
            }
        }
    }
}

struct FailedAppendCase {
    const char* name;
    std::vector<std::size_t> before;  // batch sizes appended first
    std::size_t batch;                // the batch whose append fails
};

// Runs `body` with the append's allocation number `site` failing; restores the hook.
template <class Body>
bool fails_at(std::int64_t site, Body&& body) {
    detail::append_failure_countdown.store(site);
    bool failed = false;
    try {
        body();
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    detail::append_failure_countdown.store(-1);
    return failed;
}

// Every allocation an append makes is made to fail in turn: the forest must
// keep its rows, counts, sub-trees and removals, answer as before, and take
// the same batch afterwards.
TEST(Forest, FailedAppendChangesNothingAtAnyAllocation) {
    const std::size_t dim = 2;
    const FailedAppendCase cases[] = {
        {"merges every slot into a new largest one", {1, 2, 4}, 9},
        {"one point into the empty smallest slot", {6}, 1},
        {"into an empty forest", {}, 5},
        {"a long batch through many merges", {3, 17}, 60},
    };
    for (const FailedAppendCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(3);
        std::uniform_real_distribution<double> u(0, 1);
        const auto random_rows = [&](std::size_t m) {
            std::vector<double> rows(m * dim);
            for (double& x : rows) x = u(rng);
            return rows;
        };
        std::vector<std::vector<double>> batches;
        for (std::size_t m : c.before) batches.push_back(random_rows(m));
        const std::vector<double> batch = random_rows(c.batch);

        std::int64_t site = 0;
        for (;; ++site) {
            Forest f = make_forest(dim, std::nullopt, 2);
            std::vector<double> all;
            for (const auto& b : batches) {
                f.append(b);
                all.insert(all.end(), b.begin(), b.end());
            }
            std::vector<bool> live(all.size() / dim, true);
            for (std::uint32_t p = 1; p < live.size(); p += 3) {
                EXPECT_TRUE(f.remove_point(p));
                live[p] = false;
            }
            const std::vector<std::int32_t> tree_index = Access::tree_index(f);
            std::vector<std::vector<std::uint32_t>> vinds;
            for (const auto& slot : Access::slots(f)) vinds.push_back(slot.vind);
            const std::size_t active = f.n_active();

            if (!fails_at(site, [&] { f.append(batch); })) break;  // every site was tried
            EXPECT_EQ(f.n_total(), live.size()) << "site " << site;
            EXPECT_EQ(Access::point_count(f), live.size());
            EXPECT_EQ(f.n_active(), active);
            EXPECT_EQ(Access::tree_index(f), tree_index);
            for (std::size_t s = 0; s < vinds.size(); ++s)
                EXPECT_EQ(Access::slots(f)[s].vind, vinds[s]) << "site " << site << " slot " << s;
            expect_matches_scan(f, all, live, dim);

            // Still usable: the same batch now goes in, and removals still work.
            const auto [start, end] = f.append(batch);
            EXPECT_EQ(start, live.size());
            EXPECT_EQ(end, live.size() + c.batch);
            all.insert(all.end(), batch.begin(), batch.end());
            live.resize(all.size() / dim, true);
            EXPECT_TRUE(f.remove_point(end - 1));
            live[end - 1] = false;
            expect_matches_scan(f, all, live, dim);
        }
        // Storage, the replayed slot lists, and at least one tree were all hit.
        EXPECT_GE(site, 4);
    }
}

// The 2^32-th row would need a slot of 2^32 positions, whose leaf offsets do
// not fit 32 bits; a forest refuses it before anything changes.
TEST(Forest, RowLimitRefusesTheBatchThatPassesIt) {
    struct Case {
        std::uint64_t start;
        std::uint64_t m;
        bool refused;
    };
    const std::uint64_t limit = 0xFFFFFFFFu;
    const Case cases[] = {
        {0, 1, false},
        {limit - 1, 1, false},  // the last row that fits
        {0, limit, false},
        {limit, 1, true},  // the 2^32-th row
        {limit - 1, 2, true},
        {0, limit + 1, true},
        {1, limit, true},
        {std::numeric_limits<std::uint64_t>::max(), 1, true},  // no wrap in the sum
        {1, std::numeric_limits<std::uint64_t>::max(), true},
    };
    for (const Case& c : cases) {
        const auto refusal = detail::row_limit_refusal(c.start, c.m);
        EXPECT_EQ(refusal.has_value(), c.refused) << c.start << " + " << c.m;
    }
    EXPECT_EQ(detail::row_limit_refusal(limit - 1, 2).value(),
              "add_points: adding 2 point(s) to 4294967294 would exceed the limit of 4294967295 "
              "points");
}

}  // namespace
}  // namespace quorbelin

namespace quorbelin {
namespace {

// A slot large enough for the pool's builder holds the tree the sequential
// builder makes from the same merged index list, node for node.
TEST(Forest, LargeSlotRebuildMatchesTheSequentialBuilder) {
    const std::size_t dim = 2, n = PARALLEL_REBUILD_MIN_POINTS;
    std::mt19937_64 rng(21);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> all(n * dim);
    for (double& x : all) x = u(rng);
    Forest f = make_forest(dim, std::nullopt, 4);
    f.append(std::span<const double>(all).first((n - 1) * dim));  // slots 0..15
    // The last point merges every smaller slot, smallest first, into slot 16.
    std::vector<std::uint32_t> merged;
    for (std::size_t s = 0; s < 16; ++s) {
        const auto& vind = Access::slots(f)[s].vind;
        merged.insert(merged.end(), vind.begin(), vind.end());
    }
    merged.push_back(static_cast<std::uint32_t>(n - 1));
    f.append(std::span<const double>(all).last(dim));
    ASSERT_EQ(occupied(f), (std::vector<std::size_t>{16}));

    const OwnedRows<double> rows = OwnedRows<double>::make(all, dim);
    BoundingBox<double, DynDim> box = make_zero_box<double>(DynDim{dim});
    const std::span<Interval<double>> box_span(box.data(), box.size());
    compute_bounding_box_over_indices<double>(rows, dim, merged, box_span);
    std::vector<Node<double>> nodes;
    SubtreeBuilder<double, DynDim>{rows, merged, nodes, DynDim{dim}, 4, 0}.build(box_span);

    const auto& slot = Access::slots(f)[16];
    EXPECT_EQ(slot.vind, merged);
    ASSERT_EQ(slot.nodes.size(), nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Node<double>& x = slot.nodes[i];
        const Node<double>& y = nodes[i];
        ASSERT_TRUE(x.left == y.left && x.right == y.right && x.split_dim == y.split_dim &&
                    std::bit_cast<std::uint64_t>(x.split_low) ==
                        std::bit_cast<std::uint64_t>(y.split_low) &&
                    std::bit_cast<std::uint64_t>(x.split_high) ==
                        std::bit_cast<std::uint64_t>(y.split_high))
            << "node " << i;
    }
    for (std::size_t i = 0; i < n; ++i)  // rows copied in leaf order
        ASSERT_EQ(std::memcmp(slot.rows.row(i), rows.row(merged[i]), dim * sizeof(double)), 0);
}

}  // namespace
}  // namespace quorbelin

namespace quorbelin {
namespace {

// ------------------------------------------------- slots passed over

struct DescentCount {
    static inline int descents = 0;
    static void on_descent() noexcept { ++descents; }
    static void on_handoff() noexcept {}
    static void on_spill() noexcept {}
};

template <class T_, class D_, class M_, std::size_t Dim>
struct Kind {
    using T = T_;
    using D = D_;
    using M = M_;
    static constexpr std::size_t dim = Dim;
};

// Every forest member's arithmetic and dimension handling; L2 at 9 and 33
// coordinates reaches the AVX2 and AVX-512 kernels where the processor has them.
using Kinds = testing::Types<Kind<double, DynDim, L2, 5>, Kind<float, DynDim, L2, 9>,
                             Kind<double, DynDim, L2, 33>,
                             Kind<double, DynDim, L1, 4>, Kind<float, DynDim, L1, 2>,
                             Kind<float, DynDim, L2Simple, 4>, Kind<double, DynDim, L2Simple, 3>,
                             Kind<double, ConstDim<3>, L2, 3>, Kind<float, ConstDim<2>, L2, 2>>;

// Seven batches of 64, 32, ..., 1 points, so batch b fills slot 6 - b alone;
// batch b is a cluster of small integer coordinates around x = 100 b, with a
// point on each x face at y = z = ... = 1. Every fifth point is removed, and
// all of slot 1, which is then still walked but holds nothing live.
template <class K>
class SkippingSlots : public testing::Test {
protected:
    using T = typename K::T;
    using Forest = DynamicKdTree<T, typename K::D, typename K::M>;
    static constexpr std::size_t dim = K::dim;

    SkippingSlots() : forest_(make()) {
        std::mt19937_64 rng(K::dim * 7 + sizeof(T));
        std::uniform_int_distribution<int> u(0, 3);
        for (std::size_t b = 0; b < 7; ++b) {
            const std::size_t m = std::size_t{64} >> b;
            std::vector<T> rows(m * dim);
            for (std::size_t i = 0; i < m; ++i)
                for (std::size_t k = 0; k < dim; ++k)
                    rows[i * dim + k] = T((k == 0 ? 100 * int(b) : 0) + u(rng));
            for (std::size_t i = 0; i < std::min<std::size_t>(m, 2); ++i)
                for (std::size_t k = 0; k < dim; ++k)
                    rows[i * dim + k] = k == 0 ? T(100 * int(b) + 3 * int(i)) : T(1);
            forest_.append(rows);
            all_.insert(all_.end(), rows.begin(), rows.end());
        }
        live_.assign(all_.size() / dim, true);
        for (std::uint32_t p = 0; p < live_.size(); ++p) {
            const bool in_slot_1 = p == 124 || p == 125;
            if (p % 5 == 4 || in_slot_1) {
                EXPECT_TRUE(forest_.remove_point(p));
                live_[p] = false;
            }
        }
    }

    static Forest make() {
        typename K::D kind{};
        if constexpr (!is_const_dim<typename K::D>::value) kind = DynDim{dim};
        DynamicKdTreeBuilder<T, typename K::D> builder(dim, kind);
        builder.leaf_max_size(3);
        return builder.template build<typename K::M>();
    }

    // Live points strictly below `bound`, ascending, equal distances in index order.
    std::vector<std::pair<T, std::uint32_t>> oracle(std::span<const T> q, T bound) const {
        const OwnedRows<T> rows = OwnedRows<T>::make(all_, dim);
        std::vector<std::pair<T, std::uint32_t>> out;
        for (std::uint32_t p = 0; p < live_.size(); ++p) {
            const T d = K::M::eval(q, rows, p, dim);
            if (live_[p] && d < bound) out.emplace_back(d, p);
        }
        std::stable_sort(out.begin(), out.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        return out;
    }

    // What the three searches give for one query: k-nearest, k-nearest within
    // the radius, and the radius search unsorted and sorted over a vector that
    // already holds two items out of order; and the k-nearest search's descents.
    struct Out {
        std::vector<std::uint32_t> idx, ridx;
        std::vector<T> dst, rdst;
        std::vector<ResultItem<std::uint32_t, T>> hits[2];
        int descents = 0;
    };

    // The searches as the forest's entries run them, passing over slots or not.
    template <bool skip>
    Out run(std::span<const T> q, float eps, std::size_t k, T radius) const {
        Out o;
        o.idx.assign(k, 999);
        o.ridx.assign(k, 999);
        o.dst.assign(k, T(-1));
        o.rdst.assign(k, T(-1));
        DescentCount::descents = 0;
        knn_into_slots(std::span(o.idx), std::span(o.dst), [&](auto& rs) {
            Access::walk<DescentCount, skip>(forest_, rs, q, eps, [] {});
        });
        o.descents = DescentCount::descents;
        rknn_into_slots(std::span(o.ridx), std::span(o.rdst), radius, [&](auto& rs) {
            Access::walk<DescentCount, skip>(forest_, rs, q, eps, [] {});
        });
        for (const bool sorted : {false, true}) {
            auto& hits = o.hits[sorted];
            hits = {{77777, T(9)}, {88888, T(0)}};
            RadiusResultSet<T> rs(hits, radius);
            Access::walk<DescentCount, skip>(forest_, rs, q, eps, [&] {
                if (sorted) rs.sort();
            });
        }
        return o;
    }

    static bool same_bits(std::span<const T> a, std::span<const T> b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
    }

    static void expect_same_bits(const Out& a, const Out& b) {
        EXPECT_EQ(a.idx, b.idx);
        EXPECT_TRUE(same_bits(a.dst, b.dst));
        EXPECT_EQ(a.ridx, b.ridx);
        EXPECT_TRUE(same_bits(a.rdst, b.rdst));
        for (const bool sorted : {false, true}) {
            const auto& x = a.hits[sorted];
            const auto& y = b.hits[sorted];
            ASSERT_EQ(x.size(), y.size());
            for (std::size_t i = 0; i < x.size(); ++i) {
                EXPECT_EQ(x[i].index, y[i].index);
                EXPECT_TRUE(same_bits(std::span(&x[i].dist, 1), std::span(&y[i].dist, 1)));
            }
        }
    }

    // `o` against the scan: `want` holds every live point's distance.
    void expect_oracle(const Out& o, std::span<const T> q, std::size_t k, T radius,
                       const std::vector<std::pair<T, std::uint32_t>>& want) const {
        expect_same_neighbours<T>(o.idx, o.dst, want, k);
        for (std::size_t i = want.size(); i < k; ++i) EXPECT_EQ(o.idx[i], 999u);
        const auto within = oracle(q, radius);
        expect_same_neighbours<T>(o.ridx, o.rdst, within, k);
        for (std::size_t i = within.size(); i < k; ++i) EXPECT_EQ(o.ridx[i], 999u);
        std::vector<std::pair<T, std::uint32_t>> merged = within;
        merged.emplace_back(T(0), 88888);
        merged.emplace_back(T(9), 77777);
        std::stable_sort(merged.begin(), merged.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::uint32_t> sorted_idx;
        std::vector<T> sorted_dst;
        for (const auto& h : o.hits[1]) {
            sorted_idx.push_back(h.index);
            sorted_dst.push_back(h.dist);
        }
        ASSERT_EQ(sorted_idx.size(), merged.size());
        expect_same_neighbours<T>(sorted_idx, sorted_dst, merged, merged.size());
    }

    Forest forest_;
    std::vector<T> all_;
    std::vector<bool> live_;
};

TYPED_TEST_SUITE(SkippingSlots, Kinds);

// Passing over slots changes no result, tie order, or sort, and passes over
// the slots each case names: the descents are counted.
TYPED_TEST(SkippingSlots, ResultsEqualAWalkOfEverySlotAndTheScan) {
    using T = typename TestFixture::T;
    using Out = typename TestFixture::Out;
    constexpr std::size_t dim = TestFixture::dim;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const T inf = std::numeric_limits<T>::infinity();
    struct Case {
        const char* name;
        T x;  // first coordinate; the others are `rest`
        T rest;
        int descents;  // slots descended for k = 1, eps = 0; 6 hold live points
    };
    const Case cases[] = {
        {"inside the cluster of slot 0", T(601), T(1), 1},
        // Slot 2's box is nearer than slot 0's point: searched, then slot 3.
        {"inside the cluster of slot 3", T(301), T(2), 3},
        {"inside the cluster of slot 6, searched last", T(2), T(1), 6},
        // 48.5 from a face point of slot 3 and one of slot 4: slot 4's bound
        // equals the worst after slot 3, so it admits nothing and is passed over.
        {"halfway between the clusters of slots 3 and 4", T(251.5), T(1), 3},
        {"beyond every cluster", T(-1000), T(1), 6},
        {"NaN coordinate", T(301), nan, 6},
        // Infinitely far from every point: nothing is admitted, nothing descended.
        {"infinite coordinate", inf, T(1), 0},
        {"negative infinite coordinate", -inf, T(1), 0},
    };
    // The kernels this processor offers, then the portable ones.
    for (const std::uint32_t features : {simd::cpu_features(), std::uint32_t{0}}) {
        const simd::ForceCpuFeatures level(features);
        for (const Case& c : cases) {
            std::vector<T> q(dim, c.rest);
            q[0] = c.x;
            const auto want = this->oracle(q, Scalar<T>::max_value());
            for (const float eps : {0.0f, 0.5f}) {
                for (const std::size_t k : {std::size_t(1), std::size_t(7), std::size_t(150)}) {
                    SCOPED_TRACE(testing::Message() << c.name << ", eps " << eps << ", k " << k
                                                    << ", features " << features);
                    // A radius at a held distance: points exactly on it stay out.
                    const T radius = want.empty() ? T(1) : want[std::min(k, want.size()) - 1].first;
                    const Out got = this->template run<true>(q, eps, k, radius);
                    const Out all = this->template run<false>(q, eps, k, radius);
                    TestFixture::expect_same_bits(got, all);
                    EXPECT_EQ(all.descents, 6);
                    EXPECT_LE(got.descents, all.descents);
                    if (k == 1 && eps == 0.0f) {
                        EXPECT_EQ(got.descents, c.descents);
                    }
                    // Approximate searches are held to the walk of every slot only.
                    if (eps == 0.0f) this->expect_oracle(got, q, k, radius, want);
                }
            }
        }
    }
}

// Two rules of passing over a slot, on one small forest of far-apart
// clusters (slots 0 and 1): a slot passed over still counts as searched, so a
// sorted radius search sorts the items already in the vector even when every
// slot is passed over; and once any row with a NaN was added, whose box may
// leave points out, no slot is passed over.
TEST(SlotSkipRules, SortAfterPassedOverSlotsAndNoSkipOverNaNRows) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        bool nan_row;
        std::vector<double> query;
        int descents;  // k = 1
    };
    const Case cases[] = {
        {"every slot passed over", false, {kInf, 0.0}, 0},
        {"the far slot passed over", false, {0.5, 0.5}, 1},
        {"a NaN row: every slot searched", true, {0.5, 0.5}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Forest f = make_forest(2, std::nullopt, 1);
        std::vector<double> big{100, 0, 101, 1};  // slot 1
        if (c.nan_row) big[1] = nan;
        f.append(big);
        std::vector<double> small{0, 0};  // slot 0
        f.append(small);
        std::vector<ResultItem<std::uint32_t, double>> hits{{50, 3.0}, {60, 1.0}};
        RadiusResultSet<double> rs(hits, kInf);
        DescentCount::descents = 0;
        Access::walk<DescentCount, true>(f, rs, std::span<const double>(c.query), 0.0f,
                                         [&] { rs.sort(); });
        for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_LE(hits[i - 1].dist, hits[i].dist);
        std::vector<std::uint32_t> idx(1, 999);
        std::vector<double> dst(1, -1.0);
        DescentCount::descents = 0;
        knn_into_slots(std::span(idx), std::span(dst), [&](auto& set) {
            Access::walk<DescentCount, true>(f, set, std::span<const double>(c.query), 0.0f,
                                             [] {});
        });
        EXPECT_EQ(DescentCount::descents, c.descents);
        EXPECT_EQ(idx[0], std::isinf(c.query[0]) ? 999u : 2u);
    }
}

}  // namespace
}  // namespace quorbelin
