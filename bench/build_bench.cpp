// Build time of a static tree over 1,000,000 uniform 3-D float64 points with
// leaf size 10, as `KDTree(points)` builds it: the copy of the input into
// owned storage is part of every figure.
//
//   build/bench/build_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
//
// Read the "min" rows: on a shared machine the best of several runs is the
// figure least disturbed by other work. bench/build_peers.py times the peer
// libraries on the same input. The process-wide pool is sized from
// RAYON_NUM_THREADS (8 unless set).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "metric.hpp"
#include "tree.hpp"

namespace quorbelin {
namespace {

constexpr std::size_t N = 1'000'000;

const std::vector<double>& points() {
    static const std::vector<double> data = [] {
        std::mt19937_64 rng(12345);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::vector<double> v(N * 3);
        for (double& x : v) x = u(rng);
        return v;
    }();
    return data;
}

template <class D>
KdTreeBuilder<double, D> builder() {
    auto rows = OwnedRows<double>::make(points(), 3);  // the input copy
    if constexpr (is_const_dim<D>::value)
        return KdTreeBuilder<double, D>(std::move(rows));
    else
        return KdTreeBuilder<double, D>(std::move(rows), DynDim{3});
}

template <class D>
void build(benchmark::State& state, BuildParallelism mode) {
    points();
    for (auto _ : state) {
        auto b = builder<D>();
        auto tree = b.leaf_max_size(10).parallelism(mode).template build<L2>();
        benchmark::DoNotOptimize(tree.nodes.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * N));
}

void register_all() {
    struct Case {
        const char* name;
        void (*fn)(benchmark::State&, BuildParallelism);
        BuildParallelism mode;
    };
    const Case cases[] = {
        {"build/sequential/ConstDim3", build<ConstDim<3>>, BuildParallelism::sequential()},
        {"build/sequential/DynDim", build<DynDim>, BuildParallelism::sequential()},
        {"build/global_pool/ConstDim3", build<ConstDim<3>>, BuildParallelism::global_pool()},
        {"build/global_pool/DynDim", build<DynDim>, BuildParallelism::global_pool()},
        {"build/dedicated_pool8/ConstDim3", build<ConstDim<3>>, BuildParallelism::dedicated_pool(8)},
    };
    for (const Case& c : cases)
        benchmark::RegisterBenchmark(c.name, c.fn, c.mode)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->ComputeStatistics("min", [](const std::vector<double>& v) {
                return *std::min_element(v.begin(), v.end());
            });
}

}  // namespace
}  // namespace quorbelin

int main(int argc, char** argv) {
    setenv("RAYON_NUM_THREADS", "8", /*overwrite=*/0);
    quorbelin::register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
