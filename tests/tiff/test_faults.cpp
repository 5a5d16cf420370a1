// The TIFF device over a byte device that fails one of its calls, swept over
// every call of a small file: an I/O error or a failed allocation met while a
// file is opened, probed, read or written is an error of that call, as
// itself (std::system_error with its code, std::bad_alloc), never a smaller
// or different file; a write is reported only when every byte and the close
// succeeded, and what a failed write leaves never reads as success with
// pixels that were not written.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/Qx5Fixture.h"
#include "support/TiffFixture.h"
#include "support/TovTiffFixture.h"
#include "tov/core/IoFileDevice.h"
#include "tov/core/IoMemoryBuffer.h"
#include "tov/core/detail/DeviceOverImpl.h"
#include "tov/tiff/TifFileDevice.h"
#include "tov/tiff/detail/TifFileDeviceImpl.h"

namespace {

using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::IoImageFileDevice;
using Tov::TifFileDevice;

// Which call of the byte device fails, and how: an I/O error (EIO) or a
// failed allocation.
struct Fault {
    enum Call { Read, Write, Close, Size } call = Read;
    unsigned n = 0;  // the nth such call, from 1
    bool badAlloc = false;
};

const char* callName(Fault::Call call) {
    return call == Fault::Read    ? "read"
           : call == Fault::Write ? "write"
           : call == Fault::Close ? "close"
                                  : "size";
}

// A byte device over a memory buffer the test keeps, failing one call.
class FaultyDevice : public IoDevice {
public:
    FaultyDevice(Tov::IoMemoryBuffer& bytes, Fault fault, bool* fired)
        : m_bytes(bytes), m_fault(fault), m_fired(fired) {}

    OpenMode openMode() const override { return m_bytes.openMode(); }
    bool atEnd() const override { return m_bytes.atEnd(); }
    void close() override {
        m_bytes.close();
        maybeFail(Fault::Close);
    }
    bool open(OpenMode mode) override { return m_bytes.open(mode); }
    long long pos() const override { return m_bytes.pos(); }
    // A seek from the end asks for the size, as a file's does.
    void seek(long long offset, Origin origin) override {
        if (origin == End) maybeFail(Fault::Size);
        m_bytes.seek(offset, origin);
    }
    long long size() override {
        maybeFail(Fault::Size);
        return m_bytes.size();
    }
    size_t readData(void* dst, size_t n) override {
        maybeFail(Fault::Read);
        return m_bytes.readData(dst, n);
    }
    size_t writeData(const void* src, size_t n) override {
        maybeFail(Fault::Write);
        return m_bytes.writeData(src, n);
    }
    // No mapping: every byte comes through readData, where the fault is.
    void* map(long long, size_t) override { return nullptr; }
    void unmap(void*) override {}

private:
    void maybeFail(Fault::Call call) {
        if (call != m_fault.call || ++m_calls != m_fault.n) return;
        *m_fired = true;
        if (m_fault.badAlloc) throw std::bad_alloc();
        throw std::system_error(EIO, std::generic_category());
    }

    Tov::IoMemoryBuffer& m_bytes;
    Fault m_fault;
    bool* m_fired;
    unsigned m_calls = 0;
};

std::unique_ptr<TifFileDevice> deviceOver(Tov::IoMemoryBuffer& bytes, Fault fault, bool* fired) {
    return Tov::DeviceOverImpl<TifFileDevice>::make(
        std::make_unique<TifFileDevice::Impl>(std::make_unique<FaultyDevice>(bytes, fault, fired)));
}

// What a call answered, or the failure it threw: the injected ones by their
// kind, any other with its text.
template <class Call>
std::string answerOf(Call call) {
    try {
        return "= " + call();
    } catch (const std::bad_alloc&) {
        return "bad_alloc";
    } catch (const std::system_error& e) {
        return "system_error " + std::to_string(e.code().value());
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

std::string injected(const Fault& fault) {
    return fault.badAlloc ? "bad_alloc" : "system_error " + std::to_string(EIO);
}

std::string frameBytes(TifFileDevice& device, unsigned seq) {
    const auto frame = device.imageData(seq);
    frame->setPropertyInt(IoImageDataDevice::PropertyStrictTiff, 1);
    std::string bytes(static_cast<size_t>(frame->packedLineSize(4) * frame->height()), '\0');
    if (!frame->readPackedFrame(bytes.data(), bytes.size())) return "not read";
    return bytes;
}

// Open for reading, then every question a reader asks, in a reader's
// order: the answers, or the failure that ended them ("open: false" for a
// file that does not open).
std::vector<std::string> readAnswers(TifFileDevice& device) {
    std::vector<std::string> answers;
    answers.push_back(
        "open " + answerOf([&] {
            return std::string(
                device.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr) ? "true" : "false");
        }));
    if (answers.back() != "open = true") return answers;
    const std::function<std::string()> questions[] = {
        [&] { return std::to_string(device.sequenceCount()); },
        [&] { return device.attributes().dump(); },
        [&] { return device.rawMetadata().dump(); },
        [&] { return device.metadata().dump(); },
        [&] { return device.experiment().dump(); },
        [&] { return device.textInfo().dump(); },
        [&] { return device.frameMetadata(0, "").dump(); },
    };
    for (const auto& question : questions) {
        answers.push_back(answerOf(question));
        if (answers.back().rfind("= ", 0) != 0) return answers;
    }
    const unsigned count = device.sequenceCount();
    for (unsigned seq = 0; seq < count; ++seq) {
        answers.push_back(answerOf([&] { return frameBytes(device, seq); }));
        if (answers.back().rfind("= ", 0) != 0) return answers;
    }
    return answers;
}

// The answer of frame 0 in readAnswers: after the open and the questions.
constexpr size_t kFirstFrameAnswer = 8;

// Every frame read again once a reader's questions ended at answer `last`
// (the failure, or the last frame), beginning with the frame read before it:
// a handle that lost track of the page it is on answers that one from the
// page the failed call left it on. Each with the frame's index.
std::vector<std::pair<unsigned, std::string>> framesAfterTheFailure(TifFileDevice& device, size_t last) {
    std::vector<unsigned> order;
    if (last > kFirstFrameAnswer) order.push_back(static_cast<unsigned>(last - kFirstFrameAnswer - 1));
    const unsigned count = device.sequenceCount();
    for (unsigned seq = 0; seq < count; ++seq) order.push_back(seq);
    std::vector<std::pair<unsigned, std::string>> frames;
    for (const unsigned seq : order)
        frames.emplace_back(seq, answerOf([&] { return frameBytes(device, seq); }));
    return frames;
}

// Six frames of 8 x 4 pixels with the acquisition's records in the private
// tags, on every page or on the last one alone.
Tov::ByteBuffer privateTagFile(bool tagsOnEveryPage) {
    TovTest::Qx5Example a;
    a.channels = 1;
    a.width = 8;
    a.height = 4;
    a.bitsInMemory = a.bitsSignificant = 8;
    TovTest::RecordTags tags;
    tags.records = a.rawMetadata();
    tags.records.erase("Attributes_dic");
    tags.records["Metadata_dic"]["dTimeAbsolute_dbl"] = 2459000.5;
    for (unsigned seq = 0; seq < a.sequenceCount(); ++seq) tags.frameTimes.push_back(a.frameTimeMs(seq));
    tags.compPlanes = 1;
    std::vector<TovTest::Page> pages;
    for (unsigned seq = 0; seq < a.sequenceCount(); ++seq) {
        TovTest::Page page;
        page.width = a.width;
        page.height = a.height;
        page.rowsPerStrip = 2;
        page.pixels.resize(page.pixelBytes());
        for (size_t i = 0; i < page.pixels.size(); ++i) page.pixels[i] = static_cast<char>(seq * 40 + i);
        pages.push_back(std::move(page));
    }
    for (TovTest::Page& page : pages)
        if (tagsOnEveryPage || &page == &pages.back()) page.tags = tags.tags();
    return TovTest::tiffImage(pages);
}

Tov::ByteBuffer plainFile() {
    const std::vector<char> bytes = TovTest::tiffBytes(TovTest::TiffSpec{});
    return Tov::ByteBuffer(bytes.begin(), bytes.end());
}

struct ReadCase {
    const char* name;
    Tov::ByteBuffer (*file)();
};

const ReadCase readCases[] = {
    {"PrivateTagsOnTheLastPage", [] { return privateTagFile(false); }},
    {"PrivateTagsOnEveryPage", [] { return privateTagFile(true); }},
    {"PlainTiff", plainFile},
};

// Regression: a read that failed while a private-tag file was probed made
// it a plain one-frame file with other documents, and an allocation that
// failed in a client procedure came out as another error. Every answer is
// the file's own, or the injected failure itself ends the reader's
// questions; after it every frame reads as in the clean run. Regression: a
// failure while the next page's directory was read left the handle believing
// it was still on the page before, which then answered with the next page's
// pixels.
TEST(TiffFaults, EveryFailedReadIsAnErrorNeverAnotherFile) {
    for (const ReadCase& c : readCases) {
        const Tov::ByteBuffer file = c.file();
        bool unused = false;
        Tov::IoMemoryBuffer clean(file);
        const std::vector<std::string> reference = readAnswers(*deviceOver(clean, {}, &unused));
        ASSERT_EQ(reference.front(), "open = true") << c.name;
        for (const bool badAlloc : {false, true}) {
            bool fired = true;
            for (unsigned n = 1; fired; ++n) {
                const Fault fault{Fault::Read, n, badAlloc};
                fired = false;
                Tov::IoMemoryBuffer bytes(file);
                const auto device = deviceOver(bytes, fault, &fired);
                const std::vector<std::string> answers = readAnswers(*device);
                const std::string where = std::string(c.name) + (badAlloc ? ", allocation" : ", I/O error") +
                                          " at read " + std::to_string(n);
                ASSERT_LE(answers.size(), reference.size()) << where;
                for (size_t k = 0; k < answers.size(); ++k) {
                    if (answers[k] == reference[k]) continue;
                    EXPECT_TRUE(fired) << where;
                    // The one failure is the injected one, and it ends the questions.
                    const std::string failure =
                        answers[k].rfind("open ", 0) == 0 ? answers[k].substr(5) : answers[k];
                    EXPECT_EQ(failure, injected(fault))
                        << where << ", answer " << k << ": " << answers[k].substr(0, 200) << "\n instead of "
                        << reference[k].substr(0, 200);
                    EXPECT_EQ(k + 1, answers.size()) << where;
                    break;
                }
                if (answers.size() < reference.size() && answers.back().rfind("= ", 0) == 0)
                    ADD_FAILURE() << where << ": fewer answers without a failure";
                // Once the fault has fired, no later call fails.
                if (!fired || answers.front() != "open = true") continue;
                for (const auto& [seq, frame] : framesAfterTheFailure(*device, answers.size() - 1)) {
                    EXPECT_EQ(frame, reference[kFirstFrameAnswer + seq]) << where << ", frame " << seq;
                }
            }
        }
    }
}

// --- Writing ------------------------------------------------------------------------

constexpr unsigned kFrames = 3;

// The frames written: 16-bit grey, strips of one row.
struct Geometry {
    unsigned width = 14;  // rows of a multiple of 4 bytes, as a frame read packs them
    unsigned height = 6;
    const char* compression = "none";
};

std::string framePixels(const Geometry& g, unsigned seq) {
    std::string pixels(size_t(g.width) * 2 * g.height, '\0');
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i * 13 + seq * 101 + 1);
    return pixels;
}

// Writes kFrames frames onto `device` and closes it (or, `close` false,
// leaves it to the device's destructor): "= written", or the failure that
// ended the write (the device is then closed as an owner does, its failure
// ignored).
std::string writeFile(TifFileDevice& device, const Geometry& g, bool close = true) {
    std::string outcome = answerOf([&] {
        if (!device.open(IoDevice::Write, IoImageFileDevice::DefaultOptions, nullptr))
            return std::string("not opened");
        device.setAttributes({{"widthPx", g.width},
                              {"heightPx", g.height},
                              {"componentCount", 1},
                              {"bitsPerComponentInMemory", 16},
                              {"bitsPerComponentSignificant", 16},
                              {"compressionType", g.compression},
                              {"tileWidthPx", 0},
                              {"tileHeightPx", 0}});
        for (unsigned seq = 0; seq < kFrames; ++seq) {
            const auto frame = device.imageData(seq);
            if (!frame->open(IoImageDataDevice::Write)) return std::string("frame not opened");
            const std::string pixels = framePixels(g, seq);
            frame->setPackedImage(pixels.data(), g.width * 2);
        }
        if (close) device.close();
        return std::string("written");
    });
    if (outcome != "= written" && close) {
        try {
            if (device.openMode() != IoDevice::NotOpen) device.close();
        } catch (const std::exception&) {
        }
    }
    return outcome;
}

// Regression: a failed write of the last directory, of a strip or of the
// close, or a size that could not be read for a seek from the end (where
// a strip goes), was reported written, or as another error, and the file then read
// back with success, with pixels that were not written. A failed write is
// reported as itself, and what it leaves is refused at open or is the
// whole file.
TEST(TiffFaults, EveryFailedWriteIsReportedAndLeavesNoFileThatReadsOtherwise) {
    for (const char* compression : {"none", "lossless"}) {
        const Geometry g{14, 6, compression};
        bool unused = false;
        Tov::IoMemoryBuffer written;
        ASSERT_EQ(writeFile(*deviceOver(written, {}, &unused), g), "= written");
        Tov::IoMemoryBuffer readBack(written.size(), written.data());
        const std::vector<std::string> whole = readAnswers(*deviceOver(readBack, {}, &unused));
        ASSERT_EQ(whole.size(), 9u) << compression;  // open, the documents, the one frame of a plain file
        ASSERT_EQ(whole.back(), "= " + framePixels(g, 0)) << compression;
        // A device left to its destructor finishes the file as its close does.
        Tov::IoMemoryBuffer unclosed;
        ASSERT_EQ(writeFile(*deviceOver(unclosed, {}, &unused), g, false), "= written");
        Tov::IoMemoryBuffer unclosedBack(unclosed.size(), unclosed.data());
        EXPECT_EQ(readAnswers(*deviceOver(unclosedBack, {}, &unused)), whole) << compression;
        for (const bool close : {true, false})
            for (const Fault::Call call : {Fault::Write, Fault::Close, Fault::Size})
                for (const bool badAlloc : {false, true}) {
                    bool fired = true;
                    for (unsigned n = 1; fired; ++n) {
                        const Fault fault{call, n, badAlloc};
                        fired = false;
                        Tov::IoMemoryBuffer bytes;
                        const std::string outcome = writeFile(*deviceOver(bytes, fault, &fired), g, close);
                        const std::string where = std::string(compression) +
                                                  (badAlloc ? ", allocation" : ", I/O error") + " at " +
                                                  callName(call) + " " + std::to_string(n) +
                                                  (close ? "" : ", left to the destructor");
                        if (!fired) {
                            EXPECT_EQ(outcome, "= written") << where;
                            break;
                        }
                        // Reported, unless it was the destructor's to meet.
                        if (close || outcome != "= written") {
                            EXPECT_EQ(outcome, injected(fault)) << where;
                        }
                        Tov::IoMemoryBuffer left(bytes.size(), bytes.data());
                        const std::vector<std::string> answers = readAnswers(*deviceOver(left, {}, &unused));
                        if (answers.front() != "open = true") continue;  // refused: nothing reads as success
                        EXPECT_EQ(answers, whole) << where << ": what the failed write left reads otherwise";
                    }
                }
    }
}

// --- A full file system ---------------------------------------------------------------

// Regression: the byte device gathers small writes, so a file system that
// fills up fails them at the close, which libtiff's close procedure
// swallowed: a TIFF cut short was reported written. In a private tmpfs,
// filled before the write up to k pages of the end for every k from none
// to more than the file needs: the write is reported as ENOSPC and leaves
// no file that reads other pixels, or the file reads whole.
TEST(TiffFaults, AFullFileSystemFailsTheWrite) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private tmpfs mount (unshare -m)";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child reports through its exit status alone: 0 all well, 2 no
        // mount, else the first fault found.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(2);
        char folder[] = "/tmp/tov-full-XXXXXX";
        if (mkdtemp(folder) == nullptr) _exit(2);
        if (mount("tmpfs", folder, "tmpfs", 0, "size=256k") != 0) {
            rmdir(folder);
            _exit(2);
        }
        const std::string path = std::string(folder) + "/new.tif";
        const std::string filler = std::string(folder) + "/filler";
        // Three frames of 16 KiB: some twelve pages.
        const Geometry g{128, 64, "none"};
        int status = 0;
        for (unsigned free = 0; free <= 16 && status == 0; ++free) {
            std::remove(path.c_str());
            {
                std::ofstream out(filler, std::ios::binary | std::ios::trunc);
                const std::vector<char> page(4096, 'f');
                for (unsigned k = 0; k + free < 64; ++k) out.write(page.data(), page.size());
            }
            TifFileDevice device(path);
            const std::string outcome = writeFile(device, g);
            const bool reported = outcome != "= written";
            if (reported && outcome != "system_error " + std::to_string(ENOSPC)) {
                status = 3;  // another error than the file system's
                break;
            }
            TifFileDevice back(path);
            try {
                if (!back.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr)) {
                    if (!reported) status = 4;  // reported written, but does not open
                } else if (frameBytes(back, 0) != framePixels(g, 0)) {
                    status = 5;  // reads other pixels
                }
            } catch (const std::exception&) {
                if (!reported) status = 4;
            }
        }
        umount2(folder, MNT_DETACH);
        rmdir(folder);
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no private tmpfs could be mounted";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: a write failed with another error than ENOSPC; 4: a write "
                                         "reported written does not read; 5: a file read other pixels";
}

}  // namespace
