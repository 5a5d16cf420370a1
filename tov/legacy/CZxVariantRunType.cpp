/*
 * Implements a runtype as a wrapper around one narrow name: copying, equality and ordering all go
 * through that string, so separately built runtypes with the same name are interchangeable.
 */
#include "tov/legacy/CZxVariantRunType.h"

#include "tov/legacy/detail/ProcessMutexes.h"

namespace TovLegacy {

CZxVariantRunType::CZxVariantRunType() : m_name("unknown", 0) {}
CZxVariantRunType::CZxVariantRunType(const CZxVariantRunType& other) : m_name(other.m_name) {}
CZxVariantRunType::CZxVariantRunType(const CZxStringA& name) : m_name(name) {}
CZxVariantRunType::CZxVariantRunType(const char* name) : m_name(name, 0) {}

CZxVariantRunType& CZxVariantRunType::operator=(const CZxVariantRunType& other) {
    if (this != &other) m_name = other.m_name;
    return *this;
}

bool CZxVariantRunType::operator==(const CZxVariantRunType& other) const {
    return m_name == other.m_name;
}
bool CZxVariantRunType::operator<(const CZxVariantRunType& other) const {
    return m_name < other.m_name;
}

const CZxVariantRunType& CZxVariantRunType::GetUnknown() {
    // Function-local statics are initialised once, on the first call, even with several threads.
    // unknown must come first because kept uses its name.
    static const CZxVariantRunType unknown;
    [[maybe_unused]] static const bool kept = detail::ForkSafeStrings::keep(unknown.GetName());
    return unknown;
}

}  // namespace TovLegacy
