#pragma once
// Optical filter spectra of the legacy light-path records, and the excitation and emission
// wavelengths derived from them for the channel metadata.
//
// A spectrum is either a measured transmission curve (samples) or a list of edges and lines
// (band starts, band ends, single lines). Combining two spectra keeps the wavelengths that both
// pass; when they share none, the result is pulled to the facing edges.

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/core/Export.h"

namespace Tov::JsonMetadata {

// Placement of a filter in the light path, as stored by the legacy records. Only some values
// have a role in the wavelength rules (6 first, 2 and 3 for emission, 1, 3 and 4 for excitation).
enum OpticalFilterPlacement : std::uint32_t {};

class TOV_EXPORT OpticalFilterSpectrum {
public:
    // Point types with a role; other stored values are kept but never selected by a rule.
    // 5 has no name: it is accepted only as the second point after a singleLine.
    enum SpectrumPointType : std::uint32_t {
        curvePoint = 1,
        bandStart = 2,
        bandEnd = 3,
        singleLine = 4,
    };

    struct SpectrumPoint {
        double transmission = 0.0;
        double wavelengthNm = 0.0;
        SpectrumPointType pointType{};
    };

    // How far (in nanometres) the rules move an edge.
    static constexpr double dWlEps = 1.0;

    bool measuredCurve = false;
    std::vector<SpectrumPoint> points;

    // Replaces the spectrum by a legacy spectrum record (type-suffixed JSON).
    void loadFromJson(const nlohmann::json& spectrum);

    // Replaces this spectrum by the pass bands it shares with `other`; two spectra without a
    // common wavelength give a narrow band at the lower edge of the upper one.
    OpticalFilterSpectrum& combine(const OpticalFilterSpectrum& other);

    // One merge pass. With `gapOut`, the smallest distance between facing edges is searched and
    // the result kept only when the spectra overlap (*gapOut is 0). With `gapNm` > 0, facing edges
    // closer than that are pulled together and every emitted wavelength is shifted up by it.
    OpticalFilterSpectrum& combine(OpticalFilterSpectrum other, double gapNm, double* gapOut);

    // Peak wavelength and the wavelengths of the half-maximum edges (sample wavelengths, no
    // interpolation). False when there is no peak or, for a curve, an edge is missing; the peak
    // of a curve is written even then.
    bool peakAndFwhm(double& peakNm, double& lowNm, double& highNm) const;
};

// Emission wavelength of a light path ("m_pFilter_dic" holding the filters); 0.0 when none.
TOV_EXPORT double meanEmissionWavelength(const nlohmann::json& lightPath);

// Excitation wavelength of a light path that best fits `emissionNm`; 0.0 when none.
TOV_EXPORT double closestExcitationWavelength(double emissionNm, const nlohmann::json& lightPath);

// Adds "excitationLambdaNm" and "emissionLambdaNm" (when positive) to the channel object being
// built from a picture-plane record; `index` is the plane's position among the planes.
TOV_EXPORT void readWavelengths(nlohmann::json& channel, const nlohmann::json& plane, unsigned index);

}  // namespace Tov::JsonMetadata
