#pragma once
// CZxVariantData: the value side of a variant, one of ten kinds.
//
// Every kind is a direct subclass holding only its value. A kind's runtype is
// the static GetClassRunType() (the list kind: GetOrigRunType() for plain lists;
// a list value carries its own runtype, which names a record type when it is a
// record). A full copy of a value is always Clone() (a fresh default of the same
// kind) followed by GetValueCopy() into that clone.

#include "tov/core/Export.h"
#include "tov/legacy/CZxByteArray.h"
#include "tov/legacy/CZxListVariant.h"
#include "tov/legacy/CZxString.h"
#include "tov/legacy/CZxVariantRunType.h"

namespace TovLegacy {

// |a - b| < factor * max(DBL_MIN, DBL_EPSILON * max(|a|, |b|)); NaN is never equal.
TOV_EXPORT bool AlmostEqual(double a, double b, int factor);

class TOV_EXPORT CZxVariantData {
public:
    virtual ~CZxVariantData();
    virtual bool Write(CZxStringW& text) const = 0;
    virtual bool Read(const CZxStringW& text) = 0;
    virtual bool Read(const wchar_t* text) = 0;
    virtual bool Eq(const CZxVariantData& other) const = 0;
    // The address of the held value inside this object.
    virtual void* GetValueVoidPtr() = 0;
    // Copies this value into target, which must have the same runtype.
    virtual void GetValueCopy(CZxVariantData& target) const = 0;
    // A new value of the same kind holding the kind's default (owned by the caller).
    virtual CZxVariantData* Clone() const = 0;
    virtual const CZxVariantRunType& GetRunType() const = 0;
    // Only lists can be relabelled: every other kind prints a message for
    // another name and returns -9.
    virtual int SetRunType(const CZxVariantRunType& runtype);
    virtual bool IsArray() const;

    // Clone() filled by GetValueCopy(); null for a null source or a null clone.
    static CZxVariantData* Copy(const CZxVariantData* source);
};

// The nine non-list kinds share one template; each tag names the held type, the
// runtype name and the message of a refused GetValueCopy.
#define TOV_LEGACY_VARIANT_KIND(Tag, ValueType, RunTypeName, CopyMessage) \
    struct TOV_EXPORT Tag {                                               \
        using Value = ValueType;                                          \
        static constexpr const char* runTypeName = RunTypeName;           \
        static constexpr const char* copyMessage = CopyMessage;           \
    };

TOV_LEGACY_VARIANT_KIND(SZxKindZx_int32, int, "zx_int32",
                        "Error: CZxVariantDataZx_int32::GetValueCopy(), incompatible types!")
TOV_LEGACY_VARIANT_KIND(SZxKindZx_uint32, unsigned int, "zx_uint32",
                        "Error: CZxVariantDataZx_uint32::GetValueCopy, incompatible types!")
TOV_LEGACY_VARIANT_KIND(SZxKindZx_int64, long long, "zx_int64",
                        "Error: CZxVariantDataZx_int64::GetValueCopy, incompatible types!")
TOV_LEGACY_VARIANT_KIND(SZxKindZx_uint64, unsigned long long, "zx_uint64",
                        "Error: CZxVariantDataZx_uint64::GetValueCopy, incompatible types!")
TOV_LEGACY_VARIANT_KIND(SZxKindDouble, double, "double",
                        "Error: CZxVariantDataDouble::GetValueCopy, incompatible types!")
TOV_LEGACY_VARIANT_KIND(SZxKindBool, bool, "bool",
                        "Error: CZxVariantDataBool::GetValueCopy, incompatible types!")
TOV_LEGACY_VARIANT_KIND(SZxKindVoidPtr, void*, "voidPtr",
                        "Error: CZxVariantVoidPtr::GetValueCopy, incompatible types!")
TOV_LEGACY_VARIANT_KIND(SZxKindCZxStringW, CZxStringW, "CZxStringW",
                        "Error: CZxVariantCZxStringW::GetValueCopy, incompatible types!")
TOV_LEGACY_VARIANT_KIND(SZxKindCZxByteArray, CZxByteArray, "CZxByteArray",
                        "Error: CZxVariantCZxByteAray::GetValueCopy, incompatible types!")
#undef TOV_LEGACY_VARIANT_KIND

template <class Kind>
class TOV_EXPORT CZxVariantDataOf : public CZxVariantData {
public:
    using Value = typename Kind::Value;

    CZxVariantDataOf() : m_value() {}
    explicit CZxVariantDataOf(const Value& value) : m_value(value) {}

    bool Write(CZxStringW& text) const override;
    bool Read(const CZxStringW& text) override;
    bool Read(const wchar_t* text) override;
    bool Eq(const CZxVariantData& other) const override;
    void* GetValueVoidPtr() override { return &m_value; }
    void GetValueCopy(CZxVariantData& target) const override;
    CZxVariantData* Clone() const override;
    const CZxVariantRunType& GetRunType() const override { return GetClassRunType(); }

    static const CZxVariantRunType& GetClassRunType();

    Value& Get() { return m_value; }
    const Value& Get() const { return m_value; }

private:
    Value m_value;
};

using CZxVariantDataZx_int32 = CZxVariantDataOf<SZxKindZx_int32>;
using CZxVariantDataZx_uint32 = CZxVariantDataOf<SZxKindZx_uint32>;
using CZxVariantDataZx_int64 = CZxVariantDataOf<SZxKindZx_int64>;
using CZxVariantDataZx_uint64 = CZxVariantDataOf<SZxKindZx_uint64>;
using CZxVariantDataDouble = CZxVariantDataOf<SZxKindDouble>;
using CZxVariantDataBool = CZxVariantDataOf<SZxKindBool>;
using CZxVariantDataVoidPtr = CZxVariantDataOf<SZxKindVoidPtr>;
using CZxVariantDataCZxStringW = CZxVariantDataOf<SZxKindCZxStringW>;
using CZxVariantDataCZxByteArray = CZxVariantDataOf<SZxKindCZxByteArray>;

extern template class CZxVariantDataOf<SZxKindZx_int32>;
extern template class CZxVariantDataOf<SZxKindZx_uint32>;
extern template class CZxVariantDataOf<SZxKindZx_int64>;
extern template class CZxVariantDataOf<SZxKindZx_uint64>;
extern template class CZxVariantDataOf<SZxKindDouble>;
extern template class CZxVariantDataOf<SZxKindBool>;
extern template class CZxVariantDataOf<SZxKindVoidPtr>;
extern template class CZxVariantDataOf<SZxKindCZxStringW>;
extern template class CZxVariantDataOf<SZxKindCZxByteArray>;

// The list kind: members plus the list's own runtype ("CZxListVariant" for a
// plain list, a record's name for a record).
class TOV_EXPORT CZxVariantDataCZxListVariant : public CZxVariantData {
public:
    // Empty plain list.
    CZxVariantDataCZxListVariant();
    // Plain list holding deep copies of the members.
    explicit CZxVariantDataCZxListVariant(const CZxListVariant& list);

    // The list's text form; always true.
    bool Write(CZxStringW& text) const override;
    // A list cannot be read from text: false, nothing changes.
    bool Read(const CZxStringW& text) override;
    bool Read(const wchar_t* text) override;
    bool Eq(const CZxVariantData& other) const override;
    void* GetValueVoidPtr() override { return &m_list; }
    void GetValueCopy(CZxVariantData& target) const override;
    // A plain list clones to an empty plain list, a record to its registered
    // defaults; a record whose runtype is not registered clones to an empty list
    // that keeps the label, so a deep copy still carries every member.
    CZxVariantData* Clone() const override;
    const CZxVariantRunType& GetRunType() const override { return m_runType; }
    // Stores any name and returns 0.
    int SetRunType(const CZxVariantRunType& runtype) override;
    bool IsArray() const override { return true; }

    static const CZxVariantRunType& GetOrigRunType();

    CZxListVariant& Get() { return m_list; }
    const CZxListVariant& Get() const { return m_list; }

private:
    CZxListVariant m_list;
    CZxVariantRunType m_runType;
};

}  // namespace TovLegacy
