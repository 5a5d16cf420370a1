#include "tov/legacy/CZxVariantData.h"

#include <cfloat>
#include <cmath>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "tov/legacy/Base64Coder.h"
#include "tov/legacy/CZxVariant.h"
#include "tov/legacy/detail/CZxNumberText.h"
#include "tov/legacy/detail/CZxVariantPrivate.h"
#include "tov/legacy/detail/ProcessMutexes.h"

namespace TovLegacy {

namespace {

void setText(CZxStringW& text, const std::string& ascii) {
    text = CZxStringW(ascii.c_str(), 0);
}

// The integer text forms read like the C library's scanf conversions ("%d",
// "%u", "%lld", "%llu": leading blanks, a sign, decimal digits) but with a
// defined result for numbers beyond the range: the 64-bit parsers saturate and
// the 32-bit kinds keep the low 32 bits. Text without a number changes nothing.
template <class T>
void scanInteger(const wchar_t* text, T& value) {
    const wchar_t* end = nullptr;
    if constexpr (std::is_signed_v<T>) {
        const long long parsed = detail::TextToInt64(text, &end);
        if (end != text) value = static_cast<T>(parsed);
    } else {
        const unsigned long long parsed = detail::TextToUInt64(text, &end);
        if (end != text) value = static_cast<T>(parsed);
    }
}

bool writeValue(const int& v, CZxStringW& text) {
    return setText(text, detail::NumberText("%d", v)), true;
}
bool writeValue(const unsigned int& v, CZxStringW& text) {
    return setText(text, detail::NumberText("%u", v)), true;
}
bool writeValue(const long long& v, CZxStringW& text) {
    return setText(text, detail::NumberText("%lld", v)), true;
}
bool writeValue(const unsigned long long& v, CZxStringW& text) {
    return setText(text, detail::NumberText("%llu", v)), true;
}
bool writeValue(const double& v, CZxStringW& text) {
    return setText(text, detail::NumberText("%.15f", v)), true;
}
bool writeValue(const bool& v, CZxStringW& text) {
    return setText(text, v ? "true" : "false"), true;
}
bool writeValue(void* const& v, CZxStringW& text) {
    return setText(text, detail::NumberText("%p", v)), true;
}
bool writeValue(const CZxStringW& v, CZxStringW& text) {
    return text = v, true;
}
bool writeValue(const CZxByteArray& v, CZxStringW& text) {
    if (v.GetSize() == 0) return false;
    Base64Coder coder;
    coder.Encode(static_cast<const unsigned char*>(v.GetData()), v.GetSize());
    text = CZxStringW(reinterpret_cast<const char*>(coder.EncodedBuffer(nullptr)), 0);
    return true;
}

void readValue(int& v, const wchar_t* text) {
    scanInteger(text, v);
}
void readValue(unsigned int& v, const wchar_t* text) {
    scanInteger(text, v);
}
void readValue(long long& v, const wchar_t* text) {
    scanInteger(text, v);
}
void readValue(unsigned long long& v, const wchar_t* text) {
    scanInteger(text, v);
}
void readValue(double& v, const wchar_t* text) {
    v = detail::TextToDouble(text);  // atof, without its undefined overflow
}
void readValue(bool& v, const wchar_t* text) {
    v = std::wcscmp(text, L"true") == 0;
}
void readValue(void*& v, const wchar_t* text) {
    void* parsed = nullptr;
    if (detail::ScanNumberText(text, L"%p", &parsed)) v = parsed;
}
void readValue(CZxStringW& v, const wchar_t* text) {
    v = CZxStringW(text, 0);
}
void readValue(CZxByteArray& v, const wchar_t* text) {
    Base64Coder coder;
    coder.DecodeW(text);
    size_t count = 0;
    const unsigned char* bytes = coder.DecodedBuffer(&count);
    v.SetData(bytes, count, CZxByteArray::eZxByteArrayModeOpReplace,
              CZxByteArray::eZxByteArrayModeAllocExact);
}

template <class T>
bool sameValue(const T& a, const T& b) {
    return a == b;
}
bool sameValue(const double& a, const double& b) {
    return AlmostEqual(a, b, 3);
}

}  // namespace

bool AlmostEqual(double a, double b, int factor) {
    if (std::isnan(a) || std::isnan(b)) return false;
    const double scale = std::fmax(DBL_MIN, DBL_EPSILON * std::fmax(std::fabs(a), std::fabs(b)));
    return std::fabs(a - b) < factor * scale;
}

// ---- base ----

CZxVariantData::~CZxVariantData() = default;

int CZxVariantData::SetRunType(const CZxVariantRunType& runtype) {
    if (runtype != GetRunType())
        VariantDetail::Report("Error: CZxVariantData::SetRunType(), can't set runtype!");
    return -9;
}

bool CZxVariantData::IsArray() const {
    return false;
}

CZxVariantData* CZxVariantData::Copy(const CZxVariantData* source) {
    if (!source) return nullptr;
    std::unique_ptr<CZxVariantData> copy(source->Clone());
    if (copy) source->GetValueCopy(*copy);
    return copy.release();
}

// ---- the nine non-list kinds ----

template <class Kind>
bool CZxVariantDataOf<Kind>::Write(CZxStringW& text) const {
    return writeValue(m_value, text);
}

template <class Kind>
bool CZxVariantDataOf<Kind>::Read(const CZxStringW& text) {
    return Read(text.GetString());
}

template <class Kind>
bool CZxVariantDataOf<Kind>::Read(const wchar_t* text) {
    readValue(m_value, text ? text : L"");
    return true;
}

template <class Kind>
bool CZxVariantDataOf<Kind>::Eq(const CZxVariantData& other) const {
    if (other.GetRunType() != GetClassRunType()) return false;
    const auto* same = dynamic_cast<const CZxVariantDataOf*>(&other);
    return same && sameValue(m_value, same->m_value);
}

template <class Kind>
void CZxVariantDataOf<Kind>::GetValueCopy(CZxVariantData& target) const {
    // The kind check guards against a list that was relabelled with this
    // kind's name: equal names alone do not make the layouts equal.
    auto* same = dynamic_cast<CZxVariantDataOf*>(&target);
    if (!same || target.GetRunType() != GetClassRunType()) {
        VariantDetail::Report(Kind::copyMessage);
        return;
    }
    if (same != this) same->m_value = m_value;
}

template <class Kind>
CZxVariantData* CZxVariantDataOf<Kind>::Clone() const {
    return new CZxVariantDataOf();
}

template <class Kind>
const CZxVariantRunType& CZxVariantDataOf<Kind>::GetClassRunType() {
    static const CZxVariantRunType runtype(Kind::runTypeName);
    [[maybe_unused]] static const bool kept = detail::ForkSafeStrings::keep(runtype.GetName());
    return runtype;
}

template class CZxVariantDataOf<SZxKindZx_int32>;
template class CZxVariantDataOf<SZxKindZx_uint32>;
template class CZxVariantDataOf<SZxKindZx_int64>;
template class CZxVariantDataOf<SZxKindZx_uint64>;
template class CZxVariantDataOf<SZxKindDouble>;
template class CZxVariantDataOf<SZxKindBool>;
template class CZxVariantDataOf<SZxKindVoidPtr>;
template class CZxVariantDataOf<SZxKindCZxStringW>;
template class CZxVariantDataOf<SZxKindCZxByteArray>;

// ---- the list kind ----

CZxVariantDataCZxListVariant::CZxVariantDataCZxListVariant() : m_runType(GetOrigRunType()) {}

CZxVariantDataCZxListVariant::CZxVariantDataCZxListVariant(const CZxListVariant& list)
    : m_list(list), m_runType(GetOrigRunType()) {}

bool CZxVariantDataCZxListVariant::Write(CZxStringW& text) const {
    text = static_cast<CZxStringW>(m_list);
    return true;
}

bool CZxVariantDataCZxListVariant::Read(const CZxStringW&) {
    return false;
}
bool CZxVariantDataCZxListVariant::Read(const wchar_t*) {
    return false;
}

bool CZxVariantDataCZxListVariant::Eq(const CZxVariantData& other) const {
    if (other.GetRunType() != m_runType) return false;
    const auto* list = dynamic_cast<const CZxVariantDataCZxListVariant*>(&other);
    return list && m_list == list->m_list;
}

void CZxVariantDataCZxListVariant::GetValueCopy(CZxVariantData& target) const {
    auto* list = dynamic_cast<CZxVariantDataCZxListVariant*>(&target);
    if (!list || target.GetRunType() != m_runType) {
        VariantDetail::Report(
            "Error: CZxVariantDataCZxListVariant::GetValueCopy, can't get to this type of data!");
        return;
    }
    if (list != this) list->m_list.SetValue(m_list);
}

CZxVariantData* CZxVariantDataCZxListVariant::Clone() const {
    auto clone = std::make_unique<CZxVariantDataCZxListVariant>();
    // The registry's sample is read under the list mutex (see CZxVariant's runtype constructor).
    std::lock_guard<std::recursive_mutex> lock(CZxListVariant::recursiveMutex());
    if (m_runType == GetOrigRunType()) return clone.release();
    const CZxVariantData* sample = CZxVariant::GetRunTypeSample(m_runType).GetData();
    if (const auto* record = dynamic_cast<const CZxVariantDataCZxListVariant*>(sample)) {
        clone->m_list.SetValue(record->m_list);
    }
    // An unregistered record keeps its label on an empty list, so the
    // GetValueCopy that follows every Clone still carries the members over.
    clone->m_runType = m_runType;
    return clone.release();
}

int CZxVariantDataCZxListVariant::SetRunType(const CZxVariantRunType& runtype) {
    m_runType = runtype;
    return 0;
}

const CZxVariantRunType& CZxVariantDataCZxListVariant::GetOrigRunType() {
    static const CZxVariantRunType runtype("CZxListVariant");
    [[maybe_unused]] static const bool kept = detail::ForkSafeStrings::keep(runtype.GetName());
    return runtype;
}

}  // namespace TovLegacy
