#pragma once
// The format strategy for multi-page TIFF files exported by the acquisition
// software: every frame is `pagesPerFrame()` pages ("TOVCompPlanes") of one
// size and sample layout, and private tags carry the legacy metadata records
// and other named data as blobs. All frames are presented, and the public
// metadata documents are derived from the records exactly as the Qx5 device
// derives them. Reads only: every write and setter throws std::logic_error.
//
// Blobs are read defensively: an entry whose name or data would reach past
// its blob ends the parsing of that blob (the entries before it stay). Every
// page is read with its own fields, its codec and its strips or tiles
// included; a page whose fields would shape another frame than the
// documents describe (size, depth, sample format, samples, planar
// configuration, interpretation, significant bits) throws std::runtime_error
// when it is read; a plane or frame past the last page throws
// std::out_of_range.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/core/DefaultInitAllocator.h"
#include "tov/core/Export.h"
#include "tov/tiff/detail/TifBaseFormat.h"

namespace Tov {

namespace JsonMetadata {
class Documents;
}

class TOV_INTERNAL TifFileDevice::TovFormat : public TifFileDevice::BaseFormat {
public:
    // A strategy for a handle open for reading whose tag directory (the last
    // page when all pages have the first one's size, else the first) holds
    // at least one non-empty blob tag; null otherwise, and the caller falls
    // back to BaseFormat::create. std::runtime_error for a missing required
    // field of that directory.
    static TovFormat* create(TIFF* handle);

    // `pages` pages, `compPlanes` (at least 1) of them per frame, the fields
    // every page is read with, and the blobs of "TOVData", "TOVVariant",
    // "TOVDataSeq" and "TOVVariantSeq".
    TovFormat(TIFF* handle, uint32_t pages, uint16_t compPlanes, const Fields& fields, ByteBuffer data,
              ByteBuffer variant, ByteBuffer dataSeq, ByteBuffer variantSeq);
    ~TovFormat() override;

    // The strips or tiles of the tag directory: every frame is read in
    // them, whatever the layout its pages store (each page's own is read).
    bool isTiled(long long* tileWidth, long long* tileHeight) const override;
    bool isStriped(long long* rowsPerStrip) const override;
    // Colour order reversal only when the frame is the three colour sample
    // planes of one page.
    IoImageDataDevice::Interpretation interpretation() const override;
    // Planes per page x pages per frame. A frame of several pages has a
    // plane of one component for every channel of a page: a colour page
    // gives three, blue, green and red.
    long long planes() const override;
    long long componentsPerPixel() const override;

    // Plane p of frame f is plane p mod k of page f x compPlanes + p / k, k
    // planes per page: its sample plane, or one colour of a colour page.
    void readPlane(unsigned frame, unsigned plane, void* dst, size_t stride) override;
    void readTile(unsigned frame, unsigned plane, unsigned x, unsigned y, void* dst, size_t stride) override;
    void readStrip(unsigned frame, unsigned plane, unsigned row, void* dst, size_t stride) override;
    // The frame's pages in order, each page's channels as a one-page frame
    // has them: [B0, G0, R0, B1, G1, R1] for two colour pages.
    void readPackedFrame(unsigned frame, void* dst, size_t stride) override;
    void requireFrameFilled(unsigned frame) override;
    void writePlane(unsigned frame, unsigned plane, const void* src, size_t stride) override;
    void writeTile(unsigned frame, unsigned plane, unsigned x, unsigned y, const void* src,
                   size_t stride) override;
    void writeStrip(unsigned frame, unsigned plane, unsigned row, const void* src, size_t stride) override;

    // The experiment's loops; listing their rows is refused (std::runtime_error)
    // when they claim more frames than the file has.
    const JsonMetadata::LoopIndexTable& loopTable() override;
    JsonMetadata::LoopIndexTable::Rows allLoopIndexes() override;
    nlohmann::json attributes() override;
    void setAttributes(const nlohmann::json& attributes) override;
    // The data of a "TOVData" entry, or of one sequence of a "TOVDataSeq"
    // entry; empty when absent.
    ByteBuffer customData(const std::string& name) override;
    ByteBuffer customData(const std::string& name, unsigned seq) override;
    // The XML record of a "TOVVariant" entry, or of one sequence of a
    // "TOVVariantSeq" entry, as type-suffixed JSON; null when absent.
    nlohmann::json customMetadata(const std::string& name) override;
    nlohmann::json customMetadata(const std::string& name, unsigned seq) override;
    nlohmann::json experiment() override;
    // std::out_of_range for a sequence index past the loop-index table.
    nlohmann::json frameMetadata(unsigned seq, const std::string& pointer) override;
    nlohmann::json metadata() override;
    void setMetadata(const nlohmann::json& metadata) override;
    void setMetadataRecord(const IoImageFileRecords::Metadata& metadata) override;
    nlohmann::json rawMetadata() override;
    nlohmann::json textInfo() override;

    unsigned pagesPerFrame() const { return m_compPlanes; }
    unsigned frameCount() const { return m_frameCount; }

private:
    // Where an entry's data lie in its blob.
    struct Span {
        uint64_t offset = 0;
        uint64_t size = 0;
    };
    using Named = std::map<std::string, Span>;
    using Sequenced = std::map<std::string, std::map<uint32_t, Span>>;

    // Sample planes of one page.
    unsigned samplePlanesPerPage() const;
    // Planes of the frame that one page gives.
    unsigned planesPerPage() const;
    // Selects the page of the plane and returns the plane within the page.
    unsigned selectPage(unsigned frame, unsigned plane);
    // Selects page `index` of the frame.
    void selectPageOfFrame(unsigned frame, unsigned index);
    // Which piece of its page a read converts: the whole page (kind 0), a
    // tile (1) or a strip (2) at x, y.
    struct PieceKey {
        uint32_t directory = noDirectory;
        int kind = 0;
        unsigned x = 0;
        unsigned y = 0;
        bool strict = false;
        bool operator==(const PieceKey&) const = default;
    };
    // Reads plane `plane` of the frame (a piece of `count` x `rows` pixels,
    // `key` with the page left to fill in) through `read` (destination,
    // stride, sample plane of the page).
    void readPiece(unsigned frame, unsigned plane, void* dst, size_t stride, unsigned count, unsigned rows,
                   PieceKey key, const std::function<void(void*, size_t, unsigned)>& read);
    // Selects the page of the plane; true when it stores its pixels in the
    // strips or tiles the frame presents.
    bool pageStoredAsFrames(unsigned frame, unsigned plane);
    // The piece of `count` x `rows` pixels at (x, y) of a plane of a page
    // stored in other pieces, copied out of the whole plane.
    void readFromPlane(unsigned frame, unsigned plane, unsigned x, unsigned y, unsigned count, unsigned rows,
                       void* dst, size_t stride);
    // Takes the fields of the page just selected for its read; std::runtime_error
    // naming the field when they would shape another frame than m_frameFields.
    void readPageFields(uint32_t page);

    static ByteBuffer copy(const ByteBuffer& blob, const Span& span);
    const Span* find(const Named& entries, const std::string& name) const;
    const Span* find(const Sequenced& entries, const std::string& name, unsigned seq) const;
    nlohmann::json namedRecord(const char* name) const;
    nlohmann::json sequencedRecord(const char* name) const;

    // The fields the documents describe every frame with (those of the tag
    // directory); `fields` holds the selected page's own.
    const Fields m_frameFields;
    uint16_t m_compPlanes;
    uint32_t m_frameCount;
    // The blobs as read, and where their entries lie (the first entry of a
    // name, and of a sequence within a name, wins). Entries refer to their
    // blob instead of copying it: a small blob may name its data many times.
    ByteBuffer m_data, m_variant, m_dataSeq, m_variantSeq;
    Named m_dataEntries, m_variantEntries;
    Sequenced m_dataSeqEntries, m_variantSeqEntries;
    // The last piece whose side-by-side channels were converted whole: the
    // planes of a page are its channels, read one at a time, and each would
    // otherwise convert the whole piece again (a cost of the square of the
    // samples per pixel).
    ByteBuffer m_piece;
    PieceKey m_pieceKey;
    // The last plane read whole for pieces of the frame's layout that its
    // page does not store (kind 3, x the plane).
    ByteBuffer m_plane;
    PieceKey m_planeKey;
    // The documents derived from the records, each on first need.
    std::unique_ptr<JsonMetadata::Documents> m_documents;
};

}  // namespace Tov
