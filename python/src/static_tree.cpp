/*
 * Defines the quorbelin.KDTree Python type: construction from a 2-D float32 or float64 array, the
 * shared query and query_radius methods, a single-box query, and getter-only properties. tp_new
 * binds four arguments and converts the scalars. construct then checks leaf_size, metric and
 * threads, converts the array, tries float before double, and builds the tree into KDTreeFields.
 * Each method binds its arguments first, then holds a shared borrow of the instance while it reads
 * the tree variant. static_tree_class hands spec and class_cache to class_object.
 */
#include "static_tree.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "argument_binding.hpp"
#include "convert.hpp"
#include "docstrings.hpp"
#include "queries.hpp"
#include "scalar_conversion.hpp"
#include "shared_methods.hpp"
#include "tree_ops.hpp"

namespace quorbelin::py {
namespace {

// Parameter order for __new__; tp_new reads a[0] to a[3] in this order.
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

constexpr std::uint64_t MAX_THREADS_ARG = 4294967295u;

// None selects the global pool, 1 runs sequentially, and 2 up to 4294967295 gets a dedicated pool
// of that size; 0, negative values and larger values raise ValueError. For example, threads=-1
// fails both tests and raises. The cast to unsigned happens only after the >= 2 test, so a
// negative value cannot wrap into range.
BuildParallelism build_mode(std::optional<std::int64_t> threads) {
    if (!threads) return BuildParallelism::global_pool();
    if (*threads == 1) return BuildParallelism::sequential();
    if (*threads >= 2 && static_cast<std::uint64_t>(*threads) <= MAX_THREADS_ARG)
        return BuildParallelism::dedicated_pool(static_cast<std::uint32_t>(*threads));
    raise(PyExc_ValueError, "threads must be None or a positive integer <= " +
                                std::to_string(MAX_THREADS_ARG) + " (got " +
                                std::to_string(*threads) + ")");
}

template <class T>
PyObject* finish_construction(PyTypeObject* type, convert::Points2d<T>&& points,
                              std::uint64_t leaf_size, MetricKind metric, BuildParallelism mode) {
    // Checked after the element type has matched, so an (n, 0) array of either float type gets
    // this ValueError rather than the dtype error.
    if (points.cols == 0) raise(PyExc_ValueError, "points must have dim >= 1");
    // Row count stored in the fields; n reports it and data reshapes its copy with it.
    const std::uint64_t n = points.rows;
    // make_tree receives the metric, column count and T and calls the lambda with a tree type; the
    // lambda's build result becomes the StaticTree variant.
    StaticTree tree = make_tree<StaticTree, T>(metric, points.cols, [&]<class Tree>() -> StaticTree {
        return StaticTreeOps<Tree>::build(points, leaf_size, mode);
    });
    return new_instance(type, KDTreeFields{std::move(tree), n, leaf_size});
}

// The points, or nothing when the array is not of element type T (its error is discarded).
template <class T>
std::optional<convert::Points2d<T>> try_points(PyObject* array) {
    try {
        return convert::as_points_2d<T>(array);
    } catch (const PythonError&) {
        // Any PythonError from the conversion is cleared, not only a dtype mismatch, so construct
        // falls through to the next element type and finally to the generic dtype TypeError.
        PyErr_Clear();
        return std::nullopt;
    }
}

PyObject* construct(PyTypeObject* type, PyObject* points, std::uint64_t leaf_size,
                    const std::string& metric, std::optional<std::int64_t> threads) {
    // The scalar checks and the threads mode come before the array is converted, so a bad
    // leaf_size, metric or threads value is reported even when points is also invalid.
    if (leaf_size == 0) raise(PyExc_ValueError, "leaf_size must be >= 1");
    const MetricKind kind = parse_metric(metric, offered_metrics<StaticTree>);
    const BuildParallelism mode = build_mode(threads);
    Ref array = convert::to_ndarray(points);
    const std::uint64_t nd = convert::ndim(array.get());
    // The dimension count is checked before any dtype attempt, so a 1-D or 3-D array gets this
    // message whatever its element type.
    if (nd != 2)
        raise(PyExc_ValueError, "points must be 2-D (n, d), got " + std::to_string(nd) + "-D");
    // The first element type that matches wins; nothing is ever cast.
    if (auto points = try_points<float>(array.get()))
        return finish_construction(type, std::move(*points), leaf_size, kind, mode);
    if (auto points = try_points<double>(array.get()))
        return finish_construction(type, std::move(*points), leaf_size, kind, mode);
    raise(PyExc_TypeError, "points dtype must be float32 or float64");
}

// Only the dimension count of each bound is checked here; length and element type are left to
// StaticTreeOps::query_box, which receives both arrays as converted.
PyObject* query_box(KDTreeFields& self, PyObject* lo, PyObject* hi) {
    Ref lo_array = convert::to_ndarray(lo);
    Ref hi_array = convert::to_ndarray(hi);
    const std::uint64_t lo_nd = convert::ndim(lo_array.get());
    if (lo_nd != 1)
        raise(PyExc_ValueError, "lo must be 1-D (d,), got " + std::to_string(lo_nd) + "-D");
    const std::uint64_t hi_nd = convert::ndim(hi_array.get());
    if (hi_nd != 1)
        raise(PyExc_ValueError, "hi must be 1-D (d,), got " + std::to_string(hi_nd) + "-D");
    return std::visit(
        [&]<class Tree>(const Tree& tree) {
            return StaticTreeOps<Tree>::query_box(tree, lo_array.get(), hi_array.get());
        },
        self.tree);
}

// Each read of the data property builds a new (n, dim) array from the points in input order and
// clears its writeable flag, so callers get a read-only array.
Ref data(const KDTreeFields& self) {
    return std::visit(
        [&](const auto& tree) {
            auto values = tree.points_in_input_order();  // a fresh copy
            Ref flat = convert::into_pyarray(std::move(values));
            Ref shaped = convert::reshape_2d(flat.get(), self.n, tree.dimension());
            convert::clear_writeable(shaped.get());
            return shaped;
        },
        self.tree);
}

// The interpreter's entry points.

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // No instance exists yet, so there is no borrow here. The defaults are leaf_size 10, metric
    // "l2" and threads None, which selects the global pool.
    return boundary([&]() -> PyObject* {
        auto a = bind<4>(NEW_DESCRIPTION, args, kwargs);
        const std::uint64_t leaf_size = arg_unsigned(a[1].get(), "leaf_size", 10);
        const std::string metric = arg_text(a[2].get(), "metric", "l2");
        const std::optional<std::int64_t> threads = arg_optional_signed(a[3].get(), "threads");
        return construct(type, a[0].get(), leaf_size, metric, threads);
    });
}

PyObject* method_query_box(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary([&]() -> PyObject* {
        auto a = bind<2>(QUERY_BOX_DESCRIPTION, args, kwargs);
        auto& object = instance<KDTreeFields>(self);
        // Taken after binding and held until the box query has built its result, so every read of
        // object.fields happens under the borrow.
        BorrowShared borrow(object.borrow);
        return query_box(object.fields, a[0].get(), a[1].get());
    });
}

PyObject* get_n(PyObject* self, void*) noexcept {
    // n is the row count recorded at construction.
    return shared_property<KDTreeFields>(
        self, [](const KDTreeFields& f) { return own(PyLong_FromUnsignedLongLong(f.n)); });
}

PyObject* get_data(PyObject* self, void*) noexcept {
    return shared_property<KDTreeFields>(self, [](const KDTreeFields& f) { return data(f); });
}

// The first line, up to "--", is the call signature the interpreter exposes as __text_signature__;
// the rest is the visible docstring.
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

// Closed by an all-null entry. query and query_radius are the shared templates, instantiated with
// this class's descriptions so that their error texts name KDTree.
PyMethodDef methods[] = {
    method_entry("query", method_query<KDTreeFields, QUERY_DESCRIPTION>, QUERY_DOC),
    method_entry("query_radius", method_query_radius<KDTreeFields, QUERY_RADIUS_DESCRIPTION>,
                 QUERY_RADIUS_DOC),
    method_entry("query_box", method_query_box, QUERY_BOX_DOC),
    {nullptr, nullptr, 0, nullptr},
};

// Every entry has a getter and no setter, so all properties are read-only. n and data are specific
// to this class; the rest are the shared templates.
PyGetSetDef properties[] = {
    {"n", get_n, nullptr, nullptr, nullptr},
    {"dim", get_dim<KDTreeFields>, nullptr, nullptr, nullptr},
    {"dtype", get_dtype<KDTreeFields>, nullptr, nullptr, nullptr},
    {"leaf_size", get_leaf_size<KDTreeFields>, nullptr, nullptr, nullptr},
    {"metric", get_metric<KDTreeFields>, nullptr, nullptr, nullptr},
    {"data", get_data, nullptr, DATA_DOC, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Py_tp_new makes KDTree(...) construct through tp_new. The dealloc is instantiated for
// KDTreeFields, the same fields the KDTreeObject size in spec is built around.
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

// Holds the class object once created; it is passed with spec to class_object.
PyObject* class_cache = nullptr;

}  // namespace

// Returns the KDTree class as a Ref, built from spec and held in class_cache.
Ref static_tree_class() { return class_object(class_cache, spec); }

}  // namespace quorbelin::py
