#pragma once
// Classes nested in the exported TifFileDevice take its default visibility;
// the device's internals say explicitly that they stay inside libtov.
#if defined(_WIN32)
#define TOV_TIFF_INTERNAL
#else
#define TOV_TIFF_INTERNAL __attribute__((visibility("hidden")))
#endif
