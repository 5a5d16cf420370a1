// Writes the Qx5 files the Python tests and benchmarks need: without options
// the example acquisition of the fixture library (TovTest::Qx5Example), else
// other geometries, files without some frame chunks, files with extra
// chunks, files with no frame chunks at all (metadata for many frames,
// cheap to write), channels without a name, and files whose records or
// chunks say something else than their pixels:
//   --attribute KEY JSON      sets (or adds) an attributes record member, e.g.
//                             uiBpcInMemory_u32 12 or uiWidth_dbl 64.0
//   --remove-attribute KEY    drops one
//   --plane-components N,...  the picture planes, one per N, of N components each
//                             (the pixels keep --channels components)
//   --short-frame SEQ BYTES   frame SEQ stores only its first BYTES bytes of
//                             pixels (a lossless one as a complete stream of them)
//   --drop-chunk NAME         chunk NAME left out of the chunk map
//   --cut-chunk NAME BYTES    chunk NAME keeps only its first BYTES (> 0) bytes
//   --garbage-chunk NAME BYTES chunk NAME holds BYTES bytes of noise instead
//   --stored-frames N         only the first N frames and their times are
//                             stored; the records claim them all
//   --noise                   16-bit samples of a camera's noise (12 random bits
//                             over an offset); a lossless file's frames are then
//                             deflated at zlib's default level, as acquisition
//                             programs store them, not stored as the library writes
//
//   qx5_fixture_writer PATH [--width N] [--height N] [--channels N] [--time N]
//       [--z N] [--bits-in-memory 8|16] [--bits N] [--lossless] [--no-frames]
//       [--drop-frame SEQ]... [--chunk NAME TEXT]... [--unnamed-channel C]...
//       [--attribute KEY JSON]... [--remove-attribute KEY]... [--plane-components N,...]
//       [--short-frame SEQ BYTES]... [--drop-chunk NAME]... [--cut-chunk NAME BYTES]...
//       [--garbage-chunk NAME BYTES]... [--stored-frames N] [--noise]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/Qx5Fixture.h"
#include "support/Qx5TestSupport.h"

namespace {

bool number(const char* text, unsigned* out) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || value > 0xFFFFFFFFul) return false;
    *out = static_cast<unsigned>(value);
    return true;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: qx5_fixture_writer PATH [--width N] [--height N] [--channels N] [--time N] [--z N]\n"
        "       [--bits-in-memory 8|16] [--bits N] [--lossless] [--no-frames] [--drop-frame SEQ]...\n"
        "       [--chunk NAME TEXT]... [--unnamed-channel C]... [--attribute KEY JSON]...\n"
        "       [--remove-attribute KEY]... [--plane-components N,...] [--short-frame SEQ BYTES]...\n"
        "       [--drop-chunk NAME]... [--cut-chunk NAME BYTES]... [--garbage-chunk NAME BYTES]...\n"
        "       [--stored-frames N] [--noise]\n");
    return 2;
}

// "2,1" -> {2, 1}; false for anything but numbers between commas.
bool numbers(const char* text, std::vector<unsigned>* out) {
    std::string list = text;
    for (size_t start = 0; start <= list.size();) {
        const size_t comma = std::min(list.find(',', start), list.size());
        unsigned value = 0;
        if (!number(list.substr(start, comma - start).c_str(), &value)) return false;
        out->push_back(value);
        start = comma + 1;
    }
    return true;
}

// A chunk replaced after the file is written: cut to its first `bytes`
// bytes, or `bytes` bytes of deterministic noise.
struct Damage {
    std::string name;
    unsigned bytes;
    bool noise;
};

Tov::ByteBuffer damaged(const std::vector<char>& image, const Damage& damage) {
    Tov::ByteBuffer data = TovTest::chunkOf(image, damage.name);
    if (data.empty()) throw std::runtime_error("no chunk " + damage.name + " to damage");
    if (!damage.noise) {
        data.resize(std::min<size_t>(data.size(), damage.bytes));
        return data;
    }
    data.resize(damage.bytes);
    unsigned state = 12345;
    for (char& byte : data) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 16);
    }
    return data;
}

// Every 16-bit word of every frame (a row's padding too) replaced by an
// offset plus 12 bits of a fixed pseudo-random sequence.
void addNoise(std::vector<TovTest::Frame>& frames) {
    std::uint32_t state = 2463534242u;
    for (TovTest::Frame& frame : frames)
        for (size_t at = 0; at + 1 < frame.size(); at += 2) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            const auto sample = static_cast<std::uint16_t>(1000 + (state & 0xFFF));
            std::memcpy(frame.data() + at, &sample, 2);
        }
}

}  // namespace

int main(int argc, char** argv) {
    TovTest::Qx5Example example;
    TovTest::Chunks extra;
    std::vector<std::string> dropped;
    std::vector<unsigned> unnamed;  // channels whose plane has no description
    std::vector<std::pair<std::string, nlohmann::json>> attributes;  // null: removed
    std::vector<unsigned> planeComponents;
    std::vector<std::pair<unsigned, unsigned>> shortFrames;  // sequence index, bytes kept
    std::vector<Damage> damages;
    bool frames = true;
    bool noise = false;
    unsigned storedFrames = 0xFFFFFFFFu;
    const char* path = nullptr;
    const struct {
        const char* option;
        unsigned TovTest::Qx5Example::*field;
    } numeric[] = {
        {"--width", &TovTest::Qx5Example::width},
        {"--height", &TovTest::Qx5Example::height},
        {"--channels", &TovTest::Qx5Example::channels},
        {"--time", &TovTest::Qx5Example::timePoints},
        {"--z", &TovTest::Qx5Example::zPlanes},
        {"--bits-in-memory", &TovTest::Qx5Example::bitsInMemory},
        {"--bits", &TovTest::Qx5Example::bitsSignificant},
    };
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        bool known = false;
        for (const auto& n : numeric)
            if (std::strcmp(arg, n.option) == 0) {
                if (i + 1 >= argc || !number(argv[++i], &(example.*n.field))) return usage();
                known = true;
            }
        if (known) continue;
        unsigned seq = 0;
        if (std::strcmp(arg, "--lossless") == 0) {
            example.lossless = true;
        } else if (std::strcmp(arg, "--no-frames") == 0) {
            frames = false;
        } else if (std::strcmp(arg, "--stored-frames") == 0 && i + 1 < argc) {
            if (!number(argv[++i], &storedFrames)) return usage();
        } else if (std::strcmp(arg, "--noise") == 0) {
            noise = true;
        } else if (std::strcmp(arg, "--drop-frame") == 0 && i + 1 < argc && number(argv[i + 1], &seq)) {
            dropped.push_back("ImageDataSeq|" + std::to_string(seq) + "!");
            ++i;
        } else if (std::strcmp(arg, "--drop-chunk") == 0 && i + 1 < argc) {
            dropped.push_back(argv[++i]);
        } else if (std::strcmp(arg, "--unnamed-channel") == 0 && i + 1 < argc && number(argv[i + 1], &seq)) {
            unnamed.push_back(seq);
            ++i;
        } else if (std::strcmp(arg, "--attribute") == 0 && i + 2 < argc) {
            const nlohmann::json value = nlohmann::json::parse(argv[i + 2], nullptr, false);
            if (value.is_discarded() || value.is_null()) return usage();
            attributes.emplace_back(argv[i + 1], value);
            i += 2;
        } else if (std::strcmp(arg, "--remove-attribute") == 0 && i + 1 < argc) {
            attributes.emplace_back(argv[++i], nullptr);
        } else if (std::strcmp(arg, "--plane-components") == 0 && i + 1 < argc) {
            if (!numbers(argv[++i], &planeComponents)) return usage();
        } else if (std::strcmp(arg, "--short-frame") == 0 && i + 2 < argc) {
            unsigned bytes = 0;
            if (!number(argv[i + 1], &seq) || !number(argv[i + 2], &bytes)) return usage();
            shortFrames.emplace_back(seq, bytes);
            i += 2;
        } else if ((std::strcmp(arg, "--cut-chunk") == 0 || std::strcmp(arg, "--garbage-chunk") == 0) &&
                   i + 2 < argc) {
            unsigned bytes = 0;
            if (!number(argv[i + 2], &bytes)) return usage();
            damages.push_back({argv[i + 1], bytes, std::strcmp(arg, "--garbage-chunk") == 0});
            i += 2;
        } else if (std::strcmp(arg, "--chunk") == 0 && i + 2 < argc) {
            const std::string text = argv[i + 2];
            extra.emplace_back(argv[i + 1], Tov::ByteBuffer(text.begin(), text.end()));
            i += 2;
        } else if (path == nullptr && arg[0] != '-') {
            path = arg;
        } else {
            return usage();
        }
    }
    if (path == nullptr || (noise && example.bitsInMemory != 16)) return usage();
    try {
        // The frames stored: the first ones of the claimed example, whose
        // samples and times depend on the sequence index alone.
        TovTest::Qx5Example stored = example;
        if (storedFrames < example.sequenceCount()) {
            stored.timePoints = 1;
            stored.zPlanes = storedFrames;
        }
        TovTest::Chunks chunks = stored.chunks();
        chunks.insert(chunks.end(), extra.begin(), extra.end());
        std::vector<TovTest::Frame> pixels = frames ? stored.frames() : std::vector<TovTest::Frame>();
        if (noise) addNoise(pixels);
        for (size_t frame = 0; noise && example.lossless && frame < pixels.size(); ++frame) {
            const TovTest::Bytes chunk =
                TovTest::losslessChunk(TovTest::Bytes(pixels[frame].begin(), pixels[frame].end()));
            chunks.emplace_back("ImageDataSeq|" + std::to_string(frame) + "!",
                                Tov::ByteBuffer(chunk.begin(), chunk.end()));
        }
        nlohmann::json raw = example.rawMetadata();
        // Plane items are named by their zero-padded index, so the object's
        // order is the channel order.
        nlohmann::json& planes = raw["Metadata_dic"]["sPicturePlanes_dic"]["sPlaneNew_dic"];
        for (const unsigned c : unnamed) {
            if (c >= planes.size()) throw std::runtime_error("--unnamed-channel: no such channel");
            std::next(planes.begin(), c)->erase("sDescription_str");
        }
        for (const auto& [key, value] : attributes) {
            if (value.is_null())
                raw["Attributes_dic"].erase(key);
            else
                raw["Attributes_dic"][key] = value;
        }
        if (!planeComponents.empty()) {
            nlohmann::json described = nlohmann::json::object();
            for (size_t p = 0; p < planeComponents.size(); ++p) {
                nlohmann::json plane =
                    std::next(planes.begin(), static_cast<long>(p % planes.size())).value();
                plane["uiCompCount_u32"] = planeComponents[p];
                char name[32];
                std::snprintf(name, sizeof name, "i%010zu_dic", p);
                described[name] = plane;
            }
            planes = described;
            raw["Metadata_dic"]["sPicturePlanes_dic"]["uiCount_u32"] = planeComponents.size();
        }
        for (const auto& [frame, bytes] : shortFrames) {
            if (frame >= pixels.size()) throw std::runtime_error("--short-frame: no such frame");
            const TovTest::Bytes kept(pixels[frame].begin(),
                                      pixels[frame].begin() + std::min<size_t>(bytes, pixels[frame].size()));
            TovTest::Bytes data = example.lossless ? TovTest::losslessChunk(kept) : TovTest::Bytes(8, '\0');
            if (!example.lossless) data.insert(data.end(), kept.begin(), kept.end());
            chunks.emplace_back("ImageDataSeq|" + std::to_string(frame) + "!",
                                Tov::ByteBuffer(data.begin(), data.end()));
        }
        if (!damages.empty()) {
            const std::vector<char> image = TovTest::qx5Image(raw, pixels, chunks);
            for (const Damage& damage : damages) chunks.emplace_back(damage.name, damaged(image, damage));
        }
        if (dropped.empty()) {
            TovTest::writeQx5File(path, raw, pixels, chunks);
        } else {
            const std::vector<char> image =
                TovTest::withoutChunks(TovTest::qx5Image(raw, pixels, chunks), dropped);
            std::ofstream out(path, std::ios::binary);
            out.write(image.data(), static_cast<std::streamsize>(image.size()));
            if (!out) throw std::runtime_error("cannot write " + std::string(path));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qx5_fixture_writer: %s\n", e.what());
        return 1;
    }
    return 0;
}
