#pragma once
// Tov::JsonMetadata::Documents: the public documents of one file, derived from its raw metadata
// document on first need, each once, and kept: attributes, experiment with its loop-index table,
// text information, global and channel metadata, frame times and the frames' metadata. What
// differs between file types (how the raw document is read, the file's creation time, component
// ranges, stored frame times) comes through the callbacks the device gives. A callback or a
// translation that throws leaves its document underived: the next need tries again.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/core/DefaultInitAllocator.h"
#include "tov/metadata/LoopIndexTable.h"

namespace Tov::JsonMetadata {

class Documents {
public:
    using FrameTimes = std::vector<double, DefaultInitAllocator<double>>;
    using LoopIndexes = std::vector<std::vector<std::uint32_t>>;

    struct Sources {
        // The raw metadata document of the file.
        std::function<nlohmann::json()> rawMetadata;
        // The file's creation time as globalMetadata takes it; none gives 0.
        std::function<double()> fileCreationTime;
        // Sets the minimum and maximum of every component; none leaves both empty.
        std::function<void(std::vector<float>& minima, std::vector<float>& maxima)> componentRanges;
        // The stored frame times, native doubles in sequence order; none gives no times.
        std::function<ByteBuffer()> frameTimes;
        // The most frames the file's bytes can hold; none: only the table's own limit. Listing
        // the rows of the loop-index table is refused past it (LoopIndexTable::listable).
        std::function<std::uint64_t()> frameCapacity;
    };

    // `owner` names the device in the texts of errors.
    Documents(std::string owner, Sources sources);

    Documents(const Documents&) = delete;
    Documents& operator=(const Documents&) = delete;

    const nlohmann::json& rawMetadata();
    const nlohmann::json& attributes();
    const nlohmann::json& experiment();
    // The loop-index table of the experiment as loop counts: one row per frame.
    const LoopIndexTable& loopTable();
    // Its rows listed, made on first call. std::runtime_error "<owner>: experiment loops give
    // more frames than the file holds" when the table is not listable for the file's capacity.
    const LoopIndexes& loopIndexes();
    const nlohmann::json& textInfo();
    const nlohmann::json& globalMetadata();
    // The channel metadata document.
    const nlohmann::json& metadata();
    const std::vector<float>& componentMinima();
    const std::vector<float>& componentMaxima();
    // One time per row of the loop-index table at least: the stored ones, then NaN. Fetched
    // again while empty.
    const FrameTimes& frameTimes();
    // The stored time of one frame, NaN past the stored ones; no padding is made.
    double frameTime(std::uint64_t seq);
    // std::out_of_range "<owner>::frameMetadata: sequence index out of range" for a sequence
    // past the loop-index table.
    nlohmann::json frameMetadata(unsigned seq, const std::string& pointer);

private:
    void loadComponentRanges();
    const FrameTimes& storedFrameTimes();

    std::string m_owner;
    Sources m_sources;
    bool m_hasRawMetadata = false;
    bool m_hasAttributes = false;
    bool m_hasExperiment = false;
    bool m_hasTextInfo = false;
    bool m_hasGlobalMetadata = false;
    bool m_hasMetadata = false;
    bool m_hasComponentRanges = false;
    nlohmann::json m_rawMetadata;
    nlohmann::json m_attributes;
    nlohmann::json m_experiment;
    nlohmann::json m_textInfo;
    nlohmann::json m_globalMetadata;
    nlohmann::json m_metadata;
    LoopIndexTable m_loopTable;
    bool m_hasLoopIndexes = false;
    LoopIndexes m_loopIndexes;
    std::vector<float> m_componentMinima;
    std::vector<float> m_componentMaxima;
    FrameTimes m_storedFrameTimes;
    FrameTimes m_frameTimes;
};

}  // namespace Tov::JsonMetadata
