#pragma once
// IZxSerializer: loads a variant from, and saves it to, a stored form. Both
// operations take their options as a list variant of named parameters and
// return 0 on success or a negative legacy code.

#include "tov/core/Export.h"
#include "tov/legacy/CZxVariant.h"

namespace TovLegacy {

class TOV_EXPORT IZxSerializer {
public:
    virtual int Load(CZxVariant& target, const CZxVariant& parameters) = 0;
    virtual int Save(CZxVariant& parameters, const CZxVariant& source) = 0;
    virtual ~IZxSerializer() = default;
};

}  // namespace TovLegacy
