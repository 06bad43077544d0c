#include "dynamic_tree.hpp"

#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "convert.hpp"
#include "module.hpp"
#include "static_tree.hpp"

namespace quorbelin::py {
namespace {

constexpr const char* NEW_PARAMETERS[] = {"dim", "dtype", "leaf_size", "metric", "capacity"};
constexpr const char* ADD_POINTS_PARAMETERS[] = {"points"};
constexpr const char* REMOVE_POINT_PARAMETERS[] = {"idx"};

constexpr FunctionDescription NEW_DESCRIPTION{"DynamicKDTree", "__new__", NEW_PARAMETERS, 1};
constexpr FunctionDescription ADD_POINTS_DESCRIPTION{"DynamicKDTree", "add_points",
                                                     ADD_POINTS_PARAMETERS, 1};
constexpr FunctionDescription REMOVE_POINT_DESCRIPTION{"DynamicKDTree", "remove_point",
                                                       REMOVE_POINT_PARAMETERS, 1};
constexpr FunctionDescription QUERY_DESCRIPTION{"DynamicKDTree", "query", QUERY_PARAMETERS, 1};
constexpr FunctionDescription QUERY_RADIUS_DESCRIPTION{"DynamicKDTree", "query_radius",
                                                       QUERY_RADIUS_PARAMETERS, 2};

// The method bodies: they run after binding, borrowing and scalar conversion,
// with the lock held, and return a new reference.

std::string parse_metric(const std::string& metric) {
    const std::string name = lower_text(metric);
    for (const char* known : {"l2_simple", "l2", "l1"})
        if (name == known) return name;
    raise(PyExc_ValueError, "metric must be one of \"l2\", \"l1\", \"l2_simple\" (got " +
                                debug_text(name) + ")");
}

const char* parse_dtype(const std::string& dtype) {
    if (dtype == "float32") return "float32";
    if (dtype == "float64") return "float64";
    raise(PyExc_ValueError,
          "dtype must be \"float32\" or \"float64\" (got " + debug_text(dtype) + ")");
}

PyObject* construct(PyTypeObject* type, std::uint64_t dim, const std::string& dtype,
                    std::uint64_t leaf_size, const std::string& metric,
                    std::optional<std::uint64_t> capacity) {
    if (dim == 0) raise(PyExc_ValueError, "dim must be >= 1");
    if (leaf_size == 0) raise(PyExc_ValueError, "leaf_size must be >= 1");
    if (capacity && *capacity == 0) raise(PyExc_ValueError, "capacity must be >= 1");
    std::string canonical = parse_metric(metric);
    const char* element = parse_dtype(dtype);
    DynTree tree = std::string_view(element) == "float32"
                       ? dynamic_tree::build_f32(canonical, dim, leaf_size, capacity)
                       : dynamic_tree::build_f64(canonical, dim, leaf_size, capacity);
    return new_instance(type, DynamicKDTreeFields{capacity, std::move(tree), std::move(canonical),
                                                  element, dim, leaf_size});
}

template <class Forest>
PyObject* do_add_points(Forest& forest, const DynamicKDTreeFields& self, PyObject* array) {
    using T = ElementOf<Forest>;
    const convert::Rows2d<T> rows = convert::as_rows_2d<T>(array);
    if (rows.cols != self.dim)
        raise(PyExc_ValueError, "points has dim " + std::to_string(rows.cols) + ", tree has dim " +
                                    std::to_string(self.dim));
    const std::size_t start = forest.n_total();
    const std::size_t m = rows.rows;
    if (m > 0 && self.capacity && (m > *self.capacity || start > *self.capacity - m))
        raise(PyExc_ValueError, "add_points: adding " + std::to_string(m) + " point(s) to " +
                                    std::to_string(start) + " would exceed capacity " +
                                    std::to_string(*self.capacity));
    // The result is made first, so that nothing can fail once the forest has changed.
    Ref a = own(PyLong_FromSize_t(start));
    Ref b = own(PyLong_FromSize_t(start + m));
    Ref result = own(PyTuple_Pack(2, a.get(), b.get()));
    forest.append(rows.data);
    return result.release();
}

PyObject* add_points(DynamicKDTreeFields& self, PyObject* points) {
    Ref array = convert::to_ndarray(points);
    return std::visit([&](auto& forest) { return do_add_points(forest, self, array.get()); },
                      self.tree);
}

PyObject* remove_point(DynamicKDTreeFields& self, std::uint64_t idx) {
    const bool removed =
        std::visit([&](auto& forest) { return forest.remove_point(idx); }, self.tree);
    return Ref::borrow(removed ? Py_True : Py_False).release();
}

PyObject* query(DynamicKDTreeFields& self, PyObject* x, std::uint64_t k, std::optional<double> r,
                double eps, std::int64_t workers) {
    // Removed rows still count: an unfilled slot reports every row ever added.
    return query_method(self.tree, x, k, r, eps, workers,
                        [](const auto& forest) { return forest.n_total(); });
}

PyObject* query_radius(DynamicKDTreeFields& self, PyObject* x, double r, bool sorted, double eps,
                       std::int64_t workers) {
    return query_radius_method(
        self.tree, x, r, eps, workers,
        [&](const auto& forest, auto q, auto& found, auto radius, float e) {
            using T = decltype(radius);
            found.clear();
            RadiusResultSet<T> rs(found, radius);
            forest.find_neighbors(rs, q, sorted, e);
        });
}

template <class Count>
Ref forest_count(const DynamicKDTreeFields& self, Count&& count) {
    const std::size_t n = std::visit([&](const auto& forest) { return count(forest); }, self.tree);
    return own(PyLong_FromSize_t(n));
}

Ref n_total(const DynamicKDTreeFields& self) {
    return forest_count(self, [](const auto& f) { return f.n_total(); });
}

Ref n_active(const DynamicKDTreeFields& self) {
    return forest_count(self, [](const auto& f) { return f.n_active(); });
}

Ref removed_len(const DynamicKDTreeFields& self) {
    return forest_count(self, [](const auto& f) { return f.removed_len(); });
}

// The interpreter's entry points.

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return boundary([&]() -> PyObject* {
        auto a = bind<5>(NEW_DESCRIPTION, args, kwargs);
        const std::uint64_t dim = to_unsigned(a[0].get(), "dim");
        const std::string dtype = arg_text(a[1].get(), "dtype", "float32");
        const std::uint64_t leaf_size = arg_unsigned(a[2].get(), "leaf_size", 10);
        const std::string metric = arg_text(a[3].get(), "metric", "l2");
        const std::optional<std::uint64_t> capacity =
            arg_optional_unsigned(a[4].get(), "capacity");
        return construct(type, dim, dtype, leaf_size, metric, capacity);
    });
}

PyObject* method_add_points(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return boundary([&]() -> PyObject* {
        auto a = bind<1>(ADD_POINTS_DESCRIPTION, args, kwargs);
        auto& object = instance<DynamicKDTreeFields>(self);
        BorrowExclusive borrow(object.borrow);
        return add_points(object.fields, a[0].get());
    });
}

PyObject* method_remove_point(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return boundary([&]() -> PyObject* {
        auto a = bind<1>(REMOVE_POINT_DESCRIPTION, args, kwargs);
        auto& object = instance<DynamicKDTreeFields>(self);
        BorrowExclusive borrow(object.borrow);
        const std::uint64_t idx = to_unsigned(a[0].get(), "idx");
        return remove_point(object.fields, idx);
    });
}

PyObject* method_query(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary([&]() -> PyObject* {
        auto a = bind<5>(QUERY_DESCRIPTION, args, kwargs);
        auto& object = instance<DynamicKDTreeFields>(self);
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
        auto& object = instance<DynamicKDTreeFields>(self);
        BorrowShared borrow(object.borrow);
        const double r = to_float(a[1].get(), "r");
        const bool sorted = arg_flag(a[2].get(), "sorted", true);
        const double eps = arg_float(a[3].get(), "eps", 0.0);
        const std::int64_t workers = arg_signed(a[4].get(), "workers", 1);
        return query_radius(object.fields, a[0].get(), r, sorted, eps, workers);
    });
}

using Fields = DynamicKDTreeFields;

PyObject* get_dim(PyObject* self, void*) noexcept {
    return shared_property<Fields>(
        self, [](const Fields& f) { return own(PyLong_FromUnsignedLongLong(f.dim)); });
}

PyObject* get_dtype(PyObject* self, void*) noexcept {
    return shared_property<Fields>(
        self, [](const Fields& f) { return own(PyUnicode_FromString(f.dtype)); });
}

PyObject* get_leaf_size(PyObject* self, void*) noexcept {
    return shared_property<Fields>(
        self, [](const Fields& f) { return own(PyLong_FromUnsignedLongLong(f.leaf_size)); });
}

PyObject* get_metric(PyObject* self, void*) noexcept {
    return shared_property<Fields>(self, [](const Fields& f) {
        return own(PyUnicode_FromStringAndSize(f.metric.data(),
                                               static_cast<Py_ssize_t>(f.metric.size())));
    });
}

PyObject* get_capacity(PyObject* self, void*) noexcept {
    return shared_property<Fields>(self, [](const Fields& f) {
        return f.capacity ? own(PyLong_FromUnsignedLongLong(*f.capacity)) : Ref::borrow(Py_None);
    });
}

PyObject* get_n_active(PyObject* self, void*) noexcept {
    return shared_property<Fields>(self, [](const Fields& f) { return n_active(f); });
}

PyObject* get_n_total(PyObject* self, void*) noexcept {
    return shared_property<Fields>(self, [](const Fields& f) { return n_total(f); });
}

PyObject* get_removed_len(PyObject* self, void*) noexcept {
    return shared_property<Fields>(self, [](const Fields& f) { return removed_len(f); });
}

constexpr char CLASS_DOC[] =
    "DynamicKDTree(dim, dtype=\"float32\", leaf_size=10, metric=\"l2\", capacity=None)\n--\n\n"
    "`quorbelin.DynamicKDTree(dim, dtype=\"float32\", leaf_size=10, metric=\"l2\", "
    "capacity=None)`.\n\n"
    "A growable/shrinkable kd-tree: points are appended via `add_points` and\n"
    "lazily tombstoned via `remove_point`. Distances (and `query(..., r=...)`)\n"
    "are SQUARED for `l2`/`l2_simple`, same convention as the static `KDTree`.";

constexpr char ADD_POINTS_DOC[] =
    "add_points($self, points)\n--\n\n"
    "Appends `points` (a `(d,)` single point or `(m, d)` batch) to the\n"
    "dataset and the forest, returning the newly-added HALF-OPEN index\n"
    "range `(start, end)` (`points[i]` landed at dataset index\n"
    "`start + i`). An empty `(0, d)` batch is a no-op returning\n"
    "`(n_total, n_total)`.";

constexpr char REMOVE_POINT_DOC[] =
    "remove_point($self, idx)\n--\n\n"
    "Lazily removes the point at dataset index `idx`. Returns `False`\n"
    "(no-op) if `idx` was never added or is already removed.";

constexpr char N_TOTAL_DOC[] =
    "Number of dataset rows ever added (including removed/tombstoned\n"
    "ones) -- the dataset's own length.";
constexpr char N_ACTIVE_DOC[] = "Number of currently-live (non-removed) points.";
constexpr char REMOVED_LEN_DOC[] = "Number of currently-removed (tombstoned) points.";

PyMethodDef methods[] = {
    method_entry("add_points", method_add_points, ADD_POINTS_DOC),
    method_entry("remove_point", method_remove_point, REMOVE_POINT_DOC),
    method_entry("query", method_query, QUERY_DOC),
    method_entry("query_radius", method_query_radius, QUERY_RADIUS_DOC),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef properties[] = {
    {"dim", get_dim, nullptr, nullptr, nullptr},
    {"dtype", get_dtype, nullptr, nullptr, nullptr},
    {"leaf_size", get_leaf_size, nullptr, nullptr, nullptr},
    {"metric", get_metric, nullptr, nullptr, nullptr},
    {"capacity", get_capacity, nullptr, nullptr, nullptr},
    {"n_active", get_n_active, nullptr, N_ACTIVE_DOC, nullptr},
    {"n_total", get_n_total, nullptr, N_TOTAL_DOC, nullptr},
    {"removed_len", get_removed_len, nullptr, REMOVED_LEN_DOC, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Fields>)},
    {Py_tp_doc, const_cast<char*>(CLASS_DOC)},
    {Py_tp_methods, methods},
    {Py_tp_getset, properties},
    {0, nullptr},
};

// Default flags only: no subclassing, no __dict__, no weak references, not
// tracked by the cyclic collector.
PyType_Spec spec = {"quorbelin.DynamicKDTree", sizeof(DynamicKDTreeObject), 0, Py_TPFLAGS_DEFAULT,
                    slots};

PyObject* class_cache = nullptr;

}  // namespace

namespace dynamic_tree {
namespace {

template <class T, class D, class M>
DynamicKdTree<T, D, M> build_one(std::size_t dim, std::size_t leaf_size,
                                 std::optional<std::uint64_t> capacity) {
    D kind{};
    if constexpr (!is_const_dim<D>::value) kind = DynDim{dim};
    DynamicKdTreeBuilder<T, D> builder(dim, kind);
    builder.leaf_max_size(leaf_size);
    if (capacity) builder.maximum_point_count(*capacity);
    return builder.template build<M>();
}

template <class T>
DynTree build(const std::string& metric, std::size_t dim, std::size_t leaf_size,
              std::optional<std::uint64_t> capacity) {
    if (metric == "l2") {
        if (dim == 2) return build_one<T, ConstDim<2>, L2>(dim, leaf_size, capacity);
        if (dim == 3) return build_one<T, ConstDim<3>, L2>(dim, leaf_size, capacity);
        return build_one<T, DynDim, L2>(dim, leaf_size, capacity);
    }
    if (metric == "l1") return build_one<T, DynDim, L1>(dim, leaf_size, capacity);
    if (metric == "l2_simple") return build_one<T, DynDim, L2Simple>(dim, leaf_size, capacity);
    panic("internal error: entered unreachable code: parse_metric only returns l2/l1/l2_simple");
}

}  // namespace

DynTree build_f32(const std::string& metric, std::size_t dim, std::size_t leaf_size,
                  std::optional<std::uint64_t> capacity) {
    return build<float>(metric, dim, leaf_size, capacity);
}

DynTree build_f64(const std::string& metric, std::size_t dim, std::size_t leaf_size,
                  std::optional<std::uint64_t> capacity) {
    return build<double>(metric, dim, leaf_size, capacity);
}

}  // namespace dynamic_tree

Ref dynamic_tree_class() { return class_object(class_cache, spec); }

}  // namespace quorbelin::py
