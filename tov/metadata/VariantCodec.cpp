// Type-suffixed JSON from and to variant trees.
#include <string>

#include "tov/legacy/CZxByteArray.h"
#include "tov/legacy/CZxString.h"
#include "tov/legacy/CZxVariant.h"
#include "tov/legacy/CZxVariantData.h"
#include "tov/metadata/JsonMetadata.h"
#include "tov/metadata/detail/Codec.h"
#include "tov/metadata/detail/Json.h"
#include "tov/metadata/detail/LegacyAllocations.h"

namespace Tov::JsonMetadata {

namespace {

using namespace TovLegacy;

// Compares the exact run type and, on a match, reads through the getter. T follows from the
// getter, so the JSON value keeps its kind: bool, signed, unsigned or double. On a mismatch value
// and suffix stay untouched, which lets the caller chain the calls with || and stop at the first
// hit.
template <class Kind, class T>
bool setIfKind(const CZxVariant& variant, nlohmann::json& value, std::string& suffix, const char* kindSuffix,
               T (CZxVariant::*getter)(bool*) const) {
    if (!(variant.GetRunType() == Kind::GetClassRunType())) return false;
    suffix = kindSuffix;
    value = (variant.*getter)(nullptr);
    return true;
}

// Depth-first walk that returns its result through value, name and suffix. An empty suffix on
// return means the variant has no JSON form; the name is set regardless. The root has depth 0, so
// depth 300 still passes and 301 throws.
void variantToJson(nlohmann::json& value, const CZxVariant& variant, std::string& name, std::string& suffix,
                   int depth) {
    detail::checkNestingDepth(depth);
    name = variant.GetName().GetUtf8();
    if (setIfKind<CZxVariantDataBool>(variant, value, suffix, "bol", &CZxVariant::GetBool) ||
        setIfKind<CZxVariantDataZx_int32>(variant, value, suffix, "i32", &CZxVariant::GetZx_int32) ||
        setIfKind<CZxVariantDataZx_uint32>(variant, value, suffix, "u32", &CZxVariant::GetZx_uint32) ||
        setIfKind<CZxVariantDataZx_int64>(variant, value, suffix, "i64", &CZxVariant::GetZx_int64) ||
        setIfKind<CZxVariantDataZx_uint64>(variant, value, suffix, "u64", &CZxVariant::GetZx_uint64) ||
        setIfKind<CZxVariantDataDouble>(variant, value, suffix, "dbl", &CZxVariant::GetDouble)) {
        return;
    }
    if (variant.GetRunType() == CZxVariantDataCZxStringW::GetClassRunType()) {
        suffix = "str";
        value = variant.GetCZxStringW(nullptr).GetUtf8();
        return;
    }
    if (variant.GetRunType() == CZxVariantDataCZxByteArray::GetClassRunType()) {
        // An empty array gives null under "bar".
        const CZxByteArray bytes = variant.GetCZxByteArray(nullptr);
        suffix = "bar";
        value = encodeBase64(bytes.GetData(), bytes.GetSize());
        return;
    }

    // Any other runtype is a list (a plain list or a record); no value, "voidPtr" and
    // non-lists have no members and no JSON form.
    const int count = variant.GetCount();
    // Leaves the suffix empty, which makes the calling level skip this variant.
    if (count < 0) return;
    // Stays null until a member is stored. A list that is empty, or whose members were all
    // skipped, thus ends without a suffix and is dropped by its parent in turn.
    nlohmann::json members;
    for (int i = 0; i < count; ++i) {
        nlohmann::json memberValue;
        std::string memberName;
        std::string memberSuffix;
        variantToJson(memberValue, variant[i], memberName, memberSuffix, depth + 1);
        if (memberSuffix.empty()) continue;
        // The index counts skipped members too: of three unnamed items whose middle one has no
        // JSON form, the others are named from 0 and 2. When two members yield the same item name,
        // the later value replaces the earlier.
        if (memberName.empty() || memberName == "no_name") memberName = makeJsonArrayNameFromIndex(i);
        detail::member(members, makeJsonItemName(memberName, memberSuffix)) = std::move(memberValue);
    }
    if (!members.is_null()) {
        suffix = "dic";
        value = std::move(members);
    }
}

// The target that detail::writeJsonMembers drives: it calls put for scalars and nested for objects
// and arrays. It only refers to the variant, which must outlive it.
struct VariantTarget {
    CZxVariant& variant;

    void nested(const CZxStringW& name, const nlohmann::json& json, int depth) {
        CZxVariant record;
        VariantTarget inner{record};
        detail::writeJsonMembers(inner, json, depth);
        // Attached only once it is filled, so an exception further down leaves this level without
        // the partial record. An empty object still adds an empty record.
        variant.SetOrAppend(name, record);
    }
    template <class T>
    void put(const CZxStringW& name, const T& value) {
        variant.SetOrAppend(name, CZxVariant(value, CZxStringW()));
    }
};

}  // namespace

void makeJsonFromCZxVariant_low(nlohmann::json& value, const TovLegacy::CZxVariant& variant,
                                std::string& name, std::string& suffix) {
    // One check spans the whole recursive walk. It is consulted last, so the output arguments may
    // already be written when it throws.
    const detail::LegacyAllocationCheck allocations;
    variantToJson(value, variant, name, suffix, 0);
    allocations.check();
}

void makeJsonFromCZxVariant(nlohmann::json& out, const TovLegacy::CZxVariant& variant) {
    // A variant without data leaves out as it was.
    if (!variant.GetData()) return;
    nlohmann::json value;
    std::string name;
    std::string suffix;
    makeJsonFromCZxVariant_low(value, variant, name, suffix);
    // The test is on the name, not the suffix: an unnamed root adds nothing, while a named root
    // without a JSON form is stored as null.
    if (!name.empty()) detail::member(out, makeJsonItemName(name, suffix)) = std::move(value);
}

// Writes straight into target, so members set before an exception remain there. Null JSON adds
// nothing.
void makeCZxVariantFromJson(TovLegacy::CZxVariant& target, const nlohmann::json& json) {
    const detail::LegacyAllocationCheck allocations;
    VariantTarget writer{target};
    detail::writeJsonMembers(writer, json, 0);
    allocations.check();
}

}  // namespace Tov::JsonMetadata
