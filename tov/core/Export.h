#pragma once
// TOV_EXPORT marks what libtov exports; everything else is hidden
// (-fvisibility=hidden), so the ABI is exactly the marked classes and functions.
// TOV_INTERNAL marks a class nested in an exported one that is not part of the
// ABI (an Impl): a nested class takes its enclosing class's visibility
// otherwise, members and type information included.
#if defined(_WIN32)
#define TOV_EXPORT
#define TOV_INTERNAL
#else
#define TOV_EXPORT __attribute__((visibility("default")))
#define TOV_INTERNAL __attribute__((visibility("hidden")))
#endif
