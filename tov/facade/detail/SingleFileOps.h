#pragma once
// The facade's copy, move and delete of an image file that is one regular
// file (Qx5, TIFF). Each answers whether it was done; a failure of the file
// system answers false (errno tells why) and leaves both names as they were:
// a copy is the OS layer's durable replace (detail/Os.h), so a failed copy
// leaves the old destination (or no file) behind, and a file replaced by a
// copy or a move keeps its mode, group and, where the process may, owner. A
// failure of the folder's sync after the rename answers false with the new
// file in place. A failed allocation throws.

#include <string>

namespace Tov::detail {

// A destination that exists is left alone (false) unless overwrite; one
// reached through a link is replaced where the link leads, the link staying.
bool copySingleFile(const std::string& from, const std::string& to, bool overwrite);
bool moveSingleFile(const std::string& from, const std::string& to);
// A name nothing has counts as deleted.
bool deleteSingleFile(const std::string& path);

}  // namespace Tov::detail
