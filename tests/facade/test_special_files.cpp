// Paths that are not regular files: a FIFO without a writer, a socket, a
// character device, a folder and a dangling link, each under every kind of
// name (a Qx5 file, a TIFF file, a set document, a set's frame file), through
// every entry point that opens, copies, moves, deletes or writes a path. Each
// is refused and left as it was. Opening a FIFO blocked for ever before, so
// every case runs in a child process that is killed as hung when it has not
// answered by a generous deadline (how fast a refusal is, is measured in
// bench/special_files.cpp).

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jsonset/SetFixture.h"
#include "support/Qx5Fixture.h"
#include "support/SpecialFiles.h"
#include "support/TempDir.h"
#include "support/TiffFixture.h"
#include "tov/api/Tov.h"
#include "tov/facade/IoImageFile.h"
#include "tov/jsonset/JsonFileDevice.h"
#include "tov/qx5/Qx5FileDevice.h"
#include "tov/tiff/TifFileDevice.h"

namespace {

namespace fs = std::filesystem;
using Tov::IoDevice;
using Tov::IoImageFile;

constexpr auto kOptions = Tov::IoImageFileDevice::DefaultOptions;

// What a call in a child process came to: false is Refused, true Accepted.
enum Answer { Refused = 0, Accepted = 1, Threw = TovTest::kChildThrew };

std::string text(int answer) {
    switch (answer) {
        case Refused:
            return "refused";
        case Accepted:
            return "accepted";
        case Threw:
            return "threw";
        case TovTest::kChildHung:
            return "hung";
        default:
            return "crashed";
    }
}

int answerInChild(const std::function<bool()>& call) {
    return TovTest::inChild([&] { return call() ? Accepted : Refused; });
}

// The names a path can have: the special file is `special`, and `open` the
// path an entry point is given (the set's document for a frame file).
struct Name {
    const char* name;
    const char* special;
    const char* open;
    bool singleFile;  // the C interface and the single-file devices take it
};

const Name kNames[] = {
    {"qx5 file", "f.qx5", "f.qx5", true},
    {"tiff file", "f.tif", "f.tif", true},
    {"set document", "s.json", "s.json", false},
    {"set frame file", "c0.tif", "s.json", false},
};

constexpr int kFrameWidth = 4, kFrameHeight = 3;

// A set document at `document` over the one frame file "c0.tif".
void writeSetDocument(const std::string& document) {
    TovTest::writeText(document, TovTest::setDocument(1, 1, {{"c0.tif"}}).dump());
}

// A regular file of the name's format in folder, whole (a set with its frame).
void writeRegular(const fs::path& folder, const Name& name) {
    const std::string open = (folder / name.open).string();
    TovTest::TiffSpec spec;
    spec.width = kFrameWidth;
    spec.height = kFrameHeight;
    spec.bits = 16;
    if (std::string(name.open) == "f.qx5") {
        TovTest::writeExampleQx5(open);
    } else if (std::string(name.open) == "f.tif") {
        TovTest::writeTiff(open, spec);
    } else {
        writeSetDocument(open);
        TovTest::writeTiff((folder / "c0.tif").string(), spec);
    }
}

// The single-file device of a name, or the set's.
std::unique_ptr<Tov::IoImageFileDevice> deviceFor(const std::string& path) {
    if (Tov::Qx5FileDevice::isAcceptableFilename(path)) return std::make_unique<Tov::Qx5FileDevice>(path);
    if (Tov::TifFileDevice::isAcceptableFilename(path)) return std::make_unique<Tov::TifFileDevice>(path);
    return std::make_unique<Tov::JsonFileDevice>(path);
}

// Opens path through a device (or the facade) for `mode` and, for a set
// opened to read or update, its frame 0 for the frame mode: true only when
// all of it opened.
template <class File>
bool opensWithFrame(File& device, IoDevice::OpenMode mode, Tov::IoImageDataDevice::OpenMode frame) {
    if (!device.open(mode, kOptions, nullptr)) return false;
    if (device.filename().ends_with(".json") && mode != IoDevice::Write) {
        const auto data = device.imageData(0);
        if (!data->open(frame)) return false;
    }
    return true;
}

// An entry point: what it is called with, and whether it writes (then the
// special file sits where a regular file would be written).
struct Entry {
    const char* name;
    bool singleFileOnly;
    std::function<bool(const std::string& path, const fs::path& folder)> call;
};

const Entry kReadEntries[] = {
    {"device open", false,
     [](const std::string& path, const fs::path&) {
         const auto device = deviceFor(path);
         return opensWithFrame(*device, IoDevice::Read, Tov::IoImageDataDevice::Read);
     }},
    {"facade open", false,
     [](const std::string& path, const fs::path&) {
         IoImageFile file(path);
         return opensWithFrame(file, IoDevice::Read, Tov::IoImageDataDevice::Read);
     }},
    {"C open", true,
     [](const std::string& path, const fs::path&) {
         void* handle = Tov_FileOpenForReadUtf8(path.c_str());
         if (handle != nullptr) Tov_FileClose(handle);
         return handle != nullptr;
     }},
    {"facade copy", false,
     [](const std::string& path, const fs::path& folder) {
         const fs::path to = folder / "copy";
         fs::create_directory(to);
         return IoImageFile::copyFile(path, (to / fs::path(path).filename()).string(), true);
     }},
    {"facade move", false,
     [](const std::string& path, const fs::path& folder) {
         const fs::path to = folder / "moved";
         fs::create_directory(to);
         return IoImageFile::moveFile(path, (to / fs::path(path).filename()).string());
     }},
    {"facade delete", false,
     [](const std::string& path, const fs::path&) { return IoImageFile::deleteFile(path); }},
};

// Writing onto the special file: opened for writing (a set's frame through
// the set opened for update), or the destination of a copy of a regular file.
const Entry kWriteEntries[] = {
    {"device open for writing", false,
     [](const std::string& path, const fs::path&) {
         const auto device = deviceFor(path);
         const bool set = path.ends_with(".json") && fs::is_regular_file(path);
         return opensWithFrame(*device, set ? IoDevice::ReadUpdate : IoDevice::Write,
                               Tov::IoImageDataDevice::Write);
     }},
    {"facade open for writing", false,
     [](const std::string& path, const fs::path&) {
         IoImageFile file(path);
         const bool set = path.ends_with(".json") && fs::is_regular_file(path);
         return opensWithFrame(file, set ? IoDevice::ReadUpdate : IoDevice::Write,
                               Tov::IoImageDataDevice::Write);
     }},
    {"facade copy onto it", false,
     [](const std::string& path, const fs::path& folder) {
         const fs::path source = folder / "source";
         fs::create_directory(source);
         const std::string name = fs::path(path).filename().string();
         for (const Name& n : kNames)
             if (name == n.open) writeRegular(source, n);
         return IoImageFile::copyFile((source / name).string(), path, true);
     }},
};

void sweep(const Entry* entries, size_t count, bool writing) {
    for (const TovTest::SpecialKind& kind : TovTest::specialKinds()) {
        for (const Name& name : kNames) {
            for (size_t e = 0; e < count; ++e) {
                const Entry& entry = entries[e];
                if (entry.singleFileOnly && !name.singleFile) continue;
                SCOPED_TRACE(std::string(entry.name) + " of a " + kind.name + " as the " + name.name);
                TovTest::TempDir dir;
                const std::string special = dir.file(name.special);
                const std::string open = dir.file(name.open);
                if (std::string(name.special) != name.open) writeSetDocument(open);
                kind.make(special);
                const std::string before = TovTest::describePath(special);
                const int answer = answerInChild([&] { return entry.call(open, dir.path()); });
                // A set's frame read may fail by throwing, as any frame read
                // does; every other refusal is a plain false.
                const bool frame = std::string(name.special) != name.open && !writing;
                EXPECT_TRUE(answer == Refused || (frame && answer == Threw &&
                                                  std::string(entry.name).find("open") != std::string::npos))
                    << text(answer);
                EXPECT_EQ(TovTest::describePath(special), before) << "the special file was changed";
                EXPECT_FALSE(fs::exists(dir.path() / "copy" / name.special)) << "copied";
                EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "moved" / name.special))) << "moved";
            }
        }
    }
}

TEST(SpecialFiles, ReadCopyMoveAndDeleteAreRefusedAtOnce) {
    sweep(kReadEntries, std::size(kReadEntries), false);
}

TEST(SpecialFiles, WritingOntoOneIsRefusedAtOnce) {
    sweep(kWriteEntries, std::size(kWriteEntries), true);
}

// The sweep's harness and fixtures: every regular file opens, copies, moves
// and is deleted through the same entry points, and a new file is written.
TEST(SpecialFiles, RegularFilesPassTheSameEntryPoints) {
    for (const Name& name : kNames) {
        for (const Entry& entry : kReadEntries) {
            if (entry.singleFileOnly && !name.singleFile) continue;
            SCOPED_TRACE(std::string(entry.name) + " of the " + name.name);
            TovTest::TempDir dir;
            writeRegular(dir.path(), name);
            EXPECT_EQ(answerInChild([&] { return entry.call(dir.file(name.open), dir.path()); }), Accepted);
        }
        for (const Entry& entry : kWriteEntries) {
            SCOPED_TRACE(std::string(entry.name) + " of the " + name.name);
            TovTest::TempDir dir;
            if (std::string(name.special) != name.open) writeSetDocument(dir.file(name.open));
            // Nothing under the name yet: a new file is written.
            EXPECT_EQ(answerInChild([&] { return entry.call(dir.file(name.open), dir.path()); }), Accepted);
        }
    }
}

}  // namespace
