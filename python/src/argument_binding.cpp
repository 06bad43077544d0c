/*
 * Binds a Python call's positional tuple and keyword dictionary to one slot per declared
 * parameter, raising TypeError in the interpreter's wording when the call is malformed. `bind`
 * fills the leading slots from the tuple and then matches each keyword against the parameter
 * names. Positional-only names passed as keywords are collected and reported together after the
 * keyword loop. Any required parameter still empty is reported last. `join_quoted_names` formats
 * the name lists these messages quote.
 */
#include "argument_binding.hpp"

#include <string>
#include <vector>

namespace quorbelin::py {
namespace {

std::string qualified_name(const FunctionDescription& d) {
    return std::string(d.class_name) + "." + d.method_name + "()";
}

[[noreturn]] void raise_type_error(const std::string& message) { raise(PyExc_TypeError, message); }

}  // namespace

// Two names are joined by a bare " and ". Three or more take commas, with ", and " before the
// last, so {a, b, c} gives 'a', 'b', and 'c'. A single name is only quoted.
std::string join_quoted_names(std::span<const char* const> names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2)
                out += " and ";
            else if (i + 1 == names.size())
                out += ", and ";
            else
                out += ", ";
        }
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

void bind(const FunctionDescription& d, PyObject* args, PyObject* kwargs, std::span<Ref> slots) {
    const std::size_t p = d.parameters.size();
    if (slots.size() != p)
        panic_assert_eq("binding slots must match the parameters", std::to_string(slots.size()),
                        std::to_string(p));

    const Py_ssize_t given = PyTuple_Size(args);
    if (given < 0) throw_python_error();
    const auto n = static_cast<std::size_t>(given);
    // Too many positional arguments. When every parameter is required the text reads "takes 2";
    // otherwise it names the range. For example, p=3, required=1 and n=4 gives "takes from 1 to 3
    // positional arguments but 4 were given".
    if (n > p) {
        const char* verb = n == 1 ? "was" : "were";
        if (d.required == p)
            raise_type_error(qualified_name(d) + " takes " + std::to_string(p) +
                             " positional arguments but " + std::to_string(n) + " " + verb +
                             " given");
        raise_type_error(qualified_name(d) + " takes from " + std::to_string(d.required) + " to " +
                         std::to_string(p) + " positional arguments but " + std::to_string(n) +
                         " " + verb + " given");
    }
    // Positional arguments fill the leading slots in order; the check above guarantees n <= p.
    for (std::size_t i = 0; i < n; ++i)
        slots[i] = Ref::borrow(PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)));

    if (kwargs != nullptr) {
        std::vector<const char*> positional_only_by_keyword;
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            std::size_t index = 0;
            while (index < p && !same_name(key, d.parameters[index])) ++index;
            if (index == p) {
                PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'",
                             qualified_name(d).c_str(), key);
                throw PythonError{};
            }
            // Such a keyword neither fills its slot nor counts as a duplicate. It is only
            // collected, so that a single message can name every offender.
            if (index < d.positional_only) {
                positional_only_by_keyword.push_back(d.parameters[index]);
                continue;
            }
            // A slot that is already filled, by a positional argument or an earlier keyword, means
            // the argument was given twice.
            if (slots[index])
                raise_type_error(qualified_name(d) + " got multiple values for argument '" +
                                 d.parameters[index] + "'");
            slots[index] = Ref::borrow(value);
        }
        if (!positional_only_by_keyword.empty())
            raise_type_error(qualified_name(d) +
                             " got some positional-only arguments passed as keyword arguments: " +
                             join_quoted_names(positional_only_by_keyword));
    }

    // Only the first `required` parameters are checked, so optional slots may stay empty.
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < d.required; ++i)
        if (!slots[i]) missing.push_back(d.parameters[i]);
    if (!missing.empty())
        raise_type_error(qualified_name(d) + " missing " + std::to_string(missing.size()) +
                         " required positional " +
                         (missing.size() == 1 ? "argument" : "arguments") + ": " +
                         join_quoted_names(missing));
}

}  // namespace quorbelin::py
