#pragma once
// A frame of the TIFF device: the current plane, strip and tile over the
// device's format strategy.

#include "tov/core/Export.h"
#include "tov/core/IoImageDataDevice.h"
#include "tov/tiff/TifFileDevice.h"

namespace Tov {

// Pixel access to one frame of a TIFF device, forwarding to its format
// strategy. Must not be used after the device is closed or destroyed.
// Property 3 (PropertyStrictTiff) decides what a frame that cannot be given
// does: at 0 (the default) a failed decode (a codec this build lacks, data
// cut short or damaged) or a sample layout the conversion does not serve
// leaves the rows concerned zeroed and the read returns; non-zero makes the
// read throw std::runtime_error with the failure's text. The C interface
// reads every frame with it set.
class TOV_INTERNAL TifFileDevice::ImageData : public IoImageDataDevice {
public:
    ImageData(BaseFormat* format, unsigned frame);
    ~ImageData() override;

    ImageData(const ImageData&) = delete;
    ImageData& operator=(const ImageData&) = delete;

    const void* memoryMappedPlane() const override;
    bool isTiled(long long* tileWidth, long long* tileHeight) const override;
    bool isStriped(long long* rowsPerStrip) const override;
    Interpretation interpretation() const override;
    DataFormat dataFormat() const override;
    long long width() const override;
    long long height() const override;
    long long bitsPerComponentUsed() const override;
    long long bitsPerComponentStored() const override;
    long long componentsPerPixel() const override;
    long long lineAlignment() const override;
    long long planes() const override;
    long long currentPlane() const override;
    void setCurrentPlane(long long plane) override;
    long long currentTileX() const override;
    long long currentTileY() const override;
    void setCurrentTile(long long x, long long y) override;
    long long currentStrip() const override;
    void setCurrentStrip(long long row) override;
    // Plane, strip row and tile origin must lie inside the frame
    // (std::out_of_range otherwise).
    void readCurrentPlane(void* dst, long long stride) override;
    void readCurrentTile(void* dst, long long stride) override;
    void readCurrentStrip(void* dst, long long stride) override;
    void writeCurrentPlane(const void* src, long long stride) override;
    void writeCurrentTile(const void* src, long long stride) override;
    void writeCurrentStrip(const void* src, long long stride) override;
    void readCurrentPlaneRect(void* dst, long long stride, const Rectangle& rect) override;
    void writeCurrentPlaneRect(const void* src, long long stride, const Rectangle& rect) override;

    // std::runtime_error, whatever property 3 says, unless every strip or
    // tile of every page of the frame can fill its rows: what a strict read
    // would refuse at its start, asked before a buffer for the frame is made.
    void checkBeforeRead() override;

protected:
    // The strategy fills the packed rows itself: every strip or tile is read
    // and decoded once, whatever the planes.
    void fillPackedFrame(void* dst, long long stride) override;

private:
    void prepareRead();
    void checkPlane() const;

    BaseFormat* m_format;
    unsigned m_frame;
    long long m_plane = 0;
    long long m_strip = 0;
    long long m_tileX = 0;
    long long m_tileY = 0;
};

}  // namespace Tov
