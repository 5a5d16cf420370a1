// What a writer leaves, for every device and open mode that writes: a Qx5
// file, a TIFF file, a set of one file per frame and a set of one file per
// channel. The caller's own exception, thrown after everything was written or
// after a part of it, changes nothing: the device commits what it wrote whole,
// as its close would. A failure of the device's own (the open of a frame's
// file, a write of a plane, a read inside a write) commits nothing: a new Qx5
// or TIFF file refuses to open, an updated one reads as before, a set's
// document is left as a killed writer leaves it (empty after a rewrite, the
// old one after an update). Every frame file is the old one or the new one
// whole, never another channel's file changed, and no hidden file stays.
// Regressions: a set destroyed while its caller's exception unwound left an
// empty document (the old one in an update) although every frame was written
// and closed; a frame of several files whose second file could not be opened
// renamed the first file's unwritten hidden file over it; a frame rewritten in
// an update whose plane write failed replaced the other channels with files
// that do not open; a new Qx5 file whose frame write failed in a read of the
// file stored a map at close and opened listing frames none of which read.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "jsonset/SetFixture.h"
#include "support/Qx5Fixture.h"
#include "support/SpecialFiles.h"
#include "support/SystemLimits.h"
#include "support/TempDir.h"
#include "tov/core/IoDevice.h"
#include "tov/core/detail/Os.h"
#include "tov/facade/IoImageFile.h"
#include "tov/jsonset/JsonFileDevice.h"
#include "tov/qx5/Qx5FileDevice.h"
#include "tov/tiff/TifFileDevice.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::IoImageFileDevice;

enum class Kind { Qx5, Tiff, SetOfFiles, SetOfChannels };

enum class Ending {
    CallerThrowsAfterAll,   // every frame written (and closed), then the caller's exception
    CallerThrowsAfterPart,  // frame 0 written, frame 1 left half written, then the caller's exception
    PartOpenRefused,        // a folder where frame 1's second file goes: the frame's open answers false
    PartOpenFails,          // no descriptor left at the open of frame 1's second file (EMFILE)
    PlaneWriteFails,        // the writes of frame 1's second file (of the file itself) fail (EIO)
    ReadInsideWriteFails,   // the reads of the file fail (EIO) while frame 1 is written
};

struct Case {
    const char* name;
    Kind kind;
    unsigned mode;
    Ending ending;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

constexpr unsigned kWrite = IoDevice::Write, kUpdate = IoDevice::Update, kReadUpdate = IoDevice::ReadUpdate,
                   kWriteUpdate = IoDevice::WriteUpdate;

const Case kCases[] = {
    {"Qx5NewCallerThrowsAfterAll", Kind::Qx5, kWriteUpdate, Ending::CallerThrowsAfterAll},
    {"Qx5NewCallerThrowsAfterPart", Kind::Qx5, kWriteUpdate, Ending::CallerThrowsAfterPart},
    {"Qx5NewPlaneWriteFails", Kind::Qx5, kWriteUpdate, Ending::PlaneWriteFails},
    {"Qx5NewReadInsideWriteFails", Kind::Qx5, kWriteUpdate, Ending::ReadInsideWriteFails},
    {"Qx5UpdateCallerThrowsAfterAll", Kind::Qx5, kReadUpdate, Ending::CallerThrowsAfterAll},
    {"Qx5UpdateCallerThrowsAfterPart", Kind::Qx5, kReadUpdate, Ending::CallerThrowsAfterPart},
    {"Qx5UpdatePlaneWriteFails", Kind::Qx5, kReadUpdate, Ending::PlaneWriteFails},
    {"Qx5UpdateReadInsideWriteFails", Kind::Qx5, kReadUpdate, Ending::ReadInsideWriteFails},
    {"TiffCallerThrowsAfterAll", Kind::Tiff, kWrite, Ending::CallerThrowsAfterAll},
    {"TiffCallerThrowsAfterPart", Kind::Tiff, kWrite, Ending::CallerThrowsAfterPart},
    {"TiffPlaneWriteFails", Kind::Tiff, kWrite, Ending::PlaneWriteFails},
    {"TiffReadInsideWriteFails", Kind::Tiff, kWrite, Ending::ReadInsideWriteFails},
#define TOV_SET_CASES(kind, mode, modeName)                                                         \
    {#kind #modeName "CallerThrowsAfterAll", Kind::kind, mode, Ending::CallerThrowsAfterAll},       \
        {#kind #modeName "CallerThrowsAfterPart", Kind::kind, mode, Ending::CallerThrowsAfterPart}, \
        {#kind #modeName "PartOpenRefused", Kind::kind, mode, Ending::PartOpenRefused},             \
        {#kind #modeName "PartOpenFails", Kind::kind, mode, Ending::PartOpenFails}, {               \
#kind #modeName "PlaneWriteFails", Kind::kind, mode, Ending::PlaneWriteFails                \
    }
    TOV_SET_CASES(SetOfFiles, kWrite, Write),
    TOV_SET_CASES(SetOfFiles, kUpdate, Update),
    TOV_SET_CASES(SetOfFiles, kReadUpdate, ReadUpdate),
    TOV_SET_CASES(SetOfChannels, kWrite, Write),
    TOV_SET_CASES(SetOfChannels, kUpdate, Update),
    TOV_SET_CASES(SetOfChannels, kReadUpdate, ReadUpdate),
#undef TOV_SET_CASES
};

bool isSet(Kind kind) {
    return kind == Kind::SetOfFiles || kind == Kind::SetOfChannels;
}

const char* fileName(Kind kind) {
    return kind == Kind::Qx5 ? "f.qx5" : kind == Kind::Tiff ? "f.tif" : "s.json";
}

// The frames: kFrames of kSide x kSide 16-bit samples per channel.
constexpr int kSide = 8, kFrames = 3;

int channels(Kind kind) {
    return kind == Kind::SetOfChannels ? 3 : 1;
}

std::vector<std::uint16_t> plane(int base, int seq, int channel) {
    std::vector<std::uint16_t> samples(kSide * kSide);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::uint16_t>(base + 1000 * seq + 100 * channel + i);
    return samples;
}

// Where the caller throws its own exception, the device still open: after
// every frame was written (and closed), or within frame 1.
enum class Stop { Never, AfterAll, AfterPart };

// The caller's own failure.
struct CallerError : std::runtime_error {
    CallerError() : std::runtime_error("the caller's own failure") {}
};

// The frame before which a case sets up the device's own failure: the second,
// or for a failed read the first frame of a Qx5 file (whose attributes are
// read back then) and the third of a TIFF file (whose first directory is read
// back when the second is linked to it).
int failingFrame(const Case& c) {
    if (c.ending != Ending::ReadInsideWriteFails) return 1;
    return c.kind == Kind::Qx5 ? 0 : 2;
}
// The file of frame 1 whose open or writes fail: its second (or only) one.
std::string brokenFile(Kind kind) {
    return kind == Kind::SetOfChannels ? "seq002_c2.tif" : "seq002_c1.tif";
}

// Sets up the device's own failure; `fileDescriptor` is the Qx5 or TIFF file's.
void breakDevice(Ending ending, Kind kind, const fs::path& dir, int fileDescriptor) {
    if (ending == Ending::PartOpenRefused) {
        const std::string second = brokenFile(kind);
        fs::remove(dir / second);
        fs::create_directory(dir / second);
    } else if (ending == Ending::PartOpenFails) {
        // The first file of the frame gets the last descriptor allowed.
        const int allowed = TovTest::freeDescriptor(0) + (kind == Kind::SetOfChannels ? 1 : 0);
        const rlimit limit{static_cast<rlim_t>(allowed), static_cast<rlim_t>(allowed)};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("setrlimit");
    } else if (ending == Ending::PlaneWriteFails) {
        // A frame file of a set is made in the folder its writer opened once,
        // and has two descriptors: the one it is made with, which syncs it,
        // and the one its TIFF writer writes through (the second file's, of
        // a frame of two).
        const auto failWritesOn = [](int fd) {
            TovTest::failCallsOn(
                {__NR_write, __NR_pwrite64, __NR_writev, __NR_pwritev, __NR_fsync, __NR_fdatasync}, fd, EIO);
        };
        if (!isSet(kind)) return failWritesOn(fileDescriptor);
        const int first = kind == Kind::SetOfChannels ? 2 : 0;
        const int made = TovTest::freeDescriptor(first);
        const int writer = TovTest::freeDescriptor(first + 1);
        failWritesOn(made);
        failWritesOn(writer);
    } else if (ending == Ending::ReadInsideWriteFails) {
        TovTest::failCallsOn({__NR_read, __NR_pread64, __NR_readv, __NR_preadv}, fileDescriptor, EIO);
    }
}

// Called before each frame is written, with its index and the Qx5 or TIFF
// file's descriptor.
using Before = std::function<void(int seq, int fileDescriptor)>;

TovTest::Qx5Example qx5Example() {
    TovTest::Qx5Example e;
    e.timePoints = kFrames;
    e.zPlanes = 1;
    e.channels = 1;
    e.width = kSide;
    e.height = kSide;
    return e;
}

Tov::ByteBuffer qx5Frame(int base, int seq) {
    const std::vector<std::uint16_t> samples = plane(base, seq, 0);
    const auto* bytes = reinterpret_cast<const char*>(samples.data());
    return Tov::ByteBuffer(bytes, bytes + samples.size() * 2);
}

void writeQx5(const std::string& path, unsigned mode, int base, const Before& before, Stop stop) {
    const int fd = TovTest::freeDescriptor(0);
    Tov::Qx5FileDevice device(path);
    if (!device.open(static_cast<IoDevice::OpenMode>(mode), IoImageFileDevice::DefaultOptions, nullptr))
        throw std::runtime_error("not opened");
    if (mode == kWriteUpdate) device.setRawMetadata(qx5Example().rawMetadata());
    for (int seq = 0; seq < kFrames; ++seq) {
        if (stop == Stop::AfterPart && seq == 1) throw CallerError();
        before(seq, fd);
        if (!device.setImageData(qx5Frame(base, seq), static_cast<unsigned>(seq)))
            throw std::runtime_error("frame not written");
    }
    if (stop == Stop::AfterAll) throw CallerError();  // the device still open
}

void writeTiff(const std::string& path, int base, const Before& before, Stop stop) {
    const int fd = TovTest::freeDescriptor(0);
    Tov::TifFileDevice device(path);
    if (!device.open(IoDevice::Write, IoImageFileDevice::DefaultOptions, nullptr))
        throw std::runtime_error("not opened");
    device.setAttributes({{"widthPx", kSide},
                          {"heightPx", kSide},
                          {"componentCount", 1},
                          {"bitsPerComponentInMemory", 16},
                          {"bitsPerComponentSignificant", 16},
                          {"compressionType", "none"}});
    for (int seq = 0; seq < kFrames; ++seq) {
        before(seq, fd);
        const auto frame = device.imageData(static_cast<unsigned>(seq));
        if (!frame->open(IoImageDataDevice::Write)) throw std::runtime_error("frame not opened");
        frame->setCurrentPlane(0);
        if (stop == Stop::AfterPart && seq == 1) {
            frame->setCurrentStrip(0);
            frame->writeCurrentStrip(plane(base, seq, 0).data(), kSide * 2);
            throw CallerError();
        }
        frame->writeCurrentPlane(plane(base, seq, 0).data(), kSide * 2);
        frame->close();
    }
    if (stop == Stop::AfterAll) throw CallerError();
}

void writeSet(const std::string& path, unsigned mode, int base, Kind kind, const Before& before, Stop stop) {
    Tov::JsonFileDevice set(path);
    if (!set.open(static_cast<IoDevice::OpenMode>(mode), IoImageFileDevice::DefaultOptions, nullptr))
        throw std::runtime_error("not opened");
    if (mode == kWrite) set.setAttributes(TovTest::setAttributes(kFrames, channels(kind), kSide, kSide));
    set.setTextInfo({{"description", "written with base " + std::to_string(base)}});
    for (int seq = 0; seq < kFrames; ++seq) {
        const auto frame = set.imageData(static_cast<unsigned>(seq));
        before(seq, -1);
        if (!frame->open(IoImageDataDevice::Write)) throw CallerError();  // the caller gives up
        for (int c = 0; c < channels(kind); ++c) {
            if (stop == Stop::AfterPart && seq == 1 && c == channels(kind) - 1) throw CallerError();
            frame->setCurrentPlane(c);
            frame->writeCurrentPlane(plane(base, seq, c).data(), kSide * 2);
        }
        frame->close();
    }
    if (stop == Stop::AfterAll) throw CallerError();
}

// Writes the file of the case with `base`'s pixels; `before` is called
// before each frame.
void write(
    const Case& c, const fs::path& dir, int base, const Before& before = [](int, int) {},
    Stop stop = Stop::Never) {
    const std::string path = (dir / fileName(c.kind)).string();
    if (c.kind == Kind::Qx5) return writeQx5(path, c.mode, base, before, stop);
    if (c.kind == Kind::Tiff) return writeTiff(path, base, before, stop);
    writeSet(path, c.mode, base, c.kind, before, stop);
}

// The old file or set the updates start from (none for a new Qx5 or TIFF file).
void writeOld(const Case& c, const fs::path& dir) {
    if (c.kind == Kind::Qx5 && c.mode == kReadUpdate) {
        Case make = c;
        make.mode = kWriteUpdate;
        write(make, dir, 1);
    } else if (isSet(c.kind)) {
        Case make = c;
        make.mode = kWrite;
        write(make, dir, 1);
    }
}

// The case itself, in a child: 0 when it ended as it should (the caller's or
// the device's exception), else 1.
int runCase(const Case& c, const fs::path& dir) {
    try {
        switch (c.ending) {
            case Ending::CallerThrowsAfterAll:
                write(
                    c, dir, 5, [](int, int) {}, Stop::AfterAll);
                break;
            case Ending::CallerThrowsAfterPart:
                write(
                    c, dir, 5, [](int, int) {}, Stop::AfterPart);
                break;
            default:
                write(c, dir, 5, [&](int seq, int fd) {
                    if (seq == failingFrame(c)) breakDevice(c.ending, c.kind, dir, fd);
                });
                break;
        }
    } catch (const CallerError&) {
        return 0;
    } catch (const std::exception&) {
        // The device's own failure, passing through the caller.
        return c.ending == Ending::CallerThrowsAfterAll || c.ending == Ending::CallerThrowsAfterPart ? 1 : 0;
    }
    return 1;  // nothing failed
}

// What a file reads as: a TIFF or Qx5 file its attributes, then every frame
// (a frame that does not read as such); a set's document its bytes;
// {"refused"} when it does not open.
using Reading = std::vector<std::string>;
const Reading kRefused{"refused"};

Reading readBack(const fs::path& file) {
    if (fs::is_directory(file)) return {"<folder>"};
    if (file.extension() == ".json") return {TovTest::readText(file)};
    try {
        const auto device = Tov::IoImageFile::createIoImageFileDevice(file.string());
        if (!device || !device->open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr))
            return kRefused;
        Reading reading{device->attributes().dump()};
        for (unsigned seq = 0; seq < device->sequenceCount(); ++seq) {
            try {
                auto frame = device->imageData(seq);
                if (!frame->open(IoImageDataDevice::Read)) throw std::runtime_error("not opened");
                const long long stride = frame->packedLineSize(4);
                std::string pixels(static_cast<size_t>(stride * frame->height()), '\0');
                frame->packedImage(pixels.data(), stride);
                reading.push_back(pixels);
            } catch (const std::exception&) {
                reading.push_back("frame " + std::to_string(seq) + " does not read");
            }
        }
        return reading;
    } catch (const std::exception&) {
        return kRefused;
    }
}

using Files = std::map<std::string, Reading>;

Files filesIn(const fs::path& dir) {
    Files files;
    for (const auto& entry : fs::directory_iterator(dir))
        files[entry.path().filename().string()] = readBack(entry.path());
    return files;
}

// A file updated in place whose every frame is its old one or its new one
// (a raw Qx5 frame is rewritten in its own chunk), the rest as it was.
bool framesOldOrNew(const Reading& got, const Reading& old, const Reading& wanted) {
    if (got.size() != old.size() || got.size() != wanted.size() || got.front() != old.front()) return false;
    for (size_t k = 1; k < got.size(); ++k)
        if (got[k] != old[k] && got[k] != wanted[k]) return false;
    return true;
}

class WriterOutcome : public ::testing::TestWithParam<Case> {};

TEST_P(WriterOutcome, CommitsWhatWasWrittenWholeAndNothingAfterItsOwnFailure) {
    const Case& c = GetParam();
    TovTest::TempDir oldDir, newDir, runDir;
    writeOld(c, oldDir.path());
    writeOld(c, newDir.path());
    writeOld(c, runDir.path());
    const Files old = filesIn(oldDir.path());
    write(c, newDir.path(), 5);
    const Files wanted = filesIn(newDir.path());
    const std::string main = fileName(c.kind);
    ASSERT_NE(wanted.at(main), kRefused);

    ASSERT_EQ(TovTest::inChild([&] { return runCase(c, runDir.path()); }), 0)
        << "the case did not end as it should";
    const Files left = filesIn(runDir.path());

    const bool ownFailure = c.ending != Ending::CallerThrowsAfterAll &&
                            c.ending != Ending::CallerThrowsAfterPart && c.ending != Ending::PartOpenRefused;
    for (const auto& [name, content] : left) {
        const auto was = old.find(name);
        const auto want = wanted.find(name);
        const bool isOld = was != old.end() && was->second == content;
        const bool isNew = want != wanted.end() && want->second == content;
        if (name == main) {
            if (c.ending == Ending::CallerThrowsAfterAll) {
                EXPECT_TRUE(isNew) << name << " is not the new file";
            } else if (!ownFailure) {
                // The caller's exception changes nothing: the device committed what it had.
                EXPECT_NE(content, kRefused) << name;
                if (isSet(c.kind)) {
                    EXPECT_TRUE(json::accept(content.front()) &&
                                content.front().find("base 5") != std::string::npos)
                        << name << ": the document was not written back";
                }
            } else if (c.kind == Kind::Qx5 && c.mode == kReadUpdate) {
                EXPECT_TRUE(framesOldOrNew(content, old.at(name), want->second))
                    << name << " does not read as before the update, with frames old or new";
            } else if (isSet(c.kind) && c.mode != kWrite) {
                EXPECT_TRUE(isOld) << name << ": not the old document";
            } else if (isSet(c.kind)) {
                EXPECT_EQ(content, Reading{""}) << name << ": a rewritten set's document is left empty";
            } else {
                EXPECT_EQ(content, kRefused) << name << ": a new file left by a failed writer opens";
            }
            continue;
        }
        EXPECT_TRUE(name.rfind(".", 0) != 0) << "left behind: " << name;
        if (name == brokenFile(c.kind) && c.ending == Ending::PartOpenRefused) {
            EXPECT_EQ(content, Reading{"<folder>"}) << name;
            continue;
        }
        EXPECT_TRUE(isOld || isNew) << name << " is neither the old frame file nor the new one";
        if (c.ending == Ending::CallerThrowsAfterAll) {
            EXPECT_TRUE(isNew) << name << " is not the new frame file";
        }
        // Frame 1 was not written whole, or its write failed: every file of it is the old one.
        if (c.ending != Ending::CallerThrowsAfterAll && name.rfind("seq002", 0) == 0) {
            EXPECT_TRUE(isOld) << name << " is not the old frame file";
        }
    }
    for (const auto& [name, content] : old) {
        if (!left.count(name)) ADD_FAILURE() << name << " was removed";
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, WriterOutcome, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
