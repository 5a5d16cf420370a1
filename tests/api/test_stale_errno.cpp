// errno is a fact only right after the call that set it: a value a program's
// own earlier call left behind changes no answer of an open or a read, through
// the C interface or the facade, whatever the format. Regression: with ENOMEM
// left before the call, a private-tag TIFF did not open (TOV_ERR_OUTOFMEMORY),
// as libtiff's warning about the tags it did not know yet was taken for a want
// of memory.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/ExampleTiff.h"
#include "support/Qx5Fixture.h"
#include "support/TempDir.h"
#include "support/TiffFixture.h"
#include "tov/api/Tov.h"
#include "tov/facade/IoImageFile.h"

namespace {

using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::IoImageFile;
using Tov::IoImageFileDevice;

// Every errno value the library compares with, and a few it never looks at.
constexpr int kStaleValues[] = {ENOMEM, EINTR,      EAGAIN, EEXIST, ENOENT, ENOTDIR, EXDEV,
                                ENOSYS, EOPNOTSUPP, EINVAL, ERANGE, EIO,    EACCES,  EMFILE};

// A two-channel set of three frames, one file per channel, through the facade.
void writeSet(const std::string& path) {
    IoImageFile::Attributes attributes;
    attributes.widthPx = 6;
    attributes.heightPx = 3;
    attributes.componentCount = 2;
    attributes.bitsPerComponentInMemory = 16;
    attributes.bitsPerComponentSignificant = 16;
    attributes.sequenceCount = 3;
    IoImageFile set(path);
    ASSERT_TRUE(set.open(IoDevice::Write, IoImageFileDevice::DefaultOptions, nullptr));
    set.setAttributes(attributes);
    std::vector<std::uint16_t> plane(6 * 3);
    for (unsigned seq = 0; seq < 3; ++seq) {
        auto frame = set.imageData(seq);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
        for (long long c = 0; c < 2; ++c) {
            for (size_t i = 0; i < plane.size(); ++i)
                plane[i] = static_cast<std::uint16_t>(seq * 300 + c * 50 + i);
            frame->setCurrentPlane(c);
            frame->writeCurrentPlane(plane.data(), 12);
        }
        frame->close();
    }
    set.close();
}

struct Format {
    const char* name;
    const char* file;
    std::function<void(const std::string&)> write;
    bool throughC;  // the C interface opens no set
};

const Format kFormats[] = {
    {"Qx5", "example.qx5", [](const std::string& p) { TovTest::writeExampleQx5(p); }, true},
    {"Tiff", "plain.tif",
     [](const std::string& p) {
         TovTest::TiffSpec spec;
         spec.bits = 16;
         TovTest::writeTiff(p, spec);
     },
     true},
    {"PrivateTagTiff", "private.tif",
     [](const std::string& p) { TovApiTest::writePrivateTagTiff(p, TovTest::Qx5Example{}, 0); }, true},
    {"Set", "set.json", writeSet, false},
};

void PrintTo(const Format& f, std::ostream* os) {
    *os << f.name;
}

std::string hex(const void* data, size_t size) {
    std::string text;
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i)
        text += "0123456789abcdef"[p[i] >> 4], text += "0123456789abcdef"[p[i] & 15];
    return text;
}

// What the C interface answers, errno set to `stale` right before each call.
std::vector<std::string> readThroughC(const std::string& path, int stale) {
    std::vector<std::string> answers;
    const auto outcome = [&] {
        int systemError = 0;
        const int code = Tov_FileGetLastError(&systemError);
        return " (" + std::to_string(code) + ", " + std::to_string(systemError) + ")";
    };
    errno = stale;
    void* handle = Tov_FileOpenForReadUtf8(path.c_str());
    answers.push_back(std::string("open ") + (handle ? "ok" : "NULL") + outcome());
    if (handle == nullptr) return answers;
    errno = stale;
    const TOVUINT count = Tov_FileGetSeqCount(handle);
    answers.push_back("frames " + std::to_string(count));
    errno = stale;
    char* attributes = Tov_FileGetAttributes(handle);
    answers.push_back(attributes ? attributes : "NULL" + outcome());
    Tov_FileFreeString(attributes);
    for (TOVUINT seq = 0; seq < count; ++seq) {
        TovPicture picture{};
        errno = stale;
        const int code = Tov_FileGetImageData(handle, seq, &picture);
        answers.push_back(code == TOV_OK ? hex(picture.buffer, picture.size) : "frame failed" + outcome());
        Tov_DestroyPicture(&picture);
    }
    Tov_FileClose(handle);
    return answers;
}

// What the facade answers, errno set to `stale` right before each call.
std::vector<std::string> readThroughFacade(const std::string& path, int stale) {
    std::vector<std::string> answers;
    IoImageFile file(path);
    errno = stale;
    if (!file.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr)) return {"open false"};
    errno = stale;
    const unsigned count = file.sequenceCount();
    answers.push_back("frames " + std::to_string(count));
    for (unsigned seq = 0; seq < count; ++seq) {
        errno = stale;
        auto frame = file.imageData(seq);
        if (!frame->open(IoImageDataDevice::Read)) {
            answers.push_back("frame open false");
            continue;
        }
        const long long stride = frame->packedLineSize(4);
        std::vector<char> pixels(static_cast<size_t>(stride * frame->height()));
        errno = stale;
        frame->packedImage(pixels.data(), stride);
        answers.push_back(hex(pixels.data(), pixels.size()));
    }
    return answers;
}

class StaleErrno : public ::testing::TestWithParam<Format> {};

TEST_P(StaleErrno, ChangesNoAnswer) {
    TovTest::TempDir dir;
    const std::string path = dir.file(GetParam().file);
    GetParam().write(path);
    const std::vector<std::string> facade = readThroughFacade(path, 0);
    ASSERT_NE(facade.front(), "open false") << "the file does not open";
    const std::vector<std::string> c =
        GetParam().throughC ? readThroughC(path, 0) : std::vector<std::string>{};
    if (GetParam().throughC) {
        ASSERT_EQ(c.front(), "open ok (0, 0)");
    }
    for (const int stale : kStaleValues) {
        const std::string where = "errno " + std::to_string(stale) + " (" + std::strerror(stale) + ")";
        EXPECT_EQ(readThroughFacade(path, stale), facade) << where;
        if (GetParam().throughC) {
            EXPECT_EQ(readThroughC(path, stale), c) << where;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, StaleErrno, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
