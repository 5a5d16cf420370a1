#pragma once
// CZxVariant: a named node of the legacy value tree.
//
// A variant holds a value of one of ten kinds (CZxVariantData.h) or none
// (runtype "unknown"), a name (made valid by every constructor that takes one)
// and a type-change permission, off after every constructor but the copy
// constructor. While it is off, nothing replaces a value by one of another
// runtype, removes it, or turns a scalar or a record into a plain list.
//
// Refusals and failed conversions print a text beginning "Error: " (or "Can't
// convert to ...!") on standard output and leave the variant unchanged; getters
// also report failure through their optional ok flag and a fixed failure value.
//
// The runtype registry (static members below, CZxRunTypeRegistry.cpp) maps
// record names to sample variants whose members carry the record's defaults.
//
// Integer overloads: int, unsigned int, long long and unsigned long long are the
// four integer kinds; long and unsigned long (int64_t, uint64_t and size_t on
// LP64 systems) forward to the 64-bit kinds so calls with them are never
// ambiguous. Doubles out of an integer's range convert by saturation (NaN to 0).

#include <cstddef>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "tov/core/Export.h"
#include "tov/legacy/CZxByteArray.h"
#include "tov/legacy/CZxListVariant.h"
#include "tov/legacy/CZxString.h"
#include "tov/legacy/CZxVariantData.h"
#include "tov/legacy/CZxVariantRunType.h"

namespace TovLegacy {

class TOV_EXPORT CZxVariant {
public:
    // ---- construction ----
    CZxVariant();
    CZxVariant(const CZxVariant& other);
    // Takes over other's value, name and permission; other is left without value.
    CZxVariant(CZxVariant&& other) noexcept;
    // A clone of the registered sample's value (record defaults, a kind's
    // default, or no value for "unknown" and unregistered names).
    CZxVariant(const CZxVariantRunType& runtype, const CZxStringW& name);
    CZxVariant(const int& value, const CZxStringW& name);
    CZxVariant(const unsigned int& value, const CZxStringW& name);
    CZxVariant(const long long& value, const CZxStringW& name);
    CZxVariant(const unsigned long long& value, const CZxStringW& name);
    CZxVariant(const long& value, const CZxStringW& name) : CZxVariant(static_cast<long long>(value), name) {}
    CZxVariant(const unsigned long& value, const CZxStringW& name)
        : CZxVariant(static_cast<unsigned long long>(value), name) {}
    CZxVariant(const double& value, const CZxStringW& name);
    CZxVariant(const bool& value, const CZxStringW& name);
    CZxVariant(void* const& value, const CZxStringW& name);
    // Text values (narrow text is UTF-8). Taking const pointers keeps string
    // literals from converting to bool.
    CZxVariant(const char* text, const CZxStringW& name);
    CZxVariant(const wchar_t* text, const CZxStringW& name);
    CZxVariant(const CZxStringW& value, const CZxStringW& name);
    CZxVariant(const CZxByteArray& value, const CZxStringW& name);
    // A plain list of deep copies of the members.
    CZxVariant(const CZxListVariant& value, const CZxStringW& name);
    // Any of the above with a literal name: CZxVariant(5, L"count").
    template <class T, class Name>
    requires(std::is_convertible_v<const Name&, const wchar_t*> && !std::is_base_of_v<CZxStringW, Name>)
        CZxVariant(const T& value, const Name& name)
        : CZxVariant(value, CZxStringW(static_cast<const wchar_t*>(name), 0)) {}
    ~CZxVariant();

    // ---- name and permission ----
    // Empty becomes "no_name"; a first character other than A-Z, a-z, '_' and
    // later ones other than A-Z, a-z, 0-9, '-', '.', '_' become '_'. Returns
    // whether anything changed.
    static bool ValidateName(CZxStringW& name);
    const CZxStringW& GetName() const { return m_name; }
    bool SetName(const CZxStringW& name);
    bool SetName(const wchar_t* name) { return SetName(CZxStringW(name, 0)); }
    // Returns the previous setting.
    bool EnableTypeChange(bool enable);
    bool IsEnabledTypeChange() const { return m_typeChange; }
    void MakeNull();
    // Exchanges value, name and permission with other, without copying (a
    // loader builds aside and hands over only a complete result).
    void Swap(CZxVariant& other) {
        std::swap(m_value, other.m_value);
        std::swap(m_typeChange, other.m_typeChange);
        const CZxStringW name(m_name);
        m_name = other.m_name;
        other.m_name = name;
    }

    // ---- value access ----
    const CZxVariantRunType& GetRunType() const;
    const CZxVariantData* GetData() const { return m_value; }
    CZxVariantData* GetData() { return m_value; }
    void* GetValueVoidPtr() const;
    bool Write(CZxStringW& text) const;
    bool Read(const CZxStringW& text);
    bool Read(const wchar_t* text);

    // ---- assignment (the value only: name and permission stay) ----
    CZxVariant& operator=(const CZxVariant& source);
    CZxVariant& operator=(const int& value);
    CZxVariant& operator=(const unsigned int& value);
    CZxVariant& operator=(const long long& value);
    CZxVariant& operator=(const unsigned long long& value);
    CZxVariant& operator=(const long& value) { return *this = static_cast<long long>(value); }
    CZxVariant& operator=(const unsigned long& value) {
        return *this = static_cast<unsigned long long>(value);
    }
    // A kind-changing assignment stores a NaN as 1.0 (stored files rely on it).
    CZxVariant& operator=(const double& value);
    CZxVariant& operator=(const bool& value);
    CZxVariant& operator=(void* const& value);
    CZxVariant& operator=(const CZxStringW& value);
    CZxVariant& operator=(const char* text);
    CZxVariant& operator=(const wchar_t* text);
    CZxVariant& operator=(const CZxByteArray& value);
    CZxVariant& operator=(const CZxListVariant& value);

    // ---- typed getters ----
    int GetZx_int32(bool* ok = nullptr) const;
    unsigned int GetZx_uint32(bool* ok = nullptr) const;
    long long GetZx_int64(bool* ok = nullptr) const;
    unsigned long long GetZx_uint64(bool* ok = nullptr) const;
    double GetDouble(bool* ok = nullptr) const;
    bool GetBool(bool* ok = nullptr) const;
    void* GetVoidPtr(bool* ok = nullptr) const;
    CZxStringW GetCZxStringW(bool* ok = nullptr) const;
    CZxByteArray GetCZxByteArray(bool* ok = nullptr) const;
    const CZxListVariant& GetCZxListVariant(bool* ok = nullptr) const;

    // ---- comparisons (values only; names take no part) ----
    bool operator==(const CZxVariant& other) const;
    bool operator==(const int& value) const;
    bool operator==(const unsigned int& value) const;
    bool operator==(const long long& value) const;
    bool operator==(const unsigned long long& value) const;
    bool operator==(const long& value) const { return *this == static_cast<long long>(value); }
    bool operator==(const unsigned long& value) const {
        return *this == static_cast<unsigned long long>(value);
    }
    bool operator==(const double& value) const;
    bool operator==(const bool& value) const;
    bool operator==(void* const& value) const;
    bool operator==(const CZxStringW& value) const;
    bool operator==(const wchar_t* text) const { return *this == CZxStringW(text, 0); }
    bool operator==(const CZxByteArray& value) const;
    bool operator==(const CZxListVariant& value) const;
    // operator!= is the rewritten negation of each operator== (same messages).

    // ---- members (lists and records) ----
    // Member count; -1 without value or for a non-list.
    int GetCount() const;
    // Null outside 0..count-1; a non-list prints a message and gives null.
    CZxVariant* IndexPtr(int index);
    const CZxVariant* IndexPtr(int index) const;
    // The member, or undefVariant(). Any integer type is taken as int.
    CZxVariant& operator[](size_t index);
    const CZxVariant& operator[](size_t index) const;
    template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, size_t>) CZxVariant& operator[](I index) {
        return (*this)[static_cast<size_t>(index)];
    }
    template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, size_t>) const CZxVariant& operator[](
        I index) const {
        return (*this)[static_cast<size_t>(index)];
    }
    // The first member with exactly that name, or undefVariant().
    CZxVariant& operator[](const wchar_t* name);
    const CZxVariant& operator[](const wchar_t* name) const;
    CZxVariant* SearchFixedOneLevel(const wchar_t* name);
    const CZxVariant* SearchFixedOneLevel(const wchar_t* name) const;
    // A path of direct members: names end with a null pointer.
    CZxVariant* SearchFixed(const wchar_t* name, ...);
    const CZxVariant* SearchFixed(const wchar_t* name, ...) const;
    CZxVariant* SearchFixed(std::initializer_list<const wchar_t*> path);
    const CZxVariant* SearchFixed(std::initializer_list<const wchar_t*> path) const;
    // Breadth-first search for each name in turn: names end with a null pointer.
    CZxVariant* Search(const wchar_t* name, ...);
    const CZxVariant* Search(const wchar_t* name, ...) const;
    CZxVariant* Search(std::initializer_list<const wchar_t*> path);
    const CZxVariant* Search(std::initializer_list<const wchar_t*> path) const;
    // -1 for a non-list, -9 when no member has that name.
    int IndexOf(const CZxStringW& name) const;
    int IndexOf(const wchar_t* name) const { return IndexOf(CZxStringW(name, 0)); }
    // Some member's value equals v's value.
    bool Member(const CZxVariant& v) const;

    // Appends a deep copy (name and permission included) and returns it, or
    // undefVariant() when refused.
    CZxVariant& Append(const CZxVariant& v);
    // Inserts a deep copy at 0 <= index <= count; returns undefVariant() always.
    CZxVariant& Insert(const CZxVariant& v, int index);
    // Assigns v to the first member named name and returns its index; otherwise
    // appends v under that name and returns -9 (a list) or -1 (not a list).
    int SetOrAppend(const CZxStringW& name, const CZxVariant& v);
    int SetOrAppend(const wchar_t* name, const CZxVariant& v) { return SetOrAppend(CZxStringW(name, 0), v); }
    bool Delete(unsigned int index);
    void ClearList();

    // ---- structure ----
    // 0, -9 (type change off) or -4 (no registered sample).
    int SetRunType(const CZxVariantRunType& runtype);
    int SetRunTypeCompatible(const CZxVariantRunType& runtype);
    // 0 when a and b have the same shape and leaf kinds (deep), or the same
    // count and runtype (not deep); -1 otherwise.
    static int CompareStructure(const CZxVariant& a, const CZxVariant& b, bool deep);
    static void SetRunType_helper(CZxVariant& target, const CZxVariant& sample, bool rename);
    static void SetRunTypeCompatible_helper(CZxVariant& target, const CZxVariant& source);

    // ---- runtype registry (CZxRunTypeRegistry.cpp) ----
    // The registered sample, or a variant without value (after a message).
    static const CZxVariant& GetRunTypeSample(const CZxVariantRunType& runtype);
    // Registers sample under its own name: 0 (new, or equal in structure to the
    // registered one), -9 (registered with another structure; the first stays).
    static int RegisterRunType(const CZxVariant& sample);
    // The registration index, or -1 (with a message when report is true).
    static int GetRunTypeIndex(const CZxVariantRunType& runtype, bool report);
    static void RegisterKnownTypes();
    // A plain list named name holding deep copies of the members in order
    // (nulls are skipped). The variable argument lists of the older form are
    // replaced by these list forms.
    static CZxVariant CreateStruct(const CZxStringW& name, const CZxListVariant& members);
    static CZxVariant CreateStruct(const CZxStringW& name, std::initializer_list<const CZxVariant*> members);
    // The sample of runtype, named name, with the values of the given variants
    // assigned to its members of the same names.
    static CZxVariant CreateStructNamed(const CZxVariantRunType& runtype, const CZxStringW& name,
                                        std::initializer_list<const CZxVariant*> members);
    static CZxVariant CreateStruct(const wchar_t* name, const CZxListVariant& members) {
        return CreateStruct(CZxStringW(name, 0), members);
    }
    static CZxVariant CreateStruct(const wchar_t* name, std::initializer_list<const CZxVariant*> members) {
        return CreateStruct(CZxStringW(name, 0), members);
    }
    static CZxVariant CreateStructNamed(const CZxVariantRunType& runtype, const wchar_t* name,
                                        std::initializer_list<const CZxVariant*> members) {
        return CreateStructNamed(runtype, CZxStringW(name, 0), members);
    }
    // The legacy record schemas (tov/legacy/schemas); returns the number of
    // registrations made at load.
    static int RegisterRuntypes();

    // ---- text dumps (CZxLiteVariantTrace.cpp) ----
    // XML-like lines ending in CR LF, one space of indent per level, nothing
    // escaped; indent < 0 adds the variant header and footer lines. Printing
    // writes the text unchanged to standard output.
    static CZxStringW& Trace(CZxStringW& out, const CZxVariant& v);
    static void Trace(const CZxVariant& v);
    static void TraceLow(CZxStringW* out, const CZxVariant& v, bool print, int indent);
    // Builds and destroys a few sample variants; no effect.
    void DebugVisualizersTest();

private:
    friend class CZxListVariant;
    bool becomeList(bool forAppend);
    void takeValue(CZxVariant& fresh);
    template <class Kind, class T>
    CZxVariant& assignTyped(const T& value, const char* refusal);

    CZxVariantData* m_value = nullptr;
    CZxStringW m_name;
    bool m_typeChange = false;
};

// The shared variant without value that failed member lookups return.
TOV_EXPORT CZxVariant& undefVariant();

// Set at load to RegisterRuntypes()'s result; nothing reads it.
TOV_EXPORT extern int countOfRegisteredRuntypes;

}  // namespace TovLegacy
