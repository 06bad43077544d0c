#pragma once
// The methods and properties both classes have, written once as templates
// over the class's fields (which hold the variant as `tree` and the
// constructor's `leaf_size`). Each class lists them in its own tables with
// its own FunctionDescription, so that error texts name the right class.

#include <cstdint>
#include <optional>

#include "argument_binding.hpp"
#include "frame.hpp"
#include "queries.hpp"
#include "scalar_conversion.hpp"
#include "tree_variants.hpp"

namespace quorbelin::py {

/// query(x, k=1, r=None, eps=0.0, workers=1). Binding comes before the
/// borrow, the borrow before any conversion.
template <class Fields, const FunctionDescription& Description>
PyObject* method_query(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary([&]() -> PyObject* {
        auto a = bind<5>(Description, args, kwargs);
        auto& object = instance<Fields>(self);
        BorrowShared borrow(object.borrow);
        const std::uint64_t k = arg_unsigned(a[1].get(), "k", 1);
        const std::optional<double> r = arg_optional_float(a[2].get(), "r");
        const double eps = arg_float(a[3].get(), "eps", 0.0);
        const std::int64_t workers = arg_signed(a[4].get(), "workers", 1);
        return query_tree(object.fields.tree, a[0].get(), k, r, eps, workers);
    });
}

/// query_radius(x, r, sorted=True, eps=0.0, workers=1).
template <class Fields, const FunctionDescription& Description>
PyObject* method_query_radius(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary([&]() -> PyObject* {
        auto a = bind<5>(Description, args, kwargs);
        auto& object = instance<Fields>(self);
        BorrowShared borrow(object.borrow);
        const double r = to_float(a[1].get(), "r");
        const bool sorted = arg_flag(a[2].get(), "sorted", true);
        const double eps = arg_float(a[3].get(), "eps", 0.0);
        const std::int64_t workers = arg_signed(a[4].get(), "workers", 1);
        return query_radius_tree(object.fields.tree, a[0].get(), r, sorted, eps, workers);
    });
}

// The properties read from the tree's type, and the constructor's leaf_size.

template <class Fields>
PyObject* get_dim(PyObject* self, void*) noexcept {
    return shared_property<Fields>(
        self, [](const Fields& f) { return own(PyLong_FromSize_t(dim_of(f.tree))); });
}

template <class Fields>
PyObject* get_dtype(PyObject* self, void*) noexcept {
    return shared_property<Fields>(
        self, [](const Fields& f) { return own(PyUnicode_FromString(dtype_of(f.tree))); });
}

template <class Fields>
PyObject* get_metric(PyObject* self, void*) noexcept {
    return shared_property<Fields>(
        self, [](const Fields& f) { return own(PyUnicode_FromString(metric_of(f.tree))); });
}

template <class Fields>
PyObject* get_leaf_size(PyObject* self, void*) noexcept {
    return shared_property<Fields>(
        self, [](const Fields& f) { return own(PyLong_FromUnsignedLongLong(f.leaf_size)); });
}

}  // namespace quorbelin::py
