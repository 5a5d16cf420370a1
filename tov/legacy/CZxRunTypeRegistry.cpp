// The runtype registry: record names bound to sample variants.
//
// Lock order: the list mutex (CZxListVariant::recursiveMutex), then the
// registry mutex. Registering deep-copies and compares lists, and a deep copy
// of a record asks the registry for its sample while it holds the list mutex,
// so every registry operation that may touch lists takes the list mutex first.
// With one order, registering after load cannot deadlock against copies made
// by other threads.
#include "tov/legacy/CZxRunTypeRegistry.h"

#include <cstdint>
#include <map>
#include <mutex>

#include "tov/legacy/detail/CZxVariantPrivate.h"
#include "tov/legacy/detail/ProcessMutexes.h"

namespace TovLegacy {

using VariantDetail::Report;

namespace {

// The registry's own copy of a sample, with the number the record got when its name was first
// registered.
struct Entry {
    CZxVariant sample;
    uint32_t index;
};

struct Registry {
    std::map<CZxVariantRunType, Entry> runtypeMap;
    uint32_t g_runTypeMapIndex = 0;
    std::recursive_mutex runtypeRecursiveMutex;
    bool knownTypesRegistered = false;
};

// Built on first use, so static initialisers in other source files can register records before
// main starts.
Registry& registry() {
    static Registry instance;
    return instance;
}

// The shared result of every failed sample lookup. The function returns a reference, so a miss
// needs an object that outlives the call.
const CZxVariant& sRetVar() {
    static const CZxVariant none;
    [[maybe_unused]] static const bool kept = detail::ForkSafeStrings::keep(none.GetName());
    return none;
}

// Both locks, in the one order.
class ListThenRegistryLock {
public:
    ListThenRegistryLock()
        : m_list(CZxListVariant::recursiveMutex()), m_registry(registry().runtypeRecursiveMutex) {}

private:
    // Members are initialised in declaration order and destroyed in reverse, so these two lines
    // set the lock order. Swapping them would swap the order of locking, whatever the initialiser
    // list says.
    std::lock_guard<std::recursive_mutex> m_list;
    std::lock_guard<std::recursive_mutex> m_registry;
};

// Validates a copy of the name, so the caller's sample stays unchanged and the key is the
// validated form of its name.
CZxVariantRunType keyOf(const CZxVariant& sample) {
    CZxStringW name(sample.GetName());
    CZxVariant::ValidateName(name);
    return CZxVariantRunType(CZxStringA(name.GetString(), 0));
}

// Equal member count and, member by member, equal count and runtype.
bool sameDefinition(const CZxVariant& stored, const CZxVariant& offered) {
    const int count = offered.GetCount();
    if (stored.GetCount() != count) return false;
    // A negative count means a kind without members, where only the runtype is left to compare.
    // For lists the outer runtype is not compared: the stored sample was relabelled with the
    // record's name, while the offered one may still carry the plain list runtype.
    if (count < 0) return stored.GetRunType() == offered.GetRunType();
    for (int i = 0; i < count; ++i) {
        const CZxVariant* a = stored.IndexPtr(i);
        const CZxVariant* b = offered.IndexPtr(i);
        // A null member is compared as undefVariant(), so the comparison has two objects to work
        // on.
        if (CZxVariant::CompareStructure(a ? *a : undefVariant(), b ? *b : undefVariant(), false) != 0)
            return false;
    }
    return true;
}

}  // namespace

namespace detail {

// Code that takes this mutex and also needs the list mutex must lock the list mutex first.
std::recursive_mutex& runtypeRegistryMutex() {
    return registry().runtypeRecursiveMutex;
}

}  // namespace detail

int CZxVariant::RegisterRunType(const CZxVariant& sample) {
    ListThenRegistryLock lock;
    Registry& r = registry();
    const CZxVariantRunType key = keyOf(sample);
    auto found = r.runtypeMap.find(key);
    if (found == r.runtypeMap.end()) {
        // Numbers start at 0 and are used up only by new names. They follow the order of
        // registration, so a name can get another number in a run that registers in a different
        // order.
        const uint32_t index = r.g_runTypeMapIndex++;
        auto inserted = r.runtypeMap.emplace(key, Entry{CZxVariant(sample), index}).first;
        // A list sample now carries the record's name; a scalar kind refuses
        // the relabel with its own message and keeps its runtype.
        if (CZxVariantData* value = inserted->second.sample.GetData()) value->SetRunType(key);
        return 0;
    }
    // The first sample stays. Offering the same structure again succeeds but changes nothing, so
    // different default values in the second sample are dropped.
    if (sameDefinition(found->second.sample, sample)) return 0;
    Report("Error: same Runtype already registered with different definition!");
    return -9;
}

const CZxVariant& CZxVariant::GetRunTypeSample(const CZxVariantRunType& runtype) {
    ListThenRegistryLock lock;
    Registry& r = registry();
    if (!r.knownTypesRegistered) {
        // Set before the call, because a sample lookup made during the registration comes back
        // here on the same thread. The recursive mutexes let it in, and the flag stops it from
        // starting the registration again.
        r.knownTypesRegistered = true;
        RegisterKnownTypes();
    }
    auto found = r.runtypeMap.find(runtype);
    // The reference is used after the locks are released. Inserting into a std::map does not move
    // its elements, so later registrations leave it valid; erasing or replacing an entry would
    // not.
    if (found != r.runtypeMap.end()) return found->second.sample;
    VariantDetail::ReportWithName("Error: CZxVariant::GetRunTypeSample(), can't find: '", runtype.GetName(),
                                  "' runtype!", 512);
    return sRetVar();
}

// Unlike GetRunTypeSample, this does not register the built-in kinds. Before the first sample
// lookup, a built-in name gives -1 unless it was registered directly. Pass report as false to
// probe for a name without a message.
int CZxVariant::GetRunTypeIndex(const CZxVariantRunType& runtype, bool report) {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> lock(r.runtypeRecursiveMutex);  // touches no list
    auto found = r.runtypeMap.find(runtype);
    if (found != r.runtypeMap.end()) return static_cast<int>(found->second.index);
    if (report) {
        VariantDetail::ReportWithName("Error: CZxVariant::GetRunTypeIndex(), can't find: '",
                                      runtype.GetName(), "' runtype!", 512);
    }
    return -1;
}

// On an empty registry the order below fixes the numbers: unknown gets 0, zx_int32 gets 1, and so
// on up to CZxListVariant with 10. Records registered before the first sample lookup shift them.
void CZxVariant::RegisterKnownTypes() {
    CZxVariant unknown;
    unknown.SetName(L"unknown");
    RegisterRunType(unknown);
    RegisterRunType(CZxVariant(0, L"zx_int32"));
    RegisterRunType(CZxVariant(0u, L"zx_uint32"));
    RegisterRunType(CZxVariant(0LL, L"zx_int64"));
    RegisterRunType(CZxVariant(0ULL, L"zx_uint64"));
    RegisterRunType(CZxVariant(0.0, L"double"));
    RegisterRunType(CZxVariant(false, L"bool"));
    RegisterRunType(CZxVariant(static_cast<void*>(nullptr), L"voidPtr"));
    RegisterRunType(CZxVariant(CZxStringW(), L"CZxStringW"));
    RegisterRunType(CZxVariant(CZxByteArray(), L"CZxByteArray"));
    RegisterRunType(CZxVariant(CZxListVariant(), L"CZxListVariant"));
}

CZxVariant CZxVariant::CreateStruct(const CZxStringW& name, const CZxListVariant& members) {
    // Held for the whole copy, so the count read below stays true for the GetAt calls in the loop.
    std::lock_guard<std::recursive_mutex> lock(CZxListVariant::recursiveMutex());
    const int count = members.GetCount();
    // Without a member there is no Append to turn the result into a list, so the empty struct is
    // made from the list runtype directly.
    if (count == 0) return CZxVariant(CZxVariantDataCZxListVariant::GetOrigRunType(), name);
    CZxVariant result;
    for (int i = 0; i < count; ++i) result.Append(*members.GetAt(i));
    result.SetName(name);
    return result;
}

CZxVariant CZxVariant::CreateStruct(const CZxStringW& name,
                                    std::initializer_list<const CZxVariant*> members) {
    CZxVariant result;
    for (const CZxVariant* member : members) {
        if (member) result.Append(*member);
    }
    // Tests the result rather than the argument list, since null pointers are skipped: a list of
    // nothing but nulls also ends here, with a count that is negative because nothing was
    // appended.
    if (result.GetCount() <= 0) return CZxVariant(CZxVariantDataCZxListVariant::GetOrigRunType(), name);
    result.SetName(name);
    return result;
}

CZxVariant CZxVariant::CreateStructNamed(const CZxVariantRunType& runtype, const CZxStringW& name,
                                         std::initializer_list<const CZxVariant*> members) {
    // Starts from the runtype's registered sample, so members that are not passed keep the
    // sample's defaults.
    CZxVariant result(runtype, name);
    for (const CZxVariant* member : members) {
        // A name the record lacks addresses undefVariant(), whose assignment is
        // refused with the assignment's message.
        if (member) result[member->GetName().GetString()] = *member;
    }
    return result;
}

// ---- table rows ----

CZxVariant MakeRunTypeMember(const SZxRunTypeMember& member) {
    using VariantDetail::SaturatingCast;
    const CZxStringW name(member.name, 0);
    const CZxVariantRunType kind(member.runtype);
    const double d = member.defaultValue;
    // For example, 3e9 saturates to 2147483647 here, while the zx_uint32 row below holds
    // 3000000000 unchanged.
    if (kind == CZxVariantDataZx_int32::GetClassRunType()) return CZxVariant(SaturatingCast<int>(d), name);
    if (kind == CZxVariantDataZx_uint32::GetClassRunType())
        return CZxVariant(SaturatingCast<unsigned int>(d), name);
    if (kind == CZxVariantDataZx_int64::GetClassRunType())
        return CZxVariant(SaturatingCast<long long>(d), name);
    if (kind == CZxVariantDataZx_uint64::GetClassRunType()) {
        return CZxVariant(SaturatingCast<unsigned long long>(d), name);
    }
    if (kind == CZxVariantDataDouble::GetClassRunType()) return CZxVariant(d, name);
    if (kind == CZxVariantDataBool::GetClassRunType()) return CZxVariant(d != 0.0, name);
    if (kind == CZxVariantDataCZxStringW::GetClassRunType()) return CZxVariant(CZxStringW(), name);
    if (kind == CZxVariantDataCZxByteArray::GetClassRunType()) return CZxVariant(CZxByteArray(), name);
    if (kind == CZxVariantDataVoidPtr::GetClassRunType())
        return CZxVariant(static_cast<void*>(nullptr), name);
    // The lookup happens now, so a nested record has to be registered before the record that
    // contains it.
    return CZxVariant(kind, name);
}

CZxVariant MakeRunTypeSample(const wchar_t* recordName, std::span<const SZxRunTypeMember> members) {
    CZxListVariant list;
    for (const SZxRunTypeMember& row : members) list.Append(MakeRunTypeMember(row));
    return CZxVariant::CreateStruct(CZxStringW(recordName, 0), list);
}

int RegisterRunTypeMembers(const wchar_t* recordName, std::span<const SZxRunTypeMember> members) {
    // The sample is built before RegisterRunType takes its locks; lookups for nested rows lock and
    // unlock on their own.
    return CZxVariant::RegisterRunType(MakeRunTypeSample(recordName, members));
}

}  // namespace TovLegacy
