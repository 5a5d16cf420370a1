#include "tov/legacy/CZxXMLAPI.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "tov/legacy/CZxVariantData.h"

namespace TovLegacy {

namespace {

// ---- value escapes ----

bool isXmlChar(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

int digitValue(wchar_t c, bool hex) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (!hex) return -1;
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// "&#" digits ";" or "&#x" hex digits ";" naming a character XML allows: the
// parser resolves it. Anything else after "&#" would make the document
// unloadable, so such an '&' is escaped like any other.
bool wellFormedReferenceAt(const wchar_t* text, size_t at) {
    size_t i = at + 2;  // past "&#"
    const bool hex = text[i] == L'x';
    if (hex) ++i;
    uint32_t value = 0;
    size_t digits = 0;
    for (int d; (d = digitValue(text[i], hex)) >= 0; ++i, ++digits) {
        value = value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        if (value > 0x10FFFF) return false;
    }
    return digits > 0 && text[i] == L';' && isXmlChar(value);
}

constexpr uint32_t kControlBase = 0xF0000;

}  // namespace

void CZxXMLAPI::ValidateXML_AttValue(CZxStringW& text) {
    const wchar_t* in = text.GetString();
    const size_t length = text.GetLength();
    std::wstring out;
    out.reserve(length + length / 8 + 8);
    for (size_t i = 0; i < length; ++i) {
        const wchar_t c = in[i];
        const uint32_t code = static_cast<uint32_t>(c);
        if (c == L'\t') {
            out += c;
        } else if (c == L'\n') {
            out += L"&#x000a;";
        } else if (c == L'\r') {
            out += L"&#x000d;";
        } else if (code < 32) {
            out += static_cast<wchar_t>(kControlBase + code);
        } else if (c == L'"') {
            out += L"&#x0022;";
        } else if (c == L'&') {
            if (in[i + 1] == L'#' && wellFormedReferenceAt(in, i)) {
                out += c;
            } else {
                out += L"&#x0026;";
            }
        } else if (c == L'<') {
            out += L"&#x003C;";
        } else {
            out += c;
        }
    }
    text = out.c_str();
}

void CZxXMLAPI::RevalidateXML_AttValue(CZxStringW& text) {
    const size_t length = text.GetLength();
    bool hasAmpersand = false;
    for (size_t i = 0; i < length; ++i) {
        const wchar_t c = text.GetAt(i);
        const uint32_t code = static_cast<uint32_t>(c) - kControlBase;
        // U+F0000 itself stays: the writer never makes it (a value cannot hold
        // a 0), and turning it into a 0 would cut the text.
        if (code > 0 && code < 32 && code != 9 && code != 10 && code != 13) {
            text.SetAt(i, static_cast<wchar_t>(code));
        }
        hasAmpersand = hasAmpersand || c == L'&';
    }
    if (!hasAmpersand) return;
    text.Replace(L"&#x003C;", L"<");
    text.Replace(L"&#x0022;", L"\"");
    text.Replace(L"&#x000d;", L"\r");
    text.Replace(L"&#x000a;", L"\n");
    text.Replace(L"&#x0026;", L"&");
}

// ---- element handlers ----

namespace {

enum class Shape { text, none, registered, list };

// What an element's runtype attribute makes of a new variant.
Shape shapeOf(const CZxStringA& runtype) {
    if (runtype.IsEmpty()) return Shape::text;
    const CZxVariantRunType named(runtype);
    if (named == CZxVariantRunType::GetUnknown()) return Shape::none;
    if (CZxVariant::GetRunTypeIndex(named, false) != -1) return Shape::registered;
    return Shape::list;
}

// Gives v (without value) the value of the shape; its permission is kept.
void applyShape(CZxVariant& v, Shape shape, const CZxStringA& runtype) {
    const bool permitted = v.EnableTypeChange(true);
    switch (shape) {
        case Shape::text:
            v.SetRunType(CZxVariantDataCZxStringW::GetClassRunType());
            break;
        case Shape::none:
            break;
        case Shape::registered:
            v.SetRunType(CZxVariantRunType(runtype));
            break;
        case Shape::list:
            v.SetRunType(CZxVariantDataCZxListVariant::GetOrigRunType());
            break;
    }
    v.EnableTypeChange(permitted);
}

// The levels v occupies (1 for a scalar or an empty list), counted no further
// than one past budget.
int levelsOf(const CZxVariant& v, int budget) {
    const int count = v.GetCount();
    if (count <= 0) return 1;
    if (budget <= 1) return 2;
    int deepest = 0;
    for (int i = 0; i < count && deepest < budget; ++i) {
        if (const CZxVariant* member = v.IndexPtr(i))
            deepest = std::max(deepest, levelsOf(*member, budget - 1));
    }
    return 1 + deepest;
}

void emptyTarget(CZxVariant& target) {
    const bool permitted = target.EnableTypeChange(true);
    target.MakeNull();
    target.EnableTypeChange(permitted);
}

void startRoot(SZxXMLParseState& state, const wchar_t* name, const wchar_t** attributes) {
    if (tov_wcsicmp(name, L"variant") != 0) {
        state.status = CZxXMLAPI::kStatusWrongRoot;
    } else {
        for (const wchar_t** a = attributes; a && a[0] && a[1]; a += 2) {
            if (tov_wcsicmp(a[0], L"version") == 0 && tov_wcsicmp(a[1], L"1.0") == 0) {
                state.depth = 0;
                return;
            }
        }
        state.status = CZxXMLAPI::kStatusNoVersion;
    }
    emptyTarget(*state.target);
}

}  // namespace

void CZxXMLAPI::StartElement(void* userData, const wchar_t* name, const wchar_t** attributes) {
    auto* state = static_cast<SZxXMLParseState*>(userData);
    if (!state || state->status != kStatusLoading || !state->target) return;
    if (!name) name = L"";
    if (state->depth < 0) {
        startRoot(*state, name, attributes);
        return;
    }
    if (state->depth >= kMaxDepth) {
        state->status = kStatusTooDeep;
        return;
    }
    if (state->depth > 0 && state->stack.empty()) {  // not a state these handlers made
        state->status = kStatusAborted;
        return;
    }

    const wchar_t* runtypeText = L"";
    const wchar_t* valueText = nullptr;
    for (const wchar_t** a = attributes; a && a[0] && a[1]; a += 2) {
        if (tov_wcsicmp(a[0], L"runtype") == 0) {
            runtypeText = a[1];
        } else if (tov_wcsicmp(a[0], L"value") == 0) {
            valueText = a[1];
        }
    }
    const CZxStringA runtype(runtypeText, 0);
    const Shape shape = shapeOf(runtype);

    CZxVariant* element = nullptr;
    std::unique_ptr<CZxVariant> detached;
    if (state->depth == 0) {
        // The item element is the target itself.
        element = state->target;
        state->savedTypeChange = element->EnableTypeChange(true);
        state->typeChangeSaved = true;
        element->MakeNull();
        applyShape(*element, shape, runtype);
        element->SetName(name);
    } else {
        const SZxXMLParseState::Entry& parent = state->stack.back();
        CZxVariant& owner = *parent.variant;
        if (owner.GetRunType() == CZxVariantDataCZxListVariant::GetOrigRunType()) {
            // A plain list: members it held when it opened are reused by name,
            // everything else is appended in document order.
            if (parent.count != 0) element = owner.SearchFixedOneLevel(name);
            if (!element) {
                CZxVariant blank;
                blank.SetName(name);
                CZxVariant& added = owner.Append(blank);
                if (&added != &undefVariant()) {
                    applyShape(added, shape, runtype);
                    element = &added;
                }
            }
        } else {
            // A record (or a value): only the members it has are written; a
            // foreign element is read aside and dropped at its end.
            element = owner.SearchFixedOneLevel(name);
        }
        if (!element) {
            detached = std::make_unique<CZxVariant>();
            detached->SetName(name);
            applyShape(*detached, shape, runtype);
            element = detached.get();
        }
    }

    // A record brings its nested defaults along: the tree below the element
    // must fit under the cap as well as the element itself.
    const int level = state->depth + 1;
    if (shape == Shape::registered && element->GetCount() > 0 &&
        level - 1 + levelsOf(*element, kMaxDepth - level + 1) > kMaxDepth) {
        state->status = kStatusTooDeep;
        return;
    }

    if (valueText) {
        if (element->GetRunType() == CZxVariantDataCZxStringW::GetClassRunType()) {
            CZxStringW text(valueText, 0);
            RevalidateXML_AttValue(text);
            element->Read(text);
        } else {
            element->Read(valueText);
        }
    }
    const int count = detached ? -2 : element->GetCount();
    state->stack.push_back(SZxXMLParseState::Entry{element, count, std::move(detached)});
    ++state->depth;
}

void CZxXMLAPI::EndElement(void* userData, const wchar_t* /*name*/) {
    auto* state = static_cast<SZxXMLParseState*>(userData);
    if (!state || state->status != kStatusLoading) return;
    const int was = state->depth--;
    if (was >= 2) {
        if (!state->stack.empty()) state->stack.pop_back();  // frees a detached variant
    } else if (was == 1 && !state->stack.empty()) {
        // Only the first item under the root is read; later elements are ignored.
        state->target->EnableTypeChange(state->savedTypeChange);
        state->typeChangeSaved = false;
        state->status = kStatusDone;
    }
}

}  // namespace TovLegacy
