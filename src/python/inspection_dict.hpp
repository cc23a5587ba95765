// The dictionary of an inspection as inspect() returns it; also the summary that the batch's
// file run hands back beside its result.
#pragma once

#include <optional>

#include "core/validity/inspect.hpp"
#include "python/python.hpp"

namespace corvane::py {

// A new dict with the inspection's keys (and the comparison's, when given); nullptr with the
// Python exception set when building it fails.
PyObject* inspection_dict(const MeshInspection& m, const std::optional<ReferenceComparison>& r);

}  // namespace corvane::py
