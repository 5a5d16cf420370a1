#pragma once
// CZxXMLAPI: the element handlers of the XML form of variants and the escapes of
// attribute values.
//
// The handlers receive wide text (the loader converts what the parser delivers)
// and a SZxXMLParseState. The root element must be "variant" with version "1.0"
// (both without regard to case); only its first item element is read. An item
// whose runtype names a registered record becomes that record with its
// registered defaults, and the document overwrites only the members it names;
// an element naming a member the record lacks is read into a detached variant
// and dropped. Nesting is capped at kMaxDepth levels, so every tree a load
// builds can be destroyed, written and walked recursively without running out
// of stack.

#include <memory>
#include <vector>

#include "tov/core/Export.h"
#include "tov/legacy/CZxString.h"
#include "tov/legacy/CZxVariant.h"

namespace TovLegacy {

// The state of one load, handed to both handlers.
struct TOV_EXPORT SZxXMLParseState {
    struct Entry {
        CZxVariant* variant;
        int count;                             // GetCount() at opening; -2 for a detached variant
        std::unique_ptr<CZxVariant> detached;  // owns a detached variant
    };
    std::vector<Entry> stack;
    CZxVariant* target = nullptr;
    int depth = -1;  // -1 before the root, 0 inside it, 1 inside the item, ...
    int status = 0;  // one of CZxXMLAPI's status values
    bool savedTypeChange = false;
    bool typeChangeSaved = false;  // savedTypeChange is still to be put back
};

class TOV_EXPORT CZxXMLAPI {
public:
    // Status values of a parse state: 0 while loading, negative for a failure,
    // kStatusDone once the item element is complete.
    static constexpr int kStatusLoading = 0;
    static constexpr int kStatusWrongRoot = -100;
    static constexpr int kStatusNoVersion = -101;
    static constexpr int kStatusTooDeep = -102;
    static constexpr int kStatusAborted = -103;  // a handler failed (out of memory)
    static constexpr int kStatusDone = 100;
    // Levels of a variant tree, the item itself being level 1: no load builds a
    // deeper tree (nested record defaults included), no save writes one.
    static constexpr int kMaxDepth = 256;

    // state is a SZxXMLParseState; attributes is a null-terminated array of
    // name, value pairs.
    static void StartElement(void* state, const wchar_t* name, const wchar_t** attributes);
    static void EndElement(void* state, const wchar_t* name);

    // Escapes a value text in place for an attribute value: LF, CR, '"', '<' and
    // any '&' that does not start a well-formed character reference become
    // character references; other characters below 32 (TAB excepted) become
    // U+F0000 plus their code. TAB is written raw, so a load reads it as a space.
    static void ValidateXML_AttValue(CZxStringW& text);
    // Undoes it on a value text after the parser has resolved the references:
    // U+F0000 + c back to c, and, when the text holds '&', the escapes' own
    // reference texts once more (a stored text holding them literally reads
    // back unescaped, as stored files expect).
    static void RevalidateXML_AttValue(CZxStringW& text);
};

}  // namespace TovLegacy
