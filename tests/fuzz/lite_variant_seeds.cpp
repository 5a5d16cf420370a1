// Writes seed inputs for fuzz_lite_variant into the folder named by the first
// argument: buffers made by the lite-variant writer (every value kind, nested
// and wide levels, long names, the compressed form) and the older level form.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "fuzz/SeedFolder.h"
#include "legacy/test_lite_variant_support.h"
#include "tov/legacy/CZxByteArray.h"
#include "tov/legacy/CZxLiteVariantR.h"
#include "tov/legacy/CZxLiteVariantW.h"

using LiteVariantTest::Bytes;
using TovLegacy::CZxLiteVariantW;

namespace {

// The C++ type of each argument tells the Set calls apart, so the suffixes on the literals matter.
// Record is still open when the writer goes to finalize.
void allKinds(CZxLiteVariantW& w) {
    w.LevelBegin(L"Record");
    w.Set(true, L"flag");
    w.Set(-3, L"i32");
    w.Set(7u, L"u32");
    w.Set(-9ll, L"i64");
    w.Set(11ull, L"u64");
    w.Set(0.25, L"dbl");
    w.Set(static_cast<void*>(nullptr), L"ptr");
    w.Set(L"text \U0001F600", L"txt");
    const unsigned char bytes[] = {1, 2, 3, 4, 5};
    w.Set(bytes, 5ull, L"bytes");
    w.LevelBegin(L"nested");
    w.Set(1, L"a");
    w.LevelBegin(nullptr);
    w.Set(L"", nullptr);
    // This closes the unnamed level and the next call closes nested, so b lands in Record.
    w.LevelEnd();
    w.LevelEnd();
    w.Set(2, L"b");
}

// Names run against the values: i = 0 writes m39 and i = 39 writes m0, so writing order is not
// name order.
void wide(CZxLiteVariantW& w) {
    w.LevelBegin(L"Wide");
    for (int i = 0; i < 40; ++i) w.Set(i, (L"m" + std::to_wstring(39 - i)).c_str());
}

void deep(CZxLiteVariantW& w) {
    for (int i = 0; i < 12; ++i) w.LevelBegin((L"d" + std::to_wstring(i)).c_str());
    w.Set(L"bottom", L"x");
}

// With a terminator, 254 characters take 255 units and 255 take 256, either side of the largest
// count one byte holds; the level's 300 is well past it.
void longNames(CZxLiteVariantW& w) {
    w.LevelBegin(std::wstring(300, L'n').c_str());
    w.Set(1, std::wstring(255, L'a').c_str());
    w.Set(2, std::wstring(254, L'b').c_str());
}

void topLevelValues(CZxLiteVariantW& w) {
    w.Set(1, L"a");
    w.Set(L"two", L"b");
}

}  // namespace

int main(int argc, char** argv) {
    FuzzSeeds::Folder folder(argc, argv);
    const std::vector<std::pair<const char*, std::function<void(CZxLiteVariantW&)>>> builders = {
        {"kinds", allKinds}, {"wide", wide}, {"deep", deep}, {"names", longNames}, {"top", topLevelValues}};
    for (const auto& [name, build] : builders) {
        // Each mode gets a fresh writer and its own run of build, so neither result depends on the
        // other.
        for (int mode : {0, 1}) {
            CZxLiteVariantW w;
            build(w);
            Bytes b = LiteVariantTest::finalize(w, mode);
            if (b.empty()) continue;  // compression did not pay
            folder.save(std::string(name) + (mode ? ".lv0z" : ".lv"), b);
            // toOldForm changes b in place, so the plain form has to be saved before this. The
            // first byte is compared with 11, one of the two types walkLevel enters as a level.
            if (mode == 0 && b[0] == 11) {
                LiteVariantTest::toOldForm(b, 0);
                folder.save(std::string(name) + ".lv31", b);
            }
        }
    }
    return 0;
}
