// The exported C reading interface over Qx5 files written by the fixture:
// opening by name, coordinates, JSON texts, frame pixels into picture
// records, and the picture-size arithmetic.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/FakeFrame.h"
#include "support/Qx5Fixture.h"
#include "support/TempDir.h"
#include "tov/api/Tov.h"

namespace {

using TovTest::Qx5Example;
using TovTest::TempDir;

// A unique_ptr runs its deleter only on a non-null pointer, so a Handle from a failed open closes
// nothing, and a test that leaves early through an ASSERT still closes an open one.
struct HandleCloser {
    void operator()(void* handle) const { Tov_FileClose(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Returned texts go back through the interface's own free function, not through delete, because
// the library made the allocation.
struct TextFreer {
    void operator()(char* text) const { Tov_FileFreeString(text); }
};
using Text = std::unique_ptr<char, TextFreer>;

// Takes ownership before parsing, so the text is freed even if the parse throws. A null text
// becomes a JSON null, on which a following at() throws and fails the test instead of reading
// through a null pointer.
nlohmann::json parsed(char* text) {
    Text owned(text);
    return owned ? nlohmann::json::parse(owned.get()) : nlohmann::json();
}

// The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed and
// the file closed before the caller opens it. An empty vector leaves a file of length zero.
void writeBytes(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The odd width matters: a row is 101 x 3 = 303 bytes, not a multiple of 4, so a picture row needs
// one byte of padding. Reading with the packed length instead of the stride would then go wrong
// from row 1 on.
Qx5Example rgb8(bool lossless) {
    Qx5Example e;
    e.width = 101;
    e.height = 2;
    e.channels = 3;
    e.bitsInMemory = 8;
    e.bitsSignificant = 8;
    e.lossless = lossless;
    return e;
}

// Every sample of frame `seq` in a picture filled at its own stride.
void expectFrame(const Qx5Example& e, unsigned seq, const TovPicture& picture) {
    // The sample size follows the bits in memory, not the significant ones: 12 significant bits
    // stored in 16 are still two bytes apart.
    const size_t bytes = e.bitsInMemory <= 8 ? 1 : 2;
    const auto* base = static_cast<const unsigned char*>(picture.buffer);
    for (unsigned y = 0; y < e.height; ++y)
        for (unsigned x = 0; x < e.width; ++x)
            for (unsigned c = 0; c < e.channels; ++c) {
                // Rows are found by the record's own stride. For rgb8, the last sample (x 100, y
                // 1, c 2) is at 304 + 302 = 606, and byte 607 is padding, which is not compared.
                const unsigned char* p = base + y * picture.widthBytes + (x * e.channels + c) * bytes;
                unsigned value = p[0];
                if (bytes == 2) {
                    // Copied rather than read through a cast pointer, which would break the
                    // aliasing rules and could be misaligned. The value is taken in the machine's
                    // byte order.
                    std::uint16_t v16;
                    std::memcpy(&v16, p, 2);
                    value = v16;
                }
                // A fatal assertion in a helper returns from the helper alone: the first wrong
                // sample ends the comparison instead of reporting thousands, and the calling test
                // goes on.
                ASSERT_EQ(value, e.sample(seq, x, y, c))
                    << "seq " << seq << " x " << x << " y " << y << " c " << c;
            }
}

// Member order counts here. The path's initialiser uses dir, so dir must come first, and handle
// comes last so that it is destroyed first, closing the file before the directory object goes.
class ApiFile : public ::testing::Test {
protected:
    void SetUp() override {
        TovTest::writeExampleQx5(path, example);
        handle.reset(Tov_FileOpenForReadUtf8(path.c_str()));
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the
        // handle without checking it again.
        ASSERT_NE(handle, nullptr);
    }

    TempDir dir;
    std::string path = dir.file("example.qx5");
    Qx5Example example;  // two time points of three Z planes, two channels
    Handle handle;
};

TEST(ApiOpen, PicksTheDeviceByTheLastExtensionOnly) {
    TempDir dir;
    struct Case {
        const char* name;
        bool opens;
    } cases[] = {
        {"STACK.QX5", true},      // compared lower-cased
        {"a.b.qx5", true},        //
        {"set.json", false},      // a JSON set is never chosen here
        {"frames.tif", false},    // the TIFF device refuses Qx5 content
        {"qx5", false},           // no dot at all
        {"stack.qx5.bak", false}  //
    };
    for (const Case& c : cases) {
        const std::string file = dir.file(c.name);
        // The content is a valid Qx5 file under every name, so a refusal comes from the device the
        // name selects and not from damaged data.
        TovTest::writeExampleQx5(file);
        Handle handle(Tov_FileOpenForReadUtf8(file.c_str()));
        EXPECT_EQ(handle != nullptr, c.opens) << c.name;
        // The wide entry point must give the same verdict as the UTF-8 one. The first handle is
        // still in scope, so for the names that open, the file is opened a second time while
        // already open.
        const std::wstring wide = std::filesystem::path(file).wstring();
        Handle wideHandle(Tov_FileOpenForRead(wide.c_str()));
        EXPECT_EQ(wideHandle != nullptr, c.opens) << c.name;
    }
}

TEST(ApiOpen, MissingUnreadableAndNullPathsGiveNull) {
    TempDir dir;
    EXPECT_EQ(Tov_FileOpenForReadUtf8(nullptr), nullptr);
    EXPECT_EQ(Tov_FileOpenForRead(nullptr), nullptr);
    EXPECT_EQ(Tov_FileOpenForReadUtf8(dir.file("missing.qx5").c_str()), nullptr);
    // Here and in the next case the extension selects the Qx5 device, so it is the content that
    // must be refused: first no bytes, then 5000 that are not a Qx5 file.
    writeBytes(dir.file("empty.qx5"), {});
    EXPECT_EQ(Tov_FileOpenForReadUtf8(dir.file("empty.qx5").c_str()), nullptr);
    writeBytes(dir.file("text.qx5"), std::vector<char>(5000, 'x'));
    EXPECT_EQ(Tov_FileOpenForReadUtf8(dir.file("text.qx5").c_str()), nullptr);
}

TEST(ApiNullHandle, EveryFunctionReturnsItsFailureValue) {
    // The values set here and below are sentinels: the checks on "keep" and 99 show that a refused
    // call leaves the caller's output alone, beyond returning its failure value.
    char type[8] = "keep";
    TOVUINT coords[2] = {7, 7};
    TOVUINT seq = 99;
    TovPicture picture{};
    EXPECT_EQ(Tov_FileGetSeqCount(nullptr), 0u);
    EXPECT_EQ(Tov_FileGetCoordSize(nullptr), 0u);
    EXPECT_EQ(Tov_FileGetCoordInfo(nullptr, 0, type, sizeof type), 0u);
    EXPECT_STREQ(type, "keep");
    EXPECT_EQ(Tov_FileGetSeqIndexFromCoords(nullptr, coords, 2, &seq), 0);
    EXPECT_EQ(seq, 99u);
    EXPECT_EQ(Tov_FileGetCoordsFromSeqIndex(nullptr, 0, coords, 2), 0u);
    EXPECT_EQ(Tov_FileGetAttributes(nullptr), nullptr);
    EXPECT_EQ(Tov_FileGetMetadata(nullptr), nullptr);
    EXPECT_EQ(Tov_FileGetFrameMetadata(nullptr, 0), nullptr);
    EXPECT_EQ(Tov_FileGetTextinfo(nullptr), nullptr);
    EXPECT_EQ(Tov_FileGetExperiment(nullptr), nullptr);
    EXPECT_EQ(Tov_FileGetImageData(nullptr, 0, &picture), TOV_ERR_INVALIDARG);
    EXPECT_EQ(picture.buffer, nullptr);
    // These three return nothing to check; passing means getting through them without a crash.
    Tov_FileClose(nullptr);
    Tov_FileFreeString(nullptr);
    Tov_DestroyPicture(nullptr);
}

TEST_F(ApiFile, CountsAndLoopCoordinates) {
    // Two time points of three Z planes make 6 frames. The two channels are components within a
    // frame and do not multiply the count.
    EXPECT_EQ(Tov_FileGetSeqCount(handle.get()), 6u);
    ASSERT_EQ(Tov_FileGetCoordSize(handle.get()), 2u);

    char type[32];
    EXPECT_EQ(Tov_FileGetCoordInfo(handle.get(), 0, type, sizeof type), 2u);
    EXPECT_STREQ(type, "TimeLoop");
    EXPECT_EQ(Tov_FileGetCoordInfo(handle.get(), 1, type, sizeof type), 3u);
    EXPECT_STREQ(type, "ZStackLoop");

    // Deliberately without a terminator, so the checks build strings from an explicit length of 4
    // instead of searching for a zero.
    char shortType[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(Tov_FileGetCoordInfo(handle.get(), 0, shortType, 0), 2u);  // length 0: untouched
    EXPECT_EQ(std::string(shortType, 4), "xxxx");
    EXPECT_EQ(Tov_FileGetCoordInfo(handle.get(), 0, shortType, sizeof shortType), 2u);
    // A buffer of 4 takes three characters and the terminator. The expected string needs its
    // length given too, or it would stop before the zero and hold only 3.
    EXPECT_EQ(std::string(shortType, 4), std::string("Tim\0", 4));
    EXPECT_EQ(Tov_FileGetCoordInfo(handle.get(), 0, nullptr, 99), 2u);
    std::strcpy(type, "keep");
    EXPECT_EQ(Tov_FileGetCoordInfo(handle.get(), 2, type, sizeof type), 0u);  // no such loop
    EXPECT_STREQ(type, "keep");

    TOVUINT coords[3] = {9, 9, 9};
    // A null buffer of length 0 asks how many coordinates there are. With room for one, the next
    // call writes and returns one, leaving coords[1] at 9.
    EXPECT_EQ(Tov_FileGetCoordsFromSeqIndex(handle.get(), 4, nullptr, 0), 2u);
    EXPECT_EQ(Tov_FileGetCoordsFromSeqIndex(handle.get(), 4, coords, 1), 1u);
    EXPECT_EQ(coords[1], 9u);
    EXPECT_EQ(Tov_FileGetCoordsFromSeqIndex(handle.get(), 4, coords, 3), 2u);
    // The last loop runs fastest: with three Z planes, frame 4 is 1 x 3 + 1, so time 1 and plane
    // 1.
    EXPECT_EQ(coords[0], 1u);
    EXPECT_EQ(coords[1], 1u);
    EXPECT_EQ(Tov_FileGetCoordsFromSeqIndex(handle.get(), 6, coords, 3), 0u);  // past the table

    // Converts each index to coordinates and back, which catches the two directions disagreeing on
    // loop order. The loop leaves coords at the valid position of frame 5, {1, 2}, so the
    // null-output call below can fail only for its null pointer.
    for (TOVUINT seq = 0; seq < 6; ++seq) {
        ASSERT_EQ(Tov_FileGetCoordsFromSeqIndex(handle.get(), seq, coords, 2), 2u);
        TOVUINT back = 99;
        ASSERT_EQ(Tov_FileGetSeqIndexFromCoords(handle.get(), coords, 2, &back), 1);
        EXPECT_EQ(back, seq);
    }
    // Time indices are 0 and 1, so 2 is the first one out of range.
    const TOVUINT outside[2] = {2, 0};
    TOVUINT index = 99;
    EXPECT_EQ(Tov_FileGetSeqIndexFromCoords(handle.get(), outside, 2, &index), 0);
    EXPECT_EQ(Tov_FileGetSeqIndexFromCoords(handle.get(), coords, 2, nullptr), 0);
    EXPECT_EQ(Tov_FileGetSeqIndexFromCoords(handle.get(), nullptr, 2, &index), 0);
}

TEST_F(ApiFile, JsonTextsOfEachDocument) {
    const nlohmann::json attributes = parsed(Tov_FileGetAttributes(handle.get()));
    EXPECT_EQ(attributes.at("widthPx"), 64);
    EXPECT_EQ(attributes.at("componentCount"), 2);
    // Tests for the key itself: a compressionType present with a null value would fail as well.
    EXPECT_FALSE(attributes.contains("compressionType"));
    EXPECT_EQ(parsed(Tov_FileGetMetadata(handle.get())).at("/contents/channelCount"_json_pointer), 2);
    EXPECT_EQ(parsed(Tov_FileGetTextinfo(handle.get())).at("author"), "fixture");
    const nlohmann::json experiment = parsed(Tov_FileGetExperiment(handle.get()));
    ASSERT_TRUE(experiment.is_array());
    // One entry per loop, in agreement with the coordinate size of 2.
    EXPECT_EQ(experiment.size(), 2u);
    EXPECT_TRUE(parsed(Tov_FileGetFrameMetadata(handle.get(), 5)).contains("channels"));
    // Frame indices start at 0, so the count itself is the first invalid index.
    EXPECT_EQ(Tov_FileGetFrameMetadata(handle.get(), Tov_FileGetSeqCount(handle.get())), nullptr);

    // Indented by 2, as the JSON library's dump(2) writes it.
    Text text(Tov_FileGetTextinfo(handle.get()));
    // Compares raw text, since parsing would hide differences in whitespace. The library's default
    // object type keeps keys sorted, so the returned text must have them in that order too.
    EXPECT_EQ(std::string(text.get()), parsed(Tov_FileGetTextinfo(handle.get())).dump(2));
}

TEST(ApiImageData, ZeroRecordIsInitialisedFilledAndReused) {
    for (const bool lossless : {false, true}) {
        TempDir dir;
        const Qx5Example e = rgb8(lossless);
        TovTest::writeExampleQx5(dir.file("rgb.qx5"), e);
        Handle handle(Tov_FileOpenForReadUtf8(dir.file("rgb.qx5").c_str()));
        ASSERT_NE(handle, nullptr);

        // An all-zero record has no buffer, so the first read must set the geometry and allocate:
        // 303 bytes of samples padded to 304 a row, 608 for two rows.
        TovPicture picture{};
        ASSERT_EQ(Tov_FileGetImageData(handle.get(), 0, &picture), TOV_OK) << lossless;
        EXPECT_EQ(picture.width, 101u);
        EXPECT_EQ(picture.height, 2u);
        EXPECT_EQ(picture.components, 3u);
        EXPECT_EQ(picture.bitsPerComponent, 8u);
        EXPECT_EQ(picture.widthBytes, 304u);
        EXPECT_EQ(picture.size, 608u);
        expectFrame(e, 0, picture);

        // The second read is of the same geometry and must land in the same allocation. An
        // unchanged pointer shows that, and comparing frame 5 shows that the old pixels were
        // replaced.
        void* const buffer = picture.buffer;
        ASSERT_EQ(Tov_FileGetImageData(handle.get(), 5, &picture), TOV_OK);
        EXPECT_EQ(picture.buffer, buffer);
        expectFrame(e, 5, picture);
        Tov_DestroyPicture(&picture);
    }
}

TEST(ApiImageData, SignificantBitsInSixteenReadAsStored) {
    TempDir dir;
    Qx5Example e;
    e.bitsSignificant = 12;
    TovTest::writeExampleQx5(dir.file("12bit.qx5"), e);
    Handle handle(Tov_FileOpenForReadUtf8(dir.file("12bit.qx5").c_str()));
    ASSERT_NE(handle, nullptr);
    TovPicture picture{};
    ASSERT_EQ(Tov_FileGetImageData(handle.get(), 3, &picture), TOV_OK);
    // The record reports the 12 significant bits while each sample occupies two bytes: 64 pixels x
    // 2 channels x 2 bytes = 256 a row. The samples are compared unscaled.
    EXPECT_EQ(picture.bitsPerComponent, 12u);
    EXPECT_EQ(picture.widthBytes, 256u);
    expectFrame(e, 3, picture);
    Tov_DestroyPicture(&picture);
}

TEST_F(ApiFile, RefusedReadsWriteNothing) {
    TovPicture picture{};
    // The geometry matches the example's frames exactly, so after the next line the size is the
    // one thing wrong: 12287 bytes where 12288 are needed.
    ASSERT_EQ(Tov_InitPicture(&picture, 64, 48, 16, 2), 256u * 48);
    picture.size -= 1;  // one byte short of stride x height
    // A known pattern makes a partial copy visible: a read that filled some rows before noticing
    // the shortage would disturb it.
    std::memset(picture.buffer, 0x5A, picture.size);
    EXPECT_EQ(Tov_FileGetImageData(handle.get(), 0, &picture), TOV_ERR_FAIL);
    const auto* bytes = static_cast<const unsigned char*>(picture.buffer);
    for (size_t i = 0; i < picture.size; ++i) ASSERT_EQ(bytes[i], 0x5A) << i;
    EXPECT_EQ(Tov_FileGetImageData(handle.get(), 6, &picture), TOV_ERR_FAIL);  // past the last frame
    EXPECT_EQ(Tov_FileGetImageData(handle.get(), 0, nullptr), TOV_ERR_INVALIDARG);
    Tov_DestroyPicture(&picture);
}

TEST(ApiImageData, MissingFrameChunkFailsAndTheHandleStaysUsable) {
    TempDir dir;
    const Qx5Example e;
    // Only frame 1 loses its pixel data. The file must still open, so the gap shows up when that
    // frame is read, and frame 2 must then read correctly through the same handle and record.
    writeBytes(dir.file("gap.qx5"), TovTest::withoutChunks(TovTest::exampleQx5Image(e), {"ImageDataSeq|1!"}));
    Handle handle(Tov_FileOpenForReadUtf8(dir.file("gap.qx5").c_str()));
    ASSERT_NE(handle, nullptr);
    TovPicture picture{};
    EXPECT_EQ(Tov_FileGetImageData(handle.get(), 1, &picture), TOV_ERR_FAIL);
    ASSERT_EQ(Tov_FileGetImageData(handle.get(), 2, &picture), TOV_OK);
    expectFrame(e, 2, picture);
    Tov_DestroyPicture(&picture);
}

TEST(ApiPicture, RowStrides) {
    // The expected value is width x components x whole bytes per sample, rounded up to the
    // alignment. In the first row, 12 bits take 2 bytes, so 5 samples are 10 bytes, padded to 12.
    // A zero result stands for both an empty row and a refused one.
    struct Case {
        unsigned width, bits, components, alignment;
        size_t expected;
    } cases[] = {
        {5, 12, 1, 4, 12},
        {3, 24, 1, 4, 12},  // 24 bits take 4 bytes
        {7, 0, 1, 4, 0},
        {101, 8, 3, 4, 304},
        {3, 64, 1, 4, 24},
        {3, 8, 1, 0, 3},                       // alignment 0 counts as 1
        {3, 65, 1, 4, 0},                      // regression: bits past the table read beyond it
        {3, 0xFFFFFFFFu, 1, 4, 0},             // (bits + 7) wraps in 32 bits
        {0xFFFFFFFFu, 64, 0xFFFFFFFFu, 4, 0},  // does not fit in size_t
    };
    for (const Case& c : cases)
        EXPECT_EQ(calcWidthBytes(c.width, c.bits, c.components, c.alignment), c.expected)
            << c.width << " x " << c.bits << " x " << c.components << " / " << c.alignment;
}

// A picture's rows are the frames' packed rows at 4 bytes: the two answer
// alike for every width of sample the frames store, and a picture of no bits
// (which a frame stores in one byte) has empty rows.
TEST(ApiPicture, WidthBytesIsTheFramesPackedRow) {
    TovTest::FakeShape shape;
    for (long long bits = 1; bits <= 64; ++bits)
        for (const long long width : {1, 5, 101})
            for (const long long components : {1, 3}) {
                shape.width = width;
                shape.components = components;
                shape.bitsUsed = shape.bitsStored = bits;
                // For example, 5 pixels of 3 components at 12 bits are 15 x 2 = 30 bytes, and both
                // sides must answer 32.
                EXPECT_EQ(calcWidthBytes(static_cast<unsigned>(width), static_cast<unsigned>(bits),
                                         static_cast<unsigned>(components), 4),
                          static_cast<size_t>(TovTest::FakeFrame(shape).packedLineSize(4)))
                    << width << " x " << bits << " bits x " << components;
            }
    shape.width = 3;
    shape.components = 1;
    shape.bitsUsed = shape.bitsStored = 0;
    // The one place they differ: three pixels at one byte each pad to 4 for the frame, while the
    // picture's row is 0.
    EXPECT_EQ(TovTest::FakeFrame(shape).packedLineSize(4), 4);
    EXPECT_EQ(calcWidthBytes(3, 0, 1, 4), 0u);
}

// Regression: both products wrapped and passed the size check, so a frame
// was written past a small buffer.
TEST(ApiPicture, SizesThatOverflowAreRefusedWithoutAllocating) {
    const TOVUINT big = std::numeric_limits<TOVUINT>::max();
    TovPicture picture{};
    EXPECT_EQ(Tov_InitPicture(&picture, big, 1, 64, big), 0u);  // width x bytes x components
    EXPECT_EQ(picture.buffer, nullptr);
    EXPECT_EQ(picture.size, 0u);
    // The requested geometry is recorded even though the size is refused, so a caller must judge
    // by the return value or the buffer, not by the width.
    EXPECT_EQ(picture.width, big);

    // A row is just under 2^32 x 8 x 2^28 = 2^63 bytes, which fits in a 64-bit size_t; multiplying
    // by a height near 2^32 does not.
    const TOVUINT components = 1u << 28;  // widthBytes fits, widthBytes x height does not
    // Makes sure the row size alone is accepted, so the refusal below must come from the
    // multiplication by the height.
    ASSERT_NE(calcWidthBytes(big, 64, components, 4), 0u);
    EXPECT_EQ(Tov_InitPicture(&picture, big, big, 64, components), 0u);
    EXPECT_EQ(picture.buffer, nullptr);
    EXPECT_EQ(picture.size, 0u);
    EXPECT_EQ(Tov_InitPicture(nullptr, 1, 1, 8, 1), 0u);
}

TEST(ApiPicture, DestroyEmptiesTheRecordSoASecondDestroyIsHarmless) {
    TovPicture picture{};
    // 5 samples of 2 bytes are 10, padded to 12, and 4 rows make 48.
    ASSERT_EQ(Tov_InitPicture(&picture, 5, 4, 12, 1), 48u);
    EXPECT_EQ(picture.widthBytes, 12u);
    ASSERT_NE(picture.buffer, nullptr);
    Tov_DestroyPicture(&picture);
    EXPECT_EQ(picture.buffer,
              nullptr);  // regression: the pointer stayed set and a second destroy freed twice
    EXPECT_EQ(picture.size, 0u);
    // Works because the first call cleared the pointer, leaving nothing to free.
    Tov_DestroyPicture(&picture);
    EXPECT_EQ(picture.width, 5u);  // the geometry is left for the caller
}

}  // namespace
