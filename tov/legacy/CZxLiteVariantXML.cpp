// The XML form of lite variants: item elements shaped like those of the XML
// form of variants, without declaration, root element or escaping, and a
// scanner of that fixed layout that reads them back.
//
// The scanner is no XML parser: it accepts what LiteVariantToXML writes. A
// value holding a double quote therefore ends its element early; names and
// values are taken as they stand.

#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>

#include "tov/legacy/Base64Coder.h"
#include "tov/legacy/CZxLiteVariantR.h"
#include "tov/legacy/CZxLiteVariantW.h"
#include "tov/legacy/CZxString.h"
#include "tov/legacy/detail/CZxLiteVariantWalk.h"
#include "tov/legacy/detail/CZxNumberText.h"

namespace TovLegacy {

using namespace LiteVariantEncoding;
using LiteVariantWalk::kMaxDepth;

namespace {

constexpr const wchar_t* kRunTypeMember = L"__m_runType";
constexpr const wchar_t* kListRunType = L"CZxListVariant";
constexpr const wchar_t* kNoName = L"no_name";

void appendAscii(std::wstring& out, const char* text) {
    for (const char* p = text; *p; ++p) out += static_cast<wchar_t>(static_cast<unsigned char>(*p));
}

// One number as the variant kinds write it.
template <class T>
void appendFormatted(std::wstring& out, const char* format, T value) {
    appendAscii(out, detail::NumberText(format, value).c_str());
}

template <class T>
T loadValue(const unsigned char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Runtype and value text of an item that is no level.
void describeValue(CZxLiteVariantR& reader, const unsigned char* data, const Item& item,
                   std::wstring& runtype, std::wstring& value) {
    const unsigned char* p = data + item.value;
    switch (item.type) {
        case kBool:
            runtype = L"bool";
            value = p[0] != 0 ? L"true" : L"false";
            break;
        case kInt32:
            runtype = L"zx_int32";
            appendFormatted(value, "%d", loadValue<int>(p));
            break;
        case kUInt32:
            runtype = L"zx_uint32";
            appendFormatted(value, "%u", loadValue<unsigned int>(p));
            break;
        case kInt64:
            runtype = L"zx_int64";
            appendFormatted(value, "%lld", loadValue<long long>(p));
            break;
        case kUInt64:
            runtype = L"zx_uint64";
            appendFormatted(value, "%llu", loadValue<unsigned long long>(p));
            break;
        case kDouble:
            runtype = L"double";
            appendFormatted(value, "%.15f", loadValue<double>(p));
            break;
        case kPointer:
            runtype = L"voidPtr";
            appendFormatted(value, "%p", loadValue<void*>(p));
            break;
        case kText: {
            runtype = L"CZxStringW";
            CZxStringW text;
            reader.GetCurrentValueCZxStringW(text, L"");
            value.assign(text.GetString(), text.GetLength());
            break;
        }
        case kBytes:
            runtype = L"CZxByteArray";
            if (item.payload != 0) {
                Base64Coder coder;
                coder.Encode(p + 8, static_cast<size_t>(item.payload));
                appendAscii(value, coder.EncodedBuffer(nullptr));
            }
            break;
        default:
            break;  // an unknown type: empty runtype and value
    }
}

// The items from the cursor to the end of the entered level (the buffer at
// the root). -9 only for levels nested deeper than the cap.
int itemsToXml(CZxLiteVariantR& reader, std::wstring& out, int depth) {
    while (reader.IsNextValue()) {  // inflates first; stops at the level end
        const auto* data = static_cast<const unsigned char*>(reader.GetData());
        const size_t pos = reader.GetCurrentOffset();
        if (data[pos] == kLevelOld) reader.ConvertLV31toLV32();
        Item item;
        const unsigned char type = data[pos];
        if (type == kLevelOld) break;  // outside the tree at offset 0, or malformed
        if (type >= kBool && type <= kLevel) {
            if (!LiteVariantWalk::CurrentItem(reader, item)) break;  // truncated or out of bounds
        } else if (!ParseHeader(data, LiteVariantAccess::ItemLimit(reader, pos), pos, item)) {
            break;
        }
        const std::wstring stored = LiteVariantWalk::CurrentName<256>(reader);
        const std::wstring& name = stored.empty() ? std::wstring(kNoName) : stored;

        if (item.type == kLevel) {
            if (depth >= kMaxDepth) return -9;
            if (reader.CurrentLevelBegin(nullptr) != 0) break;
            std::wstring runtype = kListRunType;
            {
                LiteVariantWalk::LevelScope level(reader);
                if (reader.IsNextValue() && reader.GetCurrentType() == kText &&
                    LiteVariantWalk::CurrentName<256>(reader) == kRunTypeMember) {
                    CZxStringW text;
                    reader.GetCurrentValueCZxStringW(text, kListRunType);
                    runtype.assign(text.GetString(), text.GetLength());
                }
                out += L'<';
                out += name;
                out += L" runtype=\"";
                out += runtype;
                out += L"\">";
                if (itemsToXml(reader, out, depth + 1) != 0) return -9;
            }
            out += L"</";
            out += name;
            out += L'>';
        } else if (stored != kRunTypeMember) {
            std::wstring runtype;
            std::wstring value;
            describeValue(reader, data, item, runtype, value);
            out += L'<';
            out += name;
            out += L" runtype=\"";
            out += runtype;
            out += L"\" value=\"";
            out += value;
            out += L"\"/>";
        }
        if (reader.NextValue() != 0) break;
    }
    return 0;
}

// ---- reading the text back ----

template <class T>
int writeScanned(CZxLiteVariantW& writer, unsigned char type, const wchar_t* name, const std::wstring& value,
                 const wchar_t* format) {
    T number{};
    if (!detail::ScanNumberText(value.c_str(), format, &number)) number = T{};
    return writer.Write(type, name, &number, sizeof number);
}

void writeElement(CZxLiteVariantW& writer, const std::wstring& tag, const std::wstring& runtype,
                  const std::wstring& value, std::wstring& pending) {
    const wchar_t* name = tag.c_str();
    if (runtype == kListRunType) {
        writer.LevelBegin(name);
        if (!pending.empty()) {
            writer.Set(pending.c_str(), kRunTypeMember);
            pending.clear();
        }
    } else if (runtype == L"bool") {
        const unsigned char byte = value == L"true" ? 1 : 0;
        writer.Write(kBool, name, &byte, 1);
    } else if (runtype == L"CZxByteArray") {
        if (value.empty()) {
            writer.Write(kBytes, name, nullptr, 0);
        } else {
            Base64Coder coder;
            coder.DecodeW(value.c_str());
            size_t count = 0;
            const unsigned char* bytes = coder.DecodedBuffer(&count);
            writer.Write(kBytes, name, bytes, count);
        }
    } else if (runtype == L"double") {
        writeScanned<double>(writer, kDouble, name, value, L"%lf");
    } else if (runtype == L"zx_int32") {
        writeScanned<int>(writer, kInt32, name, value, L"%d");
    } else if (runtype == L"zx_uint32") {
        writeScanned<unsigned int>(writer, kUInt32, name, value, L"%u");
    } else if (runtype == L"zx_int64") {
        writeScanned<long long>(writer, kInt64, name, value, L"%lld");
    } else if (runtype == L"zx_uint64") {
        writeScanned<unsigned long long>(writer, kUInt64, name, value, L"%llu");
    } else if (runtype == L"voidPtr") {
        writeScanned<void*>(writer, kPointer, name, value, L"%p");
    } else if (runtype == L"CZxStringW") {
        writer.Set(value.c_str(), name);
    }
}

// The scan over the text. Every skip and comparison first checks what is left,
// so a text cut anywhere ends the scan at its end.
class XmlScanner {
public:
    explicit XmlScanner(std::wstring_view text) : m_text(text) {}

    void run(CZxLiteVariantW& writer) {
        std::wstring pending;  // runtype of the next level, from a record's start tag
        while (skipPast(L'<')) {
            if (left() == 0) return;
            if (m_text[m_at] == L'/') {
                ++m_at;
                const size_t close = m_text.find(L'>', m_at);
                const std::wstring_view name = m_text.substr(
                    m_at, close == std::wstring_view::npos ? std::wstring_view::npos : close - m_at);
                if (name == L"variant") return;
                writer.LevelEnd();
                if (close == std::wstring_view::npos) return;
                m_at = close + 1;
                continue;
            }
            std::wstring tag;
            if (!takeUntil(L' ', tag)) return;
            if (left() < 5) return;
            if (m_text.compare(m_at, 5, L"runty") != 0) continue;  // no item: look for the next tag
            if (left() < 9) return;
            m_at += 9;  // runtype="
            std::wstring runtype;
            if (!takeUntil(L'"', runtype)) return;
            std::wstring value;
            if (runtype != kListRunType) {
                if (left() >= 4 && m_text.compare(m_at, 4, L" val") == 0) {
                    if (left() < 8) return;
                    m_at += 8;  // ' value="'
                    if (!takeUntil(L'"', value)) return;
                    while (left() > 0 && m_text[m_at] == L' ') ++m_at;
                    if (left() == 0 || m_text[m_at] != L'/') return;
                    ++m_at;
                } else {
                    pending = runtype;
                    runtype = kListRunType;
                }
            }
            if (left() == 0) return;
            if (m_text[m_at] != L'>') continue;  // dropped
            ++m_at;
            writeElement(writer, tag, runtype, value, pending);
        }
    }

private:
    size_t left() const { return m_text.size() - m_at; }

    bool skipPast(wchar_t c) {
        const size_t found = m_text.find(c, m_at);
        if (found == std::wstring_view::npos) return false;
        m_at = found + 1;
        return true;
    }

    // The characters up to the next c; the scan goes on behind it.
    bool takeUntil(wchar_t c, std::wstring& out) {
        const size_t found = m_text.find(c, m_at);
        if (found == std::wstring_view::npos) return false;
        out.assign(m_text.substr(m_at, found - m_at));
        m_at = found + 1;
        return true;
    }

    std::wstring_view m_text;
    size_t m_at = 0;
};

}  // namespace

int CZxLiteVariantR::LiteVariantToXML(CZxStringW& out) {
    std::wstring text;
    if (itemsToXml(*this, text, 0) != 0) return -9;
    out += text.c_str();
    return 0;
}

int CZxLiteVariantR::LiteVariantFromXML(CZxStringW& text) {
    CZxLiteVariantW writer;
    XmlScanner(std::wstring_view(text.GetString(), text.GetLength())).run(writer);
    writer.Finalize(*this, 0);
    return 0;
}

}  // namespace TovLegacy
