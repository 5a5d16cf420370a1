#pragma once
// The machinery that the two legacy string widths share, written once over the
// character type: reference-counted copy-on-write buffers, construction from
// text, appending, comparison, search, editing and formatting. Include
// "tov/legacy/CZxString.h", which defines the two classes on top of it.
//
// A string holds one reference to a buffer (SZxStrBuff) and caches its data
// pointer. Copies share the buffer; the first change of a shared buffer copies it
// (cow). All empty strings of one width share one immortal buffer. Each string has
// its own recursive mutex; one immortal recursive mutex per width guards the
// reference counts. Lock order: own string, source string, width mutex.
//
// Units: a char (UTF-8 byte) in the narrow class, a wchar_t (UTF-32 code unit) in
// the wide one. Conversions between widths throw std::range_error on malformed
// text (the string is then unchanged). When memory runs out an operation fails
// without writing and the string keeps its text. Case mapping is ASCII only.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>

#include "tov/core/Export.h"

namespace TovLegacy {

template <class Ch>
struct TOV_EXPORT SZxStrBuff {
    size_t m_length = 0;    // characters in use, without the terminator
    size_t m_capacity = 0;  // characters the block holds without the terminator; 0: no block
    int32_t m_refCount = 1;
    Ch* m_data = nullptr;  // CZxAlloc block of capacity + 1 characters, zero-filled

    SZxStrBuff() = default;
    // A zero-filled block of the smallest 16 * 2^k characters greater than n.
    explicit SZxStrBuff(size_t n);
    ~SZxStrBuff();
    SZxStrBuff(const SZxStrBuff&) = delete;
    SZxStrBuff& operator=(const SZxStrBuff&) = delete;

    // Room for n characters; capacities are 2^k - 1 (at least 15). Returns the
    // data pointer, or null when the block cannot be had (the buffer is then
    // unchanged).
    Ch* Reserve(size_t n);
    // Gives the block back: data null, length 0, capacity kept.
    void Free();
    // A private copy with count 1 and the same capacity; null when out of memory.
    SZxStrBuff* CloneContent() const;
    // The width mutex: guards the reference counts of every buffer of this width.
    static std::recursive_mutex& recursiveMutex();
    // The width's shared empty buffer (capacity 15); it is never freed.
    static SZxStrBuff* sharedEmpty();
};

using SZxStrBuffW = SZxStrBuff<wchar_t>;
using SZxStrBuffA = SZxStrBuff<char>;

// Gives tests a look at the buffer of a string (pointer and reference count).
struct CZxStringInspector;
namespace detail {
// Gives the library's fork handlers the own mutex of its immortal strings.
struct ForkSafeStrings;
}  // namespace detail

// Str is the concrete class (CZxStringW or CZxStringA) that derives from this one.
template <class Ch, class Str>
class TOV_EXPORT CZxStringCore {
public:
    using CharType = Ch;
    // The character of the other width (char for the wide class and vice versa).
    using OtherChar = std::conditional_t<std::is_same_v<Ch, char>, wchar_t, char>;
    using Buffer = SZxStrBuff<Ch>;

    // --- sharing and capacity ---
    // A new private empty buffer of capacity 15; other sharers are untouched.
    void Reset();
    // Length 0; the (private) buffer and its capacity stay.
    Str& Empty();
    size_t GetBufferLength() const;  // the capacity
    size_t GetLength() const;
    bool IsEmpty() const;
    const Ch* GetString() const { return m_text; }
    operator const Ch*() const { return m_text; }

    // --- assignment from text ---
    Str& operator=(const Ch* text);
    // UTF conversion of the other width; on failure (std::range_error) unchanged.
    Str& operator=(const OtherChar* text);
    Str& operator=(Ch c);
    // Empties the string, then appends the converted character (a throw leaves it empty).
    Str& operator=(OtherChar c);

    // --- character access ---
    Ch GetAt(size_t index) const;  // 0 beyond the length
    Ch operator[](size_t index) const { return GetAt(index); }
    Ch GetLastChar() const;
    // -6 when index is not below the length; storing 0 ends the text at index.
    int SetAt(size_t index, Ch c);

    // --- appending ---
    // count < 0: the whole text; else at most count characters, fewer at a 0.
    Str& AddChars(const Ch* text, int count);
    void operator+=(const Str& other);  // shares other first: s += s doubles s
    Str& AddString(const Str& other);
    void operator+=(const Ch* text);
    Str& AddString(const Ch* text);
    void operator+=(Ch c);
    Str& AddChar(Ch c);  // 0 appends nothing
    void operator+=(const OtherChar* text);
    Str& AddString(const OtherChar* text);
    // The other width's character converted: for the wide class a byte as UTF-8
    // (0x80 and above alone throw), for the narrow class a code point's UTF-8 bytes.
    Str& AddChar(OtherChar c);
    // "%d" of the value.
    Str& AddInt(int value);
    // "%.<digits>f" of the value (a negative digit count is an invalid format).
    Str& AddDouble(double value, int digits);

    // --- comparison (code unit order, unsigned) ---
    int Compare(const Ch* text) const;        // -1, 0 or 1
    int CompareNoCase(const Ch* text) const;  // difference of the ASCII-lowered units
    bool Equals(const Ch* text) const;
    bool Equals(const OtherChar* text) const;
    bool Equals(const Str& other) const;
    bool Less(const Ch* text) const;
    bool Less(const OtherChar* text) const;
    bool Less(const Str& other) const;
    bool LessEqual(const Ch* text) const;
    bool LessEqual(const OtherChar* text) const;
    bool LessEqual(const Str& other) const;

    // --- search (-1 when nothing is found) ---
    int Find(Ch c, size_t start) const;
    int ReverseFind(Ch c, int start) const;  // start < 0: from the last character
    int ReverseFindNoCase(Ch c, int start) const;
    int FindOneOf(const Ch* set, size_t start) const;

    // --- extraction ---
    Str Mid(size_t start, int count) const;  // count < 0: to the end
    Str Left(size_t n) const;
    Str Right(size_t n) const;

    // --- editing (ASCII case mapping) ---
    Str& MakeLower();
    Str& MakeUpper();
    void TruncateAt(size_t index);
    Str& Delete(size_t index, int count);
    Str& Trim(const Ch* set);
    Str& TrimLeft(const Ch* set);  // null set: " "
    Str& TrimRight(const Ch* set);
    bool is_in_set(const Ch* set, Ch c) const;
    Str& Insert(const Ch* text, size_t index, int count);
    int Replace(const Ch* oldText, const Ch* newText);
    int ReplaceNoCase(const Ch* oldText, const Ch* newText);
    Str& EndInSlash();

    // --- formatting (printf conventions of the width, see CZxString.h) ---
    // An invalid format or a text that cannot be converted leaves the string unchanged.
    Str& Format(const Ch* format, ...);
    Str& AppendFormat(const Ch* format, ...);
    Str& FormatV(const Ch* format, va_list args);

    // --- free operators (hidden friends) ---
    friend Str operator+(const Str& a, const Str& b) { return Str::concat(a, b); }
    friend Str operator+(const Str& a, const Ch* b) { return Str::concat(a, Str(b, 0)); }
    friend Str operator+(const Ch* a, const Str& b) { return Str::concat(Str(a, 0), b); }
    friend Str operator+(const Str& a, Ch b) { return Str::concat(a, Str::fromChar(b)); }
    friend Str operator+(Ch a, const Str& b) { return Str::concat(Str::fromChar(a), b); }

    friend bool operator==(const Str& a, const Str& b) { return a.Equals(b); }
    friend bool operator!=(const Str& a, const Str& b) { return !a.Equals(b); }
    friend bool operator<(const Str& a, const Str& b) { return a.Less(b); }
    friend bool operator<=(const Str& a, const Str& b) { return a.LessEqual(b); }
    friend bool operator>(const Str& a, const Str& b) { return !a.LessEqual(b); }
    friend bool operator>=(const Str& a, const Str& b) { return !a.Less(b); }
    friend bool operator==(const Str& a, const Ch* b) { return a.Compare(b) == 0; }
    friend bool operator!=(const Str& a, const Ch* b) { return a.Compare(b) != 0; }
    friend bool operator<(const Str& a, const Ch* b) { return a.Compare(b) < 0; }
    friend bool operator<=(const Str& a, const Ch* b) { return a.Compare(b) <= 0; }
    friend bool operator>(const Str& a, const Ch* b) { return a.Compare(b) > 0; }
    friend bool operator>=(const Str& a, const Ch* b) { return a.Compare(b) >= 0; }
    friend bool operator==(const Ch* a, const Str& b) { return b.Compare(a) == 0; }
    friend bool operator!=(const Ch* a, const Str& b) { return b.Compare(a) != 0; }
    friend bool operator<(const Ch* a, const Str& b) { return b.Compare(a) > 0; }
    friend bool operator<=(const Ch* a, const Str& b) { return b.Compare(a) >= 0; }
    friend bool operator>(const Ch* a, const Str& b) { return b.Compare(a) < 0; }
    friend bool operator>=(const Ch* a, const Str& b) { return b.Compare(a) <= 0; }

protected:
    CZxStringCore();
    explicit CZxStringCore(size_t capacity);
    CZxStringCore(const CZxStringCore& other);
    CZxStringCore(const Ch* text, size_t capacity);
    CZxStringCore(const OtherChar* text, size_t capacity);
    ~CZxStringCore();
    void assign(const CZxStringCore& other);

    // Buffer handling (only the string classes call these).
    void init_empty();
    void init(size_t n);
    void copy(const CZxStringCore& source);
    void free_buff();
    bool cow();
    // Makes the buffer private and reserves n characters; false when out of memory.
    bool writable(size_t n);
    void adopt(CZxStringCore& temp);  // takes temp's buffer when the text differs
    bool concat_chars(const Ch* text, size_t n);
    bool preallocate(size_t n);
    int replace_general(const Ch* oldText, const Ch* newText, bool caseSensitive);
    bool format_append(const Ch* format, va_list args, bool replace);
    // One formatting attempt into a CZxAlloc block of size + 1 characters; null
    // with retry set when the result needs more room (size is doubled), null
    // without retry when the format is invalid.
    Ch* format_internal(const Ch* format, va_list args, bool& retry, size_t& size);

    int64_t find_text(const Ch* pattern, int64_t start, bool caseSensitive) const;
    int find_char_nocase(Ch c, int64_t start) const;
    int64_t count_char(Ch c) const;
    int64_t remove_char(Ch c);
    void delete_range(size_t index, int64_t count);  // count < 0: to the end
    void delete_right(int64_t count);
    void insert_n(const Ch* text, size_t index, size_t n);
    void replace_at(size_t index, size_t count, const Ch* text);
    Str lowered() const;

    static Str concat(const Str& a, const Str& b);
    static Str fromChar(Ch c);

    Str& self() { return static_cast<Str&>(*this); }

    Buffer* m_buffer = nullptr;
    const Ch* m_text = nullptr;
    mutable std::recursive_mutex m_mutex;

    friend struct CZxStringInspector;
    friend struct detail::ForkSafeStrings;
};

}  // namespace TovLegacy
