#pragma once
// A file descriptor owned by one object, closed when the object goes on
// every path (an early return, an exception); release() hands it on. The
// close in the destructor reports nothing: a close whose failure matters
// (after writing) is made by closeChecked().

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace Tov::detail {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1) {
        if (m_fd >= 0) {
            const int saved = errno;  // the error that made a caller give up stays readable
            ::close(m_fd);
            errno = saved;
        }
        m_fd = fd;
    }
    // Closes the descriptor (released whatever the answer): 0, or the error
    // of a close that failed. An interrupted close has released it on Linux
    // and is not made again; it counts as done.
    int closeChecked() {
        if (m_fd < 0) return 0;
        const int fd = std::exchange(m_fd, -1);
        if (::close(fd) == 0 || errno == EINTR) return 0;
        return errno;
    }

private:
    int m_fd = -1;
};

}  // namespace Tov::detail
