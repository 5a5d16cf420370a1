/*
 * Builds the metadata documents of one file on demand and keeps each for later calls. Every
 * document pulls in those it depends on: raw metadata feeds the attributes, both feed the
 * experiment, and the global and per-channel metadata build on these. Most getters assign the
 * value first and raise its flag afterwards, so a source or parser that throws leaves the flag
 * down and the next call tries again. The getters write to shared members without locking, so
 * calls from several threads need outside synchronisation.
 */
#include "tov/metadata/detail/MetadataDocuments.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "tov/metadata/JsonMetadata.h"

namespace Tov::JsonMetadata {

using nlohmann::json;

// Calls no source: one that is missing or fails shows only when a document first needs it.
Documents::Documents(std::string owner, Sources sources)
    : m_owner(std::move(owner)), m_sources(std::move(sources)) {}

const json& Documents::rawMetadata() {
    if (!m_hasRawMetadata) {
        // Without a source the raw metadata is null, and the documents derived from it are built
        // from that null.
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
        // Also fills m_loopTable, so the table is valid only once this call has succeeded.
        m_experiment = JsonMetadata::experiment(raw, attributes, m_loopTable);
        m_hasExperiment = true;
    }
    return m_experiment;
}

const LoopIndexTable& Documents::loopTable() {
    // Called for its side effect of filling m_loopTable; the returned document is not needed here.
    experiment();
    return m_loopTable;
}

const Documents::LoopIndexes& Documents::loopIndexes() {
    if (!m_hasLoopIndexes) {
        const LoopIndexTable& table = loopTable();
        // Tested before any row is built, because the loop counts come from the file and could ask
        // for far more memory than its frames justify. Without a capacity source the test is
        // skipped.
        if (m_sources.frameCapacity && !table.listable(m_sources.frameCapacity()))
            throw std::runtime_error(m_owner + ": experiment loops give more frames than the file holds");
        LoopIndexes rows;
        table.appendRows(rows);
        m_loopIndexes = std::move(rows);
        m_hasLoopIndexes = true;
    }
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
        // A missing creation time is passed on as 0.0.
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
        // Fills both range members, which the next line reads directly.
        loadComponentRanges();
        m_metadata = JsonMetadata::metadata(raw, global, m_componentMinima, m_componentMaxima);
        m_hasMetadata = true;
    }
    return m_metadata;
}

void Documents::loadComponentRanges() {
    if (m_hasComponentRanges) return;
    // Filled aside: a source that fails half-way leaves nothing behind for the next try.
    std::vector<float> minima;
    std::vector<float> maxima;
    if (m_sources.componentRanges) m_sources.componentRanges(minima, maxima);
    m_componentMinima = std::move(minima);
    m_componentMaxima = std::move(maxima);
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

const Documents::FrameTimes& Documents::storedFrameTimes() {
    // Here emptiness marks the times as not loaded, in place of a flag; while the result is empty,
    // each call asks the source again.
    if (!m_storedFrameTimes.empty()) return m_storedFrameTimes;
    const ByteBuffer bytes = m_sources.frameTimes ? m_sources.frameTimes() : ByteBuffer();
    // Whole doubles only: 20 bytes give 2 times and the last 4 bytes are ignored.
    const size_t count = bytes.size() / sizeof(double);
    FrameTimes times(count);
    // Copied bytewise because the buffer need not be aligned for double; skipped for no times,
    // when the pointers may be null.
    if (count != 0) std::memcpy(times.data(), bytes.data(), count * sizeof(double));
    m_storedFrameTimes = std::move(times);
    return m_storedFrameTimes;
}

const Documents::FrameTimes& Documents::frameTimes() {
    if (!m_frameTimes.empty()) return m_frameTimes;
    const FrameTimes& stored = storedFrameTimes();
    const std::uint64_t rows = loopTable().size();
    // Covers the longer of the two: 3 stored times and 5 rows give 5 entries, the last two NaN,
    // while 5 stored times and 3 rows keep all 5.
    FrameTimes times(std::max<std::uint64_t>(stored.size(), rows));
    std::copy(stored.begin(), stored.end(), times.begin());
    std::fill(times.begin() + static_cast<std::ptrdiff_t>(stored.size()), times.end(),
              std::numeric_limits<double>::quiet_NaN());
    m_frameTimes = std::move(times);
    return m_frameTimes;
}

// Reads the stored times alone, so it needs no loop table; an index past them gives NaN rather
// than an error.
double Documents::frameTime(std::uint64_t seq) {
    const FrameTimes& stored = storedFrameTimes();
    return seq < stored.size() ? stored[seq] : std::numeric_limits<double>::quiet_NaN();
}

json Documents::frameMetadata(unsigned seq, const std::string& pointer) {
    // Must come first: it also makes sure that m_experiment, read directly in the last line, has
    // been built.
    const LoopIndexTable& table = loopTable();
    const double time = frameTime(seq);
    const json& global = globalMetadata();
    const json& channels = metadata();
    // The table may hold fewer rows than a caller assumes: an index past it
    // has no coordinates and no time to report.
    if (seq >= table.size())
        throw std::out_of_range(m_owner + "::frameMetadata: sequence index out of range");
    return JsonMetadata::frameMetadata(global, channels, m_experiment, time, table.row(seq), pointer);
}

}  // namespace Tov::JsonMetadata
