// The legacy record schemas as the registry holds them after load: indexes,
// member counts, member kinds and the defaults that differ from a kind's own.
#include <gtest/gtest.h>

#include <string>

#include "tov/legacy/CZxVariant.h"
#include "tov/legacy/schemas/LegacyRecordSchemas.h"

using namespace TovLegacy;

namespace {

// Passing false keeps the lookup from registering a name it does not find, so asking for an index
// cannot change the registry under test. A name that is not registered gives -1, which no expected
// index equals.
int indexOf(const char* name) {
    return CZxVariant::GetRunTypeIndex(CZxVariantRunType(name), false);
}

// Copies the name into a std::string, so that the tests compare contents; two plain char pointers
// would be compared by address.
std::string runtypeOf(const CZxVariant& v) {
    return v.GetRunType().GetName().GetString();
}

// Goes through CZxStringW to UTF-8, so that the wide names of the schema tables can be compared
// with the narrow literals of the expected tables and printed in failure messages.
std::string narrow(const wchar_t* text) {
    return CZxStringW(text, 0).GetUtf8();
}

// A fresh variant of a record, built the way loaders build one.
CZxVariant recordOf(const char* record) {
    // The name r is arbitrary: the paths given to memberAt start at the record's own members and
    // leave the record's name out.
    return CZxVariant(CZxVariantRunType(record), L"r");
}

// Follows one name per level: {L"sCameraSetting", L"dGainRed"} is the member dGainRed of the
// nested record sCameraSetting. Callers must test the result for null, and they keep the variant
// in a local for as long as they use the pointer.
const CZxVariant* memberAt(const CZxVariant& v, std::initializer_list<const wchar_t*> path) {
    return v.SearchFixed(path);
}

// A row's position in the table is not its registry index. The first six agree; from the
// auto-focus record on, the eleven built-in kinds lie in between, so the index is the position
// plus 11: position 6 has index 17, and position 31 has index 42.
struct RecordCase {
    const char* name;
    // Counts direct members, with a nested record as one: RZxPicturePlaneDesc has 11, although its
    // member sCameraSetting alone holds 28.
    int members;
    int index;  // in the registry
};

// The records in the order of their first registration, with their member
// counts and registry indexes (6 to 16 are the built-in kinds', registered
// during the 7th registration), independent of the code's tables.
constexpr RecordCase kExpectedRecords[] = {
    {"RZxIPoint", 2, 0},
    {"RZxDPoint", 2, 1},
    {"RZxDSize", 2, 2},
    {"RZxISize", 2, 3},
    {"RZxIRect", 4, 4},
    {"RZxDRect", 4, 5},
    {"RZxExperiment.RZxExpAutoFocus", 12, 17},
    {"RZxExperiment.RZxExpTimeLoop", 18, 18},
    {"RZxExperiment.RZxExpNETimeLoop", 9, 19},
    {"RZxExperiment.RZxExpXYPosLoop", 17, 20},
    {"RZxExperiment.RZxExpXYDiscrLoop", 7, 21},
    {"RZxExperiment.RZxExpZStackLoop", 18, 22},
    {"RZxExperiment.RZxExpPolarLoop", 4, 23},
    {"RZxOFSpectrumPoint", 4, 24},
    {"RZxOpticalFilterSpectrum", 3, 25},
    {"RZxOpticalFilter", 9, 26},
    {"RZxOpticalFilterPath", 3, 27},
    {"RZxFluorescentProbe", 4, 28},
    {"RZxCameraSetting", 28, 29},
    {"RZxPicturePlaneDesc", 11, 30},
    {"RZxPicturePlaneDescV1_1", 12, 31},
    {"RZxPicturePlaneDescV1_2", 12, 32},
    {"RZxPicturePlanes", 8, 33},
    {"RZxSampleSettings", 12, 34},
    {"RZxExperiment.RZxExpSpectLoop", 12, 35},
    {"RZxExperiment.RZxExpCustomLoop", 2, 36},
    {"RZxExperiment.RZxLIDesc", 19, 37},
    {"RZxExperiment", 28, 38},
    {"RZxPictureMetadata.RZxPictureMetadata", 3, 39},
    {"RZxPictureMetadata", 35, 40},
    {"RZxExperimentEvent", 6, 41},
    {"RZxExperimentRecord", 2, 42},
};
// LegacyRecord uses one number to index both this table and the library's. A record added to the
// library without a row here therefore stops the build instead of leading to a read past the end.
static_assert(std::size(kExpectedRecords) == LegacySchemas::kRecordCount);

// The count is 32 first registrations, 22 repeats (7 to 28) and 2 more (31 and 32), which makes
// 56. Repeats raise the count but add no entry, so it differs from the size of the registry. The
// probe at the end stays registered for the rest of the process.
TEST(LegacySchemas, RegisteredOnceAtLoadInTheirOrder) {
    // 56 registrations: the 32 records, then those of registrations 7 to 28
    // and 31 and 32 again, each with the same definition.
    EXPECT_EQ(countOfRegisteredRuntypes, 56);
    // Checks presence and position at once, since a missing record shows up as -1.
    for (const RecordCase& record : kExpectedRecords)
        EXPECT_EQ(indexOf(record.name), record.index) << record.name;
    // The built-in kinds come in at the first sample lookup, between the
    // geometry records and the auto-focus record.
    EXPECT_EQ(indexOf("unknown"), 6);
    // Together with the check of index 6 this pins both ends of the built-in kinds: 6 to 16 are
    // eleven entries, and the auto-focus record follows at 17.
    EXPECT_EQ(indexOf("CZxListVariant"), 16);

    // A second call registers nothing. The registry holds 43 entries (32
    // records and 11 kinds), so the next new record gets index 43.
    EXPECT_EQ(CZxVariant::RegisterRuntypes(), 56);
    // The probe needs a name the registry does not hold yet, because a repeated name adds no
    // entry. Its expected index also assumes that nothing else in this process has registered a
    // new runtype before.
    constexpr SZxRunTypeMember probe[] = {{L"x", "zx_int32", 0}};
    // Stops here when the registration is refused, as the index asked for next would then say
    // nothing about the size of the registry.
    ASSERT_EQ(RegisterRunTypeMembers(L"RZxSchemaProbe", probe), 0);
    EXPECT_EQ(indexOf("RZxSchemaProbe"), 43);
}

// The parameter is a position in kExpectedRecords and kRecords, not a registry index.
class LegacyRecord : public testing::TestWithParam<size_t> {};

// Compares three descriptions of one record: the expected row written out in this file, the
// library's schema table, and the sample the registry holds. The row fixes name and member count,
// the schema gives each member's name, kind and default, and the sample must agree with both.
TEST_P(LegacyRecord, SampleHoldsEveryRowInOrder) {
    const RecordCase& expected = kExpectedRecords[GetParam()];
    const LegacySchemas::SZxRecordSchema& schema = LegacySchemas::kRecords[GetParam()];
    // Shows that the two tables are in the same order; if they were not, everything below would
    // compare different records.
    ASSERT_EQ(narrow(schema.name), expected.name);
    // This and the count check on the sample are fatal because the loop indexes both
    // schema.members and sample up to expected.members.
    ASSERT_EQ(schema.members.size(), static_cast<size_t>(expected.members));

    const CZxVariant& sample = CZxVariant::GetRunTypeSample(expected.name);
    EXPECT_EQ(runtypeOf(sample), expected.name);
    ASSERT_EQ(sample.GetCount(), expected.members);
    for (int i = 0; i < expected.members; ++i) {
        const SZxRunTypeMember& row = schema.members[static_cast<size_t>(i)];
        const CZxVariant& member = sample[i];
        // Adds the member's name to every failure in this pass of the loop, including those whose
        // own message shows just two numbers.
        SCOPED_TRACE(narrow(row.name));
        EXPECT_EQ(narrow(member.GetName().GetString()), narrow(row.name));
        EXPECT_EQ(runtypeOf(member), row.runtype);
        // A member of a sample must hold on to the kind its schema gives it, so changing the type
        // has to be switched off.
        EXPECT_FALSE(member.IsEnabledTypeChange());
        // The count also tells containers from plain values: it is negative for a number, string
        // or byte array, and 0 or more for a list or nested record. An empty list thus still takes
        // the first branch.
        const int count = member.GetCount();
        if (count >= 0) {
            // A nested record is complete; a plain list starts empty.
            const CZxVariant& nested = CZxVariant::GetRunTypeSample(row.runtype);
            EXPECT_EQ(count, nested.GetCount());
            // Equal counts alone would not show that the members themselves match, so the
            // structure is compared with the sample of the nested runtype as well.
            EXPECT_EQ(CZxVariant::CompareStructure(member, nested, true), 0);
        } else if (runtypeOf(member) != "CZxStringW" && runtypeOf(member) != "CZxByteArray") {
            // Reads integers, bools and doubles alike as a double, the type in which the schema
            // row keeps its default. Strings and byte arrays have no such number and are checked
            // for being empty instead.
            EXPECT_EQ(member.GetDouble(), row.defaultValue);
        } else {
            EXPECT_TRUE(member.GetCZxStringW().IsEmpty());
        }
    }
    // What a loader builds from the runtype is the sample.
    const CZxVariant built = recordOf(expected.name);
    EXPECT_EQ(runtypeOf(built), expected.name);
    EXPECT_TRUE(built == sample);
}

// The end of the range is exclusive, so the parameters run from 0 to kRecordCount - 1.
INSTANTIATE_TEST_SUITE_P(All, LegacyRecord, testing::Range<size_t>(0, LegacySchemas::kRecordCount),
                         [](const testing::TestParamInfo<size_t>& info) {
                             // GoogleTest accepts letters, digits and underscores in a parameter
                             // name, so the dot has to go: RZxExperiment.RZxExpTimeLoop becomes
                             // RZxExperiment_RZxExpTimeLoop. The results must also stay distinct
                             // from each other.
                             std::string name = kExpectedRecords[info.param].name;
                             for (char& c : name) {
                                 if (c == '.') c = '_';
                             }
                             return name;
                         });

struct DefaultCase {
    const char* record;
    // An initializer_list does not own its elements. The arrays behind these lists live as long as
    // the table because its rows are brace-initialised in place; a row assembled inside a function
    // and returned would be left pointing at dead storage.
    std::initializer_list<const wchar_t*> path;
    const char* runtype;
    // A double holds every value of the table exactly, up to 4294967295.0 (the largest 32-bit
    // unsigned number), so the test can compare with EXPECT_EQ and needs no tolerance.
    double value;
};

// Defaults other than the kind's own, and kinds a member's name belies.
const DefaultCase kSpecialDefaults[] = {
    {"RZxExperiment.RZxExpTimeLoop", {L"sAutoFocusBeforePeriod", L"dStep"}, "double", 1.0},
    {"RZxExperiment.RZxExpTimeLoop", {L"sAutoFocusBeforeCapture", L"dStep"}, "double", 1.0},
    {"RZxExperiment.RZxExpTimeLoop", {L"dIncubationDuration"}, "double", -1.0},
    {"RZxExperiment.RZxExpXYDiscrLoop", {L"uiLargeImageRows"}, "zx_uint32", 1},
    {"RZxExperiment.RZxExpXYDiscrLoop", {L"uiLargeImageCols"}, "zx_uint32", 1},
    {"RZxExperiment.RZxExpZStackLoop", {L"dZStep"}, "double", -1.0},
    {"RZxExperiment.RZxExpZStackLoop", {L"dTIRFHMXOffset"}, "double", -1.0},
    {"RZxExperiment.RZxExpZStackLoop", {L"dZLow"}, "double", 0.0},
    {"RZxExperiment.RZxExpZStackLoop", {L"dTIRFPosition"}, "double", 0.0},
    {"RZxCameraSetting", {L"dGain"}, "double", 1.0},
    {"RZxCameraSetting", {L"dGammaBlue"}, "double", 1.0},
    {"RZxCameraSetting", {L"dCamBinningY"}, "double", 1.0},
    {"RZxCameraSetting", {L"dExposureGreen"}, "double", 0.0},
    {"RZxCameraSetting", {L"iOffsetRed"}, "zx_int32", 0},
    {"RZxCameraSetting", {L"rcCamChipSrc", L"bottom"}, "zx_int32", 0},
    {"RZxPicturePlaneDesc", {L"sCameraSetting", L"dGainRed"}, "double", 1.0},
    {"RZxPicturePlaneDesc", {L"pFluorescentProbe", L"m_EmissionSpectrum", L"bPoints"}, "bool", 0},
    {"RZxPicturePlaneDescV1_1", {L"dAcqTime"}, "double", -1.0},
    {"RZxPicturePlaneDescV1_2", {L"iChannelSeriesIndex"}, "zx_int32", -1},
    {"RZxPicturePlaneDescV1_2", {L"dAcqTime"}, "double", -1.0},
    {"RZxPicturePlaneDescV1_2", {L"dPinholeDiameter"}, "double", -1.0},
    {"RZxPicturePlaneDescV1_2", {L"uiModalityMask"}, "zx_uint64", 0},
    {"RZxSampleSettings", {L"dExposureTime"}, "double", -1.0},
    {"RZxSampleSettings", {L"dScalingToIntensity"}, "double", -1.0},
    {"RZxSampleSettings", {L"dRelayLensZoom"}, "double", 1.0},
    {"RZxExperiment.RZxExpSpectLoop", {L"bMergeCameras"}, "zx_int32", 0},
    {"RZxExperiment.RZxExpSpectLoop", {L"bWaitForHMX"}, "zx_int32", 0},
    {"RZxExperiment.RZxExpSpectLoop", {L"bAskForFilter"}, "zx_int32", 0},
    {"RZxExperiment.RZxLIDesc", {L"iXFields"}, "zx_int32", 2},
    {"RZxExperiment.RZxLIDesc", {L"iYFields"}, "zx_int32", 2},
    {"RZxExperiment.RZxLIDesc", {L"dXmm"}, "double", 1.0},
    {"RZxExperiment.RZxLIDesc", {L"dYmm"}, "double", 1.0},
    {"RZxExperiment.RZxLIDesc", {L"bStitch"}, "zx_int32", 1},
    {"RZxExperiment.RZxLIDesc", {L"bValid"}, "zx_int32", 1},
    {"RZxExperiment.RZxLIDesc", {L"bControlShutter"}, "bool", 1},
    {"RZxExperiment.RZxLIDesc", {L"dOverlap"}, "double", 15.0},
    {"RZxExperiment.RZxLIDesc", {L"dWaitAfterMove"}, "double", -10.0},
    {"RZxExperiment.RZxLIDesc", {L"uiOrder"}, "zx_uint32", 4294967295.0},
    {"RZxExperiment.RZxLIDesc", {L"sAutoFocusBeforeCapture", L"dStep"}, "double", 1.0},
    {"RZxExperiment", {L"eType"}, "zx_uint32", 0},
    {"RZxExperiment", {L"bControlShutter"}, "bool", 1},
    {"RZxExperiment", {L"bUseWatterSupply"}, "bool", 1},
    {"RZxExperiment", {L"bUseIntenzityCorrection"}, "bool", 0},
    {"RZxExperiment", {L"bControlLight"}, "bool", 0},
    {"RZxExperiment", {L"sAutoFocusBeforeLoop", L"dStep"}, "double", 1.0},
    {"RZxPictureMetadata.RZxPictureMetadata", {L"uiIntepretation"}, "zx_uint32", 0},
    {"RZxPictureMetadata", {L"eTimeSource"}, "zx_int32", 0},
    {"RZxPictureMetadata", {L"bZPosAbsolute"}, "bool", 1},
    {"RZxPictureMetadata", {L"ePictureXAxis"}, "zx_int32", 0},
    {"RZxPictureMetadata", {L"ePictureYAxis"}, "zx_int32", 1},
    {"RZxPictureMetadata", {L"dStgLgCT11"}, "double", 1.0},
    {"RZxPictureMetadata", {L"dStgLgCT12"}, "double", 0.0},
    {"RZxPictureMetadata", {L"dStgLgCT21"}, "double", 0.0},
    {"RZxPictureMetadata", {L"dStgLgCT22"}, "double", 1.0},
    {"RZxPictureMetadata", {L"dObjectiveMag"}, "double", 1.0},
    {"RZxPictureMetadata", {L"dObjectiveNA"}, "double", 1.0},
    {"RZxPictureMetadata", {L"dRefractIndex1"}, "double", 1.0},
    {"RZxPictureMetadata", {L"dRefractIndex2"}, "double", 1.0},
    {"RZxPictureMetadata", {L"dZoom"}, "double", 1.0},
    {"RZxPictureMetadata", {L"dProjectiveMag"}, "double", 1.0},
    {"RZxPictureMetadata", {L"sCameraSetting", L"dGainGreen"}, "double", 1.0},
    {"RZxExperimentEvent", {L"eMeaning"}, "zx_uint32", 0},
};

// Builds each record afresh, as a loader would, and follows the path to one member, so the
// defaults are checked in the built copy and, for longer paths, inside its nested records.
TEST(LegacySchemas, SpecialDefaultsAndKinds) {
    for (const DefaultCase& row : kSpecialDefaults) {
        const CZxVariant record = recordOf(row.record);
        const CZxVariant* member = memberAt(record, row.path);
        // Names the last step of the path in the message. This needs a path of at least one
        // element, which every row has.
        const std::string where = std::string(row.record) + " / " + narrow(*(row.path.end() - 1));
        ASSERT_NE(member, nullptr) << where;
        // The kind needs its own check, because GetDouble gives 0 for a bool, an integer and a
        // double alike.
        EXPECT_EQ(runtypeOf(*member), row.runtype) << where;
        EXPECT_EQ(member->GetDouble(), row.value) << where;
    }
    // Every other double of the Z-stack loop is 0.0.
    const CZxVariant zStack = recordOf("RZxExperiment.RZxExpZStackLoop");
    // Sweeps the doubles the table does not list, so that a stray default in one of them is
    // noticed. The two members skipped by name are those with the default -1.0, which the table
    // covers.
    for (int i = 0; i < zStack.GetCount(); ++i) {
        const std::string name = zStack[i].GetName().GetUtf8();
        if (runtypeOf(zStack[i]) != "double" || name == "dZStep" || name == "dTIRFHMXOffset") continue;
        EXPECT_EQ(zStack[i].GetDouble(), 0.0) << name;
    }
}

// Describes how a fresh record is filled: the number of its plain lists, and optionally one nested
// record with its member count. An empty nestedMember means there is none to check, and
// nestedCount is then ignored.
struct ShapeCase {
    const char* record;
    int emptyPlainLists;                                 // members that are empty plain lists
    std::initializer_list<const wchar_t*> nestedMember;  // a nested record member
    int nestedCount;
};

// A record is repeated to check a second nested member, as with RZxPicturePlaneDesc. The nested
// counts equal those in kExpectedRecords: 12 for auto focus, 28 for the camera setting, 8 for the
// picture planes.
const ShapeCase kShapes[] = {
    {"RZxExperiment.RZxExpXYDiscrLoop", 3, {}, 0},
    {"RZxExperiment.RZxExpTimeLoop", 0, {L"sAutoFocusBeforePeriod"}, 12},
    {"RZxExperiment.RZxExpNETimeLoop", 5, {L"sAutoFocusBeforeCapture"}, 12},
    {"RZxOpticalFilter", 0, {L"m_MirrorSpectrum"}, 3},
    {"RZxPicturePlaneDesc", 1, {L"sCameraSetting"}, 28},
    {"RZxPicturePlaneDesc", 1, {L"pFluorescentProbe"}, 4},
    {"RZxPicturePlaneDescV1_2", 0, {L"pFilterPath"}, 3},
    {"RZxSampleSettings", 5, {}, 0},
    {"RZxExperiment.RZxExpSpectLoop", 6, {L"pPlanes"}, 8},
    {"RZxExperiment", 9, {L"sAutoFocusBeforeLoop"}, 12},
    {"RZxPictureMetadata", 1, {L"sPicturePlanes"}, 8},
    {"RZxPictureMetadata", 1, {L"sCameraSetting"}, 28},
    {"RZxExperimentRecord", 1, {}, 0},
};

TEST(LegacySchemas, NestedRecordsAreCompleteAndListsEmpty) {
    for (const ShapeCase& row : kShapes) {
        const CZxVariant record = recordOf(row.record);
        int lists = 0;
        for (int i = 0; i < record.GetCount(); ++i) {
            // Goes by runtype and not by count, because a nested record is a container too but
            // carries its own runtype.
            if (runtypeOf(record[i]) != "CZxListVariant") continue;
            EXPECT_EQ(record[i].GetCount(), 0) << row.record;
            ++lists;
        }
        // Comparing the total catches both a list that is missing and a member that became a list
        // by mistake.
        EXPECT_EQ(lists, row.emptyPlainLists) << row.record;
        if (row.nestedMember.size() == 0) continue;
        const CZxVariant* nested = memberAt(record, row.nestedMember);
        ASSERT_NE(nested, nullptr) << row.record;
        EXPECT_EQ(nested->GetCount(), row.nestedCount) << row.record;
    }
    // The three spectra of a filter start empty.
    const CZxVariant filter = recordOf("RZxOpticalFilter");
    // RZxOpticalFilterSpectrum has three members, so the three reads below cover the whole of each
    // spectrum. They use the typed getters, where the sample test reads numbers through GetDouble.
    for (const wchar_t* spectrum : {L"m_ExcitationSpectrum", L"m_EmissionSpectrum", L"m_MirrorSpectrum"}) {
        EXPECT_EQ(runtypeOf(filter[spectrum]), "RZxOpticalFilterSpectrum");
        EXPECT_EQ(filter[spectrum][L"uiCount"].GetZx_uint32(), 0u);
        EXPECT_EQ(filter[spectrum][L"pPoint"].GetCount(), 0);
        EXPECT_FALSE(filter[spectrum][L"bPoints"].GetBool());
    }
}

}  // namespace
