/*
 * Checks how optical filter spectra are loaded, reduced to a peak and combined, and how excitation
 * and emission wavelengths are picked from them. Small builders make the JSON input:
 * spectrumRecord supplies the spectra, filter wraps them and lightPath collects the filters, while
 * edges and band build a Spectrum without JSON. The two lookup functions take a light path.
 * readWavelengths takes a plane, turns to the light path when there is no probe, and writes into a
 * channel object. A lookup that finds nothing gives 0.0, whereas readWavelengths leaves the key
 * out.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tov/metadata/OpticalFilterSpectrum.h"

namespace {

using nlohmann::json;
using Tov::JsonMetadata::closestExcitationWavelength;
using Tov::JsonMetadata::meanEmissionWavelength;
using Tov::JsonMetadata::readWavelengths;
using Spectrum = Tov::JsonMetadata::OpticalFilterSpectrum;

constexpr auto kCurve = Spectrum::curvePoint;
constexpr auto kStart = Spectrum::bandStart;
constexpr auto kEnd = Spectrum::bandEnd;
constexpr auto kLine = Spectrum::singleLine;

// The type is a plain unsigned number, so that records can also carry types such as 5 and 7, which
// the emission tests use.
struct P {
    double transmission;
    double wavelength;
    unsigned type;
};

// A legacy spectrum record with its points as list members named Point0, Point1, ...
json spectrumRecord(bool curve, const std::vector<P>& points) {
    json list = json::object();
    for (std::size_t i = 0; i < points.size(); ++i) {
        // The JSON object sorts its members by key as text, so the order of insertion is lost once
        // there are more than ten points.
        list["Point" + std::to_string(i) + "_dic"] = {{"dTValue_dbl", points[i].transmission},
                                                      {"dWavelength_dbl", points[i].wavelength},
                                                      {"eType_u32", points[i].type}};
    }
    return {{"bPoints_bol", curve}, {"uiCount_u32", points.size()}, {"pPoint_dic", list}};
}

Spectrum edges(const std::vector<P>& points) {
    Spectrum s;
    for (const P& p : points)
        s.points.push_back({p.transmission, p.wavelength, Spectrum::SpectrumPointType{p.type}});
    return s;
}

Spectrum band(double lo, double hi, double t = 1.0) {
    return edges({{t, lo, kStart}, {t, hi, kEnd}});
}

std::vector<double> wavelengths(const Spectrum& s) {
    std::vector<double> w;
    for (const auto& p : s.points) w.push_back(p.wavelengthNm);
    return w;
}

// A null pointer leaves that spectrum's key out, which is how a test makes a filter with an
// excitation or an emission alone.
json filter(unsigned placement, const json* excitation, const json* emission) {
    json f = {{"m_ePlacement_u32", placement}};
    if (excitation) f["m_ExcitationSpectrum_dic"] = *excitation;
    if (emission) f["m_EmissionSpectrum_dic"] = *emission;
    return f;
}

json lightPath(const std::vector<json>& filters) {
    json list = json::object();
    for (std::size_t i = 0; i < filters.size(); ++i) list["Filter" + std::to_string(i) + "_dic"] = filters[i];
    return {{"m_pFilter_dic", list}};
}

json lineSpectrum(double w) {
    return spectrumRecord(false, {{1.0, w, kLine}});
}

TEST(OpticalFilterSpectrum, LoadsPointsInKeyOrder) {
    std::vector<P> points;
    for (int i = 0; i < 12; ++i) points.push_back({0.5, 400.0 + i, kCurve});
    Spectrum s;
    s.points.push_back({});  // replaced, not appended to
    s.loadFromJson(spectrumRecord(true, points));
    EXPECT_TRUE(s.measuredCurve);
    // The digit 0 sorts before the underscore, so Point10_dic and Point11_dic come before
    // Point1_dic: after 400 follow 410 and 411, then 401.
    EXPECT_EQ(wavelengths(s),
              (std::vector<double>{400, 410, 411, 401, 402, 403, 404, 405, 406, 407, 408, 409}));

    // A record without flag or list resets both; its count of 3 creates no points.
    s.loadFromJson({{"uiCount_u32", 3}});
    EXPECT_FALSE(s.measuredCurve);
    EXPECT_TRUE(s.points.empty());
}

TEST(OpticalFilterSpectrum, RejectsRecordsThatAreNoObjects) {
    Spectrum s;
    EXPECT_THROW(s.loadFromJson(json::array()), json::type_error);
    EXPECT_THROW(s.loadFromJson({{"pPoint_dic", {{"Point0_dic", 5}}}}), json::type_error);
}

TEST(OpticalFilterSpectrum, PeakAndHalfMaximumEdges) {
    struct Case {
        const char* what;
        Spectrum spectrum;
        bool found;
        double peak, low, high;
    };
    // The maximum 0.9 is at 520 and 530, so the peak is their middle, 525. Half of it is 0.45, and
    // the edges are the first points below that on both sides: 0.1 at 500 and 0.4 at 540.
    Spectrum curve = edges({{0.1, 500, kCurve},
                            {0.5, 510, kCurve},
                            {0.9, 520, kCurve},
                            {0.9, 530, kCurve},
                            {0.4, 540, kCurve},
                            {0.2, 550, kCurve}});
    curve.measuredCurve = true;
    // Both points are at the maximum, so the peak is (500 + 507) / 2 = 503.5, but no point drops
    // below 0.5 and there are no edges to report.
    Spectrum plateau = edges({{1, 500, kCurve}, {1, 507, kCurve}});
    plateau.measuredCurve = true;
    // Marks outputs that the function leaves alone; no spectrum here has such a wavelength.
    const double untouched = -7.0;
    const Case cases[] = {
        {"band", band(470, 490), true, 480, 470, 490},
        {"measured curve with a flat top", curve, true, 525, 500, 540},
        {"curve that never falls below half: peak written anyway", plateau, false, 503.5, untouched,
         untouched},
        {"line", edges({{1, 488, kLine}}), true, 488, 488, 488},
        {"band start as the last point", edges({{1, 500, kCurve}, {1, 510, kStart}}), false, untouched,
         untouched, untouched},
        {"unclosed band start skips the point after it",
         edges({{1, 500, kStart}, {1, 510, kLine}, {1, 520, kLine}}), true, 520, 520, 520},
        {"no points", Spectrum{}, false, untouched, untouched, untouched},
    };
    for (const Case& c : cases) {
        double peak = untouched, low = untouched, high = untouched;
        EXPECT_EQ(c.spectrum.peakAndFwhm(peak, low, high), c.found) << c.what;
        EXPECT_EQ(peak, c.peak) << c.what;
        EXPECT_EQ(low, c.low) << c.what;
        EXPECT_EQ(high, c.high) << c.what;
    }
}

TEST(OpticalFilterSpectrum, CombineKeepsWhatBothPass) {
    struct Case {
        const char* what;
        Spectrum a, b;
        std::vector<double> wavelengths;
        std::vector<double> transmissions;
    };
    // Overlapping bands keep the higher start, 520, and the lower end, 550, and each edge keeps
    // the transmission of its own band. Bands that lie apart do not vanish: the result is 1 nm
    // wide and ends at the lower edge of the upper band, 560 in one case and 600 in the other.
    const Case cases[] = {
        {"overlapping bands", band(500, 550, 0.8), band(520, 600, 0.6), {520, 550}, {0.6, 0.8}},
        {"upper band: pulled to its lower edge",
         band(500, 550, 0.8),
         band(560, 600, 0.6),
         {559, 560},
         {0.6, 0.8}},
        {"lower band: the same from the other side",
         band(600, 650, 0.8),
         band(500, 550, 0.6),
         {599, 600},
         {0.8, 0.6}},
        {"line inside a band", edges({{0.9, 488, kLine}}), band(480, 500), {488}, {0.9}},
        {"no facing edges: unchanged",
         edges({{1, 500, kCurve}, {1, 510, kCurve}}),
         band(600, 610),
         {500, 510},
         {1, 1}},
        {"empty other: unchanged", band(500, 550), Spectrum{}, {500, 550}, {1, 1}},
    };
    for (const Case& c : cases) {
        Spectrum a = c.a;
        a.combine(c.b);
        EXPECT_EQ(wavelengths(a), c.wavelengths) << c.what;
        std::vector<double> t;
        for (const auto& p : a.points) t.push_back(p.transmission);
        EXPECT_EQ(t, c.transmissions) << c.what;
    }
}

TEST(OpticalFilterSpectrum, CombineIntoEmptyTakesTheOtherAsItIs) {
    Spectrum curve = edges({{0.2, 500, kCurve}, {0.4, 510, kCurve}});
    curve.measuredCurve = true;
    Spectrum empty;
    empty.combine(curve);
    // The flag is taken over along with the points, while combining two bands leaves it false.
    EXPECT_TRUE(empty.measuredCurve);
    EXPECT_EQ(wavelengths(empty), (std::vector<double>{500, 510}));

    Spectrum a = band(500, 550);
    a.combine(band(520, 600));
    EXPECT_FALSE(a.measuredCurve);
}

TEST(OpticalFilterSpectrum, MergePassReportsTheGap) {
    double gap = -1.0;
    // Called with these extra arguments, combine reports the distance, 560 - 550 = 10, and does
    // not pull the bands together as the plain call does. The receiver is thus unchanged for the
    // second merge, which overlaps from 520 to 550 and reports 0.
    Spectrum a = band(500, 550);
    a.combine(band(560, 600), 0.0, &gap);
    EXPECT_EQ(gap, 10.0);
    EXPECT_EQ(wavelengths(a), (std::vector<double>{500, 550}));  // kept: the pass found no overlap

    gap = -1.0;
    a.combine(band(520, 600), 0.0, &gap);
    EXPECT_EQ(gap, 0.0);
    EXPECT_EQ(wavelengths(a), (std::vector<double>{520, 550}));
}

TEST(ClosestExcitationWavelength, PrefersTheClosestLineBelowTheEmission) {
    const json l488 = lineSpectrum(488), l561 = lineSpectrum(561), l405 = lineSpectrum(405);
    const json path =
        lightPath({filter(1, &l488, nullptr), filter(1, &l561, nullptr), filter(1, &l405, nullptr)});
    // 488 and 405 lie below 520, and 488 is nearer. A line above the emission is still used when
    // there is no other, as the next call shows with 561.
    EXPECT_EQ(closestExcitationWavelength(520, path), 488.0);
    EXPECT_EQ(closestExcitationWavelength(520, lightPath({filter(1, &l561, nullptr)})), 561.0);

    const json twoLines = spectrumRecord(false, {{1, 405, kLine}, {1, 500, kLine}});
    EXPECT_EQ(closestExcitationWavelength(520, lightPath({filter(3, &twoLines, nullptr)})), 500.0);
    const json bandRecord = spectrumRecord(false, {{1, 470, kStart}, {1, 490, kEnd}});
    EXPECT_EQ(closestExcitationWavelength(520, lightPath({filter(4, &bandRecord, nullptr)})), 480.0);
    // Placements without an excitation role, and a path without filters.
    EXPECT_EQ(closestExcitationWavelength(520, lightPath({filter(2, &l488, nullptr)})), 0.0);
    EXPECT_EQ(closestExcitationWavelength(520, json::object()), 0.0);
}

// The 488 line lies below an emission of 520 and would win by the ordinary rule, yet the lone line
// of the placement-6 filter is returned, although 640 is above 520.
TEST(ClosestExcitationWavelength, SingleLineOfAPlacementSixFilterWins) {
    const json laser = spectrumRecord(false, {{1, 640, kLine}});
    const json l488 = lineSpectrum(488);
    const json path = lightPath({filter(1, &l488, nullptr), filter(6, &laser, nullptr)});
    EXPECT_EQ(closestExcitationWavelength(520, path), 640.0);
    EXPECT_EQ(closestExcitationWavelength(700, path), 640.0);
}

TEST(MeanEmissionWavelength, DirectRulesAndAccumulation) {
    const json one610 = spectrumRecord(false, {{1, 610, kCurve}});
    const json band500 = spectrumRecord(false, {{1, 500, kStart}, {1, 550, kEnd}});
    const json linePair = spectrumRecord(false, {{1, 525, kLine}, {1, 530, 5}});
    const json curve = spectrumRecord(false, {{1, 700, kCurve}, {1, 710, kCurve}, {1, 720, kCurve}});
    const json noRole = spectrumRecord(false, {{1, 700, 7}, {1, 710, 7}, {1, 720, 7}});
    const json exBand = spectrumRecord(false, {{1, 470, kStart}, {1, 490, kEnd}});
    struct Case {
        const char* what;
        json path;
        double nm;
    };
    // Placement 2 goes before placement 3 even when it comes later in the path, so that case gives
    // 610 and not 525. A band gives its centre, (500 + 550) / 2 = 525, and a line paired with a
    // type 5 point gives the line itself, not the middle at 527.5. In the placement-4 cases
    // without excitation, curve points give the first one, 700, and type 7 points give (700 + 710)
    // / 2 = 705.
    const Case cases[] = {
        {"no filters", json::object(), 0.0},
        {"placement 6, one point", lightPath({filter(6, nullptr, &one610)}), 610},
        {"placement 2, one point, before a placement-3 one",
         lightPath({filter(3, nullptr, &band500), filter(2, nullptr, &one610)}), 610},
        {"placement 2, band", lightPath({filter(2, nullptr, &band500)}), 525},
        {"placement 3, line with its companion", lightPath({filter(3, nullptr, &linePair)}), 525},
        {"accumulated: first emission edge above the excitation", lightPath({filter(4, &exBand, &band500)}),
         525},
        {"accumulated without excitation: first curve point", lightPath({filter(4, nullptr, &curve)}), 700},
        {"accumulated without excitation: mean of the first two points",
         lightPath({filter(4, nullptr, &noRole)}), 705},
    };
    for (const Case& c : cases) EXPECT_EQ(meanEmissionWavelength(c.path), c.nm) << c.what;
}

json planeWithProbe(const json& excitation, const json& emission) {
    return {{"uiCompCount_u32", 1},
            {"pFluorescentProbe_dic",
             {{"m_ExcitationSpectrum_dic", excitation}, {"m_EmissionSpectrum_dic", emission}}}};
}

TEST(ReadWavelengths, ProbeSpectra) {
    const json exBand = spectrumRecord(false, {{1, 470, kStart}, {1, 490, kEnd}});
    const json flat = spectrumRecord(true, {{1, 500, kCurve}, {1, 507, kCurve}});
    json channel = json::object();
    readWavelengths(channel, planeWithProbe(exBand, flat), 0);
    // The excitation is the band's centre. The flat curve has equal weights at 500 and 507, so the
    // mean is 503.5, which is rounded to 504.
    EXPECT_EQ(channel, json({{"excitationLambdaNm", 480.0}, {"emissionLambdaNm", 504.0}}));
    // Needed because JSON numbers compare by value, so an integer 504 would pass the check above.
    EXPECT_TRUE(channel["emissionLambdaNm"].is_number_float());
}

TEST(ReadWavelengths, WeightedMeanSaturatesInsteadOfOverflowing) {
    // Regression: the rounded mean was held in 32 bits without a range check.
    const json negative = spectrumRecord(true, {{1, -6000, kCurve}, {1, -5000, kCurve}});
    const json huge = spectrumRecord(true, {{1, 1e12, kCurve}, {1, 1e12, kCurve}});
    json channel = json::object();
    readWavelengths(channel, planeWithProbe(negative, huge), 0);
    // The mean of 1e12 is held at 4294967295, the largest unsigned 32-bit value; the mean of -5500
    // leaves no excitation key at all.
    EXPECT_EQ(channel, json({{"emissionLambdaNm", 4294967295.0}}));
}

TEST(ReadWavelengths, LightPathWhenTheProbeSaysNothing) {
    const json l561 = lineSpectrum(561), one610 = spectrumRecord(false, {{1, 610, kCurve}});
    const json plane = {
        {"pFilterPath_dic", lightPath({filter(1, &l561, nullptr), filter(2, nullptr, &one610)})}};
    json channel = json::object();
    readWavelengths(channel, plane, 0);
    EXPECT_EQ(channel, json({{"excitationLambdaNm", 561.0}, {"emissionLambdaNm", 610.0}}));
}

TEST(ReadWavelengths, ColourPlanes) {
    const json colour = {{"uiCompCount_u32", 3}};
    json channel = json::object();
    // For colour planes the last argument selects the component: 1 gives 515 for both wavelengths,
    // while 3 is past components 0 to 2 and writes nothing.
    readWavelengths(channel, colour, 1);
    EXPECT_EQ(channel, json({{"excitationLambdaNm", 515.0}, {"emissionLambdaNm", 515.0}}));

    channel = json::object();
    readWavelengths(channel, colour, 3);
    EXPECT_EQ(channel, json::object());

    // The probe's emission is not used for colour planes; its excitation is.
    const json exBand = spectrumRecord(false, {{1, 470, kStart}, {1, 490, kEnd}});
    json withProbe = planeWithProbe(exBand, lineSpectrum(700));
    withProbe["uiCompCount_u32"] = 3;
    channel = json::object();
    readWavelengths(channel, withProbe, 0);
    // 480 is the centre of the probe's band; 420 belongs to component 0 and takes the place of the
    // probe's line at 700.
    EXPECT_EQ(channel, json({{"excitationLambdaNm", 480.0}, {"emissionLambdaNm", 420.0}}));
}

TEST(ReadWavelengths, MonochromePlaneWithoutSpectraWritesNothing) {
    json channel = json::object();
    readWavelengths(channel, json::object(), 0);
    EXPECT_EQ(channel, json::object());
    EXPECT_THROW(readWavelengths(channel, json(), 0), json::type_error);  // an absent plane
}

}  // namespace
