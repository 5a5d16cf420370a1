#pragma once
// Text tables of the image-file record enumerations: row i holds value i and its JSON text.
// Shared by the conversions and their tests; not part of the library's interface.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tov/core/IoImageFileRecords.h"

namespace Tov::detail {

template <class Enum>
struct EnumText {
    Enum value;
    std::string_view text;
};

inline constexpr std::array<EnumText<IoImageFileRecords::CompressionType>, 3> compressionTypeTexts{{
    {IoImageFileRecords::CompressionType::None, "none"},
    {IoImageFileRecords::CompressionType::Lossless, "lossless"},
    {IoImageFileRecords::CompressionType::Lossy, "lossy"},
}};

inline constexpr std::array<EnumText<IoImageFileRecords::PixelDataFormat>, 2> pixelDataFormatTexts{{
    {IoImageFileRecords::PixelDataFormat::Unsigned, "unsigned"},
    {IoImageFileRecords::PixelDataFormat::Float, "float"},
}};

inline constexpr std::array<EnumText<IoImageFileRecords::ExperimentLoopType>, 5> experimentLoopTypeTexts{{
    {IoImageFileRecords::ExperimentLoopType::Unknown, "unknown"},
    {IoImageFileRecords::ExperimentLoopType::XYPosLoop, "XYPosLoop"},
    {IoImageFileRecords::ExperimentLoopType::TimeLoop, "TimeLoop"},
    {IoImageFileRecords::ExperimentLoopType::NETimeLoop, "NETimeLoop"},
    {IoImageFileRecords::ExperimentLoopType::ZStackLoop, "ZStackLoop"},
}};

inline constexpr std::array<EnumText<IoImageFileRecords::AxisInterpretation>, 2> axisInterpretationTexts{{
    {IoImageFileRecords::AxisInterpretation::Distance, "distance"},
    {IoImageFileRecords::AxisInterpretation::Time, "time"},
}};

// The text of value. Only a caller setting a field directly can hold a value outside the table;
// it gets the value-0 text rather than a read from past the table's end.
template <class Enum, std::size_t N>
constexpr std::string_view enumText(const std::array<EnumText<Enum>, N>& table, std::int64_t value) {
    const bool inTable = value >= 0 && static_cast<std::uint64_t>(value) < N;
    return table[inTable ? static_cast<std::size_t>(value) : 0].text;
}

// The conversions index the tables by value.
template <class Enum, std::size_t N>
constexpr bool isIndexedByValue(const std::array<EnumText<Enum>, N>& table) {
    for (std::size_t i = 0; i < N; ++i)
        if (static_cast<std::size_t>(table[i].value) != i) return false;
    return true;
}
static_assert(isIndexedByValue(compressionTypeTexts));
static_assert(isIndexedByValue(pixelDataFormatTexts));
static_assert(isIndexedByValue(experimentLoopTypeTexts));
static_assert(isIndexedByValue(axisInterpretationTexts));

}  // namespace Tov::detail
