// Regression: the container's version text ("Ver3.0") was read through a
// stream in the global C++ locale; where that locale groups digits with "."
// (a host that set std::locale::global to a German locale) it read major
// version 30 and refused every file.

#include <gtest/gtest.h>

#include <string>

#include "support/CommaLocale.h"
#include "support/Qx5Fixture.h"
#include "support/TempDir.h"
#include "tov/qx5/Qx5FileDevice.h"

namespace {

TEST(Qx5VersionTextUnderCommaLocale, FilesWrittenAndOpenedThere) {
    TovTest::CommaLocale comma;
    TOV_SKIP_WITHOUT_COMMA_LOCALE(comma);
    TovTest::TempDir dir;
    const std::string path = dir.file("example.qx5");
    TovTest::writeExampleQx5(path);
    Tov::Qx5FileDevice device(path);
    int error = 0;
    ASSERT_TRUE(device.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, &error)) << error;
    EXPECT_EQ(device.sequenceCount(), TovTest::Qx5Example{}.sequenceCount());
}

}  // namespace
