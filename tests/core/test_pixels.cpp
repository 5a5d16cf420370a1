/*
 * Checks reading single pixels by coordinate, through readCurrentPixels for one plane and through
 * packedPixels and planarPixels, which gather several planes or components into one buffer. A test
 * describes a frame with a FakeShape, builds a FakeFrame from it, fills it with computed samples
 * where the content matters, and lets the call write into an Output. The result is compared with
 * f.stored() at the requested coordinates, and Output::untouched() shows that other bytes were
 * left alone. The lists stripsRead and tilesRead record which storage was touched, so the refusal
 * tests can show that bad arguments are caught before a read.
 */
#include <gtest/gtest.h>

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

using List = std::vector<IoImageDataDevice::Coordinates>;

// packedPixels and planarPixels refuse a short destination under the name of readCurrentPixels
// too, so one text serves the three calls.
constexpr const char* kSizeTooSmall = "IoImageDataDevice::readCurrentPixels: size too small";
constexpr long long kMax = std::numeric_limits<long long>::max();
constexpr long long kMin = std::numeric_limits<long long>::min();

// Expects pixel k of `out` to be the stored pixel coordinates[k] of plane p,
// and nothing written after the last pixel.
void expectPicked(const FakeFrame& f, long long p, const Output& out, const List& coordinates) {
    // Output::at takes a byte offset and a byte count, so sample numbers are multiplied by the
    // element size. With 2-byte samples and 3 components, component 1 of pixel 2 is sample 2 * 3 +
    // 1 = 7, at byte 14.
    const long long e = f.element();
    const long long components = f.componentsPerPixel();
    // ASSERT_EQ leaves this helper at the first mismatch, so a wrong layout gives one failure and
    // not thousands. The calling test still runs on.
    for (size_t k = 0; k < coordinates.size(); ++k)
        for (long long c = 0; c < components; ++c)
            ASSERT_EQ(out.at((static_cast<long long>(k) * components + c) * e, e),
                      f.stored(p, coordinates[k].first, coordinates[k].second, c))
                << "position " << k << " component " << c;
    // First byte after the last pixel: 7 pixels of 6 bytes give 42. An empty list gives 0, so the
    // whole buffer must then be untouched.
    const long long end = static_cast<long long>(coordinates.size()) * f.pixelSize();
    EXPECT_TRUE(out.untouched(end, static_cast<long long>(out.bytes.size())));
}

// Out of row order, with (2, 1) twice and the corners (0, 0) and (9, 11), so a frame read with it
// needs at least 10 x 12 pixels. Tests rely on its length of 7 for buffer sizes and on (8, 4)
// being the last entry.
const List kScattered = {{5, 9}, {2, 1}, {7, 1}, {0, 0}, {9, 11}, {2, 1}, {8, 4}};

TEST(PixelPicking, WritesInRequestOrderFromEveryStorage) {
    // The pixel sizes are 1, 3, 2, 6, 8, 5 and 8 bytes, so sizes without a matching integer type
    // are copied as well.
    const struct {
        long long bits;
        long long components;
    } pixels[] = {{8, 1}, {8, 3}, {16, 1}, {16, 3}, {32, 2}, {8, 5}, {16, 4}};
    for (const auto& storage : kStorages)
        for (const auto& pixel : pixels) {
            SCOPED_TRACE(std::string(storage.name) + ", " + std::to_string(pixel.bits) + " bits x " +
                         std::to_string(pixel.components));
            FakeFrame f(stored(FakeShape{10, 12, pixel.bits, pixel.bits, pixel.components}, storage));
            f.fill(hashSample);
            const long long size = static_cast<long long>(kScattered.size()) * f.pixelSize();
            Output out(1, size);
            f.readCurrentPixels(kScattered, out.data(), size);
            expectPicked(f, 0, out, kScattered);
        }
}

TEST(PixelPicking, WorkerCountDoesNotChangeTheMappedResult) {
    FakeFrame f(FakeShape{97, 61, 16, 16, 3});
    f.fill(hashSample);
    List many;
    // 97 and 61 share no factor, so a coordinate pair would repeat only after 97 * 61 = 5917
    // steps, and the 5000 pixels are all different. The walk jumps about the frame: (0, 0), (37,
    // 53), (74, 45), (14, 37).
    for (long long k = 0; k < 5000; ++k) many.emplace_back(k * 37 % 97, k * 53 % 61);
    for (int threads : {1, 2, 4, 64, -1}) {
        SCOPED_TRACE(threads);
        f.setPropertyInt(IoImageDataDevice::PropertyThreadCount, threads);
        // A new buffer for each thread count keeps the bytes of the previous round from passing as
        // this round's result.
        Output out(1, 5000 * 6);
        f.readCurrentPixels(many, out.data(), 5000 * 6);
        expectPicked(f, 0, out, many);
    }
}

TEST(PixelPicking, ReadsEveryStripAndTileOnce) {
    using Tiles = std::vector<std::pair<long long, long long>>;
    List withinOneStrip;
    // Rows run from 15 down to 0 and start over, so at 16 rows per strip the 50 pixels all lie in
    // strip 0. Pixel 17, for example, is (7, 14).
    for (long long k = 0; k < 50; ++k) withinOneStrip.emplace_back(k * 7 % 16, 15 - k % 16);
    List acrossTiles;  // rows 7 down to 0, columns 7 down to 0: every tile visited again on every row
    for (long long y = 7; y >= 0; --y)
        for (long long x = 7; x >= 0; --x) acrossTiles.emplace_back(x, y);
    // Strips are expected in ascending order and without repeats, whatever the order of the
    // request. Rows 40, 3, 20, 5 and 47 at 16 rows per strip lie in strips 2, 0, 1, 0 and 2, yet
    // the reads must be 0, 1, 2. Rows 9, 1 and 1 at 4 per strip need strips 2 and 0, and strip 1
    // must not be read.
    const struct {
        const char* name;
        Storage storage;
        long long rowsPerStrip;
        List coordinates;
        std::vector<long long> strips;
        Tiles tiles;
    } cases[] = {
        {"rows 9, 1, 1 with 4 rows per strip", Storage::Striped, 4, {{5, 9}, {2, 1}, {7, 1}}, {0, 2}, {}},
        {"50 pixels within rows 0 to 15", Storage::Striped, 16, withinOneStrip, {0}, {}},
        {"strips requested back and forth",
         Storage::Striped,
         16,
         {{0, 40}, {1, 3}, {2, 20}, {3, 5}, {4, 47}},
         {0, 1, 2},
         {}},
        {"8 x 8 pixels over four tiles",
         Storage::Tiled,
         0,
         acrossTiles,
         {},
         {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeShape shape{16, 48};
        shape.storage = c.storage;
        // The tiled case passes 0 here, which a striped frame refuses but which must not matter
        // for tiles. Its tile size is the FakeShape default, and the four expected tiles rest on
        // that.
        shape.rowsPerStrip = c.rowsPerStrip;
        FakeFrame f(shape);
        f.fill(hashSample);
        const long long size = static_cast<long long>(c.coordinates.size());
        Output out(1, size);
        f.readCurrentPixels(c.coordinates, out.data(), size);
        EXPECT_EQ(f.stripsRead, c.strips);
        EXPECT_EQ(f.tilesRead, c.tiles);
        expectPicked(f, 0, out, c.coordinates);
    }
}

// Unlike a downsampled read from a mapped plane, picking never masks.
TEST(PixelPicking, CopiesSamplesAsStored) {
    for (const auto& storage : kStorages) {
        SCOPED_TRACE(storage.name);
        // 12 of the 16 stored bits count as used. Setting the upper four to ones makes masking
        // visible, since a mask of the used bits would clear 0xF000.
        FakeFrame f(stored(FakeShape{10, 12, 12, 16, 3}, storage));
        f.fill([](long long p, long long x, long long y, long long c) {
            return 0xF000 | hashSample(p, x, y, c);
        });
        Output out(1, 7 * 6);
        f.readCurrentPixels(kScattered, out.data(), 7 * 6);
        expectPicked(f, 0, out, kScattered);
        // expectPicked compares with what the fake itself reports as stored, so this line checks
        // the upper bits in the raw output independently.
        EXPECT_EQ(out.at(0, 2) & 0xF000, 0xF000u);
    }
}

// A frame that stores 16 bits but uses only 8 is picked in 16-bit containers.
TEST(PixelPicking, SampleSizeFollowsTheBitsStored) {
    for (const auto& storage : kStorages) {
        SCOPED_TRACE(storage.name);
        const auto narrow = [](long long p, long long x, long long y, long long c) {
            return hashSample(p, x, y, c) & 0xFF;
        };
        // Three components in one plane here, three planes of one component below. Both need 7 * 3
        // * 2 = 42 bytes, twice what one-byte samples would take.
        FakeFrame f(stored(FakeShape{10, 12, 8, 16, 3}, storage));
        f.fill(narrow);
        Output out(1, 7 * 6);
        f.readCurrentPixels(kScattered, out.data(), 7 * 6);
        expectPicked(f, 0, out, kScattered);

        FakeFrame planes(stored(FakeShape{10, 12, 8, 16, 1, 3}, storage));
        planes.fill(narrow);
        Output packed(1, 7 * 6);
        planes.packedPixels(kScattered, packed.data(), 7 * 6);
        // Index 6 is the last entry of kScattered, (8, 4). Packed, its planes are samples 18, 19
        // and 20, at bytes 36, 38 and 40.
        for (long long p = 0; p < 3; ++p) EXPECT_EQ(packed.at((6 * 3 + p) * 2, 2), planes.stored(p, 8, 4));
        Output planar(1, 7 * 6);
        f.planarPixels(kScattered, planar.data(), 7 * 6);
        // Planar, a component has a block of 7 samples, so the last pixel is at samples 6, 13 and
        // 20, bytes 12, 26 and 40.
        for (long long c = 0; c < 3; ++c) EXPECT_EQ(planar.at((c * 7 + 6) * 2, 2), f.stored(0, 8, 4, c));
    }
}

TEST(PixelPicking, PackedPlanesFollowTheInterpretationAndPlanarBlocksAreConsecutive) {
    const List three = {{4, 4}, {1, 0}, {3, 2}};
    // The interpretation also serves as a condition below, which works only while
    // InterpretationNone has the value 0.
    for (auto interpretation : {IoImageDataDevice::InterpretationNone, IoImageDataDevice::InterpretationRgb})
        for (const auto& storage : kStorages) {
            SCOPED_TRACE(std::string(storage.name) + (interpretation ? ", rgb" : ", in order"));
            FakeShape shape{5, 5, 16, 16, 1, 3};
            shape.interpretation = interpretation;
            FakeFrame f(stored(shape, storage));
            f.fill(hashSample);
            Output packed(1, 18);
            f.packedPixels(three, packed.data(), 18);
            Output planar(1, 18);
            f.planarPixels(three, planar.data(), 18);
            for (long long k = 0; k < 3; ++k)
                for (long long p = 0; p < 3; ++p) {
                    const auto [x, y] = three[static_cast<size_t>(k)];
                    // With the rgb interpretation the planes enter the packed pixel in reverse.
                    // For pixel 1, plane 0 is then at byte (3 + 2) * 2 = 10 and not at 6. The
                    // planar blocks keep plane order in both cases.
                    const long long component = interpretation ? 2 - p : p;
                    EXPECT_EQ(packed.at((k * 3 + component) * 2, 2), f.stored(p, x, y));
                    EXPECT_EQ(planar.at(p * 6 + k * 2, 2), f.stored(p, x, y));  // blocks at 0, 6 and 12
                }
            // Gathering planes leaves the frame on the last one, so code that goes on to read the
            // current plane has to select its own plane again.
            EXPECT_EQ(f.currentPlane(), 2);
            EXPECT_TRUE(packed.untouched(18, 50));
            EXPECT_TRUE(planar.untouched(18, 50));
        }
}

TEST(PixelPicking, RefusesDestinationsTooSmallForEverythingWritten) {
    const List three = {{1, 1}, {2, 2}, {3, 3}};
    FakeShape packedShape{8, 8, 16, 16, 3};  // 6 bytes a pixel
    FakeShape planesShape{8, 8, 16, 16, 1, 3};
    // The destination must hold what the complete call writes, not what one plane needs: 12 bytes
    // have room for two of the three 6-byte blocks and are still refused. An empty request is
    // accepted with 0 bytes but not with a negative size.
    const struct {
        const char* name;
        FakeShape shape;
        int call;  // 0 readCurrentPixels, 1 packedPixels, 2 planarPixels
        List coordinates;
        long long dstSize;
        bool accepted;
    } cases[] = {
        {"exactly n pixels", packedShape, 0, three, 18, true},
        {"one byte short", packedShape, 0, three, 17, false},
        {"negative size", packedShape, 0, three, -1, false},
        {"most negative size", packedShape, 0, three, kMin, false},
        {"no pixels, no bytes", packedShape, 0, {}, 0, true},
        {"no pixels, negative size", packedShape, 0, {}, -1, false},
        {"packed planes, exactly", planesShape, 1, three, 18, true},
        {"packed planes, one byte short", planesShape, 1, three, 17, false},
        {"packed planes, negative size", planesShape, 1, three, -18, false},
        {"planar planes, exactly", planesShape, 2, three, 18, true},
        {"planar planes, room for two blocks", planesShape, 2, three, 12, false},
        {"planar components, exactly", packedShape, 2, three, 18, true},
        {"planar components, one byte short", packedShape, 2, three, 17, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeShape shape = c.shape;
        // Striped storage records its reads in stripsRead, which lets the refused cases prove that
        // the size is checked first.
        shape.storage = Storage::Striped;
        FakeFrame f(shape);
        f.fill(hashSample);
        // Larger than the sizes passed, so a write past dstSize lands in memory the test owns and
        // can be seen.
        Output out(1, 32);
        const auto call = [&] {
            if (c.call == 0) f.readCurrentPixels(c.coordinates, out.data(), c.dstSize);
            if (c.call == 1) f.packedPixels(c.coordinates, out.data(), c.dstSize);
            if (c.call == 2) f.planarPixels(c.coordinates, out.data(), c.dstSize);
        };
        if (c.accepted) {
            call();
            EXPECT_TRUE(out.untouched(c.dstSize, 64));
        } else {
            expectThrowText<std::invalid_argument>(call, kSizeTooSmall);
            EXPECT_TRUE(f.stripsRead.empty());
            EXPECT_TRUE(out.untouched());
        }
    }
}

TEST(PixelPicking, RefusesPixelsOutsideTheFrameBeforeReading) {
    // In a 10 x 12 frame the first values outside are 10 and 12. The extreme values catch a check
    // that adds or multiplies before it compares and overflows back into range.
    const IoImageDataDevice::Coordinates outside[] = {
        {-1, 0}, {0, -1}, {10, 0}, {0, 12}, {kMin, 0}, {0, kMax}, {kMax, kMax},
    };
    FakeShape one{10, 12};
    FakeShape three{10, 12, 8, 8, 1, 3};
    for (const auto& storage : kStorages)
        for (const auto& bad : outside) {
            SCOPED_TRACE(std::string(storage.name) + ", " + std::to_string(bad.first) + ", " +
                         std::to_string(bad.second));
            FakeFrame f(stored(one, storage));
            FakeFrame planes(stored(three, storage));
            // The bad pixel comes after two good ones, so a call that checked while copying would
            // already have read or written something.
            const List coordinates = {{1, 1}, {9, 11}, bad};
            // 16 bytes suffice for 3 pixels in one plane and for 9 samples in three, so the size
            // check cannot be what refuses the call.
            Output out(1, 16);
            for (int call = 0; call < 3; ++call)
                expectThrowText<std::out_of_range>(
                    [&] {
                        if (call == 0) f.readCurrentPixels(coordinates, out.data(), 16);
                        if (call == 1) planes.packedPixels(coordinates, out.data(), 16);
                        if (call == 2) planes.planarPixels(coordinates, out.data(), 16);
                    },
                    "IoImageDataDevice::readCurrentPixels: pixel outside the frame");
            EXPECT_TRUE(f.stripsRead.empty() && f.tilesRead.empty());
            EXPECT_TRUE(planes.stripsRead.empty() && planes.tilesRead.empty());
            EXPECT_TRUE(out.untouched());
        }
}

// readCurrentPixels returns without an error and leaves the buffer as it was, while the two
// gathering calls throw. Its callers have to look at the bit depth themselves.
TEST(PixelPicking, SamplesWiderThan32BitsAreNotCopied) {
    for (const auto& storage : kStorages) {
        SCOPED_TRACE(storage.name);
        FakeFrame f(stored(FakeShape{10, 12, 64, 64}, storage));
        f.fill(hashSample);
        Output out(1, 7 * 8);
        f.readCurrentPixels(kScattered, out.data(), 7 * 8);
        EXPECT_TRUE(out.untouched());
    }
    FakeFrame planes(FakeShape{10, 12, 64, 64, 1, 3});
    Output out(1, 7 * 8 * 3);
    expectThrowText<std::logic_error>([&] { planes.packedPixels(kScattered, out.data(), 7 * 8 * 3); },
                                      "copyPlaneToComponent: unsupported bitdepth for conversion");
    FakeFrame components(FakeShape{10, 12, 64, 64, 2});
    expectThrowText<std::logic_error>([&] { components.planarPixels(kScattered, out.data(), 7 * 8 * 2); },
                                      "copyComponentToPlane: unsupported bitdepth for conversion");
}

// Missing storage is no error for the three calls. The 21 bytes are what 7 pixels in 3 planes
// need, so the size check passes.
TEST(PixelPicking, WithoutStorageNothingIsWritten) {
    FakeShape shape{10, 12, 8, 8, 1, 3};
    shape.storage = Storage::None;
    FakeFrame f(shape);
    FakeShape single{10, 12};
    single.storage = Storage::None;
    FakeFrame one(single);
    Output out(1, 21);
    one.readCurrentPixels(kScattered, out.data(), 21);
    f.packedPixels(kScattered, out.data(), 21);
    f.planarPixels(kScattered, out.data(), 21);
    EXPECT_TRUE(out.untouched());
}

// A storage shape that cannot be walked (strips of no rows, tiles of no
// pixels) is refused by both reads that walk strips and tiles, picking pixels
// and downsampling a rectangle, each under its own name.
TEST(StorageShape, StripsWithoutRowsAndEmptyTilesAreRefusedByPickingAndDownsampling) {
    // One value in a row is out of range and the others are 4, so the refusal can come from that
    // value alone.
    const struct {
        const char* name;
        Storage storage;
        long long rowsPerStrip, tileWidth, tileHeight;
        const char* reason;
    } shapes[] = {
        {"no rows per strip", Storage::Striped, 0, 4, 4, "strips without rows"},
        {"negative rows per strip", Storage::Striped, -2, 4, 4, "strips without rows"},
        {"tiles of no width", Storage::Tiled, 4, 0, 4, "tiles without pixels"},
        {"tiles of no height", Storage::Tiled, 4, 4, 0, "tiles without pixels"},
        {"tiles of negative height", Storage::Tiled, 4, 4, -1, "tiles without pixels"},
    };
    // The name also becomes the method name inside the expected message, so it must match the
    // method the lambda calls. The lambdas capture nothing, which lets them convert to plain
    // function pointers.
    const struct {
        const char* name;
        void (*read)(FakeFrame&, Output&);
    } reads[] = {
        {"readCurrentPixels",
         [](FakeFrame& f, Output& out) { f.readCurrentPixels(kScattered, out.data(), 7); }},
        {"readCurrentDownsampledRect",
         [](FakeFrame& f, Output& out) { f.readCurrentDownsampledRect(4, 4, 0, 0, 4, 4, out.data(), 4); }},
    };
    for (const auto& shape : shapes) {
        for (const auto& read : reads) {
            SCOPED_TRACE(std::string(shape.name) + ", " + read.name);
            FakeShape frameShape{10, 12};
            frameShape.storage = shape.storage;
            frameShape.rowsPerStrip = shape.rowsPerStrip;
            frameShape.tileWidth = shape.tileWidth;
            frameShape.tileHeight = shape.tileHeight;
            FakeFrame f(frameShape);
            Output out(4, 7);
            expectThrowText<std::runtime_error>(
                [&] { read.read(f, out); },
                std::string("IoImageDataDevice::") + read.name + ": " + shape.reason);
        }
    }
}

TEST(PixelPicking, ClosedFrameAbortAndMissingThreadCount) {
    for (const auto& storage : kStorages) {
        SCOPED_TRACE(storage.name);
        Output out(1, 7);
        FakeFrame closed(stored(FakeShape{10, 12}, storage));
        closed.close();
        expectThrowText<std::logic_error>([&] { closed.readCurrentPixels(kScattered, out.data(), 7); },
                                          "IoImageDataDevice::readCurrentPixels: not readible");
        // This check reports under the name of the method called, unlike the size and range
        // checks, which name readCurrentPixels.
        expectThrowText<std::logic_error>([&] { closed.packedPixels(kScattered, out.data(), 7); },
                                          "IoImageDataDevice::packedPixels: not readible");
        expectThrowText<std::logic_error>([&] { closed.planarPixels(kScattered, out.data(), 7); },
                                          "IoImageDataDevice::planarPixels: not readible");

        FakeFrame aborted(stored(FakeShape{10, 12}, storage));
        aborted.setPropertyInt(IoImageDataDevice::PropertyThreadCount, 4);
        // Raised before the call, so nothing may be written. The frame gets the address, so the
        // variable has to live until the read is over.
        bool flag = true;
        aborted.setAbortFlag(&flag);
        expectThrowText<Tov::Exception::Aborted>(
            [&] { aborted.readCurrentPixels(kScattered, out.data(), 7); }, "aborted");
        EXPECT_TRUE(out.untouched());

        FakeFrame unset(stored(FakeShape{10, 12}, storage));
        unset.removeProperty(IoImageDataDevice::PropertyThreadCount);
        // The empty list shows that the thread count is looked up even when there is no pixel to
        // read.
        for (const List& coordinates : {kScattered, List{}})
            expectThrowText<std::logic_error>([&] { unset.readCurrentPixels(coordinates, out.data(), 7); },
                                              "IoImageDataDevice::propertyInt: no such property");
    }
}

}  // namespace
