// A writer killed past its commit point leaves the set under the names its
// files waited under; the next writer of the set (an update, a copy, a move,
// a delete) finishes what it left first: each file has its own name again,
// the document names those, and nothing the killed writer made stays. A
// user's file that only looks like one of the library's is kept.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jsonset/SetFixture.h"
#include "support/TempDir.h"
#include "tov/core/detail/Os.h"
#include "tov/facade/IoImageFile.h"
#include "tov/jsonset/JsonFileDevice.h"

namespace {

namespace fs = std::filesystem;
using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::JsonFileDevice;
using TovTest::PixelSetRead;

constexpr const char* kLookAlike = "f1.tov-99-3.tif";
constexpr const char* kUsersText = "a user's file";

// Every frame of the pixel set at path rewritten with `pixel` by a device
// open for updating.
void updatePixelSet(const std::string& path, int pixel) {
    JsonFileDevice set(path);
    ASSERT_TRUE(set.open(IoDevice::ReadUpdate, Tov::IoImageFileDevice::DefaultOptions, nullptr));
    set.setTextInfo({{"description", std::to_string(pixel)}});
    const std::vector<std::uint16_t> pixels(TovTest::kPixelSetSide * TovTest::kPixelSetSide,
                                            static_cast<std::uint16_t>(pixel));
    for (unsigned s = 0; s < set.sequenceCount(); ++s) {
        auto frame = set.imageData(s);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
        frame->writeCurrentPlane(pixels.data(), TovTest::kPixelSetSide * 2);
        frame->close();
    }
    set.close();
}

std::string g_document;  // the document a killed child updates

// Kills the process once the live document is the one that names the
// waiting files: past the commit, before the document naming own names.
void killPastTheCommit(Tov::detail::ReplaceStep step, const std::string&) {
    if (step != Tov::detail::ReplaceStep::Finish) return;
    if (TovTest::readText(g_document).find("\"names\"") != std::string::npos) ::kill(::getpid(), SIGKILL);
}

// The pixel set folder/s.json of pixel 1, beside a user's look-alike file,
// updated to pixel 2 by a writer killed past its commit.
void interruptedUpdate(const fs::path& folder) {
    const std::string document = (folder / "s.json").string();
    ASSERT_TRUE(TovTest::writePixelSet(document, 1));
    TovTest::writeText(folder / kLookAlike, kUsersText);
    g_document = document;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        static Tov::detail::TestSeam seam;
        seam.pause = killPastTheCommit;
        Tov::detail::setTestSeam(&seam);
        updatePixelSet(document, 2);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer was not killed";
    // What the next writer meets: the set read under the names its files waited under.
    ASSERT_NE(TovTest::readText(document).find(".tov-"), std::string::npos);
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

const std::set<std::string> kOwnSet = {"s.json", "f1.tif", "f2.tif", "f3.tif", "f4.tif"};

std::set<std::string> with(std::set<std::string> names, const std::string& more) {
    names.insert(more);
    return names;
}

struct NextWriter {
    const char* what;
    std::function<bool(const std::string& a, const std::string& b)> run;
    std::set<std::string> inA;  // the names folder a holds after it
    int pixelOfA;               // the pixel a/s.json reads as, kNoPixelSet when it is gone
    std::set<std::string> inB;
    int pixelOfB;
};

TEST(SetJournal, TheNextWriterFinishesAKilledUpdate) {
    constexpr int kNone = TovTest::kNoPixelSet;
    const std::vector<NextWriter> writers = {
        {"update",
         [](const std::string& a, const std::string&) {
             updatePixelSet(a, 3);
             return true;
         },
         with(kOwnSet, kLookAlike),
         3,
         {},
         kNone},
        {"copy",
         [](const std::string& a, const std::string& b) { return Tov::IoImageFile::copyFile(a, b, false); },
         with(kOwnSet, kLookAlike), 2, kOwnSet, 2},
        {"move",
         [](const std::string& a, const std::string& b) { return Tov::IoImageFile::moveFile(a, b); },
         {kLookAlike},
         kNone,
         kOwnSet,
         2},
        {"delete",
         [](const std::string& a, const std::string&) { return Tov::IoImageFile::deleteFile(a); },
         {kLookAlike},
         kNone,
         {},
         kNone},
    };
    for (const NextWriter& writer : writers) {
        SCOPED_TRACE(writer.what);
        TovTest::TempDir dir;
        const fs::path a = dir.path() / "a";
        const fs::path b = dir.path() / "b";
        fs::create_directories(a);
        fs::create_directories(b);
        interruptedUpdate(a);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_TRUE(writer.run((a / "s.json").string(), (b / "s.json").string()));
        EXPECT_EQ(namesIn(a), writer.inA);
        EXPECT_EQ(namesIn(b), writer.inB);
        EXPECT_EQ(TovTest::readText(a / kLookAlike), kUsersText);
        for (const auto& [folder, pixel] : {std::pair{a, writer.pixelOfA}, std::pair{b, writer.pixelOfB}}) {
            if (pixel == kNone) continue;
            const PixelSetRead read = TovTest::readPixelSet((folder / "s.json").string());
            EXPECT_EQ(read.outcome, PixelSetRead::Whole) << folder;
            EXPECT_EQ(read.pixel, pixel) << folder;
            EXPECT_EQ(TovTest::readText(folder / "s.json").find(".tov-"), std::string::npos) << folder;
        }
    }
}

}  // namespace
