// InternalFault: a broken internal assumption (an index out of range, a failed write to standard
// error). It is never a domain error; only the Python layer catches it.
#pragma once

#include <stdexcept>
#include <string>

namespace corvane {

class InternalFault : public std::runtime_error {
public:
    explicit InternalFault(const std::string& what) : std::runtime_error(what) {}
};

[[noreturn]] void raise_fault(const std::string& what);

}  // namespace corvane

#define CORVANE_CHECK(cond, what)                \
    do {                                         \
        if (!(cond)) ::corvane::raise_fault(what); \
    } while (0)
