#include "tov/metadata/detail/MetadataDocuments.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "tov/metadata/JsonMetadata.h"

namespace Tov::JsonMetadata {

using nlohmann::json;

Documents::Documents(std::string owner, Sources sources)
    : m_owner(std::move(owner)), m_sources(std::move(sources)) {}

const json& Documents::rawMetadata() {
    if (!m_hasRawMetadata) {
        m_rawMetadata = m_sources.rawMetadata ? m_sources.rawMetadata() : json();
        m_hasRawMetadata = true;
    }
    return m_rawMetadata;
}

const json& Documents::attributes() {
    if (!m_hasAttributes) {
        m_attributes = JsonMetadata::attributes(rawMetadata());
        m_hasAttributes = true;
    }
    return m_attributes;
}

const json& Documents::experiment() {
    if (!m_hasExperiment) {
        const json& raw = rawMetadata();
        const json& attributes = this->attributes();
        // The translation appends to the table it is given.
        m_loopIndexes.clear();
        m_experiment = JsonMetadata::experiment(raw, attributes, m_loopIndexes);
        m_hasExperiment = true;
    }
    return m_experiment;
}

const Documents::LoopIndexes& Documents::loopIndexes() {
    experiment();
    return m_loopIndexes;
}

const json& Documents::textInfo() {
    if (!m_hasTextInfo) {
        m_textInfo = JsonMetadata::textInfo(rawMetadata());
        m_hasTextInfo = true;
    }
    return m_textInfo;
}

const json& Documents::globalMetadata() {
    if (!m_hasGlobalMetadata) {
        const json& raw = rawMetadata();
        const json& experiment = this->experiment();
        const json& text = textInfo();
        const double created = m_sources.fileCreationTime ? m_sources.fileCreationTime() : 0.0;
        m_globalMetadata = JsonMetadata::globalMetadata(raw, experiment, text, created);
        m_hasGlobalMetadata = true;
    }
    return m_globalMetadata;
}

const json& Documents::metadata() {
    if (!m_hasMetadata) {
        const json& raw = rawMetadata();
        const json& global = globalMetadata();
        loadComponentRanges();
        m_metadata = JsonMetadata::metadata(raw, global, m_componentMinima, m_componentMaxima);
        m_hasMetadata = true;
    }
    return m_metadata;
}

void Documents::loadComponentRanges() {
    if (m_hasComponentRanges) return;
    if (m_sources.componentRanges) m_sources.componentRanges(m_componentMinima, m_componentMaxima);
    m_hasComponentRanges = true;
}

const std::vector<float>& Documents::componentMinima() {
    loadComponentRanges();
    return m_componentMinima;
}

const std::vector<float>& Documents::componentMaxima() {
    loadComponentRanges();
    return m_componentMaxima;
}

const Documents::FrameTimes& Documents::frameTimes() {
    if (!m_frameTimes.empty()) return m_frameTimes;
    const ByteBuffer bytes = m_sources.frameTimes ? m_sources.frameTimes() : ByteBuffer();
    const LoopIndexes& rows = loopIndexes();
    const size_t count = bytes.size() / sizeof(double);
    FrameTimes times(std::max(count, rows.size()));
    if (count != 0) std::memcpy(times.data(), bytes.data(), count * sizeof(double));
    std::fill(times.begin() + static_cast<std::ptrdiff_t>(count), times.end(),
              std::numeric_limits<double>::quiet_NaN());
    m_frameTimes = std::move(times);
    return m_frameTimes;
}

json Documents::frameMetadata(unsigned seq, const std::string& pointer) {
    const FrameTimes& times = frameTimes();
    const json& global = globalMetadata();
    const json& channels = metadata();
    // The table may hold fewer rows than a caller assumes: an index past it
    // has no coordinates and no time to report.
    if (seq >= m_loopIndexes.size())
        throw std::out_of_range(m_owner + "::frameMetadata: sequence index out of range");
    return JsonMetadata::frameMetadata(global, channels, m_experiment, times[seq], m_loopIndexes[seq],
                                       pointer);
}

}  // namespace Tov::JsonMetadata
