/*
 * Makes small image sets on disk for tests and turns what is there back into values a test can
 * compare. Plain documents are built as JSON and written as text, while pixel sets go through the
 * set device in both directions. The writer puts one number into the samples and into the
 * description, and the reader takes the description as the expected value, so frames left by two
 * different writes show up as mixed. Both directions rely on the same side length and two-byte
 * samples, which must change together.
 */
#include "jsonset/SetFixture.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tov/core/detail/Os.h"
#include "tov/jsonset/JsonFileDevice.h"

namespace TovTest {

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // A failed open is caught here too, since it leaves the stream in a failed state.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty string, the same as an empty file.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::map<std::string, std::string> filesBelow(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    // Folders get no entry, so an empty one leaves no trace; a link to a file is read through to
    // its target.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (!entry.is_directory())
            files[std::filesystem::relative(entry.path(), folder).generic_string()] = readText(entry.path());
    return files;
}

nlohmann::json setAttributes(int sequenceCount, int components, int width, int height) {
    return {{"bitsPerComponentInMemory", 16}, {"bitsPerComponentSignificant", 16},
            {"componentCount", components},   {"heightPx", height},
            {"sequenceCount", sequenceCount}, {"widthPx", width}};
}

// The count is not taken from the list, so a document may claim more frames than it names files
// for.
nlohmann::json setDocument(int sequenceCount, int components,
                           const std::vector<std::vector<std::string>>& files) {
    nlohmann::json frames = nlohmann::json::array();
    for (const auto& names : files) frames.push_back({{"files", names}});
    return {{"attributes", setAttributes(sequenceCount, components)}, {"frames", frames}};
}

nlohmann::json withoutCommitRecord(nlohmann::json document) {
    // Erasing by key throws on an array or a null, so other kinds of document pass through
    // unchanged.
    if (document.is_object()) document.erase(kCommitRecord);
    return document;
}

std::string testNameOf(const std::string& text) {
    std::string name;
    for (const char c : text)
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
    // Texts that differ only in punctuation give the same name: "a-b" and "ab" both become "ab".
    return name;
}

std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = std::filesystem::relative(entry.path(), root).string();
        // Links are tested first because is_directory follows them and would record a link to a
        // folder as "<folder>".
        if (entry.is_symlink())
            entries[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            entries[name] = "<folder>";
        else
            entries[name] = readText(entry.path());
    }
    return entries;
}

long entriesBesideJournal(const std::filesystem::path& folder) {
    long count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().string();
        count += Tov::detail::isJournalName(name) ? 0 : 1;
    }
    return count;
}

nlohmann::json recordedIdentity(const std::filesystem::path& path) {
    struct stat status {};
    // lstat does not follow a link, so a link at the path gives its own identity.
    if (::lstat(path.c_str(), &status) != 0) throw std::runtime_error("not there: " + path.string());
    // Seconds are widened to 64 bits before scaling: 2 s and 5 ns give 2000000005.
    return nlohmann::json::array(
        {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
         static_cast<std::uint64_t>(status.st_size),
         static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec});
}

std::string pixelSetFrameName(int frame) {
    return "f" + std::to_string(frame + 1) + ".tif";
}

nlohmann::json pixelSetFrameRef(int frame, int components) {
    // The braces make a one-element array, ["f1.tif"] for frame 0, so the result is a list of
    // names for one component as well.
    if (components == 1) return nlohmann::json{pixelSetFrameName(frame)};
    nlohmann::json names = nlohmann::json::array();
    for (int c = 1; c <= components; ++c)
        names.push_back("f" + std::to_string(frame + 1) + "_c" + std::to_string(c) + ".tif");
    return names;
}

void writePixelFrame(Tov::IoImageDataDevice& frame, int planes, int pixel) {
    // The value must fit 16 bits: 70000 would be stored as 4464 while the description kept 70000,
    // and the set would read as Mixed.
    const std::vector<std::uint16_t> pixels(kPixelSetSide * kPixelSetSide, static_cast<std::uint16_t>(pixel));
    for (int c = 0; c < planes; ++c) {
        frame.setCurrentPlane(c);
        frame.writeCurrentPlane(pixels.data(), kPixelSetSide * 2);
    }
    frame.close();
}

bool writePixelSet(const std::string& path, int pixel, int components, int frames) {
    using Tov::IoDevice;
    using Tov::IoImageDataDevice;
    Tov::JsonFileDevice set(path);
    if (!set.open(IoDevice::Write, Tov::IoImageFileDevice::DefaultOptions, nullptr)) return false;
    set.setAttributes(setAttributes(frames, components, kPixelSetSide, kPixelSetSide));
    set.setTextInfo({{"description", std::to_string(pixel)}});
    for (int s = 0; s < frames; ++s) {
        // The frame gets its file names before its device is requested and opened.
        set.setFrameRef(s, pixelSetFrameRef(s, components));
        auto frame = set.imageData(s);
        if (!frame->open(IoImageDataDevice::Write)) return false;
        writePixelFrame(*frame, components, pixel);
    }
    set.close();
    return true;
}

PixelSetRead readPixelSet(const std::string& path) {
    using Tov::IoDevice;
    using Tov::IoImageDataDevice;
    try {
        Tov::JsonFileDevice set(path);
        if (!set.open(IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr))
            return {PixelSetRead::Failed};
        // A description that does not start with a number makes stoi throw, which ends as Failed.
        const int pixel = std::stoi(set.textInfo()["description"].get<std::string>());
        std::vector<std::uint16_t> pixels(kPixelSetSide * kPixelSetSide);
        for (unsigned s = 0; s < set.sequenceCount(); ++s) {
            auto frame = set.imageData(s);
            if (!frame->open(IoImageDataDevice::Read)) return {PixelSetRead::Failed, pixel};
            frame->readCurrentPlane(pixels.data(), kPixelSetSide * 2);
            frame->close();
            for (const std::uint16_t v : pixels)
                if (v != pixel) return {PixelSetRead::Mixed, pixel};
        }
        return {PixelSetRead::Whole, pixel};
    } catch (const std::exception&) {
        // The value read from the document is out of scope here, so a throw reports kNoPixelSet,
        // unlike a frame whose open returns false.
        return {PixelSetRead::Failed};
    }
}

}  // namespace TovTest
