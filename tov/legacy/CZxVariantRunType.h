#pragma once
// CZxVariantRunType: the name that identifies a value kind ("zx_int32", ...,
// "CZxListVariant") or a registered record type. Runtypes compare by their
// narrow names, byte-wise; that order is the key order of the runtype registry.

#include "tov/core/Export.h"
#include "tov/legacy/CZxString.h"

namespace TovLegacy {

class TOV_EXPORT CZxVariantRunType {
public:
    // "unknown": the runtype of a variant without value.
    CZxVariantRunType();
    CZxVariantRunType(const CZxVariantRunType& other);
    CZxVariantRunType(const CZxStringA& name);
    // Convenience for literal names ("zx_int32", record names).
    CZxVariantRunType(const char* name);
    CZxVariantRunType& operator=(const CZxVariantRunType& other);

    const CZxStringA& GetName() const { return m_name; }

    bool operator==(const CZxVariantRunType& other) const;
    bool operator!=(const CZxVariantRunType& other) const { return !(*this == other); }
    bool operator<(const CZxVariantRunType& other) const;

    // The shared runtype named "unknown".
    static const CZxVariantRunType& GetUnknown();

private:
    CZxStringA m_name;
};

}  // namespace TovLegacy
