#pragma once
// Paths that are not regular files, made under any name. A call that may
// block on one (as an open of a FIFO without a writer does) is made in a
// child process with a deadline (ChildProcess.h), which fails instead of
// hanging.

#include <functional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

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

// What another user of a folder may do to a file of a writer there: the
// file at `name` is renamed away (to `name` + ".moved") and a link to
// `linkTo` takes its name. Throws std::system_error when it cannot.
void swapInLink(const std::string& name, const std::string& linkTo);

}  // namespace TovTest
