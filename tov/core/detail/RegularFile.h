#pragma once
// Part of the OS layer (detail/Os.h). The library reads and writes regular
// files only. A FIFO without a writer, a socket, a device or a folder named
// like an image file is refused at once: opening one blocks (a FIFO), never
// ends (a device of endless bytes) or means nothing to a format. Every open of a path goes through
// openRegularFile; the places that hand a path to std::filesystem instead ask
// namesNonRegularFile first. The Python extension, which speaks only the C
// interface, opens the paths it reads itself through this rule too
// (Tov_FileOpenRegularForRead).

#include <string>

#include "tov/core/Export.h"
#include "tov/core/detail/Os.h"

namespace Tov::detail {

// open(2) of path with `flags` (O_RDONLY, O_WRONLY or O_RDWR, plus O_CREAT,
// O_TRUNC and O_APPEND as wanted), without ever blocking: the file is opened
// non-blocking and its type checked on the open descriptor before anything
// else happens to it (a truncation waits for that check). A new file is
// created only under a name that nothing has yet, so a dangling link is not
// followed. The descriptor, close-on-exec; or -1 with errno set: the open's
// own error, EISDIR for a folder, ENOTSUP for anything else that is not a
// regular file (a dangling link included: it is neither read nor written
// through).
TOV_INTERNAL int openRegularFile(const std::string& path, int flags);

// Whether something that is not a regular file has the name path: a folder,
// FIFO, socket or device (links followed), or a dangling link. False for a
// regular file and for a name nothing has. Never opens the path.
TOV_INTERNAL bool namesNonRegularFile(const std::string& path);
// The same answer, from a look at the name that follows no link first (a
// link is then followed as above); that look is kept in `look` for a caller
// whose next step asks about the same name (a replacement of the file).
TOV_INTERNAL bool namesNonRegularFile(const std::string& path, NameStatus& look);

}  // namespace Tov::detail
