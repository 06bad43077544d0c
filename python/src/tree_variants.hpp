#pragma once
// The closed sets of trees the two classes hold, the one table of metric
// names both accept, and the one factory that turns a metric, an element
// type and a dimension into a variant alternative. What a class reports
// about its tree (metric, dtype, dim) is read back from the alternative's
// type parameters, so it cannot disagree with the tree.

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "dim.hpp"
#include "dynamic.hpp"
#include "failure.hpp"
#include "metric.hpp"
#include "tree.hpp"

namespace quorbelin::py {

/// The trees a KDTree can hold, in this order. Dimensions 2 and 3 get
/// fixed-dimension trees, but only under "l2".
using StaticTree = std::variant<
    KdTree<float, ConstDim<2>, L2>, KdTree<float, ConstDim<3>, L2>,
    KdTree<double, ConstDim<2>, L2>, KdTree<double, ConstDim<3>, L2>,
    KdTree<float, DynDim, L2>, KdTree<double, DynDim, L2>,
    KdTree<float, DynDim, L1>, KdTree<double, DynDim, L1>,
    KdTree<float, DynDim, L2Simple>, KdTree<double, DynDim, L2Simple>,
    KdTree<float, DynDim, L2Fma>, KdTree<double, DynDim, L2Fma>>;

/// The forests a DynamicKDTree can hold, in this order: the same choice as
/// KDTree's, without the fused multiply-add metric.
using DynTree = std::variant<
    DynamicKdTree<float, ConstDim<2>, L2>, DynamicKdTree<float, ConstDim<3>, L2>,
    DynamicKdTree<double, ConstDim<2>, L2>, DynamicKdTree<double, ConstDim<3>, L2>,
    DynamicKdTree<float, DynDim, L2>, DynamicKdTree<double, DynDim, L2>,
    DynamicKdTree<float, DynDim, L1>, DynamicKdTree<double, DynDim, L1>,
    DynamicKdTree<float, DynDim, L2Simple>, DynamicKdTree<double, DynDim, L2Simple>>;

/// The type parameters of a tree or forest, and the family it belongs to.
template <class Tree>
struct TreeParams;
template <template <class, class, class> class Family, class T, class D, class M>
struct TreeParams<Family<T, D, M>> {
    using Element = T;
    using Dimension = D;
    using Metric = M;
    template <class T2, class D2, class M2>
    using Same = Family<T2, D2, M2>;
};

template <class Tree>
using ElementOf = typename TreeParams<std::remove_cvref_t<Tree>>::Element;
template <class Tree>
using MetricOf = typename TreeParams<std::remove_cvref_t<Tree>>::Metric;

/// A metric by its canonical name. The order is the order in which error
/// texts list the names.
enum class MetricKind : unsigned { l2, l1, l2_simple, l2_fma };

inline constexpr const char* METRIC_NAMES[] = {"l2", "l1", "l2_simple", "l2_fma"};

template <class M>
constexpr MetricKind metric_kind() {
    if constexpr (std::is_same_v<M, L2>) return MetricKind::l2;
    else if constexpr (std::is_same_v<M, L1>) return MetricKind::l1;
    else if constexpr (std::is_same_v<M, L2Simple>) return MetricKind::l2_simple;
    else {
        static_assert(std::is_same_v<M, L2Fma>);
        return MetricKind::l2_fma;
    }
}

/// The canonical name of the tree's metric.
template <class Tree>
constexpr const char* metric_name() {
    return METRIC_NAMES[static_cast<unsigned>(metric_kind<MetricOf<Tree>>())];
}

/// "float32" or "float64".
template <class T>
constexpr const char* dtype_name() {
    return std::is_same_v<T, float> ? "float32" : "float64";
}

template <class Variant, class Tree>
inline constexpr bool holds_type = false;
template <class... Trees, class Tree>
inline constexpr bool holds_type<std::variant<Trees...>, Tree> =
    (std::is_same_v<Trees, Tree> || ...);

/// Bit k set when some alternative of Variant uses the metric of kind k.
template <class Variant>
inline constexpr unsigned offered_metrics = 0;
template <class... Trees>
inline constexpr unsigned offered_metrics<std::variant<Trees...>> =
    ((1u << static_cast<unsigned>(metric_kind<MetricOf<Trees>>())) | ...);

/// Full Unicode lower-casing of `text`, then an exact match against the
/// names of the metrics in `offered` (a mask of offered_metrics). ValueError
/// "metric must be one of \"l2\", ... (got {debug text})" otherwise.
MetricKind parse_metric(const std::string& text, unsigned offered);

/// Whether `text` is "float64" (else "float32"); ValueError "dtype must be
/// \"float32\" or \"float64\" (got {debug text})" for anything else.
bool parse_dtype_is_f64(const std::string& text);

namespace detail {

template <class Variant, class T, class M, class Make>
Variant make_with_metric(std::size_t dim, Make& make) {
    using First = std::variant_alternative_t<0, Variant>;
    using Params = TreeParams<First>;
    using Fixed2 = typename Params::template Same<T, ConstDim<2>, M>;
    using Fixed3 = typename Params::template Same<T, ConstDim<3>, M>;
    using Free = typename Params::template Same<T, DynDim, M>;
    if constexpr (holds_type<Variant, Fixed2>)
        if (dim == 2) return make.template operator()<Fixed2>();
    if constexpr (holds_type<Variant, Fixed3>)
        if (dim == 3) return make.template operator()<Fixed3>();
    if constexpr (holds_type<Variant, Free>)
        return make.template operator()<Free>();
    else
        panic("internal error: entered unreachable code: parse_metric validated");
}

}  // namespace detail

/// The one factory of both classes: picks the alternative of Variant for
/// element type T, `metric` (as parse_metric returned it) and `dim` (a fixed
/// dimension where the variant has one), and returns `make.template
/// operator()<Tree>()`.
template <class Variant, class T, class Make>
Variant make_tree(MetricKind metric, std::size_t dim, Make&& make) {
    switch (metric) {
        case MetricKind::l2: return detail::make_with_metric<Variant, T, L2>(dim, make);
        case MetricKind::l1: return detail::make_with_metric<Variant, T, L1>(dim, make);
        case MetricKind::l2_simple:
            return detail::make_with_metric<Variant, T, L2Simple>(dim, make);
        case MetricKind::l2_fma: return detail::make_with_metric<Variant, T, L2Fma>(dim, make);
    }
    panic("internal error: entered unreachable code: parse_metric validated");
}

/// The properties every class reads from its variant.
template <class Variant>
const char* metric_of(const Variant& held) {
    return std::visit([](const auto& tree) { return metric_name<decltype(tree)>(); }, held);
}
template <class Variant>
const char* dtype_of(const Variant& held) {
    return std::visit([](const auto& tree) { return dtype_name<ElementOf<decltype(tree)>>(); },
                      held);
}
template <class Variant>
std::size_t dim_of(const Variant& held) {
    return std::visit([](const auto& tree) -> std::size_t { return tree.dimension(); }, held);
}

}  // namespace quorbelin::py
