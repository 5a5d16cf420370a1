// The Qx5 frame object: the same pixels through every path (file rows,
// mapping, inflate buffer), and frames whose chunk or geometry lies.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/Qx5TestSupport.h"
#include "support/TempDir.h"
#include "tov/core/Exception.h"
#include "tov/core/IoFileDevice.h"

using namespace TovTest;
using testing::StrEq;
using testing::ThrowsMessage;
using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::IoImageFileDevice;
using Tov::Rectangle;

namespace {

// The chunk a test's main frame lives in; other indexes in this file name a second frame or one
// that is not stored.
const std::string frameName = "ImageDataSeq|0!";
constexpr auto R = IoImageDataDevice::Read;
constexpr auto W = IoImageDataDevice::Write;
constexpr auto M = IoImageDataDevice::Map;
constexpr auto N = IoImageDataDevice::NoMap;

// Stores the plane through the frame object itself, so a test that reads it back depends on the
// write path too. Tests that need a data area no frame would write use imageWithChunk instead.
Bytes imageWithFrame(const FrameShape& shape, const Bytes& plane) {
    return buildImage([&](ChunkedDevice& c) { writeFrame(c, frameName, shape, plane); });
}

// Puts `data` into the chunk exactly as given, past the frame object and its checks. The caller
// supplies the whole data area, including the 8 bytes that come before the pixels or the zlib
// stream.
Bytes imageWithChunk(const Bytes& data) {
    return buildImage([&](ChunkedDevice& c) { c.storeChunk(frameName, data.data(), data.size()); });
}

// Fails with ADD_FAILURE because gtest's fatal ASSERT macros cannot be used in a function that
// returns a value; the container comes back even when it did not open. Several callers pass a
// temporary image and go on using the container, so they rely on memoryContainer not keeping a
// reference to `bytes`.
std::unique_ptr<ChunkedDevice> openedContainer(const Bytes& bytes) {
    auto container = memoryContainer(bytes);
    if (!container->open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr)) ADD_FAILURE() << "open";
    return container;
}

// Expects a frame open for reading and a stride that is not negative. The buffer starts as zeros,
// so a byte the read does not touch shows as 0; tests that must tell untouched bytes from read
// ones fill their own buffer with '#' or another marker.
Bytes readPlane(ImageData& frame, long long stride) {
    Bytes out(static_cast<size_t>(stride * frame.height()), 0);
    frame.readCurrentPlane(out.data(), stride);
    return out;
}

// Masks every 16-bit sample of a plane to its significant bits.
Bytes masked(Bytes plane, unsigned short mask) {
    // Samples are little-endian: the even byte takes the mask's low half, the odd byte its high
    // half. With 0x0FFF the bytes FF FF become FF 0F. The bound `i + 1 < size` leaves the last
    // byte of an odd-sized plane unchanged.
    for (size_t i = 0; i + 1 < plane.size(); i += 2) {
        plane[i] = static_cast<char>(plane[i] & (mask & 0xFF));
        plane[i + 1] = static_cast<char>(plane[i + 1] & (mask >> 8));
    }
    return plane;
}

// One plane stored raw and lossless, and the three roads its bytes take out of
// them: rows through the file, the file mapped, the lossless chunk inflated.
struct ThreeRoads {
    struct Road {
        const char* what;
        // Not owned: it points into one of the two containers the ThreeRoads object holds, so a
        // Road must not outlive it.
        ChunkedDevice* container;
        FrameShape shape;
        IoImageDataDevice::OpenMode mode;
    };

    // The file and mapped roads share one raw container and differ only in the open mode, while
    // the inflated road has a container of its own. Each road carries its own shape, since the
    // compression has to match what its container stores.
    ThreeRoads(const FrameShape& raw, const Bytes& plane)
        : lossless(withCompression(raw, ImageData::Lossless)),
          rawContainer(openedContainer(imageWithFrame(raw, plane))),
          losslessContainer(openedContainer(imageWithFrame(lossless, plane))),
          roads{{{"file", rawContainer.get(), raw, R},
                 {"mapped", rawContainer.get(), raw, R | M},
                 {"inflated", losslessContainer.get(), lossless, R}}} {}

    static FrameShape withCompression(FrameShape shape, ImageData::Compression compression) {
        shape.compression = compression;
        return shape;
    }

    // The declaration order matters, because members are initialised in it: `losslessContainer` is
    // built from `lossless`, and `roads` takes the raw pointers of both containers. Moving `roads`
    // up would make it read pointers that are not yet constructed.
    FrameShape lossless;
    std::unique_ptr<ChunkedDevice> rawContainer, losslessContainer;
    std::array<Road, 3> roads;
};

}  // namespace

TEST(ImageDataPaths, RawFrameReadsTheSameThroughTheFileAndTheMapping) {
    TempDir dir;
    const FrameShape shape{5, 4, 16, 16, 3, ImageData::None};  // rows of 30 bytes padded to 32
    const Bytes plane = testPlane(shape);
    writeFile(dir.file("raw.qx5"), imageWithFrame(shape, plane));

    ChunkedDevice container(std::make_unique<Tov::IoFileDevice>(dir.file("raw.qx5")));
    ASSERT_TRUE(container.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
    struct Row {
        IoImageDataDevice::OpenMode mode;
        bool mapped;
    };
    // The third row asks for mapping and refuses it in the same mode: NoMap wins, the open still
    // succeeds, and the rows go through the file.
    for (const Row row : {Row{R, false}, Row{R | M, true}, Row{R | M | N, false}}) {
        SCOPED_TRACE(static_cast<unsigned>(row.mode));
        auto frame = shape.frame(container, frameName);
        ASSERT_TRUE(frame->open(row.mode));
        // PlaneMapped in openMode() tells what the open achieved, not what was asked for, and it
        // has to agree with memoryMappedPlane() giving a pointer.
        EXPECT_EQ((frame->openMode() & IoImageDataDevice::PlaneMapped) != 0, row.mapped);
        EXPECT_EQ(frame->memoryMappedPlane() != nullptr, row.mapped);
        if (row.mapped) {
            // The mapped pointer addresses the plane as stored, row padding included: 4 rows of 32
            // bytes, 128 in all, starting after the chunk's 8-byte prefix.
            EXPECT_EQ(Bytes(static_cast<const char*>(frame->memoryMappedPlane()),
                            static_cast<const char*>(frame->memoryMappedPlane()) + plane.size()),
                      plane);
        }
        EXPECT_EQ(readPlane(*frame, shape.rowSize()), plane);
        // An alignment of 4 gives packed lines of 32 bytes here, the same as the stored rows, so
        // the packed image must equal the plane byte for byte.
        Bytes packed(static_cast<size_t>(frame->packedLineSize(4) * shape.height), 0);
        frame->packedImage(packed.data(), frame->packedLineSize(4));
        EXPECT_EQ(packed, plane);
        frame->close();
    }
}

TEST(ImageDataPaths, RawFrameWrittenThroughTheMappingReachesTheFile) {
    TempDir dir;
    const std::string path = dir.file("mapped.qx5");
    const FrameShape shape{7, 3, 8, 8, 1, ImageData::None};
    // The chunk has to exist at its full size before it can be mapped for writing. It starts as
    // zeros, so the pixels found at the end can only have come through the mapping.
    writeFile(path, imageWithFrame(shape, Bytes(static_cast<size_t>(shape.rowSize() * shape.height), 0)));
    const Bytes plane = testPlane(shape, 9);
    {
        ChunkedDevice container(std::make_unique<Tov::IoFileDevice>(path));
        ASSERT_TRUE(container.open(IoDevice::ReadUpdate, IoImageFileDevice::DefaultOptions, nullptr));
        auto frame = shape.frame(container, frameName);
        ASSERT_TRUE(frame->open(W | M));
        ASSERT_NE(frame->memoryMappedPlane(), nullptr);
        frame->writeCurrentPlane(plane.data(), shape.rowSize());
        // The frame is closed before its container, and both before the path is opened again, so
        // that the second container reads what reached the file and not what the first one still
        // holds.
        frame->close();
        container.close();
    }
    ChunkedDevice container(std::make_unique<Tov::IoFileDevice>(path));
    ASSERT_TRUE(container.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
    auto frame = shape.frame(container, frameName);
    ASSERT_TRUE(frame->open(R));
    EXPECT_EQ(readPlane(*frame, shape.rowSize()), plane);
}

TEST(ImageDataPaths, LosslessFrameRoundTripsAndIsNeverMapped) {
    const FrameShape shape{6, 5, 16, 16, 1, ImageData::Lossless};
    const Bytes plane = testPlane(shape, 3);
    const Bytes bytes = imageWithFrame(shape, plane);
    auto container = openedContainer(bytes);
    const auto data = container->loadChunk(frameName);
    // Guards the fixed indexes below: 8 prefix bytes and the two bytes of the zlib header must be
    // there before data[8] and data[9] are read.
    ASSERT_GT(data.size(), 10u);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 8), Bytes(8, 0));
    EXPECT_EQ(static_cast<unsigned char>(data[8]), 0x78);  // zlib header of level 0
    EXPECT_EQ(static_cast<unsigned char>(data[9]), 0x01);
    Bytes inflated(plane.size());
    // In and out value for uncompress: the room in the buffer on entry, the bytes produced on
    // return. With room for exactly one plane, a stream that held more would fail with
    // Z_BUF_ERROR.
    uLongf size = static_cast<uLongf>(inflated.size());
    ASSERT_EQ(
        uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size,
                   reinterpret_cast<const Bytef*>(data.data() + 8), static_cast<uLong>(data.size() - 8)),
        Z_OK);
    EXPECT_EQ(inflated, plane);

    // Asking for a mapping is no error on a lossless frame: the open succeeds, no plane pointer is
    // given, and the pixels come from the inflated copy.
    for (const auto mode : {R, R | M}) {
        auto frame = shape.frame(*container, frameName);
        ASSERT_TRUE(frame->open(mode));
        EXPECT_EQ(frame->memoryMappedPlane(), nullptr);
        EXPECT_EQ(readPlane(*frame, shape.rowSize()), plane);
        frame->close();
    }
}

TEST(ImageDataPaths, LosslessStripWriteStoresANewChunkOnlyWhenModified) {
    const FrameShape shape{4, 3, 8, 8, 1, ImageData::Lossless};
    const Bytes bytes = buildImage([&](ChunkedDevice& c) {
        // Opened for writing and closed without a write: nothing may be stored, not even a plane
        // of zeros. An ASSERT that fails inside this lambda leaves only the lambda, not the test.
        auto untouched = shape.frame(c, "ImageDataSeq|1!");
        ASSERT_TRUE(untouched->open(W));
        untouched->close();
        EXPECT_FALSE(c.hasChunk("ImageDataSeq|1!", nullptr));

        auto frame = shape.frame(c, frameName);
        ASSERT_TRUE(frame->open(W));
        // A strip is one row, so strip 1 is bytes 4 to 7 of the 12-byte plane. The rows that were
        // never written must read back as zeros.
        frame->setCurrentStrip(1);
        frame->writeCurrentStrip("abcd", 4);
        frame->close();
    });
    auto container = openedContainer(bytes);
    auto frame = shape.frame(*container, frameName);
    ASSERT_TRUE(frame->open(R));
    Bytes expected(12, 0);
    std::memcpy(expected.data() + 4, "abcd", 4);
    EXPECT_EQ(readPlane(*frame, 4), expected);
}

// A lossless frame stores, whatever order its writes came in, zlib's own
// stream of its final plane: a whole plane written at once goes straight
// from the caller's rows into the stream (rows together or apart, masked
// across block ends inside a sample), and later writes and reads of the open
// frame see it. An aborted whole write leaves the frame as it was.
TEST(ImageDataPaths, LosslessWritesStoreZlibsOwnStreamOfTheFinalPlane) {
    // Rows of 2004 bytes, three stored blocks: the first block ends at an odd
    // byte inside row 32, the second inside row 65.
    const FrameShape base{1001, 70, 16, 16, 1, ImageData::Lossless};
    // The plane is 70 * 2004 = 140280 bytes, and a stored deflate block holds at most 65535. Row
    // 32 starts at 64128, so the first block ends 1407 bytes into it, between the two bytes of a
    // sample; the second ends at 131070, 810 bytes into row 65, which starts at 130260.
    const long long rowBytes = base.rowSize();
    const Bytes first = testPlane(base, 31);
    const Bytes second = testPlane(base, 32);
    const Bytes strip(static_cast<size_t>(rowBytes), '\x5C');
    // Takes the plane by value, so `first` and `second` stay intact for the other rows of the
    // table.
    const auto withRow = [&](Bytes plane, long long row, const Bytes& bytes) {
        std::copy(bytes.begin(), bytes.end(), plane.begin() + row * rowBytes);
        return plane;
    };
    // Rows `stride` bytes apart (of the plane's rows cut to `stride` bytes
    // when shorter), any gaps filled with bytes no write may take.
    const auto spaced = [&](const Bytes& plane, long long stride) {
        // The filler is there to be noticed: if a write took bytes from the gaps between rows,
        // 0x7E would end up in the stored stream and the comparison of the chunks would fail.
        Bytes rows(static_cast<size_t>(stride * base.height), '\x7E');
        for (long long r = 0; r < base.height; ++r)
            std::copy(plane.begin() + r * rowBytes, plane.begin() + r * rowBytes + std::min(rowBytes, stride),
                      rows.begin() + r * stride);
        return rows;
    };
    // Each write function returns the plane the frame should hold before masking; the loop below
    // applies the mask for the bit depth under test. `first` comes back as a copy.
    const auto whole = [&](ImageData& f) {
        f.writeCurrentPlane(first.data(), rowBytes);
        return first;
    };
    const auto wholeThenStrip = [&](ImageData& f) {
        f.writeCurrentPlane(first.data(), rowBytes);
        f.setCurrentStrip(40);
        f.writeCurrentStrip(strip.data(), rowBytes);
        // Row 40 is replaced after the whole plane has already gone into the stream, so the frame
        // must bring its stream and its later strip together before it stores anything.
        return withRow(first, 40, strip);
    };
    const auto stripThenWhole = [&](ImageData& f) {
        f.setCurrentStrip(40);
        f.writeCurrentStrip(strip.data(), rowBytes);
        // The plane written last covers the earlier strip completely, so nothing of row 40's 0x5C
        // bytes may remain.
        return whole(f);
    };
    struct Row {
        const char* what;
        // The zlib level handed to the frame and to losslessChunk, which must be the same for the
        // two streams to match. Level 0 stores the bytes uncompressed, level 6 compresses them.
        int level;
        // The frame open; returns the plane it should hold.
        std::function<Bytes(ImageData&)> write;
        IoImageDataDevice::OpenMode mode = W;
        bool existing = false;  // the frame holds `second` before
    };
    const Row rows[] = {
        {"whole, rows together", 0, whole},
        {"whole, rows apart", 0,
         [&](ImageData& f) {
             // The spaced rows are a temporary that is gone once this statement ends, while the
             // frame is closed later. The write must therefore take all it needs from the caller's
             // rows before it returns.
             f.writeCurrentPlane(spaced(first, rowBytes + 6).data(), rowBytes + 6);
             return first;
         }},
        {"rows shorter than the stored ones", 0,
         [&](ImageData& f) {
             // Each row's last two bytes (padding) are not the caller's.
             f.writeCurrentPlane(spaced(first, rowBytes - 2).data(), rowBytes - 2);
             // The stride of 2002 covers the 1001 samples and leaves out the two padding bytes. A
             // new plane is zero where nothing was written, so `first` is the right answer only
             // while testPlane pads its rows with zeros.
             return first;
         }},
        {"whole, then a strip", 0, wholeThenStrip},
        {"a strip, then whole", 0, stripThenWhole},
        {"a strip only", 0,
         [&](ImageData& f) {
             // The last row, at byte 138276 and so in the third stored block. Every byte before it
             // was never written and has to be stored as zero.
             f.setCurrentStrip(69);
             f.writeCurrentStrip(strip.data(), rowBytes);
             return withRow(Bytes(first.size(), 0), 69, strip);
         }},
        {"whole twice", 0,
         [&](ImageData& f) {
             // The second whole write must replace the first entirely, including whatever has
             // already been put into a stream.
             f.writeCurrentPlane(second.data(), rowBytes);
             f.writeCurrentPlane(first.data(), rowBytes);
             return first;
         }},
        {"whole, read back", 0,
         [&](ImageData& f) {
             whole(f);
             // A read from the frame while it is still open for writing must see the plane just
             // written, masked to its significant bits: 16 bits give the mask 0xFFFF, which
             // changes nothing, and 12 give 0x0FFF. Shifting 1u as an unsigned value keeps the
             // shift by 16 well defined.
             EXPECT_EQ(readPlane(f, rowBytes),
                       masked(first, static_cast<unsigned short>((1u << f.bitsPerComponentUsed()) - 1)));
             return first;
         },
         R | W},
        {"whole over a stored plane", 0, whole, R | W, true},
        {"whole over a stored plane, then a strip", 0, wholeThenStrip, R | W, true},
        {"a strip over a stored plane", 0,
         [&](ImageData& f) {
             // Only row 3 is given, so the frame has to take the other 69 rows from the stored
             // chunk. This is why the row opens with Read as well as Write and has `existing` set.
             f.setCurrentStrip(3);
             f.writeCurrentStrip(strip.data(), rowBytes);
             return withRow(second, 3, strip);
         },
         R | W, true},
        {"aborted whole write", 0,
         [&](ImageData& f) {
             whole(f);
             bool aborted = true;
             // The flag is raised only after `first` is complete, so the abort hits the second
             // write. What the frame stores must still be all of `first`, with no rows of `second`
             // mixed in.
             f.setAbortFlag(&aborted);
             EXPECT_THROW(f.writeCurrentPlane(second.data(), rowBytes), Tov::Exception::Aborted);
             // The frame holds a pointer to a local of this lambda and is closed after the lambda
             // returns, so the flag has to be taken away first.
             f.setAbortFlag(nullptr);
             return first;
         }},
        {"whole at level 6", 6, whole},
        {"a strip, then whole at level 6", 6, stripThenWhole},
    };
    for (const long long bitsUsed : {16, 12}) {
        FrameShape shape = base;
        shape.bitsUsed = bitsUsed;
        // For 16 bits this is 0xFFFF, so the plane is expected unchanged; for 12 bits it is 0x0FFF
        // and the top four bits of each sample are cleared.
        const auto mask = static_cast<unsigned short>((1u << bitsUsed) - 1);
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + ", " + std::to_string(bitsUsed) + " bits");
            Bytes expected;
            const Bytes image = buildImage([&](ChunkedDevice& c) {
                // Stored with the same shape and level, so the frame opened next finds a valid
                // chunk of `second` under its own name.
                if (row.existing) writeFrame(c, frameName, shape, second, row.level);
                auto frame = shape.frame(c, frameName, row.level);
                ASSERT_TRUE(frame->open(row.mode));
                // The mask is applied to the expected plane because a lossless frame masks when it
                // writes: the bits above the significant ones must be absent from the stored
                // stream, not just hidden on reading.
                expected = masked(row.write(*frame), mask);
                frame->close();
            });
            const auto stored = openedContainer(image)->loadChunk(frameName);
            // The whole chunk is compared, prefix and stream, and not the inflated pixels. A
            // stream that inflates to the right plane but splits its blocks differently from zlib
            // fails here.
            EXPECT_TRUE(Bytes(stored.begin(), stored.end()) == losslessChunk(expected, row.level));
        }
    }

    // A new frame whose only write was aborted stores nothing.
    const Bytes image = buildImage([&](ChunkedDevice& c) {
        auto frame = base.frame(c, frameName);
        ASSERT_TRUE(frame->open(W));
        bool aborted = true;
        frame->setAbortFlag(&aborted);
        EXPECT_THROW(frame->writeCurrentPlane(first.data(), rowBytes), Tov::Exception::Aborted);
        // The flag is still raised here. The close must nevertheless succeed, and it stores no
        // chunk because the only write never completed.
        frame->close();
        EXPECT_FALSE(c.hasChunk(frameName, nullptr));
    });
}

TEST(ImageDataPaths, LosslessStreamShorterThanThePlaneLeavesZeros) {
    const FrameShape shape{8, 4, 8, 8, 1, ImageData::Lossless};
    const Bytes twoRows = testPlane({8, 2, 8, 8, 1, ImageData::None});
    // The stream is whole, with its end and checksum in place, and merely holds 16 of the plane's
    // 32 bytes. That is accepted, whereas a stream cut off in the middle is an error.
    auto container = openedContainer(imageWithChunk(losslessChunk(twoRows)));
    auto frame = shape.frame(*container, frameName);
    ASSERT_TRUE(frame->open(R));
    Bytes expected = twoRows;
    expected.resize(32, 0);
    EXPECT_EQ(readPlane(*frame, 8), expected);
}

// Streams that cannot be the plane fail the open and leave the frame closed.
TEST(ImageDataHostile, LosslessChunksThatCannotBeThePlaneFail) {
    const FrameShape shape{8, 4, 8, 8, 1, ImageData::Lossless};
    const Bytes plane = testPlane(shape);
    // Five rows for a frame of four: 40 bytes where the plane takes 32, so the inflated data would
    // run past the plane.
    Bytes longer = testPlane({8, 5, 8, 8, 1, ImageData::None});
    Bytes truncated = losslessChunk(plane);
    // Takes away the four bytes of the Adler-32 checksum and the last two bytes of the deflate
    // data before them.
    truncated.resize(truncated.size() - 6);
    Bytes corrupt = losslessChunk(plane);
    // Byte 8 is the first of the zlib stream, after the 8-byte prefix. The low four bits of 0x12
    // give compression method 2, and zlib knows only method 8.
    corrupt[8] = 0x12;
    struct Row {
        const char* what;
        FrameShape shape;
        Bytes chunk;
    };
    const Row rows[] = {
        {"stream longer than the plane", shape, losslessChunk(longer)},
        {"stream cut short", shape, truncated},
        {"not a zlib stream", shape, corrupt},
        {"data area shorter than the prefix", shape, Bytes(5, 0)},
        {"huge plane claimed by a tiny stream",
         {1 << 20, 1 << 14, 8, 8, 1, ImageData::Lossless},
         losslessChunk(plane)},
    };
    // The last row claims 2^20 by 2^14 bytes, 16 GiB, for the stream of a 32-byte plane. Deflate
    // expands by little more than a thousand to one, so such a stream can never fill it, and the
    // open must give the same uncompress error, not a failed allocation.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto container = openedContainer(imageWithChunk(row.chunk));
        for (const auto mode : {R, R | M}) {
            auto frame = row.shape.frame(*container, frameName);
            EXPECT_THAT([&] { frame->open(mode); },
                        ThrowsMessage<std::runtime_error>(StrEq("QX5 ImageData: zlib uncompress failed")));
            // The exception must not leave a half-open frame: a mode of 0 means closed, so the
            // frame has nothing to close.
            EXPECT_EQ(frame->openMode(), 0u);
        }
    }
}

// 9 to 15 significant bits are masked in 16-bit storage only, on every read
// path; writes are masked into a mapped plane or a lossless stream, not through the file.
TEST(ImageDataMasking, SignificantBitsOf16BitSamples) {
    const FrameShape shape12{4, 3, 12, 16, 1, ImageData::None};
    const Bytes plane = testPlane(shape12, 5);
    const Bytes bytes = imageWithFrame(shape12, plane);
    auto container = openedContainer(bytes);
    for (const auto mode : {R, R | M}) {
        auto frame = shape12.frame(*container, frameName);
        ASSERT_TRUE(frame->open(mode));
        EXPECT_EQ(readPlane(*frame, shape12.rowSize()), masked(plane, 0x0FFF));
        Bytes strip(static_cast<size_t>(shape12.rowSize()));
        // Strip 2 is the last of the three rows, which is why the expected bytes are taken from
        // the end of the plane. Strips must be masked just as whole planes are.
        frame->setCurrentStrip(2);
        frame->readCurrentStrip(strip.data(), static_cast<long long>(strip.size()));
        const Bytes expected = masked(plane, 0x0FFF);
        EXPECT_EQ(strip, Bytes(expected.end() - static_cast<long>(strip.size()), expected.end()));
    }

    FrameShape lossless12 = shape12;
    lossless12.compression = ImageData::Lossless;
    auto losslessContainer = openedContainer(imageWithFrame(lossless12, plane));
    auto inflated = lossless12.frame(*losslessContainer, frameName);
    ASSERT_TRUE(inflated->open(R));
    EXPECT_EQ(readPlane(*inflated, shape12.rowSize()), masked(plane, 0x0FFF));

    // 12 significant bits in 32-bit storage: not 16-bit samples, no mask.
    const FrameShape shape12in32{2, 2, 12, 32, 1, ImageData::None};
    const Bytes wide = testPlane(shape12in32);
    auto wideContainer = openedContainer(imageWithFrame(shape12in32, wide));
    auto wideFrame = shape12in32.frame(*wideContainer, frameName);
    ASSERT_TRUE(wideFrame->open(R));
    EXPECT_EQ(readPlane(*wideFrame, shape12in32.rowSize()), wide);

    const Bytes written = buildImage([&](ChunkedDevice& c) {
        writeFrame(c, frameName, shape12, plane);             // through the file
        writeFrame(c, "ImageDataSeq|1!", lossless12, plane);  // into the lossless stream
    });
    auto writtenContainer = openedContainer(written);
    const auto raw = writtenContainer->loadChunk(frameName);
    // loadChunk gives the data area with its 8-byte prefix, so the pixels start at 8. They equal
    // the unmasked plane: a raw frame written through the file keeps its upper bits, and masking
    // happens when it is read.
    EXPECT_EQ(Bytes(raw.begin() + 8, raw.end()), plane);
    FrameShape plain = lossless12;
    // Declaring all 16 bits significant turns off the mask on reading, so the comparison shows
    // what the stream really holds. Read with 12 bits, a stream stored unmasked would look the
    // same as a masked one.
    plain.bitsUsed = 16;
    auto reread = plain.frame(*writtenContainer, "ImageDataSeq|1!");
    ASSERT_TRUE(reread->open(R));
    EXPECT_EQ(readPlane(*reread, shape12.rowSize()), masked(plane, 0x0FFF));
}

// A masked frame of more than one read piece: every road (file rows in
// pieces, file rows one by one, the mapping, the inflate buffer, strips and a
// rectangle right of column 0) gives the same masked samples. Of an odd byte
// count, the last byte is read as stored through the file and left alone
// when copied out of memory.
TEST(ImageDataMasking, FrameLargerThanOneReadPieceIsMaskedOnEveryRoad) {
    const FrameShape shape{1001, 700, 12, 16, 1, ImageData::None};  // rows of 2002 bytes padded to 2004
    const Bytes plane = testPlane(shape, 21);
    const Bytes expected = masked(plane, 0x0FFF);
    const long long rowBytes = shape.rowSize();
    const ThreeRoads three(shape, plane);
    for (const auto& road : three.roads) {
        SCOPED_TRACE(road.what);
        auto frame = road.shape.frame(*road.container, frameName);
        ASSERT_TRUE(frame->open(road.mode));
        EXPECT_EQ(readPlane(*frame, rowBytes), expected);

        // The stride of 2010 leaves 6 bytes after each 2004-byte row, so the rows cannot be
        // fetched as one run. The '#' bytes in those gaps must survive.
        const long long wide = rowBytes + 6;  // rows one by one through the file
        Bytes spaced(static_cast<size_t>(wide * shape.height), '#');
        frame->readCurrentPlane(spaced.data(), wide);
        for (long long r = 0; r < shape.height; ++r) {
            ASSERT_EQ(Bytes(spaced.begin() + r * wide, spaced.begin() + r * wide + rowBytes),
                      Bytes(expected.begin() + r * rowBytes, expected.begin() + (r + 1) * rowBytes))
                << "row " << r;
            ASSERT_EQ(Bytes(spaced.begin() + r * wide + rowBytes, spaced.begin() + (r + 1) * wide),
                      Bytes(6, '#'));
        }

        const long long odd = 301;  // 150 samples and one byte per row
        Bytes cut(static_cast<size_t>(odd * 3), '#');
        // The rectangle starts at column 7, row 600. Its width of 200 samples would be 400 bytes,
        // but the stride of 301 is what limits each row: a read goes on until the stored row or
        // the stride ends.
        frame->readCurrentPlaneRect(cut.data(), odd, Rectangle{7, 600, 200, 3});
        for (long long r = 0; r < 3; ++r) {
            // Column 7 is byte 14 of the row at 2 bytes a sample, and output row r comes from
            // plane row 600 + r.
            const auto from = expected.begin() + (600 + r) * rowBytes + 14;
            ASSERT_EQ(Bytes(cut.begin() + r * odd, cut.begin() + r * odd + 300), Bytes(from, from + 300));
            // Byte 300 of each output row is half a sample. The road is recognised by its
            // container and mode together, since the mapped road uses the same container. Only the
            // file road delivers this byte, as stored; the two roads that copy out of memory leave
            // the '#'.
            ASSERT_EQ(cut[static_cast<size_t>(r * odd + 300)],
                      road.container == three.rawContainer.get() && road.mode == R
                          ? plane[from - expected.begin() + 300]
                          : '#');
        }

        Bytes strip(static_cast<size_t>(rowBytes));
        frame->setCurrentStrip(699);
        frame->readCurrentStrip(strip.data(), rowBytes);
        EXPECT_EQ(strip, Bytes(expected.end() - rowBytes, expected.end()));
    }
}

TEST(ImageDataRectangles, RowsAndBytesCopied) {
    // 3 components of 16 bits stored in 12: the start byte counts 2 bytes per component.
    const FrameShape shape{5, 4, 12, 12, 3, ImageData::None};  // rows of 30 bytes padded to 32
    FrameShape plainBits = shape;
    // With 16 significant bits no mask applies, so the results can be compared directly with the
    // bytes of `plane`.
    plainBits.bitsUsed = 16;
    const Bytes plane = testPlane(shape);
    const long long rowBytes = shape.rowSize();
    auto container = openedContainer(imageWithFrame(plainBits, plane));
    // Builds the expected buffer: `n` bytes from byte `start` of the rows `first` up to but not
    // including `last`, placed from the top of the output at `stride`. The rest stays '#',
    // including 16 bytes past the fourth row that catch a copy running beyond the buffer's rows.
    const auto rowsOf = [&](long long first, long long last, long long start, long long n, long long stride) {
        Bytes out(static_cast<size_t>(stride * 4 + 16), '#');
        for (long long r = first; r < last; ++r)
            std::memcpy(out.data() + (r - first) * stride, plane.data() + r * rowBytes + start,
                        static_cast<size_t>(n));
        return out;
    };
    struct Row {
        const char* what;
        Rectangle rect;
        long long stride;
        Bytes expected;
    };
    // A rectangle chooses where the copy starts and how many rows it takes, but its width does not
    // end a row. At {3, 3, 2, 1} column 3 is byte 3 * 3 * 2 = 18, and 32 - 18 = 14 bytes follow
    // although two columns would be 12. A negative x or an empty area selects the whole plane,
    // while a start outside the plane copies nothing.
    const Row rows[] = {
        {"negative x reads the whole plane", {-1, 1, 2, 2}, 32, rowsOf(0, 4, 0, 32, 32)},
        {"zero area reads the whole plane", {1, 1, 0, 2}, 32, rowsOf(0, 4, 0, 32, 32)},
        {"height past the last row is cut", {0, 2, 5, 100}, 32, rowsOf(2, 4, 0, 32, 32)},
        {"start column 3 is byte 18; only the rest of the row", {3, 3, 2, 1}, 32, rowsOf(3, 4, 18, 14, 32)},
        {"stride below the row size", {0, 0, 5, 4}, 10, rowsOf(0, 4, 0, 10, 10)},
        {"stride above the row size leaves the rest", {0, 0, 5, 4}, 40, rowsOf(0, 4, 0, 32, 40)},
        {"start past the row copies nothing", {9, 0, 1, 1}, 32, Bytes(32 * 4 + 16, '#')},
        {"first row past the plane copies nothing", {0, 9, 1, 1}, 32, Bytes(32 * 4 + 16, '#')},
    };
    for (const auto mode : {R, R | M}) {
        auto frame = plainBits.frame(*container, frameName);
        ASSERT_TRUE(frame->open(mode));
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + (mode == R ? " (file)" : " (mapped)"));
            // Sized like the expected buffer, guard bytes included, so the comparison also covers
            // what lies after the last row.
            Bytes out(row.expected.size(), '#');
            frame->readCurrentPlaneRect(out.data(), row.stride, row.rect);
            EXPECT_EQ(out, row.expected);
        }
    }
}

// The file, the mapping and the inflate buffer refuse what lies outside the
// frame: strips, strides and rows past a short data area.
TEST(ImageDataHostile, OutOfFrameRequestsAreRefusedOnEveryPath) {
    const FrameShape raw{4, 4, 8, 8, 1, ImageData::None};
    const ThreeRoads three(raw, testPlane(raw));
    for (const auto& path : three.roads) {
        SCOPED_TRACE(path.what);
        auto frame = path.shape.frame(*path.container, frameName);
        ASSERT_TRUE(frame->open(path.mode));
        char row[4];
        for (const long long strip : {-1LL, 4LL, 1LL << 40}) {
            // Setting the strip accepts any number; it is the read that checks it. The frame has
            // strips 0 to 3, so 4 is the first one past the end.
            frame->setCurrentStrip(strip);
            EXPECT_THAT([&] { frame->readCurrentStrip(row, 4); },
                        ThrowsMessage<std::out_of_range>(
                            StrEq("Qx5FileDevice::ImageData::readCurrentStrip: strip out of range")));
        }
        // Back to a valid strip, so that the negative size is the only thing left to refuse.
        frame->setCurrentStrip(0);
        EXPECT_THAT([&] { frame->readCurrentStrip(row, -4); },
                    ThrowsMessage<std::invalid_argument>(
                        StrEq("Qx5FileDevice::ImageData::readCurrentStrip: negative size")));
        Bytes out(64);
        EXPECT_THAT([&] { frame->readCurrentPlane(out.data(), -4); },
                    ThrowsMessage<std::invalid_argument>(
                        StrEq("Qx5FileDevice::ImageData::readCurrentPlane: negative stride")));
    }
}

TEST(ImageDataHostile, ShortRawDataAreaServesOnlyTheRowsInsideIt) {
    const FrameShape shape{4, 4, 8, 8, 1, ImageData::None};
    Bytes chunk(8 + 2 * 4 + 3, 'x');  // two whole rows and part of a third
    // Gives every pixel byte a value equal to its offset in the chunk, so the rows delivered can
    // be told apart and checked for position.
    for (size_t i = 8; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i);
    auto container = openedContainer(imageWithChunk(chunk));
    for (const auto mode : {R, R | M}) {
        auto frame = shape.frame(*container, frameName);
        ASSERT_TRUE(frame->open(mode));
        EXPECT_EQ(frame->memoryMappedPlane(), nullptr);  // a short chunk is not handed out as a plane
        Bytes out(16, '#');
        // The read fails as a whole, yet the two complete rows before the gap have been delivered.
        // The 3 bytes that exist of row 2 are not: everything from byte 8 of the output on must
        // still be '#'.
        EXPECT_THAT([&] { frame->readCurrentPlane(out.data(), 4); },
                    ThrowsMessage<std::runtime_error>(
                        StrEq("Qx5FileDevice::ImageData::readCurrentPlane: could not read all data")));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), Bytes(chunk.begin() + 8, chunk.begin() + 16));
        EXPECT_EQ(Bytes(out.begin() + 8, out.end()), Bytes(8, '#'));
        // Strip 2 is the row of which only 3 of 4 bytes are there; it is refused, not filled up.
        frame->setCurrentStrip(2);
        EXPECT_THAT([&] { frame->readCurrentStrip(out.data(), 4); },
                    ThrowsMessage<std::runtime_error>(
                        StrEq("Qx5FileDevice::ImageData::readCurrentStrip: could not read all data")));
    }
}

TEST(ImageDataHostile, GeometryThatOverflowsIsRefusedBeforeSizingAnything) {
    auto container = openedContainer(imageWithChunk(Bytes(64, 0)));
    // 2^62 columns of 8 bits make 2^65 bits, and 2^40 by 2^40 pixels make 2^80, both beyond a
    // 64-bit integer. The other three shapes each have one negative value, in the height, the
    // width or the components. Both storage kinds must give the same error.
    const FrameShape shapes[] = {
        {1LL << 62, 4, 8, 8, 1, ImageData::Lossless},
        {1LL << 40, 1LL << 40, 16, 16, 4, ImageData::None},
        {4, -1, 8, 8, 1, ImageData::None},
        {-4, 4, 8, 8, 1, ImageData::Lossless},
        {4, 4, 8, 8, -3, ImageData::None},
    };
    for (const FrameShape& shape : shapes) {
        auto frame = shape.frame(*container, frameName);
        EXPECT_THAT([&] { frame->open(R); }, ThrowsMessage<std::runtime_error>(StrEq(
                                                 "Qx5FileDevice::ImageData::open: invalid frame geometry")));
    }
}

TEST(ImageDataLifecycle, MisuseErrors) {
    const FrameShape shape{4, 2, 8, 8, 1, ImageData::None};
    const Bytes bytes = imageWithFrame(shape, testPlane(shape));
    auto container = openedContainer(bytes);
    auto frame = shape.frame(*container, frameName);
    // The texts are compared exactly, so they have to follow the library's wording letter by
    // letter, including "readible".
    const auto logic = [](const std::string& text) { return ThrowsMessage<std::logic_error>(StrEq(text)); };
    // From here to the first successful open the frame is closed, and each call must say so with
    // an exception and without touching `row`.
    EXPECT_THAT([&] { frame->memoryMappedPlane(); },
                logic("Qx5FileDevice::ImageData::memoryMappedPlane: not open"));
    EXPECT_THAT([&] { frame->close(); }, logic("Qx5FileDevice::ImageData::close: already closed"));
    char row[4];
    EXPECT_THAT([&] { frame->readCurrentStrip(row, 4); },
                logic("Qx5FileDevice::ImageData::readCurrentStrip: not readible"));
    EXPECT_THAT([&] { frame->readCurrentPlane(row, 4); },
                logic("Qx5FileDevice::ImageData::readCurrentPlane: not readible"));
    EXPECT_THAT(
        [&] {
            frame->readCurrentPlaneRect(row, 4, Rectangle{0, 0, 1, 1});
        },
        logic("Qx5FileDevice::ImageData::readCurrentPlane: not readible"));
    // The container is open for reading only. The refused open must leave the frame closed, or the
    // open that follows would report that it is already open.
    EXPECT_THAT([&] { frame->open(W); }, logic("Qx5FileDevice::ImageData::open: write access denied"));
    ASSERT_TRUE(frame->open(R));
    EXPECT_THAT([&] { frame->open(R); }, logic("Qx5FileDevice::ImageData::open: already open"));
    EXPECT_THAT([&] { frame->writeCurrentStrip(row, 4); },
                logic("Qx5FileDevice::ImageData::writeCurrentStrip: not writable"));
    EXPECT_THAT([&] { frame->writeCurrentPlane(row, 4); },
                logic("Qx5FileDevice::ImageData::writeCurrentPlane: not writable"));
    EXPECT_THAT(
        [&] {
            frame->writeCurrentPlaneRect(row, 4, Rectangle{0, 0, 1, 1});
        },
        logic("Qx5FileDevice::ImageData::writeCurrentPlane: not writable"));
    // These frames have strips and no tiles, so the tile calls fail even though the frame is open.
    EXPECT_THAT([&] { frame->readCurrentTile(row, 4); }, logic("Illegal call"));
    EXPECT_THAT([&] { frame->setCurrentTile(0, 0); }, logic("Illegal call"));
    EXPECT_THAT([&] { frame->currentTileX(); }, logic("Illegal call"));
    long long rows = 0;
    EXPECT_FALSE(frame->isTiled(&rows, &rows));
    EXPECT_TRUE(frame->isStriped(&rows));
    // One row per strip is what the strip tests in this file build on when they treat a strip
    // number as a row number.
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(frame->planes(), 1);
    EXPECT_EQ(frame->lineAlignment(), 4);
    EXPECT_EQ(frame->propertyInt(IoImageDataDevice::PropertyThreadCount), -1);

    // A frame without a chunk is an ordinary answer, not misuse: open returns false, throws
    // nothing and leaves the frame closed.
    auto missing = shape.frame(*container, "ImageDataSeq|7!");
    EXPECT_FALSE(missing->open(R));
    EXPECT_EQ(missing->openMode(), 0u);

    // The counterpart of the refused write above: a container open for writing only refuses any
    // mode that contains Read, even together with Write.
    ChunkedDevice writeOnly(std::make_unique<Tov::IoMemoryBuffer>());
    ASSERT_TRUE(writeOnly.open(IoDevice::Write, IoImageFileDevice::NoOptions, nullptr));
    auto unreadable = shape.frame(writeOnly, frameName);
    EXPECT_THAT([&] { unreadable->open(R | W); },
                logic("Qx5FileDevice::ImageData::open: read access denied"));
}

// The frame's own close reports a failed recompression; only the
// destructor swallows it.
TEST(ImageDataLifecycle, FailedCloseIsReportedAndLeavesTheFrameOpen) {
    const FrameShape shape{4, 2, 8, 8, 1, ImageData::Lossless};
    ChunkedDevice container(std::make_unique<Tov::IoMemoryBuffer>());
    ASSERT_TRUE(container.open(IoDevice::WriteUpdate, IoImageFileDevice::NoOptions, nullptr));
    // zlib accepts levels -1 to 9. The wrong level goes unnoticed by open and by the write,
    // because the strip is compressed only when the frame is closed.
    auto frame = shape.frame(container, frameName, 42);  // not a zlib level
    ASSERT_TRUE(frame->open(W));
    frame->writeCurrentStrip("abcd", 4);
    EXPECT_THAT([&] { frame->close(); }, ThrowsMessage<std::runtime_error>(StrEq("zlib compress2 failed")));
    // The frame stays open after the failed close, so its destructor has to deal with it again.
    // reset() runs that destructor, which must neither throw nor leave a chunk behind.
    EXPECT_NE(frame->openMode(), 0u);
    EXPECT_NO_THROW(frame.reset());
    EXPECT_FALSE(container.hasChunk(frameName, nullptr));
}

TEST(ImageDataLifecycle, AbortFlagStopsTransfers) {
    const FrameShape shape{4, 4, 8, 8, 1, ImageData::None};
    FrameShape lossless = shape;
    lossless.compression = ImageData::Lossless;
    auto container = openedContainer(imageWithFrame(shape, testPlane(shape)));
    bool aborted = true;
    for (const auto mode : {R, R | M}) {
        auto frame = shape.frame(*container, frameName);
        ASSERT_TRUE(frame->open(mode));
        // Set after the open, since a raw frame moves its pixels only when they are read.
        frame->setAbortFlag(&aborted);
        Bytes out(16);
        EXPECT_THAT([&] { frame->readCurrentPlane(out.data(), 4); },
                    ThrowsMessage<Tov::Exception::Aborted>(StrEq("aborted")));
    }
    auto losslessContainer = openedContainer(imageWithFrame(lossless, testPlane(shape)));
    auto frame = lossless.frame(*losslessContainer, frameName);
    // Set before the open, because a lossless frame inflates its whole plane there. The aborted
    // open must leave the frame closed.
    frame->setAbortFlag(&aborted);
    EXPECT_THROW(frame->open(R), Tov::Exception::Aborted);
    EXPECT_EQ(frame->openMode(), 0u);
}

TEST(ImageDataLifecycle, EmptyFramesCopyNothing) {
    for (const FrameShape& shape :
         {FrameShape{0, 3, 8, 8, 1, ImageData::None}, FrameShape{3, 0, 8, 8, 1, ImageData::Lossless}}) {
        const Bytes bytes = buildImage([&](ChunkedDevice& c) {
            auto frame = shape.frame(c, frameName);
            ASSERT_TRUE(frame->open(W));
            // The source has 4 bytes at a stride of 4, but the frame has no width or no height, so
            // nothing may be taken from it.
            frame->writeCurrentPlane("zzzz", 4);
            frame->close();
        });
        auto container = openedContainer(bytes);
        auto frame = shape.frame(*container, frameName);
        // The two storage kinds differ here: the raw frame has a chunk after its open and close,
        // while the lossless one stores a chunk only when pixels were changed, and here none were.
        if (shape.compression == ImageData::Lossless) {
            EXPECT_FALSE(frame->open(R));  // nothing was modified, nothing stored
            continue;
        }
        ASSERT_TRUE(frame->open(R));
        Bytes out(8, '#');
        frame->readCurrentPlane(out.data(), 4);
        EXPECT_EQ(out, Bytes(8, '#'));
    }
}

// Regression: a raw frame written into a file opened write-only ("wb") used
// to need a read of its own chunk header to find where its rows go.
TEST(ImageDataPaths, RawFrameWrittenIntoAWriteOnlyFile) {
    TempDir dir;
    const std::string path = dir.file("write-only.qx5");
    const FrameShape shape{6, 3, 16, 16, 2, ImageData::None};
    const Bytes plane = testPlane(shape, 4);
    {
        ChunkedDevice container(std::make_unique<Tov::IoFileDevice>(path));
        ASSERT_TRUE(container.open(IoDevice::Write, IoImageFileDevice::DefaultOptions, nullptr));
        writeFrame(container, frameName, shape, plane);
        // Closed before the file is opened again, so that the container below reads a finished
        // file.
        container.close();
    }
    ChunkedDevice container(std::make_unique<Tov::IoFileDevice>(path));
    ASSERT_TRUE(container.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
    auto frame = shape.frame(container, frameName);
    ASSERT_TRUE(frame->open(R));
    EXPECT_EQ(readPlane(*frame, shape.rowSize()), plane);
}

// A plane large enough to be copied by worker threads gives the same rows as
// the calling thread alone, masked alike, and an abort reaches the caller.
TEST(ImageDataPaths, LargePlaneCopiedOverWorkerThreads) {
    const FrameShape shape{2048, 1024, 12, 16, 4, ImageData::None};  // 16 MiB
    const Bytes plane = testPlane(shape, 11);
    auto container = openedContainer(imageWithFrame(shape, plane));
    const Bytes expected = masked(plane, 0x0FFF);
    // 1 keeps the copy on the calling thread and 3 asks for workers. -1 is also what the property
    // gives on a frame where nobody has set it, as MisuseErrors checks.
    for (const int threads : {1, 3, -1}) {
        SCOPED_TRACE(threads);
        auto frame = shape.frame(*container, frameName);
        frame->setPropertyInt(IoImageDataDevice::PropertyThreadCount, threads);
        ASSERT_TRUE(frame->open(R | M));
        // Without a mapping the pixels would take another road and the threaded copy would not be
        // tested.
        ASSERT_NE(frame->memoryMappedPlane(), nullptr);
        EXPECT_EQ(readPlane(*frame, shape.rowSize()), expected);
        // The exception has to come out of readCurrentPlane on the calling thread, whichever
        // thread saw the flag.
        bool aborted = true;
        frame->setAbortFlag(&aborted);
        Bytes out(plane.size());
        EXPECT_THROW(frame->readCurrentPlane(out.data(), shape.rowSize()), Tov::Exception::Aborted);
    }
}

// readPackedFrame of a closed lossless frame inflates into the caller's
// buffer what open() and readCurrentPlane() give, with the same failures;
// other frames go the base's way (open, packedImage, close).
TEST(ImageDataPaths, PackedFrameReadInPlaceMatchesTheFrameRoad) {
    const FrameShape masked12{5, 3, 12, 16, 1, ImageData::Lossless};
    const FrameShape padded{5, 4, 8, 8, 1, ImageData::Lossless};
    struct Row {
        const char* what;
        FrameShape shape;
        Bytes chunk;
    };
    const Row rows[] = {
        {"12 significant bits", masked12, losslessChunk(testPlane(masked12, 7))},
        {"rows padded to 4 bytes", padded, losslessChunk(testPlane(padded, 2))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto container = openedContainer(imageWithChunk(row.chunk));
        auto frame = row.shape.frame(*container, frameName);
        ASSERT_TRUE(frame->open(R));
        const Bytes expected = readPlane(*frame, row.shape.rowSize());
        // readPackedFrame works on a closed frame, so the frame used for the reference has to be
        // closed first.
        frame->close();
        // Filled with a marker and not with zeros, so that padding or pixels the call leaves
        // unwritten show up in the comparison.
        Bytes direct(expected.size(), '\x5A');
        ASSERT_TRUE(frame->readPackedFrame(direct.data(), direct.size()));
        EXPECT_EQ(direct, expected);
        EXPECT_EQ(frame->openMode(), 0u);
    }

    const FrameShape shape{8, 4, 8, 8, 1, ImageData::Lossless};
    Bytes corrupt = losslessChunk(testPlane(shape));
    corrupt[8] = 0x12;
    // One chunk has a broken zlib header and the other ends inside the 8-byte prefix; both must
    // give the error that open() gives.
    for (const Bytes& chunk : {corrupt, Bytes(5, 0)}) {
        auto container = openedContainer(imageWithChunk(chunk));
        auto frame = shape.frame(*container, frameName);
        Bytes out(32);
        EXPECT_THAT([&] { frame->readPackedFrame(out.data(), out.size()); },
                    ThrowsMessage<std::runtime_error>(StrEq("QX5 ImageData: zlib uncompress failed")));
    }

    auto container = openedContainer(imageWithFrame(shape, testPlane(shape)));
    Bytes out(64, '\x5A');
    const Bytes untouched = out;
    auto frame = shape.frame(*container, frameName);
    // The plane is 4 rows of 8 bytes, 32 in all. A buffer of 31 is declined with false, before any
    // byte of it is written, and the same goes for a frame without a chunk.
    EXPECT_FALSE(frame->readPackedFrame(out.data(), 31));  // one byte short of the plane
    EXPECT_FALSE(shape.frame(*container, "ImageDataSeq|9!")->readPackedFrame(out.data(), 64));  // no chunk
    EXPECT_EQ(out, untouched);
    ASSERT_TRUE(frame->open(R));
    // An open frame is a misuse and throws, unlike the two cases above, which return false.
    EXPECT_THAT([&] { frame->readPackedFrame(out.data(), 64); },
                ThrowsMessage<std::logic_error>(StrEq("Qx5FileDevice::ImageData::open: already open")));
    frame->close();

    const FrameShape raw{8, 4, 8, 8, 1, ImageData::None};
    const Bytes rawPlane = testPlane(raw, 3);
    auto rawContainer = openedContainer(imageWithFrame(raw, rawPlane));
    auto rawFrame = raw.frame(*rawContainer, frameName);
    // The buffer of 64 bytes is larger than the plane, which is allowed; only the first 32 are the
    // frame's.
    ASSERT_TRUE(rawFrame->readPackedFrame(out.data(), out.size()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), rawPlane);
    EXPECT_EQ(rawFrame->openMode(), 0u);
}

// A whole-frame read of a frame that cannot be filled is a failed read (the
// C interface's answer), not zeros with success: a lossless stream that
// ends, complete, before its plane is full (the open frame still serves the
// zero tail), and attributes that give no width or height.
TEST(ImageDataPaths, PackedFrameReadRefusesFramesItCannotFill) {
    const Bytes twoRows = testPlane({8, 2, 8, 8, 1, ImageData::None});
    const FrameShape shortOf{8, 4, 8, 8, 1, ImageData::Lossless};
    struct Row {
        const char* what;
        FrameShape shape;
        Bytes chunk;
        bool zeroTail;  // the open frame gives the stream's rows and zeros
    };
    // losslessChunk(Bytes()) is a valid stream of no bytes. It would exactly fill a plane without
    // width or height, so those rows show that the refusal rests on the geometry and not on the
    // stream. For the raw frames a bare 8-byte prefix plays the same part.
    const Row rows[] = {
        {"stream two rows short", shortOf, losslessChunk(twoRows), true},
        {"stream one byte short", shortOf, losslessChunk(Bytes(twoRows.begin(), twoRows.end() - 1)), false},
        {"empty stream", shortOf, losslessChunk(Bytes()), false},
        {"no width, lossless", {0, 4, 8, 8, 1, ImageData::Lossless}, losslessChunk(Bytes()), false},
        {"no height, lossless", {8, 0, 8, 8, 1, ImageData::Lossless}, losslessChunk(Bytes()), false},
        {"no width, raw", {0, 4, 8, 8, 1, ImageData::None}, Bytes(8, 0), false},
        {"no height, raw", {8, 0, 8, 8, 1, ImageData::None}, Bytes(8, 0), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto container = openedContainer(imageWithChunk(row.chunk));
        auto frame = row.shape.frame(*container, frameName);
        Bytes out(64, '\x5A');
        // The answer is false and not an exception, since the streams themselves are intact;
        // damaged ones throw, as the test before this shows.
        EXPECT_FALSE(frame->readPackedFrame(out.data(), out.size()));
        EXPECT_EQ(frame->openMode(), 0u);
        // Only the marked row goes on to check that an ordinary open accepts the same chunk and
        // fills the two absent rows with zeros.
        if (!row.zeroTail) continue;
        ASSERT_TRUE(frame->open(R));
        Bytes expected = twoRows;
        expected.resize(static_cast<size_t>(row.shape.rowSize() * row.shape.height), '\0');
        EXPECT_EQ(readPlane(*frame, row.shape.rowSize()), expected);
        frame->close();
    }
}

// A lossless frame is inflated by libdeflate in one call, or in zlib's steps
// when it carries an abort flag (and whenever libdeflate refuses the stream):
// both give the same plane, or the same failure, on every stream, good or
// damaged, through the file, the mapping and readPackedFrame.
TEST(ImageDataHostile, LosslessStreamsInflateAlikeInOneCallAndInZlibSteps) {
    // 23 rows of 76 bytes make a plane of 1748 bytes.
    const FrameShape shape{37, 23, 12, 16, 1, ImageData::Lossless};  // masked, rows of 74 padded to 76
    const Bytes plane = testPlane(shape, 17);
    struct Row {
        std::string what;
        Bytes chunk;
    };
    std::vector<Row> rows;
    for (const int level : {0, 1, 6, 9})
        rows.push_back({"level " + std::to_string(level), losslessChunk(plane, level)});
    const Bytes good = losslessChunk(plane);
    const size_t length = good.size();
    rows.push_back({"shorter than the plane", losslessChunk(Bytes(plane.begin(), plane.begin() + 700))});
    rows.push_back({"longer than the plane", losslessChunk(Bytes(plane.size() + 1, 'x'))});
    rows.push_back({"empty plane stream", losslessChunk(Bytes())});
    rows.push_back({"data area shorter than the prefix", Bytes(5, 0)});
    rows.push_back({"prefix only", Bytes(8, 0)});
    Bytes trailing = good;
    trailing.insert(trailing.end(), 100, '\x7F');
    rows.push_back({"bytes after the stream", trailing});
    // Each cut ends in a different part of the chunk: 9 leaves half the zlib header, 10 the header
    // alone, 11 one byte of deflate data. Cutting at length - 4 removes just the checksum, length
    // - 5 also the last byte before it, and length - 1 only part of the checksum.
    for (size_t cut :
         {size_t{9}, size_t{10}, size_t{11}, length / 3, length / 2, length - 5, length - 4, length - 1}) {
        Bytes shorter(good.begin(), good.begin() + static_cast<long>(cut));
        rows.push_back({"cut at " + std::to_string(cut), shorter});
    }
    Bytes dictionary = good;
    dictionary[9] = static_cast<char>(dictionary[9] | 0x20);  // FDICT; FCHECK no longer a multiple of 31
    rows.push_back({"preset dictionary bit", dictionary});
    Bytes window = good;
    // The upper four bits give the window as 2^(8 + 8) bytes, one step above zlib's largest. The
    // header must stay a multiple of 31, or it would be refused for its check bits instead. For a
    // second byte of 0x01: 0x8800 = 34816 leaves 3, so 31 - 3 = 28 is put in, and 0x881C = 34844 =
    // 31 * 1124.
    window[8] = static_cast<char>(0x88);  // a 64 KiB window, FCHECK made valid again
    window[9] = static_cast<char>(31 - (0x88 * 256 + (static_cast<unsigned char>(window[9]) & 0xE0)) % 31 +
                                  (static_cast<unsigned char>(window[9]) & 0xE0));
    rows.push_back({"window too large", window});
    Bytes checksum = good;
    // Flips one bit in the last byte of the Adler-32 checksum; the deflate data stays intact, so
    // only a reader that verifies the checksum notices.
    checksum.back() = static_cast<char>(checksum.back() ^ 1);
    rows.push_back({"wrong checksum", checksum});
    // A fixed start value makes the damage the same in every run, so a failure can be repeated by
    // the row's name.
    unsigned seed = 5;
    for (int k = 0; k < 40; ++k) {
        Bytes damaged = good;
        for (int flips = 0; flips < 1 + k % 3; ++flips) {
            seed = seed * 1103515245u + 12345u;
            // The position runs from 10 to length - 1, so the prefix and the zlib header stay as
            // they are and the damage falls on the deflate data or the checksum. The value is 1 to
            // 255, never 0, so each step changes the byte it hits.
            damaged[10 + (seed >> 8) % (length - 10)] ^= static_cast<char>(1 + (seed >> 4) % 255);
        }
        rows.push_back({"damaged " + std::to_string(k), damaged});
    }

    // ("ok" and the plane) or (the exception's text).
    using Outcome = std::pair<std::string, Bytes>;
    // Roads 0, 1 and 2 are the file, the mapping and readPackedFrame. A refusal by return value
    // counts as "declined" and an exception as its text, both with an empty plane, so two outcomes
    // are equal only when the kind of answer, the message and the pixels all agree.
    const auto outcome = [&](ChunkedDevice& container, int road, bool stepped) -> Outcome {
        auto frame = shape.frame(container, frameName);
        bool never = false;
        // The flag is never raised; its mere presence makes the frame inflate in zlib's steps.
        if (stepped) frame->setAbortFlag(&never);
        Bytes out(static_cast<size_t>(shape.rowSize() * shape.height), '#');
        try {
            if (road == 2) {
                if (!frame->readPackedFrame(out.data(), out.size())) return {"declined", {}};
                return {"ok", out};
            }
            if (!frame->open(road == 0 ? R : R | M)) return {"declined", {}};
            return {"ok", readPlane(*frame, shape.rowSize())};
        } catch (const std::exception& error) {
            return {error.what(), {}};
        }
    };
    int failures = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto container = openedContainer(imageWithChunk(row.chunk));
        for (const int road : {0, 1, 2}) {
            SCOPED_TRACE(road);
            const Outcome oneCall = outcome(*container, road, false);
            // Both calls use the same container, each with a new frame, so the way of inflating is
            // the only difference between them.
            EXPECT_EQ(oneCall, outcome(*container, road, true));
            failures += oneCall.first != "ok";
        }
    }
    EXPECT_GT(failures, 30);  // the damage above reaches the failure roads
    // Comparing two ways with each other would also pass if both failed on everything. This checks
    // once against the known plane, masked to 12 bits, that an undamaged stream really gives its
    // pixels.
    EXPECT_EQ(outcome(*openedContainer(imageWithChunk(good)), 2, false).second, masked(plane, 0x0FFF));
}
