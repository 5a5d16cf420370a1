#pragma once
// The image-file device of a JSON image set: one ".json" document describing
// an acquisition (attributes, experiment loops, channel metadata, text
// information) and naming, frame by frame, the TIFF files that hold the
// pixels, either one file per frame or one single-component file per
// component. The whole document is kept in memory, answered from lazily
// filled caches with repairs and defaults for what it lacks, and written back
// as a whole (to a temporary file renamed over the document) by flush, close
// and the destructor; not by a destructor that a failure runs (an exception
// on its way out through the writer), as the document then holds only a part
// of what the writer meant to set.
//
// A document is outside input. Frame names are refused when empty, when they
// contain NUL, and when they name the document's folder or a folder by their
// form ("sub/"). A relative name is resolved against the document's folder as
// the system resolves it (links followed); one that leads outside that folder,
// through ".." or through a link, is treated like an absolute name: read, but
// never written, copied, renamed or removed.
//
// The frame objects (one TIFF file per frame, or one per component) are the
// library's own: imageData hands them out unopened as IoImageDataDevice.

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
    // Always std::logic_error: a set cannot live in memory.
    JsonFileDevice(std::size_t size, const void* data);
    // Closes, writing a changed document back; a failure there is swallowed.
    ~JsonFileDevice() override;

    // Modes 1, 2, 0x100, 0x101 and 0x102; any other throws std::logic_error
    // "JsonFileDevice: Unrecognized open mode". Options and error are ignored.
    // The modes that read the document (1, 0x100, 0x101) read it here: a
    // missing one answers false, an empty or unparsable one throws
    // std::runtime_error. The modes that write wait for the lock on the set's
    // folder, with no time limit, and hold it until close (no two set
    // writers interleave).
    bool open(IoDevice::OpenMode mode, OpenOptions options, int* error) override;
    // flush, then closed. A failed write-back is thrown and leaves the device
    // open with its changes, so the caller may try again.
    void close() override;
    IoDevice::OpenMode openMode() override;
    std::string filename() override;
    unsigned sequenceCount() override;
    bool sequenceIndex(const std::vector<unsigned>& loopIndexes, unsigned* index) override;
    // Empty for an index past the loop-index table.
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
    // false, touching nothing, when a frame name of the document is refused,
    // names the document (from beside from, to beside to), or its file, on
    // either side, lies outside its set's folder (a move leaves absolute
    // names where they are and moves the document alone).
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
    // Over an implementation object: reached through DeviceOverImpl
    // (tov/core/detail/DeviceOverImpl.h), never by programs.
    TOV_INTERNAL explicit JsonFileDevice(std::unique_ptr<Impl> impl);
    template <class Device>
    friend struct DeviceOverImpl;

    std::unique_ptr<Impl> m_impl;
};

}  // namespace Tov
