#include "static_tree.hpp"

#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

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

constexpr std::uint64_t MAX_THREADS_ARG = 4294967295u;

// Full Unicode lower-casing, then an exact match against the four names.
std::string parse_metric(const std::string& metric) {
    const std::string name = lower_text(metric);
    for (const char* known : {"l2", "l1", "l2_simple", "l2_fma"})
        if (name == known) return name;
    raise(PyExc_ValueError,
          "metric must be one of \"l2\", \"l1\", \"l2_simple\", \"l2_fma\" (got " +
              debug_text(name) + ")");
}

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
constexpr const char* dtype_name() {
    return std::is_same_v<T, float> ? "float32" : "float64";
}

template <class T>
PyObject* finish_construction(PyTypeObject* type, convert::Rows2d<T>&& rows,
                              std::uint64_t leaf_size, std::string metric,
                              BuildParallelism mode) {
    if (rows.cols == 0) raise(PyExc_ValueError, "points must have dim >= 1");
    const std::uint64_t n = rows.rows;
    const std::uint64_t dim = rows.cols;
    StaticTree tree = without_lock([&] {
        if constexpr (std::is_same_v<T, float>)
            return static_tree::build_f32(metric, dim, std::move(rows.data), leaf_size, mode);
        else
            return static_tree::build_f64(metric, dim, std::move(rows.data), leaf_size, mode);
    });
    return new_instance(type, KDTreeFields{std::move(metric), std::move(tree), dtype_name<T>(), n,
                                           dim, leaf_size});
}

// The copy, or nothing when the array is not of element type T (its error is discarded).
template <class T>
std::optional<convert::Rows2d<T>> try_rows(PyObject* array) {
    try {
        return convert::as_rows_2d<T>(array);
    } catch (const PythonError&) {
        PyErr_Clear();
        return std::nullopt;
    }
}

PyObject* construct(PyTypeObject* type, PyObject* points, std::uint64_t leaf_size,
                    const std::string& metric, std::optional<std::int64_t> threads) {
    if (leaf_size == 0) raise(PyExc_ValueError, "leaf_size must be >= 1");
    std::string canonical = parse_metric(metric);
    const BuildParallelism mode = build_mode(threads);
    Ref array = convert::to_ndarray(points);
    const std::uint64_t nd = convert::ndim(array.get());
    if (nd != 2)
        raise(PyExc_ValueError, "points must be 2-D (n, d), got " + std::to_string(nd) + "-D");
    // The first element type that matches wins; nothing is ever cast.
    if (auto rows = try_rows<float>(array.get()))
        return finish_construction(type, std::move(*rows), leaf_size, std::move(canonical), mode);
    if (auto rows = try_rows<double>(array.get()))
        return finish_construction(type, std::move(*rows), leaf_size, std::move(canonical), mode);
    raise(PyExc_TypeError, "points dtype must be float32 or float64");
}

PyObject* query(KDTreeFields& self, PyObject* x, std::uint64_t k, std::optional<double> r,
                double eps, std::int64_t workers) {
    return query_method(self.tree, x, k, r, eps, workers,
                        [](const auto& tree) { return tree.size; });
}

PyObject* query_radius(KDTreeFields& self, PyObject* x, double r, bool sorted, double eps,
                       std::int64_t workers) {
    return query_radius_method(self.tree, x, r, eps, workers,
                               [&](const auto& tree, auto q, auto& found, auto radius, float e) {
                                   tree.radius_search_with(q, found, sorted, radius, e);
                               });
}

template <class Tree>
PyObject* do_query_box(const Tree& tree, PyObject* lo_array, PyObject* hi_array) {
    using T = ElementOf<Tree>;
    const convert::Rows2d<T> lo = convert::as_rows_2d<T>(lo_array);
    const convert::Rows2d<T> hi = convert::as_rows_2d<T>(hi_array);
    check_row_length("lo", lo.cols, tree.dim.dim());
    check_row_length("hi", hi.cols, tree.dim.dim());
    std::vector<Interval<T>> bounds(std::min(lo.data.size(), hi.data.size()));
    for (std::size_t i = 0; i < bounds.size(); ++i) bounds[i] = {lo.data[i], hi.data[i]};
    std::vector<std::uint32_t> found = without_lock([&] { return tree.find_within_box(bounds); });
    return convert::into_pyarray(std::move(found)).release();
}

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
        [&](const auto& tree) { return do_query_box(tree, lo_array.get(), hi_array.get()); },
        self.tree);
}

Ref data(const KDTreeFields& self) {
    return std::visit(
        [&](const auto& tree) {
            auto values = tree.points_in_input_order();  // a fresh copy
            Ref flat = convert::into_pyarray(std::move(values));
            Ref shaped = convert::reshape_2d(flat.get(), self.n, self.dim);
            convert::clear_writeable(shaped.get());
            return shaped;
        },
        self.tree);
}

// The interpreter's entry points.

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return boundary([&]() -> PyObject* {
        auto a = bind<4>(NEW_DESCRIPTION, args, kwargs);
        const std::uint64_t leaf_size = arg_unsigned(a[1].get(), "leaf_size", 10);
        const std::string metric = arg_text(a[2].get(), "metric", "l2");
        const std::optional<std::int64_t> threads = arg_optional_signed(a[3].get(), "threads");
        return construct(type, a[0].get(), leaf_size, metric, threads);
    });
}

PyObject* method_query(PyObject* self, PyObject* args, PyObject* kwargs) {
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

PyObject* method_query_radius(PyObject* self, PyObject* args, PyObject* kwargs) {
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

PyObject* method_query_box(PyObject* self, PyObject* args, PyObject* kwargs) {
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

std::string debug_text(const std::string& utf8_text) {
    Ref text = own(PyUnicode_DecodeUTF8(utf8_text.data(),
                                        static_cast<Py_ssize_t>(utf8_text.size()), "strict"));
    std::string out = "\"";
    const Py_ssize_t len = PyUnicode_GetLength(text.get());
    for (Py_ssize_t i = 0; i < len; ++i) {
        const Py_UCS4 c = PyUnicode_ReadChar(text.get(), i);
        switch (c) {
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\0': out += "\\0"; continue;
            case '\\': out += "\\\\"; continue;
            case '"': out += "\\\""; continue;
            default: break;
        }
        Ref ch = own(PyUnicode_FromOrdinal(static_cast<int>(c)));
        Ref printable = own(PyObject_CallMethod(ch.get(), "isprintable", nullptr));
        if (printable.get() == Py_True) {
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(ch.get(), &size);
            if (utf8 == nullptr) throw_python_error();
            out.append(utf8, static_cast<std::size_t>(size));
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            out += buf;
        }
    }
    return out + "\"";
}

std::string lower_text(const std::string& utf8_text) {
    Ref text = own(PyUnicode_DecodeUTF8(utf8_text.data(),
                                        static_cast<Py_ssize_t>(utf8_text.size()), "strict"));
    Ref lowered = own(PyObject_CallMethod(text.get(), "lower", nullptr));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(lowered.get(), &size);
    if (utf8 == nullptr) throw_python_error();
    return std::string(utf8, static_cast<std::size_t>(size));
}

void check_workers(std::int64_t workers) {
    if (workers == 0 || workers < -1)
        raise(PyExc_ValueError,
              "workers must be -1 or >= 1 (got " + std::to_string(workers) + ")");
}

void check_row_length(const char* what, std::uint64_t cols, std::size_t dim) {
    if (cols != dim)
        raise(PyExc_ValueError, std::string(what) + " has dim " + std::to_string(cols) +
                                    ", tree has dim " + std::to_string(dim));
}

void check_slot_bytes(std::uint64_t m, std::uint64_t k, std::size_t element_size) {
    std::uint64_t slots = 0, bytes = 0;
    if (__builtin_mul_overflow(m, k, &slots) || __builtin_mul_overflow(slots, element_size, &bytes) ||
        bytes > static_cast<std::uint64_t>(PTRDIFF_MAX))
        panic("capacity overflow");
}

namespace static_tree {
namespace {

template <class T, class D, class M>
KdTree<T, D, M> build_one(std::size_t dim, std::vector<T>&& values, std::size_t leaf_size,
                          BuildParallelism mode) {
    KdTreeBuilder<T, D> builder = [&] {
        if constexpr (is_const_dim<D>::value)
            return KdTreeBuilder<T, D>(OwnedRows<T>::make(std::move(values), dim));
        else
            return KdTreeBuilder<T, D>(OwnedRows<T>::make(std::move(values), dim), DynDim{dim});
    }();
    builder.leaf_max_size(leaf_size);
    builder.parallelism(mode);
    return builder.template build<M>();
}

template <class T>
StaticTree build(const std::string& metric, std::size_t dim, std::vector<T>&& values,
                 std::size_t leaf_size, BuildParallelism mode) {
    if (metric == "l2") {
        if (dim == 2) return build_one<T, ConstDim<2>, L2>(dim, std::move(values), leaf_size, mode);
        if (dim == 3) return build_one<T, ConstDim<3>, L2>(dim, std::move(values), leaf_size, mode);
        return build_one<T, DynDim, L2>(dim, std::move(values), leaf_size, mode);
    }
    if (metric == "l1") return build_one<T, DynDim, L1>(dim, std::move(values), leaf_size, mode);
    if (metric == "l2_simple")
        return build_one<T, DynDim, L2Simple>(dim, std::move(values), leaf_size, mode);
    if (metric == "l2_fma")
        return build_one<T, DynDim, L2Fma>(dim, std::move(values), leaf_size, mode);
    panic("internal error: entered unreachable code: parse_metric validated");
}

}  // namespace

StaticTree build_f32(const std::string& metric, std::size_t dim, std::vector<float>&& values,
                     std::size_t leaf_size, BuildParallelism mode) {
    return build<float>(metric, dim, std::move(values), leaf_size, mode);
}

StaticTree build_f64(const std::string& metric, std::size_t dim, std::vector<double>&& values,
                     std::size_t leaf_size, BuildParallelism mode) {
    return build<double>(metric, dim, std::move(values), leaf_size, mode);
}

}  // namespace static_tree

Ref static_tree_class() { return class_object(class_cache, spec); }

}  // namespace quorbelin::py
