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
#include <memory>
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

// Every frame of the pixel set at path (of `components` files a frame)
// rewritten with `pixel` by a device open for updating.
void updatePixelSet(const std::string& path, int pixel, int components = 1) {
    JsonFileDevice set(path);
    ASSERT_TRUE(set.open(IoDevice::ReadUpdate, Tov::IoImageFileDevice::DefaultOptions, nullptr));
    set.setTextInfo({{"description", std::to_string(pixel)}});
    for (unsigned s = 0; s < set.sequenceCount(); ++s) {
        auto frame = set.imageData(s);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
        TovTest::writePixelFrame(*frame, components, pixel);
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
void interruptedUpdate(const fs::path& folder, int components = 1) {
    const std::string document = (folder / "s.json").string();
    ASSERT_TRUE(TovTest::writePixelSet(document, 1, components));
    TovTest::writeText(folder / kLookAlike, kUsersText);
    g_document = document;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        static Tov::detail::TestSeam seam;
        seam.pause = killPastTheCommit;
        Tov::detail::setTestSeam(&seam);
        updatePixelSet(document, 2, components);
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

// Every plane of every frame of an open pixel set, read: Whole when each
// holds the pixel `expected`.
PixelSetRead readEveryFrame(JsonFileDevice& set, int components, int expected) {
    try {
        std::vector<std::uint16_t> pixels(TovTest::kPixelSetSide * TovTest::kPixelSetSide);
        for (unsigned s = 0; s < set.sequenceCount(); ++s) {
            auto frame = set.imageData(s);
            if (!frame->open(IoImageDataDevice::Read)) return {PixelSetRead::Failed};
            for (int c = 0; c < components; ++c) {
                frame->setCurrentPlane(c);
                frame->readCurrentPlane(pixels.data(), TovTest::kPixelSetSide * 2);
                for (const std::uint16_t v : pixels)
                    if (v != expected) return {PixelSetRead::Mixed, v};
            }
            frame->close();
        }
        return {PixelSetRead::Whole, expected};
    } catch (const std::exception&) {
        return {PixelSetRead::Failed};
    }
}

// The reader a live update's writer lets in past its commit.
std::unique_ptr<JsonFileDevice> g_reader;

// Opens g_reader once the live document names the waiting files: the
// writer's commit is in place, and it goes on to give the files their own
// names and take the waiting names away.
void openReaderPastTheCommit(Tov::detail::ReplaceStep step, const std::string&) {
    if (step != Tov::detail::ReplaceStep::Finish || g_reader) return;
    if (TovTest::readText(g_document).find("\"names\"") == std::string::npos) return;
    g_reader = std::make_unique<JsonFileDevice>(g_document);
    if (!g_reader->open(IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr)) g_reader.reset();
}

// Kills the process at its first rename once the live document is the one
// a copy over it swapped in: its frames under second names.
int killPastTheSwap(const std::string&) {
    if (TovTest::readText(g_document).find("\"names\"") != std::string::npos) ::kill(::getpid(), SIGKILL);
    return 0;
}

// How a reader came to open the set while its frames were under other names.
enum class UnderWay { LiveUpdate, KilledUpdate, KilledCopyOver };

// A reader that opened the set while its frames were under the names they
// waited under (a live update just past its commit, a killed one, a copy
// over the set killed past its swap) reads every frame whole once the
// commit is finished, by the writer or by the set's next writer: by its
// own name, which the waiting file took (or took again).
TEST(SetJournal, AReaderOfACommitUnderWayReadsOnOnceItIsFinished) {
    for (const int components : {1, 3}) {
        for (const UnderWay way : {UnderWay::LiveUpdate, UnderWay::KilledUpdate, UnderWay::KilledCopyOver}) {
            SCOPED_TRACE(std::to_string(components) + " files a frame, road " +
                         std::to_string(static_cast<int>(way)));
            TovTest::TempDir dir;
            const fs::path a = dir.path() / "a";
            fs::create_directories(a);
            g_document = (a / "s.json").string();
            int pixel = 2;  // what every frame reads as at the end
            if (way == UnderWay::LiveUpdate) {
                ASSERT_TRUE(TovTest::writePixelSet(g_document, 1, components));
                Tov::detail::TestSeam seam;
                seam.pause = openReaderPastTheCommit;
                Tov::detail::setTestSeam(&seam);
                updatePixelSet(g_document, 2, components);
                Tov::detail::setTestSeam(nullptr);
                ASSERT_TRUE(g_reader) << "no reader opened past the commit";
            } else {
                if (way == UnderWay::KilledUpdate) {
                    interruptedUpdate(a, components);
                } else {
                    // The old set (pixel 1) is what the killed copy leaves.
                    pixel = 1;
                    const fs::path source = dir.path() / "src";
                    fs::create_directories(source);
                    ASSERT_TRUE(TovTest::writePixelSet(g_document, 1, components));
                    ASSERT_TRUE(TovTest::writePixelSet((source / "s.json").string(), 2, components));
                    const pid_t child = ::fork();
                    ASSERT_GE(child, 0);
                    if (child == 0) {
                        static Tov::detail::TestSeam seam;
                        seam.rename = killPastTheSwap;
                        Tov::detail::setTestSeam(&seam);
                        (void)Tov::IoImageFile::copyFile((source / "s.json").string(), g_document, true);
                        ::_exit(1);
                    }
                    int status = 0;
                    ASSERT_EQ(::waitpid(child, &status, 0), child);
                    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                        << "the copy was not killed";
                }
                if (::testing::Test::HasFatalFailure()) return;
                ASSERT_NE(TovTest::readText(g_document).find(".tov-"), std::string::npos);
                g_reader = std::make_unique<JsonFileDevice>(g_document);
                ASSERT_TRUE(g_reader->open(IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr));
                // The next writer finishes the commit.
                ASSERT_TRUE(Tov::IoImageFile::copyFile(g_document, (dir.path() / "b.json").string(), false));
            }
            EXPECT_EQ(TovTest::readText(g_document).find(".tov-"), std::string::npos);
            const PixelSetRead read = readEveryFrame(*g_reader, components, pixel);
            g_reader.reset();
            EXPECT_EQ(read.outcome, PixelSetRead::Whole) << read.pixel;
        }
    }
}

}  // namespace
