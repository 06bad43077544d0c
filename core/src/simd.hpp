#pragma once
// Processor dispatch for the vector distance kernels.
//
// This header holds declarations only: it is included by the per-ISA
// translation units, which must never emit a copy of an inline function that
// a baseline caller could end up linked against.
//
// Kernel contract (the order of operations is part of each result):
// - l2_*:    bit-identical to the portable grouped order of `L2`: per group of
//            four coordinates ((s0 + s1) + (s2 + s3)) added to one scalar
//            accumulator in group order, leftovers added highest index first.
// - l2fma_*: lane-wise fused accumulators A and B, a fixed tree reduction, and
//            (AVX2 only) a scalar fused tail; results can differ in the last
//            bits from the sequential fused form and between kernels.
// - l2_rows_*: the l2 value of each of several rows (one call per block of
//            rows, e.g. a leaf); four rows at a time, one per lane, with the
//            same groups reduced by vertical adds. A row's sum may stop once
//            every row of its four has reached the caller's bound: partial sums
//            of squares never decrease, and a NaN sum stays NaN, so such a row
//            could not have come out below the bound.
// - l2_queries_rows_*: the l2 value of each of several queries to each of
//            several rows, one query per lane over a transposed copy of the
//            queries, so the groups again reduce by vertical adds; no bound.
// Each kernel reads n coordinates of `query` and `row` (n <= both lengths) and
// may only run on a processor with the features in its name.

#include <cstddef>
#include <cstdint>

namespace quorbelin::simd {

/// Bits of the cached processor-feature word.
inline constexpr std::uint32_t FEATURE_AVX2 = 1u << 0;
inline constexpr std::uint32_t FEATURE_FMA = 1u << 1;
inline constexpr std::uint32_t FEATURE_AVX512F = 1u << 2;

/// AVX2, FMA and AVX-512F as the processor reports them (CPUID) and the
/// operating system enables them (XCR0); read once per process, then cached.
std::uint32_t cpu_features();

/// Squared Euclidean distance over n coordinates in the grouped order, on the
/// kernel the dispatch table selects (AVX-512F for n >= 32, AVX2 for n >= 8,
/// otherwise portable). Bit-identical on every path.
float l2(const float* query, const float* row, std::size_t n);
double l2(const double* query, const double* row, std::size_t n);

/// Squared Euclidean distances from `query` to `count` rows, row j starting at
/// rows + j * stride, each over n coordinates, into out[0..count). A row whose
/// distance is below `bound` gets exactly `l2(query, row, n)`; any other row
/// gets some value that is not below `bound`. Dispatched once per call: AVX2
/// when present, otherwise portable. Suits any block of contiguous rows (a
/// static tree's leaf, a forest slot).
void l2_rows(const float* query, const float* rows, std::size_t stride, std::size_t count,
             std::size_t n, float bound, float* out);
void l2_rows(const double* query, const double* rows, std::size_t stride, std::size_t count,
             std::size_t n, double bound, double* out);

/// Queries side by side for `l2_queries_rows`: coordinate i of query t at
/// [i * QUERY_LANES + t]; lanes past the last query hold copies of a query.
inline constexpr std::size_t QUERY_LANES = 8;

/// Squared Euclidean distances from each of `nq` (1..QUERY_LANES) queries,
/// laid out side by side (`QUERY_LANES`), to `count` rows (row j at
/// rows + j * stride, each over n coordinates): query t's distance to row j
/// into out[t * out_stride + j], exactly `l2(query t, row, n)`. Each row is
/// read once for all the queries. Dispatched once per call: AVX-512F (double
/// only), AVX2, otherwise portable.
void l2_queries_rows(const float* queries, std::size_t nq, const float* rows, std::size_t stride,
                     std::size_t count, std::size_t n, float* out, std::size_t out_stride);
void l2_queries_rows(const double* queries, std::size_t nq, const double* rows,
                     std::size_t stride, std::size_t count, std::size_t n, double* out,
                     std::size_t out_stride);

/// Folds coordinates [0, d) of `count` rows (row j at rows + j * stride) into
/// the running minima mn[0..d) and maxima mx[0..d), row after row: a value
/// replaces an extreme only when strictly beyond it, so the first of equal
/// values stays and a NaN never replaces anything (a NaN extreme stays).
/// The same on every path. Dispatched once per call: AVX-512F, AVX2, otherwise
/// portable.
void fold_extremes(const float* rows, std::size_t stride, std::size_t count, std::size_t d,
                   float* mn, float* mx);
void fold_extremes(const double* rows, std::size_t stride, std::size_t count, std::size_t d,
                   double* mn, double* mx);

/// The three-way partition pass over rows (row j at rows + j * stride, moved
/// whole, with vind[j]) on coordinate k around `value`: examines positions
/// [j, hi_end), with [0, lo) below the value and [lo, j) equal to it (or
/// unordered) so far, and leaves the order of the builders' generic pass.
/// Dispatched once per call: AVX-512F, AVX2, otherwise portable.
void partition_rows(float* rows, std::size_t stride, std::uint32_t* vind, std::uint32_t k,
                    float value, std::size_t& lo, std::size_t& j, std::size_t& hi_end);
void partition_rows(double* rows, std::size_t stride, std::uint32_t* vind, std::uint32_t k,
                    double value, std::size_t& lo, std::size_t& j, std::size_t& hi_end);

/// Copies `count` rows of d values (row j at src + j * src_stride) to dst, d
/// values per row, and folds them into mn and mx as `fold_extremes` does, in
/// one pass. Returns whether no value was NaN. Dispatched once per call:
/// AVX-512F, AVX2, otherwise portable.
bool copy_fold_rows(const float* src, std::size_t src_stride, std::size_t count, std::size_t d,
                    float* dst, float* mn, float* mx);
bool copy_fold_rows(const double* src, std::size_t src_stride, std::size_t count, std::size_t d,
                    double* dst, double* mn, double* mx);

/// `partition_rows` from lo == j that also folds each row, as `fold_extremes`
/// would, into the extremes of the side where it ends: sides[0..stride) the
/// low side's minima, then its maxima, the high side's minima and maxima
/// (4 * stride values, set here; a side without rows keeps +inf minima and
/// -inf maxima). Returns false when it met a key equal to the value or
/// unordered with it; the sides are then incomplete, but the order is still
/// that of `partition_rows`. On rows free of NaN a side's extremes are what
/// a fold of its rows gives, up to the sign of a zero.
bool partition_rows_folding(float* rows, std::size_t stride, std::uint32_t* vind,
                            std::uint32_t k, float value, std::size_t& lo, std::size_t& j,
                            std::size_t& hi_end, float* sides);
bool partition_rows_folding(double* rows, std::size_t stride, std::uint32_t* vind,
                            std::uint32_t k, double value, std::size_t& lo, std::size_t& j,
                            std::size_t& hi_end, double* sides);

/// Squared Euclidean distance with fused multiply-add: AVX-512F for n >= 32,
/// AVX2+FMA for n >= 8, otherwise the sequential fused form.
float l2fma(const float* query, const float* row, std::size_t n);
double l2fma(const double* query, const double* row, std::size_t n);

/// Test-only: replaces the cached feature word for the guard's lifetime, so
/// that every dispatch path can be exercised on one machine. Not thread-safe
/// with respect to concurrent distance evaluations.
class ForceCpuFeatures {
public:
    explicit ForceCpuFeatures(std::uint32_t features);
    ~ForceCpuFeatures();
    ForceCpuFeatures(const ForceCpuFeatures&) = delete;
    ForceCpuFeatures& operator=(const ForceCpuFeatures&) = delete;

private:
    std::uint32_t saved_;
};

namespace avx2 {
float l2_f32_avx2(const float* query, std::size_t query_len, const float* row,
                  std::size_t row_len, std::size_t n);
double l2_f64_avx2(const double* query, std::size_t query_len, const double* row,
                   std::size_t row_len, std::size_t n);
void l2_rows_f32_avx2(const float* query, const float* rows, std::size_t stride,
                      std::size_t count, std::size_t n, float bound, float* out);
void l2_rows_f64_avx2(const double* query, const double* rows, std::size_t stride,
                      std::size_t count, std::size_t n, double bound, double* out);
void l2_queries_rows_f32_avx2(const float* queries, std::size_t nq, const float* rows,
                              std::size_t stride, std::size_t count, std::size_t n, float* out,
                              std::size_t out_stride);
void l2_queries_rows_f64_avx2(const double* queries, std::size_t nq, const double* rows,
                              std::size_t stride, std::size_t count, std::size_t n, double* out,
                              std::size_t out_stride);
void partition_rows_f32_avx2(float* rows, std::size_t stride, std::uint32_t* vind,
                              std::uint32_t k, float value, std::size_t& lo, std::size_t& j,
                              std::size_t& hi_end);
void fold_extremes_f32_avx2(const float* rows, std::size_t stride, std::size_t count,
                            std::size_t d, float* mn, float* mx);
void partition_rows_f64_avx2(double* rows, std::size_t stride, std::uint32_t* vind,
                              std::uint32_t k, double value, std::size_t& lo, std::size_t& j,
                              std::size_t& hi_end);
void fold_extremes_f64_avx2(const double* rows, std::size_t stride, std::size_t count,
                            std::size_t d, double* mn, double* mx);
/// Also needs FMA.
float l2fma_f32_avx2(const float* query, std::size_t query_len, const float* row,
                     std::size_t row_len, std::size_t n);
/// Also needs FMA.
double l2fma_f64_avx2(const double* query, std::size_t query_len, const double* row,
                      std::size_t row_len, std::size_t n);
bool partition_rows_folding_f32_avx2(float* rows, std::size_t stride, std::uint32_t* vind,
                                  std::uint32_t k, float value, std::size_t& lo, std::size_t& j,
                                  std::size_t& hi_end, float* sides);
bool partition_rows_folding_f64_avx2(double* rows, std::size_t stride, std::uint32_t* vind,
                                  std::uint32_t k, double value, std::size_t& lo, std::size_t& j,
                                  std::size_t& hi_end, double* sides);
bool copy_fold_rows_f32_avx2(const float* src, std::size_t src_stride, std::size_t count,
                         std::size_t d, float* dst, float* mn, float* mx);
bool copy_fold_rows_f64_avx2(const double* src, std::size_t src_stride, std::size_t count,
                         std::size_t d, double* dst, double* mn, double* mx);
}  // namespace avx2

namespace avx512 {
float l2_f32_avx512(const float* query, std::size_t query_len, const float* row,
                    std::size_t row_len, std::size_t n);
double l2_f64_avx512(const double* query, std::size_t query_len, const double* row,
                     std::size_t row_len, std::size_t n);
float l2fma_f32_avx512(const float* query, std::size_t query_len, const float* row,
                       std::size_t row_len, std::size_t n);
double l2fma_f64_avx512(const double* query, std::size_t query_len, const double* row,
                        std::size_t row_len, std::size_t n);
void l2_queries_rows_f64_avx512(const double* queries, std::size_t nq, const double* rows,
                                std::size_t stride, std::size_t count, std::size_t n,
                                double* out, std::size_t out_stride);
void partition_rows_f32_avx512(float* rows, std::size_t stride, std::uint32_t* vind,
                              std::uint32_t k, float value, std::size_t& lo, std::size_t& j,
                              std::size_t& hi_end);
void fold_extremes_f32_avx512(const float* rows, std::size_t stride, std::size_t count,
                              std::size_t d, float* mn, float* mx);
void partition_rows_f64_avx512(double* rows, std::size_t stride, std::uint32_t* vind,
                              std::uint32_t k, double value, std::size_t& lo, std::size_t& j,
                              std::size_t& hi_end);
void fold_extremes_f64_avx512(const double* rows, std::size_t stride, std::size_t count,
                              std::size_t d, double* mn, double* mx);
bool partition_rows_folding_f32_avx512(float* rows, std::size_t stride, std::uint32_t* vind,
                                  std::uint32_t k, float value, std::size_t& lo, std::size_t& j,
                                  std::size_t& hi_end, float* sides);
bool partition_rows_folding_f64_avx512(double* rows, std::size_t stride, std::uint32_t* vind,
                                  std::uint32_t k, double value, std::size_t& lo, std::size_t& j,
                                  std::size_t& hi_end, double* sides);
bool copy_fold_rows_f32_avx512(const float* src, std::size_t src_stride, std::size_t count,
                         std::size_t d, float* dst, float* mn, float* mx);
bool copy_fold_rows_f64_avx512(const double* src, std::size_t src_stride, std::size_t count,
                         std::size_t d, double* dst, double* mn, double* mx);
}  // namespace avx512

}  // namespace quorbelin::simd
