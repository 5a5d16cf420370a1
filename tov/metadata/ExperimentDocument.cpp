// The experiment document (the chain of acquisition loops, outermost first) and the
// loop-index table (each frame's position in every loop).
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tov/metadata/JsonMetadata.h"
#include "tov/metadata/detail/Json.h"
#include "tov/metadata/detail/Loops.h"

namespace Tov::JsonMetadata {

namespace {

// The index of a generated member name "i" + 10 digits + "_dic", or -1 for any other key.
std::int64_t indexOfItemName(const std::string& key) {
    constexpr std::size_t kDigits = 10;
    if (key.size() != 1 + kDigits + 4 || key[0] != 'i' || key.compare(1 + kDigits, 4, "_dic") != 0) return -1;
    std::int64_t index = 0;
    for (std::size_t i = 1; i <= kDigits; ++i) {
        if (key[i] < '0' || key[i] > '9') return -1;
        index = index * 10 + (key[i] - '0');
    }
    return index;
}

std::int64_t lastNestingLevel(const nlohmann::json& loops) {
    return detail::as<std::int64_t>(loops.back().at("nestingLevel"));
}

// Depth first: a loop enters the document only when it is deeper than the last one, so the
// document is the chain of first loops down the tree; a later sibling of the same type and a
// larger count replaces the last loop while that is still the last element.
void loadExperimentLoop(int level, nlohmann::json& loops, const nlohmann::json& record, int depth) {
    detail::checkNestingDepth(depth);
    nlohmann::json loop = loadExperimentLoopOld(record);
    if (loop.is_null() || (loop.is_object() && loop.empty())) return;  // nothing below is read
    const auto count = detail::as<std::uint32_t>(loop.at("count"));
    if (count == 0) return;
    const std::string type = loop.at("type").get<std::string>();
    if (type == "Unknown") return;

    if (type == "SpectLoop") {
        --level;  // a spectral loop does not use up a nesting level
    } else if (loops.empty() || level > lastNestingLevel(loops)) {
        detail::member(loop, "nestingLevel") = level;
        detail::append(loops, std::move(loop));
    } else if (nlohmann::json& last = loops.back();
               lastNestingLevel(loops) == level && last.at("type").get<std::string>() == type) {
        detail::member(loop, "nestingLevel") = level;
        if (detail::as<std::uint32_t>(last.at("count")) < count) last = std::move(loop);
    }

    const auto visitCount = detail::value<std::int32_t>(record, "uiNextLevelCount_u32", 0);
    const nlohmann::json* next = detail::find(record, "ppNextLevelEx_dic");
    if (!next) return;
    if (visitCount < 1) {
        for (const nlohmann::json& member : *next) loadExperimentLoop(level + 1, loops, member, depth + 1);
        return;
    }
    // The members of index 0 to visitCount - 1, by their generated names. Only the members
    // that exist are visited (in index order: the names are zero-filled to one width, so key
    // order is index order); a count from the file must not cost a step per index.
    if (!next->is_object()) return;
    for (auto it = next->begin(); it != next->end(); ++it) {
        const std::int64_t index = indexOfItemName(it.key());
        if (index >= 0 && index < visitCount) loadExperimentLoop(level + 1, loops, it.value(), depth + 1);
    }
}

}  // namespace

nlohmann::json experiment(const nlohmann::json& rawMetadata, const nlohmann::json& attributes,
                          LoopIndexTable& table) {
    const nlohmann::json* record = detail::find(rawMetadata, "Experiment_dic");
    if (!record) {
        table = LoopIndexTable();
        return nullptr;
    }
    if (!detail::contains(rawMetadata, "Attributes_dic"))
        throw std::runtime_error("Cannot parse image attributes");

    nlohmann::json loops;
    loadExperimentLoop(0, loops, *record, 0);
    if (loops.is_null()) {
        table = LoopIndexTable();
        return nullptr;
    }

    // "sequenceCount" must be a number; the table is neither cut nor padded to it.
    if (const nlohmann::json* sequenceCount = detail::find(attributes, "sequenceCount")) {
        (void)detail::as<std::uint64_t>(*sequenceCount);
    }

    std::vector<std::uint32_t> counts;
    for (const nlohmann::json& loop : loops) counts.push_back(detail::as<std::uint32_t>(loop.at("count")));
    table = LoopIndexTable(std::move(counts));
    return loops;
}

nlohmann::json experiment(const nlohmann::json& rawMetadata, const nlohmann::json& attributes,
                          std::vector<std::vector<std::uint32_t>>& loopIndexes) {
    LoopIndexTable table;
    nlohmann::json loops = experiment(rawMetadata, attributes, table);
    if (loops.is_null()) {
        loopIndexes.assign(1, {});
        return loops;
    }
    table.appendRows(loopIndexes);
    return loops;
}

}  // namespace Tov::JsonMetadata
