// Argument matching with CPython's own wording, and the value conversions of the module.
#include "python/args.hpp"

#include <vector>

#include "python/array_exchange.hpp"
#include "python/mesh_type.hpp"

namespace corvane::py {
namespace {

// RAII owner of a new reference.
struct Ref {
    // May hold null when the call that made the reference failed; Py_XDECREF in the destructor
    // accepts null.
    PyObject* p = nullptr;
    explicit Ref(PyObject* o) : p(o) {}
    ~Ref() { Py_XDECREF(p); }
    // Copying is deleted so that one reference is never released twice.
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
};

// Reads __name__ from the object's type and falls back to "object" if the lookup or the encoding
// fails.
std::string type_name(PyObject* o) {
    Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
    std::string out = "object";
    if (name.p != nullptr) {
        Ref utf8(PyUnicode_AsUTF8String(name.p));
        if (utf8.p != nullptr) out = PyBytes_AsString(utf8.p);
    }
    // Any error from the lookups is cleared, so the caller can raise its own TypeError instead.
    PyErr_Clear();
    return out;
}

// Always returns false, so callers can write return fail_type(...) in one line.
bool fail_type(const char* name, const std::string& reason) {
    PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, reason.c_str());
    return false;
}

// Prefixes a pending TypeError with the argument's name; other exceptions (OverflowError) pass
// through unchanged.
bool wrap_type_error(const char* name) {
    // When the pending error is not a TypeError, it stays raised and false is returned.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyObject *type, *value, *tb;
    // PyErr_Fetch hands over the three references, which is why each one is released below.
    PyErr_Fetch(&type, &value, &tb);
    std::string reason = "invalid value";
    if (value != nullptr) {
        Ref text(PyObject_Str(value));
        if (text.p != nullptr) {
            Ref utf8(PyUnicode_AsUTF8String(text.p));
            if (utf8.p != nullptr) reason = PyBytes_AsString(utf8.p);
        }
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    PyErr_Clear();
    return fail_type(name, reason);
}

// Two names give 'a' and 'b'; three give 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

}  // namespace

// Fills one slot per name in out, leaving null for arguments that were not given; the slots hold
// borrowed references from the tuple and dict, so nothing here needs releasing.
bool match_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
    const std::vector<const char*> names(sig.names);
    const std::size_t n = names.size();
    for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;

    const Py_ssize_t given = args != nullptr ? PyTuple_Size(args) : 0;
    // PyTuple_Size returns -1 with an error set when args is not a tuple.
    if (given < 0) return false;
    if (static_cast<std::size_t>(given) > sig.max_positional) {
        // With required 1, max_positional 3 and 4 given, the message reads "takes from 1 to 3
        // positional arguments but 4 were given"; when the two bounds are equal, the shorter form
        // is used.
        std::size_t min_positional = std::min(sig.required, sig.max_positional);
        const char* verb = given == 1 ? "was" : "were";
        if (min_positional == sig.max_positional) {
            PyErr_Format(PyExc_TypeError, "%s takes %zu positional argument%s but %zd %s given", sig.display_name,
                         sig.max_positional, sig.max_positional == 1 ? "" : "s", given, verb);
        } else {
            PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                         sig.display_name, min_positional, sig.max_positional, given, verb);
        }
        return false;
    }
    for (Py_ssize_t i = 0; i < given; ++i) out[i] = PyTuple_GetItem(args, i);

    if (kwargs != nullptr) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            std::size_t match = n;
            // A key that is not a str leaves match at n and is reported as unexpected; %S formats
            // the key through str().
            if (PyUnicode_Check(key)) {
                for (std::size_t i = 0; i < n; ++i) {
                    if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
                        match = i;
                        break;
                    }
                }
            }
            if (match == n) {
                PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", sig.display_name, key);
                return false;
            }
            // Catches a keyword that repeats a parameter already filled, whether by position or,
            // as in f(1, a=2) with a as the first parameter, by the earlier match.
            if (out[match] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.display_name,
                             names[match]);
                return false;
            }
            out[match] = value;
        }
    }

    std::vector<const char*> missing;
    // The required parameters are the first sig.required names.
    for (std::size_t i = 0; i < sig.required; ++i) {
        if (out[i] == nullptr) missing.push_back(names[i]);
    }
    if (!missing.empty()) {
        // Every required parameter of this module may be given by position.
        PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", sig.display_name,
                     missing.size(), missing.size() == 1 ? "argument" : "arguments", quoted_list(missing).c_str());
        return false;
    }
    return true;
}

bool convert_string(PyObject* value, const char* name, std::string& out) {
    if (!PyUnicode_Check(value)) return fail_type(name, "expected str, got " + type_name(value));
    Ref utf8(PyUnicode_AsUTF8String(value));
    // Encoding can fail, for example on a lone surrogate; that error is left pending.
    if (utf8.p == nullptr) return false;
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(utf8.p, &data, &size) < 0) return false;
    // The size is taken from the bytes object, so embedded NUL characters are kept.
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

bool convert_optional_string(PyObject* value, const char* name, std::optional<std::string>& out) {
    out.reset();
    // An argument that is absent or None leaves out empty and counts as success.
    if (value == nullptr || value == Py_None) return true;
    std::string s;
    if (!convert_string(value, name, s)) return false;
    out = std::move(s);
    return true;
}

bool convert_count(PyObject* value, const char* name, std::uint64_t& out) {
    // PyNumber_Index accepts int and objects with __index__; a float is rejected with a TypeError
    // that gets the argument's name.
    Ref index(PyNumber_Index(value));
    if (index.p == nullptr) return wrap_type_error(name);
    unsigned long long v = PyLong_AsUnsignedLongLong(index.p);
    // -1 is also the largest unsigned value, so only a pending error marks failure; a negative or
    // too-large int raises OverflowError, which passes through unwrapped.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return wrap_type_error(name);
    out = v;
    return true;
}

bool convert_optional_count(PyObject* value, const char* name, std::optional<std::uint64_t>& out) {
    out.reset();
    if (value == nullptr || value == Py_None) return true;
    std::uint64_t v = 0;
    if (!convert_count(value, name, v)) return false;
    out = v;
    return true;
}

bool convert_real(PyObject* value, const char* name, double& out) {
    double v = PyFloat_AsDouble(value);
    // As with counts, -1.0 is a valid result, so only PyErr_Occurred tells a failure apart.
    if (v == -1.0 && PyErr_Occurred()) return wrap_type_error(name);
    out = v;
    return true;
}

bool convert_flag(PyObject* value, const char* name, bool& out) {
    // Only the True and False singletons are taken directly, so plain ints such as 0 or 1 reach
    // numpy_bool_value and, if it does not accept them, the TypeError.
    if (value == Py_True || value == Py_False) {
        out = value == Py_True;
        return true;
    }
    if (numpy_bool_value(value, out)) return true;
    return fail_type(name, "expected bool, got " + type_name(value));
}

bool convert_mesh(PyObject* value, const char* name, const Mesh*& out) {
    // out is set to the address returned by mesh_of; value is not given an extra reference here.
    if (!is_mesh(value)) return fail_type(name, "expected Mesh, got " + type_name(value));
    out = &mesh_of(value);
    return true;
}

}  // namespace corvane::py
