#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <locale>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "tov/core/IoMemoryBuffer.h"
#include "tov/core/detail/ByteDevice.h"
#include "tov/core/detail/WriterOutcome.h"
#include "tov/qx5/Qx5FileDevice.h"
#include "tov/qx5/detail/Qx5FileDeviceImpl.h"

namespace Tov {

static_assert(std::endian::native == std::endian::little, "the Qx5 container is stored little-endian");

namespace {

constexpr std::uint32_t chunkMagic = 0x0ABECEDA;
constexpr size_t headerSize = 16;
constexpr size_t signatureChunkSize = 112;
constexpr size_t signatureNameSize = 32;
constexpr size_t versionAreaSize = 64;
constexpr size_t locatorSize = 40;
constexpr size_t mapNameSize = 32;
constexpr unsigned char jpeg2000Signature[8] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20};
constexpr char zeroPage[4096] = {};

// Zero bytes after a name of n bytes so that header, name area and L data
// bytes fill whole pages; always 20 to 4115. The sum may wrap: 2^64 is a
// multiple of 4096, so the remainder is still right.
size_t paddingFor(size_t nameLength, size_t dataLength) {
    return 4115 - ((dataLength + nameLength + 4131) % 4096);
}

// Whether an error of a compaction says that the file cannot be compacted
// here (no file can be made beside it, nor its room, its owner, group, mode,
// attributes or name given), rather than that the disk failed.
bool cannotBeMade(int error) {
    constexpr int kinds[] = {EACCES,  EPERM,  EROFS,  ENOSPC, EDQUOT,  EFBIG, EBUSY, EXDEV,
                             ENOTSUP, EMLINK, EEXIST, ESTALE, ENODATA, E2BIG, EINVAL};
    return std::find(std::begin(kinds), std::end(kinds), error) != std::end(kinds);
}

long long pageUp(long long offset) {
    return (offset + 4095) / 4096 * 4096;
}

template <class T>
T load(const void* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

template <class T>
void store(void* p, T value) {
    std::memcpy(p, &value, sizeof value);
}

}  // namespace

class TOV_INTERNAL Qx5FileDevice::ChunkedDevice::Impl {
public:
    struct ChunkHeader {
        std::uint32_t magic = 0;
        std::uint32_t nameLength = 0;
        std::uint64_t dataLength = 0;
        long long dataStart = 0;  // file offset of the data area
    };
    struct SZxChunkMapItem {
        long long position;
        long long size;  // -1: unknown, resolved from the chunk header on demand
        // Where the data starts, once a read-only container has read the
        // header; -1 until then. Frames are opened often, headers read once.
        long long dataOffset = -1;
        // With dataOffset: the header's data length and name (cut after
        // nameLimit bytes).
        std::uint64_t headerLength = 0;
        std::string headerName{};
    };
    // Names the container reports from headers are cut after this many
    // bytes: enough to tell any name a caller compares with.
    static constexpr size_t nameLimit = 255;

    Impl() = default;
    explicit Impl(std::unique_ptr<IoDevice> byteDevice) : device(std::move(byteDevice)) {}
    virtual ~Impl() = default;

    unsigned mode() const { return device ? static_cast<unsigned>(device->openMode()) : 0u; }
    bool readable() const { return (mode() & (IoDevice::Read | IoDevice::Update)) != 0; }
    // Only the process that opened the file writes it: a copy of the device
    // in a child made by fork writes, compacts and renames nothing.
    bool writable() const {
        return (mode() & (IoDevice::Write | IoDevice::Append | IoDevice::Update)) != 0 && openedHere();
    }
    bool openedHere() const { return opener == detail::processId(); }

    // The three texts are kept exactly, "readible" included: callers match them.
    void requireOpen() const {
        if (mode() == 0) throw std::logic_error("device is not open");
    }
    void requireReadable() const {
        if (!readable()) throw std::logic_error("device is not readible");
    }
    void requireWritable() const {
        if (!writable()) throw std::logic_error("device is not writable");
    }

    // Positions the byte device; a stream in update mode needs a positioning
    // call between reads and writes, so it is always repositioned.
    void moveTo(long long position) {
        if ((mode() & IoDevice::Update) != 0 || device->pos() != position)
            device->seek(position, IoDevice::Begin);
    }

    // A read first puts out the bytes the file device still gathers from
    // earlier writes: their failure is a failed write of this open, not a
    // failed read, so it is put out here, where it marks the open failed.
    void writeOutBeforeRead() {
        if (!writable()) return;
        marking([&] { detail::flushDevice(*device); });
    }

    // Locates a chunk: reads the header at `position` and its name area, and
    // leaves the byte device at the chunk's data. The name (when asked for)
    // ends at the first NUL, or after `limit` bytes. False when there is no
    // valid header.
    bool readHeader(long long position, ChunkHeader& header, std::string* name,
                    size_t limit = std::numeric_limits<size_t>::max()) {
        if (position < 0) return false;
        writeOutBeforeRead();
        moveTo(position);
        unsigned char raw[headerSize];
        if (device->readData(raw, headerSize) != headerSize) return false;
        header.magic = load<std::uint32_t>(raw);
        header.nameLength = load<std::uint32_t>(raw + 4);
        header.dataLength = load<std::uint64_t>(raw + 8);
        if (header.magic != chunkMagic || header.nameLength == 0) return false;
        header.dataStart = position + static_cast<long long>(headerSize + header.nameLength);
        if (name != nullptr) {
            name->clear();
            // In pieces, so a hostile name length costs no allocation of its own.
            char piece[4096];
            size_t left = std::min<size_t>(header.nameLength, limit);
            while (left > 0) {
                const size_t got = device->readData(piece, std::min(left, sizeof piece));
                const void* nul = std::memchr(piece, 0, got);
                if (nul != nullptr) {
                    name->append(piece, static_cast<size_t>(static_cast<const char*>(nul) - piece));
                    break;
                }
                name->append(piece, got);
                if (got < std::min(left, sizeof piece)) break;
                left -= got;
            }
        }
        moveTo(header.dataStart);
        return true;
    }

    // The header of map entry `item`'s chunk: read once by a read-only
    // container and kept (nothing written through it can move a header under
    // the cache), read afresh otherwise. False without a valid header.
    struct Located {
        long long dataStart = 0;
        std::uint64_t dataLength = 0;
        std::string name;  // cut after nameLimit bytes
    };
    bool locate(SZxChunkMapItem& item, Located& located) {
        if (!writable() && item.dataOffset >= 0) {
            located = {item.dataOffset, item.headerLength, item.headerName};
            return true;
        }
        ChunkHeader header;
        if (!readHeader(item.position, header, &located.name, nameLimit)) return false;
        located.dataStart = header.dataStart;
        located.dataLength = header.dataLength;
        if (!writable()) {
            item.dataOffset = header.dataStart;
            item.headerLength = header.dataLength;
            item.headerName = located.name;
        }
        return true;
    }

    // The one rule for the data of a located chunk: a read of `count` bytes
    // from its start must lie wholly inside the file, checked before any
    // byte is read or allocated for; the declared length alone proves nothing.
    void requireInFile(const ChunkHeader& header, std::uint64_t count) {
        if (count > static_cast<std::uint64_t>(bytesFrom(header.dataStart)))
            throw std::runtime_error("chunk data runs past the end of the file");
    }
    void readData(const ChunkHeader& header, void* buffer, std::uint64_t count) {
        requireInFile(header, count);
        moveTo(header.dataStart);
        if (device->readData(buffer, static_cast<size_t>(count)) != count)
            throw std::runtime_error("could not read all chunk data");
    }

    // Bytes of the file from `offset` to its end (0 when past it).
    long long bytesFrom(long long offset) {
        const long long fileSize = device->size();
        return offset >= fileSize ? 0 : fileSize - offset;
    }

    // True when all n zero bytes were written.
    bool writeZeros(size_t n) {
        while (n > 0) {
            const size_t piece = std::min(n, sizeof zeroPage);
            if (device->writeData(zeroPage, piece) != piece) return false;
            n -= piece;
        }
        return true;
    }

    // The end of the file, padded with zeros to the next page.
    long long appendPosition() {
        device->seek(0, IoDevice::End);
        const long long end = device->pos();
        const long long position = (end + pageSize - 1) / pageSize * pageSize;
        if (!writeZeros(static_cast<size_t>(position - end)))
            throw std::runtime_error("Could not write all data");
        return position;
    }

    int readSignature() {
        unsigned char raw[signatureChunkSize];
        const size_t got = device->readData(raw, sizeof raw);
        if (got < sizeof raw || load<std::uint32_t>(raw) != chunkMagic) {
            if (got >= sizeof jpeg2000Signature &&
                std::memcmp(raw, jpeg2000Signature, sizeof jpeg2000Signature) == 0)
                return OlderJpeg2000Form;
            return NotQx5;
        }
        if (load<std::uint32_t>(raw + 4) != signatureNameSize ||
            load<std::uint64_t>(raw + 8) != versionAreaSize ||
            std::memcmp(raw + headerSize, signatureChunkName, signatureNameSize) != 0)
            return NotQx5;
        const char* area = reinterpret_cast<const char*>(raw + headerSize + signatureNameSize);
        // Stored files rely on these quirks: the first three characters are
        // not checked, and a field the stream does not reach keeps its value.
        std::istringstream text(std::string(area, strnlen(area, versionAreaSize)));
        text.imbue(std::locale::classic());  // no digit grouping from a host's global locale
        char skipped;
        text >> skipped >> skipped >> skipped;
        text >> version[0];
        text >> skipped;
        text >> version[1];
        return version[0] < 1 ? NotQx5 : Opened;
    }

    int writeSignature() {
        std::ostringstream text;
        text.imbue(std::locale::classic());
        text << "Ver" << version[0] << "." << version[1];
        const std::string versionText = text.str();
        if (versionText.size() > versionAreaSize - 2) return VersionTextTooLong;
        unsigned char raw[signatureChunkSize] = {};
        store<std::uint32_t>(raw, chunkMagic);
        store<std::uint32_t>(raw + 4, signatureNameSize);
        store<std::uint64_t>(raw + 8, versionAreaSize);
        std::memcpy(raw + headerSize, signatureChunkName, signatureNameSize);
        std::memcpy(raw + headerSize + signatureNameSize, versionText.data(), versionText.size());
        return device->writeData(raw, sizeof raw) == sizeof raw ? Opened : SignatureNotWritten;
    }

    // What was written reaches the disk: a file system that finds no room
    // for it only now says so here, before the chunk map names it.
    void sync() { detail::syncDevice(*device, detail::Sync::Data); }

    // Drops every byte from `size` on, after a write that failed: the file
    // ends as it ended before. Best effort: the failure that led here is the
    // one the caller hears of.
    void cutBackTo(long long size) {
        if (size < 0) return;
        try {
            detail::flushDevice(*device);  // gathered bytes would grow the file again
        } catch (const std::system_error&) {
            // Those bytes are past `size` or already reported.
        }
        try {
            // Never longer: bytes that were only gathered never reached it.
            detail::shrinkDevice(*device, size);
        } catch (const std::system_error&) {
        }
    }

    // The data of the map chunk of `map` at `mapPosition`: entries in
    // descending name order, the map's own entry, padding to whole pages and
    // the locator (zeros when `locator` is false).
    using ChunkMap = std::map<std::string, SZxChunkMapItem>;
    static std::string mapData(const ChunkMap& map, long long mapPosition, bool locator);
    // Writes the file anew under a hidden name, its live chunks one after
    // another, and renames it over the file, when dead bytes pass the live
    // ones: true once done, false when the file stays (the map is then
    // stored in it), as it does when the new file cannot be made whole and
    // the same as the old one (it is dropped then). std::system_error when
    // the rename was made and what follows it failed.
    bool compactIfMostlyDead();
    // The compaction itself: throws wherever it stops.
    void compact(const std::map<long long, long long>& extents, long long live, const std::string& target);

    bool loadMap();
    bool loadMapEndingAt(long long end, bool whole);
    bool loadWholeMapBefore(long long fileSize);
    void parseMap(const char* data, size_t size);

    std::unique_ptr<IoDevice> device;
    IoImageFileDevice::OpenOptions options{};
    std::map<std::string, SZxChunkMapItem> chunkMap;
    bool chunkMapOk = true;
    std::array<int, 2> version{3, 0};
    // The end of the file whose last 40 bytes locate a whole chunk map: as
    // opened for an update, or as the last stored map left it; -1 for a file
    // written from scratch until its first map is stored. A close that cannot
    // store the new map cuts the file back to it, so an update that fails
    // leaves the file reading as before.
    long long committedSize = -1;
    // Where the last map loaded was found: it ends at loadedMapEnd.
    long long loadedMapEnd = -1;
    // Whether this open wrote a chunk or changed the map: its close stores a
    // map only then (and always for a new file).
    bool changed = false;
    // Whether this open failed, by a write of the container's own or by a
    // call of the device or of a frame writing through it: its close stores
    // no map over what may be missing, and cuts the file back to
    // committedSize.
    detail::WriterOutcome outcome;
    // The process that opened the device (the one that writes it).
    long opener = 0;
    // A descriptor of the file a compaction renamed over the old one, whose
    // write lock it holds until the close is done.
    detail::UniqueFd compactedLock;

    // Runs a write; one that throws marks the open failed.
    template <class Write>
    auto marking(Write write) -> decltype(write()) {
        return outcome.run(write);
    }
};

detail::WriterOutcome& ChunkedDeviceOutcome::of(Qx5FileDevice::ChunkedDevice& container) {
    return container.m_impl->outcome;
}

// The map the file's last 40 bytes locate; when they locate none (an update
// that stopped before its new map was whole left chunks, or part of its map,
// after the map it started from), the newest whole map before them, which is
// the file as that update found it. Every reader of the package takes the
// same way back (qx5._chunkmap).
bool Qx5FileDevice::ChunkedDevice::Impl::loadMap() {
    const long long fileSize = device->size();
    if (loadMapEndingAt(fileSize, false)) return true;
    chunkMap.clear();
    return loadWholeMapBefore(fileSize);
}

// Every length and position here comes from the file; each is checked
// against the bytes that are there before it is used. The locator is the 40
// bytes before `end`. Where the file ends there, its map chunk is taken as
// stored files have always been read (any name, any extent); `whole` asks
// more of a map found inside the file: it carries the map's name, ends at
// `end`, and its data ends in the same locator, as only a map that was
// stored whole does.
bool Qx5FileDevice::ChunkedDevice::Impl::loadMapEndingAt(long long end, bool whole) {
    const long long fileSize = device->size();
    if (end > fileSize || end < static_cast<long long>(locatorSize + headerSize)) return false;
    device->seek(end - static_cast<long long>(locatorSize), IoDevice::Begin);
    char locator[locatorSize];
    if (device->readData(locator, sizeof locator) != sizeof locator) return false;
    if (std::memcmp(locator, chunkMapName, mapNameSize) != 0) return false;
    const long long mapPosition = load<long long>(locator + mapNameSize);
    if (mapPosition < 0 || mapPosition > end - static_cast<long long>(locatorSize + headerSize)) return false;

    ChunkHeader header;
    std::string name;
    if (!readHeader(mapPosition, header, &name) || name.empty()) return false;
    const long long dataStart = header.dataStart;
    const long long available = dataStart >= end ? 0 : end - dataStart;
    if (header.dataLength == 0 || header.dataLength > static_cast<std::uint64_t>(available)) return false;
    if (whole && (name != chunkMapName || header.dataLength != static_cast<std::uint64_t>(available) ||
                  header.dataLength < locatorSize))
        return false;

    ByteBuffer data(static_cast<size_t>(header.dataLength));
    if (device->readData(data.data(), data.size()) != data.size()) return false;
    if (whole && std::memcmp(data.data() + data.size() - locatorSize, locator, locatorSize) != 0)
        return false;
    parseMap(data.data(), data.size());
    loadedMapEnd = end;
    return true;
}

// Loads the newest whole map that ends on a page boundary below `fileSize`;
// false when there is none. The file is read backwards, many pages a read,
// and only a boundary whose 40 bytes before it begin with the map's name is
// looked at closer.
bool Qx5FileDevice::ChunkedDevice::Impl::loadWholeMapBefore(long long fileSize) {
    constexpr long long piece = 64 * pageSize;
    std::vector<char> bytes;
    long long from = 0;
    long long to = 0;  // bytes holds [from, to) of the file
    // A map ends no sooner than after the signature's page and its own.
    for (long long b = (fileSize - 1) / pageSize * pageSize; b >= 2 * pageSize; b -= pageSize) {
        const long long at = b - static_cast<long long>(locatorSize);
        if (at < from || b > to) {
            to = b;
            from = std::max<long long>(0, b - piece);
            bytes.resize(static_cast<size_t>(to - from));
            device->seek(from, IoDevice::Begin);
            if (device->readData(bytes.data(), bytes.size()) != bytes.size()) return false;
        }
        if (std::memcmp(bytes.data() + (at - from), chunkMapName, mapNameSize) != 0) continue;
        if (loadMapEndingAt(b, true)) return true;
        chunkMap.clear();
    }
    return false;
}

// Entries arrive in descending name order, so each one goes right before the
// previous one: the hint makes the whole parse linear.
std::string Qx5FileDevice::ChunkedDevice::Impl::mapData(const ChunkMap& map, long long mapPosition,
                                                        bool locator) {
    std::string data;
    data.reserve(64 * map.size() + 4096);
    const auto put = [&data](const void* bytes, size_t n) {
        data.append(static_cast<const char*>(bytes), n);
    };
    for (auto it = map.rbegin(); it != map.rend(); ++it) {
        put(it->first.data(), it->first.size());
        put(&it->second.position, sizeof it->second.position);
        put(&it->second.size, sizeof it->second.size);
    }
    put(chunkMapName, mapNameSize);
    put(&mapPosition, sizeof mapPosition);
    const auto entries = static_cast<long long>(data.size());
    const long long padding = (entries + 4203) / 4096 * 4096 - entries - 108;
    put(zeroPage, static_cast<size_t>(padding));  // below one page
    if (!locator) {
        put(zeroPage, locatorSize);
        return data;
    }
    put(chunkMapName, mapNameSize);
    put(&mapPosition, sizeof mapPosition);
    return data;
}

// An update's new chunks go at the end, so that nothing the map on disk
// names is written over; the chunks it replaced stay behind as dead bytes.
// When its close would leave more of them than live bytes, the file is
// written anew instead of storing the new map in it: its signature page and
// every chunk the new map names, one after another in the order they lie,
// and a map naming them where they now are, under a hidden name beside the
// file, synchronised and renamed over it. The new file is the same file to
// everyone: it has the old one's owner, group, mode bits, extended
// attributes, ACLs and flags, or it is not renamed. Until the rename the
// file is as the update found it, its new chunks past its map: a compaction
// that cannot be made whole (no file can be made beside it, no room for a
// second copy, an owner this process cannot give, a rename refused) is
// dropped, and the close stores the map in the file as an update that does
// not compact would. A crash leaves the file reading as the update found it,
// and the hidden file, whose name carries the mark of the file, which the
// next writer that finds the killed update's tail removes, as each
// compaction does first. A file holds at most about twice its content after
// any close where it can be compacted, and a reader that holds the old file
// keeps reading it whole. A file whose map names a chunk off a page
// boundary, without its header, past the end or over another, a file of
// several names (or on a file system that cannot show whether it has them),
// one bind-mounted over its name and one its name no longer names are not
// compacted.
bool Qx5FileDevice::ChunkedDevice::Impl::compactIfMostlyDead() {
    if (!readable()) return false;
    const long long fileSize = device->size() + pageSize;  // with the map to come
    // Without a header read while the named sizes alone show enough live bytes.
    long long known = 2 * pageSize;
    for (const auto& entry : chunkMap) known += std::max(entry.second.size, 0LL);
    if (fileSize <= 2 * known) return false;
    std::map<long long, long long> extents;  // position -> end, page-aligned
    for (const auto& entry : chunkMap) {
        const long long position = entry.second.position;
        ChunkHeader header;
        if (position < pageSize || position % pageSize != 0 || !readHeader(position, header, nullptr) ||
            header.dataLength > static_cast<std::uint64_t>(bytesFrom(header.dataStart)))
            return false;
        long long& end = extents[position];
        end = std::max(end, pageUp(header.dataStart + static_cast<long long>(header.dataLength)));
    }
    long long live = 2 * pageSize;  // the signature's page and the map's
    long long previousEnd = pageSize;
    for (const auto& [begin, end] : extents) {
        if (begin < previousEnd) return false;
        live += end - begin;
        previousEnd = end;
    }
    if (fileSize - live <= live) return false;
    // The update's chunks reach the file before any copy is made beside it,
    // so that a copy left by a crash comes with the tail that tells of it.
    detail::flushDevice(*device);
    const std::string mark = detail::deviceFileMark(*device);
    // What a compaction of this file killed on the way left goes first.
    detail::removeMarkedBeside(*device, mark);
    const detail::NameMark marked(mark);
    std::string target;
    if (!detail::deviceNamesItsFileAlone(device.get(), &target)) return false;
    try {
        compact(extents, live, target);
        return true;
    } catch (const std::system_error& e) {
        // A failing disk (EIO) fails the close. And once the rename is made
        // the file the device has open is no longer the file: what failed
        // after it is the close's failure too.
        std::string named;
        if (!cannotBeMade(e.code().value()) || !detail::deviceNamesItsFileAlone(device.get(), &named) ||
            named != target)
            throw;
        return false;
    }
}

void Qx5FileDevice::ChunkedDevice::Impl::compact(const std::map<long long, long long>& extents,
                                                 long long live, const std::string& target) {
    detail::FileReplacement replacement(target, detail::Replace::Over, std::nullopt, detail::Keeps::Exactly);
    const int out = replacement.fd();
    if (const int error = detail::keepAttributesOf(*device, out); error != 0)
        detail::throwSystemError(error, target + " not compacted: its attributes cannot be kept");
    // A writer that opens the new file before this one has closed is refused
    // as by the old one: a descriptor of its own holds the lock.
    detail::UniqueFd lock(replacement.lendHandle());
    if (lock) detail::lockForWriting(lock.get(), detail::LockWait::Try);
    std::map<long long, long long> movedTo;
    long long at = pageSize;
    for (const auto& [begin, end] : extents) {
        movedTo[begin] = at;
        at += end - begin;
    }
    ChunkMap moved = chunkMap;
    for (auto& entry : moved) entry.second.position = movedTo[entry.second.position];
    const std::string data = mapData(moved, at, true);
    const size_t padding = paddingFor(mapNameSize, data.size());
    std::string chunk(headerSize, '\0');
    store<std::uint32_t>(chunk.data(), chunkMagic);
    store<std::uint32_t>(chunk.data() + 4, static_cast<std::uint32_t>(mapNameSize + padding));
    store<std::uint64_t>(chunk.data() + 8, data.size());
    chunk.append(chunkMapName, mapNameSize);
    chunk.append(padding, '\0');
    chunk += data;
    // A disk without room for the copy says so before a byte is copied.
    const int space = detail::takeSpaceAhead(out, at + static_cast<long long>(chunk.size()));
    if (space != 0 && space != EOPNOTSUPP) detail::throwSystemError(space, target + " not compacted");
    std::vector<char> buffer(static_cast<size_t>(std::min<long long>(live, 1LL << 20)));
    const auto copy = [&](long long from, long long length, long long to) {
        for (long long done = 0; done < length;) {
            const size_t n = static_cast<size_t>(std::min<long long>(length - done, buffer.size()));
            device->seek(from + done, IoDevice::Begin);
            if (device->readData(buffer.data(), n) != n) throw std::runtime_error("could not read all data");
            detail::pwriteAll(out, to + done, buffer.data(), n);
            done += static_cast<long long>(n);
        }
    };
    copy(0, pageSize, 0);
    for (const auto& [begin, end] : extents) copy(begin, end - begin, movedTo[begin]);
    detail::pwriteAll(out, at, chunk.data(), chunk.size());
    replacement.commit();
    compactedLock = std::move(lock);
}

void Qx5FileDevice::ChunkedDevice::Impl::parseMap(const char* data, size_t size) {
    const char* p = data;
    const char* const end = data + size;
    auto hint = chunkMap.end();
    while (p < end) {
        const char* bang = static_cast<const char*>(std::memchr(p, '!', static_cast<size_t>(end - p)));
        if (bang == nullptr) break;
        const size_t nameLength = static_cast<size_t>(bang - p) + 1;
        if (nameLength == mapNameSize && std::memcmp(p, chunkMapName, mapNameSize) == 0) break;
        const char* values = bang + 1;
        if (end - values < 16) break;
        const long long position = load<long long>(values);
        long long chunkSize = load<long long>(values + 8);
        if (chunkSize == position) chunkSize = -1;
        // The first entry of a duplicated name wins.
        hint = chunkMap.emplace_hint(hint, std::string(p, nameLength), SZxChunkMapItem{position, chunkSize});
        p = values + 16;
    }
}

Qx5FileDevice::ChunkedDevice::ChunkedDevice() : m_impl(std::make_unique<Impl>()) {}

Qx5FileDevice::ChunkedDevice::ChunkedDevice(std::unique_ptr<IoDevice> device)
    : m_impl(std::make_unique<Impl>(std::move(device))) {}

Qx5FileDevice::ChunkedDevice::ChunkedDevice(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {
    if (!m_impl) m_impl = std::make_unique<Impl>();
}

Qx5FileDevice::ChunkedDevice::~ChunkedDevice() {
    try {
        close();
    } catch (...) {
        // A destructor cannot report; callers that care close explicitly.
    }
}

bool Qx5FileDevice::ChunkedDevice::isOpen() const {
    return m_impl->mode() != 0;
}
bool Qx5FileDevice::ChunkedDevice::isReadible() const {
    return m_impl->readable();
}
bool Qx5FileDevice::ChunkedDevice::isWritable() const {
    return m_impl->writable();
}
bool Qx5FileDevice::ChunkedDevice::isTruncated() const {
    return (m_impl->mode() & IoDevice::Write) != 0;
}
bool Qx5FileDevice::ChunkedDevice::isSequential() const {
    return false;
}
bool Qx5FileDevice::ChunkedDevice::isChunkMapOk() const {
    return m_impl->chunkMapOk;
}
IoDevice* Qx5FileDevice::ChunkedDevice::device() {
    return m_impl->device.get();
}
const IoDevice* Qx5FileDevice::ChunkedDevice::device() const {
    return m_impl->device.get();
}
std::array<int, 2> Qx5FileDevice::ChunkedDevice::version() const {
    return m_impl->version;
}
void Qx5FileDevice::ChunkedDevice::setVersion(const std::array<int, 2>& version) {
    m_impl->version = version;
}

bool Qx5FileDevice::ChunkedDevice::open(IoDevice::OpenMode mode, IoImageFileDevice::OpenOptions options,
                                        int* error) {
    Impl& d = *m_impl;
    d.options = options;
    // The file may have changed since the offsets were read.
    for (auto& entry : d.chunkMap) entry.second.dataOffset = -1;
    if (!d.device) {
        errno = 0;  // no file, and so no failed call of the system
        return false;
    }
    // Writers of one file never interleave: an open for writing or updating
    // holds the file's write lock until it closes, and a second writer (of
    // this process too: two devices of one thread would wait for each other
    // for ever) is refused at once, errno EWOULDBLOCK, with an open code of
    // its own. Readers take no lock. errno stays as the byte device's failed
    // call left it.
    if (!detail::openLockedForWriting(*d.device, mode)) {
        if (errno == EWOULDBLOCK && error != nullptr) *error = WriterRefused;
        return false;
    }
    d.opener = detail::processId();
    d.compactedLock.reset();
    int code = Opened;
    try {
        code = (d.mode() & IoDevice::Write) != 0 ? d.writeSignature() : d.readSignature();
        if (code == Opened && (d.mode() & IoDevice::Write) == 0 && (static_cast<unsigned>(options) & 1u) != 0)
            code = loadChunkMap() ? Opened : ChunkMapUnreadable;
        d.outcome.reset();
        d.changed = false;
        d.committedSize =
            code == Opened && d.writable() && (d.mode() & IoDevice::Write) == 0 ? d.device->size() : -1;
        if (d.committedSize > d.loadedMapEnd && d.loadedMapEnd > 0 &&
            (static_cast<unsigned>(options) & 1u) != 0) {
            // What follows the newest whole map is the dead tail of an update
            // killed before its map was whole: it goes now, so that no later
            // open reads past it nor keeps it.
            d.committedSize = d.loadedMapEnd;
            try {
                detail::shrinkDevice(*d.device, d.committedSize);
            } catch (const std::system_error&) {
                // Kept: this update's chunks and map go after it.
            }
            // A compaction killed on the way left its copy beside the file.
            detail::removeMarkedBeside(*d.device, detail::deviceFileMark(*d.device));
        }
    } catch (...) {
        d.device->close();
        throw;
    }
    if (code != Opened) {
        d.device->close();
        errno = 0;  // the bytes are not a Qx5 file: no system call failed
    }
    if (error != nullptr) *error = code;
    return code == Opened;
}

void Qx5FileDevice::ChunkedDevice::close() {
    Impl& d = *m_impl;
    if (d.mode() == 0) return;
    // A copy in a child made by fork lets go of its descriptors only: the
    // file, and its writers' lock, stay the opener's.
    if (!d.openedHere()) {
        d.compactedLock.reset();
        detail::abandonDevice(*d.device);
        return;
    }
    try {
        if (d.writable() && (static_cast<unsigned>(d.options) & 2u) != 0) {
            if (d.outcome.failed())
                throw std::runtime_error("chunk map not stored: a write to the file failed");
            // An update that changed nothing leaves the file as it was; one
            // that leaves more dead bytes than live ones writes it anew.
            if (d.changed || d.committedSize < 0) {
                if (d.committedSize < 0 || !d.compactIfMostlyDead()) storeChunkMap();
            }
        }
        // Nothing goes out after the lock is let go.
        if (d.writable()) detail::flushDevice(*d.device);
    } catch (...) {
        // Chunks appended since the last whole map go, so that the file's end
        // locates that map again; a file written from scratch has none and
        // stays refused.
        d.cutBackTo(d.committedSize);
        // The lock goes with the close, whatever a forked child holds.
        detail::releaseWriteLock(*d.device);
        try {
            d.device->close();
        } catch (const std::exception&) {
            // The first failure is the one to report.
        }
        d.compactedLock.reset();
        throw;
    }
    detail::releaseWriteLock(*d.device);
    try {
        d.device->close();
    } catch (...) {
        d.compactedLock.reset();
        throw;
    }
    // The last descriptor of the compacted file: a file system may report
    // a failed write only at its close.
    if (const int error = d.compactedLock.closeChecked(); error != 0)
        detail::throwSystemError(error, "compacted file not closed");
}

bool Qx5FileDevice::ChunkedDevice::loadChunkMap() {
    Impl& d = *m_impl;
    d.chunkMap.clear();
    d.chunkMapOk = false;
    d.loadedMapEnd = -1;
    // Without a byte device the mode is 0: the check below refuses it.
    if ((d.mode() & IoDevice::Write) != 0) return true;  // a file written from scratch has no map yet
    d.requireReadable();
    if (!d.loadMap()) {
        d.chunkMap.clear();
        return false;
    }
    d.chunkMapOk = true;
    return true;
}

bool Qx5FileDevice::ChunkedDevice::storeChunkMap() {
    Impl& d = *m_impl;
    d.chunkMapOk = false;
    d.requireWritable();
    const long long before = d.device->size();
    try {
        const long long mapPosition = d.appendPosition();
        // The locator goes last, once the map and every chunk it names are
        // on disk: until then the file's end locates no map, rather than one
        // that names bytes still missing.
        const std::string data = Impl::mapData(d.chunkMap, mapPosition, false);
        writeChunk(mapPosition, chunkMapName, data.data(), static_cast<size_t>(data.size()));
        d.sync();
        char locator[locatorSize];
        std::memcpy(locator, chunkMapName, mapNameSize);
        store<long long>(locator + mapNameSize, mapPosition);
        const long long locatorAt = d.device->size() - static_cast<long long>(locatorSize);
        if (writeChunkData(locatorAt, locator, locatorSize) != locatorSize)
            throw std::runtime_error("Could not write all data");
        d.sync();
    } catch (...) {
        d.outcome.fail();
        d.cutBackTo(before);
        throw;
    }
    const bool firstOfNewFile = d.committedSize < 0 && (d.mode() & IoDevice::Write) != 0;
    d.committedSize = d.device->size();
    d.changed = false;
    d.chunkMapOk = true;
    // A file this open made (or emptied) is whole now; its name must last too.
    if (firstOfNewFile) {
        const std::string name = detail::deviceFileName(d.device.get());
        if (!name.empty()) detail::syncFolder(detail::folderOf(name));
    }
    return true;
}

bool Qx5FileDevice::ChunkedDevice::isCommitted(long long offset) const {
    return offset >= 0 && offset < m_impl->committedSize;
}

bool Qx5FileDevice::ChunkedDevice::clearChunkMap() {
    m_impl->requireOpen();
    m_impl->chunkMap.clear();
    m_impl->chunkMapOk = true;
    m_impl->changed = true;
    return true;
}

bool Qx5FileDevice::ChunkedDevice::hasChunkInMap(const std::string& name, long long* position,
                                                 long long* size) {
    Impl& d = *m_impl;
    d.requireOpen();
    const auto it = d.chunkMap.find(name);
    if (it == d.chunkMap.end()) return false;
    if (position != nullptr) *position = it->second.position;
    if (size != nullptr) {
        Impl::ChunkHeader header;
        if (it->second.size < 0 && d.readable() && d.readHeader(it->second.position, header, nullptr) &&
            header.dataLength <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
            it->second.size = static_cast<long long>(header.dataLength);
        *size = it->second.size;
        // A damaged map may claim more than the file holds; frames size their
        // buffers and their plausibility checks from this answer.
        if (d.readable()) *size = std::min(*size, d.bytesFrom(std::max(it->second.position, 0LL)));
    }
    return true;
}

bool Qx5FileDevice::ChunkedDevice::hasChunk(const std::string& name, long long* size) const {
    return const_cast<ChunkedDevice*>(this)->hasChunkInMap(name, nullptr, size);
}

bool Qx5FileDevice::ChunkedDevice::removeChunkFromMap(const std::string& name) {
    m_impl->requireOpen();
    const bool erased = m_impl->chunkMap.erase(name) != 0;
    m_impl->chunkMapOk = true;
    m_impl->changed = m_impl->changed || erased;
    return erased;
}

bool Qx5FileDevice::ChunkedDevice::setChunkIntoMap(const std::string& name, long long position,
                                                   long long size) {
    m_impl->requireOpen();
    // The stored map separates names by "!" and ends at its own name: any
    // other name would corrupt it.
    if (!isValidChunkName(name) || name == chunkMapName) throw std::invalid_argument("invalid chunk name");
    // A chunk on disk that the map cannot name (no memory for the entry) is
    // a failed write of this open: its close must not store a map without it.
    m_impl->marking([&] { m_impl->chunkMap.insert_or_assign(name, Impl::SZxChunkMapItem{position, size}); });
    m_impl->chunkMapOk = true;
    m_impl->changed = true;
    return true;
}

int Qx5FileDevice::ChunkedDevice::chunkType(const std::string& name) const {
    if (name.empty()) return EmptyName;
    if (name == signatureChunkName) return Signature;
    if (name == fileMapName) return FileMap;
    return Regular;
}

std::vector<std::string> Qx5FileDevice::ChunkedDevice::chunkNames() const {
    m_impl->requireOpen();
    std::vector<std::pair<long long, const std::string*>> byPosition;
    byPosition.reserve(m_impl->chunkMap.size());
    for (const auto& [name, item] : m_impl->chunkMap) byPosition.emplace_back(item.position, &name);
    std::sort(byPosition.begin(), byPosition.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> names;
    names.reserve(byPosition.size());
    for (const auto& entry : byPosition) names.push_back(*entry.second);
    return names;
}

long long Qx5FileDevice::ChunkedDevice::newChunk() {
    m_impl->requireWritable();
    m_impl->changed = true;
    return m_impl->appendPosition();
}

bool Qx5FileDevice::ChunkedDevice::nextChunk(long long position, long long* next) {
    Impl& d = *m_impl;
    d.requireReadable();
    Impl::ChunkHeader header;
    if (!d.readHeader(position, header, nullptr)) return false;
    // A hostile data length must not wrap the arithmetic: such a header is
    // not a chunk that can be followed.
    constexpr long long limit = std::numeric_limits<long long>::max() - (pageSize - 1);
    const long long dataStart = header.dataStart;
    if (header.dataLength > static_cast<std::uint64_t>(limit - dataStart)) return false;
    if (next != nullptr) {
        const long long end = dataStart + static_cast<long long>(header.dataLength);
        *next = (end + pageSize - 1) / pageSize * pageSize;
    }
    return true;
}

size_t Qx5FileDevice::ChunkedDevice::readChunk(long long position, std::string* name, void* buffer,
                                               size_t capacity) {
    Impl& d = *m_impl;
    d.requireReadable();
    Impl::ChunkHeader header;
    std::string chunkName;
    if (!d.readHeader(position, header, &chunkName)) {
        if (name != nullptr) name->clear();
        return 0;
    }
    if (name != nullptr) *name = std::move(chunkName);
    const std::uint64_t count = std::min<std::uint64_t>(header.dataLength, capacity);
    d.readData(header, buffer, count);
    return static_cast<size_t>(count);
}

ByteBuffer Qx5FileDevice::ChunkedDevice::readChunk(long long position, std::string* name) {
    Impl& d = *m_impl;
    d.requireReadable();
    Impl::ChunkHeader header;
    std::string chunkName;
    if (!d.readHeader(position, header, &chunkName)) {
        if (name != nullptr) name->clear();
        return {};
    }
    if (name != nullptr) *name = std::move(chunkName);
    d.requireInFile(header, header.dataLength);  // before allocating
    ByteBuffer data(static_cast<size_t>(header.dataLength));
    d.readData(header, data.data(), data.size());
    return data;
}

size_t Qx5FileDevice::ChunkedDevice::writeChunk(long long position, const std::string& name, const void* data,
                                                size_t length) {
    Impl& d = *m_impl;
    if (length == 0) throw std::invalid_argument("size is zero");
    d.requireWritable();
    if (position < 0 || position % pageSize != 0)
        throw std::logic_error("chunkStart is not properly aligned");
    if (!isValidChunkName(name)) throw std::invalid_argument("invalid chunk name");

    d.changed = true;
    d.marking([&] {
        d.moveTo(position);
        const size_t padding = paddingFor(name.size(), length);
        unsigned char header[headerSize];
        store<std::uint32_t>(header, chunkMagic);
        store<std::uint32_t>(header + 4, static_cast<std::uint32_t>(name.size() + padding));
        store<std::uint64_t>(header + 8, length);
        if (d.device->writeData(header, headerSize) != headerSize ||
            d.device->writeData(name.data(), name.size()) != name.size())
            throw std::runtime_error("Could not write all data");
        if (data != nullptr) {
            if (!d.writeZeros(padding) || d.device->writeData(data, length) != length)
                throw std::runtime_error("Could not write all data");
        } else {
            // Only the chunk's extent: its bytes read as the byte device fills gaps.
            d.device->seek(static_cast<long long>(length + padding) - 1, IoDevice::Current);
            const char zero = 0;
            if (d.device->writeData(&zero, 1) != 1) throw std::runtime_error("Could not write all data");
        }
        // The chunk goes to the file now: a write that fails is the failure of
        // the chunk's own write, not of a later one (or of a close that only a
        // destructor makes).
        detail::flushDevice(*d.device);
    });
    return length;
}

long long Qx5FileDevice::ChunkedDevice::appendChunk(const std::string& name, const void* data, size_t length,
                                                    long long* dataOffset) {
    if (length == 0) throw std::invalid_argument("size is zero");
    Impl& d = *m_impl;
    d.requireWritable();
    if (!isValidChunkName(name) || name == chunkMapName) throw std::invalid_argument("invalid chunk name");
    // Asking the size may fail too: that is a failed write of this open, and
    // with no size known nothing is cut.
    long long before = -1;
    long long position = 0;
    try {
        before = d.device->size();
        position = newChunk();
        writeChunk(position, name, data, length);
    } catch (...) {
        // A chunk cut short is no use to anyone; the file ends as it did.
        d.outcome.fail();
        d.cutBackTo(before);
        throw;
    }
    if (dataOffset != nullptr)
        *dataOffset =
            position + static_cast<long long>(headerSize + name.size() + paddingFor(name.size(), length));
    return position;
}

size_t Qx5FileDevice::ChunkedDevice::storeChunk(const std::string& name, const void* data, size_t length) {
    const long long position = appendChunk(name, data, length, nullptr);
    setChunkIntoMap(name, position, static_cast<long long>(length));
    return length;
}

ByteBuffer Qx5FileDevice::ChunkedDevice::loadChunk(const std::string& name) {
    m_impl->requireOpen();
    const auto it = m_impl->chunkMap.find(name);
    if (it == m_impl->chunkMap.end()) return {};
    return readChunk(it->second.position, nullptr);
}

long long Qx5FileDevice::ChunkedDevice::chunkDataOffset(const std::string& name) {
    Impl& d = *m_impl;
    d.requireOpen();
    const auto it = d.chunkMap.find(name);
    if (it == d.chunkMap.end()) throw std::runtime_error("no such chunk");
    // A file being written without read access holds only chunks this
    // container wrote, so their layout follows from name and size.
    if (!d.readable() && it->second.size >= 0)
        return it->second.position +
               static_cast<long long>(headerSize + it->first.size() +
                                      paddingFor(it->first.size(), static_cast<size_t>(it->second.size)));
    Impl::Located located;
    if (!d.locate(it->second, located)) throw std::runtime_error("error reading chunk header");
    return located.dataStart;
}

bool Qx5FileDevice::ChunkedDevice::chunkDataArea(const std::string& name, long long* offset,
                                                 long long* length, std::string* headerName) {
    Impl& d = *m_impl;
    d.requireOpen();
    const auto it = d.chunkMap.find(name);
    if (it == d.chunkMap.end()) return false;
    const long long mapSize = it->second.size;
    Impl::Located located;
    long long bounded = 0;
    if (!d.readable()) {
        // Without read access the file holds only chunks this container
        // wrote, whose map entries are their headers.
        if (mapSize < 0) return false;
        located = {chunkDataOffset(name), static_cast<std::uint64_t>(mapSize), name};
        bounded = mapSize;
    } else {
        if (!d.locate(it->second, located)) return false;
        bounded = static_cast<long long>(std::min<std::uint64_t>(
            located.dataLength, static_cast<std::uint64_t>(d.bytesFrom(located.dataStart))));
        if (mapSize >= 0) bounded = std::min(bounded, mapSize);
    }
    if (offset != nullptr) *offset = located.dataStart;
    if (length != nullptr) *length = bounded;
    if (headerName != nullptr) *headerName = std::move(located.name);
    return true;
}

size_t Qx5FileDevice::ChunkedDevice::readChunkData(long long offset, void* buffer, size_t length) {
    Impl& d = *m_impl;
    d.writeOutBeforeRead();
    d.moveTo(offset);
    return d.device->readData(buffer, length);
}

size_t Qx5FileDevice::ChunkedDevice::writeChunkData(long long offset, const void* data, size_t length) {
    Impl& d = *m_impl;
    d.changed = true;
    const size_t written = d.marking([&] {
        d.moveTo(offset);
        return d.device->writeData(data, length);
    });
    if (written < length) d.outcome.fail();
    return written;
}

void* Qx5FileDevice::ChunkedDevice::mapChunkData(const std::string& name, size_t* length) {
    Impl& d = *m_impl;
    d.requireOpen();
    const auto it = d.chunkMap.find(name);
    if (it == d.chunkMap.end()) return nullptr;
    Impl::ChunkHeader header;
    if (!d.readHeader(it->second.position, header, nullptr))
        throw std::runtime_error("error reading chunk header");
    const long long dataStart = header.dataStart;
    if (length != nullptr) *length = static_cast<size_t>(header.dataLength);
    // A mapping past the end of the file faults on first touch.
    if (header.dataLength > static_cast<std::uint64_t>(d.bytesFrom(dataStart))) return nullptr;
    return d.device->map(dataStart, static_cast<size_t>(header.dataLength));
}

void Qx5FileDevice::ChunkedDevice::unmapChunkData(void* address) {
    m_impl->device->unmap(address);
}

bool Qx5FileDevice::ChunkedDevice::isValidChunkName(const std::string& name) {
    return !name.empty() && name.find('!') == name.size() - 1 && name.find('\0') == std::string::npos;
}

}  // namespace Tov
