#pragma once
// Point filters decide, before any distance is computed, whether a search may
// report a point. They are template parameters of the descent, so the static
// tree's path (AcceptAll) carries no test at all.

#include <concepts>
#include <cstdint>

namespace quorbelin {

/// A filter answers `accepts(point index)` for a leaf point.
template <class F>
concept PointFilter = requires(const F& f, std::uint32_t p) {
    { f.accepts(p) } -> std::same_as<bool>;
};

/// Accepts every point; used by static trees.
struct AcceptAll {
    static constexpr bool accepts(std::uint32_t) noexcept { return true; }
};

}  // namespace quorbelin
