/*
 * Runs rows of the fault nets' table and turns what each leaves on disk into values that can be
 * compared. runRoad() prepares a row in a folder of its own, runs it and hands the folder to
 * listing(); reference() does the same once per row in a temporary folder and keeps the result.
 * expectSameOutcome() then compares the two. Lacking drives the preloaded shim, whose state is
 * shared by the whole process, so reference() must be called before a test makes its own Lacking.
 */
#include "FileSystemRoads.h"

#include <dlfcn.h>

#include <fstream>
#include <iterator>
#include <memory>

#include <gtest/gtest.h>

#include "support/TempDir.h"
#include "tov/core/detail/Os.h"

namespace TovFs {
namespace {

namespace fs = std::filesystem;

struct ShimFunctions {
    int (*set)(const char*) = nullptr;
    unsigned long (*refused)() = nullptr;
    unsigned long (*writes)() = nullptr;
};

const ShimFunctions& shim() {
    // dlsym gives null for a name no loaded library defines, so this program links and runs
    // without the shim. The lookup happens once, on first use.
    static const ShimFunctions functions = [] {
        ShimFunctions f;
        f.set = reinterpret_cast<int (*)(const char*)>(::dlsym(RTLD_DEFAULT, "lackingshim_set"));
        f.refused = reinterpret_cast<unsigned long (*)()>(::dlsym(RTLD_DEFAULT, "lackingshim_refused"));
        f.writes = reinterpret_cast<unsigned long (*)()>(::dlsym(RTLD_DEFAULT, "lackingshim_writes"));
        return f;
    }();
    return functions;
}

std::string bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

Lacking::Lacking(const char* spec) {
    // Without the shim an instance does nothing and its counts stay 0, which lets reference() work
    // in such a run too.
    if (!loaded()) return;
    if (shim().set(spec) != 0) ADD_FAILURE() << "the lacking shim does not read " << spec;
}

Lacking::~Lacking() {
    // This clears the spec instead of restoring an earlier one, so lifetimes must not overlap.
    if (loaded()) shim().set("");
}

unsigned long Lacking::refused() const {
    return loaded() ? shim().refused() : 0;
}

unsigned long Lacking::writes() const {
    return loaded() ? shim().writes() : 0;
}

bool Lacking::loaded() {
    return shim().set != nullptr && shim().refused != nullptr && shim().writes != nullptr;
}

Listing listing(const fs::path& dir) {
    Listing files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = fs::relative(entry.path(), dir).generic_string();
        // A hidden name is hashed as plain bytes even when its format is one the library reads.
        if (FaultNet::readsThroughLibrary(entry.path()) &&
            !Tov::detail::isHiddenName(entry.path().string())) {
            files[name] = FaultNet::readBack(entry.path());
        } else {
            const std::string bytes = bytesOf(entry.path());
            files[name] = {{"bytes", FaultNet::hashText(bytes.data(), bytes.size())}};
        }
    }
    return files;
}

std::set<std::string> namesIn(const fs::path& dir, bool withoutHidden) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (!entry.is_directory() && !(withoutHidden && Tov::detail::isHiddenName(entry.path().string())))
            names.insert(fs::relative(entry.path(), dir).generic_string());
    return names;
}

std::vector<const FaultNet::Operation*> writeRoads() {
    std::vector<const FaultNet::Operation*> roads;
    for (const FaultNet::Operation& op : FaultNet::operations()) {
        const std::string group = op.group;
        // Rows without a run function are skipped too.
        if (op.run && (group == "qx5" || group == "tiff" || group == "set" || group == "facade") &&
            std::string(op.name) != "set.read")
            roads.push_back(&op);
    }
    return roads;
}

Outcome runRoad(const FaultNet::Operation& op, const fs::path& base) {
    const fs::path dir = base / op.name;
    fs::create_directories(dir);
    op.prepare(dir);
    FaultNet::Recorder out;
    try {
        op.run(dir, out);
    } catch (...) {
        // An exception becomes part of the answer, so it is compared like any other result; one
        // from prepare() passes to the caller.
        out.putCurrentError("thrown", -1);
    }
    // The files must be read before the folder is removed.
    Outcome outcome{out.answer(), listing(dir)};
    fs::remove_all(dir);
    return outcome;
}

const Outcome& reference(const FaultNet::Operation& op) {
    static std::map<std::string, Outcome> made;
    const auto known = made.find(op.name);
    // Later insertions leave references into a std::map valid, so callers may keep the result.
    if (known != made.end()) return known->second;
    const TovTest::TempDir dir;
    const Lacking nothing("");
    return made.emplace(op.name, runRoad(op, dir.path())).first->second;
}

void expectSameOutcome(const Outcome& expected, const Outcome& actual) {
    EXPECT_EQ(actual.answer, expected.answer);
    std::set<std::string> expectedNames, actualNames;
    for (const auto& file : expected.files) expectedNames.insert(file.first);
    for (const auto& file : actual.files) actualNames.insert(file.first);
    EXPECT_EQ(actualNames, expectedNames);
    for (const auto& [name, content] : expected.files) {
        const auto found = actual.files.find(name);
        // The comparison of names has already reported a missing file.
        if (found == actual.files.end()) continue;
        EXPECT_EQ(found->second, content) << name;
    }
}

}  // namespace TovFs
