#pragma once
// The image-file device of a JSON image set: one ".json" document describing
// an acquisition (attributes, experiment loops, channel metadata, text
// information) and naming, frame by frame, the TIFF files that hold the
// pixels, either one file per frame or one single-component file per
// component. The whole document is kept in memory, answered from lazily
// filled caches with repairs and defaults for what it lacks, and written back
// as a whole (to a temporary file renamed over the document) by flush, close
// and the destructor.
//
// A document is outside input. Frame names are refused when empty, when they
// contain NUL, and when they name the document's folder or a folder by their
// form ("sub/"). A relative name is resolved against the document's folder as
// the system resolves it (links followed); one that leads outside that folder,
// through ".." or through a link, is treated like an absolute name: read, but
// never written, copied, renamed or removed.
//
// ImageData and ImageDataN are the frame objects, one TIFF file per frame or
// one per component (component c is plane c); the device hands them out
// unopened, and they hold paths and documents, not the device.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/core/Export.h"
#include "tov/core/IoDevice.h"
#include "tov/core/IoFile.h"
#include "tov/core/IoImageDataDevice.h"
#include "tov/core/IoImageFileDevice.h"

namespace Tov {

class TifFileDevice;

// The byte-device mode a frame open mode needs: write (2) when the frame mode
// has the write bit, else read (1).
TOV_EXPORT IoDevice::OpenMode toFileOpenMode(IoImageDataDevice::OpenMode mode);

class TOV_EXPORT JsonFileDevice : public IoImageFileDevice, public IoFile {
public:
    class Impl;
    class ImageData;
    class ImageDataN;

    // Last extension, lower-cased, equals ".json"; a name without any "."
    // throws std::out_of_range.
    static bool isAcceptableFilename(const std::wstring& filename);
    static bool isAcceptableFilename(const std::string& filenameUtf8);

    JsonFileDevice();
    explicit JsonFileDevice(const std::wstring& path);
    explicit JsonFileDevice(const std::string& pathUtf8);
    explicit JsonFileDevice(std::unique_ptr<Impl> impl);
    // Always std::logic_error: a set cannot live in memory.
    JsonFileDevice(std::size_t size, const void* data);
    // Closes, writing a changed document back; a failure there is swallowed.
    ~JsonFileDevice() override;

    // Modes 1, 2, 0x100, 0x101 and 0x102; any other throws std::logic_error
    // "JsonFileDevice: Unrecognized open mode". Options and error are ignored.
    bool open(IoDevice::OpenMode mode, OpenOptions options, int* error) override;
    // flush, then closed. A failed write-back is thrown and leaves the device
    // open with its changes, so the caller may try again.
    void close() override;
    IoDevice::OpenMode openMode() override;
    std::string filename() override;
    unsigned sequenceCount() override;
    bool sequenceIndex(const std::vector<unsigned>& loopIndexes, unsigned* index) override;
    // std::out_of_range for an index past the loop-index table.
    std::vector<unsigned> loopIndexes(unsigned index) override;
    std::vector<std::vector<unsigned>> allLoopIndexes() override;
    nlohmann::json rawMetadata() override;
    nlohmann::json attributes() override;
    void setAttributes(const nlohmann::json& attributes) override;
    nlohmann::json metadata() override;
    void setMetadata(const nlohmann::json& metadata) override;
    // The pointer is ignored: the whole frame document is answered.
    nlohmann::json frameMetadata(unsigned index, const std::string& pointer) override;
    void setFrameMetadata(unsigned index, const nlohmann::json& frameMetadata) override;
    nlohmann::json experiment() override;
    void setExperiment(const nlohmann::json& experiment) override;
    nlohmann::json textInfo() override;
    void setTextInfo(const nlohmann::json& textInfo) override;
    std::unique_ptr<IoImageDataDevice> imageData(unsigned index) override;
    nlohmann::json customMetadata(const std::string& name) override;
    nlohmann::json customMetadata(const std::string& name, unsigned index) override;

    // The set at `from` (its document and every frame file it names) to `to`.
    // They act on the paths given, not on this device's file, and answer
    // false, touching nothing, when a frame name of the document is refused
    // or its file, on either side, lies outside its set's folder (a move
    // leaves absolute names where they are and moves the document alone).
    bool copyFile(const std::string& from, const std::string& to, bool overwrite) const override;
    // A move that fails part-way renames back what it had moved.
    bool moveFile(const std::string& from, const std::string& to) const override;
    bool deleteFile(const std::string& path) const override;

    // The whole document.
    nlohmann::json contents();
    // Writes a changed document back: a temporary file beside it, renamed over
    // it. A failure throws and keeps the document marked changed. A document
    // that is a link is written to the link's target, and stays a link; a
    // document with several hard links becomes a new file under its own name,
    // while its other names keep the old content.
    void flush();
    // The frame entry's "files", or null.
    nlohmann::json frameRef(unsigned index);
    void setFrameRef(unsigned index, const nlohmann::json& files);
    // Every frame entry's file names as stored, frame after frame.
    std::vector<std::string> allFrameFilenames();

private:
    std::unique_ptr<Impl> m_impl;
};

// One frame in one TIFF file holding all its components. Every slot but open
// and close forwards to the TIFF file's frame object, which exists only while
// open: before, and after close, they throw std::logic_error
// "JsonFileDevice::ImageData::idd imageDataDevice not available".
class TOV_EXPORT JsonFileDevice::ImageData : public IoImageDataDevice {
public:
    // A frame opened for writing creates its TIFF file with the attributes and
    // metadata (unless null) before any pixel is written. With mayWrite false
    // (the device's choice for a frame outside the set's folder) a write open
    // answers false.
    ImageData(const std::string& path, const nlohmann::json& attributes, const nlohmann::json& metadata,
              bool mayWrite = true);
    ~ImageData() override;

    ImageData(const ImageData&) = delete;
    ImageData& operator=(const ImageData&) = delete;

    // Read or write, not both (a TIFF is either read or created): a mode with
    // both bits answers false. A failed open leaves the frame closed.
    bool open(OpenMode mode) override;
    void close() override;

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
    void readCurrentPlane(void* dst, long long stride) override;
    void readCurrentTile(void* dst, long long stride) override;
    void readCurrentStrip(void* dst, long long stride) override;
    void writeCurrentPlane(const void* src, long long stride) override;
    void writeCurrentTile(const void* src, long long stride) override;
    void writeCurrentStrip(const void* src, long long stride) override;
    // Not implemented: std::logic_error.
    void readCurrentPlaneRect(void* dst, long long stride, const Rectangle& rect) override;
    void writeCurrentPlaneRect(const void* src, long long stride, const Rectangle& rect) override;

private:
    IoImageDataDevice& frame() const;
    // The strictness switch (property 3) of this frame, handed to the TIFF
    // frame before each read.
    IoImageDataDevice& readingFrame();

    std::unique_ptr<TifFileDevice> m_tiff;
    nlohmann::json m_attributes;
    nlohmann::json m_metadata;
    std::unique_ptr<IoImageDataDevice> m_frame;
    bool m_mayWrite;
};

// One frame in one single-component TIFF file per component: file p is plane
// p, so the base's packed transfers interleave the files into the components
// of each pixel. The files must agree (one plane, one component, the same
// width, height, depth and format); open refuses them otherwise.
class TOV_EXPORT JsonFileDevice::ImageDataN : public IoImageDataDevice {
public:
    // std::invalid_argument for an empty path list.
    ImageDataN(const std::vector<std::string>& paths, const nlohmann::json& attributes,
               const nlohmann::json& metadata, bool mayWrite = true);
    ~ImageDataN() override;

    ImageDataN(const ImageDataN&) = delete;
    ImageDataN& operator=(const ImageDataN&) = delete;

    // Opens every part; a part that fails closes those already open and
    // answers false. Parts that disagree in geometry throw std::runtime_error.
    bool open(OpenMode mode) override;
    void close() override;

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
    // Planes past the last file are refused when used (std::out_of_range).
    void setCurrentPlane(long long plane) override;
    long long currentTileX() const override;
    long long currentTileY() const override;
    void setCurrentTile(long long x, long long y) override;
    long long currentStrip() const override;
    void setCurrentStrip(long long row) override;
    void readCurrentPlane(void* dst, long long stride) override;
    void readCurrentTile(void* dst, long long stride) override;
    void readCurrentStrip(void* dst, long long stride) override;
    void writeCurrentPlane(const void* src, long long stride) override;
    void writeCurrentTile(const void* src, long long stride) override;
    void writeCurrentStrip(const void* src, long long stride) override;
    // Not implemented: std::logic_error.
    void readCurrentPlaneRect(void* dst, long long stride, const Rectangle& rect) override;
    void writeCurrentPlaneRect(const void* src, long long stride, const Rectangle& rect) override;

private:
    ImageData& part() const;
    ImageData& readingPart();
    void checkPartsAgree() const;

    long long m_currentPlane = 0;
    std::vector<std::shared_ptr<ImageData>> m_parts;
};

}  // namespace Tov
