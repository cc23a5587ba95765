// libFuzzer harnesses of the USD readers on arbitrary bytes, one per CORVANE_FUZZ_USD value:
// 1 read_usda, 2 read_usdc, 3 the crate's integer layers (decompress_container and
// read_compressed_ints, with the claimed sizes taken from the input's first bytes).
#include <cstdlib>
#include <cstring>
#include <span>

#include "io/usd/crate_reader.hpp"
#include "io/usd/int_coding.hpp"
#include "io/usd/usda.hpp"

namespace {

[[maybe_unused]] void check(const corvane::Result<corvane::io::LoadedMesh, corvane::io::MeshIoError>& r) {
    if (r && (r->corner_uvs || r->corner_normals)) std::abort();  // the USD readers give none
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::io;
    const std::span<const unsigned char> bytes(data, size);
#if CORVANE_FUZZ_USD == 1
    check(read_usda_bytes(bytes));
#elif CORVANE_FUZZ_USD == 2
    check(read_usdc_bytes(bytes));
#else
    // First byte: which layer; next four: the claimed element count or decompressed size.
    if (size < 5) return 0;
    std::uint32_t claimed;
    std::memcpy(&claimed, data + 1, 4);
    const auto rest = bytes.subspan(5);
    if (data[0] % 2 == 0) {
        auto out = crate::decompress_container(rest, claimed);
        if (out && out->size() > claimed) std::abort();
    } else {
        crate::ByteCursor cursor(rest, 0);
        auto ints = crate::read_compressed_ints(cursor, claimed % 65536);
        if (ints && ints->size() != claimed % 65536) std::abort();
    }
#endif
    return 0;
}
