// The legacy record schemas register at load in every executable that links
// the library, whatever the test itself calls.
#include <gtest/gtest.h>

#include "tov/legacy/CZxVariant.h"

using namespace TovLegacy;

TEST(SchemasLoaded, RegisteredBeforeMain) {
    EXPECT_EQ(countOfRegisteredRuntypes, 56);
    EXPECT_EQ(CZxVariant::GetRunTypeIndex(CZxVariantRunType("RZxExperiment.RZxExpAutoFocus"), false), 17);
    EXPECT_EQ(CZxVariant::GetRunTypeIndex(CZxVariantRunType("RZxExperimentRecord"), false), 42);
    EXPECT_EQ(CZxVariant::GetRunTypeSample("RZxPictureMetadata").GetCount(), 35);
}
