// The Qx5 chunk container: byte layout, open result codes, and files whose
// chunk map or chunk headers lie.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/Qx5TestSupport.h"
#include "support/TempDir.h"
#include "tov/core/IoFileDevice.h"
#include "tov/core/IoMemoryBuffer.h"

using namespace TovTest;
using testing::StrEq;
using testing::ThrowsMessage;
using Tov::IoDevice;
using Tov::IoImageFileDevice;

namespace {

// Builds chunk containers, either through the writer or byte by byte, and compares what the
// container reads, writes and reports with expected bytes, codes and exception messages. Most
// tests start from an image made by the helpers here, overwrite a few little-endian fields at
// offsets worked out by hand, and reopen the result in a memory container. Those offsets rest on
// one layout: a 16-byte header (magic, name area length, data length), the name area, then the
// data, with chunks starting on 4096-byte pages. The map is found from the last 40 bytes of the
// file, so a stored map has to be the final chunk. The constants and helpers are shared by the
// tests, while each test builds its own containers.
const std::string mapName = "QX5 CHUNK MAP SIGNATURE 0000001!";
// Like the map's name this is exactly 32 characters ending in "!". The fixed offsets depend on
// that length: the signature's data starts at 16 + 32 = 48.
const std::string signatureName = "QX5 FILE SIGNATURE CHUNK NAME01!";

// A byte device whose writes stop after `budget` bytes.
class ShortWriteBuffer : public Tov::IoMemoryBuffer {
public:
    // The budget counts down over the whole life of the buffer, not per write, so a test picks the
    // exact byte of the output at which writing stops.
    explicit ShortWriteBuffer(size_t budget) : m_budget(budget) {}
    size_t writeData(const void* src, size_t n) override {
        // The write that crosses the limit is cut short rather than refused: with 10 bytes left, a
        // write of 100 stores 10 and returns 10. Later writes return 0 and leave the base buffer
        // alone.
        const size_t allowed = std::min(n, m_budget);
        m_budget -= allowed;
        return allowed == 0 ? 0 : IoMemoryBuffer::writeData(src, allowed);
    }

private:
    // Bytes that may still be written. It cannot wrap below zero, because no more than its own
    // value is subtracted from it.
    size_t m_budget;
};

// Builds the 112 bytes a new file begins with: 16 of header, 32 of name and 64 of version text.
// Tests pass odd version texts or damage single bytes of the result to reach the separate checks
// of open.
Bytes signatureChunk(const std::string& versionArea) {
    Bytes bytes(112, 0);
    putLe<std::uint32_t>(bytes, 0, 0x0ABECEDA);
    putLe<std::uint32_t>(bytes, 4, 32);
    putLe<std::uint64_t>(bytes, 8, 64);
    std::memcpy(bytes.data() + 16, signatureName.data(), 32);
    // Text beyond 64 bytes is cut so the copy stays inside the 112. Shorter text leaves zeros
    // behind it, which end the version string.
    std::memcpy(bytes.data() + 48, versionArea.data(), std::min<size_t>(versionArea.size(), 64));
    return bytes;
}

// Each chunk fits one page, so "A!" lies at 4096, "B!" at 8192 and the map at 12288, in a file of
// 16384 bytes. The name area of "A!" is 4096 - 16 - 5 = 4075 bytes, which puts "alpha" at 8187,
// right against the page end. Several tests below use these numbers.
Bytes twoChunkImage() {
    return buildImage([](ChunkedDevice& c) {
        c.storeChunk("A!", "alpha", 5);
        c.storeChunk("B!", "beta", 4);
    });
}

// An image whose map chunk holds `entries` and then a terminator and locator
// that point at it, as a writer that trusts its names would produce.
Bytes imageWithMapEntries(const Bytes& entries) {
    // The map goes in through writeChunk, because that call accepts the map's own name and does
    // not check the entries. storeChunk and setChunkIntoMap would refuse the name.
    return buildImage(
        [&](ChunkedDevice& c) {
            c.storeChunk("A!", "alpha", 5);
            const long long position = c.newChunk();
            Bytes data = entries;
            // Terminator and locator have the same 40 bytes, the map name and the map's position,
            // so one lambda writes both. The first copy ends the entry list and the second ends
            // the file.
            const auto appendLocator = [&] {
                data.insert(data.end(), mapName.begin(), mapName.end());
                data.resize(data.size() + 8);
                putLe<long long>(data, data.size() - 8, position);
            };
            appendLocator();
            // Taken after the terminator was added, so s covers the entries and the 40 bytes that
            // end them.
            const long long s = static_cast<long long>(data.size());
            // Pads so that the whole chunk ends on a page. 108 is the 68 bytes before the data (16
            // of header, 32 of name, 20 of padding) plus the 40 of the locator, and 4203 is 108 +
            // 4095 to round up. Three entries with two-character names give s = 3 * 18 + 40 = 94
            // and 4096 - 94 - 108 = 3894 zeros: 68 + 94 + 3894 + 40 = 4096.
            data.resize(data.size() + static_cast<size_t>((s + 4203) / 4096 * 4096 - s - 108), 0);
            appendLocator();
            c.writeChunk(position, mapName, data.data(), data.size());
        },
        IoImageFileDevice::LoadChunkMap);
}

// Appends one map entry: the name, then 8 bytes of position and 8 of size. No length is stored, so
// the "!" closing the name is what tells a reader where the numbers start. Nothing is checked
// here, which lets tests write negative or absurd values.
void appendEntry(Bytes& entries, const std::string& name, long long position, long long size) {
    entries.insert(entries.end(), name.begin(), name.end());
    entries.resize(entries.size() + 16);
    putLe<long long>(entries, entries.size() - 16, position);
    putLe<long long>(entries, entries.size() - 8, size);
}

// What one open left behind. The version is part of it because a refused open can still have
// parsed one: "Ver0.9" is refused but reported as {0, 9}.
struct OpenOutcome {
    bool opened;
    int code;
    std::array<int, 2> version;
};

// Uses a new container for each call, so the version starts at its default of {3, 0} and no map is
// carried over from an earlier row.
OpenOutcome openImage(const Bytes& bytes, IoImageFileDevice::OpenOptions options) {
    auto container = memoryContainer(bytes);
    // A value that none of the expected codes has, so an open that forgets to set the code shows
    // up in the comparison.
    int code = 12345;
    const bool opened = container->open(IoDevice::Read, options, &code);
    EXPECT_EQ(container->isOpen(), opened);
    return {opened, code, container->version()};
}

}  // namespace

// Opening for writing stores the 112 signature bytes at once, and newChunk then fills the file
// with zeros up to the next page before handing out its position. With NoOptions the close adds no
// map, so the file stays at one page.
TEST(ChunkedDeviceLayout, NewFileGetsTheSignatureChunkAndPagedChunks) {
    TempDir dir;
    const std::string path = dir.file("layout.qx5");
    {
        ChunkedDevice container(std::make_unique<Tov::IoFileDevice>(path));
        int code = -7;
        ASSERT_TRUE(container.open(IoDevice::Write, IoImageFileDevice::NoOptions, &code));
        EXPECT_EQ(code, 0);
        EXPECT_EQ(container.device()->size(), 112);
        EXPECT_EQ(container.newChunk(), 4096);
        EXPECT_EQ(container.device()->size(), 4096);
        container.close();
    }
    const Bytes bytes = readFile(path);
    ASSERT_EQ(bytes.size(), 4096u);
    Bytes expected = signatureChunk("Ver3.0");
    expected.resize(4096, 0);
    EXPECT_EQ(bytes, expected);
}

// The writer pads each chunk to whole pages: name area = name + padding.
TEST(ChunkedDeviceLayout, PaddingFillsWholePages) {
    // 31 letters plus the "!" added in the rows make a 32-character name, the same length as the
    // map's name. The row with 4028 data bytes therefore has the same sizes as a one-page map
    // chunk.
    const std::string name32(31, 'n');
    struct Row {
        std::string name;
        size_t length;
        std::uint32_t nameArea;
    };
    // Padding runs from 20 to 4115 bytes, 4096 different lengths, so exactly one of them fills the
    // page. With a 32-character name, 16 + 32 + 20 + 4028 = 4096 just fits; one more data byte
    // would leave 19, so the padding grows by a page less one: 16 + 32 + 4115 + 4029 = 8192.
    const Row rows[] = {
        {"a!", 1, 4079},                  // 2 name bytes and 4077 zeros: one page
        {name32 + "!", 4028, 32 + 20},    // the least padding
        {name32 + "!", 4029, 32 + 4115},  // the most padding
        {"ImageDataSeq|0!", 8192, 4096 - 16},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name + " " + std::to_string(row.length));
        const Bytes data(row.length, 'x');
        const Bytes bytes =
            buildImage([&](ChunkedDevice& c) { c.storeChunk(row.name, data.data(), data.size()); },
                       IoImageFileDevice::NoOptions);
        ASSERT_GE(bytes.size(), 4096u + 16);
        EXPECT_EQ(getLe<std::uint32_t>(bytes, 4096), 0x0ABECEDAu);
        EXPECT_EQ(getLe<std::uint32_t>(bytes, 4096 + 4), row.nameArea);
        EXPECT_EQ(getLe<std::uint64_t>(bytes, 4096 + 8), row.length);
        EXPECT_EQ(std::string(bytes.data() + 4096 + 16, row.name.size()), row.name);
        const size_t dataStart = 4096 + 16 + row.nameArea;
        // Counting zeros over the whole padding and expecting its full length proves that each
        // padding byte is zero.
        EXPECT_EQ(std::count(bytes.begin() + 4096 + 16 + static_cast<long>(row.name.size()),
                             bytes.begin() + static_cast<long>(dataStart), '\0'),
                  static_cast<long>(row.nameArea - row.name.size()));
        // Compares up to the end of the file, so it also shows that nothing follows the data. That
        // holds because NoOptions keeps a map from being stored on close.
        EXPECT_EQ(Bytes(bytes.begin() + static_cast<long>(dataStart), bytes.end()), data);
        EXPECT_EQ(bytes.size() % 4096, 0u);
    }
}

TEST(ChunkedDeviceLayout, StoredMapListsNamesDescendingThenTerminatorPaddingAndLocator) {
    const Bytes bytes = buildImage([](ChunkedDevice& c) {
        c.storeChunk("ImageDataSeq|0!", "0", 1);
        c.storeChunk("ImageDataSeq|1!", "1", 1);
        c.storeChunk("ImageDataSeq|10!", "10", 2);
    });
    ASSERT_EQ(bytes.size() % 4096, 0u);
    // The signature takes the first page and the three small chunks one page each, so the map
    // starts at 16384.
    const long long mapPosition = 4 * 4096;
    EXPECT_EQ(std::string(bytes.end() - 40, bytes.end() - 8), mapName);
    EXPECT_EQ(getLe<long long>(bytes, bytes.size() - 8), mapPosition);

    EXPECT_EQ(getLe<std::uint32_t>(bytes, mapPosition), 0x0ABECEDAu);
    // 52 is the 32-character map name plus the least padding of 20. The map writer chooses its
    // data length so that this padding fits, which is why map data can be found at a fixed 68
    // bytes past the chunk's start.
    EXPECT_EQ(getLe<std::uint32_t>(bytes, mapPosition + 4), 52u);
    EXPECT_EQ(getLe<std::uint64_t>(bytes, mapPosition + 8), bytes.size() - mapPosition - 68);
    EXPECT_EQ(std::string(bytes.data() + mapPosition + 16, 32), mapName);

    Bytes expected;
    appendEntry(expected, "ImageDataSeq|10!", 3 * 4096, 2);  // "!" sorts below "0"
    appendEntry(expected, "ImageDataSeq|1!", 2 * 4096, 1);
    appendEntry(expected, "ImageDataSeq|0!", 1 * 4096, 1);
    // A terminator is an entry without its size. It is appended with a dummy size of 0, and the
    // last 8 bytes are then cut off again.
    appendEntry(expected, mapName, mapPosition, 0);
    expected.resize(expected.size() - 8);  // the terminator carries only P
    const long long s = static_cast<long long>(expected.size());
    // Here the new total length is set, not the padding, so s is not subtracted as it is in
    // imageWithMapEntries. The entries take 32 + 31 + 31 bytes and the terminator 40, so s = 134
    // and the size becomes 4096 - 108 = 3988. The 40 bytes of the locator bring it to 4028, and 68
    // + 4028 is one page.
    expected.resize(static_cast<size_t>((s + 4203) / 4096 * 4096 - 108), 0);
    appendEntry(expected, mapName, mapPosition, 0);
    expected.resize(expected.size() - 8);
    EXPECT_EQ(Bytes(bytes.begin() + mapPosition + 68, bytes.end()), expected);

    auto container = memoryContainer(bytes);
    ASSERT_TRUE(container->open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
    // Names come back in ascending byte order, the reverse of the stored order. "|1!" comes before
    // "|10!" because "!" is compared with "0".
    EXPECT_EQ(container->chunkNames(),
              (std::vector<std::string>{"ImageDataSeq|0!", "ImageDataSeq|1!", "ImageDataSeq|10!"}));
    const auto data = container->loadChunk("ImageDataSeq|10!");
    EXPECT_EQ(std::string(data.begin(), data.end()), "10");
}

// A size equal to its position means "unknown"; asking for the size reads
// the header once and keeps the answer, and the next map an update stores
// shows what the map held.
TEST(ChunkedDeviceLayout, UnknownSizeIsResolvedOnceAndShownByTheNextStoredMap) {
    TempDir dir;
    const std::string path = dir.file("update.qx5");
    // The data length is chosen to equal the position of "A!", 4096, so that a correct size looks
    // like the mark for an unknown one.
    const Bytes page(4096, 'p');
    writeFile(path, buildImage([&](ChunkedDevice& c) { c.storeChunk("A!", page.data(), page.size()); }));

    // Follows the locator in the last 8 bytes to the newest map and reads its first entry: 68
    // bytes to the map data, 2 of name and 8 of position, then the size. It works only while "A!"
    // is the first entry, which the name check confirms.
    const auto lastMapSizeOfA = [&] {
        const Bytes bytes = readFile(path);
        const long long p = getLe<long long>(bytes, bytes.size() - 8);
        EXPECT_EQ(std::string(bytes.data() + p + 68, 2), "A!");
        return getLe<long long>(bytes, static_cast<size_t>(p + 68 + 2 + 8));
    };
    EXPECT_EQ(lastMapSizeOfA(), 4096);  // written as held: equal to the position

    // Each update stores a chunk of its own (listed after "A!" in the map),
    // so that its close stores a map.
    const std::string other = "other";
    ChunkedDevice container(std::make_unique<Tov::IoFileDevice>(path));
    ASSERT_TRUE(container.open(IoDevice::ReadUpdate, IoImageFileDevice::DefaultOptions, nullptr));
    // "0" sorts below "A" and the map is stored in descending order, so this chunk leaves "A!" as
    // the first entry, where lastMapSizeOfA looks.
    container.storeChunk("0!", other.data(), other.size());
    container.close();
    // Nobody asked for the size during this update, so the map is stored with -1, the value held
    // for an unknown size.
    EXPECT_EQ(lastMapSizeOfA(), -1);

    ASSERT_TRUE(container.open(IoDevice::ReadUpdate, IoImageFileDevice::DefaultOptions, nullptr));
    long long size = 0;
    // Passing a size pointer is what makes the container look at the chunk header. The map in the
    // file says -1 at this point, yet the answer has to be the real 4096.
    EXPECT_TRUE(container.hasChunk("A!", &size));
    EXPECT_EQ(size, 4096);
    container.storeChunk("0!", other.data(), other.size());
    container.close();
    EXPECT_EQ(lastMapSizeOfA(), 4096);
}

TEST(ChunkedDeviceLayout, ClosingAReadOnlyContainerWritesNothing) {
    TempDir dir;
    const std::string path = dir.file("ro.qx5");
    writeFile(path, twoChunkImage());
    const Bytes before = readFile(path);
    {
        ChunkedDevice container(std::make_unique<Tov::IoFileDevice>(path));
        ASSERT_TRUE(container.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
        container.close();
    }
    EXPECT_EQ(readFile(path), before);
}

// A read-only file is read at offsets past its stream; reads through the
// stream (headers, whole chunks) in between must not see a moved position,
// and the answers must match a container over the same bytes in memory.
TEST(ChunkedDeviceLayout, DataReadsOfAReadOnlyFileMatchTheMemoryContainer) {
    TempDir dir;
    const std::string path = dir.file("reads.qx5");
    const Bytes image = twoChunkImage();
    writeFile(path, image);
    ChunkedDevice file(std::make_unique<Tov::IoFileDevice>(path));
    ASSERT_TRUE(file.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
    auto memory = memoryContainer(image);
    ASSERT_TRUE(memory->open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));

    const long long end = static_cast<long long>(image.size());
    // 8187 in this image: 4096 for the chunk's start, 16 for the header and 4075 for the name
    // area.
    const long long alpha = file.chunkDataOffset("A!");
    struct Row {
        long long offset;
        size_t length;
    };
    // Besides plain reads, the rows cover one that crosses the end (16 bytes asked, 4 left), one
    // starting at the end and one starting a page beyond it.
    const Row rows[] = {{alpha, 5}, {0, 112}, {alpha + 2, 3}, {end - 4, 16}, {end, 8}, {end + 4096, 8}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.offset);
        // Both buffers start as "x", so comparing them whole also shows that a short read leaves
        // the same tail in both containers.
        Bytes fromFile(row.length, 'x'), fromMemory(row.length, 'x');
        const size_t got = file.readChunkData(row.offset, fromFile.data(), row.length);
        EXPECT_EQ(got, memory->readChunkData(row.offset, fromMemory.data(), row.length));
        EXPECT_EQ(fromFile, fromMemory);
        // A stream read right after: the whole second chunk, through the header.
        const auto beta = file.loadChunk("B!");
        EXPECT_EQ(std::string(beta.begin(), beta.end()), "beta");
    }
    char c = 0;
    EXPECT_THROW(file.readChunkData(-1, &c, 1), std::system_error);
    char last[8];
    // Offset plus length would overflow a signed 64-bit number here. The read has to answer 0, as
    // for other offsets beyond the end.
    EXPECT_EQ(file.readChunkData(std::numeric_limits<long long>::max() - 2, last, sizeof last), 0u);
}

TEST(ChunkedDeviceLayout, ChunkWithoutDataReservesZeroedPages) {
    // A null data pointer with a length reserves space. Header, name, least padding and data need
    // 16 + 2 + 20 + 5000 = 5038 bytes, so the chunk takes two pages and the next one starts at 3 *
    // 4096.
    const Bytes bytes = buildImage([](ChunkedDevice& c) { c.storeChunk("F!", nullptr, 5000); });
    auto container = memoryContainer(bytes);
    ASSERT_TRUE(container->open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
    const auto data = container->loadChunk("F!");
    EXPECT_EQ(data.size(), 5000u);
    EXPECT_EQ(std::count(data.begin(), data.end(), '\0'), 5000);
    long long next = 0;
    EXPECT_TRUE(container->nextChunk(4096, &next));
    EXPECT_EQ(next, 3 * 4096);
}

// Code 102 covers a bad signature or version, 100 the JPEG 2000 start, and -200 a signature that
// is fine but a map that does not load. The version is compared on failures too, since it shows
// how far parsing got.
TEST(ChunkedDeviceOpen, ResultCodes) {
    const Bytes valid = twoChunkImage();
    // These 8 bytes are far fewer than the 112 of a signature chunk and still have to give 100, so
    // this check must come before the length check that gives 102.
    Bytes jp2 = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20};
    Bytes jp2Long = jp2;
    jp2Long.resize(200, 'j');
    Bytes wrongMagic = signatureChunk("Ver3.0");
    wrongMagic[0] = 0x11;
    Bytes nameLength31 = signatureChunk("Ver3.0");
    putLe<std::uint32_t>(nameLength31, 4, 31);
    Bytes dataLength63 = signatureChunk("Ver3.0");
    putLe<std::uint64_t>(dataLength63, 8, 63);
    Bytes wrongName = signatureChunk("Ver3.0");
    // Byte 20 lies inside the name, which fills bytes 16 to 47, so the magic and both lengths stay
    // valid and the name comparison alone decides.
    wrongName[20] = 'x';
    // The cut takes the locator with it. The file then ends in the map's zero padding, while the
    // signature chunk at the front is still intact.
    Bytes truncatedValid(valid.begin(), valid.end() - 100);

    const auto none = IoImageFileDevice::NoOptions;
    const auto load = IoImageFileDevice::LoadChunkMap;
    struct Row {
        const char* what;
        Bytes bytes;
        IoImageFileDevice::OpenOptions options;
        OpenOutcome expected;
    };
    const Row rows[] = {
        {"empty file", {}, none, {false, 102, {3, 0}}},
        {"shorter than the signature chunk",
         Bytes(valid.begin(), valid.begin() + 111),
         none,
         {false, 102, {3, 0}}},
        {"JPEG 2000 box alone", jp2, none, {false, 100, {3, 0}}},
        {"JPEG 2000 box and more", jp2Long, none, {false, 100, {3, 0}}},
        {"wrong magic", wrongMagic, none, {false, 102, {3, 0}}},
        {"name length 31", nameLength31, none, {false, 102, {3, 0}}},
        {"data length 63", dataLength63, none, {false, 102, {3, 0}}},
        {"wrong signature name", wrongName, none, {false, 102, {3, 0}}},
        {"major version 0", signatureChunk("Ver0.9"), none, {false, 102, {0, 9}}},
        {"version 1.0 opens here", signatureChunk("Ver1.0"), none, {true, 0, {1, 0}}},
        {"NUL version area keeps 3.0", signatureChunk(""), none, {true, 0, {3, 0}}},
        {"first three characters unchecked", signatureChunk("Xyz2.7"), none, {true, 0, {2, 7}}},
        {"minor not reached keeps its value", signatureChunk("Ver2"), none, {true, 0, {2, 0}}},
        {"unparsable major becomes 0", signatureChunk("Verx.1"), none, {false, 102, {0, 0}}},
        {"no map, options 0", signatureChunk("Ver3.0"), none, {true, 0, {3, 0}}},
        {"no map, options 1", signatureChunk("Ver3.0"), load, {false, -200, {3, 0}}},
        {"valid file", valid, IoImageFileDevice::DefaultOptions, {true, 0, {3, 0}}},
        {"valid file cut before its end", truncatedValid, load, {false, -200, {3, 0}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const OpenOutcome got = openImage(row.bytes, row.options);
        EXPECT_EQ(got.opened, row.expected.opened);
        EXPECT_EQ(got.code, row.expected.code);
        EXPECT_EQ(got.version, row.expected.version);
    }
}

// When the device itself does not open, the container has looked at no bytes and writes no code. A
// caller therefore has to go by the returned bool and set the code beforehand if it wants to tell
// this case apart.
TEST(ChunkedDeviceOpen, RefusedDeviceLeavesTheCodeAlone) {
    TempDir dir;
    ChunkedDevice container(std::make_unique<Tov::IoFileDevice>(dir.file("missing.qx5")));
    int code = 777;
    EXPECT_FALSE(container.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, &code));
    EXPECT_EQ(code, 777);
    EXPECT_FALSE(container.isOpen());
}

// A budget of 100 ends inside the 112-byte signature, so open itself fails. The second budget lets
// open succeed and runs out later, where the failure is reported by an exception. Its 3978 is the
// padding of the chunk: 4096 - 16 - 2 - 100.
TEST(ChunkedDeviceOpen, ShortSignatureWriteGives103AndShortDataWriteThrows) {
    ChunkedDevice refused(std::make_unique<ShortWriteBuffer>(100));
    int code = 0;
    EXPECT_FALSE(refused.open(IoDevice::Write, IoImageFileDevice::NoOptions, &code));
    EXPECT_EQ(code, 103);
    EXPECT_FALSE(refused.isOpen());

    // Room for the page before the chunk, its header and padding, and 10 of its 100 data bytes.
    ChunkedDevice shortData(std::make_unique<ShortWriteBuffer>(4096 + 16 + 2 + 3978 + 10));
    ASSERT_TRUE(shortData.open(IoDevice::Write, IoImageFileDevice::NoOptions, &code));
    const Bytes data(100, 'd');
    EXPECT_THAT([&] { shortData.storeChunk("a!", data.data(), data.size()); },
                ThrowsMessage<std::runtime_error>(StrEq("Could not write all data")));
}

// Without the map, chunks that are in the file count as absent, and loadChunk answers with an
// empty result rather than an exception. The map can still be loaded later on the open container.
TEST(ChunkedDeviceOpen, OptionsZeroLeaveTheMapEmpty) {
    auto container = memoryContainer(twoChunkImage());
    ASSERT_TRUE(container->open(IoDevice::Read, IoImageFileDevice::NoOptions, nullptr));
    EXPECT_FALSE(container->hasChunk("A!", nullptr));
    EXPECT_TRUE(container->loadChunk("A!").empty());
    EXPECT_TRUE(container->loadChunkMap());
    EXPECT_TRUE(container->hasChunk("A!", nullptr));
}

// Chunk maps that lie about where they are or how long they are fail the
// map load; they never make the container seek, read or allocate outside
// the file.
TEST(ChunkedDeviceHostileMap, BadLocatorOrMapHeaderFailsTheLoad) {
    const Bytes valid = twoChunkImage();
    const size_t end = valid.size();
    const long long mapPosition = getLe<long long>(valid, end - 8);
    struct Row {
        const char* what;
        std::function<void(Bytes&)> damage;
    };
    // Each row changes one field of a valid file, so a failure points to a single check. In the
    // valid image the map lies at 12288 with 16384 - 12288 - 68 = 4028 data bytes; the row one
    // byte past the end claims 4029.
    const Row rows[] = {
        {"negative position", [&](Bytes& b) { putLe<long long>(b, end - 8, -4096); }},
        {"position past the end",
         [&](Bytes& b) { putLe<long long>(b, end - 8, static_cast<long long>(end) + 4096); }},
        {"position at the locator",
         [&](Bytes& b) { putLe<long long>(b, end - 8, static_cast<long long>(end) - 40); }},
        {"largest position",
         [&](Bytes& b) { putLe<long long>(b, end - 8, std::numeric_limits<long long>::max()); }},
        {"locator signature wrong", [&](Bytes& b) { b[end - 40] = 'q'; }},
        {"map header magic wrong", [&](Bytes& b) { b[mapPosition] = 0; }},
        {"map name area zero", [&](Bytes& b) { putLe<std::uint32_t>(b, mapPosition + 4, 0); }},
        {"map name area huge", [&](Bytes& b) { putLe<std::uint32_t>(b, mapPosition + 4, 0xFFFFFFF0u); }},
        {"map data length zero", [&](Bytes& b) { putLe<std::uint64_t>(b, mapPosition + 8, 0); }},
        {"map data one byte past the end",
         [&](Bytes& b) { putLe<std::uint64_t>(b, mapPosition + 8, end - mapPosition - 68 + 1); }},
        {"map data length huge", [&](Bytes& b) { putLe<std::uint64_t>(b, mapPosition + 8, 1ULL << 62); }},
        {"map data length all ones", [&](Bytes& b) { putLe<std::uint64_t>(b, mapPosition + 8, ~0ULL); }},
        {"file shorter than a locator", [&](Bytes& b) { b.resize(30); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes bytes = valid;
        row.damage(bytes);
        // A file this short would be refused for its signature with 102 before the map is looked
        // at. It is replaced by a signature chunk and zeros, 130 bytes that open but end in no
        // locator, so the row tests the map load.
        if (bytes.size() < 112) bytes = signatureChunk("Ver3.0"), bytes.resize(130);
        const OpenOutcome got = openImage(bytes, IoImageFileDevice::DefaultOptions);
        EXPECT_FALSE(got.opened);
        EXPECT_EQ(got.code, -200);
        auto container = memoryContainer(bytes);
        // The same bytes opened without the map succeed, and the explicit load then returns false.
        // A failed load marks the map as bad and leaves it empty, but does not close the
        // container.
        ASSERT_TRUE(container->open(IoDevice::Read, IoImageFileDevice::NoOptions, nullptr));
        EXPECT_FALSE(container->loadChunkMap());
        EXPECT_FALSE(container->isChunkMapOk());
        EXPECT_TRUE(container->chunkNames().empty());
    }
}

TEST(ChunkedDeviceHostileMap, EntriesAreParsedUpToTheTerminator) {
    Bytes entries;
    appendEntry(entries, "B!", 8192, 2);
    appendEntry(entries, "B!", 4096, 5);     // a duplicate: the first entry wins
    appendEntry(entries, "A!", 4096, 4096);  // size equal to position: unknown
    const Bytes bytes = imageWithMapEntries(entries);
    auto container = memoryContainer(bytes);
    ASSERT_TRUE(container->open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
    EXPECT_TRUE(container->isChunkMapOk());
    long long position = 0;
    long long size = 0;
    // "B!" is listed first at 8192 and then at 4096, so the position tells which entry was kept.
    ASSERT_TRUE(container->hasChunkInMap("B!", &position, nullptr));
    EXPECT_EQ(position, 8192);
    // The entry's size equals its position, 4096, so asking for it leads to the chunk header,
    // where "alpha" has length 5.
    ASSERT_TRUE(container->hasChunkInMap("A!", &position, &size));
    EXPECT_EQ(size, 5);  // read from the chunk header
    EXPECT_EQ(container->chunkNames().size(), 2u);
}

TEST(ChunkedDeviceHostileMap, EntriesPointingNowhereAreHarmless) {
    Bytes entries;
    appendEntry(entries, "Neg!", -4096, -5);
    appendEntry(entries, "Mid!", 4097, 10);
    appendEntry(entries, "Far!", 1LL << 60, 10);
    // None of these 64 bytes is "!", code 33: i * 37 modulo 256 first gives 33 at i = 77. The next
    // "!" after the junk is the one that closes the terminator's name, so the junk swallows the
    // terminator.
    for (int i = 0; i < 64; ++i) entries.push_back(static_cast<char>(i * 37));  // junk without an end
    const Bytes bytes = imageWithMapEntries(entries);
    auto container = memoryContainer(bytes);
    ASSERT_TRUE(container->open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
    for (const std::string name : {"Neg!", "Mid!", "Far!"}) {
        SCOPED_TRACE(name);
        // An unreadable header has two outcomes. loadChunk treats the chunk as absent and returns
        // nothing, while chunkDataOffset and mapChunkData throw, although mapChunkData returns
        // null for a name missing from the map.
        EXPECT_TRUE(container->loadChunk(name).empty());
        EXPECT_THAT([&] { container->chunkDataOffset(name); },
                    ThrowsMessage<std::runtime_error>(StrEq("error reading chunk header")));
        EXPECT_THAT([&] { container->mapChunkData(name, nullptr); },
                    ThrowsMessage<std::runtime_error>(StrEq("error reading chunk header")));
    }
    long long size = 0;
    EXPECT_TRUE(container->hasChunk("Neg!", &size));
    // The stored size is handed back unchecked. Being negative does not make it unknown: -5
    // differs from the position and from the -1 that stands for a size not yet looked up.
    EXPECT_EQ(size, -5);
    // Goes through whatever names the load made of the junk. A runtime_error is an accepted
    // answer; another kind of exception would escape and fail the test.
    for (const std::string& name : container->chunkNames()) {
        try {
            container->loadChunk(name);
        } catch (const std::runtime_error&) {
        }
    }
}

// Chunk headers that claim more than the file holds are refused before
// anything of that size is allocated, read or mapped.
TEST(ChunkedDeviceHostileHeader, LengthsBeyondTheFileAreRefused) {
    const Bytes valid = twoChunkImage();
    const size_t a = 4096;  // header of "A!"
    struct Row {
        const char* what;
        std::uint64_t dataLength;
        // Whether the start of the next chunk can be computed. A length beyond the file is fine
        // for that, but one that overflows the sum is not, so nextChunk has to return false.
        bool followable;
    };
    const Row rows[] = {
        {"one byte past the end", valid.size() - (a + 16 + 4075) + 1, true},
        {"a terabyte", 1ULL << 40, true},
        {"next chunk would overflow", ~0ULL - 100, false},
        {"all ones", ~0ULL, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes bytes = valid;
        putLe<std::uint64_t>(bytes, a + 8, row.dataLength);
        auto container = memoryContainer(bytes);
        ASSERT_TRUE(container->open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
        EXPECT_THAT([&] { container->loadChunk("A!"); },
                    ThrowsMessage<std::runtime_error>(StrEq("chunk data runs past the end of the file")));
        size_t length = 0;
        EXPECT_EQ(container->mapChunkData("A!", &length), nullptr);
        long long next = -1;
        EXPECT_EQ(container->nextChunk(static_cast<long long>(a), &next), row.followable);
        if (row.followable) {
            EXPECT_EQ(next % 4096, 0);
        }
        char small[8];
        std::string name;
        // The 8 bytes asked for lie within the claimed length and within the file, so the read
        // succeeds. They are "alpha" and the first 3 bytes of the next page, since the real length
        // is no longer known.
        EXPECT_EQ(container->readChunk(static_cast<long long>(a), &name, small, sizeof small), sizeof small);
        EXPECT_EQ(name, "A!");
        // Both reads bound the data by one rule: a caller's buffer larger than
        // what the file holds was filled short and the count looked like data.
        std::vector<char> large(valid.size());
        EXPECT_THAT(
            [&] { container->readChunk(static_cast<long long>(a), &name, large.data(), large.size()); },
            ThrowsMessage<std::runtime_error>(StrEq("chunk data runs past the end of the file")));
    }
}

TEST(ChunkedDeviceHostileHeader, HugeNameAreaIsReadOnlyAsFarAsTheFileGoes) {
    Bytes bytes = twoChunkImage();
    // The claimed name area is almost 4 GB in a file of 16384 bytes. The name still comes out as
    // "A!", and is set before the exception about the data is thrown. nextChunk succeeds because
    // this length does not overflow a 64-bit position.
    putLe<std::uint32_t>(bytes, 4096 + 4, 0xFFFFFFF0u);
    auto container = memoryContainer(bytes);
    ASSERT_TRUE(container->open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
    std::string name;
    EXPECT_THAT([&] { container->readChunk(4096, &name); },
                ThrowsMessage<std::runtime_error>(StrEq("chunk data runs past the end of the file")));
    EXPECT_EQ(name, "A!");
    EXPECT_EQ(container->mapChunkData("A!", nullptr), nullptr);
    EXPECT_TRUE(container->nextChunk(4096, nullptr));
}

TEST(ChunkedDeviceHostileHeader, InvalidHeadersReadAsNoChunk) {
    Bytes bytes = twoChunkImage();
    // Only the chunk's own header is damaged. The map still lists "A!", so loadChunk finds the
    // name and then has to cope with a header that is not one.
    bytes[4096] = 0;  // magic of "A!"
    auto container = memoryContainer(bytes);
    ASSERT_TRUE(container->open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
    // Starts with old text to show that a failed read clears the name, so a caller cannot take the
    // previous chunk's name for this one.
    std::string name = "stale";
    EXPECT_TRUE(container->readChunk(4096, &name).empty());
    EXPECT_EQ(name, "");
    name = "stale";
    char buffer[4];
    EXPECT_EQ(container->readChunk(-4096, &name, buffer, sizeof buffer), 0u);
    EXPECT_EQ(name, "");
    EXPECT_FALSE(container->nextChunk(4096, nullptr));
    EXPECT_FALSE(container->nextChunk(-1, nullptr));
    EXPECT_FALSE(container->nextChunk(1LL << 60, nullptr));
    EXPECT_TRUE(container->loadChunk("A!").empty());
}

// The stored map separates names by "!": a name that is not one "!"-closed
// word would make the next load read positions out of name bytes.
TEST(ChunkedDeviceWriter, NamesTheMapCannotHoldAreRefused) {
    // In turn: empty, no "!", a second "!" inside, a "!" alone before the closing one, a NUL, and
    // the map's own name. The length 4 is given because the constructor would otherwise stop at
    // the NUL.
    const std::string refused[] = {"", "ab", "a!b!", "!!", std::string("a\0b!", 4), mapName};
    auto memory = std::make_unique<Tov::IoMemoryBuffer>();
    // Kept to watch the buffer's size after ownership has moved into the container. It stays valid
    // as long as the container holds the device.
    Tov::IoMemoryBuffer* raw = memory.get();
    ChunkedDevice container(std::move(memory));
    ASSERT_TRUE(container.open(IoDevice::WriteUpdate, IoImageFileDevice::NoOptions, nullptr));
    const long long size = raw->size();
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        EXPECT_THAT([&] { container.storeChunk(name, "x", 1); },
                    ThrowsMessage<std::invalid_argument>(StrEq("invalid chunk name")));
        EXPECT_THAT([&] { container.setChunkIntoMap(name, 4096, 1); },
                    ThrowsMessage<std::invalid_argument>(StrEq("invalid chunk name")));
        // writeChunk has to accept the map's name, as that is how a map chunk is written, so this
        // one name is left out here.
        if (name != mapName) {
            EXPECT_THAT([&] { container.writeChunk(4096, name, "x", 1); },
                        ThrowsMessage<std::invalid_argument>(StrEq("invalid chunk name")));
        }
    }
    // The name has to be checked before a page is reserved: an unchanged size shows that a refused
    // storeChunk did not extend the file.
    EXPECT_EQ(raw->size(), size);
    EXPECT_TRUE(container.chunkNames().empty());
}

// Where a call has several faults, the expected message fixes which is checked first. Messages are
// compared exactly, spelling included, so changing a text in the container breaks these tests.
TEST(ChunkedDeviceMisuse, ErrorsInTheirOrder) {
    auto readOnly = memoryContainer(twoChunkImage());
    ASSERT_TRUE(readOnly->open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
    // Zero length, an unaligned start and a read-only device at once: the length is reported
    // first.
    EXPECT_THAT([&] { readOnly->writeChunk(4097, "a!", "x", 0); },
                ThrowsMessage<std::invalid_argument>(StrEq("size is zero")));
    EXPECT_THAT([&] { readOnly->storeChunk("a!", "x", 0); },
                ThrowsMessage<std::invalid_argument>(StrEq("size is zero")));
    EXPECT_THAT([&] { readOnly->writeChunk(4096, "a!", "x", 1); },
                ThrowsMessage<std::logic_error>(StrEq("device is not writable")));
    EXPECT_THAT([&] { readOnly->newChunk(); },
                ThrowsMessage<std::logic_error>(StrEq("device is not writable")));
    EXPECT_THAT([&] { readOnly->storeChunkMap(); },
                ThrowsMessage<std::logic_error>(StrEq("device is not writable")));
    EXPECT_THAT([&] { readOnly->chunkDataOffset("Z!"); },
                ThrowsMessage<std::runtime_error>(StrEq("no such chunk")));
    EXPECT_EQ(readOnly->mapChunkData("Z!", nullptr), nullptr);
    EXPECT_FALSE(readOnly->removeChunkFromMap("Z!"));
    // Removing a name changes the map in memory, so it is allowed on a read-only container.
    EXPECT_TRUE(readOnly->removeChunkFromMap("A!"));
    EXPECT_FALSE(readOnly->hasChunk("A!", nullptr));

    ChunkedDevice writeOnly(std::make_unique<Tov::IoMemoryBuffer>());
    ASSERT_TRUE(writeOnly.open(IoDevice::Write, IoImageFileDevice::NoOptions, nullptr));
    EXPECT_THAT([&] { writeOnly.writeChunk(4097, "a!", "x", 1); },
                ThrowsMessage<std::logic_error>(StrEq("chunkStart is not properly aligned")));
    EXPECT_THAT([&] { writeOnly.readChunk(4096, nullptr); },
                ThrowsMessage<std::logic_error>(StrEq("device is not readible")));
    EXPECT_THAT([&] { writeOnly.nextChunk(4096, nullptr); },
                ThrowsMessage<std::logic_error>(StrEq("device is not readible")));

    // Has a device that was not opened, so the map calls fail with "device is not open". The
    // container below has no device at all.
    ChunkedDevice closed(std::make_unique<Tov::IoMemoryBuffer>());
    const std::string notOpen = "device is not open";
    EXPECT_THAT([&] { closed.hasChunk("A!", nullptr); }, ThrowsMessage<std::logic_error>(StrEq(notOpen)));
    EXPECT_THAT([&] { closed.loadChunk("A!"); }, ThrowsMessage<std::logic_error>(StrEq(notOpen)));
    EXPECT_THAT([&] { closed.chunkNames(); }, ThrowsMessage<std::logic_error>(StrEq(notOpen)));
    EXPECT_THAT([&] { closed.clearChunkMap(); }, ThrowsMessage<std::logic_error>(StrEq(notOpen)));
    EXPECT_THAT([&] { closed.mapChunkData("A!", nullptr); }, ThrowsMessage<std::logic_error>(StrEq(notOpen)));
    EXPECT_THAT([&] { closed.setChunkIntoMap("A!", 0, 1); }, ThrowsMessage<std::logic_error>(StrEq(notOpen)));

    ChunkedDevice empty;
    EXPECT_FALSE(empty.isOpen());
    // The map counts as fine until a load fails. loadChunkMap further down throws for want of a
    // device and still clears this flag, so these checks depend on their order.
    EXPECT_TRUE(empty.isChunkMapOk());
    EXPECT_EQ(empty.device(), nullptr);
    EXPECT_EQ(empty.version(), (std::array<int, 2>{3, 0}));
    EXPECT_NO_THROW(empty.close());
    EXPECT_THAT([&] { empty.loadChunkMap(); },
                ThrowsMessage<std::logic_error>(StrEq("device is not readible")));
    EXPECT_FALSE(empty.isChunkMapOk());
}

// The type follows from the name alone, so no device is needed. The map's own name has no type of
// its own and gets 1, as image chunks do.
TEST(ChunkedDeviceMisuse, ChunkTypes) {
    ChunkedDevice container;
    EXPECT_EQ(container.chunkType(""), 0);
    EXPECT_EQ(container.chunkType(signatureName), 2);
    EXPECT_EQ(container.chunkType("QX5 FILEMAP SIGNATURE NAME 0001!"), 3);
    EXPECT_EQ(container.chunkType(mapName), 1);
    EXPECT_EQ(container.chunkType("ImageDataSeq|0!"), 1);
}

TEST(ChunkedDeviceWriter, VersionIsWrittenByTheNextTruncatingOpen) {
    ChunkedDevice container(std::make_unique<Tov::IoMemoryBuffer>());
    container.setVersion({2, 5});
    ASSERT_TRUE(container.open(IoDevice::WriteUpdate, IoImageFileDevice::NoOptions, nullptr));
    const auto* memory = dynamic_cast<const Tov::IoMemoryBuffer*>(container.device());
    ASSERT_NE(memory, nullptr);
    // The version text starts at 48, after header and name. Building the string from a bare
    // pointer stops at the first NUL, which is there because the rest of the 64-byte area is zero.
    EXPECT_EQ(std::string(memory->data() + 48), "Ver2.5");
    container.close();
    // This sets the container's value but not the stored bytes. The open for reading that follows
    // replaces it with the 2.5 found in the file.
    container.setVersion({3, 0});
    ASSERT_TRUE(container.open(IoDevice::Read, IoImageFileDevice::NoOptions, nullptr));
    EXPECT_EQ(container.version(), (std::array<int, 2>{2, 5}));
}
