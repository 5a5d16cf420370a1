// Records in the XML form of variants (version-2 files), read into type-suffixed JSON.
#include <string>

#include <gtest/gtest.h>

#include "metadata/test_codec_helpers.h"
#include "tov/legacy/CZxSerializerXMLString.h"
#include "tov/legacy/CZxString.h"
#include "tov/legacy/CZxVariant.h"
#include "tov/metadata/JsonMetadata.h"

namespace {

using nlohmann::json;
using tov_test::J;
using TovLegacy::CZxStringA;
using TovLegacy::CZxStringW;
using TovLegacy::CZxVariant;
namespace JM = Tov::JsonMetadata;

Tov::ByteBuffer bufferOf(const std::string& text) {
    return Tov::ByteBuffer(text.begin(), text.end());
}

// The XML chunk of a record named `name` holding the members of a type-suffixed object.
Tov::ByteBuffer xmlChunk(const wchar_t* name, const json& members) {
    // The chunk is built the opposite way to the code under test: JSON fills a variant, and the
    // serializer turns that into XML text.
    CZxVariant record;
    record.SetName(CZxStringW(name, 0));
    JM::makeCZxVariantFromJson(record, members);
    CZxStringA text;
    // The serializer delivers its text through this address, which travels as a pointer value
    // inside the parameter list. The string must therefore stay alive until Save has returned.
    void* target = &text;
    CZxVariant parameters;
    parameters.Append(CZxVariant(target, CZxStringW(L"stringUTF8", 0)));
    TovLegacy::CZxSerializerXMLString serializer;
    EXPECT_EQ(serializer.Save(parameters, record), 0);
    // The length is passed along, so the copy does not depend on a terminator.
    return bufferOf(std::string(text.GetString(), text.GetLength()));
}

// The ampersand, the angle brackets and the accented letter must survive escaping and UTF-8. The
// null under empty_bar returns under the same key, so the input can serve as the expected value.
TEST(XmlRecords, RoundTripThroughTheXmlForm) {
    const json members = J(R"({"a_u32": 7, "b_bol": true, "i_i32": -2, "l_i64": -5000000000, "d_dbl": 0.25,
                               "s_str": "caf\u00e9 & <tea>", "y_bar": "AQID", "empty_bar": null,
                               "n_dic": {"x_u64": 18446744073709551615}})");
    EXPECT_EQ(JM::jsonFromSerializedVariant(xmlChunk(L"R", members)), json({{"R_dic", members}}));
}

TEST(XmlRecords, TextThatDoesNotLoadIsNull) {
    // The cases are no text at all, text that is not XML, a complete document with a different
    // root element, and a variant element that is never closed. Each must give null, not an
    // exception.
    for (const char* text : {"", "not xml", "<?xml version=\"1.0\"?><other version=\"1.0\"/>",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><variant version=\"1.0\">"}) {
        EXPECT_TRUE(JM::jsonFromSerializedVariant(bufferOf(text)).is_null()) << text;
    }
}

TEST(XmlRecords, RawMetadataFromXmlChunks) {
    const Tov::ByteBuffer attributes = xmlChunk(L"Attributes", J(R"({"uiWidth_u32": 4})"));
    const Tov::ByteBuffer textInfo = xmlChunk(L"Texts", J(R"({"TextInfoItem_0_str": "id"})"));
    // The result key follows from the argument's place, not from the name in the chunk: the record
    // called Texts arrives as TextInfo_dic. The empty chunk and the unreadable one are left out
    // without an error.
    const json raw = JM::readRawMetadataFromVariants(attributes, {}, bufferOf("garbage"), textInfo);
    EXPECT_EQ(raw,
              J(R"({"Attributes_dic": {"uiWidth_u32": 4}, "TextInfo_dic": {"TextInfoItem_0_str": "id"}})"));
    // Only the first argument is required. A good chunk in second place does not make up for an
    // empty first one, and a first chunk that does not load gives the same error.
    tov_test::expectRuntimeError([&] { JM::readRawMetadataFromVariants({}, attributes, {}, {}); },
                                 "Cannot parse image attributes");
    tov_test::expectRuntimeError([&] { JM::readRawMetadataFromVariants(bufferOf("<x/>"), {}, {}, {}); },
                                 "Cannot parse image attributes");
}

}  // namespace
