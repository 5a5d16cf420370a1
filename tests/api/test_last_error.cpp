// Tov_FileGetLastError: a NULL or 0 that answers "the file has no such
// document, frame or loop" leaves TOV_OK, while the same value given for a
// failure says why: a failed system call with its errno, a failed
// allocation, a null handle, anything else.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "support/Qx5Fixture.h"
#include "support/SpecialFiles.h"
#include "support/SystemLimits.h"
#include "support/TempDir.h"
#include "support/TiffFixture.h"
#include "tov/api/Tov.h"

namespace {

using TovTest::TempDir;

struct HandleCloser {
    void operator()(void* handle) const { Tov_FileClose(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct LastError {
    int code;
    int systemError;
    bool operator==(const LastError& o) const { return code == o.code && systemError == o.systemError; }
};

std::ostream& operator<<(std::ostream& os, const LastError& e) {
    return os << "{" << e.code << ", errno " << e.systemError << "}";
}

LastError lastError() {
    int systemError = -1;
    const int code = Tov_FileGetLastError(&systemError);
    return {code, systemError};
}

constexpr LastError kAnswered{TOV_OK, 0};

bool gives(char* text) {
    const bool some = text != nullptr;
    Tov_FileFreeString(text);
    return some;
}

// The example acquisition without the chunks named.
std::string exampleWithout(const TempDir& dir, const std::vector<std::string>& chunks) {
    const std::string path = dir.file("sparse.qx5");
    const std::vector<char> image = TovTest::withoutChunks(TovTest::exampleQx5Image(), chunks);
    std::ofstream(path, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
    return path;
}

bool readsFrame(void* handle, TOVUINT seq) {
    TovPicture picture{};
    const int code = Tov_FileGetImageData(handle, seq, &picture);
    Tov_DestroyPicture(&picture);
    return code == TOV_OK;
}

// A file without some of its chunks: each call answers its absence, and the
// outcome is TOV_OK, whatever failed before it.
TEST(ApiLastError, AnAbsenceIsAnAnswer) {
    TempDir dir;
    Handle handle(Tov_FileOpenForReadUtf8(exampleWithout(dir, {"ImageTextInfoLV!"}).c_str()));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(lastError(), kAnswered);
    void* const h = handle.get();
    const TOVUINT outside[2] = {2, 0};
    TOVUINT seq = 0;
    TOVUINT coords[2] = {};
    char type[16] = "";
    const struct {
        const char* name;
        std::function<bool()> answers;  // whether the call gave a value
    } absences[] = {
        {"text info the file does not hold", [&] { return gives(Tov_FileGetTextinfo(h)); }},
        {"frame metadata past the last frame", [&] { return gives(Tov_FileGetFrameMetadata(h, 6)); }},
        {"coordinates naming no frame",
         [&] { return Tov_FileGetSeqIndexFromCoords(h, outside, 2, &seq) != 0; }},
        {"coordinates of a frame past the table",
         [&] { return Tov_FileGetCoordsFromSeqIndex(h, 6, coords, 2) != 0; }},
        {"a loop past the last", [&] { return Tov_FileGetCoordInfo(h, 2, type, sizeof type) != 0; }},
    };
    for (const auto& absence : absences) {
        Tov_FileGetAttributes(nullptr);  // a failure first: the absence's answer replaces it
        ASSERT_EQ(lastError().code, TOV_ERR_INVALIDARG);
        EXPECT_FALSE(absence.answers()) << absence.name;
        EXPECT_EQ(lastError(), kAnswered) << absence.name;
    }
}

// The interface's own refusals keep their result and say which they were.
TEST(ApiLastError, RefusalsAreNamed) {
    TempDir dir;
    const std::string path = exampleWithout(dir, {"ImageDataSeq|1!"});
    EXPECT_EQ(Tov_FileGetSeqCount(nullptr), 0u);
    EXPECT_EQ(lastError(), (LastError{TOV_ERR_INVALIDARG, 0}));
    // A device refuses bytes not of its format, or no device takes the name.
    for (const char* name : {"not-an-image.qx5", "not-an-image.tif", "name.txt"}) {
        std::ofstream(dir.file(name), std::ios::binary) << "these bytes are no image file of any kind";
        EXPECT_EQ(Tov_FileOpenForReadUtf8(dir.file(name).c_str()), nullptr);
        EXPECT_EQ(lastError(), (LastError{TOV_ERR_FAIL, 0})) << name;
    }
    // A null path, after a call that succeeded.
    EXPECT_EQ(Tov_FileGetSeqCount(nullptr), 0u);
    Handle good(Tov_FileOpenForReadUtf8(path.c_str()));
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(lastError(), kAnswered);
    EXPECT_EQ(Tov_FileOpenForReadUtf8(nullptr), nullptr);
    EXPECT_EQ(lastError(), (LastError{TOV_ERR_INVALIDARG, 0}));
    EXPECT_NE(Tov_FileGetSeqCount(good.get()), 0u);
    EXPECT_EQ(Tov_FileOpenForRead(nullptr), nullptr);
    EXPECT_EQ(lastError(), (LastError{TOV_ERR_INVALIDARG, 0}));

    Handle handle(Tov_FileOpenForReadUtf8(path.c_str()));
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(readsFrame(handle.get(), 1));  // its chunk is missing
    EXPECT_EQ(lastError(), (LastError{TOV_ERR_FAIL, 0}));
    EXPECT_FALSE(readsFrame(handle.get(), 6));  // past the last frame
    EXPECT_EQ(lastError(), (LastError{TOV_ERR_FAIL, 0}));
    EXPECT_TRUE(readsFrame(handle.get(), 2));
    EXPECT_EQ(lastError(), kAnswered);
    EXPECT_EQ(Tov_FileGetLastError(nullptr), TOV_OK);  // no errno wanted
}

// An open that fails in a call of the system says which call's errno, for
// both formats and both opens: the file missing, unreadable to its owner,
// and its open, stat or fstat failing (a seccomp filter in a child).
TEST(ApiLastError, AFailedOpenGivesItsErrno) {
    TempDir dir;
    const std::string qx5 = dir.file("acquisition.qx5");
    TovTest::writeExampleQx5(qx5);
    const std::string tiff = dir.file("plain.tif");
    TovTest::writeTiff(tiff, TovTest::TiffSpec{});
    const struct Cause {
        const char* name;
        int error;
        std::function<void(const std::string&)> arrange;  // in the child, before the open
    } causes[] = {
        {"a missing file", ENOENT, [](const std::string& path) { ::unlink(path.c_str()); }},
        {"a file of mode 0200, opened by its owner", EACCES,
         [&](const std::string& path) {
             ::chmod(path.c_str(), 0200);
             if (::geteuid() != 0) return;
             // Root reads every file: the open is made as another user, who
             // owns the file and may pass through the folder.
             constexpr uid_t kNobody = 65534;
             if (::chown(path.c_str(), kNobody, kNobody) != 0 || ::chmod(dir.path().c_str(), 0711) != 0 ||
                 ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                 throw std::system_error(errno, std::generic_category(), "cannot become another user");
         }},
        {"open failing with EIO", EIO,
         [](const std::string&) { TovTest::failCallsOn({SYS_openat}, AT_FDCWD, EIO); }},
        {"open failing with EMFILE", EMFILE,
         [](const std::string&) { TovTest::failCallsOn({SYS_openat}, AT_FDCWD, EMFILE); }},
        {"stat failing with EIO", EIO,
         [](const std::string&) { TovTest::failCallsOn({SYS_newfstatat}, AT_FDCWD, EIO); }},
        {"fstat failing with EIO", EIO,
         [](const std::string&) {
             TovTest::failCallsOn({SYS_fstat, SYS_newfstatat}, TovTest::freeDescriptor(), EIO);
         }},
    };
    for (const std::string& path : {qx5, tiff}) {
        for (const bool wide : {false, true}) {
            for (const Cause& cause : causes) {
                const int code = TovTest::inChild([&] {
                    const std::string copy =
                        path + ".copy" + std::filesystem::path(path).extension().string();
                    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
                    const std::wstring widePath(copy.begin(), copy.end());
                    const auto open = [&] {
                        return wide ? Tov_FileOpenForRead(widePath.c_str())
                                    : Tov_FileOpenForReadUtf8(copy.c_str());
                    };
                    Tov_FileClose(open());  // what a first open sets up is set up
                    cause.arrange(copy);
                    void* handle = open();
                    const LastError got = lastError();
                    Tov_FileClose(handle);
                    if (handle != nullptr) return 1;
                    if (got == LastError{TOV_ERR_OS_FAIL, cause.error}) return 0;
                    std::fprintf(stderr, "last error %d, errno %d\n", got.code, got.systemError);
                    return 2;
                });
                EXPECT_EQ(code, 0) << cause.name << ", " << path << (wide ? ", wide open" : "")
                                   << " (1: opened, 2: another last error)";
            }
        }
    }
}

// The open of a file by the library's rule, for callers that read the file
// themselves: a descriptor of a regular file, else the refusal with its errno.
TEST(ApiLastError, TheRegularFileOpenSaysWhyItRefuses) {
    TempDir dir;
    const std::string file = dir.file("plain.qx5");
    TovTest::writeExampleQx5(file);
    std::filesystem::create_directory(dir.file("folder.qx5"));
    std::filesystem::create_symlink(dir.file("nowhere"), dir.file("dangling.qx5"));
    const struct {
        std::string path;
        LastError outcome;
    } cases[] = {
        {file, kAnswered},
        {dir.file("missing.qx5"), {TOV_ERR_OS_FAIL, ENOENT}},
        {dir.file("folder.qx5"), {TOV_ERR_OS_FAIL, EISDIR}},
        {dir.file("dangling.qx5"), {TOV_ERR_OS_FAIL, ENOTSUP}},
    };
    for (const auto& c : cases) {
        const int fd = Tov_FileOpenRegularForRead(c.path.c_str());
        EXPECT_EQ(lastError(), c.outcome) << c.path;
        EXPECT_EQ(fd >= 0, c.outcome == kAnswered) << c.path;
        if (fd >= 0) {
            EXPECT_EQ(::close(fd), 0);
        }
    }
    EXPECT_EQ(Tov_FileOpenRegularForRead(nullptr), -1);
    EXPECT_EQ(lastError(), (LastError{TOV_ERR_INVALIDARG, 0}));
}

// Every read of the file fails with EIO once it is open (a seccomp filter in
// a child): a call that needs the file fails, and says so with the errno.
TEST(ApiLastError, AFailedReadGivesItsErrno) {
    TempDir dir;
    const struct Case {
        const char* name;
        bool lossless;
        std::function<bool(void*)> answers;
    } cases[] = {
        {"frame metadata (the frames' times are read at first need)", false,
         [](void* h) { return gives(Tov_FileGetFrameMetadata(h, 1)); }},
        {"a raw frame", false, [](void* h) { return readsFrame(h, 1); }},
        {"a lossless frame", true, [](void* h) { return readsFrame(h, 1); }},
    };
    for (const Case& c : cases) {
        TovTest::Qx5Example example;
        example.lossless = c.lossless;
        const std::string path = dir.file(c.lossless ? "lossless.qx5" : "raw.qx5");
        TovTest::writeExampleQx5(path, example);
        const int code = TovTest::inChild([&] {
            const int fd = TovTest::freeDescriptor();
            void* handle = Tov_FileOpenForReadUtf8(path.c_str());
            if (handle == nullptr) return 1;
            TovTest::failCallsOn({SYS_pread64, SYS_read, SYS_preadv, SYS_preadv2}, fd, EIO);
            if (c.answers(handle)) return 2;
            const LastError got = lastError();
            Tov_FileClose(handle);
            if (got == LastError{TOV_ERR_OS_FAIL, EIO}) return 0;
            std::fprintf(stderr, "last error %d, errno %d\n", got.code, got.systemError);
            return 3;
        });
        EXPECT_EQ(code, 0) << c.name << " (1: no open, 2: answered, 3: another last error)";
    }
}

}  // namespace
