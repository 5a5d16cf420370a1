// The facade's copy and move of a Qx5 or TIFF file on a file system that
// fills up part-way: every call answers truthfully, the destination holds
// its old bytes or the new ones, never a part of either, and no file is
// left behind under another name. Each amount of free space from none to
// the copy's size is tried, in a child process with a private tmpfs.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jsonset/SetFixture.h"
#include "support/FailingAllocator.h"
#include "support/Qx5Fixture.h"
#include "support/SpecialFiles.h"
#include "support/SystemLimits.h"
#include "support/TempDir.h"
#include "support/TiffFixture.h"
#include "tov/core/detail/Os.h"
#include "tov/facade/IoImageFile.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<char>;
using Tov::IoImageFile;

void writeBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// The file's bytes; none when nothing has the name.
std::optional<Bytes> bytesOf(const std::string& path) {
    if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Two files of one format: the one a call brings, and the one it replaces.
struct Format {
    const char* name;
    const char* extension;
    Bytes fresh;
    Bytes old;
};

std::vector<Format> formats() {
    TovTest::Qx5Example freshQx5;
    freshQx5.timePoints = 1;
    freshQx5.zPlanes = 3;
    freshQx5.width = 40;
    freshQx5.height = 30;
    TovTest::Qx5Example oldQx5 = freshQx5;
    oldQx5.zPlanes = 1;
    oldQx5.channels = 1;
    TovTest::TiffSpec freshTiff;
    freshTiff.width = 96;
    freshTiff.height = 64;
    freshTiff.bits = 16;
    TovTest::TiffSpec oldTiff;
    return {
        {"qx5", ".qx5", TovTest::exampleQx5Image(freshQx5), TovTest::exampleQx5Image(oldQx5)},
        {"tiff", ".tif", TovTest::tiffBytes(freshTiff), TovTest::tiffBytes(oldTiff)},
    };
}

// The first look of UndefinedBehaviorSanitizer at an object of a type opens
// a pipe: a child looks at the devices once before its descriptors or calls
// are limited (deleting a name nothing has touches no file).
void warmUp(const fs::path& folder, const Format& format) {
    IoImageFile::deleteFile((folder / (std::string("absent") + format.extension)).string());
}

// An operation: where its source lies, whether an old destination exists,
// and the call.
struct Operation {
    const char* name;
    bool sourceOnTheDisk;  // else on another file system
    bool overOld;
    bool moves;
    std::function<bool(const std::string& from, const std::string& to)> call;
};

const Operation kOperations[] = {
    {"copy to a new name", false, false, false,
     [](const std::string& from, const std::string& to) { return IoImageFile::copyFile(from, to, false); }},
    {"copy over", false, true, false,
     [](const std::string& from, const std::string& to) { return IoImageFile::copyFile(from, to, true); }},
    {"copy within the disk over", true, true, false,
     [](const std::string& from, const std::string& to) { return IoImageFile::copyFile(from, to, true); }},
    {"move over", true, true, true,
     [](const std::string& from, const std::string& to) { return IoImageFile::moveFile(from, to); }},
    {"move over from another file system", false, true, true,
     [](const std::string& from, const std::string& to) { return IoImageFile::moveFile(from, to); }},
};

// One call with `free` pages left: an empty text when all was as it must be.
std::string tryWithFreePages(const Format& format, const Operation& op, const fs::path& disk,
                             const fs::path& elsewhere, size_t free, bool* answer) {
    for (const auto& entry : fs::directory_iterator(disk)) fs::remove_all(entry.path());
    const std::string source =
        ((op.sourceOnTheDisk ? disk : elsewhere) / (std::string("a") + format.extension)).string();
    const std::string destination = (disk / (std::string("old") + format.extension)).string();
    writeBytes(source, format.fresh);
    if (op.overOld) writeBytes(destination, format.old);
    const std::set<std::string> before = namesIn(disk);
    TovTest::leaveFreePages(disk.string(), free);
    *answer = op.call(source, destination);
    fs::remove(disk / TovTest::kFillerName);

    const std::optional<Bytes> now = bytesOf(destination);
    const std::optional<Bytes> left = bytesOf(source);
    const std::optional<Bytes> expected = *answer      ? format.fresh
                                          : op.overOld ? std::optional(format.old)
                                                       : std::nullopt;
    if (now != expected) {
        if (!now) return "the destination is gone";
        if (*now == format.fresh) return "the destination holds the new file";
        if (*now == format.old) return "the destination holds the old file";
        return "the destination holds " + std::to_string(now->size()) + " bytes of neither file";
    }
    if (left != (*answer && op.moves ? std::nullopt : std::optional(format.fresh)))
        return "the source is wrong";
    std::set<std::string> after = namesIn(disk);
    std::set<std::string> wanted = before;
    if (expected) wanted.insert(fs::path(destination).filename().string());
    if (*answer && op.moves && op.sourceOnTheDisk) wanted.erase(fs::path(source).filename().string());
    if (after != wanted) {
        std::string names;
        for (const std::string& name : after) names += " " + name;
        return "the disk holds" + names;
    }
    return {};
}

TEST(FileCopies, AFullDiskLeavesTheOldDestinationOrTheWholeNewFile) {
    if (const std::string why = TovTest::whyNoPrivateTmpfs(); !why.empty()) GTEST_SKIP() << why;
    for (const Format& format : formats()) {
        for (const Operation& op : kOperations) {
            SCOPED_TRACE(std::string(op.name) + ", " + format.name);
            TovTest::TempDir dir;
            const fs::path disk = dir.path() / "disk";
            const fs::path elsewhere = dir.path() / "elsewhere";
            fs::create_directory(disk);
            fs::create_directory(elsewhere);
            const size_t pages =
                2 * TovTest::pagesFor(format.fresh.size()) + TovTest::pagesFor(format.old.size()) + 8;
            const int code = TovTest::inChild([&] {
                TovTest::mountPrivateTmpfs(disk.string(), pages * 4096);
                int wrong = 0;
                std::vector<bool> answers;
                for (size_t free = 0; free <= TovTest::pagesFor(format.fresh.size()) + 1; ++free) {
                    bool answer = false;
                    const std::string fault = tryWithFreePages(format, op, disk, elsewhere, free, &answer);
                    answers.push_back(answer);
                    if (!fault.empty()) {
                        std::cerr << op.name << ", " << format.name << ", " << free
                                  << " pages free, answered " << answer << ": " << fault << "\n";
                        wrong = 1;
                    }
                }
                // The sweep reached both ends: a copy needs room, and
                // with room enough every operation but a move across
                // file systems succeeds.
                const bool needsRoom = !op.moves;
                const bool succeeds = op.sourceOnTheDisk || !op.moves;
                if (needsRoom && answers.front()) wrong |= 2;
                if (answers.back() != succeeds) wrong |= 4;
                return wrong;
            });
            EXPECT_EQ(code, 0)
                << "1: a wrong outcome (see the output), 2: a copy onto a full disk succeeded, "
                   "4: the last amount gave the wrong answer";
        }
    }
}

// A copy whose system call fails (EIO) at any step answers false and leaves
// the old destination (or none) and no other file: the copy of the bytes,
// the permissions, the sync, the close and the rename of the new file.
TEST(FileCopies, AFailedStepLeavesTheOldDestination) {
    const struct {
        const char* name;
        std::initializer_list<long> calls;
        bool onTheCopy;  // the call's descriptor is the new file's, else any
    } steps[] = {
        {"copying the bytes", {SYS_copy_file_range, SYS_sendfile, SYS_read, SYS_write}, false},
        {"setting the permissions", {SYS_fchmod}, true},
        {"syncing", {SYS_fsync, SYS_fdatasync}, true},
        {"closing", {SYS_close}, true},
        {"renaming", {SYS_rename, SYS_renameat, SYS_renameat2, SYS_link, SYS_linkat}, false},
    };
    for (const Format& format : formats()) {
        for (const auto& step : steps) {
            for (const bool overOld : {false, true}) {
                SCOPED_TRACE(std::string(step.name) + ", " + format.name + (overOld ? ", over" : ", fresh"));
                TovTest::TempDir dir;
                const std::string source = dir.file(std::string("a") + format.extension);
                const std::string destination = dir.file(std::string("old") + format.extension);
                writeBytes(source, format.fresh);
                if (overOld) writeBytes(destination, format.old);
                const std::set<std::string> before = namesIn(dir.path());
                const int code = TovTest::inChild([&] {
                    warmUp(dir.path(), format);
                    // The source opens first, the destination's folder next, then the new file.
                    const long long fd = step.onTheCopy ? TovTest::freeDescriptor(2) : TovTest::kAnyArgument;
                    TovTest::failCallsOn(step.calls, fd, EIO);
                    return IoImageFile::copyFile(source, destination, overOld) ? 1 : 0;
                });
                EXPECT_EQ(code, 0) << "1: answered true";
                EXPECT_EQ(bytesOf(destination), overOld ? std::optional(format.old) : std::nullopt);
                EXPECT_EQ(bytesOf(source), format.fresh);
                EXPECT_EQ(namesIn(dir.path()), before);
            }
        }
    }
}

// On a file system without renames that never replace, a copy to a new
// name takes it by a second link, and its temporary name goes.
TEST(FileCopies, ACopyToANewNameWhereRenamesMayReplace) {
    for (const Format& format : formats()) {
        SCOPED_TRACE(format.name);
        TovTest::TempDir dir;
        const std::string source = dir.file(std::string("a") + format.extension);
        const std::string destination = dir.file(std::string("new") + format.extension);
        writeBytes(source, format.fresh);
        const int answer = TovTest::inChild([&] {
            warmUp(dir.path(), format);
            TovTest::failCallsOn({SYS_renameat2}, TovTest::kAnyArgument, EINVAL);
            return IoImageFile::copyFile(source, destination, false) ? 1 : 0;
        });
        EXPECT_EQ(answer, 1);
        EXPECT_EQ(bytesOf(destination), format.fresh);
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{fs::path(source).filename().string(),
                                                              fs::path(destination).filename().string()}));
    }
}

// A copy whose allocation fails, at any allocation, throws std::bad_alloc
// (or answers) and leaves the old destination, or the whole new file, and
// no other file.
TEST(FileCopies, AFailedAllocationLeavesNoFileBehind) {
    using TovTest::FailingAllocator;
    if (!FailingAllocator::available())
        GTEST_SKIP() << "the sanitizer's runtime owns the allocation functions";
    for (const Format& format : formats()) {
        bool failed = true;
        for (long n = 1; failed; ++n) {
            SCOPED_TRACE(std::string(format.name) + ", allocation " + std::to_string(n));
            TovTest::TempDir dir;
            const std::string source = dir.file(std::string("a") + format.extension);
            const std::string destination = dir.file(std::string("old") + format.extension);
            writeBytes(source, format.fresh);
            writeBytes(destination, format.old);
            const std::set<std::string> before = namesIn(dir.path());
            // 0: false, 1: true, 2: bad_alloc; 4 more when the failure came.
            const int code = TovTest::inChild([&] {
                warmUp(dir.path(), format);
                int answer = 2;
                try {
                    TovTest::runFailingAt(static_cast<std::uint64_t>(n), [&] {
                        answer = IoImageFile::copyFile(source, destination, true) ? 1 : 0;
                    });
                } catch (const std::bad_alloc&) {
                }
                const bool reached = FailingAllocator::failed() || FailingAllocator::passedOver();
                return answer | (reached ? 4 : 0);
            });
            ASSERT_TRUE(code >= 0 && code <= 6) << code;
            failed = (code & 4) != 0;
            EXPECT_EQ(bytesOf(destination), (code & 3) == 1 ? format.fresh : format.old);
            EXPECT_EQ(bytesOf(source), format.fresh);
            EXPECT_EQ(namesIn(dir.path()), before);
        }
    }
}

// With only a few descriptors left a copy answers truthfully, and a failed
// one leaves the old destination and no other file.
TEST(FileCopies, FewDescriptorsLeaveTheOldDestinationOrTheWholeNewFile) {
    for (const Format& format : formats()) {
        for (int left = 0; left <= 3; ++left) {
            SCOPED_TRACE(std::string(format.name) + ", " + std::to_string(left) + " descriptors left");
            TovTest::TempDir dir;
            const std::string source = dir.file(std::string("a") + format.extension);
            const std::string destination = dir.file(std::string("old") + format.extension);
            writeBytes(source, format.fresh);
            writeBytes(destination, format.old);
            const std::set<std::string> before = namesIn(dir.path());
            const int answer = TovTest::inChild([&] {
                warmUp(dir.path(), format);
                // Exactly `left` numbers below the limit are free.
                const auto below = static_cast<rlim_t>(TovTest::freeDescriptor(left));
                const rlimit limit{below, below};
                if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
                return IoImageFile::copyFile(source, destination, true) ? 1 : 0;
            });
            ASSERT_TRUE(answer == 0 || answer == 1) << answer;
            EXPECT_EQ(bytesOf(destination), answer == 1 ? format.fresh : format.old);
            EXPECT_EQ(bytesOf(source), format.fresh);
            EXPECT_EQ(namesIn(dir.path()), before);
            if (left >= 3) {
                EXPECT_EQ(answer, 1)
                    << "the source, the destination's folder and the new file are all a copy needs";
            }
        }
    }
}

// Under a busy interval timer (a sampling profiler's) every call is made
// again when a signal interrupts it: copies, moves and deletes of large
// files succeed with the right bytes.
TEST(FileCopies, InterruptedCallsAreMadeAgain) {
    TovTest::TiffSpec large;
    large.width = 2048;
    large.height = 1024;
    large.bits = 16;
    TovTest::Qx5Example qx5;
    qx5.width = 512;
    qx5.height = 512;
    const Format kinds[] = {{"tiff", ".tif", TovTest::tiffBytes(large), TovTest::tiffBytes({})},
                            {"qx5", ".qx5", TovTest::exampleQx5Image(qx5), TovTest::exampleQx5Image({})}};
    for (const Format& format : kinds) {
        SCOPED_TRACE(format.name);
        TovTest::TempDir dir;
        const auto name = [&](const char* stem) { return dir.file(stem + std::string(format.extension)); };
        writeBytes(name("a"), format.fresh);
        writeBytes(name("old"), format.old);
        bool answers[5] = {};
        const unsigned long before = TovTest::BusySignalTimer::signals();
        {
            TovTest::BusySignalTimer timer;
            answers[0] = IoImageFile::copyFile(name("a"), name("fresh"), false);
            answers[1] = IoImageFile::copyFile(name("a"), name("old"), true);
            answers[2] = IoImageFile::moveFile(name("fresh"), name("moved"));
            answers[3] = IoImageFile::copyFile(name("a"), name("again"), true);
            answers[4] = IoImageFile::deleteFile(name("again"));
        }
        ASSERT_GT(TovTest::BusySignalTimer::signals(), before) << "the timer never fired";
        for (const bool answer : answers) EXPECT_TRUE(answer);
        EXPECT_EQ(bytesOf(name("old")), format.fresh);
        EXPECT_EQ(bytesOf(name("moved")), format.fresh);
        EXPECT_EQ(bytesOf(name("fresh")), std::nullopt);
        EXPECT_EQ(bytesOf(name("again")), std::nullopt);
        const std::string ext = format.extension;
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"a" + ext, "old" + ext, "moved" + ext}));
    }
}

// ---- names nobody foresees ----

// Names of this process's number as counted names would have them, taken
// (files, folders, links) as a neighbour who reads the number plants them,
// or as a killed writer whose number came back leaves them: hidden names
// and fresh names of `frame`, for the counts from 0 and for those after the
// last name the layer gave. Answers how many.
size_t plantForeseeableNames(const fs::path& folder, const std::string& frame) {
    constexpr unsigned long kPlanted = 81;  // a killed delete of 80 frame files leaves so many
    const std::string pid = std::to_string(::getpid());
    const std::string last = fs::path(Tov::detail::hiddenNameBeside((folder / "x").string())).stem().string();
    const std::string count = last.substr(last.rfind('-') + 1);
    const bool counted = !count.empty() && std::all_of(count.begin(), count.end(),
                                                       [](unsigned char c) { return std::isdigit(c); });
    const unsigned long next = counted ? std::stoul(count) + 1 : kPlanted;
    const fs::path framePath(frame);
    size_t planted = 0;
    for (const unsigned long from : {0ul, next})
        for (unsigned long n = from; n < from + kPlanted; ++n)
            for (const std::string& name : {".tov-" + pid + "-" + std::to_string(n) + ".part",
                                            framePath.stem().string() + ".tov-" + pid + "-" +
                                                std::to_string(n) + framePath.extension().string()}) {
                const fs::path path = folder / name;
                if (n % 3 == 0) writeBytes(path.string(), Bytes{'x'});
                if (n % 3 == 1) fs::create_directory(path);
                if (n % 3 == 2) fs::create_symlink("nowhere", path);
                ++planted;
            }
    return planted;
}

struct PlantedRoad {
    const char* name;
    const char* frame;  // the file whose fresh names are planted
    void (*prepare)(const fs::path& dir);
    bool (*write)(const fs::path& dir);
};

void writeSourceFiles(const fs::path& dir) {
    for (const Format& format : formats())
        writeBytes((dir / (std::string("in") + format.extension)).string(), format.fresh);
}

void writeTwoSets(const fs::path& dir) {
    fs::create_directory(dir / "src");
    ASSERT_TRUE(TovTest::writePixelSet((dir / "src" / "s.json").string(), 9));
    ASSERT_TRUE(TovTest::writePixelSet((dir / "s.json").string(), 3));
}

const PlantedRoad kPlantedRoads[] = {
    {"qx5_copy_to_a_new_name", "out.qx5", writeSourceFiles,
     [](const fs::path& d) {
         return IoImageFile::copyFile((d / "in.qx5").string(), (d / "out.qx5").string(), false);
     }},
    {"tiff_copy_over_a_file", "out.tif",
     [](const fs::path& d) {
         writeSourceFiles(d);
         writeBytes((d / "out.tif").string(), Bytes{'o', 'l', 'd'});
     },
     [](const fs::path& d) {
         return IoImageFile::copyFile((d / "in.tif").string(), (d / "out.tif").string(), true);
     }},
    {"set_frames_rewritten", "f1.tif", writeTwoSets,
     [](const fs::path& d) { return TovTest::writePixelSet((d / "s.json").string(), 5); }},
    {"set_copy_over_a_set", "f1.tif", writeTwoSets,
     [](const fs::path& d) {
         return IoImageFile::copyFile((d / "src" / "s.json").string(), (d / "s.json").string(), true);
     }},
    {"set_move_over_a_set", "f1.tif", writeTwoSets,
     [](const fs::path& d) {
         return IoImageFile::moveFile((d / "src" / "s.json").string(), (d / "s.json").string());
     }},
};

// Whatever names of the writer's number others took, each write finds a
// name of its own, and leaves theirs as they are.
TEST(FileNames, NamesTakenForTheWritersNumberBlockNoWrite) {
    for (const PlantedRoad& road : kPlantedRoads) {
        SCOPED_TRACE(road.name);
        TovTest::TempDir dir;
        road.prepare(dir.path());
        const size_t before = namesIn(dir.path()).size();
        const size_t planted = plantForeseeableNames(dir.path(), road.frame);
        EXPECT_TRUE(road.write(dir.path()));
        EXPECT_EQ(namesIn(dir.path()).size(),
                  before + planted + (std::string(road.name) == "qx5_copy_to_a_new_name"));
    }
}

// ---- a folder swapped under a copy ----

// The folder a link swapped in for the destination's folder leads to.
fs::path g_otherFolder;

// At the finish of the copy's hidden file, another user renames the
// destination's folder away and puts a link to the other folder in its
// place, with a second name of the hidden file there, so that a step that
// looked the folder up again would go on in the other folder.
void swapDestinationFolder(Tov::detail::ReplaceStep step, const std::string& hidden) {
    if (step != Tov::detail::ReplaceStep::Finish) return;
    const fs::path folder = fs::path(hidden).parent_path();
    TovTest::swapInLink(folder.string(), g_otherFolder.string());
    const fs::path name = fs::path(hidden).filename();
    ASSERT_EQ(::link((fs::path(folder.string() + ".moved") / name).c_str(), (g_otherFolder / name).c_str()),
              0);
}

// A copy finishes in the folder it opened: the other folder's file of the
// same name keeps its bytes, and the opened folder holds the whole copy.
TEST(FileCopies, AFolderSwappedForALinkMidwayTakesNothingOfTheCopy) {
    for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite ? "over a file" : "to a new name");
        TovTest::TempDir temp;
        const fs::path source = temp.path() / "source.tif";
        const fs::path folder = temp.path() / "shared";
        g_otherFolder = temp.path() / "private";
        fs::create_directory(folder);
        fs::create_directory(g_otherFolder);
        writeBytes(source.string(), Bytes{'n', 'e', 'w'});
        writeBytes((g_otherFolder / "frame.tif").string(), Bytes{'p', 'r', 'i', 'v'});
        if (overwrite) writeBytes((folder / "frame.tif").string(), Bytes{'o', 'l', 'd'});
        const std::set<std::string> otherBefore = namesIn(g_otherFolder);

        Tov::detail::TestSeam seam;
        seam.pause = swapDestinationFolder;
        Tov::detail::setTestSeam(&seam);
        const bool copied =
            IoImageFile::copyFile(source.string(), (folder / "frame.tif").string(), overwrite);
        Tov::detail::setTestSeam(nullptr);

        EXPECT_TRUE(copied);
        EXPECT_EQ(bytesOf((g_otherFolder / "frame.tif").string()), (Bytes{'p', 'r', 'i', 'v'}));
        // The other folder holds its own names and the second name planted there.
        EXPECT_EQ(namesIn(g_otherFolder).size(), otherBefore.size() + 1);
        const fs::path opened = folder.string() + ".moved";
        EXPECT_EQ(bytesOf((opened / "frame.tif").string()), (Bytes{'n', 'e', 'w'}));
        EXPECT_EQ(namesIn(opened), std::set<std::string>{"frame.tif"});
    }
}

}  // namespace
