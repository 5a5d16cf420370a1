#pragma once
// The peak resident memory of the process around a piece of work: the
// kernel's high-water mark is reset, the work runs, and the growth of the
// mark over the resident size before it is reported. Unlike an address-space
// limit this sees only pages really touched, so the sanitizers' large
// reservations do not count.

#include <functional>
#include <optional>

namespace TovTest {

// Built with a sanitizer, whose shadow memory and quarantine weigh more than
// the work a memory bound is about.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
inline constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
inline constexpr bool kSanitized = false;
#endif

// Megabytes by which the peak resident memory rose above the resident memory
// before `work`; nullopt when the system cannot reset the mark (then `work`
// has not run).
std::optional<double> peakGrowthMb(const std::function<void()>& work);

}  // namespace TovTest
