// Variant trees in lite-variant form: a whole variant written as one item (a
// list as a level), and one item read back into a variant.
//
// A record keeps its runtype in a text member "__m_runType", written as the
// first child of its level; reading a level turns it back into that record.

#include <cstring>
#include <string>

#include "tov/legacy/CZxLiteVariantR.h"
#include "tov/legacy/CZxLiteVariantW.h"
#include "tov/legacy/CZxVariant.h"
#include "tov/legacy/detail/CZxLiteVariantWalk.h"

namespace TovLegacy {

using namespace LiteVariantEncoding;
using LiteVariantWalk::kMaxDepth;

namespace {

constexpr const wchar_t* kRunTypeMember = L"__m_runType";

// ---- writing ----

// Whether v nests no more than levels lists (a variant without value counts as
// a level: it may be written as an empty one). The walk stops at the cap, so
// checking a deep tree costs no more stack than writing an allowed one.
bool nestsWithin(const CZxVariant& v, int levels) {
    if (v.GetData() == nullptr) return levels > 0;
    const int count = v.GetCount();
    if (count < 0) return true;
    if (levels <= 0) return false;
    for (int i = 0; i < count; ++i) {
        const CZxVariant* member = v.IndexPtr(i);
        if (member && !nestsWithin(*member, levels - 1)) return false;
    }
    return true;
}

template <class Kind>
const typename CZxVariantDataOf<Kind>::Value* valueOf(const CZxVariantData* data) {
    const auto* kind = dynamic_cast<const CZxVariantDataOf<Kind>*>(data);
    return kind ? &kind->Get() : nullptr;
}

int writeVariant(CZxLiteVariantW& writer, const CZxVariant& v, const wchar_t* name) {
    if (v.GetCount() >= 0) {
        // A level that cannot be opened (a second top-level item) would spill
        // its members onto the top level: refuse before anything is written.
        if (writer.LevelBegin(name) != 0) return -9;
        int result = 0;
        const CZxVariantRunType& runtype = v.GetRunType();
        if (runtype != CZxVariantDataCZxListVariant::GetOrigRunType()) {
            const CZxStringW text(runtype.GetName().GetString(), 0);
            result = writer.Set(text.GetString(), kRunTypeMember);
        }
        const int count = v.GetCount();
        for (int i = 0; i < count && result == 0; ++i) {
            const CZxVariant* member = v.IndexPtr(i);
            const CZxVariant& m = member ? *member : undefVariant();
            const CZxStringW memberName(m.GetName());
            result = writeVariant(writer, m, memberName.GetString());
        }
        const int closed = writer.LevelEnd();
        return result != 0 ? result : closed;
    }

    const CZxVariantData* data = v.GetData();
    if (data == nullptr) {
        // No value: an empty level, and only under a name.
        if (name == nullptr || name[0] == L'\0') return 0;
        if (writer.LevelBegin(name) != 0) return -9;
        return writer.LevelEnd();
    }
    if (const auto* b = valueOf<SZxKindBool>(data)) return writer.Set(*b, name);
    if (const auto* i = valueOf<SZxKindZx_int32>(data)) return writer.Set(*i, name);
    if (const auto* u = valueOf<SZxKindZx_uint32>(data)) return writer.Set(*u, name);
    if (const auto* l = valueOf<SZxKindZx_int64>(data)) return writer.Set(*l, name);
    if (const auto* ul = valueOf<SZxKindZx_uint64>(data)) return writer.Set(*ul, name);
    if (const auto* d = valueOf<SZxKindDouble>(data)) return writer.Set(*d, name);
    if (const auto* p = valueOf<SZxKindVoidPtr>(data)) return writer.Set(*p, name);
    if (const auto* bytes = valueOf<SZxKindCZxByteArray>(data)) return writer.Set(*bytes, name);
    if (valueOf<SZxKindCZxStringW>(data)) {
        CZxStringW text;
        data->Write(text);
        return writer.Set(text.GetString(), name);
    }
    return 0;
}

// ---- reading ----

// Restores a variant's type-change permission however the read ends.
class PermissionScope {
public:
    explicit PermissionScope(CZxVariant& v) : m_v(v), m_saved(v.EnableTypeChange(true)) {}
    ~PermissionScope() { m_v.EnableTypeChange(m_saved); }
    PermissionScope(const PermissionScope&) = delete;
    PermissionScope& operator=(const PermissionScope&) = delete;

private:
    CZxVariant& m_v;
    bool m_saved;
};

// The value only: v keeps its name. Through a variant of the kind, so a
// stored double (NaN included) is copied as it is.
template <class T>
void assignValue(CZxVariant& v, const T& value) {
    v = CZxVariant(value, CZxStringW());
}

template <class T>
T loadValue(const unsigned char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

int readVariant(CZxLiteVariantR& reader, CZxVariant& v, int depth);

// The reader is on a level item that parsed; v has no value yet.
void readLevel(CZxLiteVariantR& reader, CZxVariant& v, int depth) {
    if (reader.CurrentLevelBegin(nullptr) != 0) return;
    LiteVariantWalk::LevelScope level(reader);
    CZxStringW runtype;
    if (reader.IsNextValue() && reader.GetCurrentType() == kText &&
        LiteVariantWalk::CurrentName<256>(reader) == kRunTypeMember) {
        reader.GetCurrentValueCZxStringW(runtype, L"");
        reader.NextValue();
    }
    // Every child becomes a member in writing order; the attempt past the last
    // child appends a member and removes it again.
    for (;;) {
        CZxVariant& member = v.Append(CZxVariant());
        if (&member == &undefVariant()) break;
        if (readVariant(reader, member, depth + 1) != 0) {
            v.Delete(static_cast<unsigned int>(v.GetCount() - 1));
        }
        if (reader.NextValue() != 0) break;
    }
    if (!runtype.IsEmpty()) {
        v.EnableTypeChange(true);
        v.SetRunTypeCompatible(CZxVariantRunType(CZxStringA(runtype.GetString(), 0)));
    }
}

int readVariant(CZxLiteVariantR& reader, CZxVariant& v, int depth) {
    if (&v == &undefVariant()) return -9;  // the shared missing member stays empty
    if (!reader.IsNextValue()) return -9;  // inflates first; tests the end of the level
    const auto* data = static_cast<const unsigned char*>(reader.GetData());
    const size_t pos = reader.GetCurrentOffset();
    if (data[pos] == kLevelOld) reader.ConvertLV31toLV32();

    // Everything that can fail is checked before v changes.
    Item item;
    if (!ParseHeader(data, LiteVariantAccess::ItemLimit(reader, pos), pos, item)) return -9;
    const bool known = item.type >= kBool && item.type <= kLevel;
    if (item.type == kLevelOld) return -9;  // outside the tree at offset 0, or malformed
    if (known && !LiteVariantWalk::CurrentItem(reader, item)) return -9;
    if (item.type == kLevel && depth >= kMaxDepth) return -9;

    PermissionScope permission(v);
    v.MakeNull();
    CZxStringW name;
    name = LiteVariantWalk::CurrentName<256>(reader);
    v.SetName(name);  // made valid: "no_name" for a nameless item

    const unsigned char* value = data + item.value;
    switch (item.type) {
        case kBool:
            assignValue(v, value[0] != 0);
            break;
        case kInt32:
            assignValue(v, loadValue<int>(value));
            break;
        case kUInt32:
            assignValue(v, loadValue<unsigned int>(value));
            break;
        case kInt64:
            assignValue(v, loadValue<long long>(value));
            break;
        case kUInt64:
            assignValue(v, loadValue<unsigned long long>(value));
            break;
        case kDouble:
            assignValue(v, loadValue<double>(value));
            break;
        case kPointer:
            assignValue(v, loadValue<void*>(value));
            break;
        case kText: {
            CZxStringW text;
            reader.GetCurrentValueCZxStringW(text, L"");
            v = text;
            break;
        }
        case kBytes: {
            CZxByteArray bytes;
            if (item.payload != 0) bytes.SetData(value + 8, static_cast<size_t>(item.payload));
            v = bytes;
            break;
        }
        case kLevel:
            readLevel(reader, v, depth);
            break;
        default:
            break;  // an unknown type byte: a variant without value
    }
    return 0;
}

}  // namespace

int CZxLiteVariantW::Set(const CZxVariant& v, const wchar_t* name) {
    const CZxStringW ownName(v.GetName());
    if (name == nullptr) name = ownName.GetString();
    if (!nestsWithin(v, kMaxDepth)) return -9;
    return writeVariant(*this, v, name);
}

int CZxLiteVariantR::GetCurrentValue(CZxVariant& v) {
    return readVariant(*this, v, 0);
}

int CZxLiteVariantR::Get(const wchar_t* name, CZxVariant& v) {
    unsigned long long offset = 0;
    const int found = Find(name, offset);
    if (found != 0) return found;
    SetCurrentOffset(static_cast<size_t>(offset));
    return GetCurrentValue(v);
}

}  // namespace TovLegacy
