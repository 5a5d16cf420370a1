// Fuzz target: a set document in a temporary folder, beside small TIFF frames
// the target writes once (a.tif and b.tif, 4 x 3 16-bit, and w.tif, 5 x 3).
// The device exercise asks every document question, the frame names, and
// reads the first frames strictly. An exception of ours or of the JSON
// library is an accepted outcome; a crash, a sanitizer report, a hang or any
// other exception (std::bad_alloc, a frame larger than the folder's files)
// is a finding.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/DeviceExercise.h"
#include "tov/jsonset/JsonFileDevice.h"

namespace {

namespace fs = std::filesystem;

void put16(std::vector<std::uint8_t>& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// A little-endian, uncompressed, single-strip grey TIFF of 16-bit samples.
std::vector<std::uint8_t> greyTiff(unsigned width, unsigned height, unsigned seed) {
    struct Entry {
        unsigned tag, type;
        std::uint32_t value;
    };
    const std::uint32_t dataBytes = width * height * 2;
    const unsigned entries = 9;
    const std::uint32_t dataOffset = 8 + 2 + entries * 12 + 4;
    const Entry ifd[entries] = {{256, 3, width}, {257, 3, height}, {258, 3, 16},
                                {259, 3, 1},     {262, 3, 1},      {273, 4, dataOffset},
                                {277, 3, 1},     {278, 3, height}, {279, 4, dataBytes}};
    std::vector<std::uint8_t> out = {'I', 'I', 42, 0};
    put32(out, 8);
    put16(out, entries);
    for (const Entry& e : ifd) {
        put16(out, e.tag);
        put16(out, e.type);
        put32(out, 1);
        if (e.type == 3) {
            put16(out, e.value);
            put16(out, 0);
        } else {
            put32(out, e.value);
        }
    }
    put32(out, 0);
    for (unsigned i = 0; i < width * height; ++i) put16(out, seed * 1000 + i);
    return out;
}

// The folder of one fuzzing process, removed when it ends.
class Folder {
public:
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "tov-fuzz-set-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        m_path = pattern;
        write("a.tif", greyTiff(4, 3, 1));
        write("b.tif", greyTiff(4, 3, 2));
        write("w.tif", greyTiff(5, 3, 3));
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    std::string file(const char* name) const { return (m_path / name).string(); }
    template <class Bytes>
    void write(const char* name, const Bytes& bytes) const {
        std::ofstream(m_path / name, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

private:
    fs::path m_path;
};

// Frames named by absolute paths could be any file of the machine (a FIFO, a
// device): only names inside the folder are opened here.
bool namesStayInside(Tov::JsonFileDevice& set, unsigned seq) {
    const nlohmann::json files = set.frameRef(seq);
    if (!files.is_array()) return true;  // generated or missing: the device decides
    for (const auto& name : files)
        if (!name.is_string() || fs::path(name.get<std::string>()).has_root_directory()) return false;
    return true;
}

// The frames are the folder's own small files: two are tried, strictly, and
// one larger than 64 KiB is a finding.
constexpr DeviceExercise::Limits kLimits{2, 1 << 16};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Folder folder;
    folder.write("set.json", std::string(reinterpret_cast<const char*>(data), size));
    Tov::JsonFileDevice set(folder.file("set.json"));
    DeviceExercise::Extras extras;
    extras.customNames = {"AcqTimesCache"};
    extras.passes = {DeviceExercise::Pass{Tov::IoImageDataDevice::Read, 1}};
    extras.moreAboutFile = [&] { set.allFrameFilenames(); };
    extras.mayOpen = [&](unsigned seq) { return namesStayInside(set, seq); };
    extras.largerFrameIsFinding = true;
    DeviceExercise::exercise(set, extras, kLimits);
    return 0;
}
