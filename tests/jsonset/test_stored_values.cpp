// Every record field a set takes, set to values at the edges of its type and
// read back from the document written: the value set; for a number JSON
// cannot hold (NaN, the infinities) in a member, the field as if never set
// (the member is left out, as a Qx5 file leaves out a frame time it never
// recorded), and in an array a refusal by the setter that leaves the
// document as it was; text that is not UTF-8 refused the same way. The
// document stays strict JSON: it parses and holds no null.

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jsonset/SetFixture.h"
#include "support/TempDir.h"
#include "tov/core/IoImageFileRecords.h"
#include "tov/jsonset/JsonFileDevice.h"

namespace {

using nlohmann::json;
using Records = Tov::IoImageFileRecords;
using Tov::IoDevice;
using Tov::JsonFileDevice;

constexpr auto kOptions = Tov::IoImageFileDevice::DefaultOptions;
constexpr unsigned kFrame = 1;

// What a set is written with: every field at its record default but the
// shape of a set of two frames of one channel.
struct SetRecords {
    Records::Attributes attributes;
    std::vector<Records::ExperimentLoop> experiment;
    Records::Metadata metadata;
    Records::TextInfo textInfo;
    Records::FrameMetadata frame;

    SetRecords() {
        attributes.widthPx = 4;
        attributes.heightPx = 3;
        attributes.componentCount = 1;
        attributes.bitsPerComponentInMemory = 16;
        attributes.bitsPerComponentSignificant = 16;
        attributes.sequenceCount = 2;
        experiment = {{Records::ExperimentLoopType::TimeLoop, 2, 0, json::object()}};
        metadata.frameCount = 2;
        metadata.channels.resize(1);
        // The colour's text form holds 24 bits: the default's top byte does not come back.
        metadata.channels[0].channel.colorRGB = 0xFFFFFFu;
        frame.channels.resize(1);
    }

    bool operator==(const SetRecords&) const = default;
};

void PrintTo(const SetRecords& r, std::ostream* out) {
    const std::string text = json{
        {"attributes", r.attributes},
        {"experiment", r.experiment},
        {"metadata", r.metadata},
        {"textInfo", r.textInfo},
        {"frame", r.frame}}.dump(-1, ' ', false, json::error_handler_t::replace);
    *out << text.substr(0, 4000);
}

// Sets the records, one setter each, in a new set; the setters' refusals are
// collected, and each refused setter is called again with the value it had
// before, so the rest of the set is written.
std::vector<std::string> writeSet(const std::string& path, const SetRecords& records) {
    JsonFileDevice set(path);
    EXPECT_TRUE(set.open(IoDevice::Write, kOptions, nullptr));
    std::vector<std::string> refusals;
    const SetRecords before;
    const auto call = [&](const json& value, const json& fallback,
                          const std::function<void(const json&)>& setter) {
        try {
            setter(value);
        } catch (const std::invalid_argument& e) {
            refusals.push_back(e.what());
            setter(fallback);
        }
    };
    call(json(records.attributes), json(before.attributes), [&](const json& v) { set.setAttributes(v); });
    call(json(records.experiment), json(before.experiment), [&](const json& v) { set.setExperiment(v); });
    call(json(records.metadata), json(before.metadata), [&](const json& v) { set.setMetadata(v); });
    call(json(records.textInfo), json(before.textInfo), [&](const json& v) { set.setTextInfo(v); });
    call(json(records.frame), json(before.frame), [&](const json& v) { set.setFrameMetadata(kFrame, v); });
    set.close();
    return refusals;
}

SetRecords readSet(const std::string& path) {
    JsonFileDevice set(path);
    EXPECT_TRUE(set.open(IoDevice::Read, kOptions, nullptr));
    SetRecords records;
    records.attributes = set.attributes().get<Records::Attributes>();
    records.experiment = set.experiment().get<std::vector<Records::ExperimentLoop>>();
    records.metadata = set.metadata().get<Records::Metadata>();
    records.textInfo = set.textInfo().get<Records::TextInfo>();
    records.frame = set.frameMetadata(kFrame, "").get<Records::FrameMetadata>();
    return records;
}

bool holdsNull(const json& value) {
    if (value.is_null()) return true;
    for (const json& inner : value)
        if ((inner.is_structured() || inner.is_null()) && holdsNull(inner)) return true;
    return false;
}

// One field of the records, where a value is put.
template <class T>
struct Field {
    const char* name;
    std::function<T&(SetRecords&)> at;
    const char* refusal;  // what the setter says of a value it refuses there
};

using FloatField = Field<double>;

const FloatField floatFields[] = {
    {"compressionLevel", [](SetRecords& r) -> double& { return r.attributes.compressionLevel; }, nullptr},
    {"excitationLambdaNm",
     [](SetRecords& r) -> double& { return r.metadata.channels[0].channel.excitationLambdaNm; }, nullptr},
    {"emissionLambdaNm",
     [](SetRecords& r) -> double& { return r.metadata.channels[0].channel.emissionLambdaNm; }, nullptr},
    {"objectiveMagnification",
     [](SetRecords& r) -> double& { return r.metadata.channels[0].microscope.objectiveMagnification; },
     nullptr},
    {"objectiveNumericalAperture",
     [](SetRecords& r) -> double& { return r.metadata.channels[0].microscope.objectiveNumericalAperture; },
     nullptr},
    {"projectiveMagnification",
     [](SetRecords& r) -> double& { return r.metadata.channels[0].microscope.projectiveMagnification; },
     nullptr},
    {"zoomMagnification",
     [](SetRecords& r) -> double& { return r.metadata.channels[0].microscope.zoomMagnification; }, nullptr},
    {"immersionRefractiveIndex",
     [](SetRecords& r) -> double& { return r.metadata.channels[0].microscope.immersionRefractiveIndex; },
     nullptr},
    {"pinholeDiameterUm",
     [](SetRecords& r) -> double& { return r.metadata.channels[0].microscope.pinholeDiameterUm; }, nullptr},
    {"axesCalibration",
     [](SetRecords& r) -> double& { return r.metadata.channels[0].volume.axesCalibration[1]; },
     "metadata /channels/0/volume/axesCalibration/1"},
    {"cameraTransformationMatrix",
     [](SetRecords& r) -> double& { return r.metadata.channels[0].volume.cameraTransformationMatrix[3]; },
     "metadata /channels/0/volume/cameraTransformationMatrix/3"},
    {"pixelToStageTransformationMatrix",
     [](SetRecords& r) -> double& {
         return r.metadata.channels[0].volume.pixelToStageTransformationMatrix[5];
     },
     "metadata /channels/0/volume/pixelToStageTransformationMatrix/5"},
    {"relativeTimeMs", [](SetRecords& r) -> double& { return r.frame.channels[0].time.relativeTimeMs; },
     nullptr},
    {"absoluteJulianDayNumber",
     [](SetRecords& r) -> double& { return r.frame.channels[0].time.absoluteJulianDayNumber; }, nullptr},
    {"stagePositionUm",
     [](SetRecords& r) -> double& { return r.frame.channels[0].position.stagePositionUm[1]; },
     "frame 1 metadata /channels/0/position/stagePositionUm/1"},
};

// Regression: NaN was written as null, which no record reads: the frame's
// metadata (or the whole set, for its attributes) could not be read back.
TEST(SetStoredValues, EveryFloatingFieldAtTheEdges) {
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    const double max = std::numeric_limits<double>::max(), tiny = std::numeric_limits<double>::denorm_min();
    const struct {
        double value;
        const char* text;  // the refusal's words for a number JSON cannot hold, null for a finite one
    } values[] = {{nan, "NaN"},    {inf, "infinity"}, {-inf, "-infinity"}, {max, nullptr},
                  {-max, nullptr}, {tiny, nullptr},   {-0.0, nullptr},     {0.1, nullptr}};
    for (const FloatField& field : floatFields)
        for (const auto& v : values) {
            const std::string name = std::string(field.name) + " = " + std::to_string(v.value);
            SetRecords records;
            field.at(records) = v.value;
            const std::vector<std::string> refusals = writeSet(path, records);
            const json document = json::parse(TovTest::readText(path));  // strict: no NaN, no Infinity
            EXPECT_FALSE(holdsNull(document)) << name;
            if (v.text == nullptr) {
                EXPECT_TRUE(refusals.empty()) << name;
                SetRecords back = readSet(path);
                EXPECT_EQ(back, records) << name;
                EXPECT_EQ(std::signbit(field.at(back)), std::signbit(v.value)) << name;
                continue;
            }
            // Left out (read as a fresh record's field) or refused, the set holds its other fields.
            EXPECT_EQ(readSet(path), SetRecords()) << name;
            if (field.refusal == nullptr) {
                EXPECT_TRUE(refusals.empty()) << name;
            } else {
                EXPECT_EQ(refusals,
                          std::vector<std::string>{std::string("JsonFileDevice: ") + field.refusal + " is " +
                                                   v.text + ", which a set document cannot hold"})
                    << name;
            }
        }
}

// A loop's parameters are carried as they are given: a member JSON cannot
// hold is left out, an element refused.
TEST(SetStoredValues, LoopParametersThatJsonCannotHold) {
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    SetRecords records;
    records.experiment[0].parameters = {{"periodMs", nan}, {"startMs", 5.0}, {"nested", {{"x", -nan}}}};
    EXPECT_TRUE(writeSet(path, records).empty());
    records.experiment[0].parameters = {{"startMs", 5.0}, {"nested", json::object()}};
    EXPECT_EQ(readSet(path), records);
    records.experiment[0].parameters = {{"points", {1.0, nan}}};
    EXPECT_EQ(
        writeSet(path, records),
        std::vector<std::string>{
            "JsonFileDevice: experiment /0/parameters/points/1 is NaN, which a set document cannot hold"});
    EXPECT_EQ(readSet(path), SetRecords());
}

TEST(SetStoredValues, IntegersAtTheirLimits) {
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    using Limits64 = std::numeric_limits<std::int64_t>;
    using Limits32 = std::numeric_limits<std::int32_t>;
    const std::function<void(SetRecords&, bool)> fields[] = {
        [](SetRecords& r, bool high) { r.attributes.tileWidthPx = high ? Limits64::max() : Limits64::min(); },
        [](SetRecords& r, bool high) { r.attributes.widthBytes = high ? Limits64::max() : Limits64::min(); },
        [](SetRecords& r, bool high) {
            r.metadata.channels[0].channel.index = high ? Limits64::max() : Limits64::min();
        },
        [](SetRecords& r, bool high) { r.metadata.channels[0].channel.colorRGB = high ? 0xFFFFFFu : 0u; },
        [](SetRecords& r, bool high) {
            r.metadata.channels[0].volume.voxelCount = {high ? Limits64::max() : Limits64::min(), 0, 1};
        },
        [](SetRecords& r, bool high) {
            r.metadata.channels[0].volume.bitsPerComponentSignificant =
                high ? Limits64::max() : Limits64::min();
        },
        [](SetRecords& r, bool high) {
            r.metadata.channels[0].loops = {
                {"TimeLoop", high ? std::numeric_limits<int>::max() : std::numeric_limits<int>::min()}};
        },
        [](SetRecords& r, bool high) {
            r.experiment[0].nestingLevel = high ? Limits32::max() : Limits32::min();
        },
    };
    for (std::size_t i = 0; i < std::size(fields); ++i)
        for (const bool high : {false, true}) {
            SetRecords records;
            fields[i](records, high);
            EXPECT_TRUE(writeSet(path, records).empty()) << i << " " << high;
            EXPECT_EQ(readSet(path), records) << i << " " << high;
        }
}

using TextField = Field<std::string>;

const TextField textFields[] = {
    {"author", [](SetRecords& r) -> std::string& { return r.textInfo.author; }, "textInfo /author"},
    {"description", [](SetRecords& r) -> std::string& { return r.textInfo.description; },
     "textInfo /description"},
    {"appVersion", [](SetRecords& r) -> std::string& { return r.textInfo.appVersion; },
     "textInfo /appVersion"},
    {"channel name", [](SetRecords& r) -> std::string& { return r.metadata.channels[0].channel.name; },
     "metadata /channels/0/channel/name"},
    {"objectiveName",
     [](SetRecords& r) -> std::string& { return r.metadata.channels[0].microscope.objectiveName; },
     "metadata /channels/0/microscope/objectiveName"},
};

// Regression: text that is not UTF-8 was taken, and the document then failed
// to be written back (by close, or silently by the destructor).
TEST(SetStoredValues, EveryTextFieldAtTheEdges) {
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    const std::string texts[] = {
        "",
        std::string(1 << 20, 'x') + "\xc3\xa9",
        "\xc2\xb5m, \xc3\x85ngstr\xc3\xb6m, \xe6\x97\xa5\xe6\x9c\xac, \xf0\x9f\x94\xac",  // µm, Ångström,
                                                                                          // 日本, 🔬
        "quote \" backslash \\ newline \n tab \t control \x01 delete \x7f",
        std::string("nul \0 inside", 12),
    };
    for (const TextField& field : textFields)
        for (const std::string& text : texts) {
            SetRecords records;
            field.at(records) = text;
            EXPECT_TRUE(writeSet(path, records).empty()) << field.name;
            EXPECT_EQ(readSet(path), records) << field.name << " " << text.size();
        }
    const char* notUtf8[] = {"latin-1 caf\xe9",
                             "cut \xc3",
                             "surrogate \xed\xa0\x80",
                             "overlong \xc0\xaf",
                             "past U+10FFFF \xf4\x90\x80\x80",
                             "stray \x80"};
    for (const TextField& field : textFields)
        for (const char* text : notUtf8) {
            SetRecords records;
            field.at(records) = text;
            EXPECT_EQ(writeSet(path, records), std::vector<std::string>{std::string("JsonFileDevice: ") +
                                                                        field.refusal + " is not UTF-8 text"})
                << field.name << " " << text;
            EXPECT_EQ(readSet(path), SetRecords()) << field.name;
        }
    // A modality flag is an element of a list, a parameter's name a member's name.
    SetRecords records;
    records.metadata.channels[0].microscope.modalityFlags = {"\xc2\xb5", "ok", ""};
    EXPECT_TRUE(writeSet(path, records).empty());
    EXPECT_EQ(readSet(path), records);
    records.metadata.channels[0].microscope.modalityFlags = {"\xff"};
    records.experiment[0].parameters = {{"caf\xe9", 1}};
    EXPECT_EQ(writeSet(path, records),
              (std::vector<std::string>{
                  "JsonFileDevice: experiment /0/parameters/caf\xe9 is a name that is not UTF-8 text",
                  "JsonFileDevice: metadata /channels/0/microscope/modalityFlags/0 is not UTF-8 text"}));
}

// Regression: a document written before the setters refused NaN holds null
// where one was given, and reading such a frame's metadata threw the JSON
// library's type error. A null number reads as absent, in a frame's own
// metadata and in the loop parameters a frame's defaults are made from.
TEST(SetStoredValues, NullsOfEarlierDocumentsReadAsAbsent) {
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    json document = TovTest::setDocument(4, 1, {{"a.tif"}, {"b.tif"}, {"c.tif"}, {"d.tif"}});
    document["experiment"] = json::parse(R"([{"type": "XYPosLoop", "count": 2, "parameters": {"points": [
        {"stagePositionUm": [1.0, 2.0, 3.0]}, {"stagePositionUm": [4.0, null, 6.0]}]}},
        {"type": "TimeLoop", "count": 2, "parameters": {"periodMs": null}}])");
    document["frames"][0]["metadata"] = json::parse(R"({"channels": [{"time": {"relativeTimeMs": null,
        "absoluteJulianDayNumber": 2.5}, "position": {"stagePositionUm": [1.0, null, 3.0]}}]})");
    TovTest::writeText(path, document.dump());

    JsonFileDevice set(path);
    ASSERT_TRUE(set.open(IoDevice::Read, kOptions, nullptr));
    const auto frame = [&](unsigned index) {
        const auto record = set.frameMetadata(index, "").get<Records::FrameMetadata>();
        EXPECT_EQ(record.channels.size(), 1u);
        return record.channels.empty() ? Records::ChannelFrameMetadata{} : record.channels[0];
    };
    EXPECT_EQ(frame(0), (Records::ChannelFrameMetadata{{0.0, 2.5, 0}, {{1.0, 0.0, 3.0}}}));
    // Frame 3: the second point (its null coordinate left at 0), one step of
    // the time loop, whose null period counts as none given.
    EXPECT_EQ(frame(3), (Records::ChannelFrameMetadata{{101.0, 0.0, 0}, {{4.0, 0.0, 6.0}}}));
}

}  // namespace
