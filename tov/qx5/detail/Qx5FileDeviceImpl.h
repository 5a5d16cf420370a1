#pragma once
// The state behind Tov::Qx5FileDevice: the chunk container and the documents
// derived from the file's metadata chunks, each computed once on first need
// and kept for the life of the device (a close and a later open keep them).
// Frame times and component ranges come from custom data the acquisition
// software stores; they are read through the virtual customData so that a
// derived implementation can supply them.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/core/DefaultInitAllocator.h"
#include "tov/core/Export.h"
#include "tov/core/detail/DeviceOverImpl.h"
#include "tov/core/detail/WriterOutcome.h"
#include "tov/metadata/detail/MetadataDocuments.h"
#include "tov/qx5/Qx5FileDevice.h"

namespace Tov {

// The chunk names of a Qx5 file, read by the device and written by its write
// path. Metadata chunks of the two container versions, in the order the
// translation takes them: attributes, experiment, picture metadata, text.
namespace Qx5Chunks {
struct MetadataChunks {
    const char* attributes;
    const char* experiment;
    const char* pictureMetadataPrefix;
    const char* textInfo;
};
inline constexpr MetadataChunks version3{"ImageAttributesLV!", "ImageMetadataLV!", "ImageMetadataSeqLV|",
                                         "ImageTextInfoLV!"};
inline constexpr MetadataChunks version2{"ImageAttributes!", "ImageMetadata!", "ImageMetadataSeq|",
                                         "ImageTextInfo!"};
inline constexpr const char* framePrefix = "ImageDataSeq|";
// The largest sequence index a frame chunk's name can carry: the Python
// reader holds frame indexes as 32-bit signed integers.
inline constexpr long long maxSequenceIndex = 2147483647;
// True for framePrefix, a sequence index up to maxSequenceIndex in decimal
// without leading zeros, and "!": the names of frame chunks.
TOV_INTERNAL bool isFrameChunkName(const std::string& name);
}  // namespace Qx5Chunks

// The chunk container's writer outcome: the device's write path and the
// frames mark it when one of their own calls fails (a read inside a write
// too), and the container's close then stores no map.
struct TOV_INTERNAL ChunkedDeviceOutcome {
    static detail::WriterOutcome& of(Qx5FileDevice::ChunkedDevice& container);
};

class TOV_INTERNAL Qx5FileDevice::Impl {
public:
    using FrameTimes = JsonMetadata::Documents::FrameTimes;

    // A container without a byte device.
    Impl();
    explicit Impl(std::unique_ptr<IoDevice> device);
    virtual ~Impl();

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    virtual bool open(IoDevice::OpenMode mode, IoImageFileDevice::OpenOptions options, int* error);
    virtual void close();
    virtual IoDevice::OpenMode openMode();
    virtual std::string filename();
    virtual bool sequenceIndex(const std::vector<unsigned>& coords, unsigned* seq);
    virtual std::vector<unsigned> loopIndexes(unsigned seq);
    virtual std::vector<std::vector<unsigned>> allLoopIndexes();
    virtual nlohmann::json rawMatadata();
    virtual nlohmann::json attributes();
    virtual ByteBuffer customData(const std::string& name);
    virtual ByteBuffer customData(const std::string& name, unsigned seq);
    virtual nlohmann::json customMetadata(const std::string& name);
    virtual nlohmann::json customMetadata(const std::string& name, unsigned seq);
    virtual nlohmann::json experiment();
    virtual nlohmann::json frameMetadata(unsigned seq, const std::string& pointer);
    virtual std::unique_ptr<IoImageDataDevice> imageData(unsigned seq);
    virtual nlohmann::json metadata();
    virtual nlohmann::json textInfo();
    virtual ByteBuffer chunkedData(const std::string& chunkName);
    virtual size_t setChunkedData(const std::string& chunkName, const ByteBuffer& data);
    virtual bool setRawMetadata(const nlohmann::json& raw);
    virtual bool setImageData(const ByteBuffer& data, unsigned seq);
    virtual bool addImageData(const ByteBuffer& data, unsigned seq);
    virtual bool setImageDataRect(const ByteBuffer& data, unsigned seq, const Rectangle& rect);
    virtual bool addImageDataRect(const ByteBuffer& data, unsigned seq, const Rectangle& rect);

    // The number of frames, the rows of allLoopIndexes(). The base counts its
    // table without copying it; an implementation that answers
    // allLoopIndexes otherwise answers this too.
    virtual unsigned sequenceCount();
    // The cached frame times and component ranges, loaded on first call.
    const FrameTimes& frameTimes();
    const std::vector<float>& componentMinima();
    const std::vector<float>& componentMaxima();

    ChunkedDevice& container() { return m_container; }
    const ChunkedDevice& container() const { return m_container; }

protected:
    void requireOpen() const;
    void requireWritable() const;

private:
    JsonMetadata::Documents::Sources documentSources();
    nlohmann::json readRawMetadata();
    void readComponentRanges(std::vector<float>& minima, std::vector<float>& maxima);
    double fileCreationTime() const;
    nlohmann::json customVariant(const std::string& chunk);

    ChunkedDevice m_container;
    JsonMetadata::Documents m_documents;
};

}  // namespace Tov
