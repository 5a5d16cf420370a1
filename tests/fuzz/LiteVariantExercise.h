#pragma once
// Drives every reader operation over one buffer: the walk the metadata
// translation does (names, types, values, levels in writing order), lookups by
// name and path, extraction and append. Shared by the libFuzzer target and the
// replay test of hostile buffers; it returns the number of items visited so a
// caller can check that a walk ended.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "tov/legacy/CZxByteArray.h"
#include "tov/legacy/CZxLiteVariantR.h"
#include "tov/legacy/CZxLiteVariantW.h"
#include "tov/legacy/CZxString.h"

namespace LiteVariantExercise {

constexpr int kMaxDepth = 64;  // the walk's own limit; the reader needs none

inline void visitValue(TovLegacy::CZxLiteVariantR& r) {
    uint64_t sink = 0;
    sink += r.GetCurrentValue(false);
    sink += static_cast<uint64_t>(r.GetCurrentValue(0));
    sink += r.GetCurrentValue(0u);
    sink += static_cast<uint64_t>(r.GetCurrentValue(0ll));
    sink += r.GetCurrentValue(0ull);
    sink += static_cast<uint64_t>(r.GetCurrentValue(0.0) != 0.0);
    sink += reinterpret_cast<uintptr_t>(r.GetCurrentValue(static_cast<void*>(nullptr)));
    unsigned long long n = 0;
    if (const void* p = r.GetCurrentValue(&n)) {
        if (n)
            sink += *static_cast<const unsigned char*>(p) + *(static_cast<const unsigned char*>(p) + n - 1);
    }
    unsigned char head[16];
    sink += r.GetCurrentValue(head, sizeof head);
    sink += r.ReadCurrentValue(head, 8);
    TovLegacy::CZxByteArray bytes;
    sink += r.GetCurrentValue(bytes);
    TovLegacy::CZxStringW text;
    r.GetCurrentValueCZxStringW(text, L"");
    wchar_t buffer[8];
    r.GetCurrentValueIntoBuffer(buffer, 8, L"");
    r.GetCurrentName(buffer, 8);
    asm volatile("" : : "r"(sink));  // keeps the reads without storing them
}

inline size_t walkLevel(TovLegacy::CZxLiteVariantR& r, int depth) {
    size_t visited = 0;
    while (r.IsNextValue()) {
        ++visited;
        const TovLegacy::CZxStringW name = r.GetCurrentName();
        const int type = r.GetCurrentType();
        if ((type == 11 || type == 10) && depth < kMaxDepth) {
            // Entered as the cursor item: LevelBegin(name) with a stored name that
            // begins with a backslash would be a path lookup from the root, and a
            // walk that restarts from the root never ends.
            unsigned int count = 0;
            if (r.CurrentLevelBegin(&count) == 0) {
                r.FirstValue();
                visited += walkLevel(r, depth + 1);
                r.LevelEnd();
            }
        } else {
            visitValue(r);
            unsigned long long offset = 0;
            if (name.GetString()[0] != L'\\') r.Find(name.GetString(), offset);  // plain lookups only
        }
        if (r.NextValue() != 0) break;
    }
    return visited;
}

// Never throws: a range_error from text conversion is an allowed outcome.
inline size_t exercise(const uint8_t* data, size_t size) {
    size_t visited = 0;
    try {
        TovLegacy::CZxLiteVariantR r;
        if (size) r.SetData(data, size);
        visited = walkLevel(r, 0);

        // Lookups by path and by name from the root, then a bisection in the root.
        r.Reset();
        const TovLegacy::CZxStringW root = r.GetCurrentName();
        const std::wstring path = L"\\" + std::wstring(root.GetString()) + L"\\";
        for (const wchar_t* leaf : {L"a", L"b", L"", L"zz"}) {
            unsigned long long offset = 0;
            r.Find((path + leaf).c_str(), offset);
            r.Get((path + leaf).c_str(), 0);
        }
        r.Reset();
        if (r.LevelBegin(root.GetString(), nullptr) == 0) {
            r.NextValue();
            r.IsValueSet(L"a");
            TovLegacy::CZxStringW text;
            r.GetCZxStringW(text, L"m", L"");
            TovLegacy::CZxLiteVariantR part;
            r.Extract(L"b", part);
            walkLevel(part, 0);
        }

        r.Reset();
        TovLegacy::CZxLiteVariantR extracted;
        r.ExtractCurrent(extracted);
        TovLegacy::CZxLiteVariantW w;
        w.LevelBegin(L"copy");
        w.Append(r);
        w.Append(extracted);
        TovLegacy::CZxLiteVariantR back;
        w.Finalize(back, 0);
        walkLevel(back, 0);
    } catch (const std::range_error&) {
    }
    return visited;
}

}  // namespace LiteVariantExercise
