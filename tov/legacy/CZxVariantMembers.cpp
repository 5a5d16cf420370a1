// Members, search and structure of list variants.
#include <algorithm>
#include <cstdarg>
#include <deque>
#include <utility>
#include <vector>

#include "tov/legacy/CZxVariant.h"
#include "tov/legacy/detail/CZxVariantPrivate.h"

namespace TovLegacy {

using VariantDetail::Report;

namespace {

// A null value and a non-list kind both come back as null, because dynamic_cast of a null pointer
// is null. Callers therefore need only one test for both cases.
CZxVariantDataCZxListVariant* listOf(CZxVariantData* data) {
    return dynamic_cast<CZxVariantDataCZxListVariant*>(data);
}
const CZxVariantDataCZxListVariant* listOf(const CZxVariantData* data) {
    return dynamic_cast<const CZxVariantDataCZxListVariant*>(data);
}
bool isPlainList(const CZxVariantData* data) {
    const auto* list = listOf(data);
    return list && list->GetRunType() == CZxVariantDataCZxListVariant::GetOrigRunType();
}

// The argument list must end with a null wide-string pointer, which is the only thing that stops
// the loop. When first itself is null, no further argument is read.
std::vector<const wchar_t*> namesFrom(const wchar_t* first, va_list args) {
    std::vector<const wchar_t*> names;
    for (const wchar_t* name = first; name; name = va_arg(args, const wchar_t*)) names.push_back(name);
    return names;
}

const CZxVariant* searchFixed(const CZxVariant* current, const std::vector<const wchar_t*>& path) {
    // An empty path finds nothing, rather than returning the starting variant.
    if (path.empty() || !path.front()) return nullptr;
    for (const wchar_t* name : path) {
        // A path from an initializer list may hold a null in the middle; it ends the path there,
        // as it would in the variadic form.
        if (!name) break;
        current = current->SearchFixedOneLevel(name);
        if (!current) return nullptr;
    }
    return current;
}

// Breadth-first, the starting variant first, so a repeated name matches the
// same variant again.
const CZxVariant* searchBreadthFirst(const CZxVariant* current, const std::vector<const wchar_t*>& path) {
    // Each name is looked up in the whole tree below the previous match, nearest levels first. For
    // the path "a", "b" this takes the first "a" met and then any "b" beneath it, however deep.
    if (path.empty() || !path.front()) return nullptr;
    std::deque<const CZxVariant*> queue;
    for (const wchar_t* name : path) {
        if (!name) break;
        queue.clear();
        queue.push_back(current);
        const CZxVariant* match = nullptr;
        while (!queue.empty() && !match) {
            const CZxVariant* front = queue.front();
            queue.pop_front();
            if (front->GetName() == name) {
                match = front;
                break;
            }
            const int count = front->GetCount();
            // A scalar reports a count of -1, so the loop is skipped and IndexPtr is not asked for
            // members of a non-list, which would print an error.
            for (int i = 0; i < count; ++i) {
                if (const CZxVariant* member = front->IndexPtr(i)) queue.push_back(member);
            }
        }
        // There is no backtracking: if the first "a" has no "b" below it, the search fails even
        // when a later "a" has one.
        if (!match) return nullptr;
        current = match;
    }
    return current;
}

}  // namespace

// ---- counting and access ----

int CZxVariant::GetCount() const {
    // -1 marks a variant that is no list, while 0 is an empty list. CompareStructure and Delete
    // rely on the difference.
    const auto* list = listOf(m_value);
    return list ? list->Get().GetCount() : -1;
}

const CZxVariant* CZxVariant::IndexPtr(int index) const {
    const auto* list = listOf(m_value);
    if (!list) {
        Report("Error: invalid variant runtype for array operation.");
        return nullptr;
    }
    return list->Get().GetAt(index);
}

CZxVariant* CZxVariant::IndexPtr(int index) {
    // Casting const away is sound here because this overload runs only on a non-const variant,
    // whose members are reached through it.
    return const_cast<CZxVariant*>(static_cast<const CZxVariant*>(this)->IndexPtr(index));
}

const CZxVariant& CZxVariant::operator[](size_t index) const {
    const CZxVariant* member = IndexPtr(static_cast<int>(index));
    // A failed lookup gives the shared undefined variant instead of a null. Callers can recognise
    // it by its address, as SetOrAppend does with the result of Append.
    return member ? *member : undefVariant();
}

CZxVariant& CZxVariant::operator[](size_t index) {
    CZxVariant* member = IndexPtr(static_cast<int>(index));
    return member ? *member : undefVariant();
}

const CZxVariant* CZxVariant::SearchFixedOneLevel(const wchar_t* name) const {
    const auto* list = listOf(m_value);
    // Unlike IndexPtr, a lookup by name on a non-list is silent, so searches can probe scalars
    // without printing messages.
    if (!list || !name) return nullptr;
    // The lock spans both calls, so a thread that takes the same mutex cannot shift the members
    // between finding the index and reading it. Being recursive, it can be taken again by a thread
    // that already holds it.
    std::lock_guard<std::recursive_mutex> lock(CZxListVariant::recursiveMutex());
    const int index = list->Get().IndexOf(CZxStringW(name, 0));
    return index < 0 ? nullptr : list->Get().GetAt(index);
}

CZxVariant* CZxVariant::SearchFixedOneLevel(const wchar_t* name) {
    return const_cast<CZxVariant*>(static_cast<const CZxVariant*>(this)->SearchFixedOneLevel(name));
}

const CZxVariant& CZxVariant::operator[](const wchar_t* name) const {
    const CZxVariant* member = SearchFixedOneLevel(name);
    return member ? *member : undefVariant();
}

CZxVariant& CZxVariant::operator[](const wchar_t* name) {
    CZxVariant* member = SearchFixedOneLevel(name);
    return member ? *member : undefVariant();
}

const CZxVariant* CZxVariant::SearchFixed(const wchar_t* name, ...) const {
    va_list args;
    va_start(args, name);
    // The names are gathered into a vector before va_end, since args cannot be read afterwards.
    // Only the pointers are copied, not the text.
    const std::vector<const wchar_t*> path = namesFrom(name, args);
    va_end(args);
    return searchFixed(this, path);
}

CZxVariant* CZxVariant::SearchFixed(const wchar_t* name, ...) {
    va_list args;
    va_start(args, name);
    const std::vector<const wchar_t*> path = namesFrom(name, args);
    va_end(args);
    return const_cast<CZxVariant*>(searchFixed(this, path));
}

const CZxVariant* CZxVariant::SearchFixed(std::initializer_list<const wchar_t*> path) const {
    return searchFixed(this, std::vector<const wchar_t*>(path));
}

CZxVariant* CZxVariant::SearchFixed(std::initializer_list<const wchar_t*> path) {
    return const_cast<CZxVariant*>(searchFixed(this, std::vector<const wchar_t*>(path)));
}

const CZxVariant* CZxVariant::Search(const wchar_t* name, ...) const {
    va_list args;
    va_start(args, name);
    const std::vector<const wchar_t*> path = namesFrom(name, args);
    va_end(args);
    return searchBreadthFirst(this, path);
}

CZxVariant* CZxVariant::Search(const wchar_t* name, ...) {
    va_list args;
    va_start(args, name);
    const std::vector<const wchar_t*> path = namesFrom(name, args);
    va_end(args);
    return const_cast<CZxVariant*>(searchBreadthFirst(this, path));
}

const CZxVariant* CZxVariant::Search(std::initializer_list<const wchar_t*> path) const {
    return searchBreadthFirst(this, std::vector<const wchar_t*>(path));
}

CZxVariant* CZxVariant::Search(std::initializer_list<const wchar_t*> path) {
    return const_cast<CZxVariant*>(searchBreadthFirst(this, std::vector<const wchar_t*>(path)));
}

int CZxVariant::IndexOf(const CZxStringW& name) const {
    const auto* list = listOf(m_value);
    return list ? list->Get().IndexOf(name) : -1;
}

bool CZxVariant::Member(const CZxVariant& v) const {
    const auto* list = listOf(m_value);
    if (!list) {
        Report("Error: invalid variant type for array operation.");
        return false;
    }
    return list->Get().Find(v);
}

// ---- editing ----

// The first step of Append and Insert: make this variant a plain list, or
// refuse (scalars and records need the type-change permission).
bool CZxVariant::becomeList(bool forAppend) {
    // A variant without value may become a list without permission, because nothing is lost. With
    // permission, a record keeps its members and loses only its label, while a scalar's value is
    // discarded below.
    if (m_value && !m_typeChange && !isPlainList(m_value)) {
        if (forAppend) {
            VariantDetail::ReportWithName("Error: invalid variant type (", GetRunType().GetName(),
                                          ") for array operation.", 255);
        } else {
            Report("Error: invalid variant type for array operation.");
        }
        return false;
    }
    if (auto* list = listOf(m_value)) {
        list->SetRunType(CZxVariantDataCZxListVariant::GetOrigRunType());
    } else {
        // Made before the old value goes: a failed allocation leaves the variant as it was.
        auto* fresh = new CZxVariantDataCZxListVariant();
        delete m_value;
        m_value = fresh;
    }
    return true;
}

// Appending a variant to itself copies it first: becoming a list may replace
// the very value that is to be copied.
CZxVariant& CZxVariant::Append(const CZxVariant& v) {
    if (this == &undefVariant()) return undefVariant();  // a failed lookup's result stays shared and empty
    // The temporary has another address, so the nested call passes this test and the recursion
    // ends after one step.
    if (&v == this) return Append(CZxVariant(v));
    if (!becomeList(true)) return undefVariant();
    // The list is fetched only after becomeList, which may have replaced m_value.
    return listOf(m_value)->Get().Append(v);
}

CZxVariant& CZxVariant::Insert(const CZxVariant& v, int index) {
    if (this == &undefVariant()) return undefVariant();
    if (&v == this) return Insert(CZxVariant(v), index);
    if (!becomeList(false)) return undefVariant();
    return listOf(m_value)->Get().Insert(v, index);
}

int CZxVariant::SetOrAppend(const CZxStringW& name, const CZxVariant& v) {
    // A non-list also yields -1 here, so it goes on to Append, which turns it into a list or
    // refuses.
    const int index = IndexOf(name);
    if (index >= 0) {
        *IndexPtr(index) = v;
        return index;
    }
    CZxVariant& added = Append(v);
    // After a refusal Append returns the shared undefined variant; naming that would change it for
    // everyone who holds it.
    if (&added != &undefVariant()) added.SetName(name);
    // This is still -1, which tells the caller that no member of that name existed. It is not the
    // position of the added member.
    return index;
}

bool CZxVariant::Delete(unsigned int index) {
    if (!m_typeChange && !isPlainList(m_value)) {
        Report("Error: can't delete member in this runtype.");
        return false;
    }
    // Unsigned first: an index of 2^31 or more must not pass as a negative
    // number, relabel the record and then fail.
    const int count = GetCount();
    // With three members, index 3 is refused, and so is -1, which arrives as 4294967295.
    if (count < 0 || index >= static_cast<unsigned int>(count)) {
        Report("Error: invalid index to delete!");
        return false;
    }
    auto* list = listOf(m_value);
    // A record that loses a member no longer fits its type, so it becomes a plain list before the
    // removal.
    list->SetRunType(CZxVariantDataCZxListVariant::GetOrigRunType());
    return list->Get().Delete(static_cast<int>(index));
}

void CZxVariant::ClearList() {
    if (isPlainList(m_value)) {
        listOf(m_value)->Get().Clear();
        return;
    }
    if (!m_typeChange) {
        Report("Error: can't ClearList in this runtype.");
        return;
    }
    // The sample for this runtype is an empty list, so a record with members or a scalar differs
    // in structure and its value is replaced by that empty list.
    SetRunType(CZxVariantDataCZxListVariant::GetOrigRunType());
}

// ---- structure ----

int CZxVariant::CompareStructure(const CZxVariant& a, const CZxVariant& b, bool deep) {
    const int count = a.GetCount();
    if (count != b.GetCount()) return -1;
    // Scalars, and lists in a shallow comparison, are judged by runtype. In a deep comparison list
    // labels are ignored: a plain list of a zx_int32 and a double matches a record with the same
    // two kinds, whatever the names.
    if (count < 0 || !deep) return a.GetRunType() == b.GetRunType() ? 0 : -1;
    for (int i = 0; i < count; ++i) {
        const CZxVariant* x = a.IndexPtr(i);
        const CZxVariant* y = b.IndexPtr(i);
        if (CompareStructure(x ? *x : undefVariant(), y ? *y : undefVariant(), true) != 0) return -1;
    }
    return 0;
}

// Only labels and names change; scalar values stay as they are. The top call passes rename as
// false so the variant keeps its own name, while members at every level take the sample's names.
void CZxVariant::SetRunType_helper(CZxVariant& target, const CZxVariant& sample, bool rename) {
    if (auto* list = listOf(target.m_value)) list->SetRunType(sample.GetRunType());
    if (rename) target.SetName(sample.GetName());
    const int count = std::min(target.GetCount(), sample.GetCount());
    for (int i = 0; i < count; ++i) {
        CZxVariant* member = target.IndexPtr(i);
        const CZxVariant* pattern = sample.IndexPtr(i);
        if (member && pattern) SetRunType_helper(*member, *pattern, true);
    }
}

// Carries old values into the new defaults by member name. If the old value has a=5 and b, and the
// new type has a and c, then a becomes 5 when the runtypes agree, c keeps its default and b is
// dropped.
void CZxVariant::SetRunTypeCompatible_helper(CZxVariant& target, const CZxVariant& source) {
    const int count = target.GetCount();
    for (int i = 0; i < count; ++i) {
        CZxVariant* fresh = target.IndexPtr(i);
        if (!fresh) continue;
        const int at = source.IndexOf(fresh->GetName());
        const CZxVariant* old = at >= 0 ? source.IndexPtr(at) : nullptr;
        if (!old) continue;
        // Two non-empty lists are merged member by member even if their labels differ. Otherwise
        // the value is copied only when the runtypes are equal.
        if (fresh->GetCount() > 0 && old->GetCount() > 0) {
            SetRunTypeCompatible_helper(*fresh, *old);
        } else if (fresh->GetRunType() == old->GetRunType()) {
            *fresh = *old;
        }
    }
}

// The kind-changing assignment of a runtype change (type change is enabled on
// that path, and the runtypes differ): the fresh value is moved, not copied.
void CZxVariant::takeValue(CZxVariant& fresh) {
    delete m_value;
    // Leaving fresh without a value keeps a single owner; otherwise both variants would hold the
    // same pointer.
    m_value = std::exchange(fresh.m_value, nullptr);
}

// Returns 0 on success or when the runtype is already right, -9 without the type-change
// permission, and -4 when no value can be made for the runtype. If the structures match, the
// values survive and only labels and member names change; otherwise the new type's defaults
// replace everything.
int CZxVariant::SetRunType(const CZxVariantRunType& runtype) {
    if (GetRunType() == runtype) return 0;
    if (!m_typeChange) return -9;
    CZxVariant sample(runtype, CZxStringW());
    if (!sample.m_value) return -4;
    if (CompareStructure(*this, sample, true) != 0) {
        takeValue(sample);
    } else {
        SetRunType_helper(*this, sample, false);
    }
    return 0;
}

int CZxVariant::SetRunTypeCompatible(const CZxVariantRunType& runtype) {
    if (GetRunType() == runtype) return 0;
    if (!m_typeChange) return -9;
    CZxVariant sample(runtype, CZxStringW());
    if (!sample.m_value) return -4;
    if (CompareStructure(*this, sample, true) != 0) {
        // The old values must be copied into the sample before takeValue deletes them. This step
        // is the difference from SetRunType, which drops them.
        SetRunTypeCompatible_helper(sample, *this);
        takeValue(sample);
    } else {
        SetRunType_helper(*this, sample, false);
    }
    return 0;
}

}  // namespace TovLegacy
