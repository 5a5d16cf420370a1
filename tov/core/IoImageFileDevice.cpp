/*
 * Defines the abstract device's destructor out of line, its only non-pure virtual, which typically
 * anchors the vtable here.
 */
#include "tov/core/IoImageFileDevice.h"

namespace Tov {

IoImageFileDevice::~IoImageFileDevice() = default;

}  // namespace Tov
