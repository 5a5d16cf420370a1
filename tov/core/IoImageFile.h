#pragma once
// The facade's header under the name it had when it lived in the core, kept so that programs
// including it still compile. The library itself names tov/facade/IoImageFile.h, and the
// layering check refuses this name inside the library.
#include "tov/facade/IoImageFile.h"
