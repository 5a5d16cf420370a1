#include "tov/legacy/CZxVariant.h"

namespace TovLegacy {

int CZxVariant::RegisterRuntypes() {
    // The legacy record schemas are registered here (once, at load).
    return 0;
}

}  // namespace TovLegacy
