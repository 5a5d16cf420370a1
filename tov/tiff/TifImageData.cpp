// A frame of a TIFF device: the current plane, strip and tile, checked
// against the frame before they reach the strategy as 32-bit numbers.

#include <stdexcept>

#include "tov/core/detail/FrameModeCheck.h"
#include "tov/tiff/detail/TifBaseFormat.h"
#include "tov/tiff/detail/TifImageData.h"

namespace Tov {

namespace {

// For calls that do not suit the frame's layout, such as asking a striped frame for its tile. The
// std::out_of_range of checkInside derives from std::logic_error, so a caller that tells the two
// apart must catch std::out_of_range first.
[[noreturn]] void illegalCall() {
    throw std::logic_error("Illegal call");
}

// Accepts 0 to limit - 1, so a limit of 0 refuses every value. It runs on the 64-bit value before
// the cast to unsigned: 4294967296 would otherwise wrap to plane 0 and a wrong plane would be used
// without an error.
void checkInside(long long value, long long limit, const char* what) {
    if (value < 0 || value >= limit)
        throw std::out_of_range(std::string("TifFileDevice::ImageData: ") + what + " outside the frame");
}

// The frame's texts of its mode check, kept exactly: callers match "not
// radible" as it is spelled.
constexpr detail::FrameModeTexts modeTexts{"TifFileDevice::ImageData", "not radible", "not writable"};

void requireMode(const IoImageDataDevice& frame, IoImageDataDevice::OpenMode bit, const char* operation) {
    detail::requireFrameMode(frame, bit, modeTexts, operation);
}

}  // namespace

// The frame number is stored unchecked, and the current plane is checked only when a read or write
// uses it.
TifFileDevice::ImageData::ImageData(BaseFormat* format, unsigned frame) : m_format(format), m_frame(frame) {}

TifFileDevice::ImageData::~ImageData() = default;

const void* TifFileDevice::ImageData::memoryMappedPlane() const {
    return nullptr;
}

// Methods of this class pass null for sizes they do not need, so a strategy's isTiled, like its
// isStriped, has to accept null pointers.
bool TifFileDevice::ImageData::isTiled(long long* tileWidth, long long* tileHeight) const {
    return m_format->isTiled(tileWidth, tileHeight);
}

bool TifFileDevice::ImageData::isStriped(long long* rowsPerStrip) const {
    return m_format->isStriped(rowsPerStrip);
}

// This and the other layout queries pass no frame number: the strategy answers from its own state,
// not for m_frame in particular.
IoImageDataDevice::Interpretation TifFileDevice::ImageData::interpretation() const {
    return m_format->interpretation();
}

IoImageDataDevice::DataFormat TifFileDevice::ImageData::dataFormat() const {
    return m_format->dataFormat();
}

long long TifFileDevice::ImageData::width() const {
    return m_format->width();
}

long long TifFileDevice::ImageData::height() const {
    return m_format->height();
}

long long TifFileDevice::ImageData::bitsPerComponentUsed() const {
    return m_format->bitsPerComponentUsed();
}

long long TifFileDevice::ImageData::bitsPerComponentStored() const {
    return m_format->bitsPerComponentStored();
}

long long TifFileDevice::ImageData::componentsPerPixel() const {
    return m_format->componentsPerPixel();
}

long long TifFileDevice::ImageData::lineAlignment() const {
    return 1;
}

long long TifFileDevice::ImageData::planes() const {
    return m_format->planes();
}

long long TifFileDevice::ImageData::currentPlane() const {
    return m_plane;
}

// Stores any value, even one outside the frame; checkPlane throws at the next read or write of a
// plane, tile or strip.
void TifFileDevice::ImageData::setCurrentPlane(long long plane) {
    m_plane = plane;
}

long long TifFileDevice::ImageData::currentTileX() const {
    if (!isTiled(nullptr, nullptr)) illegalCall();
    return m_tileX;
}

long long TifFileDevice::ImageData::currentTileY() const {
    if (!isTiled(nullptr, nullptr)) illegalCall();
    return m_tileY;
}

void TifFileDevice::ImageData::setCurrentTile(long long x, long long y) {
    long long tw = 0, th = 0;
    if (!isTiled(&tw, &th)) illegalCall();
    // Rounds down to the tile's first column, and the next line does the same for rows: with tiles
    // 256 wide, x = 300 gives 300 - 44 = 256. Later range checks see this origin, not the x and y
    // passed in.
    m_tileX = x - x % tw;
    m_tileY = y - y % th;
}

long long TifFileDevice::ImageData::currentStrip() const {
    if (!isStriped(nullptr)) illegalCall();
    return m_strip;
}

void TifFileDevice::ImageData::setCurrentStrip(long long row) {
    long long rows = 0;
    if (!isStriped(&rows)) illegalCall();
    // Keeps the first row of the strip, not the strip's index: with 16 rows per strip, row 37
    // gives 37 - 5 = 32. With more rows per strip than the row number, the result is 0.
    m_strip = row - row % rows;
}

void TifFileDevice::ImageData::prepareRead() {
    // Set anew before each read because the flag lives in the strategy, where checkBeforeRead may
    // have left it true.
    m_format->setThrowOnError(propertyInt(PropertyStrictTiff) != 0);
    // Without this, the text of a strict failure could carry a libtiff message left by an earlier
    // operation.
    m_format->forgetLibtiffMessage();
}

void TifFileDevice::ImageData::checkPlane() const {
    checkInside(m_plane, planes(), "plane");
}

void TifFileDevice::ImageData::readCurrentPlane(void* dst, long long stride) {
    // The checks come before prepareRead, so a refused call leaves the strategy's strictness and
    // kept message as they were.
    requireMode(*this, Read, "readCurrentPlane");
    checkPlane();
    prepareRead();
    m_format->readPlane(m_frame, static_cast<unsigned>(m_plane), dst, static_cast<size_t>(stride));
}

void TifFileDevice::ImageData::readCurrentTile(void* dst, long long stride) {
    requireMode(*this, Read, "readCurrentTile");
    // The layout is tested before the coordinates, so a frame without tiles reports an illegal
    // call rather than a range error.
    if (!isTiled(nullptr, nullptr)) illegalCall();
    checkPlane();
    checkInside(m_tileX, width(), "tile column");
    checkInside(m_tileY, height(), "tile row");
    prepareRead();
    m_format->readTile(m_frame, static_cast<unsigned>(m_plane), static_cast<unsigned>(m_tileX),
                       static_cast<unsigned>(m_tileY), dst, static_cast<size_t>(stride));
}

void TifFileDevice::ImageData::readCurrentStrip(void* dst, long long stride) {
    requireMode(*this, Read, "readCurrentStrip");
    if (!isStriped(nullptr)) illegalCall();
    checkPlane();
    checkInside(m_strip, height(), "strip row");
    prepareRead();
    m_format->readStrip(m_frame, static_cast<unsigned>(m_plane), static_cast<unsigned>(m_strip), dst,
                        static_cast<size_t>(stride));
}

void TifFileDevice::ImageData::checkBeforeRead() {
    // With the flag off, the strategy's runtimeError returns without throwing for a fault in the
    // file, so a frame that is not strict would pass this check unnoticed.
    m_format->setThrowOnError(true);  // the next read sets it from property 3 again
    m_format->requireFrameFilled(m_frame);
}

// Takes no account of the current plane, tile or strip, and makes no mode check of its own.
void TifFileDevice::ImageData::fillPackedFrame(void* dst, long long stride) {
    prepareRead();
    m_format->readPackedFrame(m_frame, dst, static_cast<size_t>(stride));
}

// Writes skip prepareRead, so property 3 is not consulted and the strategy keeps the strictness
// last set.
void TifFileDevice::ImageData::writeCurrentPlane(const void* src, long long stride) {
    requireMode(*this, Write, "writeCurrentPlane");
    checkPlane();
    m_format->writePlane(m_frame, static_cast<unsigned>(m_plane), src, static_cast<size_t>(stride));
}

void TifFileDevice::ImageData::writeCurrentTile(const void* src, long long stride) {
    requireMode(*this, Write, "writeCurrentTile");
    if (!isTiled(nullptr, nullptr)) illegalCall();
    checkPlane();
    checkInside(m_tileX, width(), "tile column");
    checkInside(m_tileY, height(), "tile row");
    m_format->writeTile(m_frame, static_cast<unsigned>(m_plane), static_cast<unsigned>(m_tileX),
                        static_cast<unsigned>(m_tileY), src, static_cast<size_t>(stride));
}

void TifFileDevice::ImageData::writeCurrentStrip(const void* src, long long stride) {
    requireMode(*this, Write, "writeCurrentStrip");
    if (!isStriped(nullptr)) illegalCall();
    checkPlane();
    checkInside(m_strip, height(), "strip row");
    m_format->writeStrip(m_frame, static_cast<unsigned>(m_plane), static_cast<unsigned>(m_strip), src,
                         static_cast<size_t>(stride));
}

// The rectangle calls are refused under the whole-plane names; the texts are kept exactly
// (callers match them).
void TifFileDevice::ImageData::readCurrentPlaneRect(void*, long long, const Rectangle&) {
    // Thrown before any mode or plane check, so the answer is the same for every frame and
    // rectangle.
    throw std::logic_error("TifFileDevice::ImageData::readCurrentPlane: not implemented");
}

// Kept exactly, as above.
void TifFileDevice::ImageData::writeCurrentPlaneRect(const void*, long long, const Rectangle&) {
    throw std::logic_error("TifFileDevice::ImageData::writeCurrentPlane: not implemented");
}

}  // namespace Tov
