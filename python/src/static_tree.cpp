#include "static_tree.hpp"

#include <optional>

#include "convert.hpp"
#include "module.hpp"

namespace quorbelin::py {
namespace {

constexpr const char* NEW_PARAMETERS[] = {"points", "leaf_size", "metric", "threads"};
constexpr const char* QUERY_BOX_PARAMETERS[] = {"lo", "hi"};

constexpr FunctionDescription NEW_DESCRIPTION{"KDTree", "__new__", NEW_PARAMETERS, 1};
constexpr FunctionDescription QUERY_DESCRIPTION{"KDTree", "query", QUERY_PARAMETERS, 1};
constexpr FunctionDescription QUERY_RADIUS_DESCRIPTION{"KDTree", "query_radius",
                                                       QUERY_RADIUS_PARAMETERS, 2};
constexpr FunctionDescription QUERY_BOX_DESCRIPTION{"KDTree", "query_box", QUERY_BOX_PARAMETERS,
                                                    2};

// The method bodies: they run after binding, borrowing and scalar conversion,
// with the lock held, and return a new reference.

PyObject* construct([[maybe_unused]] PyTypeObject* type, [[maybe_unused]] PyObject* points,
                    [[maybe_unused]] std::uint64_t leaf_size,
                    [[maybe_unused]] const std::string& metric,
                    [[maybe_unused]] std::optional<std::int64_t> threads) {
    raise(PyExc_NotImplementedError, "KDTree.__new__ is not implemented yet");
}

PyObject* query([[maybe_unused]] KDTreeFields& self, [[maybe_unused]] PyObject* x,
                [[maybe_unused]] std::uint64_t k, [[maybe_unused]] std::optional<double> r,
                [[maybe_unused]] double eps, [[maybe_unused]] std::int64_t workers) {
    raise(PyExc_NotImplementedError, "KDTree.query is not implemented yet");
}

PyObject* query_radius([[maybe_unused]] KDTreeFields& self, [[maybe_unused]] PyObject* x,
                       [[maybe_unused]] double r, [[maybe_unused]] bool sorted,
                       [[maybe_unused]] double eps, [[maybe_unused]] std::int64_t workers) {
    raise(PyExc_NotImplementedError, "KDTree.query_radius is not implemented yet");
}

PyObject* query_box([[maybe_unused]] KDTreeFields& self, [[maybe_unused]] PyObject* lo,
                    [[maybe_unused]] PyObject* hi) {
    raise(PyExc_NotImplementedError, "KDTree.query_box is not implemented yet");
}

Ref data([[maybe_unused]] const KDTreeFields& self) {
    raise(PyExc_NotImplementedError, "KDTree.data is not implemented yet");
}

// The interpreter's entry points.

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return boundary([&]() -> PyObject* {
        auto a = bind<4>(NEW_DESCRIPTION, args, kwargs);
        const std::uint64_t leaf_size = arg_unsigned(a[1].get(), "leaf_size", 10);
        const std::string metric = arg_text(a[2].get(), "metric", "l2");
        const std::optional<std::int64_t> threads = arg_optional_signed(a[3].get(), "threads");
        return construct(type, a[0].get(), leaf_size, metric, threads);
    });
}

PyObject* method_query(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return boundary([&]() -> PyObject* {
        auto a = bind<5>(QUERY_DESCRIPTION, args, kwargs);
        auto& object = instance<KDTreeFields>(self);
        BorrowShared borrow(object.borrow);
        const std::uint64_t k = arg_unsigned(a[1].get(), "k", 1);
        const std::optional<double> r = arg_optional_float(a[2].get(), "r");
        const double eps = arg_float(a[3].get(), "eps", 0.0);
        const std::int64_t workers = arg_signed(a[4].get(), "workers", 1);
        return query(object.fields, a[0].get(), k, r, eps, workers);
    });
}

PyObject* method_query_radius(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return boundary([&]() -> PyObject* {
        auto a = bind<5>(QUERY_RADIUS_DESCRIPTION, args, kwargs);
        auto& object = instance<KDTreeFields>(self);
        BorrowShared borrow(object.borrow);
        const double r = to_float(a[1].get(), "r");
        const bool sorted = arg_flag(a[2].get(), "sorted", true);
        const double eps = arg_float(a[3].get(), "eps", 0.0);
        const std::int64_t workers = arg_signed(a[4].get(), "workers", 1);
        return query_radius(object.fields, a[0].get(), r, sorted, eps, workers);
    });
}

PyObject* method_query_box(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return boundary([&]() -> PyObject* {
        auto a = bind<2>(QUERY_BOX_DESCRIPTION, args, kwargs);
        auto& object = instance<KDTreeFields>(self);
        BorrowShared borrow(object.borrow);
        return query_box(object.fields, a[0].get(), a[1].get());
    });
}

PyObject* get_n(PyObject* self, void*) noexcept {
    return shared_property<KDTreeFields>(
        self, [](const KDTreeFields& f) { return own(PyLong_FromUnsignedLongLong(f.n)); });
}

PyObject* get_dim(PyObject* self, void*) noexcept {
    return shared_property<KDTreeFields>(
        self, [](const KDTreeFields& f) { return own(PyLong_FromUnsignedLongLong(f.dim)); });
}

PyObject* get_dtype(PyObject* self, void*) noexcept {
    return shared_property<KDTreeFields>(
        self, [](const KDTreeFields& f) { return own(PyUnicode_FromString(f.dtype)); });
}

PyObject* get_leaf_size(PyObject* self, void*) noexcept {
    return shared_property<KDTreeFields>(
        self, [](const KDTreeFields& f) { return own(PyLong_FromUnsignedLongLong(f.leaf_size)); });
}

PyObject* get_metric(PyObject* self, void*) noexcept {
    return shared_property<KDTreeFields>(self, [](const KDTreeFields& f) {
        return own(PyUnicode_FromStringAndSize(f.metric.data(),
                                               static_cast<Py_ssize_t>(f.metric.size())));
    });
}

PyObject* get_data(PyObject* self, void*) noexcept {
    return shared_property<KDTreeFields>(self, [](const KDTreeFields& f) { return data(f); });
}

constexpr char CLASS_DOC[] =
    "KDTree(points, leaf_size=10, metric=\"l2\", threads=None)\n--\n\n"
    "`quorbelin.KDTree(points, leaf_size=10, metric=\"l2\", threads=None)`.\n\n"
    "Distances (and the `query(..., r=...)` radius argument) are SQUARED for\n"
    "`l2`/`l2_simple` -- NOT euclidean like `scipy.spatial.cKDTree`. `l1` is\n"
    "the summed absolute value (already unsquared).";

constexpr char QUERY_BOX_DOC[] =
    "query_box($self, lo, hi)\n--\n\n"
    "Inclusive box `[lo, hi]`, traversal order, `uint32` indices. Single\n"
    "box only (no batching, no params -- tindramol's box search has\n"
    "none).";

constexpr char DATA_DOC[] = "A read-only numpy `(n, dim)` copy of the owned dataset.";

PyMethodDef methods[] = {
    method_entry("query", method_query, QUERY_DOC),
    method_entry("query_radius", method_query_radius, QUERY_RADIUS_DOC),
    method_entry("query_box", method_query_box, QUERY_BOX_DOC),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef properties[] = {
    {"n", get_n, nullptr, nullptr, nullptr},
    {"dim", get_dim, nullptr, nullptr, nullptr},
    {"dtype", get_dtype, nullptr, nullptr, nullptr},
    {"leaf_size", get_leaf_size, nullptr, nullptr, nullptr},
    {"metric", get_metric, nullptr, nullptr, nullptr},
    {"data", get_data, nullptr, DATA_DOC, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<KDTreeFields>)},
    {Py_tp_doc, const_cast<char*>(CLASS_DOC)},
    {Py_tp_methods, methods},
    {Py_tp_getset, properties},
    {0, nullptr},
};

// Default flags only: no subclassing, no __dict__, no weak references, not
// tracked by the cyclic collector.
PyType_Spec spec = {"quorbelin.KDTree", sizeof(KDTreeObject), 0, Py_TPFLAGS_DEFAULT, slots};

PyObject* class_cache = nullptr;

}  // namespace

Ref static_tree_class() { return class_object(class_cache, spec); }

}  // namespace quorbelin::py
