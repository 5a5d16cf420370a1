#pragma once
// "Did this writer fail?": one flag per writer (a device open for writing, a
// frame being written, a file of a frame), set by the writer's own calls that
// fail and read by its close and its destructor, which then commit nothing of
// what it wrote: a file written from scratch is left refused, a file updated
// is left as it was. An exception of the caller's own that passes by changes
// nothing: a writer destroyed while it unwinds commits what it wrote whole,
// as its close would have.

#include <stdexcept>

namespace Tov::detail {

class WriterOutcome {
public:
    // Runs one of the writer's own operations: one that throws marks the
    // writer failed, except for a refusal of a misuse (std::logic_error: not
    // open for writing, an index outside the file), which is thrown before
    // anything is changed.
    template <class Operation>
    auto run(Operation operation) -> decltype(operation()) {
        try {
            return operation();
        } catch (const std::logic_error&) {
            throw;
        } catch (...) {
            m_failed = true;
            throw;
        }
    }

    void fail() noexcept { m_failed = true; }
    bool failed() const noexcept { return m_failed; }
    // A new open: nothing has failed yet.
    void reset() noexcept { m_failed = false; }

private:
    bool m_failed = false;
};

}  // namespace Tov::detail
