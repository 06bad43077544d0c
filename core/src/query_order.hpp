#pragma once
// The order in which a batch of queries is searched.
//
// Each query's search depends on that query and the tree alone, so any order
// gives the same results. Queries in the caller's order (typically random)
// make each search fetch its nodes and leaves afresh; in Z-order over the
// tree's box, consecutive searches read the same nodes and rows while they are
// still in cache, and each worker's share of a batch covers one region of the
// points. The key is arithmetic on the query alone: a key taken from a walk
// down the tree cost as much as the cache misses it saved.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bbox.hpp"

namespace quorbelin {

/// Batches smaller than this run in the caller's order: few queries rarely
/// share leaves, and the grouping would cost more than it saves.
inline constexpr std::size_t QUERY_ORDER_MIN_ROWS = 512;

/// Coarse Z-order (Morton) keys of queries within a box, with about one
/// key per query of a batch of m: the first min(dim, K) coordinates, K =
/// bit_width(m - 1) capped at 20, are each scaled to a cell of K / that many
/// bits, and the cells' bits are interleaved, highest first. Only the top of a
/// full Z-order key is needed to group a batch, and it costs a few bit
/// operations per query where a full one cost as much as a search at 64
/// dimensions. A coordinate outside the box takes the nearest cell, a NaN one
/// cell 0, and a dimension in which the box is flat or not finite contributes
/// zeros.
template <class T>
class ZOrder {
public:
    ZOrder(std::span<const Interval<T>> box, std::size_t dim, std::size_t m) {
        const auto batch_bits =
            static_cast<unsigned>(std::bit_width(std::max<std::size_t>(m, 1) - 1));
        const unsigned wanted = std::min(MAX_KEY_BITS, batch_bits);
        dims_ = std::min<std::size_t>({dim, box.size(), wanted});
        bits_ = dims_ == 0 ? 0 : static_cast<unsigned>(wanted / dims_);
        const double cells = std::ldexp(1.0, static_cast<int>(bits_));
        for (std::size_t j = 0; j < dims_; ++j) {
            const double low = static_cast<double>(box[j].low);
            const double width = static_cast<double>(box[j].high) - low;
            const bool usable = std::isfinite(low) && std::isfinite(width) && width > 0.0;
            low_[j] = usable ? low : 0.0;
            scale_[j] = usable ? cells / width : 0.0;
        }
    }

    /// Bits a key uses: keys are below 2^key_bits(), at most 2^20.
    unsigned key_bits() const { return static_cast<unsigned>(bits_ * dims_); }

    /// The key of a query holding at least the box's dimension of values.
    std::uint32_t key(const T* query) const {
        std::array<std::uint32_t, MAX_KEY_BITS> cell{};
        const double top = std::ldexp(1.0, static_cast<int>(bits_)) - 1.0;
        for (std::size_t j = 0; j < dims_; ++j) {
            const double x = (static_cast<double>(query[j]) - low_[j]) * scale_[j];
            // NaN fails both tests and lands in cell 0.
            cell[j] = x >= top ? static_cast<std::uint32_t>(top)
                               : (x > 0.0 ? static_cast<std::uint32_t>(x) : 0u);
        }
        std::uint32_t key = 0;
        for (unsigned b = bits_; b-- > 0;)
            for (std::size_t j = 0; j < dims_; ++j) key = (key << 1) | ((cell[j] >> b) & 1u);
        return key;
    }

private:
    static constexpr unsigned MAX_KEY_BITS = 20;
    std::size_t dims_ = 0;
    unsigned bits_ = 0;
    std::array<double, MAX_KEY_BITS> low_{};
    std::array<double, MAX_KEY_BITS> scale_{};
};

/// The positions 0..keys.size() in ascending order of key, where every key is
/// below 2^key_bits (key_bits <= 20), equal keys in position order: one
/// counting pass, so the result depends on the keys alone.
inline std::vector<std::uint32_t> order_by_key(std::span<const std::uint32_t> keys,
                                               unsigned key_bits) {
    const std::size_t m = keys.size();
    const std::size_t buckets = std::size_t{1} << key_bits;
    const auto bucket = [&](std::uint32_t key) { return std::min<std::size_t>(key, buckets - 1); };
    std::vector<std::uint32_t> start(buckets + 1, 0);
    for (const std::uint32_t key : keys) ++start[bucket(key) + 1];
    for (std::size_t b = 0; b < buckets; ++b) start[b + 1] += start[b];
    std::vector<std::uint32_t> order(m);
    for (std::size_t i = 0; i < m; ++i)
        order[start[bucket(keys[i])]++] = static_cast<std::uint32_t>(i);
    return order;
}

}  // namespace quorbelin
