#pragma once
// Where the frame files of a set live, and which frame names a document may
// use. A document comes from anywhere: its names decide which files the set
// operations create, overwrite, rename and remove, so every name is checked
// before the first file-system call.

#include <string>
#include <vector>

namespace Tov::JsonSetPaths {

// A name that has a root directory ("/data/x.tif").
bool isAbsolute(const std::string& name);

// False for an empty name, a name containing NUL, a relative name with a ".."
// component, and a relative name that does not name a file inside the
// document's folder ("." or ending in "/"). Absolute names pass: they may be
// read, and the callers that write refuse them on their own.
bool isSafe(const std::string& name);

// True when every name is safe and, with relativeOnly, none is absolute.
bool allSafe(const std::vector<std::string>& names, bool relativeOnly);

// The file a frame name designates for a document at documentPath: an
// absolute name unchanged, any other in place of the document's own last
// path component (so a document without a folder leaves the name as it is).
std::string framePath(const std::string& documentPath, const std::string& name);

}  // namespace Tov::JsonSetPaths
