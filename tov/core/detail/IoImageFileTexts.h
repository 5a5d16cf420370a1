#pragma once
// Text tables of the image-file record enumerations: row i holds value i and its JSON text.
// Shared by the conversions and their tests; not part of the library's interface.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tov/core/IoImageFile.h"

namespace Tov::detail {

template <class Enum>
struct EnumText {
    Enum value;
    std::string_view text;
};

inline constexpr std::array<EnumText<IoImageFile::CompressionType>, 3> compressionTypeTexts{{
    {IoImageFile::CompressionType::None, "none"},
    {IoImageFile::CompressionType::Lossless, "lossless"},
    {IoImageFile::CompressionType::Lossy, "lossy"},
}};

inline constexpr std::array<EnumText<IoImageFile::PixelDataFormat>, 2> pixelDataFormatTexts{{
    {IoImageFile::PixelDataFormat::Unsigned, "unsigned"},
    {IoImageFile::PixelDataFormat::Float, "float"},
}};

inline constexpr std::array<EnumText<IoImageFile::ExperimentLoopType>, 5> experimentLoopTypeTexts{{
    {IoImageFile::ExperimentLoopType::Unknown, "unknown"},
    {IoImageFile::ExperimentLoopType::XYPosLoop, "XYPosLoop"},
    {IoImageFile::ExperimentLoopType::TimeLoop, "TimeLoop"},
    {IoImageFile::ExperimentLoopType::NETimeLoop, "NETimeLoop"},
    {IoImageFile::ExperimentLoopType::ZStackLoop, "ZStackLoop"},
}};

inline constexpr std::array<EnumText<IoImageFile::AxisInterpretation>, 2> axisInterpretationTexts{{
    {IoImageFile::AxisInterpretation::Distance, "distance"},
    {IoImageFile::AxisInterpretation::Time, "time"},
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
