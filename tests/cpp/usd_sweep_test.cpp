// Truncated and byte-flipped USD files: every variant loads or fails with an error, and the
// memory a read holds at once stays within a small multiple of the file's size. The binary counts
// live heap bytes through its own operator new and delete.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "io/usd/crate_reader.hpp"
#include "io/usd/crate_writer.hpp"
#include "io/usd/usda.hpp"
#include "io_test_support.hpp"

namespace {

// Live and peak heap bytes; each block carries its size in a 16-byte header. Atomic: the
// readers' parallel loops, and the pool's own workers, allocate on other threads.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t size) {
    void* p = std::malloc(size + 16);
    if (p == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = size;
    const std::size_t live = g_live.fetch_add(size) + size;
    std::size_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return static_cast<char*>(p) + 16;
}

void counted_free(void* p) noexcept {
    if (p == nullptr) return;
    void* base = static_cast<char*>(p) - 16;
    g_live.fetch_sub(*static_cast<std::size_t*>(base));
    std::free(base);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace corvane::io {
namespace {

Mesh small_mesh() {
    // 24 triangles, so the index array is stored compressed.
    std::vector<Vec3> p;
    std::vector<Triangle> t;
    for (std::uint32_t i = 0; i < 26; ++i) p.push_back({0.5 * i, static_cast<double>(i % 3), -0.25 * i});
    for (std::uint32_t i = 0; i < 24; ++i) t.push_back({i, i + 1, i + 2});
    return Mesh(p, t);
}

// Reads every variant and returns the largest ratio of peak heap growth to file size.
template <class Read>
void sweep(const std::string& original, Read read) {
    std::size_t worst = 0;
    std::string worst_case;
    auto check = [&](const std::string& bytes) {
        const std::size_t before = g_live.load();
        g_peak.store(before);
        {
            auto r = read(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                         bytes.size()));
            if (!r.has_value()) {
                EXPECT_FALSE(message(r.error()).empty());
            }
        }
        const std::size_t peak = g_peak.load();
        const std::size_t grown = peak > before ? peak - before : 0;
        if (grown > worst) {
            worst = grown;
            worst_case = bytes;
        }
        // A small multiple of the file's size, plus a fixed allowance for small tables.
        EXPECT_LE(grown, 16 * bytes.size() + 16 * 1024) << "file of " << bytes.size() << " bytes";
    };
    for (std::size_t n = 0; n <= original.size(); ++n) check(original.substr(0, n));
    std::mt19937 rng(11);
    for (std::size_t i = 0; i < original.size(); ++i) {
        for (unsigned char mask : {0x01, 0x80, 0xFF}) {
            std::string flipped = original;
            flipped[i] = static_cast<char>(flipped[i] ^ mask);
            check(flipped);
        }
        std::string random = original;
        random[i] = static_cast<char>(rng());
        random[rng() % random.size()] = static_cast<char>(rng());
        check(random);
    }
    // Several bytes changed at once, and a truncation of the changed file.
    for (int k = 0; k < 2000; ++k) {
        std::string many = original;
        for (int j = 0; j < 4; ++j) many[rng() % many.size()] = static_cast<char>(rng());
        check(many);
        check(many.substr(0, rng() % many.size()));
    }
    std::printf("file of %zu bytes: largest heap growth %zu bytes\n", original.size(), worst);
}

TEST(UsdSweep, CrateFilesNeverCrashOrOverAllocate) {
    const CrateTables t = plan_usdc(small_mesh(), std::nullopt, std::nullopt);
    const CrateLayout l = lay_out_usdc(t);
    std::string file = l.bootstrap + t.values;
    for (const std::string& s : l.sections) file += s;
    file += l.toc;
    ASSERT_TRUE(
        read_usdc_bytes({reinterpret_cast<const unsigned char*>(file.data()), file.size()}).has_value());
    sweep(file, [](std::span<const unsigned char> b) { return read_usdc_bytes(b); });
}

TEST(UsdSweep, AsciiLayersNeverCrashOrOverAllocate) {
    test::TempDir dir;
    ASSERT_TRUE(write_usda(dir / "m.usda", small_mesh(), std::nullopt, std::nullopt).has_value());
    const std::string file = test::read_bytes(dir / "m.usda");
    sweep(file, [](std::span<const unsigned char> b) { return read_usda_bytes(b); });
}

}  // namespace
}  // namespace corvane::io
