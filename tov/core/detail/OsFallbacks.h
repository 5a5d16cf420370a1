#pragma once
// Part of the OS layer (detail/Os.h): the roads taken where a file system
// lacks a feature a call of the layer asks for first. FAT and exFAT drives
// have no hard links, FUSE mounts and network shares often no renames that
// never replace, no fallocate or no sync of a folder. The road is chosen by
// the answer of the call that was tried (the feature is not supported),
// never by the file system's name, and each gives what the call would have
// given, at a cost bounded by the file's bytes.

#include <string>

#include "tov/core/Export.h"

namespace Tov::detail::fallback {

// Whether link(2) answered that the file system has no hard links.
TOV_INTERNAL bool linksUnsupported(int error);
// The roads below take names relative to open folders (the name from in
// the folder fromFolder, to in toFolder; AT_FDCWD for paths), as the calls
// they stand in for do.

// link(from, to) where the file system has none: a copy of the regular file
// from, made under the name to only when nothing has it (EEXIST otherwise),
// with from's mode (and, where the process may, owner and group), synced
// whole before it returns. A crash meanwhile leaves a part of the copy under
// to, a fresh name no document names yet. 0, or the errno value (to removed).
TOV_INTERNAL int copyNoReplace(int fromFolder, const std::string& from, int toFolder, const std::string& to);

// Whether renameat2 answered that the file system has no rename that never
// replaces.
TOV_INTERNAL bool noReplaceUnsupported(int error);
// The same rename without it: a second name (refused when taken) and the
// first removed; where there are no hard links either, the name is claimed by
// a new empty file (refused when taken) and from renamed over the claim. A
// crash in between leaves that empty file, which no reader opens as a file
// of its format. 0, or the errno value.
TOV_INTERNAL int renameNoReplace(int fromFolder, const std::string& from, int toFolder,
                                 const std::string& to);

// Whether fallocate answered that the file system cannot take space ahead.
TOV_INTERNAL bool fallocateUnsupported(int error);
// Takes the space of [offset, offset + length) by writing it: zeros, in large
// writes, wherever it reads as zeros (a hole, or past the end, which grows
// the file to the range's end); bytes written before stay. Throws
// std::system_error (EFBIG, ENOSPC: the file system's own answer).
TOV_INTERNAL void reserveByWriting(int fd, long long offset, long long length);

// Whether a folder's fsync answered that the file system keeps nothing to
// sync for a folder (its names reach the disk by themselves, or never on
// request): such a sync is done.
TOV_INTERNAL bool folderSyncUnsupported(int error);

}  // namespace Tov::detail::fallback
