// Writes seed inputs for fuzz_qx5_device into the folder named by the first
// argument: small acquisitions made by the Qx5 fixture writer (raw and
// lossless frames, 8 and 16 bits, every legacy loop kind the translation
// reads, nested loops, frame times), each packed to a few KB.
//
// The writer puts every chunk on its own 4096-byte page; the reader follows
// positions from the chunk map and needs no pages, so each seed is rewritten
// with its chunks back to back. Seeds of a few KB keep a fuzzer's mutations
// on the bytes that matter and let it run thousands of inputs a second.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/Qx5DeviceExercise.h"
#include "fuzz/SeedFolder.h"
#include "support/Qx5Fixture.h"
#include "tov/core/IoMemoryBuffer.h"
#include "tov/qx5/Qx5FileDevice.h"

using nlohmann::json;
using TovTest::Qx5Example;

namespace {

using Bytes = std::vector<char>;

void append(Bytes& out, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    out.insert(out.end(), p, p + size);
}

template <class T>
void appendLe(Bytes& out, T value) {
    append(out, &value, sizeof value);
}

// `image` with its chunks back to back after the signature, and a new chunk
// map (entries in descending name order, then the map's own locator).
Bytes packed(const Bytes& image) {
    using ChunkedDevice = Tov::Qx5FileDevice::ChunkedDevice;
    ChunkedDevice container(std::make_unique<Tov::IoMemoryBuffer>(image.size(), image.data()));
    if (!container.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr))
        throw std::runtime_error("seed image does not open");
    constexpr size_t signatureSize = 112;
    constexpr uint32_t magic = 0x0ABECEDA;
    Bytes out(image.begin(), image.begin() + signatureSize);
    std::vector<std::pair<std::string, std::pair<long long, long long>>> map;
    for (const std::string& name : container.chunkNames()) {
        if (name == ChunkedDevice::chunkMapName) continue;
        const Tov::ByteBuffer data = container.loadChunk(name);
        map.push_back({name, {static_cast<long long>(out.size()), static_cast<long long>(data.size())}});
        appendLe<uint32_t>(out, magic);
        appendLe<uint32_t>(out, static_cast<uint32_t>(name.size()));
        appendLe<uint64_t>(out, data.size());
        append(out, name.data(), name.size());
        append(out, data.data(), data.size());
    }
    const std::string mapName = ChunkedDevice::chunkMapName;
    Bytes entries;
    for (auto it = map.rbegin(); it != map.rend(); ++it) {
        append(entries, it->first.data(), it->first.size());
        appendLe<long long>(entries, it->second.first);
        appendLe<long long>(entries, it->second.second);
    }
    const long long mapPosition = static_cast<long long>(out.size());
    for (int copy = 0; copy < 2; ++copy) {  // closing entry, then the locator the reader finds at the end
        append(entries, mapName.data(), mapName.size());
        appendLe<long long>(entries, mapPosition);
    }
    appendLe<uint32_t>(out, magic);
    appendLe<uint32_t>(out, static_cast<uint32_t>(mapName.size()));
    appendLe<uint64_t>(out, entries.size());
    append(out, mapName.data(), mapName.size());
    append(out, entries.data(), entries.size());
    return out;
}

std::string itemName(unsigned index, const char* suffix) {
    char name[32];
    std::snprintf(name, sizeof name, "i%010u_%s", index, suffix);
    return name;
}

// A loop record of `kind` with `pars` as its parameters and `inner` below it.
json loop(unsigned kind, json pars, const json& inner = nullptr) {
    json record = {{"eType_u32", kind}, {"uLoopPars_dic", std::move(pars)}};
    if (!inner.is_null()) {
        record["uiNextLevelCount_u32"] = 1;
        record["ppNextLevelEx_dic"] = {{itemName(0, "dic"), inner}};
    }
    return record;
}

json zStack(unsigned count) {
    return loop(4, {{"uiCount_u32", count},
                    {"dZLow_dbl", -1.0},
                    {"dZHigh_dbl", 1.0},
                    {"dZHome_dbl", 0.0},
                    {"iType_i32", 2},
                    {"wsZDevice_str", "Piezo"}});
}

json points(unsigned count) {
    json list = json::object();
    for (unsigned i = 0; i < count; ++i)
        list[itemName(i, "dic")] = {{"dPosX_dbl", 10.0 * i},
                                    {"dPosY_dbl", -5.0 * i},
                                    {"dPosZ_dbl", 1.5},
                                    {"dHMXOffset_dbl", 0.25},
                                    {"pPosName_str", "P" + std::to_string(i)}};
    json record = loop(2, {{"uiCount_u32", count},
                           {"bUseZ_bol", true},
                           {"bRelativeXY_bol", true},
                           {"dReferenceX_dbl", 100.0},
                           {"dReferenceY_dbl", 50.0},
                           {"Points_dic", list}});
    record["pItemValid_bar"] = count == 2 ? "AQE=" : "AQEB";  // every point valid
    return record;
}

json parallelPoints(unsigned count) {
    json xs = json::object(), ys = json::object(), names = json::object();
    for (unsigned i = 0; i < count; ++i) {
        xs[itemName(i, "dbl")] = 1.0 * i;
        ys[itemName(i, "dbl")] = 2.0 * i;
        names[itemName(i, "str")] = "S" + std::to_string(i);
    }
    return loop(2,
                {{itemName(0, "dic"),
                  {{"uiCount_u32", count}, {"dPosX_dic", xs}, {"dPosY_dic", ys}, {"pPosName_dic", names}}}});
}

json nonEquidistantTime() {
    const json periods = {
        {itemName(0, "dic"), {{"uiCount_u32", 2}, {"dPeriod_dbl", 50.0}, {"dStart_dbl", 0.0}}},
        {itemName(1, "dic"), {{"uiCount_u32", 1}, {"dPeriod_dbl", 200.0}}}};
    return loop(8, {{"pPeriod_dic", periods}, {"pPeriodValid_bar", "AQE="}});
}

json timeLoop(unsigned count, const json& inner = nullptr) {
    return loop(1,
                {{"uiCount_u32", count},
                 {"dPeriod_dbl", 100.0},
                 {"dDuration_dbl", 1000.0},
                 {"dMinPeriodDiff_dbl", 1.0},
                 {"dMaxPeriodDiff_dbl", 3.0},
                 {"dAvgPeriodDiff_dbl", 2.0}},
                inner);
}

struct Seed {
    const char* name;
    Qx5Example example;
    json experiment;  // null: the example's own time and Z loops
    unsigned frames;  // sequence count of `experiment`
};

Qx5Example tiny() {
    Qx5Example e;
    e.timePoints = 2;
    e.zPlanes = 2;
    e.channels = 2;
    e.width = 4;
    e.height = 3;
    return e;
}

Qx5Example with(Qx5Example e, void (*change)(Qx5Example&)) {
    change(e);
    return e;
}

Bytes seedImage(const Seed& seed) {
    Qx5Example e = seed.example;
    if (seed.experiment.is_null()) return TovTest::exampleQx5Image(e);
    e.timePoints = seed.frames;
    e.zPlanes = 1;
    json raw = e.rawMetadata();
    raw["Experiment_dic"] = seed.experiment;
    return TovTest::qx5Image(raw, e.frames(), e.chunks());
}

}  // namespace

int main(int argc, char** argv) {
    FuzzSeeds::Folder folder(argc, argv);
    const Qx5Example base = tiny();
    const std::vector<Seed> seeds = {
        {"time-z", base, nullptr, 0},
        {"time-z-lossless", with(base, [](Qx5Example& e) { e.lossless = true; }), nullptr, 0},
        {"8bit-1channel",
         with(base, [](Qx5Example& e) { e.bitsInMemory = e.bitsSignificant = 8, e.channels = 1; }), nullptr,
         0},
        {"12bit-3channels", with(base, [](Qx5Example& e) { e.bitsSignificant = 12, e.channels = 3; }),
         nullptr, 0},
        {"points", base, points(3), 3},
        {"points-parallel", base, parallelPoints(3), 3},
        {"netime", base, nonEquidistantTime(), 3},
        {"spectral", base, loop(6, {{"pPlanes_dic", {{"uiCount_u32", 2}}}}), 2},
        {"custom", base, loop(7, {{"uiCount_u32", 2}}), 2},
        {"xy-discrete", base, loop(3, {{"uiCount_u32", 2}}), 2},
        {"polar", base, loop(5, {{"uiCount_u32", 2}}), 2},
        {"zstack-accurate", base, loop(10, {{"uiCount_u32", 2}}), 2},
        {"time-points-z", with(base, [](Qx5Example& e) { e.lossless = true; }), timeLoop(2, points(2)), 4},
        {"time-points-z-raw", base, timeLoop(2, loop(2, points(2)["uLoopPars_dic"], zStack(2))), 8},
    };
    // Files of one stored frame whose loops claim what no file that small
    // holds; they cannot be read whole, and must cost no more than their bytes.
    const std::vector<Seed> claims = {
        {"claims-2to24-frames", base, timeLoop(4096, zStack(4096)), 1},
        {"claims-2to23-points", base, timeLoop(1u << 22, points(2)), 1},
    };
    for (const Seed& seed : claims) folder.save(std::string(seed.name) + ".qx5", packed(seedImage(seed)));
    for (const Seed& seed : seeds) {
        const Bytes bytes = packed(seedImage(seed));
        // A seed the device cannot read whole would start the fuzzer off the road.
        const auto outcome = Qx5DeviceExercise::exercise(bytes.data(), bytes.size());
        if (!outcome.allAnswered() || outcome.read != outcome.frames || outcome.mapped != outcome.frames ||
            outcome.frames == 0) {
            std::fprintf(stderr, "%s: the packed seed does not read whole\n", seed.name);
            return 1;
        }
        folder.save(std::string(seed.name) + ".qx5", bytes);
    }
    return 0;
}
