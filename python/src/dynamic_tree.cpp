/*
 * Defines the Python class DynamicKDTree. Its entry points bind their arguments against a
 * FunctionDescription, convert them to C++ scalars and pass them to plain method bodies that work
 * on the DynamicKDTreeFields of the instance. tp_new validates the configuration and builds the
 * DynTree alternative for the chosen metric and element type. add_points and remove_point hold an
 * exclusive borrow of the instance while they change the forest, and the getters go through
 * shared_property. The type object is built from spec on first request and cached in class_cache.
 * The capacity check and MemoryError helpers at the end are exported for the forest operations.
 */
#include "dynamic_tree.hpp"

#include <optional>
#include <string>

#include "argument_binding.hpp"
#include "convert.hpp"
#include "docstrings.hpp"
#include "dynamic.hpp"
#include "queries.hpp"
#include "scalar_conversion.hpp"
#include "shared_methods.hpp"
#include "tree_ops.hpp"

namespace quorbelin::py {
namespace {

// The order here is the binding order: tp_new reads a[0] as dim through a[4] as capacity, so
// reordering this list means reindexing tp_new.
constexpr const char* NEW_PARAMETERS[] = {"dim", "dtype", "leaf_size", "metric", "capacity"};
constexpr const char* ADD_POINTS_PARAMETERS[] = {"points"};
constexpr const char* REMOVE_POINT_PARAMETERS[] = {"idx"};

// These names appear in binding errors through qualified_name, e.g. "DynamicKDTree.__new__()
// missing 1 required positional argument: 'dim'".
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

PyObject* construct(PyTypeObject* type, std::uint64_t dim, const std::string& dtype,
                    std::uint64_t leaf_size, const std::string& metric,
                    std::optional<std::uint64_t> capacity) {
    // These checks run before any forest exists, so a bad configuration allocates nothing.
    if (dim == 0) raise(PyExc_ValueError, "dim must be >= 1");
    if (leaf_size == 0) raise(PyExc_ValueError, "leaf_size must be >= 1");
    // A capacity of None is allowed and means no capacity limit. Only an explicit 0 is refused.
    if (capacity && *capacity == 0) raise(PyExc_ValueError, "capacity must be >= 1");
    // The metric must be one that DynTree has an alternative for, so make_tree can always find a
    // type for it.
    const MetricKind kind = parse_metric(metric, offered_metrics<DynTree>);
    // The lambda takes the concrete forest type as its template parameter and wraps the built
    // forest in the DynTree variant.
    const auto make = [&]<class Tree>() -> DynTree {
        return ForestOps<Tree>::make(dim, leaf_size, capacity);
    };
    // Any dtype that parse_dtype_is_f64 does not accept as f64 gives float elements, e.g. the
    // default "float32".
    DynTree tree = parse_dtype_is_f64(dtype) ? make_tree<DynTree, double>(kind, dim, make)
                                             : make_tree<DynTree, float>(kind, dim, make);
    // capacity and leaf_size are kept beside the forest because the getters report them. Metric,
    // dtype and dim come from the forest's type.
    return new_instance(type, DynamicKDTreeFields{capacity, std::move(tree), leaf_size});
}

// Any array-like is first turned into an ndarray, so NumPy's own conversion errors reach the
// caller unchanged before the forest is touched.
PyObject* add_points(DynamicKDTreeFields& self, PyObject* points) {
    Ref array = convert::to_ndarray(points);
    return std::visit(
        [&]<class Tree>(Tree& forest) {
            // The capacity goes along with the points so the append can be refused before anything
            // changes.
            return ForestOps<Tree>::add_points(forest, array.get(), self.capacity);
        },
        self.tree);
}

// Returns False when idx was never added or is already removed. Either way the forest is left as
// it was.
PyObject* remove_point(DynamicKDTreeFields& self, std::uint64_t idx) {
    const bool removed =
        std::visit([&](auto& forest) { return forest.remove_point(idx); }, self.tree);
    // Ref::borrow(...).release() hands the caller its own reference to the bool singleton, as a
    // method result must be a new reference.
    return Ref::borrow(removed ? Py_True : Py_False).release();
}

// Shared by the three counters: count runs on whichever forest alternative is held, and its size_t
// result becomes a Python int.
template <class Count>
Ref forest_count(const DynamicKDTreeFields& self, Count&& count) {
    const std::size_t n = std::visit([&](const auto& forest) { return count(forest); }, self.tree);
    return own(PyLong_FromSize_t(n));
}

// Counts every row ever added, removed ones included. By the docstrings below, this equals
// n_active plus removed_len.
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
    // Arguments are converted in parameter order, so the first bad one is reported, with a "while
    // processing" note naming it. Absent optional arguments take the defaults written here.
    return boundary([&]() -> PyObject* {
        auto a = bind<5>(NEW_DESCRIPTION, args, kwargs);
        // dim has no default, so this converts the bound object directly. A negative dim fails
        // here with OverflowError.
        const std::uint64_t dim = to_unsigned(a[0].get(), "dim");
        const std::string dtype = arg_text(a[1].get(), "dtype", "float32");
        const std::uint64_t leaf_size = arg_unsigned(a[2].get(), "leaf_size", 10);
        const std::string metric = arg_text(a[3].get(), "metric", "l2");
        // An absent or None capacity gives an empty optional, meaning no limit.
        const std::optional<std::uint64_t> capacity =
            arg_optional_unsigned(a[4].get(), "capacity");
        return construct(type, dim, dtype, leaf_size, metric, capacity);
    });
}

PyObject* method_add_points(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return boundary([&]() -> PyObject* {
        auto a = bind<1>(ADD_POINTS_DESCRIPTION, args, kwargs);
        auto& object = instance<DynamicKDTreeFields>(self);
        // The exclusive borrow lasts for the whole append. If it raises a BorrowError, that error
        // reaches Python as RuntimeError.
        BorrowExclusive borrow(object.borrow);
        return add_points(object.fields, a[0].get());
    });
}

PyObject* method_remove_point(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return boundary([&]() -> PyObject* {
        auto a = bind<1>(REMOVE_POINT_DESCRIPTION, args, kwargs);
        auto& object = instance<DynamicKDTreeFields>(self);
        BorrowExclusive borrow(object.borrow);
        // idx is converted while the borrow is held. A negative or non-integer idx raises there,
        // noted with 'idx', and no removal happens.
        const std::uint64_t idx = to_unsigned(a[0].get(), "idx");
        return remove_point(object.fields, idx);
    });
}

using Fields = DynamicKDTreeFields;

PyObject* get_capacity(PyObject* self, void*) noexcept {
    return shared_property<Fields>(self, [](const Fields& f) {
        // Reports None when the tree was built without a capacity, otherwise the capacity as an
        // int.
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

// The first line plus the "--" separator is the constructor's text signature.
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

// query and query_radius are shared templates instantiated with this class's fields and
// descriptions. The all-null entry ends the table.
PyMethodDef methods[] = {
    method_entry("add_points", method_add_points, ADD_POINTS_DOC),
    method_entry("remove_point", method_remove_point, REMOVE_POINT_DOC),
    method_entry("query", method_query<DynamicKDTreeFields, QUERY_DESCRIPTION>, QUERY_DOC),
    method_entry("query_radius", method_query_radius<DynamicKDTreeFields, QUERY_RADIUS_DESCRIPTION>,
                 QUERY_RADIUS_DOC),
    {nullptr, nullptr, 0, nullptr},
};

// Every property has a null setter, so assigning to one raises AttributeError.
PyGetSetDef properties[] = {
    {"dim", get_dim<DynamicKDTreeFields>, nullptr, nullptr, nullptr},
    {"dtype", get_dtype<DynamicKDTreeFields>, nullptr, nullptr, nullptr},
    {"leaf_size", get_leaf_size<DynamicKDTreeFields>, nullptr, nullptr, nullptr},
    {"metric", get_metric<DynamicKDTreeFields>, nullptr, nullptr, nullptr},
    {"capacity", get_capacity, nullptr, nullptr, nullptr},
    {"n_active", get_n_active, nullptr, N_ACTIVE_DOC, nullptr},
    {"n_total", get_n_total, nullptr, N_TOTAL_DOC, nullptr},
    {"removed_len", get_removed_len, nullptr, REMOVED_LEN_DOC, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// tp_dealloc is the one that destroys DynamicKDTreeFields, forest included.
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

// Holds the created type object for the rest of the process. class_object fills it on the first
// call.
PyObject* class_cache = nullptr;

}  // namespace

Ref dynamic_tree_class() { return class_object(class_cache, spec); }

// Written as start > capacity - m, after m > capacity is ruled out, so neither expression can
// wrap. Example: capacity 10, start 8, m 3 gives 8 > 7, so the check raises. With start 7 the
// three rows fit exactly.
void check_forest_room(std::uint64_t start, std::uint64_t m, std::optional<std::uint64_t> capacity) {
    // An empty batch never hits the capacity limit.
    if (m > 0 && capacity && (m > *capacity || start > *capacity - m))
        raise(PyExc_ValueError, "add_points: adding " + std::to_string(m) + " point(s) to " +
                                    std::to_string(start) + " would exceed capacity " +
                                    std::to_string(*capacity));
    // Without a capacity the forest's slots run out long before this limit.
    if (capacity)
        if (const auto refusal = quorbelin::detail::row_limit_refusal(start, m))
            raise(PyExc_ValueError, *refusal);
}

// The byte count in the message is capacity * dim * value_size. Example: capacity 1000, dim 3,
// float (4 bytes) gives "(12000 bytes)".
void raise_capacity_not_allocated(std::uint64_t capacity, std::size_t dim, std::size_t value_size) {
    // The forest refuses a capacity whose bytes overflow before it allocates.
    raise(PyExc_MemoryError, "cannot allocate rows for a capacity of " + std::to_string(capacity) +
                                 " points (" + std::to_string(capacity * dim * value_size) +
                                 " bytes)");
}

// Only the count of points is reported, not their size in bytes.
void raise_append_not_allocated(std::uint64_t m) {
    raise(PyExc_MemoryError, "cannot allocate rows and sub-trees for " + std::to_string(m) +
                                 " more points (the forest is unchanged)");
}

}  // namespace quorbelin::py
