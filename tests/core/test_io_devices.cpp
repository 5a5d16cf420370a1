/*
 * Checks the byte devices over a file and over memory by writing, reading and seeking through them
 * and comparing the result with a plain string changed the same way. Tests for behaviour the two
 * share are run through a parameterised fixture that makes one device or the other from the same
 * starting bytes; tests of what only one of them does follow separately. A device gathers written
 * bytes, so files are read back after close. Tests that need a failing system call, a file size
 * limit or a full disk do their work in a child process and hand back a small code, with 0 for
 * success.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/Expect.h"
#include "support/SpecialFiles.h"
#include "support/SystemLimits.h"
#include "support/TempDir.h"
#include "tov/core/IoFileDevice.h"
#include "tov/core/IoMemoryBuffer.h"

namespace {

using TovTest::expectThrowText;

using Tov::IoDevice;
using Tov::IoFileDevice;
using Tov::IoMemoryBuffer;

// Gives n bytes that count up from first and wrap after 255, so a byte's value tells where it came
// from: bytes(5, 95) holds 95 to 99 and equals the last five of bytes(100). Offsets a multiple of
// 256 apart hold the same value.
std::string bytes(int n, int first = 0) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((first + i) & 0xFF));
    return s;
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes it, so the
// content is in the file before a device opens it.
void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty content
// fails rather than throwing.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---------------------------------------------------------------------------
// Behaviour both byte devices share, run on a file and on a memory buffer.

struct DeviceMaker {
    // Doubles as the test name's suffix, and expectHolds compares it with "File" to decide whether
    // there is a file to read back; a rename has to be made there too.
    const char* name;
    // Returns a closed device whose bytes are already in place; each test picks the open mode
    // itself.
    std::function<std::unique_ptr<Tov::IoBaseDevice>(const TovTest::TempDir&, const std::string&)> make;
};

// GoogleTest finds this by argument lookup when it prints a parameter; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const DeviceMaker& m, std::ostream* os) {
    *os << m.name;
}

const DeviceMaker kMakers[] = {
    {"File",
     [](const TovTest::TempDir& dir, const std::string& content) -> std::unique_ptr<Tov::IoBaseDevice> {
         // The name has to stay the one expectHolds reads back after the close.
         writeFile(dir.file("data.bin"), content);
         return std::make_unique<IoFileDevice>(dir.file("data.bin"));
     }},
    {"Memory",
     [](const TovTest::TempDir&, const std::string& content) -> std::unique_ptr<Tov::IoBaseDevice> {
         // Tests pass temporaries such as make(bytes(10)), which are gone by the next statement,
         // so the buffer has to hold its own copy of the content.
         return std::make_unique<IoMemoryBuffer>(content.size(), content.data());
     }},
};

class ByteDevice : public ::testing::TestWithParam<DeviceMaker> {
protected:
    // Meant for one call per test: for the file device a second call would rewrite the same
    // data.bin underneath the first device.
    std::unique_ptr<Tov::IoBaseDevice> make(const std::string& content) {
        return GetParam().make(dir, content);
    }
    // The open device reads as `model` from its start, and so does the file
    // once the device is closed.
    void expectHolds(Tov::IoBaseDevice& device, const std::string& model) {
        device.seek(0, IoDevice::Begin);
        // One byte more than the model is asked for, so a device holding too much is caught as
        // well: with a 10-byte model and 11 bytes held, the read gives 11 and the comparison
        // fails.
        const Tov::ByteBuffer all = device.readSome(model.size() + 1);
        // Compared inside EXPECT_TRUE because the strings can run to megabytes, which EXPECT_EQ
        // would print on a mismatch.
        EXPECT_TRUE(std::string(all.begin(), all.end()) == model);
        device.close();
        // This has to follow the close, since gathered bytes need not be in the file before it.
        if (std::string(GetParam().name) == "File") {
            EXPECT_TRUE(readFile(dir.file("data.bin")) == model);
        }
    }
    // Made anew with the fixture for each test, so files of one test are not seen by the next.
    TovTest::TempDir dir;
};

TEST_P(ByteDevice, OpensOnlyTheSixModes) {
    auto device = make(bytes(10));
    // A combination outside the six is answered with false and leaves the device closed. Opening a
    // device that is already open is a different case and throws, as the loop below checks.
    for (const IoDevice::OpenMode mode :
         {IoDevice::NotOpen, IoDevice::Read | IoDevice::Write, IoDevice::ReadUpdate | IoDevice::Append,
          IoDevice::Update, IoDevice::Read | IoDevice::Write | IoDevice::Append}) {
        EXPECT_FALSE(device->open(mode)) << mode;
        EXPECT_FALSE(device->isOpen());
    }
    const struct {
        IoDevice::OpenMode mode;
        bool readable, writable, truncated;
    } modes[] = {
        {IoDevice::Read, true, false, false},   {IoDevice::ReadUpdate, true, true, false},
        {IoDevice::Append, false, true, false}, {IoDevice::AppendUpdate, true, true, false},
        {IoDevice::Write, false, true, true},   {IoDevice::WriteUpdate, true, true, true},
    };
    // One device goes through all the modes, so a close also has to leave it fit for opening again
    // in another mode.
    for (const auto& m : modes) {
        SCOPED_TRACE(m.mode);
        ASSERT_TRUE(device->open(m.mode));
        EXPECT_EQ(device->openMode(), m.mode);
        EXPECT_EQ(device->isReadible(), m.readable);
        EXPECT_EQ(device->isWritable(), m.writable);
        EXPECT_EQ(device->isTruncated(), m.truncated);
        EXPECT_FALSE(device->isSequential());
        expectThrowText<std::logic_error>([&] { device->open(IoDevice::Read); }, "already open");
        device->close();
        EXPECT_FALSE(device->isOpen());
    }
    device->close();  // closing a closed device does nothing
}

TEST_P(ByteDevice, ClosedAndWrongModeAreRefused) {
    auto device = make(bytes(10));
    char c = 0;
    expectThrowText<std::logic_error>([&] { device->pos(); }, "device is not open");
    expectThrowText<std::logic_error>([&] { device->seek(0, IoDevice::Begin); }, "device is not open");
    expectThrowText<std::logic_error>([&] { device->atEnd(); }, "device is not open");
    expectThrowText<std::logic_error>([&] { device->readData(&c, 1); }, "device is not open for read");
    expectThrowText<std::logic_error>([&] { device->writeData(&c, 1); }, "device is not open for write");
    ASSERT_TRUE(device->open(IoDevice::Read));
    expectThrowText<std::logic_error>([&] { device->writeData(&c, 1); }, "device is not open for write");
    device->close();
    // Append alone gives no right to read, and map asks for that right too, so both calls fail
    // with the same text.
    ASSERT_TRUE(device->open(IoDevice::Append));
    expectThrowText<std::logic_error>([&] { device->readData(&c, 1); }, "device is not open for read");
    expectThrowText<std::logic_error>([&] { device->map(0, 1); }, "device is not open for read");
    device->close();
}

TEST_P(ByteDevice, ShortReadAtTheEnd) {
    auto device = make(bytes(100));
    ASSERT_TRUE(device->open(IoDevice::Read));
    // From 95 a read of 10 would end at 105, but the device holds 100 bytes: it returns 5, with
    // the values 95 to 99, and the end flag is set by the shortfall.
    device->seek(95, IoDevice::Begin);
    char buffer[10] = {};
    EXPECT_EQ(device->readData(buffer, 10), 5u);
    EXPECT_EQ(std::string(buffer, 5), bytes(5, 95));
    EXPECT_TRUE(device->atEnd());
    // Starts as 'x' so that the '\0' afterwards proves a failed getChar overwrites the caller's
    // character.
    char c = 'x';
    EXPECT_FALSE(device->getChar(&c));
    EXPECT_EQ(c, '\0');
    EXPECT_EQ(device->pos(), 100);
    device->close();
}

TEST_P(ByteDevice, SizeKeepsThePositionAndReadSomeShrinks) {
    auto device = make(bytes(100));
    ASSERT_TRUE(device->open(IoDevice::Read));
    // 30 before the end of 100 bytes is position 70. Asking for the size must not leave the device
    // at the end, or the reads below would find nothing.
    device->seek(-30, IoDevice::End);
    EXPECT_EQ(device->size(), 100);
    EXPECT_EQ(device->pos(), 70);
    // Only 30 of the 50 bytes asked for are left, and the returned buffer has that length, not the
    // requested one.
    const Tov::ByteBuffer some = device->readSome(50);
    EXPECT_EQ(std::string(some.begin(), some.end()), bytes(30, 70));
    EXPECT_TRUE(device->readSome(8).empty());
    device->seek(3, IoDevice::Begin);
    char c = 0;
    EXPECT_TRUE(device->getChar(&c));
    EXPECT_EQ(c, 3);
    // A null pointer skips a byte: the first getChar moved from 3 to 4, and this one moves on to
    // 5.
    EXPECT_TRUE(device->getChar(nullptr));
    EXPECT_EQ(device->pos(), 5);
    device->close();
}

TEST_P(ByteDevice, UpdateModeReadsWhatWasJustWritten) {
    auto device = make(bytes(20));
    ASSERT_TRUE(device->open(IoDevice::ReadUpdate));
    device->seek(4, IoDevice::Begin);
    ASSERT_EQ(device->writeData("WXYZ", 4), 4u);
    char next[2] = {};
    // A C stream needs a flush or a seek between a write and a read; the device has to manage the
    // change of direction itself. The write covered offsets 4 to 7, so this read gives bytes 8 and
    // 9 and the '!' then lands at 10.
    ASSERT_EQ(device->readData(next, 2), 2u);  // no seek in between
    EXPECT_EQ(std::string(next, 2), bytes(2, 8));
    EXPECT_TRUE(device->putChar('!'));
    device->seek(0, IoDevice::Begin);
    const Tov::ByteBuffer all = device->readSome(20);
    std::string expected = bytes(20);
    expected.replace(4, 4, "WXYZ");
    expected[10] = '!';
    EXPECT_EQ(std::string(all.begin(), all.end()), expected);
    device->close();
}

TEST_P(ByteDevice, WriteModeTruncates) {
    auto device = make(bytes(10));
    ASSERT_TRUE(device->open(IoDevice::WriteUpdate));
    // The old ten bytes are gone as soon as the open returns, before anything is written.
    EXPECT_EQ(device->size(), 0);
    device->close();
}

// Writes of every size around the file device's gathering (bytes, pages,
// a megabyte, more), mostly each after the last and now and then elsewhere
// (past the end too), with sizes and reads in between: the device holds
// what a plain array written the same way holds, at every step and once
// closed.
TEST_P(ByteDevice, WritesOfEverySizeHoldWhatWasWritten) {
    const size_t sizes[] = {1,    3,     8,      150,           4095,    4096,
                            4097, 16384, 100000, (1 << 20) - 5, 1 << 20, (1 << 20) + 3};
    std::string model = bytes(5000);
    auto device = make(model);
    ASSERT_TRUE(device->open(IoDevice::ReadUpdate));
    // A fixed start makes each run take the same steps, so a failure reported at some step can be
    // repeated.
    std::uint32_t state = 7;
    const auto next = [&state](std::uint32_t below) {
        // Unsigned arithmetic wraps here by definition. The low bits of such a generator repeat
        // after few steps, which is why the result is taken from the bits above the lowest eight.
        state = state * 1103515245u + 12345u;
        return (state >> 8) % below;
    };
    // The position the device should be at, kept by hand alongside the model; opening for
    // ReadUpdate starts at 0.
    long long at = 0;
    for (int step = 0; step < 300; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        // Of the ten values, 0 seeks, 1 asks for the size, 2 reads and the other seven write, so
        // runs of adjoining writes are common.
        const std::uint32_t kind = next(10);
        if (kind == 0) {
            // Reaches up to 8999 bytes past the end, so a later write may leave a gap and a later
            // read may find nothing.
            at = next(static_cast<std::uint32_t>(model.size() + 9000));
            device->seek(at, IoDevice::Begin);
        } else if (kind == 1) {
            ASSERT_EQ(device->size(), static_cast<long long>(model.size()));
        } else if (kind == 2) {
            const size_t n = sizes[next(std::size(sizes))];
            std::string got(n, '\0');
            // After a seek past the end nothing is expected. Subtracting at from the size without
            // this test would wrap to a huge unsigned number.
            const size_t expected = at < static_cast<long long>(model.size())
                                        ? std::min(n, model.size() - static_cast<size_t>(at))
                                        : 0;
            ASSERT_EQ(device->readData(got.data(), n), expected);
            // substr throws when its start lies beyond the string, so a position past the end is
            // clamped to the size; the expected length is 0 then.
            ASSERT_EQ(got.substr(0, expected), model.substr(std::min(model.size(), size_t(at)), expected));
            at += static_cast<long long>(expected);
            device->seek(at, IoDevice::Begin);
        } else {
            // The step number is the first value, so neighbouring pieces differ and a piece
            // written in the place of another shows up.
            const std::string piece = bytes(static_cast<int>(sizes[next(std::size(sizes))]), step);
            ASSERT_EQ(device->writeData(piece.data(), piece.size()), piece.size());
            // Growing comes first because replace throws for a start beyond the end. It also
            // models the gap: with 5000 bytes and a 3-byte piece at 6000, the size becomes 6003
            // and offsets 5000 to 5999 read as zero.
            if (model.size() < size_t(at) + piece.size()) model.resize(size_t(at) + piece.size(), '\0');
            model.replace(size_t(at), piece.size(), piece);
            at += static_cast<long long>(piece.size());
        }
        ASSERT_EQ(device->pos(), at);
    }
    expectHolds(*device, model);
}

// Writes that come back to bytes still gathered, or land a little past
// them, as a TIFF file's directory and header do after its strips: each
// order leaves the bytes a plain array written the same way holds, over a
// file that was empty and over one whose bytes lie where a gap is skipped.
TEST_P(ByteDevice, WritesBackAmongGatheredBytesHoldWhatWasWritten) {
    // A piece of the given size written at an absolute offset; a case carries out its writes in
    // the listed order.
    struct Write {
        long long at;
        int size;
    };
    struct Case {
        const char* name;
        std::vector<Write> writes;
    };
    // In the first case the strips end at 8200 and the directory covers 8350 to 8734, leaving 150
    // bytes that the third write fills before the fourth goes back to offset 4. The second and
    // third cases leave gaps of 4097 and 4096 bytes, either side of the one-page boundary. The
    // last ends first exactly at 1 << 20 and then 10 bytes beyond it.
    const Case cases[] = {
        {"strips, then directory past a gap, the gap, the header",
         {{0, 8200}, {8350, 384}, {8200, 150}, {4, 4}}},
        {"a gap of a page and more past the end", {{0, 100}, {100 + 4096 + 1, 10}, {50, 10}}},
        {"a gap of exactly a page", {{0, 100}, {100 + 4096, 10}, {0, 3}}},
        {"before the first gathered byte", {{4096, 100}, {4000, 200}, {4090, 3}}},
        {"overlapping the end of the gathered bytes", {{0, 300}, {250, 100}, {10, 20}}},
        {"reaching the end of the gathering", {{0, 10}, {(1 << 20) - 20, 20}, {(1 << 20) - 10, 20}}},
    };
    // Over an empty file a skipped gap has to read as zeros; over 9000 bytes the same gap may hold
    // old content that must survive.
    for (const int existing : {0, 9000}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", over " + std::to_string(existing) + " bytes");
            std::string model = bytes(existing, 99);
            auto device = make(model);
            ASSERT_TRUE(device->open(IoDevice::ReadUpdate));
            int seq = 1;
            for (const Write& w : c.writes) {
                // Pieces begin at 31, 62, 93 and so on while the old content begins at 99, so at
                // offset 0 an old byte is 99 and the first piece's byte is 31.
                const std::string piece = bytes(w.size, 31 * seq++);
                device->seek(w.at, IoDevice::Begin);
                ASSERT_EQ(device->writeData(piece.data(), piece.size()), piece.size());
                if (model.size() < size_t(w.at) + piece.size())
                    model.resize(size_t(w.at) + piece.size(), '\0');
                model.replace(size_t(w.at), piece.size(), piece);
                ASSERT_EQ(device->pos(), w.at + w.size);
                // The size has to count gathered bytes the file may not have yet.
                ASSERT_EQ(device->size(), static_cast<long long>(model.size()));
            }
            expectHolds(*device, model);
        }
    }
}

// The maker's name becomes the end of the test name, so names must be unique and made of
// characters GoogleTest allows there, which excludes spaces.
INSTANTIATE_TEST_SUITE_P(Devices, ByteDevice, ::testing::ValuesIn(kMakers),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// File device.

// Files written side by side on one thread each gather into a block of
// their own, and a device closed on another thread than the one it
// gathered on hands its block to that thread: every file holds its own
// bytes, whichever thread wrote or closed it and in whatever order.
TEST(IoFileDevice, FilesGatheringAtOnceKeepTheirOwnBytes) {
    TovTest::TempDir dir;
    constexpr int kFiles = 6;  // more than a thread keeps blocks
    std::vector<std::unique_ptr<IoFileDevice>> devices;
    std::vector<std::string> models(kFiles);
    for (int f = 0; f < kFiles; ++f) {
        devices.push_back(std::make_unique<IoFileDevice>(dir.file("f" + std::to_string(f))));
        ASSERT_TRUE(devices.back()->open(IoDevice::Write));
    }
    // Pieces of every size below the gathering limit, in turns across the
    // files; every second round closes and opens again the first files, so
    // that blocks go back and are taken again while others are held.
    for (int round = 0; round < 40; ++round) {
        for (int f = 0; f < kFiles; ++f) {
            // The sizes run from 1 in round 0 for file 0 to 38759 in round 39 for file 5, and the
            // first value depends on round and file, so bytes that strayed between files would
            // differ.
            const std::string piece = bytes(1 + (round * 977 + f * 131) % 70000, round * 7 + f * 31);
            ASSERT_EQ(devices[f]->writeData(piece.data(), piece.size()), piece.size());
            models[f] += piece;
        }
        if (round % 2 == 1) {
            // Odd rounds taken modulo 6 give files 1, 3 and 5 in turn. The reopening is for Append
            // because Write would throw away what the model already holds.
            devices[round % kFiles]->close();
            ASSERT_TRUE(devices[round % kFiles]->open(IoDevice::Append));
        }
    }
    // Half the files finished by another thread, which then ends.
    std::thread closer([&] {
        // Takes files 0, 2 and 4, which were last written by the main thread. The main thread
        // touches neither devices nor models until the join.
        for (int f = 0; f < kFiles; f += 2) {
            const std::string piece = bytes(5000, f);
            devices[f]->writeData(piece.data(), piece.size());
            models[f] += piece;
            devices[f]->close();
        }
    });
    closer.join();
    // The odd files are closed here after the other thread has ended, so whatever blocks it was
    // handed must not be needed any more.
    for (int f = 1; f < kFiles; f += 2) devices[f]->close();
    for (int f = 0; f < kFiles; ++f)
        EXPECT_TRUE(readFile(dir.file("f" + std::to_string(f))) == models[f]) << f;
}

TEST(IoFileDevice, MissingFileDoesNotOpen) {
    TovTest::TempDir dir;
    IoFileDevice device(dir.file("absent.bin"));
    // A missing file is an ordinary answer of false, not an exception; afterwards the device
    // behaves like one that was never opened.
    EXPECT_FALSE(device.open(IoDevice::Read));
    EXPECT_FALSE(device.isOpen());
    expectThrowText<std::logic_error>([&] { device.pos(); }, "device is not open");
    expectThrowText<std::logic_error>([&] { device.handle(); }, "device is not open");
    expectThrowText<std::logic_error>([&] { device.flush(); }, "device is not open");
    expectThrowText<std::logic_error>([&] { device.size(); }, "device is not open");
    expectThrowText<std::logic_error>([&] { device.fileCreationTime(); }, "device is not open");
}

TEST(IoFileDevice, Utf8NamesAndTheirErrors) {
    TovTest::TempDir dir;
    const std::string name = dir.file("caf\xC3\xA9 \xF0\x9F\x98\x80.bin");
    IoFileDevice device(name);
    EXPECT_EQ(device.fileNameUtf8(), name);
    // The last ten wide characters are the whole file name: four letters, a space, one character
    // beyond 16 bits, and ".bin". This counts on a wchar_t of 32 bits, as on Linux.
    EXPECT_EQ(device.fileName().substr(device.fileName().size() - 10), L"caf\u00E9 \U0001F600.bin");
    ASSERT_TRUE(device.open(IoDevice::Write));
    EXPECT_EQ(device.writeData("xyz", 3), 3u);
    device.close();
    EXPECT_EQ(readFile(name), "xyz");

    // The byte C3 announces a second byte that is not there, so the name is refused when it is
    // given, before any open.
    expectThrowText<std::range_error>([&] { IoFileDevice bad(std::string("a\xC3")); },
                                      "wstring_convert: from_bytes error");
    expectThrowText<std::range_error>([&] { device.setFileName(std::string("\xFF")); },
                                      "wstring_convert: from_bytes error");
    // A lone surrogate is accepted as a wide name, because nothing is converted yet. The error
    // comes when UTF-8 is needed, in open and in fileNameUtf8, and open must leave the device
    // closed.
    device.setFileName(std::wstring(1, static_cast<wchar_t>(0xD800)));
    expectThrowText<std::range_error>([&] { device.open(IoDevice::Read); },
                                      "wstring_convert: to_bytes error");
    expectThrowText<std::range_error>([&] { device.fileNameUtf8(); }, "wstring_convert: to_bytes error");
    EXPECT_FALSE(device.isOpen());
}

TEST(IoFileDevice, FileCreationTimeIsAJulianDay) {
    TovTest::TempDir dir;
    writeFile(dir.file("t.bin"), "x");
    IoFileDevice device(dir.file("t.bin"));
    ASSERT_TRUE(device.open(IoDevice::Read));
    // 2440587.5 is the Julian day of the start of Unix time, and 86400 seconds make a day. The
    // comparison below allows two minutes, written as a fraction of a day.
    const double now = static_cast<double>(std::time(nullptr)) / 86400.0 + 2440587.5;
    EXPECT_NEAR(device.fileCreationTime(), now, 120.0 / 86400.0);
    EXPECT_GE(device.handle(), 0);
    device.close();
}

TEST(IoFileDevice, MapsFromThePageBelowTheOffset) {
    TovTest::TempDir dir;
    const long page = sysconf(_SC_PAGESIZE);
    const std::string content = bytes(3 * static_cast<int>(page));
    writeFile(dir.file("m.bin"), content);
    IoFileDevice device(dir.file("m.bin"));
    ASSERT_TRUE(device.open(IoDevice::Read));
    // mmap takes only offsets at a page boundary. With pages of 4096 this offset is 5000, so the
    // mapping starts at 4096 and the returned address lies 904 bytes into it. The byte there is
    // 136, while the page starts with 0, so a forgotten shift would show.
    const long long offset = page + 904;
    auto* address = static_cast<char*>(device.map(offset, 100));
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(std::string(address, 100), content.substr(offset, 100));
    // The start of the underlying mapping is not an address the caller was given, so unmap refuses
    // it and the mapping stays usable.
    expectThrowText<std::logic_error>([&] { device.unmap(address - 904); }, "invalid address");
    expectThrowText<std::logic_error>([&] { device.map(-1, 1); }, "cannot map before the start of the file");
    device.unmap(address);
    // An address counts only until it is unmapped once; the second attempt is refused like an
    // unknown one.
    expectThrowText<std::logic_error>([&] { device.unmap(address); }, "invalid address");
    device.close();
}

// A mapping past the end of the file would raise SIGBUS when touched.
TEST(IoFileDevice, MapPastTheEndOfTheFileGivesNull) {
    TovTest::TempDir dir;
    writeFile(dir.file("short.bin"), bytes(100));
    IoFileDevice device(dir.file("short.bin"));
    ASSERT_TRUE(device.open(IoDevice::Read));
    EXPECT_EQ(device.map(0, 101), nullptr);
    EXPECT_EQ(device.map(99, 2), nullptr);
    EXPECT_EQ(device.map(200, 1), nullptr);
    // 1 + SIZE_MAX wraps to 0, so a check that simply adds offset and length would let this range
    // through.
    EXPECT_EQ(device.map(1, SIZE_MAX), nullptr);
    void* whole = device.map(0, 100);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(static_cast<char*>(whole)[99], 99);
    device.close();
    device.unmap(whole);  // mappings outlive close
}

TEST(IoFileDevice, WritableMappingReachesTheFileAndSeesBufferedWrites) {
    TovTest::TempDir dir;
    const std::string path = dir.file("w.bin");
    IoFileDevice device(path);
    ASSERT_TRUE(device.open(IoDevice::Write));
    expectThrowText<std::logic_error>([&] { device.map(0, 1); }, "device is not open for read");
    device.close();
    ASSERT_TRUE(device.open(IoDevice::WriteUpdate));
    ASSERT_EQ(device.writeData("0123456789", 10), 10u);  // still in the stream's buffer
    // The gathered bytes have to reach the file first; otherwise it would still be empty and this
    // range would lie past its end.
    auto* address = static_cast<char*>(device.map(2, 6));
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(std::string(address, 6), "234567");
    // Offset 0 of the mapping is offset 2 of the file, so the '2' becomes 'A'. The change must
    // reach the file without a writeData.
    address[0] = 'A';
    device.unmap(address);
    device.close();
    EXPECT_EQ(readFile(path), "01A3456789");
}

// Buffered bytes that cannot be written at close were reported as success.
// The file may grow to 2 bytes only (a size limit of the child process that
// runs the checks); its exit code names the first check that failed.
TEST(IoFileDevice, CloseReportsALostFlush) {
    TovTest::TempDir dir;
    const std::string path = dir.file("limited.bin");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default the signal for exceeding the file size limit ends the process. Ignored, it
        // lets the write fail with EFBIG, which the device can report.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 2;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
        IoFileDevice device(path);
        if (!device.open(IoDevice::Write)) _exit(11);
        if (device.writeData("abc", 3) != 3) _exit(12);  // gathered
        try {
            device.close();
            // _exit ends the child at once, without running the exit handlers or flushing the
            // stdio buffers it copied from the parent.
            _exit(13);
        } catch (const std::system_error& e) {
            if (e.code().value() != EFBIG) _exit(14);
        }
        if (device.isOpen()) _exit(15);
        if (!device.open(IoDevice::Write)) _exit(16);  // closed all the same
        // A piece this large is expected to fail in writeData itself, unlike the three bytes
        // above, whose error came only at the close.
        const std::string big(1 << 20, 'x');
        try {
            device.writeData(big.data(), big.size());
            _exit(17);  // the short write was not reported
        } catch (const std::system_error& e) {
            if (e.code().value() != EFBIG) _exit(18);
        }
        // The loss was already reported by the write, so this close has to return normally for the
        // child to reach exit code 0.
        device.close();
        _exit(device.isOpen() ? 19 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code, so this is settled before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(IoFileDevice, AppendWritesAtTheEndOfTheFile) {
    TovTest::TempDir dir;
    writeFile(dir.file("a.bin"), bytes(10));
    IoFileDevice device(dir.file("a.bin"));
    ASSERT_TRUE(device.open(IoDevice::AppendUpdate));
    ASSERT_EQ(device.writeData("ab", 2), 2u);
    device.seek(0, IoDevice::Begin);
    // Going back to 0 does not move the write: "ab" takes offsets 10 and 11 and "cd" follows at
    // 12, for a size of 14.
    ASSERT_EQ(device.writeData("cd", 2), 2u);
    EXPECT_EQ(device.size(), 14);
    device.close();
    EXPECT_EQ(readFile(dir.file("a.bin")), bytes(10) + "abcd");
}

// The position after opening to append is the stream's: "ab" starts at the
// end of the file, "a+b" at 0 (reads start there).
TEST(IoFileDevice, AppendOpensAtTheStreamsPosition) {
    const struct {
        IoDevice::OpenMode mode;
        const char* stdioMode;
    } cases[] = {{IoDevice::Append, "ab"}, {IoDevice::AppendUpdate, "a+b"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stdioMode);
        TovTest::TempDir dir;
        writeFile(dir.file("a.bin"), bytes(100));
        FILE* stream = std::fopen(dir.file("a.bin").c_str(), c.stdioMode);
        ASSERT_NE(stream, nullptr);
        // The expected position is taken from the C library on the spot instead of being written
        // down as a number.
        const long long streamPosition = ftello(stream);
        std::fclose(stream);
        IoFileDevice device(dir.file("a.bin"));
        ASSERT_TRUE(device.open(c.mode));
        EXPECT_EQ(device.pos(), streamPosition);
        ASSERT_EQ(device.writeData("ab", 2), 2u);
        // Even when the position started at 0, the two bytes go after the 100 existing ones and
        // the position follows them to 102.
        EXPECT_EQ(device.pos(), 102);
        device.close();
        EXPECT_EQ(readFile(dir.file("a.bin")), bytes(100) + "ab");
    }
}

// Under a busy interval timer (a sampling profiler's) a signal that
// interrupts a call makes it again: every mode opens, and what is written in
// pieces of every size, gathered or direct, reads back whole.
TEST(IoFileDevice, InterruptedCallsAreMadeAgain) {
    TovTest::TempDir dir;
    const std::string path = dir.file("i.bin");
    std::string content;
    // Builds at least 8 MiB from pieces of 1, 4, 13, 40 and so on, with the remainder keeping each
    // at 200003 bytes or less.
    for (size_t piece = 1; content.size() < (size_t(8) << 20); piece = piece * 3 % 200003 + 1)
        content += bytes(static_cast<int>(piece), static_cast<int>(content.size()));
    std::string back(content.size(), '\0');
    // Results are kept in variables and checked after the block, once the timer object is gone.
    bool written = false;
    size_t read = 0;
    long long sizeAfterAppend = 0;
    const unsigned long before = TovTest::BusySignalTimer::signals();
    {
        TovTest::BusySignalTimer timer;
        IoFileDevice device(path);
        if (device.open(IoDevice::Write)) {
            written = true;
            // The offset advances by the old piece before the next size is worked out, giving 1,
            // 8, 57, 400 and onward; min cuts the last piece to what is left.
            for (size_t at = 0, piece = 1; at < content.size(); at += piece, piece = piece * 7 % 300007 + 1)
                written &= device.writeData(content.data() + at, std::min(piece, content.size() - at)) ==
                           std::min(piece, content.size() - at);
            device.close();
        }
        if (device.open(IoDevice::Read)) {
            for (size_t piece = 1; read < back.size(); piece = piece * 5 % 100003 + 1) {
                const size_t got = device.readData(back.data() + read, std::min(piece, back.size() - read));
                // A read of nothing before the end would otherwise repeat for ever; the shorter
                // count then fails the check below.
                if (got == 0) break;
                read += got;
            }
            device.close();
        }
        if (device.open(IoDevice::Append)) {
            device.writeData("end", 3);
            sizeAfterAppend = device.size();
            device.close();
        }
    }
    // Without a single signal during the calls the other checks would say nothing about
    // interruption.
    ASSERT_GT(TovTest::BusySignalTimer::signals(), before) << "the timer never fired";
    EXPECT_TRUE(written);
    EXPECT_EQ(read, content.size());
    EXPECT_TRUE(back == content);
    EXPECT_EQ(sizeAfterAppend, static_cast<long long>(content.size()) + 3);
}

// The answer of a call run in a child whose fstat of the device's descriptor
// fails with EIO: 0 when it threw that error.
int withFailingStatus(const std::string& path, const std::function<void(IoFileDevice&)>& call) {
    // Besides 0, the child answers 1 when the call returned normally, 2 for another error and 3
    // when the device did not open.
    return TovTest::inChild([&] {
        IoFileDevice device(path);
        if (!device.open(IoDevice::Read)) return 3;
        // Set up after the open, because an open reads the status itself and would fail first.
        // Both call numbers are named since a C library may carry out fstat through either.
        TovTest::failCallsOn({SYS_fstat, SYS_newfstatat}, device.handle(), EIO);
        try {
            call(device);
            return 1;
        } catch (const std::system_error& e) {
            return e.code().value() == EIO ? 0 : 2;
        }
    });
}

// A file status that cannot be read is an error, never the status of an
// empty file or a range past the end.
TEST(IoFileDevice, AFailedStatusIsAnError) {
    const struct {
        const char* name;
        std::function<void(IoFileDevice&)> call;
    } cases[] = {
        {"size", [](IoFileDevice& d) { d.size(); }},
        {"seek from the end", [](IoFileDevice& d) { d.seek(-1, IoDevice::End); }},
        {"map", [](IoFileDevice& d) { d.map(0, 10); }},
        {"creation time", [](IoFileDevice& d) { d.fileCreationTime(); }},
    };
    TovTest::TempDir dir;
    writeFile(dir.file("s.bin"), bytes(100));
    // Each case gets a child of its own, so the failing calls of one do not reach the next or the
    // test process.
    for (const auto& c : cases) EXPECT_EQ(withFailingStatus(dir.file("s.bin"), c.call), 0) << c.name;
}

// An open whose status look fails answers false with the error and keeps no
// descriptor, in every mode.
TEST(IoFileDevice, AFailedStatusFailsTheOpen) {
    for (const IoDevice::OpenMode mode :
         {IoDevice::Read, IoDevice::Write, IoDevice::Append, IoDevice::AppendUpdate}) {
        TovTest::TempDir dir;
        writeFile(dir.file("s.bin"), bytes(100));
        EXPECT_EQ(TovTest::inChild([&] {
                      // The system gives an open the lowest free descriptor number, so the number
                      // the device will get can be picked out before it opens.
                      const int fd = TovTest::freeDescriptor();
                      TovTest::failCallsOn({SYS_fstat, SYS_newfstatat}, fd, EIO);
                      IoFileDevice device(dir.file("s.bin"));
                      // Cleared so that an EIO found afterwards comes from this open.
                      errno = 0;
                      if (device.open(mode)) return 1;
                      if (errno != EIO || device.isOpen()) return 2;
                      // The same number being free again shows that the failed open closed its
                      // descriptor.
                      return TovTest::freeDescriptor() == fd ? 0 : 3;
                  }),
                  0)
            << "mode " << mode << " (1: opened, 2: another error, 3: the descriptor was kept)";
    }
}

// A close that fails after writing (a file system that reports the write
// only then) is reported, and the device is closed all the same.
TEST(IoFileDevice, AFailedCloseIsReported) {
    TovTest::TempDir dir;
    EXPECT_EQ(TovTest::inChild([&] {
                  IoFileDevice device(dir.file("c.bin"));
                  if (!device.open(IoDevice::Write) || device.writeData("abc", 3) != 3) return 3;
                  // The failure is tied to the descriptor number, so the device has to be open
                  // already for handle to give it.
                  TovTest::failCallsOn({SYS_close}, device.handle(), EIO);
                  try {
                      device.close();
                      return 1;
                  } catch (const std::system_error& e) {
                      if (e.code().value() != EIO) return 2;
                  }
                  if (device.isOpen()) return 4;
                  device.close();  // closed: nothing more to report
                  return 0;
              }),
              0);
}

// On a disk that fills up, a write through the device is reported written
// (no exception from the writes and the close) only when every byte is in
// the file; with room enough it is.
TEST(IoFileDevice, AFullDiskIsReported) {
    if (const std::string why = TovTest::whyNoPrivateTmpfs(); !why.empty()) GTEST_SKIP() << why;
    TovTest::TempDir dir;
    const std::string disk = dir.file("disk");
    std::filesystem::create_directory(disk);
    const std::string content = bytes(40000, 3);
    const size_t pages = TovTest::pagesFor(content.size());
    const int code = TovTest::inChild([&] {
        TovTest::mountPrivateTmpfs(disk, (pages + 8) * 4096);
        int wrong = 0;
        // Goes from no free page to one more than the content needs, so the space runs out at each
        // page of the file in turn.
        for (size_t free = 0; free <= pages + 1; ++free) {
            const std::string path = disk + "/f.bin";
            // The previous round's file goes before the free pages are set; removed later, its
            // pages would add to the room.
            std::filesystem::remove(path);
            TovTest::leaveFreePages(disk, free);
            bool succeeded = true;
            try {
                // Lives inside the try block, so the device is destroyed before the file is read
                // back, whichever way the block ends.
                IoFileDevice device(path);
                if (!device.open(IoDevice::Write)) return 9;
                for (size_t at = 0, piece = 1; at < content.size(); at += piece, piece = piece * 5 % 7001 + 1)
                    device.writeData(content.data() + at, std::min(piece, content.size() - at));
                device.close();
            } catch (const std::system_error& e) {
                succeeded = false;
                if (e.code().value() != ENOSPC) {
                    std::fprintf(stderr, "%zu pages free: %s\n", free, e.what());
                    wrong = 1;
                }
            }
            const bool whole = readFile(path) == content;
            // Success and a whole file must agree in both directions. With more free pages than
            // the content takes, the file must also be whole; with exactly as many, either outcome
            // passes as long as it is reported truthfully.
            if (succeeded != whole || (free > pages && !whole)) {
                std::fprintf(stderr, "%zu pages free: succeeded %d, whole %d\n", free, succeeded, whole);
                wrong = 1;
            }
            // Emptied again so that the next round fills the disk from the same state.
            std::filesystem::remove(disk + "/" + TovTest::kFillerName);
        }
        return wrong;
    });
    EXPECT_EQ(code, 0);
}

TEST(IoFileDevice, SeekFailureIsASystemError) {
    TovTest::TempDir dir;
    writeFile(dir.file("s.bin"), "abc");
    IoFileDevice device(dir.file("s.bin"));
    ASSERT_TRUE(device.open(IoDevice::Read));
    // The file device passes on a system error here, whereas the memory buffer throws
    // invalid_argument for the same mistakes.
    EXPECT_THROW(device.seek(-10, IoDevice::Begin), std::system_error);
    EXPECT_THROW(device.seek(0, static_cast<IoDevice::Origin>(7)), std::system_error);
    device.close();
}

// ---------------------------------------------------------------------------
// Memory buffer.

std::string contentOf(const IoMemoryBuffer& buffer) {
    // The length is given explicitly, so zero bytes in the content do not cut the string short.
    return std::string(buffer.data(), buffer.size());
}

TEST(IoMemoryBuffer, Construction) {
    EXPECT_EQ(IoMemoryBuffer().size(), 0);
    EXPECT_EQ(IoMemoryBuffer(4, nullptr).size(), 4);
    const std::string four = "wxyz";
    EXPECT_EQ(contentOf(IoMemoryBuffer(4, four.data())), four);
    Tov::ByteBuffer vector(four.begin(), four.end());
    EXPECT_EQ(contentOf(IoMemoryBuffer(vector)), four);
    EXPECT_EQ(contentOf(IoMemoryBuffer(std::move(vector))), four);
    EXPECT_EQ(vector.size(), 4u);  // copied, not taken
}

TEST(IoMemoryBuffer, EndFlag) {
    IoMemoryBuffer buffer(10, bytes(10).data());
    ASSERT_TRUE(buffer.open(IoDevice::Read));
    char out[4];
    buffer.seek(8, IoDevice::Begin);
    EXPECT_EQ(buffer.readData(out, 2), 2u);
    // The flag records a read that came up short, not the position: 2 bytes from 8 of 10 are all
    // delivered, while asking for 4 gives 2 and sets it.
    EXPECT_FALSE(buffer.atEnd());  // ending exactly at the end is no end
    buffer.seek(8, IoDevice::Begin);
    EXPECT_EQ(buffer.readData(out, 4), 2u);
    EXPECT_TRUE(buffer.atEnd());
    EXPECT_EQ(buffer.readData(out, 4), 0u);
    EXPECT_TRUE(buffer.atEnd());
    // Even a seek that moves nowhere clears the flag, though the position is still at the end.
    buffer.seek(0, IoDevice::Current);
    EXPECT_FALSE(buffer.atEnd());
}

TEST(IoMemoryBuffer, WritePastTheEndZeroFillsTheGap) {
    IoMemoryBuffer buffer(10, bytes(10, 1).data());
    ASSERT_TRUE(buffer.open(IoDevice::ReadUpdate));
    // Seeking past the end does not grow the buffer; the write does. It starts at 15, so 10 old
    // bytes, 5 zeros and 3 new ones make 18.
    buffer.seek(5, IoDevice::End);
    EXPECT_EQ(buffer.pos(), 15);
    EXPECT_EQ(buffer.writeData("abc", 3), 3u);
    EXPECT_EQ(contentOf(buffer), bytes(10, 1) + std::string(5, '\0') + "abc");
    buffer.close();
    ASSERT_TRUE(buffer.open(IoDevice::Read));  // closing kept the bytes
    EXPECT_EQ(buffer.size(), 18);
}

TEST(IoMemoryBuffer, SeekErrors) {
    IoMemoryBuffer buffer(10, nullptr);
    ASSERT_TRUE(buffer.open(IoDevice::Read));
    buffer.seek(4, IoDevice::Begin);
    expectThrowText<std::invalid_argument>([&] { buffer.seek(-1, IoDevice::Begin); },
                                           "pos points before origin");
    // 11 before the end of 10 bytes would be position -1. Each refused seek leaves the position at
    // 4.
    expectThrowText<std::invalid_argument>([&] { buffer.seek(-11, IoDevice::End); },
                                           "pos points before origin");
    expectThrowText<std::invalid_argument>([&] { buffer.seek(0, static_cast<IoDevice::Origin>(3)); },
                                           "origin is incorrect");
    EXPECT_EQ(buffer.pos(), 4);
    buffer.seek(LLONG_MAX, IoDevice::Begin);
    EXPECT_THROW(buffer.seek(1, IoDevice::Current), std::invalid_argument);  // would overflow
    EXPECT_EQ(buffer.pos(), LLONG_MAX);
    // LLONG_MAX plus LLONG_MIN + 1 is exactly 0, so the move is valid and needs no wider type.
    // From 0, the next one would lead before the start.
    buffer.seek(LLONG_MIN + 1, IoDevice::Current);
    EXPECT_THROW(buffer.seek(LLONG_MIN, IoDevice::Current), std::invalid_argument);
}

TEST(IoMemoryBuffer, AppendNeverWritesBeforeTheAppendOrigin) {
    IoMemoryBuffer buffer(10, bytes(10).data());
    ASSERT_TRUE(buffer.open(IoDevice::Append));
    EXPECT_EQ(buffer.pos(), 0);
    EXPECT_EQ(buffer.writeData("ab", 2), 2u);
    buffer.seek(0, IoDevice::Begin);
    // Writes start no lower than byte 10, where the buffer ended at the open, so "cd" replaces
    // "ab". The file device differs: there the second write goes after the first and both stay.
    EXPECT_EQ(buffer.writeData("cd", 2), 2u);
    EXPECT_EQ(contentOf(buffer), bytes(10) + "cd");
}

TEST(IoMemoryBuffer, WriteModeEmptiesButKeepsTheRoom) {
    IoMemoryBuffer buffer(4096, nullptr);
    const char* before = buffer.data();
    ASSERT_TRUE(buffer.open(IoDevice::Write));
    EXPECT_EQ(buffer.size(), 0);
    const std::string record(4096, 'r');
    // Fills exactly the 4096 bytes the buffer had before the open, so an unchanged address shows
    // that emptying kept the storage.
    EXPECT_EQ(buffer.writeData(record.data(), record.size()), record.size());
    EXPECT_EQ(buffer.data(), before);  // no reallocation
}

// A write whose end would pass the largest size must not copy anywhere.
TEST(IoMemoryBuffer, WriteAtAHugePositionIsRefused) {
    IoMemoryBuffer buffer(10, nullptr);
    ASSERT_TRUE(buffer.open(IoDevice::WriteUpdate));
    // Two bytes from here would end at LLONG_MAX + 1, which does not fit the position type; the
    // write must throw before it changes the size.
    buffer.seek(LLONG_MAX - 1, IoDevice::Begin);
    EXPECT_THROW(buffer.writeData("ab", 2), std::length_error);
    EXPECT_EQ(buffer.size(), 0);
}

TEST(IoMemoryBuffer, MapAndUnmapStayInsideTheBytes) {
    IoMemoryBuffer buffer(10, bytes(10).data());
    expectThrowText<std::logic_error>([&] { buffer.map(0, 1); }, "device is not open for read");
    expectThrowText<std::logic_error>([&] { buffer.unmap(buffer.data()); }, "device is not open for read");
    ASSERT_TRUE(buffer.open(IoDevice::Read));
    EXPECT_EQ(buffer.map(8, 2), buffer.data() + 8);
    // An empty range right at the end is allowed, but one starting at 11 is refused even with
    // length 0.
    EXPECT_EQ(buffer.map(10, 0), buffer.data() + 10);
    // The pair 1 and SIZE_MAX would wrap to 0 if simply added. The lambda copies both values into
    // captures of its own because C++17 does not let it capture structured bindings directly.
    for (const auto& [offset, length] : {std::pair<long long, size_t>{8, 3}, {-1, 1}, {11, 0}, {1, SIZE_MAX}})
        expectThrowText<std::logic_error>([&, o = offset, l = length] { buffer.map(o, l); },
                                          "cannot map beyond end");
    // Any address within the bytes is accepted, not just one that map returned; the address one
    // past the last byte is refused.
    buffer.unmap(buffer.data() + 9);
    expectThrowText<std::logic_error>([&] { buffer.unmap(buffer.data() + 10); }, "invalid address");
    expectThrowText<std::logic_error>([&] { buffer.unmap(buffer.data() - 1); }, "invalid address");
}

// setData from the buffer's own bytes read freed memory after the resize.
TEST(IoMemoryBuffer, SetDataFromItsOwnBytes) {
    IoMemoryBuffer buffer(10, bytes(10).data());
    // The source is the buffer's own bytes 6 to 9, which must be taken before the buffer shrinks
    // to 4.
    buffer.setData(4, buffer.data() + 6);
    EXPECT_EQ(contentOf(buffer), bytes(4, 6));
    // The buffer holds only 4 bytes now, so 8 bytes from offset 1 would run past its end; the
    // refusal leaves the content as it was.
    EXPECT_THROW(buffer.setData(8, buffer.data() + 1), std::invalid_argument);
    EXPECT_EQ(contentOf(buffer), bytes(4, 6));
    // Without a source only the size changes and the first four bytes stay. The two added bytes
    // are left unchecked here.
    buffer.setData(6, nullptr);
    EXPECT_EQ(buffer.size(), 6);
    EXPECT_EQ(std::string(buffer.data(), 4), bytes(4, 6));
}

TEST(IoMemoryBuffer, SetDataKeepsPositionAndMode) {
    IoMemoryBuffer buffer(10, bytes(10).data());
    ASSERT_TRUE(buffer.open(IoDevice::Read));
    buffer.seek(8, IoDevice::Begin);
    char out[4];
    // Reads 2 of the 4 bytes asked for, which leaves the position at 10 with the end flag set.
    buffer.readData(out, 4);
    ASSERT_TRUE(buffer.atEnd());
    const Tov::ByteBuffer replacement(20, 'z');
    buffer.setData(replacement);
    EXPECT_FALSE(buffer.atEnd());
    // The position stays at 10 in the new 20 bytes, so the read below gets bytes 10 to 13 in full.
    EXPECT_EQ(buffer.pos(), 10);
    EXPECT_EQ(buffer.openMode(), IoDevice::Read);
    EXPECT_EQ(buffer.readData(out, 4), 4u);
    EXPECT_EQ(std::string(out, 4), "zzzz");
}

}  // namespace
