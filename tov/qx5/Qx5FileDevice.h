#pragma once
// The Qx5 image-file device and its chunk container, ChunkedDevice (signature
// chunk with the format version, named chunks on 4096-byte pages, the chunk
// map at the end of the file located by its last 40 bytes). Its frames
// (ImageData: pixel access to one frame chunk, raw or one zlib stream) are
// internal to the library and reached through IoImageDataDevice.
// A Qx5 file is outside input: every length, position and geometry read from
// it is checked against the bytes that are really there before it is used.

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/core/DefaultInitAllocator.h"
#include "tov/core/Export.h"
#include "tov/core/IoDevice.h"
#include "tov/core/IoImageDataDevice.h"
#include "tov/core/IoImageFileDevice.h"

namespace Tov {

class TOV_EXPORT Qx5FileDevice : public IoImageFileDevice {
public:
    class ChunkedDevice;
    class ImageData;
    class Impl;

    // Last extension, ASCII lower-cased, equals ".qx5"; a name without any
    // "." throws std::out_of_range.
    static bool isAcceptableFilename(const std::wstring& filename);
    static bool isAcceptableFilename(const std::string& filenameUtf8);

    Qx5FileDevice();
    explicit Qx5FileDevice(const std::wstring& path);
    explicit Qx5FileDevice(const std::string& pathUtf8);
    Qx5FileDevice(size_t size, const void* data);
    ~Qx5FileDevice() override;

    Qx5FileDevice(const Qx5FileDevice&) = delete;
    Qx5FileDevice& operator=(const Qx5FileDevice&) = delete;

    bool open(IoDevice::OpenMode mode, OpenOptions options, int* error) override;
    void close() override;
    IoDevice::OpenMode openMode() override;
    std::string filename() override;
    unsigned sequenceCount() override;
    bool sequenceIndex(const std::vector<unsigned>& coords, unsigned* seq) override;
    std::vector<unsigned> loopIndexes(unsigned seq) override;
    std::vector<std::vector<unsigned>> allLoopIndexes() override;
    nlohmann::json rawMetadata() override;
    nlohmann::json attributes() override;
    void setAttributes(const nlohmann::json& attributes) override;
    nlohmann::json metadata() override;
    void setMetadata(const nlohmann::json& metadata) override;
    nlohmann::json frameMetadata(unsigned seq, const std::string& pointer) override;
    void setFrameMetadata(unsigned seq, const nlohmann::json& frameMetadata) override;
    nlohmann::json experiment() override;
    void setExperiment(const nlohmann::json& experiment) override;
    nlohmann::json textInfo() override;
    void setTextInfo(const nlohmann::json& textInfo) override;
    std::unique_ptr<IoImageDataDevice> imageData(unsigned seq) override;
    nlohmann::json customMetadata(const std::string& name) override;
    nlohmann::json customMetadata(const std::string& name, unsigned seq) override;

    // Data of the chunk with this full name; empty when absent.
    ByteBuffer chunkedData(const std::string& chunkName);
    ChunkedDevice& chunkedDevice();
    const ChunkedDevice& chunkedDevice() const;

    // Write path: the container must be open and writable.
    size_t setChunkedData(const std::string& chunkName, const ByteBuffer& data);
    bool setRawMetadata(const nlohmann::json& raw);
    bool setImageData(const ByteBuffer& data, unsigned seq);
    bool addImageData(const ByteBuffer& data, unsigned seq);
    bool setImageDataRect(const ByteBuffer& data, unsigned seq, const Rectangle& rect);
    bool addImageDataRect(const ByteBuffer& data, unsigned seq, const Rectangle& rect);

private:
    // Over an implementation object: reached through DeviceOverImpl
    // (tov/core/detail/DeviceOverImpl.h), never by programs.
    TOV_INTERNAL explicit Qx5FileDevice(std::unique_ptr<Impl> impl);
    template <class Device>
    friend struct DeviceOverImpl;

    std::unique_ptr<Impl> m_impl;
};

// Adds `rows` rows of `rowSize` bytes of `src` into `dst`, element by element:
// bytes up to 8 bits, unsigned 16-bit up to 16, float up to 32 (wrapping sums
// for the integers); more bits throw std::logic_error.
TOV_EXPORT void addData(const void* src, void* dst, long long bitsPerComponent, long long rowSize,
                        long long rows);

// The chunk container. Positions and sizes are signed 64-bit, byte counts
// size_t. Owns its byte device.
class TOV_EXPORT Qx5FileDevice::ChunkedDevice {
public:
    class Impl;

    // chunkType() results.
    enum ChunkType : int { EmptyName = 0, Regular = 1, Signature = 2, FileMap = 3 };

    static constexpr long long pageSize = 4096;
    static constexpr const char* signatureChunkName = "QX5 FILE SIGNATURE CHUNK NAME01!";
    static constexpr const char* chunkMapName = "QX5 CHUNK MAP SIGNATURE 0000001!";
    static constexpr const char* fileMapName = "QX5 FILEMAP SIGNATURE NAME 0001!";

    // Open result codes stored through open()'s error pointer (101 is the
    // Qx5 device's own: a major version other than 2 or 3).
    enum OpenResult : int {
        Opened = 0,
        OlderJpeg2000Form = 100,
        UnsupportedVersion = 101,
        NotQx5 = 102,
        SignatureNotWritten = 103,
        WriterRefused = 104,  // another writer holds the file (errno EWOULDBLOCK)
        VersionTextTooLong = -1,
        ChunkMapUnreadable = -200,
    };

    ChunkedDevice();
    explicit ChunkedDevice(std::unique_ptr<IoDevice> device);
    explicit ChunkedDevice(std::unique_ptr<Impl> impl);
    virtual ~ChunkedDevice();

    ChunkedDevice(const ChunkedDevice&) = delete;
    ChunkedDevice& operator=(const ChunkedDevice&) = delete;

    bool isOpen() const;
    bool isReadible() const;
    bool isWritable() const;
    bool isTruncated() const;
    bool isSequential() const;
    bool isChunkMapOk() const;
    IoDevice* device();
    const IoDevice* device() const;
    std::array<int, 2> version() const;
    void setVersion(const std::array<int, 2>& version);

    bool open(IoDevice::OpenMode mode, IoImageFileDevice::OpenOptions options, int* error);
    // Stores the chunk map first when writable and option bit 1 is set; the
    // byte device is closed even when storing fails (the failure is rethrown).
    // A file opened for an update whose new map cannot be stored is cut back
    // to the end it had at open (or at the last stored map), so it reads as
    // before.
    void close();

    bool loadChunkMap();
    // Appends the map chunk, its locator (the file's last 40 bytes) written
    // last and only after everything before it has reached the disk; a
    // failure cuts the map off again and is thrown.
    bool storeChunkMap();
    bool clearChunkMap();
    // Whether `offset` lies in the part of the file that the map it was
    // opened with (or the last map this open stored) names: bytes there stay
    // as they are until a new map is whole, so that a crash finds the file
    // as it was. Always false for a file written from scratch before its
    // first map.
    bool isCommitted(long long offset) const;
    bool hasChunkInMap(const std::string& name, long long* position, long long* size);
    bool hasChunk(const std::string& name, long long* size) const;
    bool removeChunkFromMap(const std::string& name);
    bool setChunkIntoMap(const std::string& name, long long position, long long size);
    int chunkType(const std::string& name) const;
    std::vector<std::string> chunkNames() const;

    long long newChunk();
    bool nextChunk(long long position, long long* next);
    size_t readChunk(long long position, std::string* name, void* buffer, size_t capacity);
    ByteBuffer readChunk(long long position, std::string* name);
    size_t writeChunk(long long position, const std::string& name, const void* data, size_t length);
    // Writes a chunk at the end of the file, as storeChunk does, without
    // entering it into the map: for data that is to be named only once it is
    // whole (setChunkIntoMap then names it). Returns the chunk's position and
    // stores its data's offset in *dataOffset when given. A chunk that cannot
    // be written whole is cut off again.
    long long appendChunk(const std::string& name, const void* data, size_t length, long long* dataOffset);
    size_t storeChunk(const std::string& name, const void* data, size_t length);
    ByteBuffer loadChunk(const std::string& name);
    long long chunkDataOffset(const std::string& name);
    // The data area of a chunk as both its map entry and its own header
    // allow it: where the header puts it, as long as the shorter of the map's
    // size (when the map knows it) and the header's data length, cut at the
    // end of the file. `headerName` receives the name the header carries (up
    // to its first NUL, at most 255 bytes), which need not be `name`. False
    // when the name is not in the map or no valid header lies at its position.
    bool chunkDataArea(const std::string& name, long long* offset, long long* length,
                       std::string* headerName);

    // Unchecked transfers for callers that already hold an open container.
    size_t readChunkData(long long offset, void* buffer, size_t length);
    size_t writeChunkData(long long offset, const void* data, size_t length);

    // Null when the name is not in the map or the data area does not lie
    // wholly inside the file.
    void* mapChunkData(const std::string& name, size_t* length);
    void unmapChunkData(void* address);

    // True for a name the chunk map can hold: it ends with "!" and contains
    // no other "!" and no NUL.
    static bool isValidChunkName(const std::string& name);

private:
    // Whether the open failed, marked by the device's and its frames' own
    // failing calls too (tov/qx5/detail/Qx5FileDeviceImpl.h).
    friend struct ChunkedDeviceOutcome;

    std::unique_ptr<Impl> m_impl;
};

}  // namespace Tov
