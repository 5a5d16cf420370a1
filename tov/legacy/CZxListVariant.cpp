/*
 * Stores list members as owned pointers to heap copies and keeps their order. Values come in
 * through Append, Insert or SetValue, which copy before they change the array, and leave through
 * Delete, Clear or the destructor, which delete them. Equality and Find compare through sameValue,
 * so a member without a value equals only another one without a value. Methods call one another
 * while holding the shared mutex, which is why it must be recursive. Member references and
 * pointers handed out are used after the lock is released and stay valid until that member is
 * deleted.
 */
#include "tov/legacy/CZxListVariant.h"

#include <memory>

#include "tov/legacy/CZxVariant.h"

namespace TovLegacy {

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;

// Both without value, or both with equal values.
bool sameValue(const CZxVariant& a, const CZxVariant& b) {
    const CZxVariantData* x = a.GetData();
    const CZxVariantData* y = b.GetData();
    if (!x || !y) return !x && !y;
    return x->Eq(*y);
}

// Copies made for a list and not yet handed to it: deleted when a later allocation fails.
struct PendingMembers {
    std::vector<CZxVariant*> members;
    ~PendingMembers() {
        for (CZxVariant* member : members) delete member;
    }
};
}  // namespace

// Created on the first call, so a list constructed during static initialization can already lock
// it.
std::recursive_mutex& CZxListVariant::recursiveMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

CZxListVariant::CZxListVariant() = default;

CZxListVariant::CZxListVariant(const CZxListVariant& other) {
    SetValue(other);
}

CZxListVariant& CZxListVariant::operator=(const CZxListVariant& other) {
    SetValue(other);
    return *this;
}

CZxListVariant::~CZxListVariant() {
    Clear();
}

void CZxListVariant::Clear() {
    Lock lock(recursiveMutex());
    for (CZxVariant* member : m_members) delete member;
    m_members.clear();
}

void CZxListVariant::SetValue(const CZxListVariant& source) {
    Lock lock(recursiveMutex());
    if (&source == this) return;
    // Copy first: source may be a list inside one of the members cleared below.
    PendingMembers copies;
    // Reserved first so that push_back cannot throw and lose the copy that new has just returned.
    copies.members.reserve(source.m_members.size());
    for (const CZxVariant* member : source.m_members) copies.members.push_back(new CZxVariant(*member));
    Clear();
    // Clear has left m_members empty, so copies receives an empty vector and its destructor
    // deletes nothing.
    m_members.swap(copies.members);
}

bool CZxListVariant::operator==(const CZxListVariant& other) const {
    Lock lock(recursiveMutex());
    // Equal counts also make index i valid in other for the match by position below.
    if (m_members.size() != other.m_members.size()) return false;
    for (size_t i = 0; i < m_members.size(); ++i) {
        const CZxVariant& member = *m_members[i];
        const CZxVariant* partner = nullptr;
        if (member.GetName() == L"no_name") {
            partner = other.m_members[i];
        } else {
            const int index = other.IndexOf(member.GetName());
            if (index < 0) return false;
            partner = other.m_members[static_cast<size_t>(index)];
        }
        if (!sameValue(member, *partner)) return false;
    }
    return true;
}

CZxListVariant::operator CZxStringW() const {
    Lock lock(recursiveMutex());
    CZxStringW text;
    for (size_t i = 0; i < m_members.size(); ++i) {
        // A member without a value still gets its separator: the texts 1, none and 3 come out as 1
        // and 3 with two spaces between them.
        if (i > 0) text += L" ";
        CZxStringW memberText;
        if (m_members[i]->GetData()) m_members[i]->GetData()->Write(memberText);
        text += memberText;
    }
    return text;
}

int CZxListVariant::IndexOf(const CZxStringW& name) const {
    Lock lock(recursiveMutex());
    for (size_t i = 0; i < m_members.size(); ++i) {
        if (m_members[i]->GetName() == name) return static_cast<int>(i);
    }
    return -9;
}

bool CZxListVariant::Find(const CZxVariant& v) const {
    Lock lock(recursiveMutex());
    for (const CZxVariant* member : m_members) {
        if (sameValue(v, *member)) return true;
    }
    return false;
}

CZxVariant& CZxListVariant::Append(const CZxVariant& v) {
    Lock lock(recursiveMutex());
    auto member = std::make_unique<CZxVariant>(v);
    // The unique_ptr owns the copy while push_back may still throw; it is released once the list
    // holds the pointer.
    m_members.push_back(member.get());
    return *member.release();
}

CZxVariant& CZxListVariant::Insert(const CZxVariant& v, int index) {
    Lock lock(recursiveMutex());
    // index == count appends. An index outside the range inserts nothing, and as the return value
    // is the same either way, a caller has to compare GetCount before and after.
    if (index >= 0 && static_cast<size_t>(index) <= m_members.size()) {
        auto member = std::make_unique<CZxVariant>(v);
        m_members.insert(m_members.begin() + index, member.get());
        member.release();
    }
    return undefVariant();
}

bool CZxListVariant::Delete(int index) {
    Lock lock(recursiveMutex());
    if (index < 0 || static_cast<size_t>(index) >= m_members.size()) return false;
    delete m_members[static_cast<size_t>(index)];
    m_members.erase(m_members.begin() + index);
    return true;
}

int CZxListVariant::GetCount() const {
    Lock lock(recursiveMutex());
    return static_cast<int>(m_members.size());
}

CZxVariant* CZxListVariant::GetAt(int index) const {
    Lock lock(recursiveMutex());
    if (index < 0 || static_cast<size_t>(index) >= m_members.size()) return nullptr;
    return m_members[static_cast<size_t>(index)];
}

}  // namespace TovLegacy
