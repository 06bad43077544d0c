#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "expect_panic.hpp"
#include "metric.hpp"
#include "partition.hpp"
#include "simd.hpp"

namespace quorbelin {
namespace {

template <class T>
auto bits(T v) {
    return std::bit_cast<std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>>(v);
}

// ---------------------------------------------------------------- scalar references
// Each kernel's order of operations, written out in scalar code.

template <class T>
T sq(const T* q, const T* r, std::size_t i) {
    const T d = q[i] - r[i];
    return d * d;
}

template <class T>
T grouped_l2(const T* q, const T* r, std::size_t n) {
    T acc = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) acc = acc + ((sq(q, r, i) + sq(q, r, i + 1)) + (sq(q, r, i + 2) + sq(q, r, i + 3)));
    for (std::size_t j = n; j > i; --j) acc = acc + sq(q, r, j - 1);
    return acc;
}

template <class T>
T fma_sequential(const T* q, const T* r, std::size_t n, T acc = 0, std::size_t from = 0) {
    for (std::size_t i = from; i < n; ++i) {
        const T d = q[i] - r[i];
        acc = std::fma(d, d, acc);
    }
    return acc;
}

// l2fma_*_avx2: lanes L (8 for f32, 4 for f64); A takes the first block of
// each double block and a single remaining block, B the second; then a fixed
// reduction and a sequential fused tail.
template <class T>
T fma_avx2_order(const T* q, const T* r, std::size_t n) {
    constexpr std::size_t L = sizeof(T) == 4 ? 8 : 4;
    T a[L] = {}, b[L] = {};
    std::size_t i = 0;
    auto acc_block = [&](T* lanes, std::size_t at) {
        for (std::size_t l = 0; l < L; ++l) {
            const T d = q[at + l] - r[at + l];
            lanes[l] = std::fma(d, d, lanes[l]);
        }
    };
    for (; i + 2 * L <= n; i += 2 * L) {
        acc_block(a, i);
        acc_block(b, i + L);
    }
    if (i + L <= n) {
        acc_block(a, i);
        i += L;
    }
    T v[L];
    for (std::size_t l = 0; l < L; ++l) v[l] = a[l] + b[l];
    T res;
    if constexpr (L == 8) {
        T w[4];
        for (std::size_t j = 0; j < 4; ++j) w[j] = v[j] + v[j + 4];
        res = (w[0] + w[1]) + (w[2] + w[3]);
    } else {
        const T w0 = v[0] + v[2], w1 = v[1] + v[3];
        res = w0 + w1;
    }
    return fma_sequential(q, r, n, res, i);
}

// l2fma_*_avx512: lanes L (16 / 8); the tail goes into B zero-masked; then
// the halves are folded down to four lanes (f32) or two (f64).
template <class T>
T fma_avx512_order(const T* q, const T* r, std::size_t n) {
    constexpr std::size_t L = sizeof(T) == 4 ? 16 : 8;
    T a[L] = {}, b[L] = {};
    std::size_t i = 0;
    auto acc_block = [&](T* lanes, std::size_t at, std::size_t count) {
        for (std::size_t l = 0; l < L; ++l) {
            const T d = l < count ? q[at + l] - r[at + l] : T(0);
            lanes[l] = std::fma(d, d, lanes[l]);
        }
    };
    for (; i + 2 * L <= n; i += 2 * L) {
        acc_block(a, i, L);
        acc_block(b, i + L, L);
    }
    if (i + L <= n) {
        acc_block(a, i, L);
        i += L;
    }
    if (i < n) acc_block(b, i, n - i);
    T v[L];
    for (std::size_t l = 0; l < L; ++l) v[l] = a[l] + b[l];
    if constexpr (L == 16) {
        T x[8], y[4];
        for (std::size_t j = 0; j < 8; ++j) x[j] = v[j] + v[j + 8];
        for (std::size_t j = 0; j < 4; ++j) y[j] = x[j] + x[j + 4];
        return (y[0] + y[1]) + (y[2] + y[3]);
    } else {
        T x[4], y[2];
        for (std::size_t j = 0; j < 4; ++j) x[j] = v[j] + v[j + 4];
        for (std::size_t j = 0; j < 2; ++j) y[j] = x[j] + x[j + 2];
        return y[0] + y[1];
    }
}

// ---------------------------------------------------------------- dispatch paths

using simd::FEATURE_AVX2;
using simd::FEATURE_AVX512F;
using simd::FEATURE_FMA;

struct Path {
    const char* name;
    const char* tag;  // test-name suffix
    std::uint32_t features;
};
const Path PATHS[] = {
#ifndef QUORBELIN_PORTABLE  // the portable build has no vector path to force
    {"AVX-512F + AVX2 + FMA", "Avx512Avx2Fma", FEATURE_AVX512F | FEATURE_AVX2 | FEATURE_FMA},
    {"AVX2 + FMA", "Avx2Fma", FEATURE_AVX2 | FEATURE_FMA},
    {"AVX2 without FMA", "Avx2", FEATURE_AVX2},
    {"AVX-512F alone", "Avx512", FEATURE_AVX512F},
#endif
    {"portable", "Portable", 0},
};

// The names of the features in `missing`, for a skip message.
std::string feature_names(std::uint32_t missing) {
    std::string out;
    const std::pair<std::uint32_t, const char*> names[] = {
        {FEATURE_AVX512F, "AVX-512F"}, {FEATURE_AVX2, "AVX2"}, {FEATURE_FMA, "FMA"}};
    for (const auto& [bit, name] : names)
        if (missing & bit) out += (out.empty() ? "" : ", ") + std::string(name);
    return out;
}

// Which order the dispatch table promises for L2Fma on a path.
template <class T>
T expected_fma(const Path& path, const T* q, const T* r, std::size_t n) {
    if (n < 8) return fma_sequential(q, r, n);
    if (n >= 32 && (path.features & FEATURE_AVX512F)) return fma_avx512_order(q, r, n);
    if ((path.features & FEATURE_AVX2) && (path.features & FEATURE_FMA)) return fma_avx2_order(q, r, n);
    return fma_sequential(q, r, n);
}

// Values of mixed magnitude, so that different orders of addition round differently.
template <class T>
std::vector<T> mixed_values(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> mant(-1, 1);
    std::uniform_int_distribution<int> expo(-12, 12);
    std::vector<T> v(n);
    for (T& x : v) x = static_cast<T>(std::ldexp(mant(rng), expo(rng)));
    return v;
}

// Dimensions 1 to 100 through the metric entry point (`eval` on a stored
// row): L2 is bit-identical to the grouped order everywhere; L2Fma follows
// the order of the kernel the table selects.
template <class T>
void check_path(const Path& path) {
    constexpr std::size_t MAX_DIM = 100;
    const simd::ForceCpuFeatures force(path.features);
    for (std::size_t dim = 1; dim <= MAX_DIM; ++dim) {
        SCOPED_TRACE("dim " + std::to_string(dim));
        // Rows of an odd stride put the kernels' loads at every alignment.
        const std::vector<T> query = mixed_values<T>(dim, dim);
        auto rows = OwnedRows<T>::make(mixed_values<T>(3 * dim, 1000 + dim), dim);
        for (std::size_t row = 0; row < 3; ++row) {
            const T* r = rows.row(row);
            EXPECT_EQ(bits(L2::eval<T>(query, rows, row, dim)), bits(grouped_l2(query.data(), r, dim)));
            EXPECT_EQ(bits(L2Fma::eval<T>(query, rows, row, dim)),
                      bits(expected_fma(path, query.data(), r, dim)));
        }
    }
}

// The block kernel over the rows of one buffer with an odd stride, some of
// them holding NaN or infinity early or late in the row: with bounds from "no
// bound" down to 0 (and NaN), a row below the bound gets its grouped distance
// bit for bit, any other row a value not below the bound, so the caller's
// strict admission test decides as it would on the full sum.
template <class T, class M>
void check_rows_of(const Path& path, T (*reference)(const T*, const T*, std::size_t)) {
    constexpr std::size_t MAX_DIM = 100;
    constexpr std::size_t COUNT = 11;  // two blocks of four and three rows more
    const T inf = std::numeric_limits<T>::infinity();
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const simd::ForceCpuFeatures force(path.features);
    std::size_t stopped_early = 0;
    for (std::size_t dim = 1; dim <= MAX_DIM; ++dim) {
        SCOPED_TRACE("dim " + std::to_string(dim));
        const std::size_t stride = dim + 1;
        const std::vector<T> query = mixed_values<T>(dim, dim);
        std::vector<T> rows = mixed_values<T>(COUNT * stride, 2000 + dim);
        rows[2 * stride] = nan;                  // NaN first
        rows[3 * stride + dim - 1] = inf;        // infinity last
        rows[6 * stride + dim / 2] = -inf;
        rows[9 * stride + dim - 1] = nan;        // NaN last, in the tail rows
        std::vector<T> exact(COUNT);
        for (std::size_t j = 0; j < COUNT; ++j)
            exact[j] = reference(query.data(), rows.data() + j * stride, dim);
        std::vector<T> sorted = exact;
        std::sort(sorted.begin(), sorted.end(), [](T a, T b) { return a < b || (std::isnan(b) && !std::isnan(a)); });
        for (const T bound : {inf, sorted[COUNT / 2], sorted[1], T(0), nan}) {
            SCOPED_TRACE("bound " + std::to_string(bound));
            std::vector<T> out(COUNT, T(-1));
            M::template eval_rows<T>(query.data(), rows.data(), stride, COUNT, dim, bound, out.data());
            for (std::size_t j = 0; j < COUNT; ++j) {
                SCOPED_TRACE("row " + std::to_string(j));
                if (exact[j] < bound)
                    EXPECT_EQ(bits(out[j]), bits(exact[j]));
                else
                    EXPECT_FALSE(out[j] < bound) << out[j] << " from " << exact[j];
                stopped_early += bits(out[j]) != bits(exact[j]);
            }
        }
    }
    // Otherwise the checks above would never have met a shortened sum.
    EXPECT_GT(stopped_early, 0u);
}

// L2 against its scalar order; L1, portable on every path, against its
// row-by-row form.
template <class T>
void check_rows_path(const Path& path) {
    {
        SCOPED_TRACE("l2");
        check_rows_of<T, L2>(path, grouped_l2<T>);
    }
    {
        SCOPED_TRACE("l1");
        check_rows_of<T, L1>(path, L1::eval_unchecked<T>);
    }
}

// Several queries side by side against a block of rows with an odd stride,
// some rows and some queries holding NaN or infinity: every distance is the
// grouped one bit for bit, for 1 to 8 queries (the spare lanes hold copies
// and must not be stored) and block lengths around the kernels' steps of 2
// and 4 rows.
template <class T>
void check_queries_rows(const Path& path) {
    constexpr std::size_t MAX_DIM = 100;
    constexpr std::size_t LANES = simd::QUERY_LANES;
    const T inf = std::numeric_limits<T>::infinity();
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const simd::ForceCpuFeatures force(path.features);
    for (std::size_t dim = 1; dim <= MAX_DIM; ++dim) {
        SCOPED_TRACE("dim " + std::to_string(dim));
        const std::size_t stride = dim + 1;
        constexpr std::size_t COUNT = 7;
        std::vector<T> rows = mixed_values<T>(COUNT * stride, 3000 + dim);
        rows[1 * stride] = nan;
        rows[4 * stride + dim - 1] = -inf;
        std::vector<T> queries = mixed_values<T>(LANES * dim, 4000 + dim);
        queries[2 * dim + dim / 2] = inf;
        queries[5 * dim] = nan;
        for (std::size_t nq = 1; nq <= LANES; ++nq) {
            std::vector<T> lanes(dim * LANES);
            for (std::size_t i = 0; i < dim; ++i)
                for (std::size_t t = 0; t < LANES; ++t)
                    lanes[i * LANES + t] = queries[std::min(t, nq - 1) * dim + i];
            for (const std::size_t count : {std::size_t(1), std::size_t(2), std::size_t(4), COUNT}) {
                SCOPED_TRACE("queries " + std::to_string(nq) + " rows " + std::to_string(count));
                const std::size_t out_stride = count + 3;
                std::vector<T> out(LANES * out_stride, T(-1));
                L2::eval_queries_rows<T>(lanes.data(), nq, rows.data(), stride, count, dim,
                                         out.data(), out_stride);
                for (std::size_t t = 0; t < LANES; ++t)
                    for (std::size_t j = 0; j < out_stride; ++j) {
                        const T got = out[t * out_stride + j];
                        if (t < nq && j < count)
                            EXPECT_EQ(bits(got), bits(grouped_l2(queries.data() + t * dim,
                                                                 rows.data() + j * stride, dim)))
                                << "query " << t << " row " << j;
                        else
                            EXPECT_EQ(got, T(-1)) << "written outside: query " << t << " row " << j;
                    }
            }
        }
    }
}

// The builders' extremes fold over rows of an odd stride, from one row to
// several tiles of wide rows: every minimum and maximum is the scalar fold's
// bit for bit (the first of equal values, -0 before +0, stays; a NaN never
// replaces a value; a NaN extreme stays), and nothing past d is written.
template <class T>
void check_fold_extremes(const Path& path) {
    constexpr std::size_t MAX_DIM = 100;
    const T inf = std::numeric_limits<T>::infinity();
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const simd::ForceCpuFeatures force(path.features);
    for (std::size_t dim = 1; dim <= MAX_DIM; ++dim) {
        SCOPED_TRACE("dim " + std::to_string(dim));
        const std::size_t stride = dim + 1;
        constexpr std::size_t ROWS = 45;
        std::vector<T> rows = mixed_values<T>(ROWS * stride, 5000 + dim);
        rows[3 * stride] = nan;
        rows[5 * stride + dim - 1] = -inf;
        rows[7 * stride + dim / 2] = inf;
        rows[8 * stride + dim / 3] = T(-0.0);
        rows[9 * stride + dim / 3] = T(0.0);
        rows[40 * stride + dim - 1] = nan;
        for (const std::size_t count : {std::size_t(1), std::size_t(2), std::size_t(17), ROWS}) {
            for (const bool nan_start : {false, true}) {
                SCOPED_TRACE("rows " + std::to_string(count) + (nan_start ? " from NaN" : ""));
                // Start from the first row, as the split rule does, or from a
                // NaN in the first coordinate, which must survive the fold.
                std::vector<T> mn(dim + 2, T(-7)), mx(dim + 2, T(-7));
                std::copy_n(rows.data(), dim, mn.data());
                std::copy_n(rows.data(), dim, mx.data());
                if (nan_start) mn[0] = mx[0] = nan;
                std::vector<T> want_mn = mn, want_mx = mx;
                for (std::size_t j = 1; j < count; ++j)
                    for (std::size_t k = 0; k < dim; ++k) {
                        const T v = rows[j * stride + k];
                        want_mn[k] = v < want_mn[k] ? v : want_mn[k];
                        want_mx[k] = v > want_mx[k] ? v : want_mx[k];
                    }
                simd::fold_extremes(rows.data() + stride, stride, count - 1, dim, mn.data(), mx.data());
                for (std::size_t k = 0; k < dim + 2; ++k) {
                    EXPECT_EQ(bits(mn[k]), bits(want_mn[k])) << "min " << k;
                    EXPECT_EQ(bits(mx[k]), bits(want_mx[k])) << "max " << k;
                }
            }
        }
    }
}

// The load's copy that folds and looks for NaN on the way: rows read at a
// longer stride land d values apart, bit for bit, with nothing written past
// them; the extremes are the scalar fold's bit for bit (including -0 before
// +0 and infinities); a NaN anywhere in the copied values, tail lanes
// included, is reported, and one just past d in the source is not.
template <class T>
void check_copy_fold_rows(const Path& path) {
    const T inf = std::numeric_limits<T>::infinity();
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const simd::ForceCpuFeatures force(path.features);
    for (std::size_t dim = 1; dim <= 100; ++dim) {
        SCOPED_TRACE("dim " + std::to_string(dim));
        const std::size_t stride = dim + 3;
        constexpr std::size_t ROWS = 45;
        std::vector<T> src = mixed_values<T>(ROWS * stride, 8000 + dim);
        src[5 * stride + dim - 1] = -inf;
        src[7 * stride + dim / 2] = inf;
        src[8 * stride + dim / 3] = T(-0.0);
        src[9 * stride + dim / 3] = T(0.0);
        src[11 * stride + dim] = nan;  // past the copied values
        struct Case {
            std::size_t count;
            std::ptrdiff_t nan_at;  // a NaN at this value of the source, or -1
        };
        const std::ptrdiff_t last_value = std::ptrdiff_t(40 * stride + dim - 1);
        for (const Case c : {Case{1, -1}, Case{2, -1}, Case{17, -1}, Case{ROWS, -1},
                             Case{ROWS, last_value}, Case{ROWS, std::ptrdiff_t(stride)}}) {
            SCOPED_TRACE("rows " + std::to_string(c.count) + " NaN at " + std::to_string(c.nan_at));
            std::vector<T> in = src;
            if (c.nan_at >= 0) in[std::size_t(c.nan_at)] = nan;
            std::vector<T> mn(dim + 2, T(-7)), mx(dim + 2, T(-7));
            std::copy_n(in.data(), dim, mn.data());
            std::copy_n(in.data(), dim, mx.data());
            std::vector<T> want_mn = mn, want_mx = mx;
            std::vector<T> want_dst(c.count * dim + 5, T(-9));
            bool want_clean = true;
            for (std::size_t j = 0; j < c.count; ++j)
                for (std::size_t k = 0; k < dim; ++k) {
                    const T v = in[j * stride + k];
                    want_dst[j * dim + k] = v;
                    want_clean = want_clean && v == v;
                    want_mn[k] = v < want_mn[k] ? v : want_mn[k];
                    want_mx[k] = v > want_mx[k] ? v : want_mx[k];
                }
            std::vector<T> dst(c.count * dim + 5, T(-9));
            const bool clean =
                simd::copy_fold_rows(in.data(), stride, c.count, dim, dst.data(), mn.data(), mx.data());
            EXPECT_EQ(clean, want_clean);
            for (std::size_t i = 0; i < dst.size(); ++i)
                ASSERT_EQ(bits(dst[i]), bits(want_dst[i])) << "copied value " << i;
            for (std::size_t k = 0; k < dim + 2; ++k) {
                EXPECT_EQ(bits(mn[k]), bits(want_mn[k])) << "min " << k;
                EXPECT_EQ(bits(mx[k]), bits(want_mx[k])) << "max " << k;
            }
        }
    }
}

// The bounds, `vind` and rows a row pass left against those of the generic pass.
template <class T>
void expect_same_pass(const std::vector<T>& got_rows, const std::vector<T>& want_rows,
                      const std::vector<std::uint32_t>& got_vind,
                      const std::vector<std::uint32_t>& want_vind,
                      std::array<std::size_t, 3> got_bounds, std::array<std::size_t, 3> want_bounds) {
    EXPECT_EQ(got_bounds[0], want_bounds[0]) << "lo";
    EXPECT_EQ(got_bounds[1], want_bounds[1]) << "j";
    EXPECT_EQ(got_bounds[2], want_bounds[2]) << "hi_end";
    EXPECT_EQ(got_vind, want_vind);
    ASSERT_EQ(got_rows.size(), want_rows.size());
    for (std::size_t i = 0; i < got_rows.size(); ++i)
        ASSERT_EQ(bits(got_rows[i]), bits(want_rows[i])) << "value " << i;
}

// The builders' row partition against the generic three-way pass on the same
// rows: keys below, above, equal to and unordered with the value, a pass that
// starts with equal rows already set aside, rows of every width to 40 (whole
// vectors and leftovers): the same rows, `vind` and bounds after the pass.
template <class T>
void check_partition_rows(const Path& path) {
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const simd::ForceCpuFeatures force(path.features);
    std::mt19937_64 rng(77);
    for (std::size_t dim = 1; dim <= 40; ++dim) {
        SCOPED_TRACE("dim " + std::to_string(dim));
        constexpr std::size_t N = 61;
        std::vector<T> rows = mixed_values<T>(N * dim, 6000 + dim);
        const std::uint32_t k = static_cast<std::uint32_t>(dim / 2);
        std::uniform_int_distribution<int> key(-3, 3);
        for (std::size_t i = 0; i < N; ++i) rows[i * dim + k] = static_cast<T>(key(rng));
        rows[11 * dim + k] = nan;
        rows[30 * dim + k] = nan;
        std::vector<std::uint32_t> vind(N);
        for (std::uint32_t i = 0; i < N; ++i) vind[i] = i;
        for (const std::size_t start : {std::size_t(0), std::size_t(2)}) {
            SCOPED_TRACE("start " + std::to_string(start));
            // With start 2, positions 0 and 1 count as equal rows already.
            std::vector<T> want_rows = rows, got_rows = rows;
            std::vector<std::uint32_t> want_vind = vind, got_vind = vind;
            std::size_t want_lo = 0, want_j = start, want_hi = N;
            std::size_t got_lo = 0, got_j = start, got_hi = N;
            detail::partition_continue(detail::RowRange<T>{want_rows.data(), dim, want_vind.data()}, k,
                                       T(0), want_lo, want_j, want_hi);
            simd::partition_rows(got_rows.data(), dim, got_vind.data(), k, T(0), got_lo, got_j, got_hi);
            expect_same_pass(got_rows, want_rows, got_vind, want_vind, {got_lo, got_j, got_hi},
                             {want_lo, want_j, want_hi});
            EXPECT_GT(want_lo, 0u);
            EXPECT_LT(want_j, std::size_t{N});
        }
    }
}

// The row partition that gathers its sides' extremes: the same rows, `vind`
// and bounds as the generic pass; when it meets no key equal to the value
// or unordered with it, each side's extremes equal a fold of that side's rows
// (a side without rows keeps +inf minima and -inf maxima); at an equal or a
// NaN key, or with a NaN value, it reports that the sides are incomplete.
// Wide rows and enough of them that both streams are fetched ahead;
// infinities among the other coordinates.
template <class T>
void check_partition_rows_folding(const Path& path) {
    const T inf = std::numeric_limits<T>::infinity();
    const simd::ForceCpuFeatures force(path.features);
    std::mt19937_64 rng(78);
    for (const std::size_t dim : {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 64, 70, 130}) {
        SCOPED_TRACE("dim " + std::to_string(dim));
        constexpr std::size_t N = 301;
        const std::uint32_t k = static_cast<std::uint32_t>(dim / 2);
        std::uniform_int_distribution<int> key(-3, 3);
        enum class Keys { Mixed, AllBelow, AllAbove };
        struct Case {
            const char* name;
            Keys keys;
            int odd_at;      // a key at this row equal to the value (or NaN), or -1
            bool nan_key;    // that key NaN rather than equal
            bool nan_value;  // the value NaN: unordered with every key
        };
        for (const Case c : {Case{"two sides", Keys::Mixed, -1, false, false},
                             Case{"equal key", Keys::Mixed, 170, false, false},
                             Case{"equal key first", Keys::Mixed, 0, false, false},
                             Case{"NaN key", Keys::Mixed, 200, true, false},
                             Case{"NaN value", Keys::Mixed, -1, false, true},
                             Case{"all below", Keys::AllBelow, -1, false, false},
                             Case{"all above", Keys::AllAbove, -1, false, false}}) {
            SCOPED_TRACE(c.name);
            std::vector<T> rows = mixed_values<T>(N * dim, 7000 + dim);
            for (std::size_t i = 0; i < N; ++i) {
                const int q = key(rng);
                T& at = rows[i * dim + k];
                if (c.keys == Keys::Mixed) at = static_cast<T>(q) + T(0.5);
                if (c.keys == Keys::AllBelow) at = T(-1) - T(i);
                if (c.keys == Keys::AllAbove) at = T(1) + T(i);
            }
            if (dim > 1) {
                rows[5 * dim + (k + 1) % dim] = inf;
                rows[250 * dim + (k + 1) % dim] = -inf;
            }
            if (c.odd_at >= 0)
                rows[std::size_t(c.odd_at) * dim + k] = c.nan_key ? std::numeric_limits<T>::quiet_NaN() : T(0);
            const T value = c.nan_value ? std::numeric_limits<T>::quiet_NaN() : T(0);
            std::vector<std::uint32_t> vind(N);
            for (std::uint32_t i = 0; i < N; ++i) vind[i] = i;
            std::vector<T> want_rows = rows, got_rows = rows;
            std::vector<std::uint32_t> want_vind = vind, got_vind = vind;
            std::size_t want_lo = 0, want_j = 0, want_hi = N;
            std::size_t got_lo = 0, got_j = 0, got_hi = N;
            detail::partition_continue(detail::RowRange<T>{want_rows.data(), dim, want_vind.data()}, k,
                                       value, want_lo, want_j, want_hi);
            std::vector<T> sides(4 * dim + 3, T(-7));
            const bool folded = simd::partition_rows_folding(got_rows.data(), dim, got_vind.data(), k,
                                                             value, got_lo, got_j, got_hi, sides.data());
            expect_same_pass(got_rows, want_rows, got_vind, want_vind, {got_lo, got_j, got_hi},
                             {want_lo, want_j, want_hi});
            for (std::size_t i = 4 * dim; i < sides.size(); ++i) EXPECT_EQ(sides[i], T(-7)) << "past the sides";
            EXPECT_EQ(folded, c.odd_at < 0 && !c.nan_value);
            if (!folded) continue;
            for (int side = 0; side < 2; ++side) {
                const std::size_t first = side == 0 ? 0 : want_lo;
                const std::size_t last = side == 0 ? want_lo : N;
                std::vector<T> mn(dim, inf), mx(dim, -inf);
                for (std::size_t i = first; i < last; ++i)
                    for (std::size_t x = 0; x < dim; ++x) {
                        mn[x] = std::min(mn[x], want_rows[i * dim + x]);
                        mx[x] = std::max(mx[x], want_rows[i * dim + x]);
                    }
                for (std::size_t x = 0; x < dim; ++x) {
                    EXPECT_EQ(sides[2 * side * dim + x], mn[x]) << "side " << side << " min " << x;
                    EXPECT_EQ(sides[(2 * side + 1) * dim + x], mx[x]) << "side " << side << " max " << x;
                }
            }
            if (c.keys == Keys::AllBelow) EXPECT_EQ(want_lo, N);
            else if (c.keys == Keys::AllAbove) EXPECT_EQ(want_lo, 0u);
            else EXPECT_GT(want_lo, 0u);
        }
    }
}

// Every path of the dispatch that this processor can run; forcing one it
// cannot would end the test binary with an illegal instruction.
class KernelPaths : public testing::TestWithParam<Path> {
protected:
    // Runs `check` in float and in double, or skips a path this processor cannot run.
    void on_both_types(void (*check_f32)(const Path&), void (*check_f64)(const Path&)) {
        const Path& path = GetParam();
        const std::uint32_t missing = path.features & ~simd::cpu_features();
        if (missing)
            GTEST_SKIP() << "path \"" << path.name << "\" skipped: this processor lacks "
                         << feature_names(missing);
        {
            SCOPED_TRACE("float");
            check_f32(path);
        }
        {
            SCOPED_TRACE("double");
            check_f64(path);
        }
    }
};

TEST_P(KernelPaths, MatchTheirScalarOrderBitForBit) {
    on_both_types(check_path<float>, check_path<double>);
}

TEST_P(KernelPaths, RowBlocksMatchTheGroupedOrderBelowTheBound) {
    on_both_types(check_rows_path<float>, check_rows_path<double>);
}

TEST_P(KernelPaths, QueriesSideBySideMatchTheGroupedOrder) {
    on_both_types(check_queries_rows<float>, check_queries_rows<double>);
}

TEST_P(KernelPaths, BuilderRowKernelsMatchTheScalarForms) {
    on_both_types(check_fold_extremes<float>, check_fold_extremes<double>);
    on_both_types(check_partition_rows<float>, check_partition_rows<double>);
    on_both_types(check_partition_rows_folding<float>, check_partition_rows_folding<double>);
    on_both_types(check_copy_fold_rows<float>, check_copy_fold_rows<double>);
}

INSTANTIATE_TEST_SUITE_P(Dispatch, KernelPaths, testing::ValuesIn(PATHS),
                         [](const testing::TestParamInfo<Path>& info) {
                             return std::string(info.param.tag);
                         });

template <class T>
class KernelOrders : public testing::Test {};
using ElementTypes = testing::Types<float, double>;
TYPED_TEST_SUITE(KernelOrders, ElementTypes);

// The orders above must really differ, or the comparison could not catch a
// kernel that used the wrong one.
TYPED_TEST(KernelOrders, OrdersAreDistinguishable) {
    using T = TypeParam;
    std::size_t avx2_differs = 0;
    std::size_t avx512_differs = 0;
    for (std::size_t dim = 32; dim <= 100; ++dim) {
        const std::vector<T> q = mixed_values<T>(dim, 7 * dim);
        const std::vector<T> r = mixed_values<T>(dim, 9 * dim);
        const T seq = fma_sequential(q.data(), r.data(), dim);
        avx2_differs += bits(fma_avx2_order(q.data(), r.data(), dim)) != bits(seq);
        avx512_differs += bits(fma_avx512_order(q.data(), r.data(), dim)) != bits(seq);
    }
    EXPECT_GT(avx2_differs, 0u);
    EXPECT_GT(avx512_differs, 0u);
}

// ---------------------------------------------------------------- portable order

TEST(Metric, GroupedOrderOfSmallDimensions) {
    // Terms chosen so that a different grouping rounds differently.
    const std::vector<double> q{1e8, 1, 3, 1e-8, 0.5, 7, 2};
    const std::vector<double> zero(7, 0.0);
    const auto rows = OwnedRows<double>::make(zero, 7);
    const auto s = [&](std::size_t i) { return q[i] * q[i]; };
    const auto t = [&](std::size_t i) { return std::fabs(q[i]); };
    EXPECT_EQ(L2::eval<double>(q, rows, 0, 5), ((s(0) + s(1)) + (s(2) + s(3))) + s(4));
    EXPECT_EQ(L2::eval<double>(q, rows, 0, 3), s(0) + (s(1) + s(2)));
    EXPECT_EQ(L2::eval<double>(q, rows, 0, 2), s(0) + s(1));
    EXPECT_EQ(L1::eval<double>(q, rows, 0, 7), ((((t(0) + t(1)) + (t(2) + t(3))) + t(6)) + t(5)) + t(4));
    EXPECT_EQ(L2Simple::eval<double>(q, rows, 0, 5), (((s(0) + s(1)) + s(2)) + s(3)) + s(4));
    double f = 0;
    for (std::size_t i = 0; i < 7; ++i) f = std::fma(q[i], q[i], f);
    EXPECT_EQ(L2Fma::eval<double>(q, rows, 0, 7), f);
}

TEST(Metric, SpecialValues) {
    const std::vector<float> q{1, 2, 3};
    const auto same = OwnedRows<float>::make({1, 2, 3}, 3);
    const auto with_nan = OwnedRows<float>::make({1, std::numeric_limits<float>::quiet_NaN(), 3}, 3);
    EXPECT_EQ(bits(L2::eval<float>(q, same, 0, 3)), 0u);  // +0 exactly
    EXPECT_EQ(bits(L1::eval<float>(q, same, 0, 3)), 0u);
    EXPECT_EQ(bits(L2Simple::eval<float>(q, same, 0, 3)), 0u);
    EXPECT_EQ(bits(L2Fma::eval<float>(q, same, 0, 3)), 0u);
    EXPECT_TRUE(std::isnan(L2::eval<float>(q, with_nan, 0, 3)));
    EXPECT_TRUE(std::isnan(L1::eval<float>(q, with_nan, 0, 3)));
    EXPECT_TRUE(std::isnan(L2Simple::eval<float>(q, with_nan, 0, 3)));
    EXPECT_TRUE(std::isnan(L2Fma::eval<float>(q, with_nan, 0, 3)));
    EXPECT_EQ(L1::axis_distance(2.0, 5.0), 3.0);
    EXPECT_TRUE(std::isnan(L1::axis_distance(std::nan(""), 5.0)));
    EXPECT_EQ(L2::axis_distance(2.0, 5.0), 9.0);
    EXPECT_EQ(L2Fma::axis_distance(0.1f, 0.3f), (0.1f - 0.3f) * (0.1f - 0.3f));
}

// When the fast path does not apply (here: rows narrower than dim, so a
// "row" runs into the next one) the checked path computes the same value as
// the fast path over the same coordinates; a missing coordinate fails.
TEST(Metric, CheckedPath) {
    const std::vector<double> q = mixed_values<double>(12, 3);
    const std::vector<double> data = mixed_values<double>(40, 4);
    const auto rows = OwnedRows<double>::make(data, 4);
    const double* flat = data.data() + 2 * 4;  // row 2, read 12 values on
    EXPECT_EQ(bits(L2::eval<double>(q, rows, 2, 12)), bits(L2::eval_unchecked(q.data(), flat, 12)));
    EXPECT_EQ(bits(L1::eval<double>(q, rows, 2, 12)), bits(L1::eval_unchecked(q.data(), flat, 12)));
    EXPECT_EQ(bits(L2Fma::eval<double>(q, rows, 2, 12)), bits(fma_sequential(q.data(), flat, 12)));
    EXPECT_EQ(bits(L2Simple::eval<double>(q, rows, 2, 12)), bits(L2Simple::eval<double>(q, OwnedRows<double>::make(std::vector<double>(flat, flat + 12), 12), 0, 12)));
    EXPECT_EQ(bits(L2Simple::eval<double>(q, rows, 2, 12)), bits(L2Simple::eval_unchecked(q.data(), flat, 12)));

    const std::vector<double> short_q(3);
    expect_panic([&] { L2::eval<double>(short_q, rows, 0, 4); }, "index out of bounds: the len is 3 but the index is 3");
    expect_panic([&] { L1::eval<double>(q, rows, 10, 4); }, "index out of bounds: the len is 40 but the index is 40");
    expect_panic([&] { L2Simple::eval<double>(q, rows, 9, 12); }, "index out of bounds: the len is 40 but the index is 40");
}

#ifdef QUORBELIN_PORTABLE
// The portable build never probes the processor, and forcing a level cannot
// reach a vector kernel that was not built.
TEST(Simd, PortableBuildDetectsNothing) {
    EXPECT_EQ(simd::cpu_features(), 0u);
    const std::vector<double> q = mixed_values<double>(40, 5);
    const auto rows = OwnedRows<double>::make(mixed_values<double>(40, 6), 40);
    const simd::ForceCpuFeatures force(FEATURE_AVX512F | FEATURE_AVX2 | FEATURE_FMA);
    EXPECT_EQ(bits(L2Fma::eval<double>(q, rows, 0, 40)), bits(fma_sequential(q.data(), rows.row(0), 40)));
}
#else
// The detected features agree with libgcc's own reading of CPUID and XCR0.
// /proc/cpuinfo would describe the host, not the processor an emulator
// presents to this program, whose CPUID both probes read.
TEST(Simd, DetectionAgreesWithTheCompilersProbe) {
    __builtin_cpu_init();
    const std::uint32_t word = simd::cpu_features();
    EXPECT_EQ((word & FEATURE_AVX2) != 0, __builtin_cpu_supports("avx2") != 0);
    EXPECT_EQ((word & FEATURE_FMA) != 0, __builtin_cpu_supports("fma") != 0);
    EXPECT_EQ((word & FEATURE_AVX512F) != 0, __builtin_cpu_supports("avx512f") != 0);
    {
        const simd::ForceCpuFeatures force(0);
        EXPECT_EQ(simd::cpu_features(), 0u);
    }
    EXPECT_EQ(simd::cpu_features(), word);  // restored
}
#endif

}  // namespace
}  // namespace quorbelin
