#pragma once
// TOV_EXPORT marks what libtov exports; everything else is hidden
// (-fvisibility=hidden), so the ABI is exactly the marked classes and functions.
#if defined(_WIN32)
#define TOV_EXPORT
#else
#define TOV_EXPORT __attribute__((visibility("default")))
#endif
