// Regression: a version-2 file's XML metadata loaded every fractional double
// truncated when the process locale had a decimal comma (0.108 became 0).

#include <gtest/gtest.h>

#include <string>

#include "metadata/test_codec_helpers.h"
#include "support/CommaLocale.h"
#include "tov/metadata/JsonMetadata.h"

namespace {

TEST(XmlRecordsUnderCommaLocale, DoublesKeepTheirFractions) {
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><variant version=\"1.0\">"
        "<Calibration runtype=\"CZxListVariant\"><dCalibration runtype=\"double\" "
        "value=\"0.108000000000000\"/>"
        "<dZoom runtype=\"double\" value=\"-2.5\"/></Calibration></variant>";
    nlohmann::json loaded;
    {
        TovTest::CommaLocale comma;
        TOV_SKIP_WITHOUT_COMMA_LOCALE(comma);
        loaded = Tov::JsonMetadata::jsonFromSerializedVariant(Tov::ByteBuffer(text.begin(), text.end()));
    }
    EXPECT_EQ(loaded, tov_test::J(R"({"Calibration_dic": {"dCalibration_dbl": 0.108, "dZoom_dbl": -2.5}})"));
}

}  // namespace
