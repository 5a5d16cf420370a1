#pragma once
// Pixel access to one frame of an image file: the abstract base of every frame
// object. A frame class says how one plane is stored (whole plane, strips or
// tiles); the base keeps the open mode, a caller-owned abort flag and a table
// of integer properties, and offers the transfers into packed, planar and float
// layouts, downsampled rectangles and picked pixels.
//
// Strides are in bytes. A frame's own row y starts at
// y * align(width() * bytesPerComponent() * componentsPerPixel(), lineAlignment()).

#include <cstddef>
#include <functional>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tov/core/Export.h"

namespace Tov {

struct Rectangle {
    long long x = 0;
    long long y = 0;
    long long width = 0;
    long long height = 0;
};

class TOV_EXPORT IoImageDataDevice {
public:
    // Bits 1 read and 2 write are all the base tests; a frame class may give
    // the others a meaning (the Qx5 frame: 4 map, 8 never map, 0x10 mapped).
    enum OpenMode : unsigned {
        NotOpen = 0x00,
        Read = 0x01,
        Write = 0x02,
        Map = 0x04,
        NoMap = 0x08,
        PlaneMapped = 0x10,
    };
    enum Property : int {
        PropertyReserved = 1,     // read by nobody
        PropertyThreadCount = 2,  // workers of ParallelFor; negative: hardware concurrency
        PropertyStrictTiff = 3,   // non-zero: a failing TIFF transfer throws
    };
    // Packed transfers of several planes store plane p as component 2 - p
    // (Rgb, three planes) or 3 - p (Rgba, four planes).
    enum Interpretation : int { InterpretationNone = 0, InterpretationRgb = 1, InterpretationRgba = 2 };
    enum DataFormat : int { DataFormatUnsigned = 0, DataFormatFloat = 1 };
    // First the column (x), then the row (y).
    using Coordinates = std::pair<long long, long long>;

    friend constexpr OpenMode operator|(OpenMode a, OpenMode b) {
        return static_cast<OpenMode>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
    }

    IoImageDataDevice();
    IoImageDataDevice(const IoImageDataDevice&) = delete;
    IoImageDataDevice& operator=(const IoImageDataDevice&) = delete;

    virtual ~IoImageDataDevice();  // does not close
    // Records the mode and returns true; frame classes call it last.
    virtual bool open(OpenMode mode);
    // std::logic_error "IoImageDataDevice::close: already closed" when closed.
    virtual void close();
    // True when 9 <= bitsPerComponentUsed() <= 15; *mask then receives the
    // mask of the significant bits.
    virtual bool shouldFix16bitDataOverflow(unsigned short* mask) const;
    // The current plane in the frame's own row layout when it lies in memory, else null.
    virtual const void* memoryMappedPlane() const = 0;
    virtual bool isTiled(long long* tileWidth, long long* tileHeight) const = 0;
    virtual bool isStriped(long long* rowsPerStrip) const = 0;
    virtual Interpretation interpretation() const = 0;
    virtual DataFormat dataFormat() const = 0;
    virtual long long width() const = 0;
    virtual long long height() const = 0;
    virtual long long bitsPerComponentUsed() const = 0;
    virtual long long bitsPerComponentStored() const = 0;
    virtual long long componentsPerPixel() const = 0;
    virtual long long lineAlignment() const = 0;
    virtual long long planes() const = 0;
    virtual long long currentPlane() const = 0;
    virtual void setCurrentPlane(long long plane) = 0;
    virtual long long currentTileX() const = 0;
    virtual long long currentTileY() const = 0;
    // Selects the tile holding the pixel at column x, row y.
    virtual void setCurrentTile(long long x, long long y) = 0;
    virtual long long currentStrip() const = 0;
    // Selects the strip holding the given row.
    virtual void setCurrentStrip(long long row) = 0;
    virtual void readCurrentPlane(void* dst, long long stride) = 0;
    virtual void readCurrentTile(void* dst, long long stride) = 0;
    virtual void readCurrentStrip(void* dst, long long stride) = 0;
    virtual void writeCurrentPlane(const void* src, long long stride) = 0;
    virtual void writeCurrentTile(const void* src, long long stride) = 0;
    virtual void writeCurrentStrip(const void* src, long long stride) = 0;
    virtual void readCurrentPlaneRect(void* dst, long long stride, const Rectangle& rect) = 0;
    virtual void writeCurrentPlaneRect(const void* src, long long stride, const Rectangle& rect) = 0;

    OpenMode openMode() const { return m_openMode; }

    long long channels() const { return componentsPerPixel() * planes(); }
    // alignment * ((value + alignment - 1) / alignment); std::invalid_argument
    // for an alignment below 1.
    static long long align(long long value, long long alignment) {
        if (alignment < 1)
            throw std::invalid_argument("IoImageDataDevice::align: alignment must be positive");
        return alignment * ((value + alignment - 1) / alignment);
    }
    // 1 up to 8 bits (also 0 and below), 2 up to 16, 4 up to 32, 8 up to 64, 0 above.
    static constexpr long long bytesPerComponent(long long bits) {
        return bits <= 8 ? 1 : bits <= 16 ? 2 : bits <= 32 ? 4 : bits <= 64 ? 8 : 0;
    }
    long long bytesPerComponent() const { return bytesPerComponent(bitsPerComponentStored()); }
    // Row size of a packed frame, all channels side by side, aligned: the
    // frames' one row rule. std::invalid_argument (align's) for an alignment
    // below 1, std::runtime_error "IoImageDataDevice: invalid frame geometry"
    // when the row does not fit.
    long long packedLineSize(long long alignment) const;

    // std::logic_error "IoImageDataDevice::propertyInt: no such property".
    int propertyInt(Property key) const;
    // Inserts or replaces.
    void setPropertyInt(Property key, int value);

    // The flag is owned by the caller and may be set from another thread; it
    // is read atomically, so the writer should set it through std::atomic_ref.
    void setAbortFlag(bool* flag) { m_abortFlag = flag; }
    bool* abortFlag() const { return m_abortFlag; }
    bool isAborted() const;
    // Tov::Exception::Aborted when the abort flag is set.
    void checkAbort() const;

    // Whole-frame transfers. Every read needs mode bit 1 ("IoImageDataDevice::
    // readImage: not readible"), setPackedImage bit 2 ("... not writable").
    void packedImage(void* dst, long long stride);
    void setPackedImage(const void* src, long long stride);
    void packedImageToFloat(float* dst, long long stride);
    void packedImageRect(void* dst, long long stride, const Rectangle& rect);
    void packedImageRectToFloat(float* dst, long long stride, const Rectangle& rect);
    void planarImage(void* dst, long long stride);

    // The whole frame read by a closed frame object into `dst` (`capacity`
    // bytes), packed as packedImage stores it with rows packedLineSize(4)
    // bytes apart: the frame opens itself for reading and closes again.
    // False, with nothing read, when that layout needs more than `capacity`
    // bytes or open() declines (the frame's data are missing);
    // std::runtime_error "IoImageDataDevice: invalid frame geometry" when its
    // size overflows. It opens, fills the rows through fillPackedFrame and
    // closes; a frame class that can fill them without opening overrides it.
    virtual bool readPackedFrame(void* dst, size_t capacity);
    // readPackedFrame in two steps, for a caller that lets one thread at a
    // time use the frame's file device but decodes frames on several: the
    // call does what needs the file device (and throws what readPackedFrame
    // throws there) and returns the rest, which reads only this frame object
    // and the memory it was handed, so it may run beside other calls on the
    // file device. The rest runs once, on the calling thread, while this
    // frame object lives, and answers (or throws) as readPackedFrame does. A
    // frame class whose decoding needs its file device, as this default,
    // does everything in the first step.
    virtual std::function<bool()> fetchPackedFrame(void* dst, size_t capacity);
    // Asked before a buffer is made for the frame: throws what the frame's
    // file can already tell would fail a strict read of it (a file that
    // merely claims more than it stores), so that such a claim costs no
    // allocation. The default has nothing to check.
    virtual void checkBeforeRead();

    // Nearest-sample reads of rectangle (x, y, w, h) of the frame scaled to
    // scaledWidth x scaledHeight.
    void readCurrentDownsampledRect(long long scaledWidth, long long scaledHeight, long long x, long long y,
                                    long long w, long long h, void* dst, long long dstStride);
    void packedDownsampledRect(long long scaledWidth, long long scaledHeight, long long x, long long y,
                               long long w, long long h, void* dst, long long dstStride);
    void planarDownsampledRect(long long scaledWidth, long long scaledHeight, long long x, long long y,
                               long long w, long long h, void* dst, long long dstStride);

    // The samples of a list of pixels, in request order.
    void readCurrentPixels(const std::vector<Coordinates>& coordinates, void* dst, long long dstSize);
    void packedPixels(const std::vector<Coordinates>& coordinates, void* dst, long long dstSize);
    void planarPixels(const std::vector<Coordinates>& coordinates, void* dst, long long dstSize);

protected:
    // The rows of readPackedFrame, `stride` bytes apart, with the frame open
    // for reading: packedImage, unless the frame class packs its storage
    // itself.
    virtual void fillPackedFrame(void* dst, long long stride);

    std::map<Property, int>& properties() { return m_properties; }
    const std::map<Property, int>& properties() const { return m_properties; }

private:
    OpenMode m_openMode = NotOpen;
    bool* m_abortFlag = nullptr;
    std::map<Property, int> m_properties;
};

}  // namespace Tov
