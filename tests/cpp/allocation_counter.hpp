// Counts the bytes that operator new hands out on the current thread while a CountAllocations is
// alive, so tests can bound what a reader allocates for a given input.
#pragma once

#include <cstddef>

namespace corvane::test {

class CountAllocations {
public:
    CountAllocations();
    ~CountAllocations();
    CountAllocations(const CountAllocations&) = delete;
    CountAllocations& operator=(const CountAllocations&) = delete;

    // Total bytes requested since construction, and the largest single request.
    std::size_t total() const;
    std::size_t largest() const;
};

}  // namespace corvane::test
