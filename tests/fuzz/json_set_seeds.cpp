// Seeds of the JSON-set target: documents over the frames the target writes
// beside them (a.tif, b.tif, w.tif), one per kind of member and frame entry,
// and a few with names the device must refuse.
//
//   json_set_seeds <corpus folder>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/SeedFolder.h"

namespace {

using nlohmann::json;

// The size is fixed at 4 x 3 with 16 bits because the target writes a.tif and b.tif that way;
// changed here alone, the seeds meant to match would disagree with their frames.
json attributes(int sequenceCount, int components) {
    return {{"bitsPerComponentInMemory", 16},
            {"bitsPerComponentSignificant", 16},
            {"componentCount", components},
            {"heightPx", 3},
            {"widthPx", 4},
            {"sequenceCount", sequenceCount}};
}

// The outer list holds one entry per frame, the inner one that frame's files: {{"a.tif", "b.tif"}}
// is one frame of two files, {{"a.tif"}, {"b.tif"}} two frames of one. Starting from json::array()
// makes an empty list come out as [] and not null.
json frames(const std::vector<std::vector<std::string>>& files) {
    json out = json::array();
    for (const auto& names : files) out.push_back({{"files", names}});
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    FuzzSeeds::Folder folder(argc, argv);
    std::vector<std::pair<std::string, json>> seeds;

    seeds.push_back({"one-file", {{"attributes", attributes(1, 1)}, {"frames", frames({{"a.tif"}})}}});
    seeds.push_back(
        {"per-component", {{"attributes", attributes(1, 2)}, {"frames", frames({{"a.tif", "b.tif"}})}}});
    // w.tif is 5 pixels wide, while a.tif and the document's widthPx say 4.
    seeds.push_back(
        {"geometry-differs", {{"attributes", attributes(1, 2)}, {"frames", frames({{"a.tif", "w.tif"}})}}});
    // The loop counts multiply to the sequence count, 2 x 3 = 6, and six frame entries match it.
    seeds.push_back(
        {"loops",
         {{"attributes", attributes(6, 1)},
          {"experiment", json::parse(R"([{"type": "TimeLoop", "count": 2, "parameters": {"periodMs": 250.0}},
                                                     {"type": "ZStackLoop", "count": 3}])")},
          {"frames", frames({{"a.tif"}, {"b.tif"}, {"a.tif"}, {"b.tif"}, {"a.tif"}, {"b.tif"}})}}});
    seeds.push_back({"points",
                     {{"attributes", attributes(2, 1)},
                      {"experiment", json::parse(R"([{"type": "XYPosLoop", "count": 2}, null])")},
                      {"frames", frames({{"a.tif"}, {"b.tif"}})}}});
    json withMetadata = {
        {"attributes", attributes(1, 3)},
        {"metadata", {{"contents", {{"frameCount", 1}}}, {"channels", json::array({json::object()})}}},
        {"textInfo", {{"author", "seed"}}},
        {"rawMetadata", {{"Attributes_dic", json::object()}}},
        {"frames", frames({{"a.tif", "b.tif", "a.tif"}})}};
    withMetadata["frames"][0]["metadata"] = {
        {"channels",
         json::parse(R"([{"time": {"relativeTimeMs": 5.0}, "position": {"stagePositionUm": [1, 2, 3]}}])")}};
    seeds.push_back({"metadata", withMetadata});
    seeds.push_back(
        {"defaults-only",
         {{"attributes", {{"widthPx", 4}, {"componentCount", 1}, {"bitsPerComponentInMemory", 8}}}}});
    // The explicit length 7 keeps the NUL and the x after it; built from the bare literal, the
    // string would end at a.tif, an ordinary name. No name here has a root directory, so
    // namesStayInside in the target lets them reach the device.
    seeds.push_back(
        {"hostile-names",
         {{"attributes", attributes(4, 1)},
          {"frames", frames({{"../a.tif"}, {"a/../../a.tif"}, {""}, {std::string("a.tif\0x", 7)}})}}});
    // Here namesStayInside answers false, so the target asks its document questions but does not
    // open the frame.
    seeds.push_back(
        {"absolute-name", {{"attributes", attributes(1, 1)}, {"frames", frames({{"/dev/null"}})}}});
    // 2147483647 is the largest 32-bit int, and 65536 is one more than 16 bits can hold.
    seeds.push_back({"counts-too-large",
                     {{"attributes", attributes(2147483647, 65536)},
                      {"experiment", json::parse(R"([{"type": "XYPosLoop", "count": 2147483647}])")}}});
    // Documents of a few hundred bytes that claim what no document that small
    // holds: loops of 2^24 frames, and 65535 or 4096 channels for the defaults.
    seeds.push_back({"claims-2to24-frames",
                     {{"attributes", attributes(4096 * 4096, 1)},
                      {"experiment", json::parse(R"([{"type": "TimeLoop", "count": 4096},
                                                     {"type": "ZStackLoop", "count": 4096}])")}}});
    seeds.push_back({"claims-65535-channels", {{"attributes", attributes(1, 65535)}}});
    seeds.push_back({"claims-4096-channels", {{"attributes", attributes(1, 4096)}}});
    // A hundred stage-point loops without points, each claiming 65536 steps;
    // and a million rows of a hundred indexes each, claimed by a kilobyte.
    json stageLoops = json::array();
    // The counts add up to 6553600 but multiply to 2^1600, beyond any built-in integer type.
    for (int i = 0; i < 100; ++i) stageLoops.push_back({{"type", "XYPosLoop"}, {"count", 65536}});
    seeds.push_back({"claims-stage-points-in-100-loops",
                     {{"attributes", attributes(2147483647, 1)}, {"experiment", stageLoops}}});
    // The 100 loops of count 1 leave the product at 2^20, equal to the sequence count, while each
    // row grows to 101 indexes, about 106 million in all.
    json wideRows = json::array({{{"type", "TimeLoop"}, {"count", 1 << 20}}});
    for (int i = 0; i < 100; ++i) wideRows.push_back({{"count", 1}});
    seeds.push_back({"claims-2to20-rows-of-101-loops",
                     {{"attributes", attributes(1 << 20, 1)}, {"experiment", wideRows}}});

    // Names must differ, since a second seed of the same name would overwrite the first. dump()
    // writes the NUL in hostile-names as an escape, so that document stays valid JSON.
    for (const auto& [name, document] : seeds) folder.save(name + ".json", document.dump());
    // The brackets balance, so this is valid JSON with arrays nested 600 deep.
    folder.save("deep.json", R"({"attributes": {}, "rawMetadata": )" + std::string(600, '[') +
                                 std::string(600, ']') + "}");
    folder.save("not-json.json", std::string("{\"attributes\": [1, 2"));
    return 0;
}
