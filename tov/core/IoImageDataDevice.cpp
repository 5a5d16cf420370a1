/*
 * Moves whole frames and rectangles between a frame class's plane reads and writes and the
 * caller's packed, planar or float layouts. Each transfer checks the open mode first, then selects
 * a plane and reads or writes it; samples that must be interleaved, split or converted pass
 * through a temporary holding one plane. The plane selection is shared state, so a transfer leaves
 * the last plane it used selected. readPackedFrame wraps the same work in its own open and close
 * for a frame that is closed, and fetchPackedFrame builds on it.
 */
#include "tov/core/IoImageDataDevice.h"

#include <atomic>
#include <cstddef>
#include <stdexcept>

#include "tov/core/DefaultInitAllocator.h"
#include "tov/core/Exception.h"
#include "tov/core/detail/FrameGeometry.h"
#include "tov/core/detail/FrameModeCheck.h"
#include "tov/core/detail/PixelCopy.h"

namespace Tov {
namespace {

using detail::checkedProduct;
using detail::frameRowSize;

// Every whole-frame transfer, the write included, is refused under the
// readImage name, kept exactly: callers match these texts.
constexpr const char* kWholeFrame = "readImage";
constexpr const char* kRectMultiplePlanes =
    "IoImageDataDevice::packedImageRect: not implemented for multiple plane images";

// A temporary of `rows` rows of `rowSize` bytes, not zero-filled: it is
// overwritten by the frame before it is read.
ByteBuffer temporaryRows(long long rowSize, long long rows) {
    return ByteBuffer(static_cast<size_t>(checkedProduct(rowSize, rows)));
}

// A frame whose significant bits do not fit in its stored components
// describes samples that its rows cannot hold.
void checkSampleFitsStorage(const IoImageDataDevice& f) {
    // With 12 bits used a sample needs 2 bytes, so 8 stored bits (1 byte) are refused and 16
    // stored bits pass. Counts above 32 are not compared.
    const long long used = f.bitsPerComponentUsed();
    if (used <= 32 && IoImageDataDevice::bytesPerComponent(used) > f.bytesPerComponent())
        throw std::runtime_error("IoImageDataDevice: more bits used than stored");
}

}  // namespace

// Seeds every key of the Property enum, so propertyInt, which throws for a missing key, finds each
// of them before anyone calls setPropertyInt.
IoImageDataDevice::IoImageDataDevice()
    : m_properties{{PropertyReserved, 0}, {PropertyThreadCount, -1}, {PropertyStrictTiff, 0}} {}

IoImageDataDevice::~IoImageDataDevice() = default;

// Opening a frame that is already open just replaces the mode, and passing NotOpen leaves it
// closed as far as close() is concerned.
bool IoImageDataDevice::open(OpenMode mode) {
    m_openMode = mode;
    return true;
}

// A second close throws instead of being ignored, so opens and closes must pair up;
// readPackedFrame closes exactly once on its normal path and once on its failing one.
void IoImageDataDevice::close() {
    if (m_openMode == NotOpen) throw std::logic_error("IoImageDataDevice::close: already closed");
    m_openMode = NotOpen;
}

bool IoImageDataDevice::shouldFix16bitDataOverflow(unsigned short* mask) const {
    const long long bits = bitsPerComponentUsed();
    // When this returns false *mask is left untouched, so a caller can preset 0 to mean that
    // nothing is masked, as sampleMappedPlane does.
    if (bits < 9 || bits > 15) return false;
    // For 12 bits, (1 << 12) - 1 gives 0x0FFF.
    if (mask) *mask = static_cast<unsigned short>((1u << bits) - 1);
    return true;
}

int IoImageDataDevice::propertyInt(Property key) const {
    const auto found = m_properties.find(key);
    if (found == m_properties.end())
        throw std::logic_error("IoImageDataDevice::propertyInt: no such property");
    return found->second;
}

void IoImageDataDevice::setPropertyInt(Property key, int value) {
    m_properties[key] = value;
}

bool IoImageDataDevice::isAborted() const {
    // A null flag counts as not aborted. Relaxed order is enough because only the flag's own value
    // matters; it must not be used to publish other data to this thread.
    return m_abortFlag && std::atomic_ref<bool>(*m_abortFlag).load(std::memory_order_relaxed);
}

void IoImageDataDevice::checkAbort() const {
    if (isAborted()) throw Exception::Aborted();
}

long long IoImageDataDevice::packedLineSize(long long alignment) const {
    align(0, alignment);  // an alignment below 1 is the caller's fault, refused with align's text
    return detail::packedRowSize(*this, alignment);
}

void IoImageDataDevice::packedImage(void* dst, long long stride) {
    detail::requireReadable(*this, kWholeFrame);
    const long long planeCount = planes();
    if (planeCount <= 1) {
        setCurrentPlane(0);
        readCurrentPlane(dst, stride);  // a single plane is packed already
        return;
    }
    const Interpretation order = interpretation();
    // The result is dropped: a plane order this call refuses then fails before the temporary is
    // allocated or dst is touched.
    detail::componentOfPlane(order, planeCount, 0);
    const long long bits = bitsPerComponentStored();  // rows hold stored-size elements
    checkSampleFitsStorage(*this);
    const long long rowSize = frameRowSize(*this, width());
    // One plane's worth of rows, reused for each plane, so the extra memory does not grow with the
    // plane count.
    ByteBuffer plane = temporaryRows(rowSize, height());
    for (long long p = 0; p < planeCount; ++p) {
        setCurrentPlane(p);
        readCurrentPlane(plane.data(), rowSize);
        // With Rgb and three planes, plane 0 lands in component 2, plane 1 in component 1 and
        // plane 2 in component 0 of each pixel.
        detail::copyPlaneToComponent(detail::componentOfPlane(order, planeCount, p), planeCount, bits,
                                     plane.data(), rowSize, dst, stride, width(), height());
    }
}

// The reverse of packedImage. Planes are written one after another, so an exception part way
// leaves the earlier planes already handed to the frame class.
void IoImageDataDevice::setPackedImage(const void* src, long long stride) {
    detail::requireWritable(*this, kWholeFrame);
    const long long planeCount = planes();
    if (planeCount <= 1) {
        setCurrentPlane(0);
        writeCurrentPlane(src, stride);
        return;
    }
    const Interpretation order = interpretation();
    detail::componentOfPlane(order, planeCount, 0);
    const long long bits = bitsPerComponentStored();  // rows hold stored-size elements
    checkSampleFitsStorage(*this);
    const long long rowSize = frameRowSize(*this, width());
    ByteBuffer plane = temporaryRows(rowSize, height());
    for (long long p = 0; p < planeCount; ++p) {
        setCurrentPlane(p);
        detail::copyComponentToPlane(detail::componentOfPlane(order, planeCount, p), planeCount, bits, src,
                                     stride, plane.data(), rowSize, width(), height());
        writeCurrentPlane(plane.data(), rowSize);
    }
}

void IoImageDataDevice::packedImageToFloat(float* dst, long long stride) {
    detail::requireReadable(*this, kWholeFrame);
    // Only float frames hold floats already; a 32-bit integer frame is converted.
    if (bitsPerComponentUsed() == 32 && dataFormat() == DataFormatFloat) return packedImage(dst, stride);
    const long long bits = bitsPerComponentStored();  // rows hold stored-size elements
    const long long planeCount = planes();
    const Interpretation order = interpretation();
    // A single plane needs no component order, so its interpretation is not checked.
    if (planeCount > 1) detail::componentOfPlane(order, planeCount, 0);
    checkSampleFitsStorage(*this);
    const long long rowSize = frameRowSize(*this, width());
    ByteBuffer plane = temporaryRows(rowSize, height());
    if (planeCount <= 1) {
        setCurrentPlane(0);
        readCurrentPlane(plane.data(), rowSize);
        // The plane's components already lie side by side, so the row is converted as one run of
        // samples: 100 pixels of 3 components are 300 samples.
        detail::copyPlaneToComponentFloat(0, 1, bits, plane.data(), rowSize, dst, stride,
                                          checkedProduct(width(), componentsPerPixel()), height());
        return;
    }
    for (long long p = 0; p < planeCount; ++p) {
        setCurrentPlane(p);
        readCurrentPlane(plane.data(), rowSize);
        detail::copyPlaneToComponentFloat(detail::componentOfPlane(order, planeCount, p), planeCount, bits,
                                          plane.data(), rowSize, dst, stride, width(), height());
    }
}

void IoImageDataDevice::packedImageRect(void* dst, long long stride, const Rectangle& rect) {
    detail::requireReadable(*this, kWholeFrame);
    if (planes() > 1) throw std::logic_error(kRectMultiplePlanes);
    setCurrentPlane(0);
    readCurrentPlaneRect(dst, stride, rect);
}

// Bounds are compared by subtracting, since x + width could overflow: in a frame 100 wide, a
// rectangle 30 wide may start at column 70 but not at 71.
void IoImageDataDevice::packedImageRectToFloat(float* dst, long long stride, const Rectangle& rect) {
    detail::requireReadable(*this, kWholeFrame);
    if (planes() > 1) throw std::logic_error(kRectMultiplePlanes);
    // The caller's rows, and the temporary, are sized from the rectangle, so
    // whatever the samples the rectangle must be one that every frame reads
    // as given: not empty, not negative, inside the plane.
    if (rect.x < 0 || rect.y < 0 || rect.width < 1 || rect.height < 1 || rect.x > width() - rect.width ||
        rect.y > height() - rect.height)
        throw std::invalid_argument("IoImageDataDevice::packedImageRectToFloat: rectangle outside the frame");
    // Comes after the rectangle check, so float and converted frames refuse the same rectangles.
    if (bitsPerComponentUsed() == 32 && dataFormat() == DataFormatFloat)
        return packedImageRect(dst, stride, rect);
    const long long bits = bitsPerComponentStored();  // rows hold stored-size elements
    checkSampleFitsStorage(*this);
    const long long rowSize = frameRowSize(*this, rect.width);
    ByteBuffer buffer = temporaryRows(rowSize, rect.height);
    setCurrentPlane(0);
    readCurrentPlaneRect(buffer.data(), rowSize, rect);
    detail::copyPlaneToComponentFloat(0, 1, bits, buffer.data(), rowSize, dst, stride,
                                      checkedProduct(componentsPerPixel(), rect.width), rect.height);
}

void IoImageDataDevice::planarImage(void* dst, long long stride) {
    detail::requireReadable(*this, kWholeFrame);
    auto* out = static_cast<char*>(dst);
    const long long components = componentsPerPixel();
    // Blocks follow each other without a gap: with height 100 and stride 64, block 2 starts at
    // byte 12800.
    const long long blockSize = height() * stride;
    if (components <= 1) {
        for (long long p = 0; p < planes(); ++p) {
            setCurrentPlane(p);
            readCurrentPlane(out + p * blockSize, stride);
        }
        return;
    }
    const long long bits = bitsPerComponentStored();  // rows hold stored-size elements
    checkSampleFitsStorage(*this);
    setCurrentPlane(0);
    const long long rowSize = frameRowSize(*this, width());
    ByteBuffer plane = temporaryRows(rowSize, height());
    // Read once, then split into one block per component.
    readCurrentPlane(plane.data(), rowSize);
    for (long long c = 0; c < components; ++c)
        detail::copyComponentToPlane(c, components, bits, plane.data(), rowSize, out + c * blockSize, stride,
                                     width(), height());
}

bool IoImageDataDevice::readPackedFrame(void* dst, size_t capacity) {
    // Size and stride are computed while the frame is still closed, so the frame class must know
    // its geometry before open().
    const long long stride = detail::packedRowSize(*this, detail::kStoredRowAlignment);
    const auto total = static_cast<size_t>(detail::checkedProduct(stride, height()));
    // open() stands last in the condition, so a null or too small buffer returns false without
    // opening anything.
    if (dst == nullptr || capacity < total || !open(Read)) return false;
    try {
        fillPackedFrame(dst, stride);
    } catch (...) {
        // Closes before rethrowing so that the frame can be opened again; should close() itself
        // throw here, its exception replaces the first one.
        close();
        throw;
    }
    // Kept outside the try block, so a failing close() reaches the caller without a second close
    // being attempted.
    close();
    return true;
}

void IoImageDataDevice::checkBeforeRead() {}

std::function<bool()> IoImageDataDevice::fetchPackedFrame(void* dst, size_t capacity) {
    const bool read = readPackedFrame(dst, capacity);
    // Captures only the finished answer by value, so the returned function touches neither the
    // frame nor dst.
    return [read] { return read; };
}

void IoImageDataDevice::fillPackedFrame(void* dst, long long stride) {
    packedImage(dst, stride);
}

}  // namespace Tov
