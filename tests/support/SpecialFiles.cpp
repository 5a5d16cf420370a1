/*
 * Creates paths that are not regular files, and describes or replaces what stands at a path. The
 * makers listed by specialKinds() need a path that is still free and report failure by throwing.
 */
#include "support/SpecialFiles.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace TovTest {
namespace {

namespace fs = std::filesystem;

// Reads errno, so it must be called directly after the failed call.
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
    // The terminating null must fit as well, hence >=: an array of 108 bytes takes a path of at
    // most 107.
    if (path.size() >= sizeof address.sun_path) throw std::length_error("socket path too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) fail("socket");
    // Kept in a variable so that the descriptor is closed whether or not the bind worked.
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
    // With the error_code overload a missing path is a result like any other, a type of its own,
    // and does not throw.
    const fs::file_status status = fs::symlink_status(path, ec);
    std::string d = std::to_string(static_cast<int>(status.type()));
    if (fs::is_symlink(status)) d += " -> " + fs::read_symlink(path, ec).string();
    return d;
}

void swapInLink(const std::string& name, const std::string& linkTo) {
    // The name has to be free before symlink can take it. A failed rename skips the link; if only
    // the link fails, the file stays under its ".moved" name.
    if (std::rename(name.c_str(), (name + ".moved").c_str()) != 0 ||
        ::symlink(linkTo.c_str(), name.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "no link swapped in at " + name);
}

}  // namespace TovTest
