// The split and collapse passes shared by the isotropic and the adaptive loop. A pass gathers its
// candidates from a fresh EdgeMap in the map's order, sorts them by length (stable, IEEE total
// order) and edits them one by one, skipping every candidate with an endpoint in the TouchedSet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/remesh/work_mesh.hpp"

namespace corvane {

// Length threshold of one edge for the current pass.
using EdgeThreshold = std::function<double(std::uint32_t a, std::uint32_t b)>;

// One split pass: every edge longer than its threshold, longest first. Returns the splits made.
std::size_t split_pass(WorkMesh& mesh, TouchedSet& touched, const EdgeThreshold& high);
// Split passes until one splits nothing. With `prepare`, it runs before each pass and may change
// the thresholds; without, the thresholds are fixed and each pass's candidates follow from the
// previous pass's instead of a scan of the mesh.
std::size_t split_phase(WorkMesh& mesh, TouchedSet& touched, const EdgeThreshold& high,
                        const std::function<void()>& prepare = {});

// One collapse pass: every edge shorter than its threshold, shortest first. Returns the collapses.
std::size_t collapse_pass(WorkMesh& mesh, TouchedSet& touched, const EdgeThreshold& low);

// Collapse or split passes until the live triangle count is within `tolerance` triangles of
// `target` (or no pass edits anything, at most `max_passes`): each collapse pass takes the
// shortest edges, as many as half the surplus, each split pass the longest, as many as half the
// shortfall (an interior edit changes the count by two). Adds the edits made to the counters.
void count_passes(WorkMesh& mesh, TouchedSet& touched, std::size_t target, std::size_t tolerance,
                  std::size_t max_passes, std::size_t& collapses, std::size_t& splits);

}  // namespace corvane
