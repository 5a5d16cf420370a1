/*
 * Checks the three downsampled reads of IoImageDataDevice: samples as stored, separate planes
 * packed into pixels, and planar blocks. A typical test fills a FakeFrame with values that depend
 * on the coordinates, reads a window of the scaled image into an Output, and compares it with the
 * source pixels that should have been picked, often once for each storage in kStorages. Other
 * tests look at the strips or tiles the frame recorded, to show how much was read. The last ones
 * cover refused requests, empty windows, closed frames and aborts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/Expect.h"
#include "support/FakeFrame.h"
#include "tov/core/Exception.h"
#include "tov/core/IoImageDataDevice.h"

namespace {

using Tov::IoImageDataDevice;
using TovTest::expectThrowText;
using TovTest::FakeFrame;
using TovTest::FakeShape;
using TovTest::hashSample;
using TovTest::kStorages;
using TovTest::Output;
using TovTest::Storage;
using TovTest::stored;

// The packed and planar reads are expected to refuse with this same text, although it names only
// one of the methods.
constexpr const char* kWrongSize = "IoImageDataDevice::readCurrentDownsampledRect: wrong dst size";
// Used for coordinates, sizes and strides whose sums or products no longer fit in a long long.
constexpr long long kMax = std::numeric_limits<long long>::max();

// Expects row j, pixel i of `out` to be pixel (columns[i], rows[j]) of plane p
// as stored, and the bytes between the rows untouched.
void expectSampled(const FakeFrame& f, long long p, const Output& out, const std::vector<long long>& columns,
                   const std::vector<long long>& rows, unsigned long long mask = ~0ull) {
    // Offsets into the output are in bytes, so each sample index is multiplied by the element
    // size. The ASSERT below leaves only this helper, not the calling test.
    const long long e = f.element();
    const long long components = f.componentsPerPixel();
    for (size_t j = 0; j < rows.size(); ++j) {
        const long long row = static_cast<long long>(j) * out.stride;
        for (size_t i = 0; i < columns.size(); ++i)
            for (long long c = 0; c < components; ++c)
                ASSERT_EQ(out.at(row + (static_cast<long long>(i) * components + c) * e, e),
                          f.stored(p, columns[i], rows[j], c) & mask)
                    << "row " << j << " column " << i << " component " << c;
        // The gap is checked after the last row as well, so the output must hold a full stride for
        // every row. A stride equal to the row size leaves an empty gap.
        const long long end = row + static_cast<long long>(columns.size()) * components * e;
        EXPECT_TRUE(out.untouched(end, row + out.stride)) << "after row " << j;
    }
}

// The expected columns or rows where no scaling takes place: 0 up to n - 1.
std::vector<long long> upTo(long long n) {
    std::vector<long long> v;
    for (long long i = 0; i < n; ++i) v.push_back(i);
    return v;
}

TEST(DownsampledRect, SamplesTheColumnAndRowTablesFromEveryStorage) {
    // The expected source index is size * i / scaled + size / scaled / 2 in integer division. For
    // 10 into 3 the step is 3 and the half step 1, giving 0 + 1, 3 + 1 and 6 + 1, that is 1, 4 and
    // 7. A window picks entries out of that table: x = 1 with w = 2 gives 4 and 7.
    const struct {
        const char* name;
        long long width, height, scaledWidth, scaledHeight, x, y, w, h;
        std::vector<long long> columns, rows;
    } cases[] = {
        {"scale 1 is the identity", 6, 5, 6, 5, 0, 0, 6, 5, upTo(6), upTo(5)},
        {"100 into 50: every other column from 1",
         100,
         4,
         50,
         2,
         0,
         0,
         50,
         2,
         {1,  3,  5,  7,  9,  11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31, 33, 35, 37, 39, 41, 43, 45, 47, 49,
          51, 53, 55, 57, 59, 61, 63, 65, 67, 69, 71, 73, 75, 77, 79, 81, 83, 85, 87, 89, 91, 93, 95, 97, 99},
         {1, 3}},
        {"10 into 3", 10, 10, 3, 3, 0, 0, 3, 3, {1, 4, 7}, {1, 4, 7}},
        {"7 into 2", 7, 7, 2, 2, 0, 0, 2, 2, {1, 4}, {1, 4}},
        {"a window ending at the right edge", 100, 4, 50, 2, 45, 1, 5, 1, {91, 93, 95, 97, 99}, {3}},
        {"a window inside", 10, 10, 3, 3, 1, 2, 2, 1, {4, 7}, {7}},
    };
    for (const auto& storage : kStorages)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(storage.name) + ", " + c.name);
            FakeShape shape{c.width, c.height, 16, 16};
            FakeFrame f(stored(shape, storage));
            // The value spells out its own position, row in the high byte and column in the low
            // one, so a wrong sample shows which pixel was taken instead. This holds while both
            // stay below 256.
            f.fill([](long long, long long x, long long y, long long) { return y * 256 + x; });
            // A pixel takes 2 bytes; the 6 extra ones per row are the gap that must stay
            // untouched.
            Output out(c.h, c.w * 2 + 6);
            f.readCurrentDownsampledRect(c.scaledWidth, c.scaledHeight, c.x, c.y, c.w, c.h, out.data(),
                                         out.stride);
            expectSampled(f, 0, out, c.columns, c.rows);
        }
}

TEST(DownsampledRect, ScaleOneCopiesThePlaneForEveryPixelSize) {
    // These give pixels of 1, 3, 4, 6, 10 and 12 bytes, so both sizes that match an integer type
    // and sizes that match none are copied.
    const struct {
        long long bits;
        long long components;
    } pixels[] = {{8, 1}, {8, 3}, {8, 4}, {16, 2}, {16, 3}, {16, 5}, {32, 1}, {32, 3}};
    for (const auto& storage : kStorages)
        for (const auto& pixel : pixels) {
            SCOPED_TRACE(std::string(storage.name) + ", " + std::to_string(pixel.bits) + " bits x " +
                         std::to_string(pixel.components));
            FakeFrame f(stored(FakeShape{7, 5, pixel.bits, pixel.bits, pixel.components}, storage));
            f.fill(hashSample);
            // Eight spare bytes per row show whether a copy of an odd pixel size runs past the
            // row's end.
            Output out(5, 7 * f.pixelSize() + 8);
            f.readCurrentDownsampledRect(7, 5, 0, 0, 7, 5, out.data(), out.stride);
            expectSampled(f, 0, out, upTo(7), upTo(5));
        }
}

TEST(DownsampledRect, WorkerCountDoesNotChangeTheMappedResult) {
    // A pixel is three 16-bit components, hence the rows of 20 * 6 bytes. The frame is filled once
    // and shared by all runs, so the thread count is the only thing that differs.
    FakeFrame f(FakeShape{64, 48, 16, 16, 3});
    f.fill(hashSample);
    Output serial(15, 20 * 6);
    f.setPropertyInt(IoImageDataDevice::PropertyThreadCount, 1);
    f.readCurrentDownsampledRect(20, 15, 0, 0, 20, 15, serial.data(), serial.stride);
    // -1 is the value a new frame starts with. 16 and 64 ask for more workers than there are
    // output rows, which is where splitting 15 rows could leave a worker with nothing to do.
    for (int threads : {-1, 2, 4, 16, 64}) {
        // A fresh output for each count, so that rows left over from an earlier run cannot hide
        // missing ones.
        Output parallel(15, 20 * 6);
        f.setPropertyInt(IoImageDataDevice::PropertyThreadCount, threads);
        f.readCurrentDownsampledRect(20, 15, 0, 0, 20, 15, parallel.data(), parallel.stride);
        EXPECT_EQ(parallel.bytes, serial.bytes) << threads << " threads";
    }
}

TEST(DownsampledRect, ReadsEveryStripOnce) {
    // The 64 rows form four strips of 16. With five scaled rows, rows 18 and 31 share strip 1, yet
    // it must appear just once. In the last case rowsPerStrip times 8 bytes no longer fits in a
    // long long, although the plane holds only 64 rows.
    const struct {
        const char* name;
        long long rowsPerStrip;
        long long scaledHeight;
        std::vector<long long> strips;
    } cases[] = {
        {"a quarter of the rows, 16 rows per strip", 16, 16, {0, 1, 2, 3}},
        {"every row", 16, 64, {0, 1, 2, 3}},
        {"rows 6, 18, 31, 44 and 57", 16, 5, {0, 1, 2, 3}},
        {"a strip taller than the plane", kMax / 4, 16, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeShape shape{8, 64, 8, 8};
        shape.storage = Storage::Striped;
        shape.rowsPerStrip = c.rowsPerStrip;
        FakeFrame f(shape);
        f.fill(hashSample);
        Output out(c.scaledHeight, 8);
        f.readCurrentDownsampledRect(8, c.scaledHeight, 0, 0, 8, c.scaledHeight, out.data(), out.stride);
        // Compares the recorded sequence, so a strip read twice or out of order fails as well as a
        // missing one.
        EXPECT_EQ(f.stripsRead, c.strips);
        // Builds the expected rows with the same integer rule: for 64 into 5 the step is 12 and
        // the half step 6, giving 0 + 6, 12 + 6, 25 + 6, 38 + 6 and 51 + 6. Multiplying before
        // dividing is what makes the steps uneven.
        std::vector<long long> rows;
        for (long long j = 0; j < c.scaledHeight; ++j)
            rows.push_back(64 * j / c.scaledHeight + 64 / c.scaledHeight / 2);
        expectSampled(f, 0, out, upTo(8), rows);
    }
}

TEST(DownsampledRect, ReadsOnlyTheSampledTilesOncePerCall) {
    using Tiles = std::vector<std::pair<long long, long long>>;
    // In the last case 16 pixels go into 4, so the step is 4 and the half step 2. Scaled columns 1
    // to 3 are source columns 6, 10 and 14, which lie in tiles 3, 5 and 7 of width 2; rows 2 and 6
    // lie in tile rows 1 and 3. The tiles between them must not be read.
    const struct {
        const char* name;
        long long tileWidth, tileHeight, scaled, x, w, h;
        Tiles tiles;
    } cases[] = {
        {"columns 20 to 29 lie in tile column 1", 16, 8, 32, 20, 10, 32, {{1, 0}, {1, 1}, {1, 2}, {1, 3}}},
        {"columns 10 to 39 span tile columns 0 to 2",
         16,
         8,
         32,
         10,
         30,
         16,
         {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}},
        {"tiles smaller than the step: one read per sample",
         2,
         2,
         4,
         1,
         3,
         2,
         {{3, 1}, {5, 1}, {7, 1}, {3, 3}, {5, 3}, {7, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The scaled height doubles as a switch: 4 selects the 16 x 16 frame, other values the 64
        // x 32 one, which is read at scale 1. A new case with a height of 4 therefore gets the
        // small frame.
        FakeShape shape{c.scaled == 4 ? 16 : 64, c.scaled == 4 ? 16 : 32, 8, 8};
        shape.storage = Storage::Tiled;
        shape.tileWidth = c.tileWidth;
        shape.tileHeight = c.tileHeight;
        FakeFrame f(shape);
        f.fill(hashSample);
        const long long scaledWidth = c.scaled == 4 ? 4 : 64;
        Output out(c.h, c.w);
        f.readCurrentDownsampledRect(scaledWidth, c.scaled, c.x, 0, c.w, c.h, out.data(), out.stride);
        // The order counts too: tiles are expected row by row, from left to right.
        EXPECT_EQ(f.tilesRead, c.tiles);
    }
}

// Each sample uses 12 of its 16 bits but is stored with the top four set. A mapped plane must
// deliver 0xF123 as 0x0123, while the other storages hand it over as it is.
TEST(DownsampledRect, MasksSurplusBitsOnlyFromAMappedPlane) {
    for (const auto& storage : kStorages)
        for (long long components : {1, 3, 4}) {
            SCOPED_TRACE(std::string(storage.name) + ", " + std::to_string(components) + " components");
            FakeFrame f(stored(FakeShape{8, 6, 12, 16, components}, storage));
            f.fill([](long long p, long long x, long long y, long long c) {
                return 0xF000 | hashSample(p, x, y, c);
            });
            Output out(3, 4 * f.pixelSize());
            f.readCurrentDownsampledRect(4, 3, 0, 0, 4, 3, out.data(), out.stride);
            // Only the expected value is masked, so a mapped read that left the surplus bits in
            // place would fail.
            const unsigned long long mask = storage.storage == Storage::Mapped ? 0x0FFF : 0xFFFF;
            expectSampled(f, 0, out, {1, 3, 5, 7}, {1, 3, 5}, mask);
        }
}

// A frame that stores 16 bits but uses only 8 is sampled in 16-bit containers.
TEST(DownsampledRect, SampleSizeFollowsTheBitsStored) {
    for (const auto& storage : kStorages) {
        SCOPED_TRACE(storage.name);
        // The shape gives 8 bits used and 16 stored. Three pixels of three components therefore
        // need 3 * 6 bytes per row; a size taken from the used bits would come to half of that.
        FakeFrame f(stored(FakeShape{6, 4, 8, 16, 3}, storage));
        f.fill(
            [](long long p, long long x, long long y, long long c) { return hashSample(p, x, y, c) & 0xFF; });
        Output out(2, 3 * 6);
        f.readCurrentDownsampledRect(3, 2, 0, 0, 3, 2, out.data(), out.stride);
        expectSampled(f, 0, out, {1, 3, 5}, {1, 3});

        // The same geometry, but with three planes of one component instead of one plane of three.
        FakeShape planes{6, 4, 8, 16, 1, 3};
        FakeFrame three(stored(planes, storage));
        three.fill(
            [](long long p, long long x, long long y, long long c) { return hashSample(p, x, y, c) & 0xFF; });
        Output packed(2, 3 * 6);
        three.packedDownsampledRect(3, 2, 0, 0, 3, 2, packed.data(), packed.stride);
        // Looks at the last pixel of the last row: one stride down, two pixels of three samples
        // in, then component p. Its source is column 5, row 3.
        for (long long p = 0; p < 3; ++p)
            EXPECT_EQ(packed.at(packed.stride + (2 * 3 + p) * 2, 2), three.stored(p, 5, 3));
        // Planar blocks are spaced by the frame height of 4 rows even though only 2 rows of each
        // are filled, hence 4 * 3 rows.
        Output planar(4 * 3, 3 * 2);
        f.planarDownsampledRect(3, 2, 0, 0, 3, 2, planar.data(), planar.stride);
        for (long long c = 0; c < 3; ++c)
            EXPECT_EQ(planar.at(c * 4 * planar.stride + planar.stride + 2 * 2, 2), f.stored(0, 5, 3, c));
    }
}

TEST(DownsampledRect, SamplesWiderThan32BitsAreCopiedOnlyTilePerSample) {
    for (const auto& storage : kStorages) {
        SCOPED_TRACE(storage.name);
        FakeFrame f(stored(FakeShape{8, 6, 64, 64}, storage));
        f.fill(hashSample);
        Output out(3, 4 * 8);
        f.readCurrentDownsampledRect(4, 3, 0, 0, 4, 3, out.data(), out.stride);
        // With 64-bit samples just the storage whose tiles are one pixel wide is expected to
        // deliver data. For the others the call returns without an exception and leaves the output
        // as it was, so a caller learns nothing from the return.
        if (storage.tileWidth == 1)
            expectSampled(f, 0, out, {1, 3, 5, 7}, {1, 3, 5});
        else
            EXPECT_TRUE(out.untouched());
    }
    FakeFrame planes(FakeShape{8, 6, 64, 64, 1, 3});
    Output out(3, 4 * 8 * 3);
    // Unlike the plain read, the packed and planar ones must move samples between planes and
    // components, and they report the unsupported width with an exception.
    expectThrowText<std::logic_error>(
        [&] { planes.packedDownsampledRect(4, 3, 0, 0, 4, 3, out.data(), out.stride); },
        "copyPlaneToComponent: unsupported bitdepth for conversion");
    FakeFrame components(FakeShape{8, 6, 64, 64, 2});
    expectThrowText<std::logic_error>(
        [&] { components.planarDownsampledRect(4, 3, 0, 0, 4, 3, out.data(), 8 * 4); },
        "copyComponentToPlane: unsupported bitdepth for conversion");
}

TEST(DownsampledRect, PackedPlanesFollowTheInterpretation) {
    for (auto interpretation : {IoImageDataDevice::InterpretationNone, IoImageDataDevice::InterpretationRgb})
        for (const auto& storage : kStorages) {
            // The interpretation is used as a condition here and below, which relies on
            // InterpretationNone being zero.
            SCOPED_TRACE(std::string(storage.name) + (interpretation ? ", rgb" : ", in order"));
            FakeShape shape{10, 10, 16, 16, 1, 3};
            shape.interpretation = interpretation;
            FakeFrame f(stored(shape, storage));
            f.fill(hashSample);
            Output out(2, 2 * 3 * 2 + 4);
            // 10 into 3 samples 1, 4 and 7; the window starts at 1 in both directions, which
            // leaves columns and rows 4 and 7.
            f.packedDownsampledRect(3, 3, 1, 1, 2, 2, out.data(), out.stride);
            const long long columns[] = {4, 7};
            const long long rows[] = {4, 7};
            for (long long j = 0; j < 2; ++j)
                for (long long i = 0; i < 2; ++i)
                    for (long long p = 0; p < 3; ++p) {
                        // An RGB frame is packed in reverse, so plane 0 lands in component 2 and
                        // plane 2 in component 0. Without an interpretation the plane number is
                        // the component.
                        const long long component = interpretation ? 2 - p : p;
                        EXPECT_EQ(out.at(j * out.stride + (i * 3 + component) * 2, 2),
                                  f.stored(p, columns[i], rows[j]));
                    }
            // The read selects the planes in turn and leaves the last one selected, so a caller
            // that needs its own plane must select it again.
            EXPECT_EQ(f.currentPlane(), 2);
        }
}

TEST(DownsampledRect, PlanarBlocksStartAtMultiplesOfTheFrameHeight) {
    for (const auto& storage : kStorages) {
        SCOPED_TRACE(storage.name);
        FakeFrame planes(stored(FakeShape{16, 16, 8, 8, 1, 3}, storage));
        planes.fill(hashSample);
        const long long stride = 4;
        // Block p starts at row p * 16, the height of the frame and not of the window. The third
        // block needs just its two rows, so 2 * 16 + 2 rows are enough.
        Output out(2 * 16 + 2, stride);
        planes.planarDownsampledRect(8, 4, 2, 1, 3, 2, out.data(), stride);
        for (long long p = 0; p < 3; ++p)
            for (long long j = 0; j < 2; ++j)
                for (long long i = 0; i < 3; ++i)
                    EXPECT_EQ(out.at(p * 16 * stride + j * stride + i, 1),
                              planes.stored(p, 5 + 2 * i, 6 + 4 * j));
        // Runs from the end of the last sample in row 1, byte 7, to the start of the second block,
        // byte 64.
        EXPECT_TRUE(out.untouched(stride + 3, 16 * stride));  // between blocks

        FakeFrame components(stored(FakeShape{16, 16, 16, 16, 3}, storage));
        components.fill(hashSample);
        Output planar(2 * 16 + 2, 6);
        components.planarDownsampledRect(8, 4, 2, 1, 3, 2, planar.data(), 6);
        // Row 1, pixel 2 of each block: column 2 * 4 + 1 = 9 and row 4 * 2 + 2 = 10 of the source,
        // in 2-byte samples.
        for (long long c = 0; c < 3; ++c)
            EXPECT_EQ(planar.at(c * 16 * 6 + 6 + 2 * 2, 2), components.stored(0, 9, 10, c));
        // All three components come out of one selection of plane 0; selecting it again for each
        // component would show up here.
        EXPECT_EQ(components.planesSelected, std::vector<long long>{0});
    }
}

// A frame that offers no way to get at its samples is not an error for these reads: they return
// normally and write nothing. One plane is used for the plain read, three for the packed and
// planar ones.
TEST(DownsampledRect, WithoutStorageNothingIsWritten) {
    FakeShape shape{8, 8, 8, 8, 1, 3};
    shape.storage = Storage::None;
    FakeFrame f(shape);
    FakeShape single{8, 8};
    single.storage = Storage::None;
    FakeFrame one(single);
    Output out(24, 12);
    one.readCurrentDownsampledRect(4, 4, 0, 0, 4, 4, out.data(), out.stride);
    f.packedDownsampledRect(4, 4, 0, 0, 4, 4, out.data(), out.stride);
    f.planarDownsampledRect(4, 4, 0, 0, 4, 4, out.data(), 4);
    EXPECT_TRUE(out.untouched());
}

TEST(DownsampledRect, RefusesRequestsOutsideTheScaledImage) {
    // The frame is 10 x 8 and the valid scale 5 x 4. A stride of 16 is enough even for five packed
    // pixels of three planes, so each row fails only for the reason it names. The two overflow
    // cases matter because kMax + 1 wraps to a negative number, which a plain comparison of x + w
    // with the width would let through.
    const struct {
        const char* name;
        long long scaledWidth, scaledHeight, x, y, w, h, stride;
    } refused[] = {
        {"zero scaled width", 0, 4, 0, 0, 0, 1, 16},
        {"zero scaled height", 5, 0, 0, 0, 1, 0, 16},
        {"negative scaled width", -5, 4, 0, 0, 1, 1, 16},
        {"scaled width above the frame", 11, 4, 0, 0, 1, 1, 16},
        {"scaled height above the frame", 5, 9, 0, 0, 1, 1, 16},
        {"negative x", 5, 4, -1, 0, 1, 1, 16},
        {"negative y", 5, 4, 0, -1, 1, 1, 16},
        {"negative width", 5, 4, 1, 0, -1, 1, 16},
        {"negative height", 5, 4, 0, 1, 1, -1, 16},
        {"one column past the right edge", 5, 4, 3, 0, 3, 1, 16},
        {"one row past the bottom", 5, 4, 0, 2, 1, 3, 16},
        {"x + w overflowing", 5, 4, kMax, 0, 1, 1, 16},
        {"w overflowing", 5, 4, 1, 0, kMax, 1, 16},
        {"negative stride", 5, 4, 0, 0, 5, 2, -16},
        {"rows overlapping", 5, 4, 0, 0, 5, 2, 4},
        {"rows beyond the address space", 5, 4, 0, 0, 5, 4, kMax / 2},
    };
    // Striped storage, because the strips read are recorded and can prove that nothing was
    // fetched.
    FakeShape one{10, 8};
    one.storage = Storage::Striped;
    FakeShape three = one;
    three.planes = 3;
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        FakeFrame f(one);
        FakeFrame planes(three);
        Output out(4, 16);
        expectThrowText<std::invalid_argument>(
            [&] {
                f.readCurrentDownsampledRect(c.scaledWidth, c.scaledHeight, c.x, c.y, c.w, c.h, out.data(),
                                             c.stride);
            },
            kWrongSize);
        expectThrowText<std::invalid_argument>(
            [&] {
                planes.packedDownsampledRect(c.scaledWidth, c.scaledHeight, c.x, c.y, c.w, c.h, out.data(),
                                             c.stride);
            },
            kWrongSize);
        expectThrowText<std::invalid_argument>(
            [&] {
                planes.planarDownsampledRect(c.scaledWidth, c.scaledHeight, c.x, c.y, c.w, c.h, out.data(),
                                             c.stride);
            },
            kWrongSize);
        // The request must be refused before the first strip is read and the first byte written,
        // not halfway through.
        EXPECT_TRUE(f.stripsRead.empty());
        EXPECT_TRUE(planes.stripsRead.empty());
        EXPECT_TRUE(out.untouched());
    }
}

TEST(DownsampledRect, AcceptsTheLimitsAndReadsNothingForAnEmptyRectangle) {
    FakeShape shape{10, 8};
    shape.storage = Storage::Striped;
    FakeFrame f(shape);
    f.fill(hashSample);
    Output out(4, 5);
    // Scaled columns 3 and 4 are source columns 7 and 9, rows 2 and 3 are 5 and 7. With a stride
    // of 2, byte 3 is the last sample, taken from (9, 7).
    f.readCurrentDownsampledRect(5, 4, 3, 2, 2, 2, out.data(), 2);  // x + w = W, y + h = H, stride = row
    EXPECT_EQ(out.at(3, 1), f.stored(0, 9, 7));
    f.readCurrentDownsampledRect(10, 8, 0, 0, 10, 1, out.data(), 0);  // one row needs no stride
    EXPECT_EQ(out.at(9, 1), f.stored(0, 9, 0));

    Output empty(4, 5);
    // The two reads above left their strips in the record, which would spoil the check at the end.
    f.stripsRead.clear();
    // x = 5 is one past the last column, which is allowed as long as the width is 0. The next call
    // does the same for the rows.
    f.readCurrentDownsampledRect(5, 4, 5, 0, 0, 4, empty.data(), 5);
    f.readCurrentDownsampledRect(5, 4, 0, 4, 5, 0, empty.data(), 5);
    EXPECT_TRUE(empty.untouched());
    EXPECT_TRUE(f.stripsRead.empty());
}

TEST(DownsampledRect, ClosedFrameAbortAndMissingThreadCount) {
    for (const auto& storage : kStorages) {
        SCOPED_TRACE(storage.name);
        FakeFrame closed(stored(FakeShape{8, 8}, storage));
        closed.close();
        Output out(8, 8);
        // Each of the three methods names itself in this error. The spelling in the text has to
        // match the library's message exactly.
        expectThrowText<std::logic_error>(
            [&] { closed.readCurrentDownsampledRect(4, 4, 0, 0, 4, 4, out.data(), 8); },
            "IoImageDataDevice::readCurrentDownsampledRect: not readible");
        expectThrowText<std::logic_error>(
            [&] { closed.packedDownsampledRect(4, 4, 0, 0, 4, 4, out.data(), 8); },
            "IoImageDataDevice::packedDownsampledRect: not readible");
        expectThrowText<std::logic_error>(
            [&] { closed.planarDownsampledRect(4, 4, 0, 0, 4, 4, out.data(), 8); },
            "IoImageDataDevice::planarDownsampledRect: not readible");

        FakeFrame aborted(stored(FakeShape{8, 8}, storage));
        aborted.setPropertyInt(IoImageDataDevice::PropertyThreadCount, 4);
        // The flag is already set when the read starts, and four threads are asked for, so the
        // exception has to reach the caller whichever way the work is split, with no row written.
        bool flag = true;
        aborted.setAbortFlag(&flag);
        expectThrowText<Tov::Exception::Aborted>(
            [&] { aborted.readCurrentDownsampledRect(4, 4, 0, 0, 4, 4, out.data(), 8); }, "aborted");
        EXPECT_TRUE(out.untouched());

        FakeFrame unset(stored(FakeShape{8, 8}, storage));
        unset.removeProperty(IoImageDataDevice::PropertyThreadCount);
        // A width of 0 must fail too: the thread count is looked up even when there is nothing to
        // read.
        for (long long w : {4, 0})
            expectThrowText<std::logic_error>(
                [&] { unset.readCurrentDownsampledRect(4, 4, 0, 0, w, 4, out.data(), 8); },
                "IoImageDataDevice::propertyInt: no such property");
    }
}

}  // namespace
