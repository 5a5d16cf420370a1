#pragma once
// The legacy library's process-wide mutexes, in the one order in which a thread may hold them:
// the list variants' item-list mutex, the runtype registry's mutex, then the reference-count
// mutex of the wide and of the narrow strings (never both at once). A child forked while another
// thread held one would inherit it locked for ever; the library's fork handlers
// (ProcessMutexes.cpp) take them all around fork() and give the child fresh ones.
//
// The library's immortal strings (the runtype names of the value kinds, the variant without
// value) are copied by every thread, each copy under the source string's own mutex: the child
// of a fork gets those mutexes anew as well. A copy only reads its source and changes reference
// counts under the width mutex, which the fork handlers hold, so no copy is half done.
#include <mutex>

namespace TovLegacy::detail {

std::recursive_mutex& runtypeRegistryMutex();

struct ForkSafeStrings {
    // Remembers the own mutex of an immortal string; returns true (for a static's initialiser).
    template <class Str>
    static bool keep(const Str& text) {
        keepMutex(text.m_mutex);
        return true;
    }
    static void keepMutex(std::recursive_mutex& mutex);
};

}  // namespace TovLegacy::detail
