// Out-of-line throw keeps the hot paths that use CORVANE_CHECK small.
#include "core/fault.hpp"

namespace corvane {

void raise_fault(const std::string& what) { throw InternalFault(what); }

}  // namespace corvane
