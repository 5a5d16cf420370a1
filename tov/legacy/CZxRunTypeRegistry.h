#pragma once
// Table-driven registration of record types in the runtype registry.
//
// A record schema is a constexpr array of member rows; RegisterRunTypeMembers
// builds the record's sample from the rows, in order, and registers it under
// the record's name (CZxVariant::RegisterRunType). How a row becomes a member:
// - "zx_int32", "zx_uint32", "zx_int64", "zx_uint64", "double": that kind
//   holding defaultValue (integers take it truncated toward zero, saturated);
// - "bool": true when defaultValue is not 0;
// - "CZxStringW", "CZxByteArray", "voidPtr": empty text, empty array, null;
// - any other runtype ("CZxListVariant" or a record registered earlier): a
//   clone of its registered sample, so a nested record carries its defaults.
//   Only these rows consult the registry, so the first sample lookup (which
//   registers the built-in kinds) happens at the first such row.
//
// Example:
//   constexpr SZxRunTypeMember kIPoint[] = {{L"x", "zx_int32", 0}, {L"y", "zx_int32", 0}};
//   RegisterRunTypeMembers(L"RZxIPoint", kIPoint);

#include <cstddef>
#include <span>

#include "tov/core/Export.h"
#include "tov/legacy/CZxVariant.h"

namespace TovLegacy {

struct SZxRunTypeMember {
    const wchar_t* name;
    const char* runtype;  // a value kind's runtype name or a registered record
    double defaultValue;  // numbers and bool; ignored for the other kinds
};

// One member built from its row; its type change is disabled.
TOV_EXPORT CZxVariant MakeRunTypeMember(const SZxRunTypeMember& member);
// The record sample: CreateStruct(recordName, the members in row order).
TOV_EXPORT CZxVariant MakeRunTypeSample(const wchar_t* recordName, std::span<const SZxRunTypeMember> members);
// Builds the sample and registers it; returns RegisterRunType's result (0, or
// -9 for a name already registered with another structure).
TOV_EXPORT int RegisterRunTypeMembers(const wchar_t* recordName, std::span<const SZxRunTypeMember> members);

}  // namespace TovLegacy
