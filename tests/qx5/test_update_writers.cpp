// Writers of one Qx5 file: a second writer beside one that holds the file
// open for an update is refused at once (never left to wait, never let in to
// lose one of the two updates), in another process or in the same one, and a
// reader beside the writer is never kept out.

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/Qx5Fixture.h"
#include "support/TempDir.h"
#include "tov/qx5/Qx5FileDevice.h"

namespace {

using Tov::ByteBuffer;
using Tov::IoDevice;
using Tov::IoImageFileDevice;
using Tov::Qx5FileDevice;
using TovTest::Qx5Example;

Qx5Example small() {
    return Qx5Example{.timePoints = 1, .zPlanes = 2, .channels = 1, .width = 8, .height = 4};
}

ByteBuffer plane(unsigned char value) {
    return ByteBuffer(small().rowSize() * small().height, static_cast<char>(value));
}

// Opens `path` in `mode`, writes frame `seq` as `value` when the mode writes,
// and closes: 0 when all of it succeeded, 1 when the open was refused as
// held by another writer, 2 for any other failure.
int writeFrame(const std::string& path, IoDevice::OpenMode mode, unsigned seq, unsigned char value) {
    Qx5FileDevice device(path);
    if (!device.open(mode, IoImageFileDevice::DefaultOptions, nullptr)) return errno == EWOULDBLOCK ? 1 : 2;
    if (mode != IoDevice::Read) {
        if ((mode & IoDevice::Write) != 0 && !device.setRawMetadata(small().rawMetadata())) return 2;
        if (!device.setImageData(plane(value), seq)) return 2;
    }
    device.close();
    return 0;
}

struct SecondWriter {
    const char* name;
    IoDevice::OpenMode mode;
    bool inChild;
    int answer;  // writeFrame's
};

TEST(UpdateWriters, ASecondWriterBesideAnUpdateIsRefusedAndNoUpdateIsLost) {
    const SecondWriter cases[] = {
        {"update from another process", IoDevice::ReadUpdate, true, 1},
        {"rewrite from another process", IoDevice::WriteUpdate, true, 1},
        {"update from the same process", IoDevice::ReadUpdate, false, 1},
        {"write afresh from the same process", IoDevice::Write, false, 1},
        {"reader from another process", IoDevice::Read, true, 0},
    };
    for (const SecondWriter& c : cases) {
        SCOPED_TRACE(c.name);
        TovTest::TempDir dir;
        const std::string path = dir.file("shared.qx5");
        TovTest::writeExampleQx5(path, small());
        {
            Qx5FileDevice first(path);
            ASSERT_TRUE(first.open(IoDevice::ReadUpdate, IoImageFileDevice::DefaultOptions, nullptr));
            ASSERT_TRUE(first.setImageData(plane(0x11), 0));
            const auto second = [&] { return writeFrame(path, c.mode, 1, 0x22); };
            const int answer = c.inChild ? TovTest::inChild(second) : second();
            EXPECT_EQ(answer, c.answer);
            first.close();
            // Once the first has closed, the next writer goes ahead.
            if (answer == 1) {
                EXPECT_EQ(writeFrame(path, IoDevice::ReadUpdate, 1, 0x33), 0);
            }
        }
        Qx5FileDevice device(path);
        ASSERT_TRUE(device.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
        EXPECT_EQ(TovTest::readFrame(device, 0), plane(0x11));
        if (c.mode == IoDevice::Read)
            EXPECT_EQ(TovTest::readFrame(device, 1), small().frames()[1]);
        else
            EXPECT_EQ(TovTest::readFrame(device, 1), plane(0x33));
    }
}

}  // namespace
