#include "support/PeakMemory.h"

#include <malloc.h>

#include <fstream>
#include <string>

namespace TovTest {
namespace {

// A "VmHWM:" or "VmRSS:" line of /proc/self/status, in kB; -1 when absent.
long long statusKb(const char* key) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(key) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, prefix.size(), prefix) == 0) return std::stoll(line.substr(prefix.size()));
    return -1;
}

// Writing 5 to clear_refs sets the high-water mark back to the current size.
bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear) && statusKb("VmHWM") >= 0;
}

}  // namespace

std::optional<double> peakGrowthMb(const std::function<void()>& work) {
    // Memory freed by earlier work but kept by the allocator would be reused
    // without raising the mark: it goes back to the system first.
    ::malloc_trim(0);
    if (!resetPeak()) return std::nullopt;
    const long long before = statusKb("VmRSS");
    work();
    const long long peak = statusKb("VmHWM");
    return static_cast<double>(peak - before) / 1024.0;
}

}  // namespace TovTest
