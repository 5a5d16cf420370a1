// Text dumps for inspection: a variant tree as indented XML-like lines, and a
// lite variant's XML form printed to standard output. Nothing is escaped and
// the printed text is never used as a format.

#include <string>

#include "tov/legacy/CZxLiteVariantR.h"
#include "tov/legacy/CZxString.h"
#include "tov/legacy/CZxVariant.h"
#include "tov/legacy/LegacyMessage.h"

namespace TovLegacy {

namespace {

constexpr const wchar_t* kHeader = L"<variant version=\"1.0\">\r\n";
constexpr const wchar_t* kFooter = L"</variant>\r\n";

// Copies by explicit length, so the copy does not depend on a terminating NUL.
void append(std::wstring& out, const CZxStringW& text) {
    out.append(text.GetString(), text.GetLength());
}

// Start of a line: the indent, '<' and the name, then the runtype attribute.
std::wstring lineStart(const CZxVariant& v, int indent) {
    std::wstring line(static_cast<size_t>(indent), L' ');
    line += L'<';
    append(line, v.GetName());
    line += L" runtype=\"";
    append(line, CZxStringW(v.GetRunType().GetName().GetString(), 0));
    line += L'"';
    return line;
}

}  // namespace

CZxStringW& CZxVariant::Trace(CZxStringW& out, const CZxVariant& v) {
    TraceLow(&out, v, false, -1);
    return out;
}

void CZxVariant::Trace(const CZxVariant& v) {
    TraceLow(nullptr, v, true, -1);
}

// Works in two stages. A negative indent marks the outermost call, which adds header and footer
// and calls itself once with indent 0; each deeper list level then adds one space. The two outputs
// are independent: print sends lines out as they arise, while a non-null out receives the text of
// the whole subtree at the end.
void CZxVariant::TraceLow(CZxStringW* out, const CZxVariant& v, bool print, int indent) {
    if (indent < 0) {
        if (print) PrintLegacyMessage(kHeader);
        CZxStringW dump;
        TraceLow(out ? &dump : nullptr, v, print, 0);
        if (print) PrintLegacyMessage(kFooter);
        if (out) {
            std::wstring text(kHeader);
            append(text, dump);
            text += kFooter;
            *out = text;
        }
        return;
    }

    // A negative count means v is no list, so it becomes a single self-closed line. An empty list
    // has count 0 and still gets an opening and a closing line.
    if (v.GetCount() < 0) {
        CZxStringW value;
        v.Write(value);  // empty without value
        std::wstring line = lineStart(v, indent);
        line += L" value=\"";
        append(line, value);
        line += L"\"/>\r\n";
        if (print) PrintLegacyMessage(line.c_str());
        if (out) *out = line;
        return;
    }

    std::wstring text = lineStart(v, indent);
    text += L">\r\n";
    // Printed before the members are visited, so the printed lines come in the same order as the
    // collected text.
    if (print) PrintLegacyMessage(text.c_str());
    const int count = v.GetCount();
    for (int i = 0; i < count; ++i) {
        const CZxVariant* member = v.IndexPtr(i);
        CZxStringW lines;
        // A null member is dumped as undefVariant(), so each index still yields output. Without
        // out, lines stays empty and only the printing matters.
        TraceLow(out ? &lines : nullptr, member ? *member : undefVariant(), print, indent + 1);
        append(text, lines);
    }
    std::wstring end(static_cast<size_t>(indent), L' ');
    end += L"</";
    append(end, v.GetName());
    end += L">\r\n";
    if (out) *out = text + end;
    if (print) PrintLegacyMessage(end.c_str());
}

// Fills local variants of several kinds, among them a text, a number, an empty list and a list of
// three; nothing is returned or printed.
void CZxVariant::DebugVisualizersTest() {
    const CZxVariant text(L"text for the visualizer", L"MyString");
    const CZxVariant other(L"another text", L"no_name");
    const CZxVariant number(42, L"MyInt32");
    const CZxVariant emptyList(CZxListVariant(), L"MyEmptyList");
    CZxVariant list(CZxListVariant(), L"MyList");
    list.Append(text);
    list.Append(number);
    list.Append(other);
}

// Whatever text the conversion left is printed even when its result is nonzero, and that result is
// passed on to the caller.
int CZxLiteVariantR::Trace() {
    CZxStringW text;
    const int result = LiteVariantToXML(text);
    // In pieces that each end with '>', printed as plain text.
    const std::wstring all(text.GetString(), text.GetLength());
    size_t start = 0;
    while (start < all.size()) {
        // For "<a>x</a>" the pieces are "<a>" and "x</a>". A tail without '>' becomes the last
        // piece, and end is greater than start in either case, so the loop finishes.
        const size_t close = all.find(L'>', start);
        const size_t end = close == std::wstring::npos ? all.size() : close + 1;
        PrintLegacyMessage(all.substr(start, end - start).c_str());
        start = end;
    }
    return result;
}

}  // namespace TovLegacy
