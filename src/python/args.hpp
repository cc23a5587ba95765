// Argument matching and value conversion shared by every function and method of the module. The
// messages follow CPython's own wording for missing, surplus, unknown and duplicate arguments.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "core/mesh.hpp"
#include "python/python.hpp"

namespace corvane::py {

// A function's signature: its display name ("load()", "Mesh.from_numpy()"), its parameter names in
// order, how many may be given by position and how many (leading) are required.
struct Signature {
    const char* display_name;
    std::initializer_list<const char*> names;
    std::size_t max_positional;
    std::size_t required;
};

// Matches positional and keyword arguments to the signature. On success out[i] holds a borrowed
// reference to the value of names[i] or nullptr when it was not given. On failure a TypeError is
// set and false returned.
bool match_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// Conversions of one argument value; `name` is the parameter name used in "argument '{}': {}".
// Each returns false with the Python exception set.
bool convert_string(PyObject* value, const char* name, std::string& out);
bool convert_optional_string(PyObject* value, const char* name, std::optional<std::string>& out);
bool convert_count(PyObject* value, const char* name, std::uint64_t& out);
bool convert_optional_count(PyObject* value, const char* name, std::optional<std::uint64_t>& out);
bool convert_real(PyObject* value, const char* name, double& out);
bool convert_flag(PyObject* value, const char* name, bool& out);
bool convert_mesh(PyObject* value, const char* name, const Mesh*& out);

}  // namespace corvane::py
