// Type-suffixed JSON from and to the lite-variant encoding.
#include <string>

#include "tov/legacy/CZxByteArray.h"
#include "tov/legacy/CZxLiteVariantR.h"
#include "tov/legacy/CZxLiteVariantW.h"
#include "tov/legacy/CZxString.h"
#include "tov/legacy/detail/CZxLiteVariantEncoding.h"
#include "tov/metadata/JsonMetadata.h"
#include "tov/metadata/detail/Codec.h"
#include "tov/metadata/detail/Json.h"
#include "tov/metadata/detail/LegacyAllocations.h"

namespace Tov::JsonMetadata {

namespace {

namespace Item = TovLegacy::LiteVariantEncoding;

// Sets value and suffix together, because the suffix later becomes part of the item's JSON key and
// must name the type that was stored.
template <class T>
void setScalar(nlohmann::json& value, std::string& suffix, const char* scalarSuffix, const T& scalar) {
    suffix = scalarSuffix;
    value = scalar;
}

// Converts the item under the reader's cursor and, for a level, recurses into its children. An
// item without a JSON form leaves value and suffix as the caller passed them, here null and empty;
// name is set in either case.
void liteItemToJson(nlohmann::json& value, TovLegacy::CZxLiteVariantR& reader, std::string& name,
                    std::string& suffix, int depth) {
    // Runs on entry to each recursion with depth one higher than for the parent, so it comes
    // before any read of the nested level.
    detail::checkNestingDepth(depth);
    name = reader.GetCurrentName().GetUtf8();
    switch (reader.GetCurrentType()) {
        case Item::kBool:
            // The argument's type selects which type is read, so the literals 0, 0u, 0ll and 0.0
            // in these cases must keep their suffixes.
            setScalar(value, suffix, "bol", reader.GetCurrentValue(false));
            break;
        case Item::kInt32:
            setScalar(value, suffix, "i32", reader.GetCurrentValue(0));
            break;
        case Item::kUInt32:
            setScalar(value, suffix, "u32", reader.GetCurrentValue(0u));
            break;
        case Item::kInt64:
            setScalar(value, suffix, "i64", reader.GetCurrentValue(0ll));
            break;
        case Item::kUInt64:
            setScalar(value, suffix, "u64", reader.GetCurrentValue(0ull));
            break;
        case Item::kDouble:
            setScalar(value, suffix, "dbl", reader.GetCurrentValue(0.0));
            break;
        case Item::kText: {
            TovLegacy::CZxStringW text;
            reader.GetCurrentValueCZxStringW(text, L"");
            suffix = "str";
            value = text.GetUtf8();
            break;
        }
        case Item::kBytes: {
            // An empty byte array has no JSON form.
            TovLegacy::CZxByteArray bytes;
            if (reader.GetCurrentValue(bytes) == 0 && bytes.GetSize() > 0) {
                suffix = "bar";
                value = encodeBase64(bytes.GetData(), bytes.GetSize());
            }
            break;
        }
        case Item::kLevel: {
            // Entered as the item under the cursor, not looked up by name: a stored name may be
            // any text, also one that the reader would take for a path.
            unsigned int count = 0;
            // A level that can't be entered is left without value and suffix. LevelEnd is skipped
            // as well, since it must pair only with a successful begin.
            if (reader.CurrentLevelBegin(&count) != 0) break;
            reader.FirstValue();
            nlohmann::json members;
            for (unsigned int i = 0; i < count; ++i) {
                nlohmann::json childValue;
                std::string childName;
                std::string childSuffix;
                // Each child starts with fresh locals, so a child without a JSON form can't
                // inherit the value or suffix of the one before it.
                liteItemToJson(childValue, reader, childName, childSuffix, depth + 1);
                // Unnamed children are named by their position i in the level, counting named ones
                // too, so that several of them get separate keys.
                if (childName.empty()) childName = makeJsonArrayNameFromIndex(static_cast<int>(i));
                // A child without a JSON form still gets a member here: a null value under a key
                // made with an empty suffix.
                detail::member(members, makeJsonItemName(childName, childSuffix)) = std::move(childValue);
                // The walk ends at the stored count or at the first failed step, whichever comes
                // first; the children read so far are kept.
                if (reader.NextValue() != 0) break;
            }
            // Still null when the count was 0, so an empty level gets neither value nor suffix,
            // just as an empty byte array does.
            if (!members.is_null()) {
                suffix = "dic";
                value = std::move(members);
            }
            // Leaves the level again so that the NextValue of an enclosing call steps on from this
            // item and not from inside it.
            reader.LevelEnd();
            break;
        }
        default:
            // Type 7 (pointer), 10 (level with absolute offsets) and 0 (end): no JSON form.
            break;
    }
}

// Adapter through which detail::writeJsonMembers writes into a lite-variant writer. It holds the
// writer by reference and must not outlive it.
struct WriterTarget {
    TovLegacy::CZxLiteVariantW& writer;

    // Recurses through writeJsonMembers with this same target, so the members written between
    // LevelBegin and LevelEnd land inside the new level.
    void nested(const TovLegacy::CZxStringW& name, const nlohmann::json& json, int depth) {
        detail::throwOnLegacyGrowthFailure(writer.LevelBegin(name));
        detail::writeJsonMembers(*this, json, depth);
        detail::throwOnLegacyGrowthFailure(writer.LevelEnd());
    }
    // Overload resolution prefers this non-template over the template below for text, which is
    // handed to the writer as a character pointer.
    void put(const TovLegacy::CZxStringW& name, const TovLegacy::CZxStringW& text) {
        detail::throwOnLegacyGrowthFailure(writer.Set(text.GetString(), name));
    }
    template <class T>
    void put(const TovLegacy::CZxStringW& name, const T& value) {
        detail::throwOnLegacyGrowthFailure(writer.Set(value, name));
    }
};

}  // namespace

// The reader is taken const because the item under the cursor is read without changing what it
// points at; the walk moves the cursor through the item and puts it back.
void makeJsonFromCZxLiteVariantR_low(nlohmann::json& value, const TovLegacy::CZxLiteVariantR& reader,
                                     std::string& name, std::string& suffix) {
    // Created before the walk and asked after it, so that the check spans every legacy call the
    // walk makes.
    const detail::LegacyAllocationCheck allocations;
    liteItemToJson(value, const_cast<TovLegacy::CZxLiteVariantR&>(reader), name, suffix, 0);
    allocations.check();
}

// Adds the reader's item to out as one member whose key joins its name and suffix. A reader of
// size 0 leaves out untouched.
void makeJsonFromCZxLiteVariantR(nlohmann::json& out, const TovLegacy::CZxLiteVariantR& reader) {
    if (reader.GetSize() == 0) return;
    nlohmann::json value;
    std::string name;
    std::string suffix;
    makeJsonFromCZxLiteVariantR_low(value, reader, name, suffix);
    detail::member(out, makeJsonItemName(name, suffix)) = std::move(value);
}

// Writes the members of json straight into the writer at its current level, without opening a
// level around them; nesting starts at depth 0.
void makeCZxLiteVariantWFromJson_low(TovLegacy::CZxLiteVariantW& writer, const nlohmann::json& json) {
    const detail::LegacyAllocationCheck allocations;
    WriterTarget target{writer};
    detail::writeJsonMembers(target, json, 0);
    allocations.check();
}

// A null document writes nothing, so the writer stays as it was.
void makeCZxLiteVariantWFromJson(TovLegacy::CZxLiteVariantW& writer, const nlohmann::json& json) {
    if (json.is_null()) return;
    makeCZxLiteVariantWFromJson_low(writer, json);
}

}  // namespace Tov::JsonMetadata
