#pragma once
// The one failed allocation the allocation nets do not judge, for the
// injector of the suites (FailingAllocator.h) and the fault nets' preloaded
// shim alike.
//
// The JSON library's value destructor (basic_json's json_value::destroy)
// flattens the tree it tears down into a vector that it allocates, and it is
// noexcept: when that allocation fails, the process ends in std::terminate,
// whatever its caller does. It allocates nothing else, so an allocation made
// while it is on the stack is that vector's. A failed allocation anywhere
// else is judged, a crash in the destructor after it among them (a null
// value written into through operator[] or push_back, whose first
// allocation failed, is left a container without storage that the
// destructor then follows): building documents from json::object() and
// json::array() is the caller's part.
//
// The injector of the suites sees the stack at the request itself and never
// fails such a request (it is passed over); the shim cannot (the destructor
// is a local symbol, and what the shim may call at an allocation is
// bounded), so it notes the failed allocation's stack and the fault driver,
// afterwards, leaves out a run whose failed allocation this rule names and
// which then ended in the terminate.

#include <cstring>

namespace TovTest {

// Whether a (mangled) function name is the JSON library's value destructor.
inline bool isJsonValueDestructor(const char* mangled) {
    return std::strncmp(mangled, "_ZN8nlohmann", 12) == 0 &&
           std::strstr(mangled, "10json_value7destroyE") != nullptr;
}

constexpr const char* kJsonDestructorReason =
    "the failed allocation was the JSON library's value destructor's own, which it cannot survive";

}  // namespace TovTest
