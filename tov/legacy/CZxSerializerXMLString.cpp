#include "tov/legacy/CZxSerializerXMLString.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "tov/core/StringConversions.h"
#include "tov/legacy/CZxStringUtils.h"
#include "tov/legacy/CZxVariantData.h"
#include "tov/legacy/CZxXMLAPI.h"
#include "tov/legacy/LegacyMessage.h"
#include "tov/legacy/detail/AllocationFailures.h"

namespace TovLegacy {

namespace {

constexpr int kBadArgument = -4;
constexpr int kFailure = -9;

// ---- writing ----

template <class Text>
void appendAscii(Text& out, const char* text) {
    for (const char* p = text; *p; ++p) out += static_cast<typename Text::value_type>(*p);
}

struct WideForm {
    using Text = std::wstring;
    static void appendName(Text& out, const CZxStringW& name) {
        out.append(name.GetString(), name.GetLength());
    }
    static void appendRuntype(Text& out, const CZxStringA& runtype) {
        const CZxStringW wide(runtype.GetString(), 0);
        out.append(wide.GetString(), wide.GetLength());
    }
    // The kind's own text form; doubles as "%.15f".
    static void appendValue(Text& out, const CZxVariant& v, bool escape) {
        CZxStringW text = v.GetCZxStringW();
        if (escape) CZxXMLAPI::ValidateXML_AttValue(text);
        out.append(text.GetString(), text.GetLength());
    }
};

struct Utf8Form {
    using Text = std::string;
    static void appendName(Text& out, const CZxStringW& name) {
        const CZxStringA narrow(name.GetString(), 0);
        out.append(narrow.GetString(), narrow.GetLength());
    }
    static void appendRuntype(Text& out, const CZxStringA& runtype) {
        out.append(runtype.GetString(), runtype.GetLength());
    }
    // As the wide form, but doubles as "%.15g" (a number text needs no escape).
    static void appendValue(Text& out, const CZxVariant& v, bool escape) {
        CZxStringA narrow;
        if (v.GetRunType() == CZxVariantDataDouble::GetClassRunType()) {
            narrow.Format("%.15g", v.GetDouble());
        } else {
            CZxStringW text = v.GetCZxStringW();
            if (escape) CZxXMLAPI::ValidateXML_AttValue(text);
            CZxStringUtils::WtoUTF8(text.GetString(), narrow);
        }
        out.append(narrow.GetString(), narrow.GetLength());
    }
};

// The item element of v at the given level (the item itself is level 1);
// false, with out partly written, for a tree deeper than the loader accepts.
template <class Form>
bool writeItem(typename Form::Text& out, const CZxVariant& v, int level) {
    if (level > CZxXMLAPI::kMaxDepth) return false;
    // An element needs a name: a variant that never had one is "no_name".
    CZxStringW name(v.GetName());
    CZxVariant::ValidateName(name);
    const int count = v.GetCount();
    appendAscii(out, "<");
    Form::appendName(out, name);
    appendAscii(out, " runtype=\"");
    Form::appendRuntype(out, v.GetRunType().GetName());
    if (count < 0) {
        appendAscii(out, "\" value=\"");
        // Base64 needs no escape.
        Form::appendValue(out, v, v.GetRunType() != CZxVariantDataCZxByteArray::GetClassRunType());
        appendAscii(out, "\"/>");
        return true;
    }
    appendAscii(out, "\">");
    for (int i = 0; i < count; ++i) {
        const CZxVariant* member = v.IndexPtr(i);
        if (member && !writeItem<Form>(out, *member, level + 1)) return false;
    }
    appendAscii(out, "</");
    Form::appendName(out, name);
    appendAscii(out, ">");
    return true;
}

// The whole item or nothing; the list lock keeps the tree still meanwhile.
template <class Form>
bool writeWhole(typename Form::Text& out, const CZxVariant& source) {
    std::lock_guard<std::recursive_mutex> lock(CZxListVariant::recursiveMutex());
    typename Form::Text item;
    if (!writeItem<Form>(item, source, 1)) return false;
    out += item;
    return true;
}

constexpr const char* kDeclarationUtf8 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr const char* kDeclarationWide = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
constexpr const char* kRootStart = "<variant version=\"1.0\">";
constexpr const char* kRootEnd = "</variant>";

// ---- loading ----

// UTF-8 to wide text without failing: a malformed sequence (its longest valid
// start) and an encoded surrogate each become U+FFFD. The parser has checked
// its input already; this only keeps the handlers' text valid whatever comes.
std::wstring wideFromUtf8(const char* utf8) {
    std::wstring out;
    const auto* p = reinterpret_cast<const unsigned char*>(utf8);
    while (*p) {
        const unsigned lead = *p++;
        if (lead < 0x80) {
            out += static_cast<wchar_t>(lead);
            continue;
        }
        int need = 0;
        uint32_t code = 0;
        unsigned low = 0x80, high = 0xBF;  // the range of the next byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            code = lead & 0x0F;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            code = lead & 0x07;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
        }
        bool valid = need > 0;
        for (int k = 0; valid && k < need; ++k) {
            const unsigned next = *p;
            if (next < low || next > high) {
                valid = false;  // a 0 ends the text here too
                break;
            }
            code = (code << 6) | (next & 0x3F);
            ++p;
            low = 0x80;
            high = 0xBF;
        }
        out += valid ? static_cast<wchar_t>(code) : L'\xFFFD';
    }
    return out;
}

struct ParserContext {
    SZxXMLParseState* state;
    XML_Parser parser;
};

// No exception may unwind through the parser's frames: a failing handler
// marks the load failed and stops the parser. A handler that ran out of memory
// leaves that trace too, so the failed load does not pass for a bad text.
void stopOnFailure(ParserContext& context) {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        detail::noteAllocationFailure();
    } catch (...) {
    }
    context.state->status = CZxXMLAPI::kStatusAborted;
    XML_StopParser(context.parser, XML_FALSE);
}

void XMLCALL onStartElement(void* user, const XML_Char* name, const XML_Char** attributes) {
    auto& context = *static_cast<ParserContext*>(user);
    if (context.state->status != CZxXMLAPI::kStatusLoading) return;  // ignored anyway
    try {
        const std::wstring wideName = wideFromUtf8(name);
        std::vector<std::wstring> texts;
        for (const XML_Char** a = attributes; a && *a; ++a) texts.push_back(wideFromUtf8(*a));
        std::vector<const wchar_t*> pointers;
        pointers.reserve(texts.size() + 1);
        for (const std::wstring& text : texts) pointers.push_back(text.c_str());
        pointers.push_back(nullptr);
        CZxXMLAPI::StartElement(context.state, wideName.c_str(), pointers.data());
    } catch (...) {
        stopOnFailure(context);
    }
}

void XMLCALL onEndElement(void* user, const XML_Char* name) {
    auto& context = *static_cast<ParserContext*>(user);
    if (context.state->status != CZxXMLAPI::kStatusLoading) return;
    try {
        CZxXMLAPI::EndElement(context.state, wideFromUtf8(name).c_str());
    } catch (...) {
        stopOnFailure(context);
    }
}

// Feeds the whole text, in pieces the parser's int length can take.
bool parseAll(XML_Parser parser, const char* text, size_t length) {
    constexpr size_t kPiece = size_t{1} << 30;
    do {
        const size_t n = std::min(length, kPiece);
        const bool last = n == length;
        if (XML_Parse(parser, text, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
            if (XML_GetErrorCode(parser) == XML_ERROR_NO_MEMORY) detail::noteAllocationFailure();
            return false;
        }
        text += n;
        length -= n;
    } while (length > 0);
    return true;
}

// The item is built aside and handed to the target only when the whole
// document loaded, so a failed load leaves the target as it was.
int loadUtf8(CZxVariant& target, const char* text, size_t length) {
    if (!text && length > 0) return kFailure;
    CZxVariant built;
    SZxXMLParseState state;
    state.target = &built;

    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser) {
        detail::noteAllocationFailure();
        return kFailure;
    }
    ParserContext context{&state, parser};
    XML_SetUserData(parser, &context);
    XML_SetElementHandler(parser, onStartElement, onEndElement);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);  // no external entities
    const bool parsed = parseAll(parser, text ? text : "", length);
    XML_ParserFree(parser);
    state.stack.clear();

    if (!parsed) return kFailure;
    if (state.status < 0) {
        PrintLegacyMessage(L"Error: structure of the data inside XML not valid");
        return kFailure;
    }
    if (state.status == CZxXMLAPI::kStatusDone && &target != &undefVariant()) {
        const bool permitted = target.IsEnabledTypeChange();
        target.Swap(built);
        target.EnableTypeChange(permitted);
    }
    return 0;
}

// The voidPtr parameter of that name: found is false when there is none; the
// pointer is null when it is not a voidPtr or holds null.
void* pointerParameter(const CZxVariant& parameters, const wchar_t* name, bool& found) {
    const CZxVariant* member = parameters.Search({name});
    found = member != nullptr;
    if (!member || member->GetRunType() != CZxVariantDataVoidPtr::GetClassRunType()) return nullptr;
    return member->GetVoidPtr();
}

bool lengthParameter(const CZxVariant& parameters, unsigned int& length) {
    const CZxVariant* member = parameters.Search({L"rawStringLen"});
    if (!member) return false;
    bool ok = false;
    length = member->GetZx_uint32(&ok);
    return ok;
}

}  // namespace

int CZxSerializerXMLString::Load(CZxVariant& target, const CZxVariant& parameters) {
    // The first source parameter present decides; the raw ones need a length.
    struct Source {
        const wchar_t* name;
        bool raw;
        int (*load)(CZxVariant& target, const void* text, unsigned int length);
    };
    static constexpr Source kSources[] = {
        {L"string", false,
         [](CZxVariant& t, const void* text, unsigned int) {
             return VariantFromXML(t, *static_cast<const CZxStringW*>(text));
         }},
        {L"rawString", true,
         [](CZxVariant& t, const void* text, unsigned int length) {
             return VariantFromXML(t, static_cast<const wchar_t*>(text), length);
         }},
        {L"stringUTF8", false,
         [](CZxVariant& t, const void* text, unsigned int) {
             return VariantFromXML_UTF8(t, *static_cast<const CZxStringA*>(text));
         }},
        {L"rawStringUTF8", true,
         [](CZxVariant& t, const void* text, unsigned int length) {
             return VariantFromXML_UTF8(t, static_cast<const char*>(text), length);
         }},
    };
    for (const Source& source : kSources) {
        bool found = false;
        const void* text = pointerParameter(parameters, source.name, found);
        if (!found) continue;
        unsigned int length = 0;
        if (source.raw && !lengthParameter(parameters, length)) return kFailure;
        if (!text) return kBadArgument;
        return source.load(target, text, length);
    }
    return kBadArgument;
}

int CZxSerializerXMLString::Save(CZxVariant& parameters, const CZxVariant& source) {
    bool found = false;
    void* pointer = pointerParameter(parameters, L"string", found);
    if (found) {
        if (!pointer) return kBadArgument;
        std::wstring document(1, L'\xFEFF');
        appendAscii(document, kDeclarationWide);
        appendAscii(document, kRootStart);
        if (!writeWhole<WideForm>(document, source)) return kFailure;
        appendAscii(document, kRootEnd);
        *static_cast<CZxStringW*>(pointer) = document.c_str();
        return 0;
    }
    pointer = pointerParameter(parameters, L"stringUTF8", found);
    if (found) {
        if (!pointer) return kBadArgument;
        std::string document(kDeclarationUtf8);
        document += kRootStart;
        if (!writeWhole<Utf8Form>(document, source)) return kFailure;
        document += kRootEnd;
        *static_cast<CZxStringA*>(pointer) = document.c_str();
        return 0;
    }
    return kBadArgument;
}

int CZxSerializerXMLString::VariantFromXML(CZxVariant& target, const CZxStringW& text) {
    const std::string utf8 =
        Tov::StringConversions::wstring_to_utf8(std::wstring(text.GetString(), text.GetLength()));
    return loadUtf8(target, utf8.data(), utf8.size());
}

int CZxSerializerXMLString::VariantFromXML(CZxVariant& target, const wchar_t* text, unsigned int length) {
    if (!text && length > 0) return kFailure;
    const std::string utf8 =
        Tov::StringConversions::wstring_to_utf8(text ? std::wstring(text, length) : std::wstring());
    return loadUtf8(target, utf8.data(), utf8.size());
}

int CZxSerializerXMLString::VariantFromXML_UTF8(CZxVariant& target, const CZxStringA& text) {
    return loadUtf8(target, text.GetString(), text.GetLength());
}

int CZxSerializerXMLString::VariantFromXML_UTF8(CZxVariant& target, const char* text, unsigned int length) {
    return loadUtf8(target, text, length);
}

int CZxSerializerXMLString::VariantToXML(CZxStringW& out, const CZxVariant& source) {
    std::wstring item;
    if (!writeWhole<WideForm>(item, source)) return kFailure;
    out += item.c_str();
    return 0;
}

int CZxSerializerXMLString::VariantToXML_UTF8(CZxStringA& out, const CZxVariant& source) {
    std::string item;
    if (!writeWhole<Utf8Form>(item, source)) return kFailure;
    out += item.c_str();
    return 0;
}

}  // namespace TovLegacy
