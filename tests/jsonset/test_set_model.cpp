// Random sequences of set writes, copies, moves and deletes over a few
// folders, checked against a model of the disk (every file below the root
// with its content). After every step: an operation that succeeds leaves the
// disk equal to the model; one that answers false, or throws, leaves every
// file as it was; no file outside the sets an operation names ever changes.
// The sequences come from stored seeds, so a failing one replays exactly.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jsonset/SetFixture.h"
#include "support/TempDir.h"
#include "tov/jsonset/JsonFileDevice.h"
#include "tov/tiff/TifFileDevice.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::JsonFileDevice;

constexpr auto kOptions = Tov::IoImageFileDevice::DefaultOptions;
constexpr int kWidth = 4, kHeight = 3;
constexpr int kSteps = 40;

// Path below the root (generic form) -> content.
using Disk = std::map<std::string, std::string>;

const std::vector<std::string> kFolders = {"A", "B", "C"};
// A name of 245 bytes among the documents: the long names a file system takes.
const std::vector<std::string> kDocuments = {"a.json", "b.json", std::string(240, 'l') + ".json"};
// Few frame names, so that sets in one folder share frame files.
const std::vector<std::string> kFrames = {"f1.tif", "f2.tif", "f3.tif"};

// What differs between the disk and the model, one line per file.
std::string differences(const Disk& disk, const Disk& model) {
    std::ostringstream out;
    for (const auto& [path, content] : model) {
        const auto found = disk.find(path);
        if (found == disk.end())
            out << "  missing: " << path << "\n";
        else if (found->second != content)
            out << "  changed: " << path << " (" << found->second.size() << " bytes, model " << content.size()
                << ")\n";
    }
    for (const auto& [path, content] : disk)
        if (model.count(path) == 0) out << "  unexpected: " << path << " (" << content.size() << " bytes)\n";
    return out.str();
}

// The key of a frame or document name in a folder: names are resolved
// lexically, so "./f1.tif" is the file f1.tif.
std::string keyOf(const std::string& folder, const std::string& name) {
    return (fs::path(folder) / fs::path(name).lexically_normal()).generic_string();
}

std::uint16_t stamp(int step, unsigned frame, unsigned component, int pixel) {
    return static_cast<std::uint16_t>(1000 * step + 100 * frame + 20 * component + pixel);
}

std::vector<std::uint16_t> planeOf(int step, unsigned frame, unsigned component) {
    std::vector<std::uint16_t> plane;
    for (int pixel = 0; pixel < kWidth * kHeight; ++pixel)
        plane.push_back(stamp(step, frame, component, pixel));
    return plane;
}

// The first plane of a one-component TIFF, or nothing when it does not read.
std::optional<std::vector<std::uint16_t>> readPlane(const std::string& path) {
    Tov::TifFileDevice tiff(path);
    if (!tiff.open(IoDevice::Read, kOptions, nullptr)) return std::nullopt;
    auto frame = tiff.imageData(0);
    if (!frame->open(IoImageDataDevice::Read) || frame->width() != kWidth || frame->height() != kHeight)
        return std::nullopt;
    std::vector<std::uint16_t> plane(kWidth * kHeight);
    frame->readCurrentPlane(plane.data(), kWidth * 2);
    frame->close();
    return plane;
}

// The frame names a document of the model lists, as stored.
struct Listing {
    enum Kind { Missing, NotJson, Set } kind = Missing;
    std::vector<std::string> names;
};

Listing listing(const Disk& model, const std::string& documentKey) {
    const auto found = model.find(documentKey);
    if (found == model.end()) return {};
    const json document = json::parse(found->second, nullptr, false);
    if (document.is_discarded()) return {Listing::NotJson, {}};
    Listing result{Listing::Set, {}};
    if (document.contains("frames"))
        for (const json& entry : document["frames"])
            if (entry.contains("files"))
                for (const json& name : entry["files"]) result.names.push_back(name.get<std::string>());
    return result;
}

enum class Outcome { True, False, Throws, Either };

const char* text(Outcome outcome) {
    switch (outcome) {
        case Outcome::True:
            return "true";
        case Outcome::False:
            return "false";
        case Outcome::Throws:
            return "a throw";
        case Outcome::Either:
            return "true or false";
    }
    return "?";
}

class SetModel : public ::testing::TestWithParam<unsigned> {
protected:
    SetModel() : m_random(GetParam()) {
        for (const std::string& folder : kFolders) {
            fs::create_directories(m_root.path() / folder);
            put(folder + "/sentinel.txt", "sentinel of " + folder);
            put(folder + "/keep.tif", "not a frame of any set in " + folder);
        }
        put("outside.txt", "beside the folders");
    }

    unsigned below(std::size_t n) { return static_cast<unsigned>(m_random() % n); }
    template <class T>
    const T& pick(const std::vector<T>& from) {
        return from[below(from.size())];
    }
    std::string path(const std::string& key) const { return (m_root.path() / key).string(); }
    void put(const std::string& key, const std::string& content) {
        TovTest::writeText(m_root.path() / key, content);
        m_model[key] = content;
    }

    // Runs one random step; false when the disk left the model (reported).
    bool step(int index);

    bool writeSet(int index, std::ostringstream& what);
    bool copyOrMove(bool move, std::ostringstream& what);
    bool deleteSet(std::ostringstream& what);

    // Compares the result and the disk with what the model predicts;
    // on success the model becomes `next`.
    bool settle(const std::string& what, Outcome expected, Outcome actual, const Disk& next);

    std::mt19937 m_random;
    TovTest::TempDir m_root;
    Disk m_model;
};

bool SetModel::settle(const std::string& what, Outcome expected, Outcome actual, const Disk& next) {
    const bool agrees = expected == actual || (expected == Outcome::Either && actual != Outcome::Throws);
    const Disk& model = actual == Outcome::True ? next : m_model;
    const std::string diff = differences(TovTest::filesBelow(m_root.path()), model);
    if (agrees && diff.empty()) {
        m_model = model;
        return true;
    }
    ADD_FAILURE() << "seed " << GetParam() << ", " << what << ": answered " << text(actual) << ", expected "
                  << text(expected) << (diff.empty() ? "" : "; the disk differs from the model:\n") << diff;
    return false;
}

// A set of one to three frames of one or two components, written with a
// truncating open. Frame names come from a small pool (or are generated by
// the device); now and then a frame names its own document or names one
// file for both components, which the frame's open must refuse, and the
// writer then stops and closes; or a frame names another document of the
// folder, which it may overwrite.
bool SetModel::writeSet(int index, std::ostringstream& what) {
    const std::string folder = pick(kFolders);
    const std::string document = pick(kDocuments);
    const unsigned components = 1 + below(2);
    const unsigned count = 1 + below(3);
    const bool update = below(2) == 0;
    // The frame whose open must be refused, if any (-1: none).
    const int refusedAt = below(5) == 0 ? static_cast<int>(below(count)) : -1;
    what << "write " << folder << "/" << document.substr(0, 12) << " (" << count << " frames of "
         << components << (update ? ", mode 0x102" : ", mode 2") << "):";

    std::vector<std::vector<std::string>> names(count);
    for (unsigned s = 0; s < count; ++s) {
        if (refusedAt == static_cast<int>(s)) {
            const std::string other = pick(kFrames);
            if (components == 1 || below(2) == 0)
                names[s] = components == 1 ? std::vector<std::string>{below(2) ? document : "./" + document}
                                           : std::vector<std::string>{other, document};
            else
                names[s] = {other, below(2) ? other : "./" + other};
        } else if (below(4) == 0) {
            // Left to the device: seq001_c1.tif, ...
        } else {
            std::vector<std::string> pool = kFrames;
            if (below(6) == 0) pool.push_back(document == "a.json" ? "b.json" : "a.json");
            std::shuffle(pool.begin(), pool.end(), m_random);
            names[s].assign(pool.begin(), pool.begin() + components);
            if (below(5) == 0) names[s][0] = "./" + names[s][0];
        }
        what << " [";
        for (const std::string& name : names[s]) what << name.substr(0, 12) << " ";
        what << "]";
    }

    // The document the writer leaves, and the pixels of each frame file
    // written (a later write into a shared file wins).
    json expected = {{"attributes", TovTest::setAttributes(static_cast<int>(count),
                                                           static_cast<int>(components), kWidth, kHeight)},
                     {"frames", json::array()}};
    std::map<std::string, std::vector<std::uint16_t>> written;
    Outcome actual = Outcome::True;
    try {
        JsonFileDevice set(path(keyOf(folder, document)));
        if (!set.open(update ? IoDevice::WriteUpdate : IoDevice::Write, kOptions, nullptr)) {
            ADD_FAILURE() << "seed " << GetParam() << ", " << what.str() << ": the document does not open";
            return false;
        }
        set.setAttributes(expected["attributes"]);
        for (unsigned s = 0; s < count; ++s) {
            if (!names[s].empty()) set.setFrameRef(s, names[s]);
            auto frame = set.imageData(s);
            if (names[s].empty()) {
                for (unsigned c = 1; c <= components; ++c) {
                    std::ostringstream name;
                    name << "seq00" << s + 1 << "_c" << c << ".tif";
                    names[s].push_back(name.str());
                }
            }
            expected["frames"].push_back({{"files", names[s]}});
            if (!frame->open(IoImageDataDevice::Write)) {
                actual = Outcome::False;
                break;
            }
            for (unsigned c = 0; c < components; ++c) {
                frame->setCurrentPlane(c);
                frame->writeCurrentPlane(planeOf(index, s, c).data(), kWidth * 2);
                written[keyOf(folder, names[s][c])] = planeOf(index, s, c);
            }
            frame->close();
        }
        set.close();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "seed " << GetParam() << ", " << what.str() << ": threw " << e.what();
        return false;
    }
    const Outcome predicted = refusedAt >= 0 ? Outcome::False : Outcome::True;
    if (actual != predicted) return settle(what.str(), predicted, actual, m_model);

    // A refused frame created nothing; what the writer did before it, and
    // the document it closed, stay. Frames are TIFF files of the library's
    // making: their pixels are checked, then their bytes join the model; the
    // document is exact.
    Disk next = m_model;
    next[keyOf(folder, document)] = expected.dump(2);
    for (const auto& [key, plane] : written) {
        if (readPlane(path(key)) != plane) {
            ADD_FAILURE() << "seed " << GetParam() << ", " << what.str() << ": " << key
                          << " does not read back the pixels written";
            return false;
        }
        next[key] = TovTest::readText(path(key));
    }
    return settle(what.str(), Outcome::True, Outcome::True, next);
}

bool SetModel::copyOrMove(bool move, std::ostringstream& what) {
    const std::string fromFolder = pick(kFolders);
    const std::string toFolder = pick(kFolders);
    const std::string fromDocument = pick(kDocuments);
    const std::string toDocument = pick(kDocuments);
    const bool overwrite = below(2) == 0;
    const std::string from = keyOf(fromFolder, fromDocument);
    const std::string to = keyOf(toFolder, toDocument);
    what << (move        ? "move "
             : overwrite ? "copy (overwrite) "
                         : "copy ")
         << from.substr(0, 14) << " -> " << to.substr(0, 14);

    // The distinct frame files of the set, by name.
    const Listing set = listing(m_model, from);
    std::set<std::string> names;
    what << ", naming [";
    for (const std::string& name : set.names) {
        names.insert(fs::path(name).lexically_normal().string());
        what << " " << name.substr(0, 12);
    }
    what << " ]";
    Outcome expected = Outcome::True;
    if (set.kind == Listing::Missing)
        expected = Outcome::False;
    else if (set.kind == Listing::NotJson)
        expected = Outcome::Throws;
    else if (names.count(fromDocument) != 0 || names.count(toDocument) != 0)
        expected = Outcome::False;  // a frame that is one of the documents
    else if (from == to)
        expected = move ? Outcome::Either : Outcome::False;
    else if (!move && fromFolder == toFolder)
        expected = Outcome::False;  // every frame would be copied onto itself
    for (const std::string& name : names)
        if (expected == Outcome::True && m_model.count(keyOf(fromFolder, name)) == 0)
            expected = Outcome::False;
    if (expected == Outcome::True && !move && !overwrite) {
        if (m_model.count(to) != 0) expected = Outcome::False;
        for (const std::string& name : names)
            if (m_model.count(keyOf(toFolder, name)) != 0) expected = Outcome::False;
    }

    Disk next = m_model;
    if (expected == Outcome::True) {
        for (const std::string& name : names) {
            next[keyOf(toFolder, name)] = m_model.at(keyOf(fromFolder, name));
            if (move && fromFolder != toFolder) next.erase(keyOf(fromFolder, name));
        }
        next[to] = m_model.at(from);
        if (move) next.erase(from);
    }

    const JsonFileDevice files;
    Outcome actual = Outcome::Throws;
    try {
        const bool done =
            move ? files.moveFile(path(from), path(to)) : files.copyFile(path(from), path(to), overwrite);
        actual = done ? Outcome::True : Outcome::False;
    } catch (const std::exception&) {  // a document that does not parse, a name that is not text
    }
    return settle(what.str(), expected, actual, next);
}

bool SetModel::deleteSet(std::ostringstream& what) {
    const std::string folder = pick(kFolders);
    const std::string document = pick(kDocuments);
    const std::string key = keyOf(folder, document);
    what << "delete " << key.substr(0, 14);
    const Listing set = listing(m_model, key);
    Disk next = m_model;
    for (const std::string& name : set.names) next.erase(keyOf(folder, name));
    next.erase(key);
    // A document that is no set names no frames: it goes alone.
    const Outcome expected = Outcome::True;
    const JsonFileDevice files;
    Outcome actual = Outcome::Throws;
    try {
        actual = files.deleteFile(path(key)) ? Outcome::True : Outcome::False;
    } catch (const std::exception&) {  // a document that does not parse, a name that is not text
    }
    return settle(what.str(), expected, actual, next);
}

bool SetModel::step(int index) {
    std::ostringstream what;
    what << "step " << index << ": ";
    const unsigned choice = below(20);
    if (choice < 7) return writeSet(index, what);
    if (choice < 12) return copyOrMove(false, what);
    if (choice < 16) return copyOrMove(true, what);
    return deleteSet(what);
}

TEST_P(SetModel, DiskFollowsTheModel) {
    for (int index = 0; index < kSteps; ++index)
        if (!step(index)) return;
}

constexpr unsigned kSeeds[] = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597};

INSTANTIATE_TEST_SUITE_P(StoredSeeds, SetModel, ::testing::ValuesIn(kSeeds),
                         [](const ::testing::TestParamInfo<unsigned>& seed) {
                             return "seed" + std::to_string(seed.param);
                         });

}  // namespace
