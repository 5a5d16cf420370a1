// JSON forms of the image-file records: what each conversion writes, and what reading does to an
// existing record (keys present only, partial updates, lists appended, library error ids).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "tov/core/IoImageFileRecords.h"

using json = nlohmann::json;
using F = Tov::IoImageFileRecords;
using CT = F::CompressionType;
using PF = F::PixelDataFormat;
using LT = F::ExperimentLoopType;
using AI = F::AxisInterpretation;

namespace Tov {
// Failure output shows records in their JSON form.
template <class Record>
requires std::is_class_v<Record>
void PrintTo(const Record& record, std::ostream* os) {
    *os << nlohmann::json(record).dump();
}
}  // namespace Tov

namespace {

// NaN can be held by a json value in memory but has no JSON text form, and the library dumps it as
// null. The tests therefore pass it in built values and not in parsed texts.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
// Floating-point numbers beyond a field's range are expected to stop at these limits and not to
// wrap. The 64-bit pair serves pixel sizes and frame counts, the 32-bit pair loop counts, nesting
// levels and the values of the loops map.
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int32_t int32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t int32Min = std::numeric_limits<std::int32_t>::min();

// The JSON library error a read ends with: its id (1xx parse errors, 3xx type errors) and the
// message after the library's prefix.
struct LibraryError {
    // Besides being compared, the id chooses the exception class and the prefix in
    // expectLibraryError: below 200 means parse_error, other values mean type_error. An id of
    // another library family, such as the 4xx out_of_range errors, would need its own branch
    // there.
    int id;
    std::string message;
};

// Demands a JSON library exception with the given id, class and complete text. An exception of
// another type is not caught here and ends the calling test. As the library's wording is part of
// the comparison, a library update that rewords a message makes these tests fail.
void expectLibraryError(const std::function<void()>& action, const LibraryError& expected) {
    try {
        action();
        ADD_FAILURE() << "no exception; expected JSON library error " << expected.id;
    } catch (const json::exception& e) {
        EXPECT_EQ(e.id, expected.id) << e.what();
        const bool parseError = expected.id < 200;
        // The id is just a number stored in the exception, so the cast also checks the class that
        // a caller would name in a catch clause.
        const bool rightKind = parseError ? dynamic_cast<const json::parse_error*>(&e) != nullptr
                                          : dynamic_cast<const json::type_error*>(&e) != nullptr;
        EXPECT_TRUE(rightKind) << e.what();
        // Rebuilds what the library puts before its message, so the cases state just the part that
        // changes. For id 302 this is "[json.exception.type_error.302] "; parse errors carry the
        // words "parse error: " in addition.
        const std::string prefix =
            parseError ? "[json.exception.parse_error." + std::to_string(expected.id) + "] parse error: "
                       : "[json.exception.type_error." + std::to_string(expected.id) + "] ";
        EXPECT_EQ(e.what(), prefix + expected.message);
    }
}

// Expected when a record that insists on an object is read from something else: value(), which
// looks up a key with a default, works on objects only. The type is the library's word for the
// kind of value found, such as null, array or number.
LibraryError notObject(const char* type) {
    return {306, std::string("cannot use value() with ") + type};
}
// Expected when a value has the wrong kind for its field, for example mustBe("string", "number")
// for {"compressionType": 1}. Truncation and clamping apply to numbers, but a text such as "10" is
// not converted to one.
LibraryError mustBe(const char* kind, const char* type) {
    return {302, std::string("type must be ") + kind + ", but is " + type};
}

// One read: `input` is read into a copy of `start`, which must then equal `expected` (also
// after a failure, since reads do not roll back what they stored).
template <class Record>
struct ReadCase {
    // The error comes last and may be left out, which means that the read has to succeed. In the
    // initialisers the name inside the parentheses is the parameter and not the member of the same
    // name, so the moves take from the arguments.
    ReadCase(std::string name, Record start, json input, Record expected,
             std::optional<LibraryError> error = std::nullopt)
        : name(std::move(name)),
          start(std::move(start)),
          input(std::move(input)),
          expected(std::move(expected)),
          error(std::move(error)) {}
    std::string name;
    Record start;
    // The library turns a braced list into an object when its elements are all pairs that begin
    // with a text, and into an array otherwise. So {{"widthPx", 9}} is an object with one key,
    // while {1, "x"} is an array. Keep this in mind when adding cases, or spell the input out with
    // json::parse.
    json input;
    Record expected;
    std::optional<LibraryError> error;
};

template <class Record>
void expectReads(const std::vector<ReadCase<Record>>& cases) {
    // A failed comparison is recorded and the loop goes on. An exception in a case that expects
    // none passes through, ends the test there and leaves the later cases unrun.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // get_to() writes into an existing record, so the start value decides what missing keys
        // leave behind. Working on a copy keeps the table unchanged.
        Record record = c.start;
        if (c.error)
            expectLibraryError([&] { c.input.get_to(record); }, *c.error);
        else
            c.input.get_to(record);
        EXPECT_EQ(record, c.expected);
    }
}

template <class Record, class Change>
Record with(Record record, Change change) {
    // The record came in by value, so the change is made on a copy and the caller's record stays
    // as it was. A case can thus name just the fields in which the result differs from the start.
    change(record);
    return record;
}

// ---------------------------------------------------------------------------------------------
// Samples with every field away from its default.

F::Attributes filledAttributes() {
    // A field left at its default could not show whether a read kept it or reset it. A field added
    // to the record therefore needs a value here that differs from its default, and the same goes
    // for the other filled records below.
    return {.bitsPerComponentInMemory = 16,
            .bitsPerComponentSignificant = 12,
            .componentCount = 3,
            .compressionLevel = 0.5,
            .compressionType = CT::Lossy,
            .heightPx = 256,
            .pixelDataType = PF::Float,
            .sequenceCount = 10,
            .tileHeightPx = 64,
            .tileWidthPx = 32,
            .widthBytes = 1536,
            .widthPx = 512};
}

F::ExperimentLoop filledLoop() {
    // The parameters hold an object with content, so the read cases can tell three outcomes apart:
    // kept, emptied to {} and set to null.
    return {LT::TimeLoop, 3, 1, json{{"periodMs", 100.0}}};
}

F::TextInfo filledTextInfo() {
    // The 15 strings are given by position. Reordering the fields of TextInfo would still compile
    // and move the texts to other fields without a warning.
    return {"id",       "type", "group",      "sample", "author", "description", "capturing", "sampling",
            "location", "date", "conclusion", "info1",  "info2",  "optics",      "1.0"};
}

F::ChannelInfo filledChannelInfo() {
    // The high byte of the colour is 0 because the text form carries 24 bits. With a bit set
    // there, the record would not come back equal from the round trip.
    return {"GFP", 2, 0x00123456u, 488.0, 510.0};
}

F::MicroscopeInfo filledMicroscope() {
    // Starts with the one flag "camera", which shows in the read cases whether flags are merged or
    // replaced.
    return {"Plan 20x", 20.0, 0.75, 1.5, 2.0, 1.33, 50.0, {"camera"}};
}

F::VolumeInfo filledVolume() {
    // The camera matrix 0, 1, -1, 0 differs in each element from the default 1, 0, 0, 1, so a kept
    // element cannot be mistaken for a reset one.
    return {.axesCalibrated = {true, true, false},
            .axesCalibration = {0.5, 0.25, 2.0},
            .axesInterpretation = {AI::Distance, AI::Time, AI::Time},
            .voxelCount = {512, 256, 7},
            .bitsPerComponentInMemory = 16,
            .bitsPerComponentSignificant = 12,
            .componentCount = 1,
            .componentDataFormat = PF::Float,
            .cameraTransformationMatrix = {0.0, 1.0, -1.0, 0.0},
            .pixelToStageTransformationMatrix = {2.0, 0.0, 10.0, 0.0, 2.0, 20.0}};
}

F::ChannelMetadata filledChannel() {
    return {filledChannelInfo(), {{"TimeLoop", 0}, {"ZStackLoop", 1}}, filledMicroscope(), filledVolume()};
}

F::FrameTime filledTime() {
    // The flag is 1 because reading stores 1 for a non-empty timer text. Another non-zero value
    // would be written the same way but would come back as 1 and break the round trip.
    return {12.5, 2459000.5, 1};
}
F::FramePosition filledPosition() {
    return {{1.0, 2.0, 3.0}};
}
F::ChannelFrameMetadata filledChannelFrame() {
    return {filledTime(), filledPosition()};
}

// ---------------------------------------------------------------------------------------------

TEST(RecordWrite, DocumentTexts) {
    struct Case {
        const char* name;
        // Either a whole record or one member taken out with at(). The conversions run while the
        // table is built, so an exception in one of them ends the test before the first
        // comparison.
        json written;
        const char* text;
    };
    // Colours are written low byte first: 0xFF8000 has red 0x00, green 0x80 and blue 0xFF and
    // gives #0080ff, while 0x01020304 loses its 01 and gives #040302. A timer flag of 0 leaves its
    // key out, and the non-zero flag -7 writes NIDAQ. channelCount is taken from the length of the
    // channel list, so three default channels give 3.
    const std::vector<Case> cases = {
        {"attributes, default", json(F::Attributes{}),
         R"({"bitsPerComponentInMemory":0,"bitsPerComponentSignificant":0,"componentCount":0,)"
         R"("compressionLevel":0.0,"compressionType":"none","heightPx":0,"pixelDataType":"unsigned",)"
         R"("sequenceCount":0,"tileHeightPx":0,"tileWidthPx":0,"widthBytes":0,"widthPx":0})"},
        {"attributes, filled", json(filledAttributes()),
         R"({"bitsPerComponentInMemory":16,"bitsPerComponentSignificant":12,"componentCount":3,)"
         R"("compressionLevel":0.5,"compressionType":"lossy","heightPx":256,"pixelDataType":"float",)"
         R"("sequenceCount":10,"tileHeightPx":64,"tileWidthPx":32,"widthBytes":1536,"widthPx":512})"},
        {"attributes, lossless", json(F::Attributes{.compressionType = CT::Lossless}).at("compressionType"),
         R"("lossless")"},
        {"loop with null parameters", json(F::ExperimentLoop{LT::ZStackLoop, 5, 1, nullptr}),
         R"({"count":5,"nestingLevel":1,"parameters":null,"type":"ZStackLoop"})"},
        {"loop types",
         json(std::vector<F::ExperimentLoop>{{.type = LT::XYPosLoop}, {.type = LT::NETimeLoop}, {}}),
         R"([{"count":0,"nestingLevel":0,"parameters":null,"type":"XYPosLoop"},)"
         R"({"count":0,"nestingLevel":0,"parameters":null,"type":"NETimeLoop"},)"
         R"({"count":0,"nestingLevel":0,"parameters":null,"type":"unknown"}])"},
        {"no loops", json(std::vector<F::ExperimentLoop>{}), "[]"},
        {"text info, default", json(F::TextInfo{}),
         R"({"appVersion":"","author":"","capturing":"","conclusion":"","date":"","description":"",)"
         R"("group":"","imageId":"","info1":"","info2":"","location":"","optics":"","sampleId":"",)"
         R"("sampling":"","type":""})"},
        {"default channel", json(F::ChannelMetadata{}),
         R"({"channel":{"colorRGB":"#ffffff","emissionLambdaNm":0.0,"excitationLambdaNm":0.0,"index":0,)"
         R"("name":""},"loops":{},"microscope":{"immersionRefractiveIndex":1.0,"modalityFlags":[],)"
         R"("objectiveMagnification":1.0,"objectiveName":"","objectiveNumericalAperture":1.0,)"
         R"("pinholeDiameterUm":1.0,"projectiveMagnification":1.0,"zoomMagnification":1.0},)"
         R"("volume":{"axesCalibrated":[false,false,false],"axesCalibration":[0.0,0.0,0.0],)"
         R"("axesInterpretation":["distance","distance","distance"],"bitsPerComponentInMemory":0,)"
         R"("bitsPerComponentSignificant":0,"cameraTransformationMatrix":[1.0,0.0,0.0,1.0],)"
         R"("componentCount":0,"componentDataFormat":"unsigned",)"
         R"("pixelToStageTransformationMatrix":[1.0,0.0,0.0,0.0,1.0,0.0],"voxelCount":[0,0,0]}})"},
        {"colour bytes red, green, blue", json(F::ChannelInfo{.colorRGB = 0xFF8000u}).at("colorRGB"),
         R"("#0080ff")"},
        {"colour drops bits 24-31", json(F::ChannelInfo{.colorRGB = 0x01020304u}).at("colorRGB"),
         R"("#040302")"},
        {"modality flags sorted",
         json(F::MicroscopeInfo{.modalityFlags = {"wide", "camera"}}).at("modalityFlags"),
         R"(["camera","wide"])"},
        {"volume, filled", json(filledVolume()),
         R"({"axesCalibrated":[true,true,false],"axesCalibration":[0.5,0.25,2.0],)"
         R"("axesInterpretation":["distance","time","time"],"bitsPerComponentInMemory":16,)"
         R"("bitsPerComponentSignificant":12,"cameraTransformationMatrix":[0.0,1.0,-1.0,0.0],)"
         R"("componentCount":1,"componentDataFormat":"float",)"
         R"("pixelToStageTransformationMatrix":[2.0,0.0,10.0,0.0,2.0,20.0],"voxelCount":[512,256,7]})"},
        {"loops map", json(F::ChannelMetadata{.loops = {{"XYPosLoop", 1}, {"TimeLoop", 0}}}).at("loops"),
         R"({"TimeLoop":0,"XYPosLoop":1})"},
        {"metadata contents", json(F::Metadata{10, std::vector<F::ChannelMetadata>(3)}).at("contents"),
         R"({"channelCount":3,"frameCount":10})"},
        {"metadata without channels", json(F::Metadata{-1, {}}),
         R"({"channels":[],"contents":{"channelCount":0,"frameCount":-1}})"},
        {"frame time, flag clear", json(F::FrameTime{1.5, 2459000.25, 0}),
         R"({"absoluteJulianDayNumber":2459000.25,"relativeTimeMs":1.5})"},
        {"frame time, any flag value", json(F::FrameTime{0.0, 0.0, -7}),
         R"({"absoluteJulianDayNumber":0.0,"relativeTimeMs":0.0,"timerSourceHardware":"NIDAQ"})"},
        {"frame metadata", json(F::FrameMetadata{{{{}, filledPosition()}}}),
         R"({"channels":[{"position":{"stagePositionUm":[1.0,2.0,3.0]},)"
         R"("time":{"absoluteJulianDayNumber":0.0,"relativeTimeMs":0.0}}]})"},
        {"empty frame metadata", json(F::FrameMetadata{}), R"({"channels":[]})"},
    };
    // The library's json type keeps object keys sorted, so parsing and dumping brings both sides
    // into the same key order. The order of keys in the table's texts therefore does not matter,
    // unlike the order inside arrays.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Dumping the parsed text keeps number kinds apart: 1.0 stays 1.0, 1 stays 1.
        EXPECT_EQ(c.written.dump(), json::parse(c.text).dump());
    }
}

TEST(RecordWrite, ChannelAndFrameCountKinds) {
    // channelCount is written as an unsigned number, whereas frameCount is signed and can hold -1.
    // is_number_integer() is also true for unsigned numbers, so the last check is the one that
    // tells the two kinds apart.
    const json contents = json(F::Metadata{5, std::vector<F::ChannelMetadata>(2)}).at("contents");
    EXPECT_TRUE(contents.at("channelCount").is_number_unsigned());
    EXPECT_TRUE(contents.at("frameCount").is_number_integer());
    EXPECT_FALSE(contents.at("frameCount").is_number_unsigned());
}

TEST(RecordWrite, ReplacesWhatTheTargetHeld) {
    // One key that the record does not write and one that it does, holding a value of the wrong
    // kind. The first has to disappear and the second has to be overwritten.
    json j = {{"stale", 1}, {"widthPx", "old"}};
    // Called directly because an assignment such as j = record would build a new value and drop
    // the old keys by itself, whatever to_json() does with its target.
    nlohmann::adl_serializer<F::Attributes>::to_json(j, filledAttributes());
    EXPECT_FALSE(j.contains("stale"));
    EXPECT_EQ(j.at("widthPx"), 512);
}

// A value outside an enumeration's table (set directly by a caller) is written as the value-0
// text and never indexes past the table.
TEST(RecordWrite, EnumerationOutsideItsTableWritesValueZeroText) {
    // One value above the range and one below it, since a check of the upper end alone would let a
    // negative value through to the table.
    const auto attributes =
        json(F::Attributes{.compressionType = static_cast<CT>(3), .pixelDataType = static_cast<PF>(-1)});
    EXPECT_EQ(attributes.at("compressionType"), "none");
    EXPECT_EQ(attributes.at("pixelDataType"), "unsigned");

    const auto loop = json(F::ExperimentLoop{.type = static_cast<LT>(int32Max)});
    EXPECT_EQ(loop.at("type"), "unknown");

    // The bad value stands between two good ones, which shows that the axes are converted one by
    // one: the neighbours stay "time" and the middle one becomes "distance".
    const auto volume = json(F::VolumeInfo{.axesInterpretation = {AI::Time, static_cast<AI>(2), AI::Time},
                                           .componentDataFormat = static_cast<PF>(int32Min)});
    EXPECT_EQ(volume.at("axesInterpretation"), json({"time", "distance", "time"}));
    EXPECT_EQ(volume.at("componentDataFormat"), "unsigned");
}

template <class Record>
void expectRoundTrip(const Record& record) {
    // Value-initialised, so a list starts empty. This matters for the records that append when
    // read: with elements already present, the result would be longer than what was written.
    Record back{};
    json(record).get_to(back);
    EXPECT_EQ(back, record);
}

TEST(RecordRoundTrip, WrittenThenReadIntoDefaultGivesEqualRecord) {
    expectRoundTrip(filledAttributes());
    expectRoundTrip(filledLoop());
    // null parameters come back null, since the key is present.
    expectRoundTrip(F::ExperimentLoop{LT::ZStackLoop, 4, 2, nullptr});
    // Parameters need not be an object. The empty array has to come back as an array and not as
    // the {} that a missing key would give.
    expectRoundTrip(std::vector<F::ExperimentLoop>{filledLoop(), {LT::XYPosLoop, 2, 0, json::array()}});
    expectRoundTrip(filledTextInfo());
    expectRoundTrip(filledChannelInfo());
    expectRoundTrip(filledMicroscope());
    expectRoundTrip(filledVolume());
    expectRoundTrip(filledChannel());
    // The second channel sets its colour because the default 0xFFFFFFFF would come back as
    // 0x00FFFFFF, and the two records would differ.
    expectRoundTrip(F::Metadata{10, {filledChannel(), F::ChannelMetadata{.channel = {.colorRGB = 0xFF}}}});
    expectRoundTrip(filledTime());
    expectRoundTrip(filledPosition());
    expectRoundTrip(filledChannelFrame());
    // The second channel frame is a default one with timer flag 0. Its JSON form lacks the timer
    // key, so the read has to arrive at 0 from the missing key.
    expectRoundTrip(F::FrameMetadata{{filledChannelFrame(), {}}});
}

// The default colour has all 32 bits set, but only 24 of them survive the text form.
TEST(RecordRoundTrip, DefaultColourComesBackWithoutItsHighByte) {
    // Starts with the default of 32 set bits, so the expected value also shows that the text was
    // really read and the field not just left alone.
    F::ChannelInfo back;
    json(F::ChannelInfo{}).get_to(back);
    EXPECT_EQ(back.colorRGB, 0x00FFFFFFu);
}

// ---------------------------------------------------------------------------------------------

TEST(RecordRead, Attributes) {
    const F::Attributes filled = filledAttributes();
    // A missing key keeps its field. Fields are stored one after another: in the boolean case
    // componentCount becomes 7, heightPx throws, and widthPx, which comes later, keeps 512.
    // Enumeration texts must match exactly, otherwise the value-0 entry is stored without an
    // error. For numbers, 2.9 gives 2, -2.9 gives -2, 1e300 gives the largest 64-bit value and NaN
    // gives 0. 2^63 is tested because it is one above that largest value and is exact as a double.
    expectReads<F::Attributes>({
        {"empty object keeps every field", filled, json::object(), filled},
        {"null fails before anything changes", filled, nullptr, filled, notObject("null")},
        {"array fails", filled, json::array(), filled, notObject("array")},
        {"every key", {}, json(filled), filled},
        {"unknown compression text reads none",
         filled,
         {{"compressionType", "zip"}},
         with(filled, [](auto& r) { r.compressionType = CT::None; })},
        {"compression text in other letter case reads none",
         filled,
         {{"compressionType", "Lossless"}},
         with(filled, [](auto& r) { r.compressionType = CT::None; })},
        {"none reads none",
         filled,
         {{"compressionType", "none"}},
         with(filled, [](auto& r) { r.compressionType = CT::None; })},
        {"lossless", {}, {{"compressionType", "lossless"}}, {.compressionType = CT::Lossless}},
        {"unknown pixel type text reads unsigned",
         filled,
         {{"pixelDataType", "Float"}},
         with(filled, [](auto& r) { r.pixelDataType = PF::Unsigned; })},
        {"compression type as number fails",
         filled,
         {{"compressionType", 1}},
         filled,
         mustBe("string", "number")},
        {"floating-point number truncates toward zero",
         {},
         {{"widthPx", 2.9}, {"heightPx", -2.9}},
         {.heightPx = -2, .widthPx = 2}},
        {"unsigned number converts", {}, {{"widthPx", 4096u}}, {.widthPx = 4096}},
        {"double beyond the range clamps",
         {},
         {{"widthPx", 1e300}, {"heightPx", -1e300}},
         {.heightPx = int64Min, .widthPx = int64Max}},
        {"2^63 clamps to the largest value", {}, {{"widthPx", 9223372036854775808.0}}, {.widthPx = int64Max}},
        {"NaN reads 0", filled, {{"widthPx", notANumber}}, with(filled, [](auto& r) { r.widthPx = 0; })},
        {"compression level takes any number", {}, {{"compressionLevel", 6}}, {.compressionLevel = 6.0}},
        {"64-bit field refuses a boolean, keys before it stay stored",
         filled,
         {{"componentCount", 7}, {"heightPx", true}, {"widthPx", 9}},
         with(filled, [](auto& r) { r.componentCount = 7; }),
         mustBe("number", "boolean")},
        {"double field refuses a boolean",
         filled,
         {{"compressionLevel", false}},
         filled,
         mustBe("number", "boolean")},
        {"text in a number field fails",
         filled,
         {{"sequenceCount", "10"}},
         filled,
         mustBe("number", "string")},
        // Out-of-table values have the value-0 text, which is the default of a missing key.
        {"out-of-table value reads as value 0 when its key is missing",
         {.compressionType = static_cast<CT>(7)},
         json::object(),
         {}},
    });
}

TEST(RecordRead, ExperimentLoop) {
    const F::ExperimentLoop filled = filledLoop();
    // parameters is the one field of a loop that a missing key does not keep: it becomes an empty
    // object. Successful reads without that key are expected in this form. The failing cases do
    // not use the helper, because the read stops before it reaches parameters.
    const auto emptyParameters = [](F::ExperimentLoop r) {
        r.parameters = json::object();
        return r;
    };
    // type, count and nestingLevel keep their values when absent. type is stored before count, so
    // a text as count throws with the new type already in place. The 32-bit range is tested just
    // past its ends: 2147483648.0 gives 2147483647 and -2147483649.0 gives -2147483648.
    expectReads<F::ExperimentLoop>({
        {"only a type: count and nesting kept, parameters emptied",
         filled,
         {{"type", "ZStackLoop"}},
         {LT::ZStackLoop, 3, 1, json::object()}},
        {"empty object", filled, json::object(), emptyParameters(filled)},
        {"null parameters stay null",
         filled,
         {{"parameters", nullptr}},
         with(filled, [](auto& r) { r.parameters = nullptr; })},
        {"parameters copied unchanged",
         {},
         {{"parameters", {1, "x", {{"y", 2}}}}},
         {.parameters = {1, "x", {{"y", 2}}}}},
        {"XYPosLoop", {}, json::parse(R"({"type":"XYPosLoop"})"), {LT::XYPosLoop, 0, 0, json::object()}},
        {"NETimeLoop", {}, {{"type", "NETimeLoop"}}, {LT::NETimeLoop, 0, 0, json::object()}},
        {"type text in other letter case reads unknown",
         filled,
         {{"type", "timeloop"}},
         emptyParameters(with(filled, [](auto& r) { r.type = LT::Unknown; }))},
        {"32-bit fields take booleans",
         filled,
         {{"count", true}, {"nestingLevel", false}},
         emptyParameters(with(filled,
                              [](auto& r) {
                                  // The 32-bit fields read true as 1 and false as 0, in contrast
                                  // to the 64-bit fields of Attributes, which refuse a boolean
                                  // with a type error.
                                  r.count = 1;
                                  r.nestingLevel = 0;
                              }))},
        {"double beyond the range clamps",
         {},
         {{"count", 1e10}, {"nestingLevel", -1e10}},
         {LT::Unknown, int32Max, int32Min, json::object()}},
        {"just past the 32-bit range clamps",
         {},
         {{"count", 2147483648.0}, {"nestingLevel", -2147483649.0}},
         {LT::Unknown, int32Max, int32Min, json::object()}},
        {"NaN reads 0",
         filled,
         {{"count", notANumber}},
         emptyParameters(with(filled, [](auto& r) { r.count = 0; }))},
        {"text count fails after the type is stored",
         filled,
         {{"type", "XYPosLoop"}, {"count", "3"}},
         with(filled, [](auto& r) { r.type = LT::XYPosLoop; }),
         mustBe("number", "string")},
        {"null fails", filled, nullptr, filled, notObject("null")},
        {"number fails", filled, 5, filled, notObject("number")},
    });
}

TEST(RecordRead, ExperimentLoopList) {
    using Loops = std::vector<F::ExperimentLoop>;
    // Has content, so a read that cleared the list would be noticed. The null parameters of the
    // second loop must stay null, since loops already in the list are not read again.
    const Loops two = {filledLoop(), {LT::ZStackLoop, 5, 2, nullptr}};
    // What an element {} turns into: a default loop except for its parameters, which the read sets
    // to {} where a default loop holds null.
    const F::ExperimentLoop added{LT::Unknown, 0, 0, json::object()};
    const auto plus = [&two](std::initializer_list<F::ExperimentLoop> more) {
        Loops loops = two;
        loops.insert(loops.end(), more);
        return loops;
    };
    // Reading appends, so a caller who wants a replacement has to clear the list first. The
    // library counts null and an empty object as 0 elements, which is why they append nothing. It
    // counts a number or a text as 1, so index 0 is tried and fails with 305. In
    // [{"type":"TimeLoop"}, 7, {}] the first loop is appended, 7 throws, and the {} after it is
    // not reached.
    expectReads<Loops>({
        {"null appends nothing", two, nullptr, two},
        {"empty object appends nothing", two, json::object(), two},
        {"empty array appends nothing", two, json::array(), two},
        {"array of two empty objects appends two default loops", two, json::parse("[{}, {}]"),
         plus({added, added})},
        {"appended in array order",
         {},
         json::parse(R"([{"type":"TimeLoop"}, {"type":"XYPosLoop"}])"),
         {{LT::TimeLoop, 0, 0, json::object()}, {LT::XYPosLoop, 0, 0, json::object()}}},
        {"number fails at the first index", two, 5, two,
         LibraryError{305, "cannot use operator[] with a numeric argument with number"}},
        {"non-empty object fails",
         two,
         {{"a", 1}},
         two,
         LibraryError{305, "cannot use operator[] with a numeric argument with object"}},
        {"text fails", two, "loops", two,
         LibraryError{305, "cannot use operator[] with a numeric argument with string"}},
        {"loops before a failing element stay appended", two, json::parse(R"([{"type":"TimeLoop"}, 7, {}])"),
         plus({{LT::TimeLoop, 0, 0, json::object()}}), notObject("number")},
    });
}

TEST(RecordRead, TextInfo) {
    const F::TextInfo filled = filledTextInfo();
    // Unlike Attributes, this record ignores a value that is not an object, and an object clears
    // the strings whose keys it lacks. The clearing goes field by field and not up front: when
    // type holds a number, imageId is already "a", but type and the strings after it still have
    // their old content.
    expectReads<F::TextInfo>({
        {"array ignored", filled, json::array({"a"}), filled},
        {"text ignored", filled, "author", filled},
        {"null ignored", filled, nullptr, filled},
        {"only author: every other string cleared", filled, {{"author", "Ann"}}, {.author = "Ann"}},
        {"empty object clears everything", filled, json::object(), {}},
        {"UTF-8 kept byte for byte",
         {},
         {{"location", "Zo\xc3\xab \xe2\x82\xac"}},
         {.location = "Zo\xc3\xab \xe2\x82\xac"}},
        {"number fails, earlier strings stay set",
         filled,
         {{"imageId", "a"}, {"type", 5}},
         with(filled, [](auto& r) { r.imageId = "a"; }),
         mustBe("string", "number")},
    });
}

// ---------------------------------------------------------------------------------------------

TEST(RecordRead, ChannelInfo) {
    const F::ChannelInfo filled = filledChannelInfo();
    // Missing keys keep their fields. name is stored before index, so a boolean as index throws
    // with the new name in place. index is a 64-bit field: 1e19 lies above its largest value,
    // about 9.22e18, and is stored as that value.
    expectReads<F::ChannelInfo>({
        {"empty object keeps every field", filled, json::object(), filled},
        {"null fails", filled, nullptr, filled, notObject("null")},
        {"every key", {}, json(filled), filled},
        {"index refuses a boolean after the name is stored",
         filled,
         {{"name", "Cy5"}, {"index", true}},
         with(filled, [](auto& r) { r.name = "Cy5"; }),
         mustBe("number", "boolean")},
        {"index beyond the range clamps", {}, {{"index", 1e19}}, {.index = int64Max}},
        {"wavelength as text fails",
         filled,
         {{"emissionLambdaNm", "510"}},
         filled,
         mustBe("number", "string")},
        {"colour read after the other keys",
         filled,
         {{"colorRGB", "#000001"}, {"name", "Cy5"}},
         with(filled,
              [](auto& r) {
                  r.name = "Cy5";
                  // In "#000001" the last pair is blue, and blue lies in bits 16 to 23 of the
                  // number, so the result is 0x010000 and not 1.
                  r.colorRGB = 0x010000u;
              })},
    });
}

TEST(RecordRead, ChannelColour) {
    struct Case {
        const char* name;
        std::optional<json> value;  // nullopt: no "colorRGB" key
        // A start of 7 tells a colour overwritten with 0 from one left alone. With 0 as the start
        // the two outcomes would look the same.
        std::uint32_t start;
        std::uint32_t expected;
    };
    // Text is read in pairs after an optional # or 0x, and the first pair goes to the low byte. In
    // "#0g1h2i" the pairs stop at their letters and give 0, 1 and 2, so 0x020100. "0X0080" has no
    // recognised prefix: its pairs 0X, 00 and 80 give 0x800000. A pair without a digit makes the
    // whole colour 0. Integers keep their low 32 bits while floating-point numbers are clamped, so
    // -1 gives 0xFFFFFFFF but -5.5 gives 0.
    const std::vector<Case> cases = {
        {"hash form", "#0080ff", 0, 0xFF8000u},
        {"0x form", "0x0080ff", 0, 0xFF8000u},
        {"bare digits", "0080ff", 0, 0xFF8000u},
        {"upper-case digits", "#0080FF", 0, 0xFF8000u},
        {"upper-case X is no prefix", "0X0080", 7, 0x800000u},
        {"three digits lack blue", "#fff", 7, 0},
        {"five digits give a one-digit blue", "#fffff", 7, 0x0FFFFFu},
        {"empty text", "", 7, 0},
        {"hash alone", "#", 7, 0},
        {"pair without a digit", "#zz0000", 7, 0},
        {"each pair stops at its first non-digit", "#0g1h2i", 7, 0x020100u},
        {"blanks before a digit are skipped", "# 1 2 3", 7, 0x030201u},
        {"longer text: only six digits count", "#0102030405", 7, 0x030201u},
        {"integer", 255, 0, 0xFFu},
        {"negative integer converts modulo 2^32", -1, 0, 0xFFFFFFFFu},
        {"unsigned integer above 32 bits wraps", 0x1000000FFull, 0, 0xFFu},
        {"floating-point truncates", 255.9, 0, 0xFFu},
        {"double beyond the range clamps", 1e20, 0, 0xFFFFFFFFu},
        {"negative double clamps to 0", -5.5, 7, 0},
        {"NaN reads 0", notANumber, 7, 0},
        {"boolean leaves the colour", true, 7, 7},
        {"null leaves the colour", nullptr, 7, 7},
        {"array leaves the colour", json::array({1}), 7, 7},
        {"missing key keeps all bits set", std::nullopt, 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json input = json::object();
        // nullopt leaves the key out, whereas an optional that holds JSON null writes the key with
        // null. The table has a case for each.
        if (c.value) input["colorRGB"] = *c.value;
        F::ChannelInfo info{.colorRGB = c.start};
        input.get_to(info);
        EXPECT_EQ(info.colorRGB, c.expected);
    }
}

// The loops map is read as a channel's part: a present "loops" replaces the map with one read
// from empty, and a read that fails leaves the old map in place.
TEST(RecordRead, LoopsMapOfAChannel) {
    // If the new map were merged with this one, the ZStackLoop entry left behind would give it
    // away, since the inputs that are read successfully do not name it.
    const F::ChannelMetadata start{.loops = {{"TimeLoop", 0}, {"ZStackLoop", 1}}};
    const auto loops = [](F::Loops map) { return F::ChannelMetadata{.loops = std::move(map)}; };
    const auto under = [](json value) { return json{{"loops", std::move(value)}}; };
    // Array elements get their index as key, and a lone number or boolean gets the empty key.
    // Values follow the 32-bit rules: 2.9 gives 2, 1e12 the largest 32-bit value and NaN 0. In the
    // failing object "a" can be read but "b" is text, and as the new map is built apart from the
    // old one, nothing of it is kept.
    expectReads<F::ChannelMetadata>({
        {"object gives its members", start, under({{"XYPosLoop", 2}, {"TimeLoop", 5}}),
         loops({{"TimeLoop", 5}, {"XYPosLoop", 2}})},
        {"array gives index keys", start, under(json::parse("[3, 5]")), loops({{"0", 3}, {"1", 5}})},
        {"number gives the empty key", start, under(7), loops({{"", 7}})},
        {"boolean is 0 or 1", start, under(true), loops({{"", 1}})},
        {"null gives no loops", start, under(nullptr), loops({})},
        {"no key keeps the loops", start, json::object(), start},
        {"floating-point truncates, out of range clamps", start,
         under({{"a", 2.9}, {"b", 1e12}, {"c", notANumber}}), loops({{"a", 2}, {"b", int32Max}, {"c", 0}})},
        {"text fails, the old loops stay", start, under({{"a", 1}, {"b", "x"}, {"c", 3}}), start,
         mustBe("number", "string")},
        {"text value fails", start, under("TimeLoop"), start, mustBe("number", "string")},
    });
}

// The records' header specialises no conversion of a standard type: a std::map<std::string, int>
// converts here as the JSON library converts it everywhere else (an array is no object).
TEST(RecordRead, StandardMapKeepsTheLibrarysConversion) {
    // This input separates the two conversions: a channel's loops turn [3, 5] into the keys "0"
    // and "1", while the library demands an object for a std::map with text keys. A conversion
    // added for the standard type would change what such maps accept wherever the header is
    // included.
    expectLibraryError([] { (void)json::parse("[3, 5]").get<std::map<std::string, int>>(); },
                       mustBe("object", "array"));
    EXPECT_EQ(json(std::map<std::string, int>{{"TimeLoop", 2}}).dump(), R"({"TimeLoop":2})");
}

TEST(RecordRead, MicroscopeInfo) {
    const F::MicroscopeInfo filled = filledMicroscope();
    // Capturing the set by reference is valid because with() runs the lambda before flags()
    // returns.
    const auto flags = [&filled](std::set<std::string> set) {
        return with(filled, [&set](auto& r) { r.modalityFlags = set; });
    };
    // Flags are added to the set and none is taken out, so "camera" from the start stays in the
    // results. An object gives its member values and drops the member names. Flags go in one by
    // one: with ["x", 3, "y"], x is inserted, 3 throws and y is not reached. Flags are replaced
    // when the microscope is read as part of a channel, because it then starts from defaults.
    expectReads<F::MicroscopeInfo>({
        {"empty object keeps every field", filled, json::object(), filled},
        {"null fails", filled, nullptr, filled, notObject("null")},
        {"every key", {}, json(filled), filled},
        {"flags array merges into the set",
         filled,
         {{"modalityFlags", {"fluorescence", "camera"}}},
         flags({"camera", "fluorescence"})},
        {"flags object inserts member values",
         filled,
         {{"modalityFlags", {{"a", "brightfield"}, {"b", "camera"}}}},
         flags({"brightfield", "camera"})},
        {"single text flag", filled, {{"modalityFlags", "confocal"}}, flags({"camera", "confocal"})},
        {"null flags insert nothing", filled, {{"modalityFlags", nullptr}}, filled},
        {"flag that is no text fails, flags before it inserted",
         filled,
         {{"modalityFlags", {"x", 3, "y"}}},
         flags({"camera", "x"}),
         mustBe("string", "number")},
        {"number as the flags fails", filled, {{"modalityFlags", 5}}, filled, mustBe("string", "number")},
        {"magnification refuses a boolean",
         filled,
         {{"zoomMagnification", true}},
         filled,
         mustBe("number", "boolean")},
    });
}

TEST(RecordRead, VolumeInfo) {
    const F::VolumeInfo filled = filledVolume();
    // Two rules for arrays meet here. Per-axis arrays may be short, and they are stored after
    // their elements have been read, so one of the wrong kind leaves the three old values.
    // Matrices need an array of exactly 4 or 6 elements, and another length or an object is
    // ignored without an error. Their elements are stored one by one, so [9, "x", 0, 1] leaves 9
    // in the first place when "x" throws.
    expectReads<F::VolumeInfo>({
        {"empty object keeps every field", filled, json::object(), filled},
        {"null fails", filled, nullptr, filled, notObject("null")},
        {"every key", {}, json(filled), filled},
        {"short per-axis array sets its elements only",
         filled,
         {{"axesCalibration", {2.5}}},
         with(filled, [](auto& r) { r.axesCalibration[0] = 2.5; })},
        {"per-axis scalar ignored", filled, {{"axesCalibrated", false}, {"voxelCount", 3}}, filled},
        {"per-axis element of the wrong kind stores none of the three",
         filled,
         {{"axesCalibrated", {false, 1, false}}},
         filled,
         mustBe("boolean", "number")},
        {"axis texts: only time reads time",
         filled,
         {{"axesInterpretation", {"time", "Time", "distance"}}},
         with(filled,
              [](auto& r) {
                  // The start is distance, time, time, so the three elements all change. "Time"
                  // with a capital letter is not recognised and becomes distance without an error.
                  r.axesInterpretation = {AI::Time, AI::Distance, AI::Distance};
              })},
        {"voxel counts truncate and clamp",
         {},
         {{"voxelCount", {10, 2.5, -1e30}}},
         {.voxelCount = {10, 2, int64Min}}},
        {"voxel count refuses a boolean",
         filled,
         {{"voxelCount", {true}}},
         filled,
         mustBe("number", "boolean")},
        {"format float", {}, {{"componentDataFormat", "float"}}, {.componentDataFormat = PF::Float}},
        {"format other text",
         filled,
         {{"componentDataFormat", "FLOAT"}},
         with(filled, [](auto& r) { r.componentDataFormat = PF::Unsigned; })},
        {"matrix of 4 set",
         filled,
         {{"cameraTransformationMatrix", {2, 0, 0, 2}}},
         with(filled,
              [](auto& r) {
                  // The input holds integers, which the matrix accepts and stores as
                  // floating-point numbers.
                  r.cameraTransformationMatrix = {2.0, 0.0, 0.0, 2.0};
              })},
        {"matrix of 3 or 5 ignored",
         filled,
         {{"cameraTransformationMatrix", {2, 0, 0}}, {"pixelToStageTransformationMatrix", {1, 2, 3, 4, 5}}},
         filled},
        {"matrix as an object of 4 ignored",
         filled,
         {{"cameraTransformationMatrix", {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}}},
         filled},
        {"matrix of 6 set",
         {},
         {{"pixelToStageTransformationMatrix", {1, 2, 3, 4, 5, 6}}},
         {.pixelToStageTransformationMatrix = {1, 2, 3, 4, 5, 6}}},
        {"null matrix element keeps its value",
         filled,
         {{"cameraTransformationMatrix", {9, nullptr, 0, 1}}},
         with(filled,
              [](auto& r) {
                  // The old matrix is 0, 1, -1, 0. Element 1 is not assigned here because its null
                  // keeps the old 1, so the result is 9, 1, 0, 1.
                  r.cameraTransformationMatrix[0] = 9.0;
                  r.cameraTransformationMatrix[2] = 0.0;
                  r.cameraTransformationMatrix[3] = 1.0;
              })},
        {"matrix element stored one by one before a failing one",
         filled,
         {{"cameraTransformationMatrix", {9, "x", 0, 1}}},
         with(filled, [](auto& r) { r.cameraTransformationMatrix[0] = 9.0; }),
         mustBe("number", "string")},
    });
}

TEST(RecordRead, ChannelMetadata) {
    const F::ChannelMetadata filled = filledChannel();
    // A part that is present is read into fresh defaults and then takes the place of the old one,
    // so keys missing inside it are reset, although the microscope's own reader would keep them.
    // channel and loops are handled before microscope, and volume after it. A failure leaves the
    // failing part and those after it as they were. In the last case componentCount 3 is readable,
    // but the bad voxelCount discards it too.
    expectReads<F::ChannelMetadata>({
        {"null ignored", filled, nullptr, filled},
        {"array ignored", filled, json::array({1}), filled},
        {"number ignored", filled, 5, filled},
        {"empty object keeps every part", filled, json::object(), filled},
        {"present microscope resets to its defaults",
         filled,
         {{"microscope", json::object()}},
         with(filled, [](auto& r) { r.microscope = {}; })},
        {"present loops replace the whole map",
         filled,
         {{"loops", {{"XYPosLoop", 3}}}},
         with(filled,
              [](auto& r) {
                  // TimeLoop and ZStackLoop from the filled channel are gone, since the map is
                  // replaced and not merged.
                  r.loops = {{"XYPosLoop", 3}};
              })},
        {"null loops empty the map",
         filled,
         {{"loops", nullptr}},
         with(filled, [](auto& r) { r.loops = {}; })},
        {"present channel read from defaults",
         filled,
         {{"channel", {{"name", "DAPI"}}}},
         with(filled, [](auto& r) { r.channel = {.name = "DAPI"}; })},
        {"failing part keeps its old value, parts before it replaced",
         filled,
         {{"channel", {{"name", "DAPI"}}},
          {"loops", json::object()},
          {"microscope", nullptr},
          {"volume", json::object()}},
         with(filled,
              [](auto& r) {
                  r.channel = {.name = "DAPI"};
                  // The empty object under "loops" counts as present, so the map is emptied before
                  // the null microscope throws.
                  r.loops = {};
              }),
         notObject("null")},
        {"failing volume left whole",
         filled,
         {{"volume", {{"componentCount", 3}, {"voxelCount", {true}}}}},
         filled,
         mustBe("number", "boolean")},
    });
}

TEST(RecordRead, Metadata) {
    const F::Metadata filled{10, {filledChannel()}};
    // The expected record after a read that changes nothing but the frame count. A missing count
    // does not keep the old 10 but gives 1, so even an empty object changes the record.
    const auto frames = [&filled](std::int64_t count) {
        return with(filled, [count](auto& r) { r.frameCount = count; });
    };
    // New channels go behind the existing ones, so reading the same document twice into one record
    // adds its channels twice.
    const auto appended = [](F::Metadata r, std::vector<F::ChannelMetadata> more) {
        r.channels.insert(r.channels.end(), more.begin(), more.end());
        return r;
    };
    // frameCount is stored first, so an error there leaves the record unchanged, while a bad
    // channel leaves the new count and the channels before it. contents as an array throws 109,
    // because "frameCount" would have to be an array index, whereas contents as a number just
    // counts as missing. A channel given as 5 is no object, which the channel's reader ignores, so
    // an untouched default channel is appended.
    expectReads<F::Metadata>({
        {"empty object: one frame, channels kept", filled, json::object(), frames(1)},
        {"null fails", filled, nullptr, filled, notObject("null")},
        {"frame count", filled, json::parse(R"({"contents":{"frameCount":5}})"), frames(5)},
        {"channel count never read", filled, json::parse(R"({"contents":{"channelCount":9}})"), frames(1)},
        {"contents as an array fails before anything changes", filled, json::parse(R"({"contents":[1,2]})"),
         filled, LibraryError{109, "array index 'frameCount' is not a number"}},
        {"contents as a number: one frame", filled, {{"contents", 5}}, frames(1)},
        {"frame count truncates", filled, json::parse(R"({"contents":{"frameCount":2.5}})"), frames(2)},
        {"frame count refuses a boolean", filled, json::parse(R"({"contents":{"frameCount":true}})"), filled,
         mustBe("number", "boolean")},
        {"frame count beyond the range clamps", filled, json::parse(R"({"contents":{"frameCount":1e40}})"),
         frames(int64Max)},
        {"two empty channels appended in their default state", filled, json::parse(R"({"channels":[{},{}]})"),
         appended(frames(1), {{}, {}})},
        {"channel that is no object appended in its default state", filled,
         json::parse(R"({"channels":[5]})"), appended(frames(1), {{}})},
        {"channels as an object leave the list", filled, json::parse(R"({"channels":{"a":{}}})"), frames(1)},
        {"failing channel not appended, channels before it stay", filled,
         json::parse(
             R"({"contents":{"frameCount":7},"channels":[{"channel":{"name":"A"}},{"microscope":null}]})"),
         appended(frames(7), {{.channel = {.name = "A"}}}), notObject("null")},
    });
}

// ---------------------------------------------------------------------------------------------

TEST(RecordRead, FrameTime) {
    const F::FrameTime filled = filledTime();
    // Missing keys reset their fields here, unlike in ChannelInfo, so the result of a successful
    // read does not depend on the start. The times are stored before the flag: a boolean as timer
    // text throws when both times are already 0 and the old flag 1 is still there. The text itself
    // is not kept, so "other" sets the flag and would be written back as "NIDAQ".
    expectReads<F::FrameTime>({
        {"empty object resets every field", filled, json::object(), {}},
        {"null fails", filled, nullptr, filled, notObject("null")},
        {"every key", {}, json(filled), filled},
        {"NIDAQ sets the flag", {}, {{"timerSourceHardware", "NIDAQ"}}, {0.0, 0.0, 1}},
        {"any non-empty text sets the flag", {}, {{"timerSourceHardware", "other"}}, {0.0, 0.0, 1}},
        {"empty text clears the flag", filled, {{"timerSourceHardware", ""}}, {}},
        {"boolean flag fails after both times are reset",
         filled,
         {{"timerSourceHardware", true}},
         {0.0, 0.0, 1},
         mustBe("string", "boolean")},
        {"integer time", {}, {{"relativeTimeMs", 5}}, {5.0, 0.0, 0}},
        {"text time fails", filled, {{"relativeTimeMs", "5"}}, filled, mustBe("number", "string")},
        // Documents written before the set setters refused NaN hold null for it.
        {"null time reads as absent",
         filled,
         {{"relativeTimeMs", nullptr}, {"absoluteJulianDayNumber", 2.5}},
         {0.0, 2.5, 0}},
    });
}

TEST(RecordRead, FramePosition) {
    const F::FramePosition filled = filledPosition();
    // Coordinates that are not given become 0 and do not keep the old 2.0 and 3.0, in contrast to
    // the per-axis arrays of VolumeInfo. The three are stored after they have been read, so [1,
    // "x", 3] leaves the old position, while a null coordinate gives 0 and does not fail.
    expectReads<F::FramePosition>({
        {"empty object resets to 0", filled, json::object(), {}},
        {"null fails", filled, nullptr, filled, notObject("null")},
        {"one coordinate: the others 0",
         filled,
         json::parse(R"({"stagePositionUm":[4.5]})"),
         {{4.5, 0.0, 0.0}}},
        {"scalar position: all 0", filled, json::parse(R"({"stagePositionUm":5})"), {}},
        {"wrong kind stores none of the three", filled, json::parse(R"({"stagePositionUm":[1,"x",3]})"),
         filled, mustBe("number", "string")},
        {"null coordinate reads as absent",
         filled,
         json::parse(R"({"stagePositionUm":[1,null,3]})"),
         {{1.0, 0.0, 3.0}}},
    });
}

TEST(RecordRead, ChannelFrameMetadata) {
    const F::ChannelFrameMetadata filled = filledChannelFrame();
    // As in ChannelMetadata, a part that is present is read from defaults and replaces the old
    // one, and a missing part is kept. time comes before position, so with a null position the new
    // zero time stays in the record beside the old position. The input [7] gives 7, 0, 0 and not
    // 7, 2, 3.
    expectReads<F::ChannelFrameMetadata>({
        {"null ignored", filled, nullptr, filled},
        {"array ignored", filled, json::array(), filled},
        {"only position: time kept",
         filled,
         json::parse(R"({"position":{"stagePositionUm":[7]}})"),
         {filledTime(), {{7.0, 0.0, 0.0}}}},
        {"failing position kept, time already replaced",
         filled,
         json::parse(R"({"time":{},"position":null})"),
         {{}, filledPosition()},
         notObject("null")},
        {"failing time kept", filled, json::parse(R"({"time":5})"), filled, notObject("number")},
    });
}

TEST(RecordRead, FrameMetadata) {
    // One channel to begin with, so the cases can show that reading appends and does not replace.
    const F::FrameMetadata filled{{filledChannelFrame()}};
    // A document that is no object, or a "channels" value that is a number, is passed over without
    // an error. An element is read completely before it is added, so the failing second one leaves
    // no half-filled channel in the list, while the first one, with time 1.0, stays. Keys missing
    // in an element give zeros and not the values of the channel before it.
    expectReads<F::FrameMetadata>({
        {"null ignored", filled, nullptr, filled},
        {"array ignored", filled, json::array({json::object()}), filled},
        {"channels as a number ignored", filled, json::parse(R"({"channels":5})"), filled},
        {"two empty channels appended as zero",
         filled,
         json::parse(R"({"channels":[{},{}]})"),
         {{filledChannelFrame(), {}, {}}}},
        {"failing channel not appended",
         filled,
         json::parse(R"({"channels":[{"time":{"relativeTimeMs":1}},{"time":5}]})"),
         {{filledChannelFrame(), {{1.0, 0.0, 0}, {}}}},
         notObject("number")},
    });
}

}  // namespace
