#pragma once
// Helpers shared by the lite-variant suites: bytes of a reader, a writer's
// output as a reader, and the older (absolute-offset) form made from a buffer.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tov/legacy/CZxLiteVariantR.h"
#include "tov/legacy/CZxLiteVariantW.h"

namespace LiteVariantTest {

using Bytes = std::vector<unsigned char>;

inline Bytes bytesOf(const TovLegacy::CZxByteArray& a) {
    const auto* p = static_cast<const unsigned char*>(a.GetData());
    return p ? Bytes(p, p + a.GetSize()) : Bytes{};
}

inline void load(TovLegacy::CZxLiteVariantR& r, const Bytes& b) {
    r.Clear();
    if (!b.empty()) r.SetData(b.data(), b.size());
}

inline Bytes finalize(TovLegacy::CZxLiteVariantW& w, int mode = 0) {
    TovLegacy::CZxLiteVariantR r;
    w.Finalize(r, mode);
    return bytesOf(r);
}

inline uint64_t get64(const Bytes& b, size_t at) {
    uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}
inline void put64(Bytes& b, size_t at, uint64_t v) {
    std::memcpy(b.data() + at, &v, 8);
}
inline uint32_t get32(const Bytes& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

// Rewrites the type-11 level at pos (and every level inside it) into the older
// form: type 10, size field = absolute offset of the table, absolute entries.
inline void toOldForm(Bytes& b, size_t pos) {
    const size_t value = pos + 2 + 2 * size_t{b[pos + 1]};
    const uint32_t count = get32(b, value);
    const uint64_t z = get64(b, value + 4);
    const size_t table = pos + z;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t child = pos + get64(b, table + 8 * i);
        if (b[child] == 11) toOldForm(b, child);
        put64(b, table + 8 * i, child);
    }
    put64(b, value + 4, table);
    b[pos] = 10;
}

}  // namespace LiteVariantTest
