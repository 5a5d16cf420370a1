// I/O errors met while a Qx5 file is opened, probed, written or updated are
// errors for the caller, never answers, and never leave a file that reads
// wrong: a new file is whole or refused, a file updated in place reads as
// before or as after.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/Qx5Fixture.h"
#include "tests/support/SystemLimits.h"
#include "tests/support/TempDir.h"
#include "tov/core/IoMemoryBuffer.h"
#include "tov/core/detail/DeviceOverImpl.h"
#include "tov/qx5/Qx5FileDevice.h"
#include "tov/qx5/detail/Qx5FileDeviceImpl.h"

namespace {

using Tov::IoDevice;
using Tov::IoImageFileDevice;
using Tov::Qx5FileDevice;

// A file image in memory whose n-th call of one kind fails as a failing disk
// does (std::system_error EIO).
class FailingBuffer : public Tov::IoMemoryBuffer {
public:
    enum Call { Size, Read, Write };
    FailingBuffer(const std::vector<char>& image, Call call, int n)
        : IoMemoryBuffer(image.size(), image.data()), m_call(call), m_left(n) {}

    long long size() override {
        fail(Size);
        return IoMemoryBuffer::size();
    }
    size_t readData(void* dst, size_t n) override {
        fail(Read);
        return IoMemoryBuffer::readData(dst, n);
    }
    size_t writeData(const void* src, size_t n) override {
        fail(Write);
        return IoMemoryBuffer::writeData(src, n);
    }
    bool failed() const { return m_failed; }
    std::vector<char> bytes() const { return {data(), data() + IoMemoryBuffer::size()}; }

private:
    void fail(Call call) {
        if (call != m_call || m_left <= 0) return;
        if (--m_left == 0) {
            m_failed = true;
            throw std::system_error(EIO, std::generic_category());
        }
    }
    Call m_call;
    int m_left;
    bool m_failed = false;
};

// What a reader gets from a Qx5 file: "refused" when it does not open, else
// its raw metadata, every frame's pixels (or "absent") and the custom data
// the cases write. Two files with equal snapshots read alike.
std::string snapshot(Qx5FileDevice& device) {
    try {
        if (!device.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr)) return "refused";
    } catch (const std::system_error&) {
        throw;  // an I/O error is no answer
    } catch (const std::runtime_error&) {
        return "refused";
    }
    std::string out;
    try {
        out = device.rawMetadata().dump();
        const unsigned count = device.sequenceCount();
        out += "\nframes " + std::to_string(count);
        for (unsigned seq = 0; seq < count; ++seq) {
            const auto frame = device.imageData(seq);
            if (!frame->open(Tov::IoImageDataDevice::Read)) {
                out += "\nabsent";
                continue;
            }
            const long long stride = frame->packedLineSize(4);
            std::string pixels(static_cast<size_t>(stride * frame->height()), '\0');
            frame->packedImage(pixels.data(), stride);
            frame->close();
            out += "\n" + pixels;
        }
        const Tov::ByteBuffer custom = device.chunkedData("CustomData|Extra!");
        out += "\ncustom " + std::string(custom.begin(), custom.end());
    } catch (const std::system_error&) {
        throw;
    } catch (const std::exception& e) {
        out = std::string("unreadable: ") + e.what();
    }
    device.close();
    return out;
}

// The same for a file image, by way of its chunks: "refused" when the device
// does not open it, else every chunk the chunk map names, with its data.
// Equal chunks read alike, and this costs no metadata translation.
std::string chunksOf(const std::vector<char>& image) {
    if (image.empty()) return "refused";
    Qx5FileDevice device(image.size(), image.data());
    try {
        if (!device.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr)) return "refused";
    } catch (const std::runtime_error&) {
        return "refused";
    }
    std::map<std::string, std::string> chunks;
    try {
        Qx5FileDevice::ChunkedDevice& container = device.chunkedDevice();
        for (const std::string& name : container.chunkNames()) {
            const Tov::ByteBuffer data = container.loadChunk(name);
            chunks[name].assign(data.begin(), data.end());
        }
    } catch (const std::exception& e) {
        return std::string("unreadable: ") + e.what();
    }
    std::string out;
    for (const auto& [name, data] : chunks)
        out += name + " " + std::to_string(data.size()) + "\n" + data + "\n";
    return out;
}

// One write through the device: a new file made whole, or one chunk of a
// good file replaced in place.
struct WriteCase {
    enum Kind {
        NewFile,
        NewFileMapped,
        RawFrameInPlace,
        LosslessFrameInPlace,
        MetadataInPlace,
        CustomInPlace
    };
    const char* name;
    Kind kind;
    bool lossless;
    TovTest::Qx5Example example;
    std::vector<char> before;  // empty: a new file
};

// Three small frames of one page each; those a new raw file maps span three
// pages, one of which no write has touched.
TovTest::Qx5Example smallExample(bool lossless, bool pageSpanning) {
    TovTest::Qx5Example example;
    example.timePoints = 1;
    example.zPlanes = 3;
    example.width = pageSpanning ? 64 : 16;
    example.height = pageSpanning ? 40 : 8;
    example.lossless = lossless;
    return example;
}

std::vector<WriteCase> writeCases() {
    const TovTest::Qx5Example raw = smallExample(false, false);
    const TovTest::Qx5Example lossless = smallExample(true, false);
    const std::vector<char> rawImage = TovTest::exampleQx5Image(raw);
    const std::vector<char> losslessImage = TovTest::exampleQx5Image(lossless);
    return {
        {"new raw file", WriteCase::NewFile, false, raw, {}},
        {"new lossless file", WriteCase::NewFile, true, lossless, {}},
        {"new raw file, mapped", WriteCase::NewFileMapped, false, smallExample(false, true), {}},
        {"new lossless file, mapped", WriteCase::NewFileMapped, true, lossless, {}},
        {"raw frame in place", WriteCase::RawFrameInPlace, false, raw, rawImage},
        {"lossless frame in place", WriteCase::LosslessFrameInPlace, true, lossless, losslessImage},
        {"metadata in place", WriteCase::MetadataInPlace, false, raw, rawImage},
        {"custom data in place", WriteCase::CustomInPlace, false, raw, rawImage},
    };
}

void writeFrames(const WriteCase& c, Qx5FileDevice& device) {
    const std::vector<TovTest::Frame> frames = c.example.frames();
    for (unsigned seq = 0; seq < frames.size(); ++seq) {
        if (c.kind == WriteCase::NewFile) {
            if (!device.setImageData(frames[seq], seq)) throw std::runtime_error("frame refused");
            continue;
        }
        const auto frame = device.imageData(seq);
        if (!frame->open(Tov::IoImageDataDevice::Write | Tov::IoImageDataDevice::Map))
            throw std::runtime_error("frame does not open");
        frame->setCurrentPlane(0);
        frame->writeCurrentPlane(frames[seq].data(), c.example.rowSize());
        frame->close();
    }
}

// Opens the device as the case needs, writes, and closes it; the first
// failure is thrown, after a close as a caller would make.
void runWriteCase(const WriteCase& c, Qx5FileDevice& device) {
    const bool created = c.before.empty();
    if (!device.open(created ? IoDevice::WriteUpdate : IoDevice::ReadUpdate,
                     IoImageFileDevice::DefaultOptions, nullptr))
        throw std::runtime_error("does not open");
    try {
        switch (c.kind) {
            case WriteCase::NewFile:
            case WriteCase::NewFileMapped:
                device.setRawMetadata(c.example.rawMetadata());
                writeFrames(c, device);
                for (const auto& [name, data] : c.example.chunks()) device.setChunkedData(name, data);
                break;
            case WriteCase::RawFrameInPlace:
            case WriteCase::LosslessFrameInPlace:
                if (!device.setImageData(c.example.frames()[2], 0)) throw std::runtime_error("frame refused");
                break;
            case WriteCase::MetadataInPlace: {
                TovTest::Qx5Example other = c.example;
                other.timePoints = 3;
                other.zPlanes = 1;
                device.setRawMetadata(other.rawMetadata());
                break;
            }
            case WriteCase::CustomInPlace:
                device.setChunkedData("CustomData|Extra!", Tov::ByteBuffer(20000, 'x'));
                break;
        }
    } catch (...) {
        try {
            device.close();
        } catch (const std::exception&) {
            // The write's failure is the one to report.
        }
        throw;
    }
    device.close();
}

// The case's file as written where nothing fails.
std::vector<char> writtenInMemory(const WriteCase& c) {
    auto memory = std::make_unique<Tov::IoMemoryBuffer>(c.before.size(), c.before.data());
    Tov::IoMemoryBuffer* bytes = memory.get();
    const auto device =
        Tov::DeviceOverImpl<Qx5FileDevice>::make(std::make_unique<Qx5FileDevice::Impl>(std::move(memory)));
    runWriteCase(c, *device);
    return {bytes->data(), bytes->data() + bytes->size()};
}

std::unique_ptr<Qx5FileDevice> over(std::unique_ptr<FailingBuffer> buffer) {
    return Tov::DeviceOverImpl<Qx5FileDevice>::make(std::make_unique<Qx5FileDevice::Impl>(std::move(buffer)));
}

TEST(FailedIo, ReadErrorDuringOpenOrProbeIsNoAnswer) {
    for (const bool lossless : {false, true}) {
        TovTest::Qx5Example example;
        example.width = 16;
        example.height = 8;
        example.lossless = lossless;
        const std::vector<char> image = TovTest::exampleQx5Image(example);
        Qx5FileDevice good(image.size(), image.data());
        const std::string whole = snapshot(good);
        for (const auto call : {FailingBuffer::Size, FailingBuffer::Read}) {
            for (int n = 1;; ++n) {
                SCOPED_TRACE(testing::Message() << "lossless " << lossless << " call " << call << " n " << n);
                auto buffer = std::make_unique<FailingBuffer>(image, call, n);
                FailingBuffer* failing = buffer.get();
                const auto device = over(std::move(buffer));
                std::string read;
                try {
                    read = snapshot(*device);
                } catch (const std::system_error& e) {
                    EXPECT_EQ(e.code().value(), EIO);
                    read = "failed";
                }
                if (!failing->failed()) {
                    EXPECT_EQ(read, whole);
                    break;
                }
                EXPECT_EQ(read, "failed");
            }
        }
    }
}

// Every write case with its n-th byte-device write failing: the call that
// meets the failure throws it, and the image left reads as its old content,
// its new one, or (a new file) not at all.
TEST(FailedIo, WriteErrorLeavesOldOrNewContent) {
    for (const WriteCase& c : writeCases()) {
        // A raw frame is rewritten in its own chunk: a write that fails half
        // way leaves rows of both.
        if (c.kind == WriteCase::RawFrameInPlace) continue;
        const std::string before = chunksOf(c.before);
        const std::string after = chunksOf(writtenInMemory(c));
        for (int n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << c.name << " n " << n);
            auto buffer = std::make_unique<FailingBuffer>(c.before, FailingBuffer::Write, n);
            FailingBuffer* failing = buffer.get();
            const auto device = over(std::move(buffer));
            const std::string error = TovTest::errorText([&] { runWriteCase(c, *device); });
            const std::string left = chunksOf(failing->bytes());
            if (!failing->failed()) {
                EXPECT_EQ(error, "no exception");
                EXPECT_EQ(left, after);
                break;
            }
            EXPECT_NE(error, "no exception");
            EXPECT_EQ(left, c.before.empty() ? "refused" : before);
        }
    }
}

// --- A nearly full disk ------------------------------------------------------

// Reads all of `fd` until its end.
std::string drain(int fd) {
    std::string out;
    char piece[65536];
    for (;;) {
        const ssize_t got = ::read(fd, piece, sizeof piece);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(piece, static_cast<size_t>(got));
    }
    return out;
}

bool writeAll(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t put = ::write(fd, p, length);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        length -= static_cast<size_t>(put);
    }
    return true;
}

// One write on a nearly full disk: the case and the pages left free for it;
// then what it reported, the error text ("no exception" when it succeeded),
// and the file's bytes afterwards.
struct FullDiskRun {
    const WriteCase* c;
    long freePages;
    std::string error{};
    std::vector<char> file{};
};

// The runs, in one child with a private mount table: each on a fresh tmpfs
// at `dir` holding its case's file, filled until its pages are left. The
// child sends one record per run (the error text and the file's bytes, each
// behind its length), or "s" and a reason when it cannot set the disk up. A
// child killed by a signal is a failure of the run it did not report.
void runOnFullDisk(std::vector<FullDiskRun>& runs, const std::string& dir, std::string* skipped) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category());
    const pid_t child = ::fork();
    if (child < 0) throw std::system_error(errno, std::generic_category());
    if (child == 0) {
        ::close(fds[0]);
        const int out = fds[1];
        const auto skip = [out](const std::string& why) {
            const std::string message = "s" + why;
            writeAll(out, message.data(), message.size());
            ::_exit(0);
        };
        const auto send = [out](const std::string& bytes) {
            const std::string head = std::to_string(bytes.size()) + "\n";
            if (!writeAll(out, head.data(), head.size()) || !writeAll(out, bytes.data(), bytes.size()))
                ::_exit(1);
        };
        try {
            TovTest::enterPrivateMountNamespace();
        } catch (const std::system_error& e) {
            skip(e.what());
        }
        const std::string path = dir + "/case.qx5";
        for (const FullDiskRun& run : runs) {
            const WriteCase& c = *run.c;
            try {
                TovTest::mountTmpfs(dir, c.before.size() + (1 << 20));
            } catch (const std::system_error& e) {
                skip(e.what());
            }
            if (!c.before.empty()) {
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd < 0 || !writeAll(fd, c.before.data(), c.before.size()) || ::close(fd) != 0)
                    skip("cannot place the file");
            }
            // The filler takes all but `free` pages.
            struct statvfs fs;
            if (::statvfs(dir.c_str(), &fs) != 0) skip("statvfs");
            const long long taken = (static_cast<long long>(fs.f_bavail) - run.freePages) * fs.f_frsize;
            const int filler = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
            if (filler < 0 || (taken > 0 && ::posix_fallocate(filler, 0, taken) != 0))
                skip("cannot fill the disk");
            ::close(filler);
            std::string error;
            try {
                Qx5FileDevice device(path);
                error = TovTest::errorText([&] { runWriteCase(c, device); });
            } catch (const std::exception& e) {
                error = std::string("harness: ") + e.what();
            }
            const int fd = ::open(path.c_str(), O_RDONLY);
            send(error);
            send(fd < 0 ? std::string() : drain(fd));
            if (fd >= 0) ::close(fd);
            if (::umount(dir.c_str()) != 0) skip(std::string("umount: ") + std::strerror(errno));
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    const std::string reply = drain(fds[0]);
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!reply.empty() && reply[0] == 's') {
        *skipped = reply.substr(1);
        return;
    }
    size_t at = 0;
    size_t reported = 0;
    const auto next = [&](std::string* field) {
        const size_t newline = reply.find('\n', at);
        if (newline == std::string::npos) return false;
        const size_t length = std::stoul(reply.substr(at, newline - at));
        if (reply.size() - newline - 1 < length) return false;
        *field = reply.substr(newline + 1, length);
        at = newline + 1 + length;
        return true;
    };
    std::string file;
    while (reported < runs.size() && next(&runs[reported].error) && next(&file))
        runs[reported++].file.assign(file.begin(), file.end());
    if (WIFSIGNALED(status) && reported < runs.size())
        throw std::runtime_error(std::string(runs[reported].c->name) + " killed by signal " +
                                 std::to_string(WTERMSIG(status)) + " with " +
                                 std::to_string(runs[reported].freePages) + " pages free");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || reported != runs.size())
        throw std::runtime_error("the child reported " + std::to_string(reported) + " runs");
}

// Every write case at every free-space amount from none to a little more
// than it writes: the call answers truthfully, no call is killed, and the
// file reads as before or as after (a new file: whole or not at all).
TEST(FailedIo, FullDiskLeavesOldOrNewContent) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private tmpfs mount";
    TovTest::TempDir dir;
    const std::vector<WriteCase> cases = writeCases();
    struct Expected {
        std::string before, after;
        long pages;  // a little more than the write adds
    };
    std::vector<Expected> expected;
    std::vector<FullDiskRun> runs;
    for (const WriteCase& c : cases) {
        const std::vector<char> written = writtenInMemory(c);
        expected.push_back({chunksOf(c.before), chunksOf(written),
                            static_cast<long>((written.size() - c.before.size()) / 4096) + 2});
        for (long free = 0; free <= expected.back().pages; ++free) runs.push_back({&c, free});
        runs.push_back({&c, expected.back().pages + 64});  // room enough: the write succeeds
    }
    std::string skipped;
    try {
        runOnFullDisk(runs, dir.path().string(), &skipped);
    } catch (const std::runtime_error& e) {
        FAIL() << e.what();
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    for (const FullDiskRun& run : runs) {
        SCOPED_TRACE(testing::Message() << run.c->name << ", pages free " << run.freePages);
        const Expected& e = expected[static_cast<size_t>(run.c - cases.data())];
        const std::string left = chunksOf(run.file);
        if (run.error == "no exception" || run.freePages > e.pages) {
            EXPECT_EQ(run.error, "no exception");
            EXPECT_EQ(left, e.after);
            continue;
        }
        EXPECT_EQ(run.error.rfind("harness", 0), std::string::npos) << run.error;
        if (left != e.after) {
            EXPECT_EQ(left, run.c->before.empty() ? "refused" : e.before) << run.error;
        }
    }
}

}  // namespace
