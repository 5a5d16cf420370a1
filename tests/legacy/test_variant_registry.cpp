// The runtype registry, record construction, runtype changes and concurrent
// deep copies. Every record registered here has a name of its own, since the
// registry is process-wide and never forgets.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tov/legacy/CZxRunTypeRegistry.h"
#include "tov/legacy/CZxVariant.h"

using namespace TovLegacy;

namespace VariantTest {  // test_variant.cpp
// The tests compare the returned text whole. Two messages from one action come back joined in the
// order printed, with nothing between them, as CreateStructAndCreateStructNamed expects.
std::string printed(const std::function<void()>& action);
std::string runtypeOf(const CZxVariant& v);
}  // namespace VariantTest

namespace {

using VariantTest::printed;
using VariantTest::runtypeOf;

int indexOf(const char* name) {
    return CZxVariant::GetRunTypeIndex(CZxVariantRunType(name), false);
}

// The third column is the default value. It is 1 for a and 0 for b, so a test can tell a member
// that took its default from one that was merely zeroed.
constexpr SZxRunTypeMember kPair[] = {{L"a", "zx_int32", 1}, {L"b", "zx_int32", 0}};
// Same kinds in the same order as kPair, with other names and defaults, so registering it under
// kPair's name shows that neither is compared.
constexpr SZxRunTypeMember kPairRenamed[] = {{L"p", "zx_int32", 8}, {L"q", "zx_int32", 9}};
// Differs from kPair in the kind of b alone, so a refusal cannot come from names, defaults or
// count.
constexpr SZxRunTypeMember kPairOtherKind[] = {{L"a", "zx_int32", 1}, {L"b", "double", 0}};
constexpr SZxRunTypeMember kTriple[] = {{L"a", "zx_int32", 1}, {L"b", "zx_int32", 0}, {L"c", "zx_int32", 0}};

TEST(VariantRegistry, BuiltInKindsFollowTheirTableOrder) {
    CZxVariant::GetRunTypeSample(CZxVariantRunType("zx_int32"));  // the first lookup registers them
    const char* const builtIns[] = {"unknown",    "zx_int32",     "zx_uint32",     "zx_int64",
                                    "zx_uint64",  "double",       "bool",          "voidPtr",
                                    "CZxStringW", "CZxByteArray", "CZxListVariant"};
    // Positions are taken relative to "unknown", so the check holds wherever the built-in block
    // starts. If first were 0, "double", at i = 5, would have to have index 5.
    const int first = indexOf("unknown");
    ASSERT_GE(first, 0);
    for (int i = 0; i < 11; ++i) EXPECT_EQ(indexOf(builtIns[i]), first + i) << builtIns[i];

    EXPECT_EQ(CZxVariant::GetRunTypeSample("unknown").GetData(), nullptr);
    EXPECT_EQ(CZxVariant::GetRunTypeSample("double").GetDouble(), 0.0);
    EXPECT_EQ(CZxVariant::GetRunTypeSample("CZxListVariant").GetCount(), 0);
    EXPECT_EQ(CZxVariant::GetRunTypeSample("CZxStringW").GetName().GetUtf8(), "CZxStringW");
}

TEST(VariantRegistry, IndexesCountNewEntriesOnly) {
    // The lambda uses EXPECT_EQ because gtest's fatal assertions return without a value and do not
    // compile in a function that returns int.
    const int first = [] {
        EXPECT_EQ(RegisterRunTypeMembers(L"RZxRegIndexA", kPair), 0);
        return indexOf("RZxRegIndexA");
    }();
    ASSERT_GE(first, 0);
    EXPECT_EQ(RegisterRunTypeMembers(L"RZxRegIndexB", kPair), 0);
    // Holds as long as nothing else registers a record between the two calls, so no test may leave
    // a registering thread running behind it.
    EXPECT_EQ(indexOf("RZxRegIndexB"), first + 1);
    // Re-registrations, accepted or refused, do not move the counter.
    EXPECT_EQ(RegisterRunTypeMembers(L"RZxRegIndexA", kPair), 0);
    printed([] { EXPECT_EQ(RegisterRunTypeMembers(L"RZxRegIndexA", kTriple), -9); });
    EXPECT_EQ(RegisterRunTypeMembers(L"RZxRegIndexC", kPair), 0);
    EXPECT_EQ(indexOf("RZxRegIndexA"), first);
    EXPECT_EQ(indexOf("RZxRegIndexC"), first + 2);
}

TEST(VariantRegistry, ReRegistrationComparesStructureOnly) {
    ASSERT_EQ(RegisterRunTypeMembers(L"RZxRegTwice", kPair), 0);
    // The reference is read again after later registrations, accepted and refused, so the test
    // relies on a stored sample keeping its address and content.
    const CZxVariant& sample = CZxVariant::GetRunTypeSample("RZxRegTwice");
    EXPECT_EQ(&CZxVariant::GetRunTypeSample("RZxRegTwice"), &sample);
    EXPECT_EQ(runtypeOf(sample), "RZxRegTwice");  // the stored copy carries the record's name

    // Same kinds in the same order: equal, and the first definition stays.
    EXPECT_EQ(printed([] { EXPECT_EQ(RegisterRunTypeMembers(L"RZxRegTwice", kPairRenamed), 0); }), "");
    // kPairRenamed was accepted but not stored: the member is still called a, not p, and its
    // default is still 1, not 8.
    EXPECT_EQ(sample[L"a"].GetZx_int32(), 1);

    const std::string conflict = "Error: same Runtype already registered with different definition!";
    EXPECT_EQ(printed([] { EXPECT_EQ(RegisterRunTypeMembers(L"RZxRegTwice", kTriple), -9); }), conflict);
    EXPECT_EQ(printed([] { EXPECT_EQ(RegisterRunTypeMembers(L"RZxRegTwice", kPairOtherKind), -9); }),
              conflict);
    EXPECT_EQ(sample.GetCount(), 2);
    EXPECT_EQ(runtypeOf(sample[1]), "zx_int32");

    // A plain-list member with another number of items differs too.
    CZxVariant withList(CZxListVariant(), L"l");
    withList.Append(CZxVariant(1, L"x"));
    // Copied after x was appended, so longer ends up with x and y while withList keeps x alone.
    // Both are lists called l, and the item counts, 1 and 2, are the difference.
    CZxVariant longer(withList);
    longer.Append(CZxVariant(2, L"y"));
    ASSERT_EQ(CZxVariant::RegisterRunType(CZxVariant::CreateStruct(L"RZxRegListMember", {&withList})), 0);
    EXPECT_EQ(printed([&] {
                  EXPECT_EQ(
                      CZxVariant::RegisterRunType(CZxVariant::CreateStruct(L"RZxRegListMember", {&longer})),
                      -9);
              }),
              conflict);
}

TEST(VariantRegistry, NamesAndScalarSamples) {
    // The record starts under another name so that the spaced one comes from SetName(). "RZx Reg
    // Spaced" is then found in the registry as "RZx_Reg_Spaced".
    CZxVariant spaced = CZxVariant::CreateStruct(L"x", {});
    spaced.SetName(L"RZx Reg Spaced");
    ASSERT_EQ(CZxVariant::RegisterRunType(spaced), 0);
    EXPECT_GE(indexOf("RZx_Reg_Spaced"), 0);

    // A scalar sample keeps its kind's runtype; a variant built from its name
    // holds the kind's fresh default.
    EXPECT_EQ(printed([] { EXPECT_EQ(CZxVariant::RegisterRunType(CZxVariant(5, L"RZxRegScalarAlias")), 0); }),
              "Error: CZxVariantData::SetRunType(), can't set runtype!");
    // Registering the alias returned 0 despite the message above, so its name can be looked up
    // here.
    const CZxVariant built(CZxVariantRunType("RZxRegScalarAlias"), L"v");
    EXPECT_EQ(runtypeOf(built), "zx_int32");
    EXPECT_EQ(built.GetZx_int32(), 0);
    // Its re-registration compares the kinds of the two values.
    EXPECT_EQ(CZxVariant::RegisterRunType(CZxVariant(7, L"RZxRegScalarAlias")), 0);
    // The int32 7 was accepted against the stored 5, since values are not compared; 7.0 is refused
    // because its kind is double.
    printed([] { EXPECT_EQ(CZxVariant::RegisterRunType(CZxVariant(7.0, L"RZxRegScalarAlias")), -9); });
}

TEST(VariantRegistry, UnknownNames) {
    EXPECT_EQ(printed([] { EXPECT_EQ(indexOf("RZxRegNowhere"), -1); }), "");
    EXPECT_EQ(printed([] { CZxVariant::GetRunTypeIndex(CZxVariantRunType("RZxRegNowhere"), true); }),
              "Error: CZxVariant::GetRunTypeIndex(), can't find: 'RZxRegNowhere' runtype!");
    std::string out = printed([] {
        const CZxVariant v(CZxVariantRunType("RZxRegNowhere"), L"v");
        EXPECT_EQ(v.GetData(), nullptr);
    });
    EXPECT_EQ(out, "Error: CZxVariant::GetRunTypeSample(), can't find: 'RZxRegNowhere' runtype!");
    // A message longer than the legacy buffer is cut at 511 characters.
    out = printed([] { CZxVariant::GetRunTypeSample(CZxVariantRunType(std::string(600, 'n').c_str())); });
    EXPECT_EQ(out.size(), 511u);
    EXPECT_EQ(out.rfind("Error: CZxVariant::GetRunTypeSample(), can't find: 'nnn", 0), 0u);
}

TEST(VariantRegistry, MembersFromRows) {
    constexpr SZxRunTypeMember inner[] = {{L"dStep", "double", 1.0}, {L"aPlane", "CZxListVariant", 0}};
    constexpr SZxRunTypeMember outer[] = {
        {L"uiAll", "zx_uint32", 4294967295.0}, {L"iNeg", "zx_int32", -1},      {L"bOn", "bool", 1},
        {L"wsText", "CZxStringW", 0},          {L"pBytes", "CZxByteArray", 0}, {L"sInner", "RZxRegInner", 0},
        {L"ullBig", "zx_uint64", 0},
    };
    // The inner record goes first because a row of the outer one names RZxRegInner as its kind and
    // takes its defaults from that record.
    ASSERT_EQ(RegisterRunTypeMembers(L"RZxRegInner", inner), 0);
    ASSERT_EQ(RegisterRunTypeMembers(L"RZxRegOuter", outer), 0);

    const CZxVariant rec(CZxVariantRunType("RZxRegOuter"), L"rec");
    EXPECT_EQ(runtypeOf(rec), "RZxRegOuter");
    ASSERT_EQ(rec.GetCount(), 7);
    EXPECT_EQ(rec[L"uiAll"].GetZx_uint32(), 4294967295u);
    EXPECT_EQ(rec[L"iNeg"].GetZx_int32(), -1);
    EXPECT_TRUE(rec[L"bOn"].GetBool());
    EXPECT_EQ(runtypeOf(rec[L"wsText"]), "CZxStringW");
    EXPECT_EQ(runtypeOf(rec[L"pBytes"]), "CZxByteArray");
    EXPECT_EQ(runtypeOf(rec[L"ullBig"]), "zx_uint64");
    EXPECT_EQ(runtypeOf(rec[L"sInner"]), "RZxRegInner");
    EXPECT_EQ(rec[L"sInner"][L"dStep"].GetDouble(), 1.0);
    EXPECT_EQ(runtypeOf(rec[L"sInner"][L"aPlane"]), "CZxListVariant");
    // Members of a record built from its runtype are locked, so an assignment cannot change their
    // kind. CreateStructNamed's refusal of a double for a zx_int32 member rests on this.
    for (int i = 0; i < rec.GetCount(); ++i) EXPECT_FALSE(rec[i].IsEnabledTypeChange());
}

TEST(VariantRegistry, CreateStructAndCreateStructNamed) {
    const CZxVariant empty = CZxVariant::CreateStruct(L"empty rec", {});
    EXPECT_EQ(runtypeOf(empty), "CZxListVariant");
    EXPECT_EQ(empty.GetCount(), 0);
    EXPECT_EQ(empty.GetName().GetUtf8(), "empty_rec");

    const CZxVariant a(1, L"a"), b(2.5, L"b");
    // Null pointers are skipped rather than stored as empty members, so b lands at index 1, not 2.
    const CZxVariant two = CZxVariant::CreateStruct(L"two", {&a, nullptr, &b});
    ASSERT_EQ(two.GetCount(), 2);
    EXPECT_EQ(two[0].GetZx_int32(), 1);
    EXPECT_EQ(two[1].GetDouble(), 2.5);
    EXPECT_EQ(runtypeOf(two), "CZxListVariant");
    EXPECT_FALSE(two.IsEnabledTypeChange());
    // The two compare equal although one is named copy and the other two, so == does not look at
    // the outer name.
    EXPECT_EQ(CZxVariant::CreateStruct(L"copy", two.GetCZxListVariant()), two);

    ASSERT_EQ(RegisterRunTypeMembers(L"RZxRegNamed", kPair), 0);
    const CZxVariant b7(7, L"b"), missing(1, L"zz"), wrongKind(1.0, L"a");
    CZxVariant named;
    const std::string out = printed([&] {
        named = CZxVariant();  // nothing to nothing: silent
        const CZxVariant built = CZxVariant::CreateStructNamed(CZxVariantRunType("RZxRegNamed"), L"n",
                                                               {&b7, &missing, &wrongKind});
        EXPECT_EQ(runtypeOf(built), "RZxRegNamed");
        EXPECT_EQ(built[L"a"].GetZx_int32(), 1);
        EXPECT_EQ(built[L"b"].GetZx_int32(), 7);
    });
    // The messages follow the order of the list. b7 is assigned silently, missing finds no member
    // zz, so its target's runtype reads "unknown", and wrongKind meets a zx_int32 member. Neither
    // refusal stops the construction.
    EXPECT_EQ(out,
              "Error: can't do assignment from type: zx_int32 to: unknown, type change not enabled!"
              "Error: can't do assignment from type: double to: zx_int32, type change not enabled!");
}

// ---- runtype changes ----

class VariantRunTypeChange : public testing::Test {
protected:
    static void SetUpTestSuite() {
        RegisterRunTypeMembers(L"RZxRegAB", kPair);  // a = 1, b = 0
    }
    static CZxVariant list(std::initializer_list<CZxVariant> members) {
        CZxVariant v(CZxListVariant(), L"v");
        for (const CZxVariant& m : members) v.Append(m);
        v.EnableTypeChange(true);
        return v;
    }
};

TEST_F(VariantRunTypeChange, SameShapeIsRelabelledByPosition) {
    for (auto change : {&CZxVariant::SetRunType, &CZxVariant::SetRunTypeCompatible}) {
        CZxVariant v = list({CZxVariant(7, L"b"), CZxVariant(5, L"z")});
        EXPECT_EQ((v.*change)(CZxVariantRunType("RZxRegAB")), 0);
        EXPECT_EQ(runtypeOf(v), "RZxRegAB");
        // Position wins over name. The first item, called b, supplies a = 7, and the second,
        // called z, supplies b = 5; matching by name would have given b = 7.
        EXPECT_EQ(v[L"a"].GetZx_int32(), 7);
        EXPECT_EQ(v[L"b"].GetZx_int32(), 5);
        EXPECT_EQ(v.GetName().GetUtf8(), "v");
    }
}

TEST_F(VariantRunTypeChange, OtherShapeTakesDefaultsOrKeepsWhatFits) {
    CZxVariant v = list({CZxVariant(7, L"b"), CZxVariant(L"t", L"z"), CZxVariant(1, L"c")});
    // Three items cannot map onto two members, so SetRunType() drops the whole content, even the b
    // = 7 that would fit, and leaves the defaults 1 and 0.
    EXPECT_EQ(v.SetRunType(CZxVariantRunType("RZxRegAB")), 0);
    EXPECT_EQ(v[L"a"].GetZx_int32(), 1);
    EXPECT_EQ(v[L"b"].GetZx_int32(), 0);

    CZxVariant w = list({CZxVariant(7, L"b"), CZxVariant(L"t", L"z")});
    // The count matches but z is a string, so the shapes differ. SetRunTypeCompatible() then goes
    // by name and kind: b keeps 7, the absent a gets its default 1, and z is dropped.
    EXPECT_EQ(w.SetRunTypeCompatible(CZxVariantRunType("RZxRegAB")), 0);
    EXPECT_EQ(runtypeOf(w), "RZxRegAB");
    ASSERT_EQ(w.GetCount(), 2);
    EXPECT_EQ(w[L"a"].GetZx_int32(), 1);
    EXPECT_EQ(w[L"b"].GetZx_int32(), 7);

    CZxVariant otherKind = list({CZxVariant(7.0, L"b"), CZxVariant(L"t", L"z"), CZxVariant(1, L"c")});
    EXPECT_EQ(otherKind.SetRunTypeCompatible(CZxVariantRunType("RZxRegAB")), 0);
    EXPECT_EQ(otherKind[L"b"].GetZx_int32(), 0);  // a member of another kind is dropped
}

TEST_F(VariantRunTypeChange, RefusalsAndScalars) {
    CZxVariant locked = list({CZxVariant(1, L"a")});
    locked.EnableTypeChange(false);
    // A locked variant gives -9, while a runtype that has no sample with data gives -4 further
    // down, be it an unregistered name or "unknown".
    EXPECT_EQ(locked.SetRunType(CZxVariantRunType("RZxRegAB")), -9);
    EXPECT_EQ(locked.SetRunTypeCompatible(CZxVariantRunType("RZxRegAB")), -9);
    EXPECT_EQ(locked.SetRunType(CZxVariantRunType("CZxListVariant")), 0);  // already that runtype

    CZxVariant open = list({});
    EXPECT_EQ(printed([&] { EXPECT_EQ(open.SetRunType(CZxVariantRunType("RZxRegNotThere")), -4); }),
              "Error: CZxVariant::GetRunTypeSample(), can't find: 'RZxRegNotThere' runtype!");
    EXPECT_EQ(open.SetRunType(CZxVariantRunType("unknown")), -4);

    CZxVariant scalar(5, L"s");
    scalar.EnableTypeChange(true);
    EXPECT_EQ(scalar.SetRunType(CZxVariantRunType("double")), 0);
    EXPECT_EQ(runtypeOf(scalar), "double");
    EXPECT_EQ(scalar.GetDouble(), 0.0);  // the sample's default, not the converted value
}

TEST_F(VariantRunTypeChange, CloneOfARecordGivesItsDefaults) {
    CZxVariant rec(CZxVariantRunType("RZxRegAB"), L"r");
    rec[L"a"] = 9;
    std::unique_ptr<CZxVariantData> clone(rec.GetData()->Clone());
    const auto* list = dynamic_cast<CZxVariantDataCZxListVariant*>(clone.get());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::string(list->GetRunType().GetName().GetString()), "RZxRegAB");
    // rec holds a = 9, but the clone has the registered default 1: Clone() carries over the
    // runtype, not the members' values.
    EXPECT_EQ(list->Get().GetAt(0)->GetZx_int32(), 1);
    EXPECT_EQ(CZxVariant(rec)[L"a"].GetZx_int32(), 9);  // a full copy fills the clone
}

// ---- concurrency ----

// Several threads deep-copy one tree of records while another registers new
// record types. Copies take the list lock and then the registry lock (for the
// records' samples); registration used to take them the other way round.
TEST(VariantConcurrency, DeepCopiesWhileRegistering) {
    constexpr SZxRunTypeMember leaf[] = {{L"x", "double", 1.5}, {L"items", "CZxListVariant", 0}};
    constexpr SZxRunTypeMember node[] = {
        {L"first", "RZxConcLeaf", 0}, {L"second", "RZxConcLeaf", 0}, {L"count", "zx_uint32", 3}};
    ASSERT_EQ(RegisterRunTypeMembers(L"RZxConcLeaf", leaf), 0);
    ASSERT_EQ(RegisterRunTypeMembers(L"RZxConcNode", node), 0);
    CZxVariant tree(CZxVariantRunType("RZxConcNode"), L"tree");
    // These edits depart from the defaults, 2.5 against 1.5 and two items against none, so a copy
    // that fell back to the sample would not equal the tree.
    tree[L"first"][L"x"] = 2.5;
    tree[L"second"][L"items"].Append(CZxVariant(L"text", L"t"));
    tree[L"second"][L"items"].Append(CZxVariant(CZxVariantRunType("RZxConcLeaf"), L"nested"));

    std::atomic<int> mismatches{0};
    std::atomic<bool> stop{false};
    std::thread registrar([&] {
        // The registry never forgets, so the limit of 20000 caps its growth if the copies take
        // long; stop can end the loop earlier.
        for (int i = 0; i < 20000 && !stop; ++i) {  // for as long as the copies run
            const std::wstring name = L"RZxConcFresh" + std::to_wstring(i);
            CZxVariant::RegisterRunType(MakeRunTypeSample(name.c_str(), node));
        }
    });
    std::vector<std::thread> copiers;
    for (int t = 0; t < 6; ++t) {
        copiers.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                const CZxVariant copy(tree);
                if (!(copy == tree) || copy[L"second"][L"items"].GetCount() != 2) ++mismatches;
            }
        });
    }
    // The copiers are joined before stop is set, so that registration overlaps the copying. Both
    // joins are needed, since destroying a joinable std::thread ends the process. A lock-order
    // deadlock would show as a hang here, not as a failed expectation.
    for (auto& c : copiers) c.join();
    stop = true;
    registrar.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(CZxVariant(tree)[L"first"][L"x"].GetDouble(), 2.5);
}

}  // namespace
