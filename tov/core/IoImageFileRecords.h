#pragma once
// The typed records of an image file's metadata documents (attributes, experiment loops, text
// information, channel metadata, frame metadata) with their JSON conversions. Programs reach
// them as members of the facade Tov::IoImageFile (tov/facade/IoImageFile.h), which derives
// from IoImageFileRecords; the devices below the facade use them under this name.
//
// The records are plain aggregates. Their conversions are nlohmann::adl_serializer
// specialisations for the records' own types, so `json j = record;` and `j.get_to(record)` use
// them; nothing is specialised for a standard type (the loops map of a channel is converted
// inside the channel's conversion). Reading updates an existing record from the keys present
// (lists are appended to, maps merged into) and stops at the first JSON library exception
// without rolling back what it already stored.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/core/Export.h"

namespace Tov {

struct IoImageFileRecords {
    // Enumerations are 32-bit values written to JSON as texts. An unrecognised text reads as
    // value 0; a value outside the table (only a caller setting a field directly makes one) is
    // written as the text of value 0.
    enum class CompressionType : std::int32_t { None = 0, Lossless = 1, Lossy = 2 };
    enum class PixelDataFormat : std::int32_t { Unsigned = 0, Float = 1 };
    enum class ExperimentLoopType : std::int32_t {
        Unknown = 0,
        XYPosLoop = 1,
        TimeLoop = 2,
        NETimeLoop = 3,
        ZStackLoop = 4
    };
    enum class AxisInterpretation : std::int32_t { Distance = 0, Time = 1 };

    // The image attributes document. Default: all zero, "none", "unsigned".
    struct Attributes {
        std::int64_t bitsPerComponentInMemory = 0;
        std::int64_t bitsPerComponentSignificant = 0;
        std::int64_t componentCount = 0;
        double compressionLevel = 0.0;
        CompressionType compressionType = CompressionType::None;
        std::int64_t heightPx = 0;
        PixelDataFormat pixelDataType = PixelDataFormat::Unsigned;
        std::int64_t sequenceCount = 0;
        std::int64_t tileHeightPx = 0;
        std::int64_t tileWidthPx = 0;
        std::int64_t widthBytes = 0;
        std::int64_t widthPx = 0;

        bool operator==(const Attributes&) const = default;
    };

    // One loop of the acquisition experiment; the experiment document is a JSON array of
    // these, typed as std::vector<ExperimentLoop>. `parameters` is carried, not interpreted.
    struct ExperimentLoop {
        ExperimentLoopType type = ExperimentLoopType::Unknown;
        std::int32_t count = 0;
        std::int32_t nestingLevel = 0;
        nlohmann::json parameters{};

        bool operator==(const ExperimentLoop&) const = default;
    };

    // Free-text descriptions of an image.
    struct TextInfo {
        std::string imageId{};
        std::string type{};
        std::string group{};
        std::string sampleId{};
        std::string author{};
        std::string description{};
        std::string capturing{};
        std::string sampling{};
        std::string location{};
        std::string date{};
        std::string conclusion{};
        std::string info1{};
        std::string info2{};
        std::string optics{};
        std::string appVersion{};

        bool operator==(const TextInfo&) const = default;
    };

    // A channel's description. The colour holds red in bits 0-7, green in 8-15, blue in 16-23;
    // its text form ("#rrggbb") drops bits 24-31.
    struct ChannelInfo {
        std::string name{};
        std::int64_t index = 0;
        std::uint32_t colorRGB = 0xFFFFFFFFu;
        double excitationLambdaNm = 0.0;
        double emissionLambdaNm = 0.0;

        bool operator==(const ChannelInfo&) const = default;
    };

    // Loop type text (such as "TimeLoop") to the loop's position in the experiment's list.
    using Loops = std::map<std::string, int>;

    struct MicroscopeInfo {
        std::string objectiveName{};
        double objectiveMagnification = 1.0;
        double objectiveNumericalAperture = 1.0;
        double projectiveMagnification = 1.0;
        double zoomMagnification = 1.0;
        double immersionRefractiveIndex = 1.0;
        double pinholeDiameterUm = 1.0;
        std::set<std::string> modalityFlags{};

        bool operator==(const MicroscopeInfo&) const = default;
    };

    // Geometry of a channel's volume; per-axis arrays hold x, y, z.
    struct VolumeInfo {
        std::array<bool, 3> axesCalibrated{false, false, false};
        std::array<double, 3> axesCalibration{0.0, 0.0, 0.0};
        std::array<AxisInterpretation, 3> axesInterpretation{
            AxisInterpretation::Distance, AxisInterpretation::Distance, AxisInterpretation::Distance};
        std::array<std::int64_t, 3> voxelCount{0, 0, 0};
        std::int64_t bitsPerComponentInMemory = 0;
        std::int64_t bitsPerComponentSignificant = 0;
        std::int64_t componentCount = 0;
        PixelDataFormat componentDataFormat = PixelDataFormat::Unsigned;
        std::array<double, 4> cameraTransformationMatrix{1.0, 0.0, 0.0, 1.0};
        // 2 x 3, row by row.
        std::array<double, 6> pixelToStageTransformationMatrix{1.0, 0.0, 0.0, 0.0, 1.0, 0.0};

        bool operator==(const VolumeInfo&) const = default;
    };

    struct ChannelMetadata {
        ChannelInfo channel{};
        Loops loops{};
        MicroscopeInfo microscope{};
        VolumeInfo volume{};

        bool operator==(const ChannelMetadata&) const = default;
    };

    // The metadata document. `frameCount` lives under "contents" in JSON, next to a
    // "channelCount" that is written from the channel list and never read back.
    struct Metadata {
        std::int64_t frameCount = 0;
        std::vector<ChannelMetadata> channels{};

        bool operator==(const Metadata&) const = default;
    };

    struct FrameTime {
        double relativeTimeMs = 0.0;
        double absoluteJulianDayNumber = 0.0;
        // A flag: 0 clear, anything else set (written as the text "NIDAQ").
        std::int32_t timerSourceHardware = 0;

        bool operator==(const FrameTime&) const = default;
    };

    struct FramePosition {
        std::array<double, 3> stagePositionUm{0.0, 0.0, 0.0};

        bool operator==(const FramePosition&) const = default;
    };

    struct ChannelFrameMetadata {
        FrameTime time{};
        FramePosition position{};

        bool operator==(const ChannelFrameMetadata&) const = default;
    };

    // The frame metadata document of one frame.
    struct FrameMetadata {
        std::vector<ChannelFrameMetadata> channels{};

        bool operator==(const FrameMetadata&) const = default;
    };
};

}  // namespace Tov

namespace nlohmann {

#define TOV_IMAGE_FILE_SERIALIZER(Type)                            \
    template <>                                                    \
    struct TOV_EXPORT adl_serializer<Type, void> {                 \
        static void to_json(::nlohmann::json& j, const Type& r);   \
        static void from_json(const ::nlohmann::json& j, Type& r); \
    }

TOV_IMAGE_FILE_SERIALIZER(Tov::IoImageFileRecords::Attributes);
TOV_IMAGE_FILE_SERIALIZER(Tov::IoImageFileRecords::ExperimentLoop);
// A list of our loops: every program that can name the element type sees this.
TOV_IMAGE_FILE_SERIALIZER(std::vector<Tov::IoImageFileRecords::ExperimentLoop>);
TOV_IMAGE_FILE_SERIALIZER(Tov::IoImageFileRecords::TextInfo);
TOV_IMAGE_FILE_SERIALIZER(Tov::IoImageFileRecords::ChannelInfo);
TOV_IMAGE_FILE_SERIALIZER(Tov::IoImageFileRecords::MicroscopeInfo);
TOV_IMAGE_FILE_SERIALIZER(Tov::IoImageFileRecords::VolumeInfo);
TOV_IMAGE_FILE_SERIALIZER(Tov::IoImageFileRecords::ChannelMetadata);
TOV_IMAGE_FILE_SERIALIZER(Tov::IoImageFileRecords::Metadata);
TOV_IMAGE_FILE_SERIALIZER(Tov::IoImageFileRecords::FrameTime);
TOV_IMAGE_FILE_SERIALIZER(Tov::IoImageFileRecords::FramePosition);
TOV_IMAGE_FILE_SERIALIZER(Tov::IoImageFileRecords::ChannelFrameMetadata);
TOV_IMAGE_FILE_SERIALIZER(Tov::IoImageFileRecords::FrameMetadata);

#undef TOV_IMAGE_FILE_SERIALIZER

}  // namespace nlohmann
