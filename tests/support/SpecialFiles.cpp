#include "support/SpecialFiles.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

namespace TovTest {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void makeFifo(const std::string& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) fail("mkfifo");
}

// A socket bound to the path; the socket file stays when it is closed.
void makeSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) throw std::length_error("socket path too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) fail("socket");
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);
    if (bound != 0) fail("bind");
}

}  // namespace

const std::vector<SpecialKind>& specialKinds() {
    static const std::vector<SpecialKind> kinds = {
        {"fifo", makeFifo},
        {"socket", makeSocket},
        {"/dev/null", [](const std::string& p) { fs::create_symlink("/dev/null", p); }},
        {"/dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
        {"folder", [](const std::string& p) { fs::create_directory(p); }},
        {"dangling link", [](const std::string& p) { fs::create_symlink(p + ".nowhere", p); }},
    };
    return kinds;
}

std::string describePath(const std::string& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    std::string d = std::to_string(static_cast<int>(status.type()));
    if (fs::is_symlink(status)) d += " -> " + fs::read_symlink(path, ec).string();
    return d;
}

int inChild(const std::function<int()>& call, std::chrono::milliseconds limit) {
    const pid_t child = ::fork();
    if (child < 0) return kChildCrashed;
    if (child == 0) {
        int code = kChildThrew;
        try {
            code = call();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "the child threw: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "the child threw\n");
        }
        ::_exit(code);
    }
    // Waits for the child's end, or for the deadline: a process descriptor
    // becomes readable when the child ends.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            if (pidfd >= 0) ::close(pidfd);
            return kChildHung;
        }
        if (pidfd >= 0) {
            pollfd ended{pidfd, POLLIN, 0};
            ::poll(&ended, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // no process descriptors: look again
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return WIFEXITED(status) ? WEXITSTATUS(status) : kChildCrashed;
}

}  // namespace TovTest
