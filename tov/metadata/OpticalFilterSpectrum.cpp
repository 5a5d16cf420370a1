/*
 * Derives one emission and one excitation wavelength for a channel from the spectra of its
 * fluorescent probe and light-path filters. readWavelengths drives the work: it asks the probe
 * first and turns to the filters when the probe gives 0, the value used here for an unknown
 * wavelength. Spectra are lists of band edges, lines or curve points; peakAndFwhm reduces one to a
 * peak, and combine intersects two. The filter rules depend on the placement number of each
 * filter.
 */
#include "tov/metadata/OpticalFilterSpectrum.h"

#include <cmath>
#include <optional>

#include "tov/metadata/detail/Json.h"

namespace Tov::JsonMetadata {

namespace {

using json = nlohmann::json;
using Spectrum = OpticalFilterSpectrum;
using PointType = OpticalFilterSpectrum::SpectrumPointType;

using detail::find;

// A single line counts as both an upper and a lower edge, as it is a band without width.
bool isUpperEdge(PointType t) {
    return t == Spectrum::bandEnd || t == Spectrum::singleLine;
}
bool isLowerEdge(PointType t) {
    return t == Spectrum::bandStart || t == Spectrum::singleLine;
}

// A filter without the key gets placement 0, which no rule below selects.
OpticalFilterPlacement placementOf(const json& filter) {
    return OpticalFilterPlacement{detail::value(filter, "m_ePlacement_u32", std::uint32_t{0})};
}

Spectrum loadSpectrum(const json& record) {
    Spectrum s;
    s.loadFromJson(record);
    return s;
}

// Centre of a spectrum with points; edges and lines are widened by the edge step first.
double centre(const Spectrum& s) {
    // The spectrum must have at least one point; callers test this before calling.
    double lo = s.points.front().wavelengthNm;
    double hi = s.points.back().wavelengthNm;
    if (!s.measuredCurve) {
        // Widening both ends leaves the centre where it was; it moves by half a step only when
        // just one end is an edge.
        if (isLowerEdge(s.points.front().pointType)) lo -= Spectrum::dWlEps;
        if (isUpperEdge(s.points.back().pointType)) hi += Spectrum::dWlEps;
    }
    return (lo + hi) * 0.5;
}

// A two-point emission spectrum: a line (with its type-5 companion) or one band.
std::optional<double> pairWavelength(const Spectrum& s) {
    // Callers pass exactly two points. Any other pair of types gives no value, and the caller goes
    // on to its next spectrum.
    const auto& p = s.points;
    if (p[0].pointType == Spectrum::singleLine && p[1].pointType == 5) return p[0].wavelengthNm;
    if (p[0].pointType == Spectrum::bandStart && p[1].pointType == Spectrum::bandEnd)
        return (p[0].wavelengthNm + p[1].wavelengthNm) * 0.5;
    return std::nullopt;
}

// One wavelength for a spectrum: its peak, else its only point, else the rounded
// transmission-weighted mean.
double representativeWavelength(const Spectrum& s) {
    double peak = 0.0, low = 0.0, high = 0.0;
    // The limits are discarded. A measured curve can fail here for want of a half-height point on
    // one side and then falls through to the mean.
    if (s.peakAndFwhm(peak, low, high)) return peak;
    if (s.points.empty()) return 0.0;
    if (s.points.size() == 1) return s.points[0].wavelengthNm;
    double sumT = 0.0, sumTW = 0.0;
    for (const auto& p : s.points) {
        // Example: a measured curve with transmission 1 at 500 nm and 3 at 520 nm never drops
        // below half after its peak, so it gives (500 + 1560) / 4 = 515.
        sumT += p.transmission;
        sumTW += p.transmission * p.wavelengthNm;
    }
    // Written as a negation so that a NaN sum is refused along with zero and negative ones before
    // the division.
    if (!(sumT > 0.0)) return 0.0;
    // Rounded to whole nanometres in 32 bits; a negative or huge mean saturates instead of
    // overflowing (0 writes no key).
    return detail::saturatingCast<std::uint32_t>(sumTW / sumT + 0.5);
}

// A missing probe or spectrum gives 0, which lets readWavelengths fall back on the filters.
double representativeWavelength(const json* probe, const char* key) {
    const json* spectrum = probe ? find(*probe, key) : nullptr;
    return spectrum ? representativeWavelength(loadSpectrum(*spectrum)) : 0.0;
}

struct PlacedSpectrum {
    Spectrum spectrum;
    OpticalFilterPlacement placement;
};

}  // namespace

void OpticalFilterSpectrum::loadFromJson(const json& spectrum) {
    measuredCurve = detail::value(spectrum, "bPoints_bol", false);
    // Cleared before the list is looked up, so reloading from a record without points leaves an
    // empty spectrum and not the old one. Points keep the order of the list; combine expects them
    // to rise in wavelength.
    points.clear();
    const json* list = find(spectrum, "pPoint_dic");
    if (!list) return;
    for (const json& p : *list) {
        points.push_back({detail::value(p, "dTValue_dbl", 0.0), detail::value(p, "dWavelength_dbl", 0.0),
                          PointType{detail::value(p, "eType_u32", std::uint32_t{0})}});
    }
}

// For bands and lines, the first closed band or line decides and its edges are the limits. For a
// measured curve, the peak is the middle of the highest plateau and the limits are the nearest
// points below half its height. On false the outputs must not be used: a curve may already have
// set peakNm.
bool OpticalFilterSpectrum::peakAndFwhm(double& peakNm, double& lowNm, double& highNm) const {
    const std::size_t n = points.size();
    if (!measuredCurve) {
        for (std::size_t i = 0; i < n; ++i) {
            const SpectrumPoint& p = points[i];
            if (p.pointType == bandStart) {
                // A band start must be closed by the very next point; the last point has none.
                if (i + 1 < n && points[i + 1].pointType == bandEnd) {
                    peakNm = (p.wavelengthNm + points[i + 1].wavelengthNm) * 0.5;
                    lowNm = p.wavelengthNm;
                    highNm = points[i + 1].wavelengthNm;
                    return true;
                }
                ++i;
            } else if (p.pointType == singleLine) {
                peakNm = lowNm = highNm = p.wavelengthNm;
                return true;
            }
        }
        return false;
    }

    if (n == 0) return false;
    std::size_t c = 0;
    for (std::size_t k = 1; k < n; ++k) {
        // The strict comparison keeps the first of equal maxima, so the plateau can then be
        // followed upwards from c to e.
        if (points[k].transmission > points[c].transmission) c = k;
    }
    std::size_t e = c;
    while (e + 1 < n && points[e + 1].transmission == points[c].transmission) ++e;
    peakNm = (points[c].wavelengthNm + points[e].wavelengthNm) * 0.5;

    // Stored points are used without interpolation. Transmissions 0.1, 0.8, 0.8, 0.2 at 500, 510,
    // 520, 530 nm give a peak of 515 and a half height of 0.4, so the limits are 500 and 530.
    const double half = 0.5 * points[c].transmission;
    std::optional<std::size_t> high, low;
    for (std::size_t k = e; k < n && !high; ++k) {
        if (points[k].transmission < half) high = k;
    }
    // Counts from c down to 0; the test before the decrement keeps the unsigned index from
    // wrapping.
    for (std::size_t k = c + 1; k-- > 0 && !low;) {
        if (points[k].transmission < half) low = k;
    }
    // A curve cut off before it falls below half height on either side has no width.
    if (!high || !low) return false;
    lowNm = points[*low].wavelengthNm;
    highNm = points[*high].wavelengthNm;
    return true;
}

// Intersects this spectrum with other by merging both point lists in wavelength order. A positive
// gapNm lets facing edges up to that far apart count as overlapping. A non-null gapOut receives 0
// for an overlap or else the smallest gap between facing edges, and the points are then replaced
// only on overlap. other is taken by value because the merge may shift its points.
OpticalFilterSpectrum& OpticalFilterSpectrum::combine(OpticalFilterSpectrum other, double gapNm,
                                                      double* gapOut) {
    // An empty spectrum means no restriction yet, so the other is taken over whole, including its
    // measuredCurve flag.
    if (points.empty()) {
        *this = std::move(other);
        if (gapOut) *gapOut = 0.0;
        return *this;
    }
    // Nothing to intersect with; *gapOut keeps the caller's value.
    if (other.points.empty()) return *this;

    std::vector<SpectrumPoint> a = points;
    std::vector<SpectrumPoint>& b = other.points;
    std::vector<SpectrumPoint> result;
    std::size_t i = 0, j = 0;
    // A list that starts with an upper edge is inside a band from the start.
    bool insideA = a[0].pointType == bandEnd;
    bool insideB = b[0].pointType == bandEnd;

    while (i < a.size() && j < b.size()) {
        SpectrumPoint& pa = a[i];
        SpectrumPoint& pb = b[j];
        if (gapOut) {
            const auto offer = [gapOut](double d) {
                // A negative value means no gap found yet. Once an overlap has set it to 0 it
                // stays there, since every offered distance is positive.
                if (*gapOut > d || *gapOut < 0.0) *gapOut = d;
            };
            if (pb.wavelengthNm > pa.wavelengthNm && isUpperEdge(pa.pointType) && isLowerEdge(pb.pointType))
                offer(pb.wavelengthNm - pa.wavelengthNm);
            if (pa.wavelengthNm > pb.wavelengthNm && isUpperEdge(pb.pointType) && isLowerEdge(pa.pointType))
                offer(pa.wavelengthNm - pb.wavelengthNm);
        }
        if (gapNm > 0.0) {
            // Moves the upper band's start just below the lower band's end, so that it is merged
            // while the lower band is still open. Bands 500-520 and 530-550 with a gap of 10 move
            // the start from 530 to 520 - dWlEps.
            if (pb.wavelengthNm > pa.wavelengthNm && isUpperEdge(pa.pointType) && isLowerEdge(pb.pointType) &&
                pb.wavelengthNm - pa.wavelengthNm <= gapNm)
                pb.wavelengthNm = pa.wavelengthNm - dWlEps;
            if (pa.wavelengthNm > pb.wavelengthNm && isUpperEdge(pb.pointType) && isLowerEdge(pa.pointType) &&
                pa.wavelengthNm - pb.wavelengthNm <= gapNm)
                pa.wavelengthNm = pb.wavelengthNm - dWlEps;
        }

        // At equal wavelengths B goes first unless its point is a band end. A start is thus merged
        // before the other list's end, so bands that only touch still overlap.
        const bool takeA = pa.wavelengthNm < pb.wavelengthNm ||
                           (pa.wavelengthNm == pb.wavelengthNm && pb.pointType == bandEnd);
        const SpectrumPoint& p = takeA ? pa : pb;
        const std::vector<SpectrumPoint>& own = takeA ? a : b;
        std::size_t& ownIndex = takeA ? i : j;
        bool& ownInside = takeA ? insideA : insideB;
        const bool oppositeInside = takeA ? insideB : insideA;

        if (p.pointType >= curvePoint && p.pointType <= singleLine) {
            // A point survives only while the other spectrum is open: 500-550 and 520-580 leave
            // 520-550. With a gap, the result is shifted up by gapNm, so the 500-520 and 530-550
            // example ends as a narrow band from 530 - dWlEps to 530.
            if (oppositeInside) {
                result.push_back(
                    {p.transmission, gapNm > 0.0 ? p.wavelengthNm + gapNm : p.wavelengthNm, p.pointType});
                if (gapOut) *gapOut = 0.0;
            }
            switch (p.pointType) {
                case curvePoint:
                    // A curve counts as open from its first point until its last.
                    ownInside = ownIndex + 1 < own.size();
                    break;
                case bandStart:
                    ownInside = true;
                    break;
                case bandEnd:
                    ownInside = false;
                    break;
                default:
                    // A single line has no extent, so it neither opens nor closes its spectrum.
                    break;
            }
        }
        ++ownIndex;
    }

    // When a gap was asked for and no overlap found, this spectrum keeps its points, which makes
    // the call a mere measurement.
    if (!gapOut || *gapOut == 0.0) {
        measuredCurve = false;
        points = std::move(result);
    }
    return *this;
}

OpticalFilterSpectrum& OpticalFilterSpectrum::combine(const OpticalFilterSpectrum& other) {
    // The trial runs on a copy with no tolerance. Its gap is 0 for an overlap, positive for
    // disjoint spectra with facing edges, and still -1 when there were no such edges or other was
    // empty; in that last case the copy equals this spectrum.
    double gap = -1.0;
    OpticalFilterSpectrum overlap = *this;
    overlap.combine(other, 0.0, &gap);
    // Disjoint spectra with facing edges: pull them together at the upper one's lower edge.
    if (gap > 0.0) return combine(other, gap, nullptr);
    *this = std::move(overlap);
    return *this;
}

// Picks the excitation wavelength that best fits an emission wavelength. A filter with placement 6
// and a one-point excitation spectrum decides at once; otherwise the candidates of placements 1, 3
// and 4 compete by distance. Without any candidate the result is 0.
double closestExcitationWavelength(double emissionNm, const json& lightPath) {
    const json* filters = find(lightPath, "m_pFilter_dic");
    if (!filters) return 0.0;

    static const json::json_pointer kFirstPoint("/pPoint_dic/Point0_dic/dWavelength_dbl");
    for (const json& filter : *filters) {
        if (placementOf(filter) != 6) continue;
        const json* ex = find(filter, "m_ExcitationSpectrum_dic");
        if (ex && detail::value(*ex, "uiCount_u32", std::uint32_t{0}) == 1)
            return ex->value(kFirstPoint, 0.0);
    }

    double best = 0.0;
    double bestScore = 1e300;
    const auto consider = [&](double candidate) {
        double score = std::fabs(candidate - emissionNm);
        // The penalty makes candidates at or below the emission win: for 520 nm, 488 scores 32 and
        // 530 scores 10010. With an unknown emission of 0, all positive candidates are penalised
        // alike and the shortest wins.
        if (candidate > emissionNm) score += 10000.0;
        if (score < bestScore) {
            best = candidate;
            bestScore = score;
        }
    };
    for (const json& filter : *filters) {
        const auto placement = placementOf(filter);
        if (placement != 1 && placement != 3 && placement != 4) continue;
        const json* ex = find(filter, "m_ExcitationSpectrum_dic");
        if (!ex) continue;
        const Spectrum s = loadSpectrum(*ex);
        if (s.points.empty()) continue;
        // Only a lone band or a list that starts with a line offers candidates; several bands or a
        // measured curve offer none.
        if (s.points[0].pointType == Spectrum::bandStart && s.points.size() == 2) {
            consider((s.points[0].wavelengthNm + s.points[1].wavelengthNm) * 0.5);
        } else if (s.points[0].pointType == Spectrum::singleLine) {
            for (const auto& p : s.points) consider(p.wavelengthNm);
        }
    }
    return best;
}

// Tries simple one- and two-point emission spectra first, by placement, and only then intersects
// all filters. The order of the rules is their priority, so moving one changes which filter
// decides.
double meanEmissionWavelength(const json& lightPath) {
    const json* filters = find(lightPath, "m_pFilter_dic");
    if (!filters) return 0.0;

    std::vector<PlacedSpectrum> emission;
    std::vector<Spectrum> excitation;
    for (const json& filter : *filters) {
        const auto placement = placementOf(filter);
        if (const json* em = find(filter, "m_EmissionSpectrum_dic"))
            emission.push_back({loadSpectrum(*em), placement});
        if (const json* ex = find(filter, "m_ExcitationSpectrum_dic"))
            excitation.push_back(loadSpectrum(*ex));
    }

    // Direct rules, each tried over every emission spectrum before the next.
    for (const auto& e : emission)
        if (e.placement == 6 && e.spectrum.points.size() == 1) return e.spectrum.points[0].wavelengthNm;
    for (const auto& e : emission)
        if (e.placement == 2 && e.spectrum.points.size() == 1) return e.spectrum.points[0].wavelengthNm;
    for (const auto& e : emission)
        if (e.placement == 2 && e.spectrum.points.size() == 2)
            if (const auto w = pairWavelength(e.spectrum)) return *w;
    for (const auto& e : emission)
        if (e.placement == 3 && e.spectrum.points.size() == 1 && centre(e.spectrum) > 0.0)
            return e.spectrum.points[0].wavelengthNm;
    for (const auto& e : emission)
        if (e.placement == 3 && e.spectrum.points.size() == 2)
            if (const auto w = pairWavelength(e.spectrum)) return *w;

    // Accumulate what all filters pass. The excitation spectra are paired with the emission
    // spectra by position in their own lists, not by filter.
    Spectrum ex, em;
    for (std::size_t i = 0; i < emission.size(); ++i) {
        if (i < excitation.size() && !excitation[i].points.empty()) ex.combine(excitation[i]);
        const Spectrum& e = emission[i].spectrum;
        // Spectra without points or with a centre not above 0 are left out, as they would distort
        // the intersection.
        if (!e.points.empty() && centre(e) > 0.0) em.combine(e);
    }

    // Looks for the first emission band or line above the excitation's first upper edge.
    // Excitation 470-490 with emission bands 420-440 and 510-550 skips the first band and gives
    // (510 + 550) / 2 = 530.
    const auto& ep = em.points;
    for (const auto& x : ex.points) {
        if (!isUpperEdge(x.pointType)) continue;
        for (std::size_t j = 0; j < ep.size(); ++j) {
            if (!isLowerEdge(ep[j].pointType) || !(ep[j].wavelengthNm > x.wavelengthNm)) continue;
            // A line stands for itself, and a last point has no partner to average with.
            if (ep[j].pointType == Spectrum::singleLine || j + 1 == ep.size()) return ep[j].wavelengthNm;
            return (ep[j].wavelengthNm + ep[j + 1].wavelengthNm) * 0.5;
        }
        break;  // only the first upper edge of the excitation counts
    }
    // No emission lies above the excitation, or there is no excitation edge: the first line, curve
    // point or band is used regardless. A lone band edge gives 0.
    if (ep.empty()) return 0.0;
    if (ep[0].pointType == Spectrum::singleLine || ep[0].pointType == Spectrum::curvePoint)
        return ep[0].wavelengthNm;
    if (ep.size() >= 2) return (ep[0].wavelengthNm + ep[1].wavelengthNm) * 0.5;
    return 0.0;
}

// Adds the wavelengths to channel, writing a key only for a value above 0, so an unknown
// wavelength leaves channel as it was.
void readWavelengths(json& channel, const json& plane, unsigned index) {
    const auto componentCount = detail::value(plane, "uiCompCount_u32", std::uint32_t{1});
    const json* probe = find(plane, "pFluorescentProbe_dic");
    const json* lightPath = find(plane, "pFilterPath_dic");

    double ex = representativeWavelength(probe, "m_ExcitationSpectrum_dic");
    double em = 0.0;
    if (componentCount == 3) {
        // Colour planes: blue, green and red in this order; the probe's emission is not used.
        constexpr double kColourPlaneNm[] = {420.0, 515.0, 590.0};
        // A plane index of 3 or more has no nominal colour; its 0 writes no emission key.
        const double nominal = index < 3 ? kColourPlaneNm[index] : 0.0;
        // The nominal colour takes the place of the emission in the search. If the filters give
        // nothing either, it serves as excitation too: plane 1 without probe and filters gets 515
        // for both.
        if (ex == 0.0 && lightPath) ex = closestExcitationWavelength(nominal, *lightPath);
        if (ex == 0.0) ex = nominal;
        em = nominal;
    } else {
        em = representativeWavelength(probe, "m_EmissionSpectrum_dic");
        // The emission must be settled before the excitation, because the filter search on the
        // next line measures distances from it.
        if (em == 0.0 && lightPath) em = meanEmissionWavelength(*lightPath);
        if (ex == 0.0 && lightPath) ex = closestExcitationWavelength(em, *lightPath);
    }
    if (em > 0.0) detail::member(channel, "emissionLambdaNm") = em;
    if (ex > 0.0) detail::member(channel, "excitationLambdaNm") = ex;
}

}  // namespace Tov::JsonMetadata
