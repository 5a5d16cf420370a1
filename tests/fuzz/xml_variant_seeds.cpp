// Writes seed inputs for fuzz_xml_variant into the folder named by the first
// argument: the UTF-8 XML documents of variants of every value kind, of
// nested lists and of registered records (saved by the XML serializer), and a
// few damaged forms of them.

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/SeedFolder.h"
#include "tov/legacy/CZxByteArray.h"
#include "tov/legacy/CZxListVariant.h"
#include "tov/legacy/CZxSerializerXMLString.h"
#include "tov/legacy/CZxString.h"
#include "tov/legacy/CZxVariant.h"
#include "tov/legacy/CZxVariantRunType.h"

using TovLegacy::CZxListVariant;
using TovLegacy::CZxVariant;
using TovLegacy::CZxVariantRunType;

namespace {

CZxVariant allKinds() {
    CZxVariant list(CZxListVariant(), L"kinds");
    const unsigned char bytes[] = {0xFB, 0xFF, 0x3F, 0, 1};
    for (const CZxVariant& v : {CZxVariant(true, L"b"), CZxVariant(-5, L"i"), CZxVariant(7u, L"u"),
                                CZxVariant(-9ll, L"ll"), CZxVariant(11ull, L"ull"), CZxVariant(0.1, L"d"),
                                CZxVariant(L"q\"l<g>a&n\nr\tc\x01 \U0001F600", L"s"),
                                CZxVariant(TovLegacy::CZxByteArray(bytes, sizeof bytes, 1024), L"ba"),
                                CZxVariant(CZxVariantRunType("unknown"), L"n"), CZxVariant()})
        list.Append(v);
    return list;
}

CZxVariant nested() {
    CZxVariant outer(CZxListVariant(), L"outer");
    CZxVariant* level = &outer;
    for (int i = 0; i < 8; ++i) level = &level->Append(CZxVariant(CZxListVariant(), L"level"));
    level->Append(CZxVariant(L"bottom", L"x"));
    outer.Append(CZxVariant(CZxListVariant(), L"empty"));
    return outer;
}

CZxVariant record(const char* runtype) {
    return CZxVariant(CZxVariantRunType(runtype), L"record");
}

// The whole UTF-8 document the serializer saves (declaration and root element
// around the item), which is what the loader reads.
std::string saved(const CZxVariant& v) {
    TovLegacy::CZxStringA out;
    CZxVariant parameters(CZxListVariant(), L"parameters");
    parameters.Append(CZxVariant(static_cast<void*>(&out), L"stringUTF8"));
    if (TovLegacy::CZxSerializerXMLString().Save(parameters, v) != 0) return {};
    return std::string(out.GetString());
}

}  // namespace

int main(int argc, char** argv) {
    FuzzSeeds::Folder folder(argc, argv);
    const std::vector<std::pair<const char*, std::function<CZxVariant()>>> sources = {
        {"kinds", allKinds},
        {"nested", nested},
        {"point", [] { return record("RZxIPoint"); }},
        {"filter", [] { return record("RZxOpticalFilterPath"); }},
        {"planes", [] { return record("RZxPicturePlanes"); }},
        {"experiment", [] { return record("RZxExperiment"); }},
        {"picture", [] { return record("RZxPictureMetadata"); }},
    };
    for (const auto& [name, make] : sources) {
        const std::string text = saved(make());
        if (text.empty()) {
            std::fprintf(stderr, "%s: not saved\n", name);
            return 1;
        }
        folder.save(std::string(name) + ".xml", text);
        // Damage the reader must refuse: the document cut short, and a runtype
        // no registration knows.
        folder.save(std::string(name) + "-cut.xml", text.substr(0, text.size() * 2 / 3));
        std::string unknown = text;
        if (const size_t at = unknown.find("runtype=\""); at != std::string::npos)
            unknown.insert(at + 9, "Nowhere");
        folder.save(std::string(name) + "-runtype.xml", unknown);
    }
    return 0;
}
