// Loading the XML form of variants: registered records with their defaults,
// the member rules, malformed documents and the nesting cap.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "legacy/test_xml_support.h"
#include "tov/legacy/CZxSerializerXMLString.h"
#include "tov/legacy/CZxVariant.h"
#include "tov/legacy/CZxXMLAPI.h"

using namespace TovLegacy;

namespace VariantTest {  // test_variant.cpp
std::string printed(const std::function<void()>& action);
}  // namespace VariantTest

namespace {

using namespace XmlTest;
using VariantTest::printed;

// Belongs to text that parses as XML but breaks the rules for variants, such as a wrong root or
// too many levels. Text that is not well-formed returns the same -9 without it.
const std::string kStructureMessage = "Error: structure of the data inside XML not valid";

std::string runtypeOf(const CZxVariant& v) {
    return v.GetRunType().GetName().GetString();
}

std::string nameOf(const CZxVariant& v) {
    return v.GetName().GetUtf8();
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

TEST(XmlLoad, RecordKeepsRegisteredDefaultsForMembersTheXmlLacks) {
    CZxVariant loop;
    // The element names one member of four. Loading starts from the registered record and
    // overwrites what the document gives, so the other three keep their defaults.
    ASSERT_EQ(loadUtf8(loop, document("<loop runtype=\"RZxExperiment.RZxExpPolarLoop\">"
                                      "<uiCount runtype=\"zx_uint32\" value=\"3\"/></loop>")),
              0);
    EXPECT_EQ(runtypeOf(loop), "RZxExperiment.RZxExpPolarLoop");
    EXPECT_EQ(nameOf(loop), "loop");
    ASSERT_EQ(loop.GetCount(), 4);
    EXPECT_EQ(loop[L"uiCount"].GetZx_uint32(), 3u);
    EXPECT_EQ(loop[L"dAngleStart"].GetDouble(), 0.0);
    EXPECT_EQ(loop[L"dAngleFinish"].GetDouble(), 0.0);
    EXPECT_FALSE(loop[L"bSceneRotates"].GetBool());

    // Nested records too; a member the record lacks is dropped with its content,
    // and a member found by name keeps its own kind.
    CZxVariant time;
    ASSERT_EQ(
        loadUtf8(time, document("<t runtype=\"RZxExperiment.RZxExpTimeLoop\">"
                                "<sAutoFocusBeforePeriod runtype=\"RZxExperiment.RZxExpAutoFocus\">"
                                "<dRange runtype=\"double\" value=\"2.5\"/></sAutoFocusBeforePeriod>"
                                "<uiCount runtype=\"double\" value=\"7\"/>"
                                "<foreign runtype=\"CZxListVariant\"><x runtype=\"zx_int32\" value=\"1\"/>"
                                "</foreign></t>")),
        0);
    ASSERT_EQ(time.GetCount(), 18);
    EXPECT_EQ(time.SearchFixedOneLevel(L"foreign"), nullptr);
    EXPECT_EQ(runtypeOf(time[L"uiCount"]), "zx_uint32");
    EXPECT_EQ(time[L"uiCount"].GetZx_uint32(), 7u);
    EXPECT_EQ(time[L"dIncubationDuration"].GetDouble(), -1.0);
    const CZxVariant& focus = time[L"sAutoFocusBeforePeriod"];
    ASSERT_EQ(focus.GetCount(), 12);
    EXPECT_EQ(focus[L"dRange"].GetDouble(), 2.5);
    // dRange was replaced inside this nested record, while its neighbour dStep kept its default.
    // The sibling record checked next is not in the document at all and is still complete.
    EXPECT_EQ(focus[L"dStep"].GetDouble(), 1.0);
    EXPECT_EQ(time[L"sAutoFocusBeforeCapture"][L"dStep"].GetDouble(), 1.0);
}

TEST(XmlLoad, PictureMetadataFillsOnlyWhatTheDocumentNames) {
    CZxVariant metadata;
    ASSERT_EQ(loadUtf8(metadata, document("<pictureMetadata runtype=\"RZxPictureMetadata\">"
                                          "<dZoom runtype=\"double\" value=\"2\"/>"
                                          "<sPicturePlanes runtype=\"RZxPicturePlanes\">"
                                          "<uiCount runtype=\"zx_uint32\" value=\"2\"/>"
                                          "<sPlane runtype=\"CZxListVariant\">"
                                          "<a0 runtype=\"RZxPicturePlaneDescV1_2\">"
                                          "<sDescription value=\"Cy5\"/></a0>"
                                          "<a1 runtype=\"RZxPicturePlaneDescV1_2\"/>"
                                          "</sPlane></sPicturePlanes></pictureMetadata>")),
              0);
    ASSERT_EQ(metadata.GetCount(), 35);
    EXPECT_EQ(metadata[L"dZoom"].GetDouble(), 2.0);
    EXPECT_EQ(metadata[L"dObjectiveMag"].GetDouble(), 1.0);
    EXPECT_TRUE(metadata[L"bZPosAbsolute"].GetBool());
    EXPECT_EQ(metadata[L"sCameraSetting"].GetCount(), 28);
    // sPlane is a plain list with no items by default, so a0 and a1 are appended instead of being
    // looked up by name. Each then starts from the defaults of its own runtype.
    const CZxVariant& planes = metadata[L"sPicturePlanes"][L"sPlane"];
    ASSERT_EQ(planes.GetCount(), 2);
    EXPECT_EQ(nameOf(planes[0]), "a0");
    EXPECT_EQ(planes[0].GetCount(), 12);
    EXPECT_EQ(planes[0][L"sDescription"].GetCZxStringW().GetUtf8(), "Cy5");
    // a1 is an empty element, yet it yields a full description with its defaults.
    EXPECT_EQ(planes[1][L"iChannelSeriesIndex"].GetZx_int32(), -1);
    EXPECT_EQ(planes[1][L"pFluorescentProbe"].GetCount(), 4);
}

TEST(XmlLoad, ElementRules) {
    CZxVariant list;
    ASSERT_EQ(
        loadUtf8(list, document("<l runtype=\"CZxListVariant\">"
                                "<a runtype=\"zx_int32\" value=\"1\"/><a runtype=\"zx_int32\" value=\"2\"/>"
                                "<plain value=\"t\"/><odd runtype=\"RZxNotRegistered\"/>"
                                "<none runtype=\"unknown\" value=\"ignored\"/>"
                                "<RUNTYPE-case RunType=\"bool\" VALUE=\"true\"/></l>"
                                "<second runtype=\"zx_int32\" value=\"9\"/>")),
        0);
    // Both a elements, plain, odd, none and RUNTYPE-case make six. The element called second
    // follows the list's closing tag and is a sibling, not a member.
    ASSERT_EQ(list.GetCount(), 6);
    // A list empty at its opening appends every member, repeated names included.
    EXPECT_EQ(list[0].GetZx_int32(), 1);
    EXPECT_EQ(list[1].GetZx_int32(), 2);
    EXPECT_EQ(runtypeOf(list[2]), "CZxStringW");  // no runtype attribute
    EXPECT_EQ(list[2].GetCZxStringW().GetUtf8(), "t");
    EXPECT_EQ(runtypeOf(list[3]), "CZxListVariant");  // an unregistered runtype
    EXPECT_EQ(list[4].GetData(), nullptr);
    // Attribute names are matched without regard to case: RunType and VALUE work like runtype and
    // value.
    EXPECT_EQ(runtypeOf(list[5]), "bool");
    EXPECT_TRUE(list[5].GetBool());
    EXPECT_EQ(list.SearchFixedOneLevel(L"second"), nullptr);  // only the first item is read

    // The root's name and version compare without regard to case; a root
    // without an item loads and leaves the target alone.
    CZxVariant upper;
    EXPECT_EQ(loadUtf8(upper, "<VARIANT VERSION=\"1.0\"><x runtype=\"zx_int32\" value=\"4\"/></VARIANT>"), 0);
    EXPECT_EQ(upper.GetZx_int32(), 4);
    CZxVariant untouched(8, L"keep");
    EXPECT_EQ(loadUtf8(untouched, "<variant version=\"1.0\"/>"), 0);
    EXPECT_EQ(untouched.GetZx_int32(), 8);
    EXPECT_EQ(nameOf(untouched), "keep");
}

TEST(XmlLoad, TypeChangePermissionIsPutBack) {
    for (const bool permitted : {false, true}) {
        CZxVariant target(1, L"t");
        // Loading has to turn the int32 into a string even when the caller has forbidden type
        // changes, so the caller's setting must be back in place after success and after failure.
        // Both starting values are tried, as a load that always left the target locked would pass
        // with false alone.
        target.EnableTypeChange(permitted);
        ASSERT_EQ(loadUtf8(target, document("<a runtype=\"CZxStringW\" value=\"x\"/>")), 0);
        EXPECT_EQ(runtypeOf(target), "CZxStringW");
        EXPECT_EQ(target.IsEnabledTypeChange(), permitted);
        // Regression: after malformed text the permission stayed enabled.
        EXPECT_EQ(loadUtf8(target, document("<a runtype=\"CZxListVariant\"><b value=\"1\"/>")), -9);
        // The list in this document is never closed, so the parser fails after the load has begun.
        EXPECT_EQ(target.IsEnabledTypeChange(), permitted);
    }
}

struct MalformedCase {
    const char* label;
    std::string text;
    bool message;  // well-formed but of the wrong structure
};

class XmlMalformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(XmlMalformed, FailsWithTargetUnchanged) {
    CZxVariant target(7, L"keep");
    int result = 0;
    const std::string out = printed([&] { result = loadUtf8(target, GetParam().text); });
    EXPECT_EQ(result, -9);
    EXPECT_EQ(out, GetParam().message ? kStructureMessage : "");
    // Runtype, value and name are checked separately, because a load that failed half way, as with
    // truncatedInItem, could have replaced one and not the others.
    EXPECT_EQ(runtypeOf(target), "zx_int32");
    EXPECT_EQ(target.GetZx_int32(), 7);
    EXPECT_EQ(nameOf(target), "keep");
    EXPECT_FALSE(target.IsEnabledTypeChange());
}

// Valid by itself, so a case that uses it fails because of what surrounds it.
const std::string kItem = "<a runtype=\"zx_int32\" value=\"1\"/>";

// In tooDeep, kMaxDepth lists with the item inside make kMaxDepth + 1 levels, one over the cap. In
// truncatedAfterItem the item is already complete when the text breaks off. In badUtf8, C3
// announces a two-byte character, but 28 is not a continuation byte. externalEntity has to fail
// rather than put a file's content into the value.
INSTANTIATE_TEST_SUITE_P(
    Documents, XmlMalformed,
    testing::Values(
        MalformedCase{"wrongRoot", "<other version=\"1.0\">" + kItem + "</other>", true},
        MalformedCase{"missingVersion", "<variant>" + kItem + "</variant>", true},
        MalformedCase{"otherVersion", "<variant version=\"2.0\">" + kItem + "</variant>", true},
        MalformedCase{"truncatedInItem",
                      "<variant version=\"1.0\"><a runtype=\"CZxListVariant\"><b value=\"1\"/>", false},
        MalformedCase{"truncatedAfterItem", "<variant version=\"1.0\">" + kItem + "</vari", false},
        MalformedCase{"mismatchedTags",
                      "<variant version=\"1.0\"><a runtype=\"CZxListVariant\"></b></variant>", false},
        MalformedCase{"empty", "", false}, MalformedCase{"notXml", "zx_int32 = 1", false},
        MalformedCase{"badUtf8", document("<a value=\"\xC3\x28\"/>"), false},
        MalformedCase{"undefinedEntity", document("<a value=\"&nope;\"/>"), false},
        MalformedCase{"externalEntity",
                      "<!DOCTYPE variant [<!ENTITY e SYSTEM \"/etc/hostname\">]>"
                      "<variant version=\"1.0\"><a value=\"&e;\"/></variant>",
                      false},
        MalformedCase{"tooDeep",
                      document(repeated("<l runtype=\"CZxListVariant\">", CZxXMLAPI::kMaxDepth) + kItem +
                               repeated("</l>", CZxXMLAPI::kMaxDepth)),
                      true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(XmlLoad, ParametersDecideTheSource) {
    const std::string text = document("<a runtype=\"zx_int32\" value=\"3\"/>");
    CZxVariant target;
    // No known parameter, or a null pointer.
    EXPECT_EQ(CZxSerializerXMLString().Load(target, parameter(nullptr, L"unrelated")), -4);
    // A known key with a null pointer counts as no source, -4, whereas a raw text without its
    // length gives -9 below.
    EXPECT_EQ(CZxSerializerXMLString().Load(target, parameter(nullptr, L"stringUTF8")), -4);
    // A raw text needs its length.
    EXPECT_EQ(
        CZxSerializerXMLString().Load(target, parameter(const_cast<char*>(text.c_str()), L"rawStringUTF8")),
        -9);
    EXPECT_EQ(target.GetData(), nullptr);

    CZxStringA narrow(text.c_str(), 0);
    ASSERT_EQ(CZxSerializerXMLString().Load(target, parameter(&narrow, L"stringUTF8")), 0);
    EXPECT_EQ(target.GetZx_int32(), 3);

    // "rawString" reads exactly the given number of characters.
    const CZxStringW wide(text.c_str(), 0);
    CZxVariant raw = parameter(const_cast<wchar_t*>(wide.GetString()), L"rawString");
    // Three characters short, the text ends in "</varia", so success here would mean that the
    // length was ignored and the terminator used instead.
    raw.Append(CZxVariant(static_cast<unsigned int>(wide.GetLength() - 3), L"rawStringLen"));
    EXPECT_EQ(CZxSerializerXMLString().Load(target, raw), -9);
    raw[L"rawStringLen"] = static_cast<unsigned int>(wide.GetLength());
    EXPECT_EQ(CZxSerializerXMLString().Load(target, raw), 0);

    // Wide text that UTF-8 cannot carry is refused by the conversion.
    CZxStringW surrogate(L"<variant version=\"1.0\"><a value=\"\xD800\"/></variant>", 0);
    EXPECT_THROW(loadWide(target, surrogate), std::range_error);
}

// A chain of nested lists, innermost first, levels deep (the outermost is 1).
CZxVariant chain(int levels) {
    // The leaf counts as a level: levels = 1 gives the bare value, and levels = 3 gives a list in
    // a list around it.
    CZxVariant v(5, L"leaf");
    for (int i = 1; i < levels; ++i) {
        CZxVariant outer(CZxListVariant(), L"l");
        outer.Append(v);
        // After the swap v is the new outer list, and the value it had before goes away with the
        // local at the end of the round.
        v.Swap(outer);
    }
    return v;
}

TEST(XmlLoad, NestingIsCappedForWritingAndLoading) {
    // The cap is inclusive: kMaxDepth levels must still save and load in both forms.
    const CZxVariant deepest = chain(CZxXMLAPI::kMaxDepth);
    CZxVariant back;
    ASSERT_EQ(loadUtf8(back, saveUtf8(deepest, 0)), 0);
    EXPECT_TRUE(back == deepest);
    ASSERT_EQ(loadWide(back, saveWide(deepest, 0)), 0);

    // One level more is refused, and nothing is written.
    const CZxVariant tooDeep = chain(CZxXMLAPI::kMaxDepth + 1);
    // The helper presets its target, so getting that text back shows that a refused save leaves no
    // partial output with the caller.
    EXPECT_EQ(saveUtf8(tooDeep, -9), "untouched");
    EXPECT_EQ(saveWide(tooDeep, -9).GetUtf8(), "untouched");
    CZxStringA appended("x", 0);
    EXPECT_EQ(CZxSerializerXMLString::VariantToXML_UTF8(appended, tooDeep), -9);
    EXPECT_EQ(std::string(appended.GetString()), "x");

    // A record counts with the levels of its nested defaults (a picture-plane
    // description holds a camera setting holding a rectangle: four levels).
    const std::string desc = "<d runtype=\"RZxPicturePlaneDesc\"/>";
    // With kMaxDepth - 4 lists the record's four levels reach exactly the cap; one more list
    // passes it by one. The description element itself is empty, so the refusal comes from the
    // defaults the record brings, not from the depth of the document text.
    for (const int lists : {CZxXMLAPI::kMaxDepth - 4, CZxXMLAPI::kMaxDepth - 3}) {
        const std::string text =
            document(repeated("<l runtype=\"CZxListVariant\">", lists) + desc + repeated("</l>", lists));
        const bool fits = lists + 4 <= CZxXMLAPI::kMaxDepth;
        printed([&] { EXPECT_EQ(loadUtf8(back, text), fits ? 0 : -9) << lists; });
        if (fits) {
            // What loads must also save and load again, so writing has to count the levels of a
            // record the same way.
            EXPECT_EQ(loadUtf8(back, saveUtf8(back, 0)), 0);
        }
    }

    // A hostile depth fails at the cap without building the rest.
    CZxVariant target;
    const std::string hostile = document(repeated("<l>", 200000) + repeated("</l>", 200000));
    std::string out = printed([&] { EXPECT_EQ(loadUtf8(target, hostile), -9); });
    // The message appears once, not once for each level that was open.
    EXPECT_EQ(out, kStructureMessage);
    EXPECT_EQ(target.GetData(), nullptr);
}

}  // namespace
