#pragma once
// CZxListVariant: the ordered members of a list variant.
//
// The list owns its members and holds deep copies of what callers hand in.
// One process-wide recursive mutex guards the member arrays of all lists; every
// operation here holds it for its whole work. When the runtype registry's mutex
// is needed as well, this list mutex is always taken first (see
// CZxRunTypeRegistry.h).

#include <mutex>
#include <vector>

#include "tov/core/Export.h"
#include "tov/legacy/CZxString.h"

namespace TovLegacy {

class CZxVariant;

class TOV_EXPORT CZxListVariant {
public:
    CZxListVariant();
    // Deep copies (SetValue); a shallow copy would let two lists own one member.
    CZxListVariant(const CZxListVariant& other);
    CZxListVariant& operator=(const CZxListVariant& other);
    ~CZxListVariant();

    // Deletes every member.
    void Clear();
    // Makes this list a deep copy of source.
    void SetValue(const CZxListVariant& source);

    // Named members match by name in any order, "no_name" members by position.
    bool operator==(const CZxListVariant& other) const;
    bool operator!=(const CZxListVariant& other) const { return !(*this == other); }
    // The leaf texts of the whole subtree, separated by single spaces.
    operator CZxStringW() const;

    // Position of the first member with exactly that name; -9 when none.
    int IndexOf(const CZxStringW& name) const;
    // Some member's value equals v's value (names ignored).
    bool Find(const CZxVariant& v) const;
    // Appends a deep copy of v and returns the new member.
    CZxVariant& Append(const CZxVariant& v);
    // Inserts a deep copy at 0 <= index <= count; returns undefVariant() always.
    CZxVariant& Insert(const CZxVariant& v, int index);
    // Deletes the member at 0 <= index < count.
    bool Delete(int index);

    // Member count and member access (null outside 0..count-1), under the lock.
    int GetCount() const;
    CZxVariant* GetAt(int index) const;

    static std::recursive_mutex& recursiveMutex();

private:
    std::vector<CZxVariant*> m_members;
};

}  // namespace TovLegacy
