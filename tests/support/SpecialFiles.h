#pragma once
// Paths that are not regular files, made under any name, and a way to call
// something on one that fails instead of hanging when the call blocks (as an
// open of a FIFO without a writer does).

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/HangDeadline.h"

namespace TovTest {

// A kind of path: a FIFO, a socket, the character devices /dev/null and
// /dev/zero (through a link), a folder, a dangling link.
struct SpecialKind {
    const char* name;
    std::function<void(const std::string& path)> make;  // throws when it cannot
};
const std::vector<SpecialKind>& specialKinds();

// What is at a path, links not followed: its type and, for a link, where it
// leads. Equal before and after a call that left the path alone.
std::string describePath(const std::string& path);

// Runs call in a forked child process and gives its result (0 to 125), or
// one of the codes below (a child's exception is printed). A child that has
// not ended within `limit` is killed as hung (see HangDeadline.h).
constexpr int kChildHung = 126;
constexpr int kChildThrew = 127;
constexpr int kChildCrashed = 128;
int inChild(const std::function<int()>& call, std::chrono::milliseconds limit = kHangDeadline);

}  // namespace TovTest
