// The legacy library's shared state used from several threads at once: the
// runtype registry looked up (and written) while records are built from it,
// and the item lists of list variants, one process-wide lock for all of them,
// changed in some threads while others deep-copy a shared list. CI runs these
// under ThreadSanitizer; every build checks that each thread saw whole values.

#include <gtest/gtest.h>

#include <atomic>
#include <cwchar>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tov/legacy/CZxListVariant.h"
#include "tov/legacy/CZxRunTypeRegistry.h"
#include "tov/legacy/CZxVariant.h"
#include "tov/legacy/schemas/LegacyRecordSchemas.h"

using namespace TovLegacy;

namespace {

constexpr int kThreads = 6;

// Runs body(t) on kThreads threads and joins them.
void onThreads(const std::function<void(int)>& body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
    for (auto& thread : threads) thread.join();
}

std::string narrow(const wchar_t* name) {
    return std::string(name, name + std::wcslen(name));
}

// Every legacy record built from its registered sample on several threads,
// while one more thread registers records of its own: each build must equal
// the one made before the threads started.
TEST(LegacyThreads, RecordsBuiltFromTheRegistryOnSeveralThreads) {
    std::vector<std::string> names;
    std::vector<CZxVariant> expected;
    for (const auto& record : LegacySchemas::kRecords) {
        names.push_back(narrow(record.name));
        expected.emplace_back(CZxVariantRunType(names.back().c_str()), L"record");
    }
    std::atomic<int> wrong{0};
    std::atomic<bool> stop{false};
    std::thread registrar([&] {
        constexpr SZxRunTypeMember members[] = {{L"x", "double", 1.0}, {L"point", "RZxIPoint", 0}};
        for (int i = 0; i < 5000 && !stop; ++i)
            RegisterRunTypeMembers((L"RZxThreadsFresh" + std::to_wstring(i)).c_str(), members);
    });
    onThreads([&](int t) {
        for (int round = 0; round < 20; ++round)
            for (size_t k = 0; k < names.size(); ++k) {
                const size_t i = (k + static_cast<size_t>(t) * 5) % names.size();
                const CZxVariantRunType runtype(names[i].c_str());
                if (CZxVariant::GetRunTypeIndex(runtype, false) < 0) ++wrong;
                const CZxVariant built(runtype, L"record");
                if (!(built == expected[i]) || CZxVariant::CompareStructure(built, expected[i], true) != 0)
                    ++wrong;
            }
    });
    stop = true;
    registrar.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Each thread grows and shrinks lists of its own while all of them deep-copy
// one shared list and compare it: the copies must never see a half-changed
// item list, and the lists of one thread must hold exactly its own items.
TEST(LegacyThreads, ListItemListsChangedAndCopiedOnSeveralThreads) {
    CZxListVariant shared;
    for (int i = 0; i < 40; ++i) shared.Append(CZxVariant(i, (L"m" + std::to_wstring(i)).c_str()));
    const CZxListVariant before(shared);
    std::atomic<int> wrong{0};
    onThreads([&](int t) {
        for (int round = 0; round < 200; ++round) {
            CZxListVariant own;
            for (int i = 0; i < 20; ++i) own.Append(CZxVariant(t * 1000 + i, L"v"));
            own.Insert(CZxVariant(L"first", L"s"), 0);
            own.Delete(5);
            const CZxListVariant copy(shared);
            if (copy.GetCount() != 40 || !(copy == before)) ++wrong;
            CZxVariant nested(copy, L"nested");
            nested.Append(CZxVariant(own, L"own"));
            if (own.GetCount() != 20 || own.GetAt(1)->GetZx_int32() != t * 1000 ||
                own.GetAt(5)->GetZx_int32() != t * 1000 + 5 || nested.GetCZxListVariant().GetCount() != 41)
                ++wrong;
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(shared == before);
}

}  // namespace
