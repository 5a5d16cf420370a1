// A Qx5 file updated in place (a frame rewritten, metadata or a custom chunk
// added) and stopped at any point before its new map's locator reached the
// disk: every state of the file opens as before the update, through the
// device and through the C interface; once close has returned it opens with
// the update; and the next update of such a file works on the old content.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Qx5Fixture.h"
#include "support/Qx5TestSupport.h"
#include "support/TempDir.h"
#include "tov/api/Tov.h"
#include "tov/qx5/Qx5FileDevice.h"

namespace {

using Tov::IoDevice;
using Tov::IoImageFileDevice;
using TovTest::Bytes;

constexpr long long kPage = 4096;

// The example acquisition, a few rows high.
TovTest::Qx5Example example(bool lossless) {
    TovTest::Qx5Example e;
    e.lossless = lossless;
    e.height = 8;
    return e;
}

// What a reader sees of the file: every frame's pixels, the raw metadata
// and the custom chunk the updates add, through the device and through the
// C interface (which must agree).
struct Content {
    std::vector<Tov::ByteBuffer> frames;
    std::string raw;
    std::string extra;
    bool operator==(const Content& other) const {
        return frames == other.frames && raw == other.raw && extra == other.extra;
    }
};

::testing::AssertionResult readContent(const std::string& path, Content& content) {
    Tov::Qx5FileDevice device(path);
    int error = 0;
    if (!device.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, &error))
        return ::testing::AssertionFailure() << "the device does not open it (code " << error << ")";
    content.raw = device.rawMetadata().dump();
    const Tov::ByteBuffer extra = device.chunkedData("CustomData|Extra!");
    content.extra.assign(extra.begin(), extra.end());
    void* handle = Tov_FileOpenForReadUtf8(path.c_str());
    if (handle == nullptr) return ::testing::AssertionFailure() << "the C interface does not open it";
    const unsigned count = device.sequenceCount();
    for (unsigned seq = 0; seq < count; ++seq) {
        content.frames.push_back(TovTest::readFrame(device, seq));
        TovPicture picture{};
        const int result = Tov_FileGetImageData(handle, seq, &picture);
        const Tov::ByteBuffer& frame = content.frames.back();
        const bool same = result == TOV_OK && picture.size == frame.size() &&
                          std::memcmp(picture.buffer, frame.data(), frame.size()) == 0;
        Tov_DestroyPicture(&picture);
        if (!same) {
            Tov_FileClose(handle);
            return ::testing::AssertionFailure() << "the C interface reads frame " << seq << " otherwise";
        }
    }
    Tov_FileClose(handle);
    return ::testing::AssertionSuccess();
}

struct Update {
    const char* name;
    bool lossless;
    void (*apply)(Tov::Qx5FileDevice& device, const TovTest::Qx5Example& e);
};

// A frame of other pixels, in the file's own layout.
Tov::ByteBuffer otherFrame(const TovTest::Qx5Example& e) {
    Tov::ByteBuffer frame = e.frames().front();
    for (size_t k = 0; k < frame.size(); ++k) frame[k] = static_cast<char>(frame[k] ^ (k * 37 + 11));
    return frame;
}

const Update kUpdates[] = {
    {"RawFrame", false,
     [](Tov::Qx5FileDevice& d, const TovTest::Qx5Example& e) { d.setImageData(otherFrame(e), 1); }},
    {"MappedRawFrame", false,
     [](Tov::Qx5FileDevice& d, const TovTest::Qx5Example& e) {
         auto frame = d.imageData(1);
         ASSERT_TRUE(frame->open(Tov::IoImageDataDevice::Write | Tov::IoImageDataDevice::Map));
         // Half the rows: the others keep their pixels.
         const Tov::ByteBuffer pixels = otherFrame(e);
         for (long long row = 0; row < frame->height() / 2; ++row) {
             frame->setCurrentStrip(row);
             frame->writeCurrentStrip(pixels.data() + row * e.rowSize(), e.rowSize());
         }
         frame->close();
     }},
    {"LosslessFrame", true,
     [](Tov::Qx5FileDevice& d, const TovTest::Qx5Example& e) { d.setImageData(otherFrame(e), 1); }},
    {"Metadata", false,
     [](Tov::Qx5FileDevice& d, const TovTest::Qx5Example&) {
         nlohmann::json raw = example(false).rawMetadata();
         raw["TextInfo_dic"]["TextInfoItem_5_str"] = "Qx5 example, updated";
         d.setRawMetadata(raw);
     }},
    {"CustomChunk", true,
     [](Tov::Qx5FileDevice& d, const TovTest::Qx5Example&) {
         Tov::ByteBuffer chunk(9000);
         for (size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<char>(k * 13);
         d.setChunkedData("CustomData|Extra!", chunk);
     }},
};

class KilledUpdate : public ::testing::TestWithParam<Update> {};

TEST_P(KilledUpdate, EveryStateBeforeTheNewLocatorOpensAsBefore) {
    const Update& update = GetParam();
    const TovTest::Qx5Example e = example(update.lossless);
    TovTest::TempDir dir;
    const std::string path = dir.file("a.qx5");
    TovTest::writeExampleQx5(path, e);
    const Bytes old = TovTest::readFile(path);
    Content before;
    ASSERT_TRUE(readContent(path, before));

    {
        Tov::Qx5FileDevice device(path);
        ASSERT_TRUE(device.open(IoDevice::ReadUpdate, IoImageFileDevice::DefaultOptions, nullptr));
        update.apply(device, e);
        device.close();
    }
    const Bytes updated = TovTest::readFile(path);
    Content after;
    ASSERT_TRUE(readContent(path, after));
    ASSERT_FALSE(after == before);
    if (std::string(update.name) == "MappedRawFrame") {
        // The rows the frame did not write are the old ones.
        const size_t half = after.frames[1].size() / 2;
        EXPECT_TRUE(std::equal(after.frames[1].begin() + half, after.frames[1].end(),
                               before.frames[1].begin() + half));
        EXPECT_FALSE(
            std::equal(after.frames[1].begin(), after.frames[1].begin() + half, before.frames[1].begin()));
    }
    // Nothing of the file as it was is written over: a crash finds it whole.
    ASSERT_GT(updated.size(), old.size());
    ASSERT_TRUE(std::equal(old.begin(), old.end(), updated.begin()));

    // The states a crash leaves: the update's bytes cut at any point, or
    // all of them with the locator's bytes not yet there.
    std::vector<std::pair<std::string, Bytes>> states;
    const auto cutAt = [&](long long cut) {
        states.emplace_back("cut at " + std::to_string(cut), Bytes(updated.begin(), updated.begin() + cut));
    };
    const auto oldSize = static_cast<long long>(old.size());
    const auto newSize = static_cast<long long>(updated.size());
    for (long long cut = oldSize + kPage; cut < newSize; cut += kPage) cutAt(cut);
    for (long long cut = oldSize + 1; cut < newSize; cut += 1531) cutAt(cut);
    Bytes unlocated = updated;
    std::memset(unlocated.data() + unlocated.size() - 40, 0, 40);
    states.emplace_back("locator not written", unlocated);
    Bytes zeros = old;
    zeros.resize(updated.size(), '\0');
    states.emplace_back("sizes on disk, data not", zeros);

    for (const auto& [what, bytes] : states) {
        SCOPED_TRACE(what);
        TovTest::writeFile(path, bytes);
        Content state;
        ASSERT_TRUE(readContent(path, state));
        EXPECT_TRUE(state == before);
    }

    // The next writer of such a file updates the content it finds.
    TovTest::writeFile(path, unlocated);
    {
        Tov::Qx5FileDevice device(path);
        ASSERT_TRUE(device.open(IoDevice::ReadUpdate, IoImageFileDevice::DefaultOptions, nullptr));
        update.apply(device, e);
        device.close();
    }
    Content again;
    ASSERT_TRUE(readContent(path, again));
    EXPECT_TRUE(again == after);
}

INSTANTIATE_TEST_SUITE_P(Updates, KilledUpdate, ::testing::ValuesIn(kUpdates),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
