#pragma once
// What a format device asks of the byte device it stands on beyond the
// IoDevice interface: that gathered bytes go out, that they reach the disk,
// that the file ends at a size, and the file's name and status-change time.
// A device over a file answers through the OS layer; one over memory has no
// disk, name or time (and is cut short in memory). The formats ask here, so
// that no code outside tov/core needs to know which byte device it has.

#include <string>

#include "tov/core/Export.h"
#include "tov/core/IoDevice.h"
#include "tov/core/detail/Os.h"

namespace Tov::detail {

// Puts out the bytes a file device still gathers (std::system_error when
// they cannot be written); nothing for any other device.
TOV_INTERNAL void flushDevice(IoDevice& device);
// flushDevice, then the file's bytes (and with Sync::All its attributes) to
// the disk; nothing for a device that is no file. std::system_error.
TOV_INTERNAL void syncDevice(IoDevice& device, Sync what);
// The device ends at `size` when it is longer (never made longer): a file is
// truncated (std::system_error), a memory buffer cut short. Bytes a file
// device still gathers are not counted: flushDevice first.
TOV_INTERNAL void shrinkDevice(IoDevice& device, long long size);
// The UTF-8 name of a file device's file; empty for any other device.
TOV_INTERNAL std::string deviceFileName(const IoDevice* device);
// A file device's status-change time as a Julian day; 0 for any other
// device.
TOV_INTERNAL double deviceCreationTime(const IoDevice* device);

// Opens the device as device.open(mode) does, a file opened for writing or
// updating with its write lock (lockForWriting) held by this open until it
// closes; a file opened to be written afresh is locked before it is emptied.
// Another writer's lock is not waited for: false with errno EWOULDBLOCK, the
// file as it was. A device that is no file, a read-only open and a file
// system that keeps no such locks open unlocked. A file that another name
// took meanwhile (a writer that compacted it renamed a new one over it) is
// opened again by its name. False with errno set as the open's own failure
// left it.
TOV_INTERNAL bool openLockedForWriting(IoDevice& device, IoDevice::OpenMode mode);
// Whether the device is an open file that its name (links resolved, stored
// in *resolved) still names, and no other name does, as far as its file
// system can show (linkCountShowsNames), and not a mount of its own: a file
// that a replacement of that name replaces whole.
TOV_INTERNAL bool deviceNamesItsFileAlone(IoDevice* device, std::string* resolved);
// Gives the file open at `to` the extended attributes, ACLs and flags of the
// device's file exactly (keepAttributes): 0, or the errno value; ENOTSUP for
// a device that is no file.
TOV_INTERNAL int keepAttributesOf(IoDevice& device, int to);
// Lets go of the write lock openLockedForWriting took, at once, whoever
// else (a forked child) holds a copy of the descriptor: for a writer about
// to close. Nothing for a device that is no file.
TOV_INTERNAL void releaseWriteLock(IoDevice& device) noexcept;
// Closes the device without writing what it still gathers: for a writer's
// copy in a process that did not open it (a forked child). Any other device
// is closed as it is.
TOV_INTERNAL void abandonDevice(IoDevice& device) noexcept;
// A mark (NameMark) of the device's file by its name in its folder (links
// resolved): the same in every process, another for a file of any other
// name; empty for a device that is no file. The hidden files a writer makes
// beside the file carry it, so that the next writer of the file tells what
// one killed on the way left from what another writer makes beside another
// file, and from a user's file of the same form.
TOV_INTERNAL std::string deviceFileMark(IoDevice& device);
// Removes every hidden name beside the device's file (its name, links
// resolved) that carries `mark`: what a writer of it killed on the way left.
TOV_INTERNAL void removeMarkedBeside(IoDevice& device, const std::string& mark) noexcept;

}  // namespace Tov::detail
