// Fork beside threads: the thread that forks takes every process-wide mutex of the library first
// (in the library's lock order), so no other thread holds one at the fork; the parent then lets
// them go, and the child, whose only thread holds them, gets them back unlocked.
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

#include "tov/core/detail/Os.h"
#include "tov/legacy/CZxListVariant.h"
#include "tov/legacy/CZxStringCore.h"
#include "tov/legacy/detail/ProcessMutexes.h"

#if defined(__SANITIZE_THREAD__)
#define TOV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOV_THREAD_SANITIZER 1
#endif
#endif
#ifdef TOV_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace TovLegacy {
namespace {

// The immortal strings' mutexes: a few dozen at most, kept without allocating.
constexpr std::size_t kMaxKeptStrings = 64;
std::array<std::atomic<std::recursive_mutex*>, kMaxKeptStrings> gKeptStrings{};
std::atomic<std::size_t> gKeptCount{0};

std::array<std::recursive_mutex*, 4> processMutexes() {
    return {&CZxListVariant::recursiveMutex(), &detail::runtypeRegistryMutex(),
            &SZxStrBuffW::recursiveMutex(), &SZxStrBuffA::recursiveMutex()};
}

void beforeFork() {
    for (std::recursive_mutex* m : processMutexes()) m->lock();
}

void afterForkInParent() {
    const auto mutexes = processMutexes();
    for (auto m = mutexes.rbegin(); m != mutexes.rend(); ++m) (*m)->unlock();
}

// A recursive mutex remembers its owner by thread id, and the child's thread has a new one: an
// unlock there is refused, so each mutex is made anew, unlocked.
void afterForkInChild() {
    pthread_mutexattr_t recursive;
    pthread_mutexattr_init(&recursive);
    pthread_mutexattr_settype(&recursive, PTHREAD_MUTEX_RECURSIVE);
    for (std::recursive_mutex* m : processMutexes()) {
#ifdef TOV_THREAD_SANITIZER
        // The thread sanitizer sees no init as a release: it is told that the
        // mutex beforeFork took is let go, or it takes it for held for good.
        __tsan_mutex_pre_unlock(m->native_handle(), 0);
        __tsan_mutex_post_unlock(m->native_handle(), 0);
#endif
        pthread_mutex_init(m->native_handle(), &recursive);
    }
    const std::size_t kept = gKeptCount.load();
    for (std::size_t i = 0; i < kept && i < kMaxKeptStrings; ++i) {
        if (std::recursive_mutex* m = gKeptStrings[i].load())
            pthread_mutex_init(m->native_handle(), &recursive);
    }
    pthread_mutexattr_destroy(&recursive);
}

// Registered once, when the library is loaded.
[[maybe_unused]] const int kRegistered = Tov::detail::atFork(beforeFork, afterForkInParent, afterForkInChild);

}  // namespace

void detail::ForkSafeStrings::keepMutex(std::recursive_mutex& mutex) {
    const std::size_t slot = gKeptCount.fetch_add(1);
    if (slot < kMaxKeptStrings) gKeptStrings[slot].store(&mutex);
}

}  // namespace TovLegacy
