// The legacy library's shared state used from several threads at once: the
// runtype registry looked up (and written) while records are built from it,
// and the item lists of list variants, one process-wide lock for all of them,
// changed in some threads while others deep-copy a shared list. CI runs these
// under ThreadSanitizer; every build checks that each thread saw whole values.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cwchar>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/HangDeadline.h"
#include "tov/core/detail/Os.h"
#include "tov/legacy/CZxListVariant.h"
#include "tov/legacy/CZxLiteVariantR.h"
#include "tov/legacy/CZxLiteVariantW.h"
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

// The digits of a non-negative number, made without the C library's formatting, whose own
// locale lock a forked child may inherit held (that one is the C library's to mend).
std::wstring digitsOf(int n) {
    std::wstring digits;
    do {
        digits.insert(digits.begin(), static_cast<wchar_t>(L'0' + n % 10));
        n /= 10;
    } while (n > 0);
    return digits;
}

// Strings, lists, the registry and lite variants: every process-wide mutex of the library, taken
// and let go many times over. True when every value came out whole.
bool legacyWork(int seed) {
    const CZxStringW wide((L"wide text " + digitsOf(seed)).c_str(), 0);
    CZxStringW wideCopy = wide;
    wideCopy += L" and more";
    CZxStringA narrow("narrow text", 0);
    const CZxStringA narrowCopy = narrow;
    narrow += " grown";
    CZxListVariant list;
    for (int i = 0; i < 8; ++i) list.Append(CZxVariant(seed + i, wideCopy));
    const CZxListVariant listCopy(list);
    const CZxVariant record(CZxVariantRunType("RZxIPoint"), L"point");
    CZxLiteVariantW writer;
    writer.LevelBegin(L"L");
    writer.Set(seed, L"n");
    writer.Set(wide.GetString(), L"s");
    writer.LevelEnd();
    CZxLiteVariantR reader;
    writer.Finalize(reader, 0);
    unsigned count = 0;
    const bool read = reader.LevelBegin(L"L", &count) == 0 && reader.Get(L"n", -1) == seed;
    return read && count == 2 && listCopy.GetCount() == 8 && narrowCopy.GetLength() == 11 &&
           record.GetCount() > 0 && wideCopy.GetLength() == wide.GetLength() + 9;
}

// A child forked while other threads churn legacy values does legacy work of its own: it must
// finish (a lock inherited held would stop its first legacy call for ever). Each child reports
// through a pipe and is given a generous deadline; one that misses it is killed.
TEST(LegacyThreads, AChildForkedBesideChurningThreadsDoesLegacyWork) {
#if defined(__SANITIZE_ADDRESS__)
    // Its runtime holds no lock of its allocator across a fork: a child forked
    // while another thread allocates may wait for ever in its first allocation.
    GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe beside threads that allocate";
#endif
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> churners;
    for (int t = 0; t < 3; ++t)
        churners.emplace_back([&, t] {
            for (int round = 0; !stop; ++round)
                if (!legacyWork(t * 100000 + round % 1000)) ++wrong;
        });
    struct Stop {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~Stop() {
            stop = true;
            for (auto& thread : threads) thread.join();
        }
    } stopChurners{stop, churners};

    constexpr int kChildren = 40;
    constexpr int kDeadlineMs = static_cast<int>(std::chrono::milliseconds(TovTest::kHangDeadline).count());
    for (int k = 0; k < kChildren; ++k) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            const char answer = legacyWork(k) && legacyWork(k + 1) ? 'y' : 'n';
            const ssize_t written = write(fds[1], &answer, 1);
            _exit(written == 1 ? 0 : 1);
        }
        close(fds[1]);
        // Killed and reaped on every way out, a failed assertion included.
        struct Reap {
            pid_t pid;
            int fd;
            ~Reap() {
                close(fd);
                if (pid > 0) kill(pid, SIGKILL);
                int status = 0;
                Tov::detail::retryOnEintr([&] { return waitpid(pid, &status, 0); });
            }
        } reap{child, fds[0]};
        pollfd ready{fds[0], POLLIN, 0};
        const int polled = Tov::detail::retryOnEintr([&] { return poll(&ready, 1, kDeadlineMs); });
        ASSERT_EQ(polled, 1) << "child " << k << " did not finish its legacy work within "
                             << kDeadlineMs / 1000 << " s";
        char answer = 0;
        ASSERT_EQ(read(fds[0], &answer, 1), 1) << "child " << k << " ended without an answer";
        EXPECT_EQ(answer, 'y') << "child " << k;
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
