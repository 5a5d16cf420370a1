// The file device opens regular files only: every kind of path that is not
// one is refused in every open mode at once, with the error that says why,
// and left as it was; a new file is created as before. Opening a FIFO
// without a writer blocked for ever, so each case runs in a child process
// that is killed as hung when it has not answered by a generous deadline.

#include <fcntl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/SpecialFiles.h"
#include "support/SystemLimits.h"
#include "support/TempDir.h"
#include "tov/core/IoFileDevice.h"
#include "tov/core/detail/RegularFile.h"

namespace {

namespace fs = std::filesystem;
using Tov::IoDevice;
using Tov::IoFileDevice;

constexpr IoDevice::OpenMode kModes[] = {IoDevice::Read,       IoDevice::Write,       IoDevice::Append,
                                         IoDevice::ReadUpdate, IoDevice::WriteUpdate, IoDevice::AppendUpdate};

// 0: refused with the expected error and closed; 1: opened; 2: refused with
// another error.
int openCode(const std::string& path, IoDevice::OpenMode mode, int expectedError) {
    IoFileDevice device(path);
    errno = 0;
    if (device.open(mode)) return 1;
    return errno == expectedError && !device.isOpen() ? 0 : 2;
}

TEST(SpecialFiles, EveryModeRefusesEveryKindAtOnce) {
    for (const TovTest::SpecialKind& kind : TovTest::specialKinds()) {
        for (const IoDevice::OpenMode mode : kModes) {
            SCOPED_TRACE(std::string(kind.name) + ", mode " + std::to_string(mode));
            TovTest::TempDir dir;
            const std::string path = dir.file("f.bin");
            kind.make(path);
            const std::string before = TovTest::describePath(path);
            const int expected = std::string(kind.name) == "folder" ? EISDIR : ENOTSUP;
            EXPECT_EQ(TovTest::inChild([&] { return openCode(path, mode, expected); }), 0);
            EXPECT_EQ(TovTest::describePath(path), before);
            EXPECT_FALSE(fs::exists(path + ".nowhere")) << "written through the link";
        }
    }
}

TEST(SpecialFiles, NewAndRegularFilesOpenInEveryMode) {
    for (const IoDevice::OpenMode mode : kModes) {
        SCOPED_TRACE(mode);
        TovTest::TempDir dir;
        const bool creates = (mode & (IoDevice::Write | IoDevice::Append)) != 0;
        IoFileDevice fresh(dir.file("new.bin"));
        EXPECT_EQ(fresh.open(mode), creates);
        if (fresh.isOpen()) fresh.close();
        EXPECT_EQ(fs::is_regular_file(dir.file("new.bin")), creates);

        IoFileDevice{dir.file("old.bin")}.open(IoDevice::Write);
        IoFileDevice existing(dir.file("old.bin"));
        EXPECT_TRUE(existing.open(mode));
        existing.close();
    }
}

// A link to a regular file is followed, as any open follows it.
TEST(SpecialFiles, ALinkToARegularFileOpens) {
    TovTest::TempDir dir;
    {
        IoFileDevice target(dir.file("target.bin"));
        ASSERT_TRUE(target.open(IoDevice::Write));
        ASSERT_EQ(target.writeData("abc", 3), 3u);
        target.close();
    }
    fs::create_symlink(dir.file("target.bin"), dir.file("link.bin"));
    IoFileDevice device(dir.file("link.bin"));
    ASSERT_TRUE(device.open(IoDevice::Read));
    char bytes[3] = {};
    EXPECT_EQ(device.readData(bytes, 3), 3u);
    EXPECT_EQ(std::string(bytes, 3), "abc");
    device.close();
}

// A look at a name that fails (EIO) is an error, never the answer "nothing
// has this name": the name is not taken for a regular file or a free name,
// and no open goes ahead on it.
TEST(SpecialFiles, AFailedLookAtTheNameIsNoAnswer) {
    TovTest::TempDir dir;
    IoFileDevice{dir.file("old.bin")}.open(IoDevice::Write);
    for (const char* name : {"old.bin", "new.bin"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        EXPECT_EQ(TovTest::inChild([&] {
                      TovTest::failCallsOn({SYS_newfstatat, SYS_stat, SYS_lstat, SYS_statx}, AT_FDCWD, EIO);
                      if (!Tov::detail::namesNonRegularFile(path)) return 1;
                      IoFileDevice device(path);
                      errno = 0;
                      if (device.open(IoDevice::WriteUpdate)) return 2;
                      return errno == EIO ? 0 : 3;
                  }),
                  0)
            << "1: taken for a regular file or a free name, 2: opened, 3: another error";
        EXPECT_EQ(fs::exists(path), std::string(name) == "old.bin") << "created";
    }
}

}  // namespace
