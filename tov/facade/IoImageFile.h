#pragma once
// The image-file facade: it picks the image-file device by the file name (Qx5, TIFF, JSON set,
// first match), owns it and forwards to it, converting the devices' JSON documents to the
// typed records (tov/core/IoImageFileRecords.h, reached as IoImageFile::Attributes and so on)
// and back; its static operations copy, move and delete image files, sets with all their frame
// files. It sits above the three formats, since it constructs their devices.

#include <memory>
#include <string>
#include <vector>

#include "tov/core/Export.h"
#include "tov/core/IoDevice.h"
#include "tov/core/IoImageDataDevice.h"
#include "tov/core/IoImageFileDevice.h"
#include "tov/core/IoImageFileRecords.h"

namespace Tov {

class TOV_EXPORT IoImageFile : public IoImageFileRecords {
public:
    // The device for that name, constructed on it and not opened; none when no device
    // accepts the name. A name without "." throws std::out_of_range.
    explicit IoImageFile(const std::wstring& filename);
    explicit IoImageFile(const std::string& filenameUtf8);
    explicit IoImageFile(std::unique_ptr<IoImageFileDevice>&& device);
    virtual ~IoImageFile();

    IoImageFile(const IoImageFile&) = delete;
    IoImageFile& operator=(const IoImageFile&) = delete;

    static std::unique_ptr<IoImageFileDevice> createIoImageFileDevice(const std::wstring& filename);
    static std::unique_ptr<IoImageFileDevice> createIoImageFileDevice(const std::string& filenameUtf8);

    bool isNull() const { return !m_device; }
    bool isValid() const { return static_cast<bool>(m_device); }

    // False without a device. Every other member needs one: std::logic_error
    // "no image-file device" otherwise. A set opened for writing or updating waits, with no
    // time limit, while another process or thread holds a set of its folder open for writing
    // (or copies, moves or deletes one there), and holds the folder until close.
    bool open(IoDevice::OpenMode mode, IoImageFileDevice::OpenOptions options, int* error);
    void close();
    IoDevice::OpenMode openMode() const;
    bool isOpen() const;
    bool isOpenForRead() const;
    bool isOpenForWrite() const;
    std::string filename() const;  // UTF-8
    unsigned sequenceCount() const;
    bool sequenceIndex(const std::vector<unsigned>& loopIndexes, unsigned* index) const;
    std::vector<unsigned> loopIndexes(unsigned index) const;
    std::vector<std::vector<unsigned>> allLoopIndexes() const;
    std::unique_ptr<IoImageDataDevice> imageData(unsigned index) const;

    // Fresh records filled from the device's documents; keys a document lacks keep the
    // record's defaults.
    Attributes attributes() const;
    Metadata metadata() const;
    FrameMetadata frameMetadata(unsigned index) const;
    std::vector<ExperimentLoop> experiment() const;
    TextInfo textInfo() const;
    void setAttributes(const Attributes& attributes);
    void setMetadata(const Metadata& metadata);
    void setFrameMetadata(unsigned index, const FrameMetadata& frameMetadata);
    void setExperiment(const std::vector<ExperimentLoop>& experiment);
    void setTextInfo(const TextInfo& textInfo);

    // Both names must be of one format (std::runtime_error "Unsupported format or from/to
    // differ!"); a set goes with every frame file it names. File-system failures answer false.
    // A set's copy, move or delete that answers false leaves both sets as they were (see the
    // README for the one exception). Like every set writer, it first waits for any other
    // process's writer of the sets' folders, with no time limit: a program that holds a set
    // open for writing while it copies into a folder that another process holds the same way
    // waits for that process, and if that one copies into the first one's folder, both wait for
    // ever.
    static bool copyFile(const std::string& from, const std::string& to, bool overwrite);
    static bool moveFile(const std::string& from, const std::string& to);
    // std::runtime_error "Unsupported format!" for a name of no format. A missing file counts
    // as deleted (a set in a folder that is not there too); a folder is never removed.
    static bool deleteFile(const std::string& path);

private:
    IoImageFileDevice& device() const;

    std::unique_ptr<IoImageFileDevice> m_device;
};

}  // namespace Tov
