// The leaks that LeakSanitizer is told of in every suite: each the leak of a
// dependency of ours, never of the library, and each named by the frame of
// that dependency which leaks. Objects of their own (the CMake target
// tov_leak_suppressions), as a program has one list.

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return
        // glibc's newlocale builds the LOCPATH search list on every call and
        // never frees it (the std::locale constructor calls it too), which is
        // reported at exit (the comma-locale tests, CommaLocale.h).
        "leak:__argz_add_sep\n"
        "leak:__argz_create_sep\n"
        // The JSON library's constructor from an initializer list has made
        // its object's storage when a later allocation of its members fails,
        // and leaves it when it throws (with what the storage held): only a
        // failed allocation shows it (the failing allocator,
        // FailingAllocator.h).
        "leak:::basic_json(std::initializer_list\n";
}
