// Every rectangle, downsampled-rectangle and picking entry point of the Qx5
// frame (current plane, packed, planar, to float; reads and writes) and the
// device's rectangle writes, over a grid of sample layouts (8, 12 of 16, 16
// bits, 32-bit float; 1 to 5 components), storage roads (raw through the
// file, raw mapped, lossless) and rectangles (inside, at each edge, past each
// edge, negative, empty, one pixel). Each call gives exactly what the
// reference here computes, or refuses and changes nothing; the bytes around
// every destination stay as they were.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "support/Qx5Fixture.h"
#include "support/Qx5TestSupport.h"
#include "tov/core/IoMemoryBuffer.h"
#include "tov/core/detail/DeviceOverImpl.h"
#include "tov/qx5/detail/Qx5FileDeviceImpl.h"

using namespace TovTest;
using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::IoImageFileDevice;
using Tov::Rectangle;

namespace {

// An 8-bit, one-component row is 7 bytes and is stored in 8, and a 16-bit one is 14 bytes stored
// in 16. The numbers in the rectangle table below are worked out for exactly this 7 x 5 frame, so
// changing W or H means working them out again.
constexpr long long W = 7;  // odd: 8-bit rows carry padding
constexpr long long H = 5;
// A multiple of 4, so the destination between the guards keeps the float alignment of its buffer
// when RectangleToFloat casts it to float*.
constexpr long long kGuard = 24;
// Fills guards and destination alike, so a stray write shows up unless it happens to store this
// same value.
constexpr char kUntouched = '\x5A';
const std::string frameName = "ImageDataSeq|0!";

// The used bits decide the mask and the stored bits decide every size. They differ only in 12of16,
// the one layout whose reads are masked.
struct Layout {
    const char* name;
    long long used;
    long long stored;
    bool isFloat;
};
const Layout layouts[] = {
    {"8bit", 8, 8, false}, {"12of16", 12, 16, false}, {"16bit", 16, 16, false}, {"float", 32, 32, true}};

// How the samples travel between container and caller. The mapped flag is not a request: openFrame
// compares it with what the frame really did after opening.
struct Road {
    const char* name;
    ImageData::Compression compression;
    IoImageDataDevice::OpenMode mode;  // Write is added for the writes
    bool mapped;
};
const Road roads[] = {{"file", ImageData::None, IoImageDataDevice::Read, false},
                      {"mapped", ImageData::None, IoImageDataDevice::Read | IoImageDataDevice::Map, true},
                      {"lossless", ImageData::Lossless, IoImageDataDevice::Read, false}};

// Each rectangle with the rows and the pixel columns a transfer moves, as
// the frame promises them: a negative origin, no area or one negative side
// stands for the whole plane, both sides negative for nothing; rows are cut
// at the last; columns run up to kRowEnd, the end of the stored row with its
// padding, when the rectangle reaches the right edge.
constexpr long long kRowEnd = -1;
// The row and column ranges are the expectation for plane reads and writes and for the device. The
// float, downsampled and picking tests use only rect and judge it by their own rules.
struct RectCase {
    const char* name;
    Rectangle rect;
    long long firstRow, endRow;  // rows [firstRow, endRow)
    long long fromColumn, toColumn;
};
const RectCase rects[] = {
    {"inside", {2, 1, 3, 2}, 1, 3, 2, 5},
    {"one pixel", {3, 2, 1, 1}, 2, 3, 3, 4},
    {"whole frame", {0, 0, W, H}, 0, 5, 0, kRowEnd},
    {"at the left edge", {0, 1, 2, 2}, 1, 3, 0, 2},
    {"at the right edge", {W - 2, 1, 2, 2}, 1, 3, 5, kRowEnd},
    {"at the top edge", {2, 0, 2, 2}, 0, 2, 2, 4},
    {"at the bottom edge", {2, H - 2, 2, 2}, 3, 5, 2, 4},
    {"past the left edge", {-1, 1, 3, 2}, 0, 5, 0, kRowEnd},
    {"past the right edge", {W - 2, 1, 4, 2}, 1, 3, 5, kRowEnd},
    {"past the top edge", {2, -1, 2, 3}, 0, 5, 0, kRowEnd},
    {"past the bottom edge", {2, H - 2, 2, 4}, 3, 5, 2, 4},
    {"right of the frame", {W, 0, 1, 1}, 0, 1, kRowEnd, kRowEnd},
    {"below the frame", {0, H, 1, 1}, 5, 5, 0, 0},
    {"negative width", {2, 1, -2, 2}, 0, 5, 0, kRowEnd},
    {"negative sides", {2, 1, -1, -1}, 0, 0, 0, 0},
    {"no width", {2, 1, 0, 2}, 0, 5, 0, kRowEnd},
    {"no height", {2, 1, 2, 0}, 0, 5, 0, kRowEnd},
};

// One point of the grid together with its size arithmetic. The tests take element, pixel and row
// sizes from here, so expectation and call agree on where a sample lies.
struct Config {
    Layout layout;
    long long components;
    Road road;

    // Sized by the stored bits, so a 12 of 16 sample takes 2 bytes.
    long long element() const { return IoImageDataDevice::bytesPerComponent(layout.stored); }
    long long pixel() const { return element() * components; }
    // The stored row is padded to 4 bytes: three 16-bit components give 7 * 6 = 42 bytes, stored
    // as 44.
    long long row() const { return IoImageDataDevice::align(W * pixel(), 4); }
    // Zero means that nothing is masked, which holds for 8, 16 and 32 used bits. For 12 used bits
    // the mask is (1 << 12) - 1 = 4095.
    unsigned short mask() const { return layout.used > 8 && layout.used < 16 ? (1u << layout.used) - 1 : 0; }
    FrameShape shape() const { return {W, H, layout.used, layout.stored, components, road.compression}; }
    // Writing, reading and rereading all build their frame here, with the same name and shape, so
    // they address the same stored data. The frame is returned unopened.
    std::unique_ptr<ImageData> frame(ChunkedDevice& container) const {
        return std::make_unique<ImageData>(
            container, frameName, W, H, layout.used, layout.stored, components,
            IoImageDataDevice::InterpretationNone,
            layout.isFloat ? IoImageDataDevice::DataFormatFloat : IoImageDataDevice::DataFormatUnsigned,
            road.compression, 0);
    }
    std::string name() const {
        return std::string(layout.name) + " x" + std::to_string(components) + " " + road.name;
    }
};

// Four layouts, five component counts and three roads make 60 configurations, and each
// parameterized test runs once for each of them.
std::vector<Config> configs() {
    std::vector<Config> all;
    for (const Layout& layout : layouts)
        for (long long c = 1; c <= 5; ++c)
            for (const Road& road : roads) all.push_back({layout, c, road});
    return all;
}

// 16-bit samples with fewer significant bits come back masked.
Bytes maskedCopy(Bytes bytes, unsigned short mask) {
    // Works on whole 16-bit words, padding included, because rectangles that reach the right edge
    // are expected with their padding masked too. With a zero mask the loop never starts and the
    // bytes come back as they were.
    for (size_t i = 0; mask != 0 && i + 1 < bytes.size(); i += 2) {
        unsigned short v;
        // Copied through memcpy since the byte buffer holds no unsigned short objects to point at.
        std::memcpy(&v, bytes.data() + i, 2);
        v &= mask;
        std::memcpy(bytes.data() + i, &v, 2);
    }
    return bytes;
}

// A destination of `size` bytes between two guards; `expected` starts as a
// copy and is changed where the call should write.
struct Guarded {
    // A size of zero or less leaves just the two guards, so a call that should move nothing still
    // has memory around it to be checked.
    explicit Guarded(long long size)
        : bytes(static_cast<size_t>(std::max(size, 0LL) + 2 * kGuard), kUntouched), expected(bytes) {}
    char* data() { return bytes.data() + kGuard; }
    // The offset counts from the start of the destination, as the call under test sees it, and is
    // not checked against the size.
    char& want(long long offset) { return expected[static_cast<size_t>(kGuard + offset)]; }
    // Must stay declared before expected: members are initialized in declaration order, and
    // expected is copied from bytes.
    Bytes bytes;
    Bytes expected;
};

// The first byte where a destination differs from its expectation.
testing::AssertionResult asExpected(const Guarded& g) {
    // Both buffers have the same length, as expected starts as a copy and is never resized, so one
    // end iterator is enough.
    const auto [got, want] = std::mismatch(g.bytes.begin(), g.bytes.end(), g.expected.begin());
    if (got == g.bytes.end()) return testing::AssertionSuccess();
    // Counted from the destination, so a negative offset means the leading guard was hit, and an
    // offset at or beyond the reported size means the trailing one.
    const long long offset = got - g.bytes.begin() - kGuard;
    return testing::AssertionFailure()
           << "byte " << offset << " of " << g.bytes.size() - 2 * kGuard << " is "
           << int(static_cast<unsigned char>(*got)) << ", not " << int(static_cast<unsigned char>(*want));
}

// The rows and the bytes of each row a rectangle of the table moves in a
// layout: its columns in bytes, never more than the destination's stride.
struct Moved {
    // Rows are half open, [first, last). start is a byte offset within a stored row, and bytes is
    // the length moved from each row.
    long long first = 0, last = 0, start = 0, bytes = 0;
};
// Turns a table entry into bytes. For one 8-bit component, "at the right edge" starts at byte 5
// and runs to the row end at 8. A stride of 4 lets all 3 bytes through, while the device's
// unaligned add has a stride of 2 and moves 2.
Moved moved(const Config& c, const RectCase& rc, long long stride) {
    const auto byteOf = [&](long long column) { return column == kRowEnd ? c.row() : column * c.pixel(); };
    const long long start = byteOf(rc.fromColumn);
    // The cut at the stride matters most for rectangles that stand for the whole plane: {-1, 1, 3,
    // 2} with a stride of 4 moves the first 4 bytes of each of the 5 rows, not the full row of 8.
    return {rc.firstRow, rc.endRow, start, std::min(byteOf(rc.toColumn) - start, stride)};
}

// Rows of the caller's buffer a rectangle call may write: the rectangle's,
// or the whole plane's for a rectangle that stands for it.
long long rowsOf(const Rectangle& r) {
    // Taking at least H rows covers a rectangle such as {2, 1, 2, 0}, which has no height of its
    // own but moves all 5 rows.
    return std::max(H, r.height);
}

// The aligned row of `columns` pixels, and one wider.
std::vector<long long> stridesFor(long long bytes) {
    // A negative width counts as zero, which gives strides 0 and 8. Stride 0 moves nothing even
    // for a whole-plane rectangle, and stride 8 moves up to 8 bytes of each row. A 3-byte row
    // gives 4 and 12, where the wider one leaves a gap that must stay untouched.
    const long long tight = IoImageDataDevice::align(std::max(bytes, 0LL), 4);
    return {tight, tight + 8};
}

// The frame is built on the container and is declared after it, so it is destroyed first.
struct Opened {
    std::unique_ptr<ChunkedDevice> container;
    std::unique_ptr<ImageData> frame;
};

// Sets up a container from the stored bytes and opens the frame on the road of the configuration.
// The read tests pass NotOpen as extra and the write test passes Write with update set. Failures
// throw, because the fatal gtest assertions only work in functions that return void.
Opened openFrame(const Config& c, const Bytes& image, IoImageDataDevice::OpenMode extra, bool update) {
    Opened o{memoryContainer(image), nullptr};
    if (!o.container->open(update ? IoDevice::ReadUpdate : IoDevice::Read, IoImageFileDevice::DefaultOptions,
                           nullptr))
        throw std::runtime_error("container does not open");
    o.frame = c.frame(*o.container);
    // One thread: a worker started per call would cost more than the grid itself.
    o.frame->setPropertyInt(IoImageDataDevice::PropertyThreadCount, 1);
    if (!o.frame->open(c.road.mode | extra)) throw std::runtime_error("frame does not open");
    // Without this check a mapped configuration that fell back to ordinary reads would pass while
    // testing the file road twice.
    if ((o.frame->memoryMappedPlane() != nullptr) != c.road.mapped) throw std::runtime_error("wrong road");
    return o;
}

// Runs `call`; true when it returned, false when it threw what `refusal`
// accepts. Anything else fails the test.
bool outcome(const std::function<void()>& call) {
    try {
        call();
        return true;
    } catch (const std::invalid_argument&) {
        // invalid_argument and out_of_range are siblings under logic_error, so neither handler
        // would catch the other.
        return false;
    } catch (const std::out_of_range&) {
        return false;
    }
}

// Holds one stored frame per configuration and the two views of its samples that the tests compare
// with. SetUp runs before each test, so a test never sees a container changed by another.
class RectangleNet : public ::testing::TestWithParam<Config> {
protected:
    void SetUp() override {
        const Config& c = GetParam();
        // The seed differs between the layouts and component counts used here, for example 3 * 31
        // + 12 = 105 for three components of 12 bits, while the three roads of a layout share the
        // same samples.
        plane = testPlane(c.shape(), static_cast<unsigned>(c.components * 31 + c.layout.used));
        // The frame is written whole and closed within the callback, before buildImage hands back
        // the bytes of the container.
        image = buildImage([&](ChunkedDevice& container) {
            auto frame = c.frame(container);
            frame->open(IoImageDataDevice::Write);
            frame->writeCurrentPlane(plane.data(), c.row());
            frame->close();
        });
        read = maskedCopy(plane, c.mask());
    }
    // Address of the first byte of pixel (x, y) in a buffer with stored rows. Nothing is range
    // checked, so callers must rule out outside coordinates first.
    const char* at(const Bytes& bytes, long long x, long long y) const {
        return bytes.data() + y * GetParam().row() + x * GetParam().pixel();
    }

    Bytes plane;  // as stored
    Bytes read;   // as every read but a pick from the mapping gives it
    // The finished container as bytes. Each openFrame call starts from it, so it stays the common
    // origin of all cases.
    Bytes image;
};

// Both entry points must give identical results for the whole table. None of these rectangles is
// refused, not even those outside the frame, so an exception from either call fails the test.
TEST_P(RectangleNet, CurrentPlaneAndPackedRectangleReads) {
    const Config& c = GetParam();
    Opened o = openFrame(c, image, IoImageDataDevice::NotOpen, false);
    for (const RectCase& rc : rects)
        for (const long long stride : stridesFor(rc.rect.width * c.pixel()))
            for (const bool packed : {false, true}) {
                SCOPED_TRACE(std::string(rc.name) + " stride " + std::to_string(stride) +
                             (packed ? " packedImageRect" : " readCurrentPlaneRect"));
                Guarded dst(rowsOf(rc.rect) * stride);
                const Moved m = moved(c, rc, stride);
                for (long long r = m.first; r < m.last; ++r)
                    for (long long k = 0; k < m.bytes; ++k)
                        dst.want((r - m.first) * stride + k) = read[r * c.row() + m.start + k];
                if (packed)
                    o.frame->packedImageRect(dst.data(), stride, rc.rect);
                else
                    o.frame->readCurrentPlaneRect(dst.data(), stride, rc.rect);
                ASSERT_TRUE(asExpected(dst));
            }
}

// Unlike the plane reads, this entry point has no rectangle that stands for the whole plane:
// whatever is empty or leaves the frame is refused.
TEST_P(RectangleNet, RectangleToFloat) {
    const Config& c = GetParam();
    Opened o = openFrame(c, image, IoImageDataDevice::NotOpen, false);
    for (const RectCase& rc : rects)
        for (const long long stride : stridesFor(rc.rect.width * c.components * 4)) {
            SCOPED_TRACE(std::string(rc.name) + " stride " + std::to_string(stride));
            const Rectangle& r = rc.rect;
            Guarded dst(rowsOf(r) * stride);
            // At least one pixel is required here, so "no width" and "no height" are refusals,
            // while the downsampled calls below accept an empty rectangle.
            const bool inside = r.x >= 0 && r.y >= 0 && r.width >= 1 && r.height >= 1 && r.x + r.width <= W &&
                                r.y + r.height <= H;
            // A refused rectangle skips the loop and leaves the expectation untouched, so a call
            // that writes some rows before it throws fails the comparison.
            for (long long j = 0; inside && j < r.height; ++j)
                for (long long i = 0; i < r.width * c.components; ++i) {
                    const char* sample = at(read, r.x, r.y + j) + i * c.element();
                    float value = 0;
                    if (c.layout.isFloat)
                        std::memcpy(&value, sample, 4);
                    else if (c.element() == 1)
                        value = static_cast<unsigned char>(*sample);
                    else
                        value = static_cast<float>(static_cast<unsigned char>(sample[0]) |
                                                   static_cast<unsigned char>(sample[1]) << 8);
                    // Expectation and result are compared as bytes, so float samples must come
                    // through bit for bit.
                    std::memcpy(&dst.want(j * stride + i * 4), &value, 4);
                }
            EXPECT_EQ(outcome([&] {
                          o.frame->packedImageRectToFloat(reinterpret_cast<float*>(dst.data()), stride, r);
                      }),
                      inside);
            ASSERT_TRUE(asExpected(dst));
        }
}

TEST_P(RectangleNet, DownsampledRectangles) {
    const Config& c = GetParam();
    Opened o = openFrame(c, image, IoImageDataDevice::NotOpen, false);
    struct Scaled {
        long long width, height;
    };
    // The rectangle lies in the coordinates of the scaled view, not of the frame: {2, 1, 3, 2}
    // fits into 7 x 5, but ends at column 5 and is refused in 3 x 2.
    for (const Scaled view : {Scaled{W, H}, Scaled{3, 2}})
        for (const RectCase& rc : rects)
            for (int entry = 0; entry < 3; ++entry) {
                const Rectangle& r = rc.rect;
                // With a single component the planar layout equals the packed one, so entry 2 is
                // then checked like the others.
                const bool planar = entry == 2 && c.components > 1;
                const long long sample = planar ? c.element() : c.pixel();
                for (const long long stride : stridesFor(r.width * sample)) {
                    SCOPED_TRACE(std::string(rc.name) + " in " + std::to_string(view.width) + "x" +
                                 std::to_string(view.height) + " entry " + std::to_string(entry) +
                                 " stride " + std::to_string(stride));
                    const long long blocks = planar ? c.components : 1;
                    // Planar blocks lie H rows apart whatever the height of the rectangle, and the
                    // last one needs only the rectangle's own rows. Three components, height 2 and
                    // stride 4 take 2 * 5 * 4 + 2 * 4 = 48 bytes.
                    Guarded dst((blocks - 1) * H * stride + std::max(r.height, 0LL) * stride);
                    // Zero width or height is accepted and writes nothing, provided the empty
                    // rectangle still lies within the view.
                    const bool inside = r.x >= 0 && r.y >= 0 && r.width >= 0 && r.height >= 0 &&
                                        r.x + r.width <= view.width && r.y + r.height <= view.height;
                    for (long long j = 0; inside && j < r.height; ++j)
                        for (long long i = 0; i < r.width; ++i) {
                            // Integer division picks the start of the source cell and then adds
                            // half a cell. For a view 3 wide, columns 0, 1 and 2 come from 1, 3
                            // and 5. At full size the added half is 7 / 7 / 2 = 0 and each column
                            // maps to itself.
                            const long long x = W * (r.x + i) / view.width + W / view.width / 2;
                            const long long y = H * (r.y + j) / view.height + H / view.height / 2;
                            for (long long k = 0; k < c.pixel(); ++k) {
                                // Byte k of a pixel belongs to component k / element: with 16-bit
                                // samples, byte 3 is the second byte of component 1 and goes to
                                // block 1.
                                const long long block = planar ? k / c.element() : 0;
                                const long long within = planar ? k % c.element() : k;
                                dst.want(block * H * stride + j * stride + i * sample + within) =
                                    at(read, x, y)[k];
                            }
                        }
                    const auto call = [&] {
                        // One tuple feeds all three entry points, so they get the same eight
                        // arguments in the same order.
                        const auto args = std::make_tuple(view.width, view.height, r.x, r.y, r.width,
                                                          r.height, static_cast<void*>(dst.data()), stride);
                        if (entry == 0)
                            std::apply([&](auto... a) { o.frame->readCurrentDownsampledRect(a...); }, args);
                        if (entry == 1)
                            std::apply([&](auto... a) { o.frame->packedDownsampledRect(a...); }, args);
                        if (entry == 2)
                            std::apply([&](auto... a) { o.frame->planarDownsampledRect(a...); }, args);
                    };
                    EXPECT_EQ(outcome(call), inside);
                    ASSERT_TRUE(asExpected(dst));
                }
            }
}

TEST_P(RectangleNet, PickedPixels) {
    const Config& c = GetParam();
    Opened o = openFrame(c, image, IoImageDataDevice::NotOpen, false);
    // Picking copies the samples as the frame hands them out: the mapping unmasked.
    const Bytes& source = c.road.mapped ? plane : read;
    for (const RectCase& rc : rects)
        for (int entry = 0; entry < 3; ++entry)
            for (const long long shortBy : {0, 1}) {
                SCOPED_TRACE(std::string(rc.name) + " entry " + std::to_string(entry) + " short by " +
                             std::to_string(shortBy));
                const Rectangle& r = rc.rect;
                std::vector<IoImageDataDevice::Coordinates> points;
                // Points are taken from the rectangle as it stands, without the whole-plane rule,
                // so a zero or negative side gives an empty list and a negative origin gives
                // points outside the frame.
                for (long long j = 0; j < r.height; ++j)
                    for (long long i = 0; i < r.width; ++i) points.emplace_back(r.x + i, r.y + j);
                // For {2, 1, 3, 2} the list starts at (4, 2) and ends at (2, 1), so results sorted
                // into frame order would fail.
                std::reverse(points.begin(), points.end());  // the request's order, not the frame's
                const long long n = static_cast<long long>(points.size());
                const bool planar = entry == 2 && c.components > 1;
                // One byte too few must be refused. An empty request needs no bytes and keeps size
                // 0, so it is accepted for both values of shortBy.
                const long long size = n * c.pixel() - (n > 0 ? shortBy : 0);
                Guarded dst(size);
                bool inside = size == n * c.pixel();
                // A single point outside refuses the whole request, and the points before it must
                // not be written either.
                for (const auto& [x, y] : points) inside = inside && x >= 0 && y >= 0 && x < W && y < H;
                for (long long k = 0; inside && k < n; ++k)
                    for (long long b = 0; b < c.pixel(); ++b)
                        dst.want(planar
                                     ? b / c.element() * n * c.element() + k * c.element() + b % c.element()
                                     : k * c.pixel() + b) = at(source, points[k].first, points[k].second)[b];
                const auto call = [&] {
                    if (entry == 0) o.frame->readCurrentPixels(points, dst.data(), size);
                    if (entry == 1) o.frame->packedPixels(points, dst.data(), size);
                    if (entry == 2) o.frame->planarPixels(points, dst.data(), size);
                };
                EXPECT_EQ(outcome(call), inside);
                ASSERT_TRUE(asExpected(dst));
            }
}

TEST_P(RectangleNet, CurrentPlaneRectangleWrites) {
    const Config& c = GetParam();
    for (const RectCase& rc : rects)
        for (const long long stride : stridesFor(rc.rect.width * c.pixel())) {
            SCOPED_TRACE(std::string(rc.name) + " stride " + std::to_string(stride));
            Bytes source(static_cast<size_t>(rowsOf(rc.rect) * stride));
            // The factor is odd, so any 256 neighbouring bytes differ and a shifted row or column
            // shows. The values also use bits above the 12 significant ones, which is why the
            // reread is compared masked.
            for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 37 + 11);
            const Bytes sourceBefore = source;
            // Starts from the stored plane, so each byte outside the rectangle is checked for
            // being left alone. A rectangle that reaches the row end overwrites the padding too.
            Bytes expected = plane;
            const Moved m = moved(c, rc, stride);
            for (long long r = m.first; r < m.last; ++r)
                for (long long k = 0; k < m.bytes; ++k)
                    expected[r * c.row() + m.start + k] = source[(r - m.first) * stride + k];

            // Opened anew for each rectangle and stride, so writes do not add up across cases.
            Opened o = openFrame(c, image, IoImageDataDevice::Write, true);
            o.frame->writeCurrentPlaneRect(source.data(), stride, rc.rect);
            // Closed before the reread, which goes through a second frame object on the same
            // container and so sees what was stored rather than the writer's own state.
            o.frame->close();
            EXPECT_EQ(source, sourceBefore);
            auto reread = c.frame(*o.container);
            // Plain Read even for the mapped road, so the masked expectation holds for all three.
            ASSERT_TRUE(reread->open(IoImageDataDevice::Read));
            Guarded back(H * c.row());
            const Bytes masked = maskedCopy(expected, c.mask());
            std::copy(masked.begin(), masked.end(), back.expected.begin() + kGuard);
            reread->readCurrentPlane(back.data(), c.row());
            ASSERT_TRUE(asExpected(back));
        }
}

INSTANTIATE_TEST_SUITE_P(Layouts, RectangleNet, ::testing::ValuesIn(configs()), [](const auto& info) {
    std::string name = info.param.name();
    // gtest allows only letters, digits and underscores in these names, so "12of16 x3 lossless"
    // becomes "12of16_x3_lossless". The cast keeps a negative char out of isalnum, where it would
    // be undefined.
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

// The device's rectangle writes, which take rows of the rectangle's width
// (aligned for a set, unaligned for an add), over the integer layouts the
// device writes: only the rectangle's samples change.
struct DeviceCase {
    unsigned bitsInMemory;
    unsigned bitsSignificant;
    unsigned components;
    bool lossless;
};

class DeviceRectangleNet : public ::testing::TestWithParam<DeviceCase> {};

// Three bit depths, five component counts and both compressions make 30 cases.
std::vector<DeviceCase> deviceCases() {
    std::vector<DeviceCase> all;
    for (const auto& [stored, used] : {std::pair{8u, 8u}, {16u, 12u}, {16u, 16u}})
        for (unsigned c = 1; c <= 5; ++c)
            for (const bool lossless : {false, true}) all.push_back({stored, used, c, lossless});
    return all;
}

TEST_P(DeviceRectangleNet, SetAndAddChangeOnlyTheRectangle) {
    const DeviceCase d = GetParam();
    Qx5Example e;
    e.timePoints = 1;
    e.zPlanes = 1;
    e.channels = d.components;
    e.width = W;
    e.height = H;
    e.bitsInMemory = d.bitsInMemory;
    e.bitsSignificant = d.bitsSignificant;
    e.lossless = d.lossless;
    // Serves only for its size arithmetic and mask, so the names stay empty and no frame is built
    // from it.
    const Config c{{"", d.bitsSignificant, d.bitsInMemory, false},
                   d.components,
                   {"", d.lossless ? ImageData::Lossless : ImageData::None, IoImageDataDevice::Read, false}};
    const long long element = c.element();
    const unsigned short mask = c.mask();
    // Reads and writes samples low byte first, independent of the host. putSample drops what does
    // not fit, so an 8-bit 200 + 100 is expected as 44.
    const auto sampleOf = [&](const char* p) -> unsigned {
        return element == 1 ? static_cast<unsigned char>(*p)
                            : static_cast<unsigned>(static_cast<unsigned char>(p[0]) |
                                                    static_cast<unsigned char>(p[1]) << 8);
    };
    const auto putSample = [&](char* p, unsigned v) {
        p[0] = static_cast<char>(v);
        if (element == 2) p[1] = static_cast<char>(v >> 8);
    };
    const auto owned = Tov::DeviceOverImpl<Tov::Qx5FileDevice>::make(
        std::make_unique<Tov::Qx5FileDevice::Impl>(std::make_unique<Tov::IoMemoryBuffer>()));
    Tov::Qx5FileDevice& device = *owned;
    ASSERT_TRUE(device.open(IoDevice::WriteUpdate, IoImageFileDevice::DefaultOptions, nullptr));
    device.setRawMetadata(e.rawMetadata());
    const Tov::ByteBuffer before = e.frames()[0];
    for (const RectCase& rc : rects)
        for (const bool add : {false, true}) {
            SCOPED_TRACE(std::string(rc.name) + (add ? " add" : " set"));
            const Rectangle& r = rc.rect;
            ASSERT_TRUE(device.setImageData(before, 0));  // every case starts from the same frame

            const long long width = std::max(r.width, 0LL);
            // Three 8-bit components and width 3 take 9 bytes per row for an add and 12 for a set.
            const long long stride = add ? width * c.pixel() : IoImageDataDevice::align(width * c.pixel(), 4);
            // A set may stand for the whole plane and then reads H rows from data, so it gets at
            // least that many. An add gets just the rectangle's own rows.
            const long long rows = add ? std::max(r.height, 0LL) : rowsOf(r);
            Tov::ByteBuffer data(static_cast<size_t>(stride * rows));
            for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 53 + 7);
            // Odd offsets are the high bytes, as the stride is even for 16-bit samples. For 12
            // bits, mask >> 8 keeps the lower four bits of each.
            if (mask != 0)  // within the significant bits, as a writer hands them over
                for (size_t i = 1; i < data.size(); i += 2)
                    data[i] = static_cast<char>(data[i] & (mask >> 8));

            // An add reads the stored rectangle into rows of exactly its
            // width, so it refuses a rectangle that stands for more.
            const Moved m = moved(c, rc, stride);
            // The last row counts without the rest of its stride: two rows of 9 bytes at stride 12
            // touch 12 + 9 = 21.
            const long long touched = m.bytes == 0 ? 0 : (m.last - m.first - 1) * stride + m.bytes;
            // With one 8-bit component, {-1, 1, 3, 2} stands for 5 rows of 3 bytes, 15 in all, but
            // the data holds 6, so the add is refused. "past the bottom edge" is cut to 2 of its 4
            // rows and accepted.
            const bool accepted = !add || (r.width >= 0 && r.height >= 0 && touched <= stride * rows);
            // Stays equal to the starting frame when the call is refused, so the comparison below
            // also proves that a refusal changed nothing.
            Tov::ByteBuffer expected = before;
            for (long long y = m.first; accepted && y < m.last; ++y)
                for (long long k = 0; k + element <= m.bytes; k += element) {
                    char* out = expected.data() + y * c.row() + m.start + k;
                    const char* in = data.data() + (y - m.first) * stride + k;
                    putSample(out, add ? sampleOf(out) + sampleOf(in) : sampleOf(in));
                }
            const bool done = add ? device.addImageDataRect(data, 0, r) : device.setImageDataRect(data, 0, r);
            EXPECT_EQ(done, accepted);
            const Tov::ByteBuffer after = readFrame(device, 0);
            for (long long y = 0; y < H; ++y)
                for (long long k = 0; k < W * c.pixel(); k += element) {
                    unsigned want = sampleOf(expected.data() + y * c.row() + k);
                    // A sum may pass the significant bits and is read back masked: with 12 bits,
                    // 4000 + 200 is expected as 4200 & 4095 = 104.
                    if (mask != 0) want &= mask;
                    ASSERT_EQ(sampleOf(after.data() + y * c.row() + k), want & (element == 1 ? 0xFF : 0xFFFF))
                        << "row " << y << " byte " << k;
                }
        }
}

INSTANTIATE_TEST_SUITE_P(Layouts, DeviceRectangleNet, ::testing::ValuesIn(deviceCases()),
                         [](const auto& info) {
                             const DeviceCase& d = info.param;
                             // Gives names such as 12of16x3Raw, which differ for each case and use
                             // only the characters gtest allows.
                             return std::to_string(d.bitsSignificant) + "of" +
                                    std::to_string(d.bitsInMemory) + "x" + std::to_string(d.components) +
                                    (d.lossless ? "Lossless" : "Raw");
                         });

}  // namespace
