// Replaces the global operator new of the test binary with one that counts, per thread, while a
// CountAllocations is alive.
#include "allocation_counter.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local int g_counting = 0;
thread_local std::size_t g_total = 0;
thread_local std::size_t g_largest = 0;

void* counted(std::size_t n) {
    if (g_counting > 0) {
        g_total += n;
        if (n > g_largest) g_largest = n;
    }
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace corvane::test {

CountAllocations::CountAllocations() {
    ++g_counting;
    g_total = 0;
    g_largest = 0;
}
CountAllocations::~CountAllocations() { --g_counting; }
std::size_t CountAllocations::total() const { return g_total; }
std::size_t CountAllocations::largest() const { return g_largest; }

}  // namespace corvane::test
