// The shared string machinery, instantiated once per width at the end.

#include "tov/legacy/CZxStringCore.h"

#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "tov/core/StringConversions.h"
#include "tov/legacy/CZxAlloc.h"
#include "tov/legacy/CZxString.h"
#include "tov/legacy/detail/AllocationFailures.h"
#include "tov/legacy/detail/CZxStringFormat.h"

namespace TovLegacy {
namespace {

// Keeps text in counted buffers that copies of a string share until one of them writes. A string
// holds m_buffer (block, length, capacity, count) and m_text, a cached pointer to the same block
// that must be refreshed whenever the block changes. Editing in place first goes through cow, or
// through writable when room is needed too; larger edits build a second string and adopt its
// buffer. Each string's m_mutex guards its own pointers, while one mutex per width guards the
// reference counts and is taken after m_mutex. Public members call each other with the lock held,
// so both mutexes are recursive.
constexpr size_t kAlignment = 16;
// The limit against which sizes are tested before they are added, doubled or multiplied.
constexpr size_t kMaxSize = std::numeric_limits<size_t>::max();
// Formatting doubles its room per attempt; this many attempts reach any size.
constexpr int kMaxFormatAttempts = 64;

// Null counts as an empty text, which is why assigning null empties a string and replacing by null
// deletes.
template <class Ch>
size_t textLength(const Ch* text) {
    size_t n = 0;
    if (text)
        while (text[n]) ++n;
    return n;
}

// Does not read text[max], so a text of at least max characters needs no terminator.
template <class Ch>
size_t boundedLength(const Ch* text, size_t max) {
    size_t n = 0;
    while (n < max && text[n]) ++n;
    return n;
}

// Case mapping touches only A-Z and a-z, so results never depend on the process
// locale; every other unit (UTF-8 bytes of 0x80 and above included) is kept.
template <class Ch>
Ch asciiLower(Ch c) {
    return (c >= Ch('A') && c <= Ch('Z')) ? static_cast<Ch>(c + ('a' - 'A')) : c;
}
template <class Ch>
Ch asciiUpper(Ch c) {
    return (c >= Ch('a') && c <= Ch('z')) ? static_cast<Ch>(c - ('a' - 'A')) : c;
}

// Comparisons go through the unsigned type: where char is signed, the UTF-8 byte 0xC3 would
// otherwise sort before "a".
template <class Ch>
auto unit(Ch c) {
    return static_cast<std::make_unsigned_t<Ch>>(c);
}

template <class Ch>
int compareTexts(const Ch* a, const Ch* b) {
    for (;; ++a, ++b) {
        // The terminator takes part as the lowest unit, so a prefix sorts first: "ab" against
        // "abc" compares 0 with "c" and gives -1.
        if (*a != *b) return unit(*a) < unit(*b) ? -1 : 1;
        if (*a == 0) return 0;
    }
}

template <class Ch>
int compareTextsNoCase(const Ch* a, const Ch* b) {
    for (;; ++a, ++b) {
        const auto la = unit(asciiLower(*a));
        const auto lb = unit(asciiLower(*b));
        // Gives the distance rather than just a sign: "a" against "C" is 97 - 99 = -2.
        if (la != lb) return static_cast<int>(la) - static_cast<int>(lb);
        if (la == 0) return 0;
    }
}

// Widens a plain ASCII literal unit by unit, so that one format text serves both widths.
template <class Ch>
std::basic_string<Ch> ascii(const char* text) {
    std::basic_string<Ch> out;
    for (; *text; ++text) out.push_back(static_cast<Ch>(*text));
    return out;
}

// Text of the other width in this width (throws std::range_error).
template <class Ch, class From>
std::basic_string<Ch> convertText(const From* text) {
    // Each width has one conversion that accepts its From type; if constexpr drops the other
    // branch, which would not compile.
    if constexpr (std::is_same_v<Ch, wchar_t>)
        return Tov::StringConversions::utf8_to_wstring(text);
    else
        return Tov::StringConversions::wstring_to_utf8(text);
}

// The smallest block size start * 2^k greater than n; 0 when it cannot be
// represented as a byte count.
template <class Ch>
size_t blockSizeFor(size_t start, size_t n) {
    // With start 16, n = 15 stays at 16 while n = 16 gives 32. Being greater than n, the block has
    // room for n units and the terminator.
    size_t s = start;
    while (s <= n) {
        // Tested before doubling, because a wrapped s could stay at or below n and the loop would
        // not end.
        if (s > kMaxSize / 2) return 0;
        s *= 2;
    }
    // The unit count may fit where the byte count does not, as a wide unit takes several bytes.
    return s > kMaxSize / sizeof(Ch) ? 0 : s;
}

template <class Ch>
Ch* allocChars(size_t count) {
    // Callers rely on the zero fill: the SZxStrBuff constructor and format_internal write no
    // terminator of their own. They also have to expect null.
    return static_cast<Ch*>(CZxAlloc::Alloc(CZxAlloc::kZeroFill, count * sizeof(Ch), kAlignment));
}

}  // namespace

// ---------------------------------------------------------------- buffers

template <class Ch>
SZxStrBuff<Ch>::SZxStrBuff(size_t n) {
    // Capacity leaves out the terminator's unit: n = 14 gets a block of 16 units and a capacity of
    // 15.
    if (const size_t s = blockSizeFor<Ch>(16, n)) {
        m_data = allocChars<Ch>(s);
        if (m_data) m_capacity = s - 1;
    }
}

template <class Ch>
SZxStrBuff<Ch>::~SZxStrBuff() {
    Free();
}

// Returns a block with room for n units and a 0, keeping the text, or null with the old block
// untouched. The block may move, so a string that caches its address has to take the returned one,
// as writable does.
template <class Ch>
Ch* SZxStrBuff<Ch>::Reserve(size_t n) {
    // The pointer is tested as well because Free leaves m_capacity at its old value.
    if (m_data && m_capacity >= n) return m_data;
    // Growth doubles from the current block: capacity 15 with n = 40 goes 16, 32, 64 and ends at
    // capacity 63. Repeated appends therefore do not reallocate each time.
    const size_t s = blockSizeFor<Ch>(m_data ? m_capacity + 1 : 16, n);
    Ch* block = s ? allocChars<Ch>(s) : nullptr;
    // On failure the buffer keeps its block and text: the caller fails without writing.
    if (!block) return nullptr;
    if (m_data) {
        // The length excludes the terminator, which is written separately below; that also covers
        // a buffer that had no block yet.
        std::memcpy(block, m_data, m_length * sizeof(Ch));
        CZxAlloc::Free(m_data);
    }
    block[m_length] = 0;
    m_data = block;
    m_capacity = s - 1;
    return m_data;
}

template <class Ch>
void SZxStrBuff<Ch>::Free() {
    CZxAlloc::Free(m_data);
    m_data = nullptr;
    m_length = 0;
}

template <class Ch>
SZxStrBuff<Ch>* SZxStrBuff<Ch>::CloneContent() const {
    // The buffer first: a block allocated before it would be lost when it cannot be had.
    auto clone = std::make_unique<SZxStrBuff>();
    // Sized by capacity rather than length, so room reserved earlier survives the copy. Capacity
    // 31 gives 32 units again.
    const size_t s = blockSizeFor<Ch>(16, m_capacity);
    Ch* block = s ? allocChars<Ch>(s) : nullptr;
    if (!block) return nullptr;
    clone->m_data = block;
    clone->m_capacity = s - 1;
    clone->m_length = m_length;
    // The extra unit brings the terminator along.
    if (m_data) std::memcpy(block, m_data, (m_length + 1) * sizeof(Ch));
    return clone.release();
}

// Both statics are made on first use and deliberately never destroyed: strings
// held by other statics may be released after the runtime would have destroyed a
// function-local static.
template <class Ch>
std::recursive_mutex& SZxStrBuff<Ch>::recursiveMutex() {
    // A static in a template exists once per Ch, so wide and narrow strings do not wait for each
    // other here.
    static std::recursive_mutex* const m = new std::recursive_mutex;
    return *m;
}

template <class Ch>
SZxStrBuff<Ch>* SZxStrBuff<Ch>::sharedEmpty() {
    // The static's own reference is never given back, so no string ever writes
    // into or frees this buffer.
    static SZxStrBuff* const _buffer = new SZxStrBuff(14);
    return _buffer;
}

// ---------------------------------------------------------------- life cycle

template <class Ch, class Str>
CZxStringCore<Ch, Str>::CZxStringCore() {
    init_empty();
}

template <class Ch, class Str>
CZxStringCore<Ch, Str>::CZxStringCore(size_t capacity) {
    // A string without a capacity hint borrows the shared empty buffer, and its first write
    // allocates.
    if (capacity == 0)
        init_empty();
    else
        init(capacity);
}

template <class Ch, class Str>
CZxStringCore<Ch, Str>::CZxStringCore(const CZxStringCore& other) {
    copy(other);
}

// The delegated constructor makes a valid empty string first, as AddChars needs a buffer to append
// to. A null text leaves it empty.
template <class Ch, class Str>
CZxStringCore<Ch, Str>::CZxStringCore(const Ch* text, size_t capacity) : CZxStringCore(capacity) {
    AddChars(text, -1);
}

template <class Ch, class Str>
CZxStringCore<Ch, Str>::CZxStringCore(const OtherChar* text, size_t capacity) : CZxStringCore(capacity) {
    // The conversion may throw. Since the delegated constructor has finished by then, the
    // destructor still runs and gives the buffer back.
    AddString(text);
}

template <class Ch, class Str>
CZxStringCore<Ch, Str>::~CZxStringCore() {
    free_buff();
}

template <class Ch, class Str>
void CZxStringCore<Ch, Str>::assign(const CZxStringCore& other) {
    // Equal pointers mean the same buffer, either because of self-assignment or because the two
    // strings already share it.
    if (m_text == other.m_text) return;
    std::lock_guard lock(m_mutex);
    // free_buff may leave the old pointers in place, so copy has to follow at once. The buffer
    // being taken over stays alive through the reference that other holds.
    free_buff();
    copy(other);
}

template <class Ch, class Str>
void CZxStringCore<Ch, Str>::init_empty() {
    Buffer* empty = Buffer::sharedEmpty();
    std::lock_guard width(Buffer::recursiveMutex());
    // Together with the static's own reference the count is now at least 2, so cow clones before
    // the first write.
    ++empty->m_refCount;
    m_buffer = empty;
    m_text = empty->m_data;
}

template <class Ch, class Str>
void CZxStringCore<Ch, Str>::init(size_t n) {
    auto* buffer = new Buffer();
    if (!buffer->Reserve(n)) {
        // A hint that cannot be had is only a hint: start empty.
        delete buffer;
        init_empty();
        return;
    }
    m_buffer = buffer;
    m_text = buffer->m_data;
}

template <class Ch, class Str>
void CZxStringCore<Ch, Str>::copy(const CZxStringCore& source) {
    // Holding the source's lock keeps its buffer and text pointer a matching pair while both are
    // read.
    std::lock_guard sourceLock(source.m_mutex);
    std::lock_guard width(Buffer::recursiveMutex());
    // Counted before the pointers are taken, under the mutex that cow and free_buff use for the
    // same count.
    ++source.m_buffer->m_refCount;
    m_buffer = source.m_buffer;
    m_text = source.m_text;
}

template <class Ch, class Str>
void CZxStringCore<Ch, Str>::free_buff() {
    if (!m_buffer) return;
    int32_t old;
    {
        std::lock_guard width(Buffer::recursiveMutex());
        // old is the count before the decrement: 2 or more means that another owner remains, 1
        // that this string was the last.
        old = m_buffer->m_refCount--;
    }
    // The pointers are not cleared on this path, so callers set up a new buffer right away or are
    // being destroyed.
    if (old >= 2) return;  // other strings still use it
    if (m_buffer != Buffer::sharedEmpty()) delete m_buffer;
    m_buffer = nullptr;
    m_text = nullptr;
}

// After true, this string is the sole user of m_buffer and may write into it. After false, the
// clone could not be made and the string still shares its old text, so callers must not write.
template <class Ch, class Str>
bool CZxStringCore<Ch, Str>::cow() {
    Buffer* clone = nullptr;
    {
        std::lock_guard width(Buffer::recursiveMutex());
        if (m_buffer->m_refCount >= 2) {
            // Copied under the width mutex: no sharer can take the buffer over
            // (count 1) and write into it before the copy is complete.
            clone = m_buffer->CloneContent();
            // Leaves before the count is lowered, so the shared reference stays valid.
            if (!clone) return false;
            --m_buffer->m_refCount;
        }
    }
    // Without a clone the buffer was already private and is edited in place.
    if (clone) {
        m_buffer = clone;
        m_text = clone->m_data;
    }
    return true;
}

template <class Ch, class Str>
bool CZxStringCore<Ch, Str>::writable(size_t n) {
    // cow has to come before Reserve: growing frees the old block, which other sharers would still
    // be reading.
    if (!cow()) return false;
    Ch* data = m_buffer->Reserve(n);
    if (!data) return false;
    // Reserve may have moved the block, and readers go through m_text.
    m_text = data;
    return true;
}

// Takes a share in temp's buffer instead of copying characters. For a fresh temporary the count
// goes to 2 and falls back to 1 when temp is destroyed, leaving this string as sole owner.
template <class Ch, class Str>
void CZxStringCore<Ch, Str>::adopt(CZxStringCore& temp) {
    std::lock_guard lock(m_mutex);
    if (temp.m_text == m_text) return;
    free_buff();
    copy(temp);
}

template <class Ch, class Str>
void CZxStringCore<Ch, Str>::Reset() {
    std::lock_guard lock(m_mutex);
    free_buff();
    // Starts over with a private block of 16 units, so a large buffer is let go. Empty keeps the
    // capacity instead.
    init(15);
}

template <class Ch, class Str>
Str& CZxStringCore<Ch, Str>::Empty() {
    std::lock_guard lock(m_mutex);
    // Needs no extra room, but a shared buffer must be cloned before its length and first unit are
    // changed. If that fails, the old text stays.
    if (writable(0)) {
        m_buffer->m_length = 0;
        m_buffer->m_data[0] = 0;
    }
    return self();
}

template <class Ch, class Str>
bool CZxStringCore<Ch, Str>::preallocate(size_t n) {
    std::lock_guard lock(m_mutex);
    // On failure the text is unchanged and false is returned.
    return writable(n);
}

template <class Ch, class Str>
size_t CZxStringCore<Ch, Str>::GetBufferLength() const {
    std::lock_guard lock(m_mutex);
    // Counts the units available for text, without the one for the terminator.
    return m_buffer->m_capacity;
}

template <class Ch, class Str>
size_t CZxStringCore<Ch, Str>::GetLength() const {
    std::lock_guard lock(m_mutex);
    return m_buffer->m_length;
}

template <class Ch, class Str>
bool CZxStringCore<Ch, Str>::IsEmpty() const {
    return GetLength() == 0;
}

// ---------------------------------------------------------------- assignment

template <class Ch, class Str>
Str& CZxStringCore<Ch, Str>::operator=(const Ch* text) {
    // Assigning the string's own text changes nothing and would copy a block onto itself.
    if (text == m_text) return self();
    std::lock_guard lock(m_mutex);
    const size_t n = textLength(text);
    // Room first, so that running out of memory leaves the old text in place.
    if (writable(n)) {
        // A null text has n = 0 and must not reach memcpy.
        if (n) std::memcpy(m_buffer->m_data, text, n * sizeof(Ch));
        m_buffer->m_length = n;
        m_buffer->m_data[n] = 0;
    }
    return self();
}

template <class Ch, class Str>
Str& CZxStringCore<Ch, Str>::operator=(const OtherChar* text) {
    std::lock_guard lock(m_mutex);
    Str temp(text, 0);  // a conversion failure throws before anything changes
    adopt(temp);
    return self();
}

template <class Ch, class Str>
Str& CZxStringCore<Ch, Str>::operator=(Ch c) {
    // A zero character makes an empty text, so the assignment empties the string.
    const Ch text[2] = {c, 0};
    return *this = text;
}

template <class Ch, class Str>
Str& CZxStringCore<Ch, Str>::operator=(OtherChar c) {
    std::lock_guard lock(m_mutex);
    Empty();
    return AddChar(c);
}

// ---------------------------------------------------------------- characters

template <class Ch, class Str>
Ch CZxStringCore<Ch, Str>::GetAt(size_t index) const {
    std::lock_guard lock(m_mutex);
    // An index outside the text reads as 0 and touches no memory beyond it.
    return index < m_buffer->m_length ? m_text[index] : Ch(0);
}

template <class Ch, class Str>
Ch CZxStringCore<Ch, Str>::GetLastChar() const {
    std::lock_guard lock(m_mutex);
    return m_buffer->m_length ? m_text[m_buffer->m_length - 1] : Ch(0);
}

template <class Ch, class Str>
int CZxStringCore<Ch, Str>::SetAt(size_t index, Ch c) {
    std::lock_guard lock(m_mutex);
    // Two failures are told apart: -3 when no private copy could be made, -6 when index lies
    // outside the text.
    if (!cow()) return -3;
    if (index >= m_buffer->m_length) return -6;
    m_buffer->m_data[index] = c;
    // Storing 0 cuts the text, keeping the length in step with the terminator: SetAt(2, 0) on
    // "hello" leaves "he" with length 2.
    if (c == 0) m_buffer->m_length = index;
    return 0;
}

// ---------------------------------------------------------------- appending

template <class Ch, class Str>
bool CZxStringCore<Ch, Str>::concat_chars(const Ch* text, size_t n) {
    // Appends by both widths and by formatting end here. text must stay readable while the buffer
    // grows, so it must not depend on a block that writable may free.
    std::lock_guard lock(m_mutex);
    const size_t length = m_buffer->m_length;
    // length + n + 1 must not wrap, hence the subtraction on the other side. A failure leaves the
    // string as it was.
    if (n > kMaxSize - 1 - length || !writable(length + n)) return false;
    std::memcpy(m_buffer->m_data + length, text, n * sizeof(Ch));
    m_buffer->m_length = length + n;
    m_buffer->m_data[length + n] = 0;
    return true;
}

template <class Ch, class Str>
Str& CZxStringCore<Ch, Str>::AddChars(const Ch* text, int count) {
    if (!text || count == 0) return self();
    // A negative count takes the whole text; otherwise copying stops at count or at the first 0,
    // so "hello" with 3 adds "hel".
    const size_t n = count < 0 ? textLength(text) : boundedLength(text, static_cast<size_t>(count));
    if (n) concat_chars(text, n);
    return self();
}

template <class Ch, class Str>
Str& CZxStringCore<Ch, Str>::AddString(const Str& other) {
    const Str shared(other);  // so that s.AddString(s) reads a stable text
    // While shared lives, a string appended to itself has a count of at least 2. concat_chars then
    // clones instead of growing the block being read.
    const size_t n = shared.GetLength();
    if (n) concat_chars(shared.m_text, n);
    return self();
}

template <class Ch, class Str>
void CZxStringCore<Ch, Str>::operator+=(const Str& other) {
    AddString(other);
}

template <class Ch, class Str>
Str& CZxStringCore<Ch, Str>::AddString(const Ch* text) {
    return AddChars(text, -1);
}

template <class Ch, class Str>
void CZxStringCore<Ch, Str>::operator+=(const Ch* text) {
    AddChars(text, -1);
}

template <class Ch, class Str>
Str& CZxStringCore<Ch, Str>::AddChar(Ch c) {
    // A 0 is skipped, since it would count toward the length while ending the text for code that
    // looks for the terminator.
    if (c) concat_chars(&c, 1);
    return self();
}

template <class Ch, class Str>
void CZxStringCore<Ch, Str>::operator+=(Ch c) {
    AddChar(c);
}

template <class Ch, class Str>
Str& CZxStringCore<Ch, Str>::AddString(const OtherChar* text) {
    if (!text || !*text) return self();
    // Converted completely before the append, so text that throws leaves the string unchanged.
    const std::basic_string<Ch> converted = convertText<Ch>(text);
    if (!converted.empty()) concat_chars(converted.data(), converted.size());
    return self();
}

template <class Ch, class Str>
void CZxStringCore<Ch, Str>::operator+=(const OtherChar* text) {
    AddString(text);
}

template <class Ch, class Str>
Str& CZxStringCore<Ch, Str>::AddChar(OtherChar c) {
    // c is converted as a text of its own, so in the wide class a char has to be a complete
    // character, that is ASCII.
    const OtherChar text[2] = {c, 0};
    return AddString(text);
}

template <class Ch, class Str>
Str& CZxStringCore<Ch, Str>::AddInt(int value) {
    std::lock_guard lock(m_mutex);
    return AppendFormat(ascii<Ch>("%d").c_str(), value);
}

template <class Ch, class Str>
Str& CZxStringCore<Ch, Str>::AddDouble(double value, int digits) {
    std::lock_guard lock(m_mutex);
    Str format;
    // Formats the format first: digits = 3 turns "%%.%df" into "%.3f", which the next step applies
    // to value.
    format.Format(ascii<Ch>("%%.%df").c_str(), digits);
    return AppendFormat(format.m_text, value);
}

template <class Ch, class Str>
Str CZxStringCore<Ch, Str>::concat(const Str& a, const Str& b) {
    // Reserves the joint length, so the two appends normally need no further allocation.
    Str result(a.GetLength() + b.GetLength());
    result += a;
    result += b;
    return result;
}

template <class Ch, class Str>
Str CZxStringCore<Ch, Str>::fromChar(Ch c) {
    Str result;
    result.AddChar(c);
    return result;
}

// ---------------------------------------------------------------- comparison

template <class Ch, class Str>
int CZxStringCore<Ch, Str>::Compare(const Ch* text) const {
    std::lock_guard lock(m_mutex);
    // A null text compares like an empty one, so it equals an empty string and sorts before any
    // other.
    const Ch empty = 0;
    return compareTexts(m_text, text ? text : &empty);
}

template <class Ch, class Str>
int CZxStringCore<Ch, Str>::CompareNoCase(const Ch* text) const {
    std::lock_guard lock(m_mutex);
    const Ch empty = 0;
    return compareTextsNoCase(m_text, text ? text : &empty);
}

template <class Ch, class Str>
bool CZxStringCore<Ch, Str>::Equals(const Ch* text) const {
    return Compare(text) == 0;
}
template <class Ch, class Str>
bool CZxStringCore<Ch, Str>::Equals(const OtherChar* text) const {
    // The converted temporary lives until the end of the full expression, which keeps its m_text
    // valid during Compare. Malformed text throws. Less and LessEqual work the same way.
    return Compare(Str(text, 0).m_text) == 0;
}
template <class Ch, class Str>
bool CZxStringCore<Ch, Str>::Equals(const Str& other) const {
    // The temporary copy holds a reference to other's buffer, so a change to other during the
    // comparison goes into a clone. Compare itself locks just this string.
    return Compare(Str(other).m_text) == 0;
}
template <class Ch, class Str>
bool CZxStringCore<Ch, Str>::Less(const Ch* text) const {
    return Compare(text) < 0;
}
template <class Ch, class Str>
bool CZxStringCore<Ch, Str>::Less(const OtherChar* text) const {
    return Compare(Str(text, 0).m_text) < 0;
}
template <class Ch, class Str>
bool CZxStringCore<Ch, Str>::Less(const Str& other) const {
    return Compare(Str(other).m_text) < 0;
}
template <class Ch, class Str>
bool CZxStringCore<Ch, Str>::LessEqual(const Ch* text) const {
    return Compare(text) <= 0;
}
template <class Ch, class Str>
bool CZxStringCore<Ch, Str>::LessEqual(const OtherChar* text) const {
    return Compare(Str(text, 0).m_text) <= 0;
}
template <class Ch, class Str>
bool CZxStringCore<Ch, Str>::LessEqual(const Str& other) const {
    return Compare(Str(other).m_text) <= 0;
}

// ---------------------------------------------------------------- search

template <class Ch, class Str>
int CZxStringCore<Ch, Str>::Find(Ch c, size_t start) const {
    std::lock_guard lock(m_mutex);
    // A start at or past the end skips the loop and gives -1.
    for (size_t i = start; i < m_buffer->m_length; ++i)
        if (m_text[i] == c) return static_cast<int>(i);
    return -1;
}

template <class Ch, class Str>
Str CZxStringCore<Ch, Str>::lowered() const {
    // The copy shares the buffer at first; MakeLower then clones it, so this string keeps its
    // case.
    Str copy(static_cast<const Str&>(*this));
    copy.MakeLower();
    return copy;
}

template <class Ch, class Str>
int CZxStringCore<Ch, Str>::find_char_nocase(Ch c, int64_t start) const {
    if (start < 0) return -1;
    // Both sides are lowered. Lowering replaces unit by unit, so the index found also holds in the
    // original text.
    return lowered().Find(asciiLower(c), static_cast<size_t>(start));
}

template <class Ch, class Str>
int CZxStringCore<Ch, Str>::ReverseFind(Ch c, int start) const {
    std::lock_guard lock(m_mutex);
    const size_t length = m_buffer->m_length;
    size_t i;
    // A negative start means the last character, while one past the end finds nothing instead of
    // being clamped. In "banana", looking for "a" from 4 passes index 4 and returns 3.
    if (start < 0) {
        // Without this test length - 1 would wrap for an empty string.
        if (length == 0) return -1;
        i = length - 1;
    } else if (static_cast<size_t>(start) >= length) {
        return -1;
    } else {
        i = static_cast<size_t>(start);
    }
    for (;; --i) {
        if (m_text[i] == c) return static_cast<int>(i);
        // i is unsigned, so index 0 must end the loop before --i wraps.
        if (i == 0) return -1;
    }
}

template <class Ch, class Str>
int CZxStringCore<Ch, Str>::ReverseFindNoCase(Ch c, int start) const {
    return lowered().ReverseFind(asciiLower(c), start);
}

template <class Ch, class Str>
int CZxStringCore<Ch, Str>::FindOneOf(const Ch* set, size_t start) const {
    std::lock_guard lock(m_mutex);
    // With no characters to look for, nothing matches.
    if (!set || !*set) return -1;
    for (size_t i = start; i < m_buffer->m_length; ++i)
        if (is_in_set(set, m_text[i])) return static_cast<int>(i);
    return -1;
}

template <class Ch, class Str>
int64_t CZxStringCore<Ch, Str>::find_text(const Ch* pattern, int64_t start, bool caseSensitive) const {
    // An empty pattern counts as not found, so replace_general cannot loop on it.
    if (!pattern || !*pattern || start < 0) return -1;
    if (!caseSensitive) {
        // Both texts are lowered into copies and searched again with caseSensitive true, so the
        // recursion is one level deep. Positions carry over because lowering keeps the length.
        Str lowPattern(pattern, 0);
        lowPattern.MakeLower();
        return lowered().find_text(lowPattern.m_text, start, true);
    }
    std::lock_guard lock(m_mutex);
    const size_t length = m_buffer->m_length;
    const size_t m = textLength(pattern);
    // p < length is tested first so that length - p cannot wrap. With length 5 and a pattern of 2,
    // the last position tried is 3.
    for (size_t p = static_cast<size_t>(start); p < length && m <= length - p; ++p) {
        // Comparing the first unit spares most positions the memcmp.
        if (m_text[p] == pattern[0] && std::memcmp(m_text + p, pattern, m * sizeof(Ch)) == 0)
            return static_cast<int64_t>(p);
    }
    return -1;
}

template <class Ch, class Str>
int64_t CZxStringCore<Ch, Str>::count_char(Ch c) const {
    std::lock_guard lock(m_mutex);
    int64_t n = 0;
    for (size_t i = 0; i < m_buffer->m_length; ++i)
        if (m_text[i] == c) ++n;
    return n;
}

// ---------------------------------------------------------------- extraction

template <class Ch, class Str>
Str CZxStringCore<Ch, Str>::Mid(size_t start, int count) const {
    std::lock_guard lock(m_mutex);
    Str result;
    const size_t length = m_buffer->m_length;
    // A start past the end or a count of 0 gives an empty result.
    if (start < length && count != 0) {
        const size_t rest = length - start;
        // On "abcd", Mid(1, -1) gives "bcd" and Mid(2, 10) is limited to the rest, "cd".
        const size_t n = count < 0 ? rest : std::min(static_cast<size_t>(count), rest);
        result.concat_chars(m_text + start, n);
    }
    return result;
}

template <class Ch, class Str>
Str CZxStringCore<Ch, Str>::Left(size_t n) const {
    std::lock_guard lock(m_mutex);
    // Asking for the whole text or more shares the buffer instead of copying characters.
    if (n >= m_buffer->m_length) return Str(static_cast<const Str&>(*this));
    Str result;
    if (n) result.concat_chars(m_text, n);
    return result;
}

template <class Ch, class Str>
Str CZxStringCore<Ch, Str>::Right(size_t n) const {
    std::lock_guard lock(m_mutex);
    const size_t length = m_buffer->m_length;
    if (n >= length) return Str(static_cast<const Str&>(*this));
    Str result;
    // Right(2) of "hello" starts at 5 - 2 = 3 and gives "lo".
    if (n) result.concat_chars(m_text + (length - n), n);
    return result;
}

// ---------------------------------------------------------------- editing

template <class Ch, class Str>
Str& CZxStringCore<Ch, Str>::MakeLower() {
    std::lock_guard lock(m_mutex);
    // The length does not change, so a private buffer is enough and no room has to be reserved.
    if (cow())
        for (size_t i = 0; i < m_buffer->m_length; ++i) m_buffer->m_data[i] = asciiLower(m_buffer->m_data[i]);
    return self();
}

template <class Ch, class Str>
Str& CZxStringCore<Ch, Str>::MakeUpper() {
    std::lock_guard lock(m_mutex);
    if (cow())
        for (size_t i = 0; i < m_buffer->m_length; ++i) m_buffer->m_data[i] = asciiUpper(m_buffer->m_data[i]);
    return self();
}

template <class Ch, class Str>
void CZxStringCore<Ch, Str>::TruncateAt(size_t index) {
    std::lock_guard lock(m_mutex);
    // An index at or past the end leaves the text whole.
    if (!cow() || index >= m_buffer->m_length) return;
    m_buffer->m_length = index;
    m_buffer->m_data[index] = 0;
}

template <class Ch, class Str>
void CZxStringCore<Ch, Str>::delete_range(size_t index, int64_t count) {
    std::lock_guard lock(m_mutex);
    if (!cow()) return;
    Ch* data = m_buffer->m_data;
    const size_t length = m_buffer->m_length;
    if (index >= length) {
        index = 0;  // an index beyond the text empties the whole string
    } else if (count >= 0 && static_cast<uint64_t>(count) < length - index) {
        const size_t n = static_cast<size_t>(count);
        // The ranges overlap, hence memmove, and the extra unit carries the terminator. For
        // "abcdef" with index 1 and count 2, the 4 units "def" and 0 move to index 1, giving
        // "adef".
        std::memmove(data + index, data + index + n, (length - index - n + 1) * sizeof(Ch));
        m_buffer->m_length = length - n;
        return;
    }
    // Reached when the rest goes: a negative count or one that meets the end cuts at index, so
    // "abcdef" with index 2 and count -1 becomes "ab".
    m_buffer->m_length = index;
    data[index] = 0;
}

template <class Ch, class Str>
Str& CZxStringCore<Ch, Str>::Delete(size_t index, int count) {
    delete_range(index, count);
    return self();
}

template <class Ch, class Str>
void CZxStringCore<Ch, Str>::delete_right(int64_t count) {
    std::lock_guard lock(m_mutex);
    if (!cow()) return;
    // The sign is checked before the unsigned cast. A count above the length is refused, not
    // limited to it.
    if (count >= 1 && static_cast<uint64_t>(count) <= m_buffer->m_length) {
        m_buffer->m_length -= static_cast<size_t>(count);
        m_buffer->m_data[m_buffer->m_length] = 0;
    }
}

template <class Ch, class Str>
bool CZxStringCore<Ch, Str>::is_in_set(const Ch* set, Ch c) const {
    if (!set) return false;
    // The terminator ends the set and is not a member, so a c of 0 is not found.
    for (; *set; ++set)
        if (*set == c) return true;
    return false;
}

template <class Ch, class Str>
Str& CZxStringCore<Ch, Str>::Trim(const Ch* set) {
    // Held across both halves, so other threads using this string cannot see it trimmed on one
    // side.
    std::lock_guard lock(m_mutex);
    TrimLeft(set);
    return TrimRight(set);
}

template <class Ch, class Str>
Str& CZxStringCore<Ch, Str>::TrimLeft(const Ch* set) {
    // Null stands for a single space: tabs and line breaks stay unless the caller names them.
    static const Ch space[2] = {Ch(' '), 0};
    std::lock_guard lock(m_mutex);
    if (!cow()) return self();
    if (!set) set = space;
    Ch* data = m_buffer->m_data;
    const size_t length = m_buffer->m_length;
    size_t k = 0;
    while (k < length && is_in_set(set, data[k])) ++k;
    if (k) {
        // The front is closed up in one overlapping move that includes the terminator.
        std::memmove(data, data + k, (length - k + 1) * sizeof(Ch));
        m_buffer->m_length = length - k;
    }
    return self();
}

template <class Ch, class Str>
Str& CZxStringCore<Ch, Str>::TrimRight(const Ch* set) {
    static const Ch space[2] = {Ch(' '), 0};
    std::lock_guard lock(m_mutex);
    if (!cow()) return self();
    if (!set) set = space;
    Ch* data = m_buffer->m_data;
    size_t length = m_buffer->m_length;
    while (length > 0 && is_in_set(set, data[length - 1])) --length;
    // Safe to write even when nothing was trimmed, as cow has made the buffer private.
    m_buffer->m_length = length;
    data[length] = 0;
    return self();
}

template <class Ch, class Str>
int64_t CZxStringCore<Ch, Str>::remove_char(Ch c) {
    std::lock_guard lock(m_mutex);
    if (!cow()) return 0;
    Ch* data = m_buffer->m_data;
    const size_t length = m_buffer->m_length;
    size_t kept = 0;
    // Compacts in place. kept does not overtake i, so no unit is overwritten before it is read:
    // removing "a" from "banana" leaves "bnn" and returns 3.
    for (size_t i = 0; i < length; ++i)
        if (data[i] != c) data[kept++] = data[i];
    data[kept] = 0;
    m_buffer->m_length = kept;
    return static_cast<int64_t>(length - kept);
}

template <class Ch, class Str>
void CZxStringCore<Ch, Str>::insert_n(const Ch* text, size_t index, size_t n) {
    std::lock_guard lock(m_mutex);
    const size_t length = m_buffer->m_length;
    // An index past the end inserts nothing; one equal to the length appends.
    if (index > length || n == 0) return;
    if (index == length) {
        concat_chars(text, n);
        return;
    }
    // Same wrap test as in concat_chars, needed here because the sum is used as a capacity first.
    if (n > kMaxSize - 1 - length) return;
    Str result(length + n);
    // Joins head, new text and tail aside: "ad" with "bc" at 1 becomes "a", "abc", "abcd". A
    // failed step returns with the original untouched.
    if (!result.concat_chars(m_text, index) || !result.concat_chars(text, n) ||
        !result.concat_chars(m_text + index, length - index))
        return;
    adopt(result);
}

template <class Ch, class Str>
Str& CZxStringCore<Ch, Str>::Insert(const Ch* text, size_t index, int count) {
    if (!text) return self();
    const size_t n = count < 0 ? textLength(text) : boundedLength(text, static_cast<size_t>(count));
    insert_n(text, index, n);
    return self();
}

template <class Ch, class Str>
void CZxStringCore<Ch, Str>::replace_at(size_t index, size_t count, const Ch* text) {
    std::lock_guard lock(m_mutex);
    const size_t length = m_buffer->m_length;
    // index > length is tested first so that the subtraction cannot wrap. A range reaching past
    // the end is refused as a whole.
    if (count == 0 || index > length || count > length - index) return;
    const size_t n = textLength(text);
    // Equal lengths need no shifting and are overwritten in a private buffer.
    if (n == count) {
        if (cow()) std::memcpy(m_buffer->m_data + index, text, n * sizeof(Ch));
        return;
    }
    // count is at least 1 and fits, so index lies inside the text and delete_range cannot take its
    // case of emptying the string. Afterwards index is at most the new length, as insert_n
    // requires. With a null or empty text the deletion is all that happens.
    delete_range(index, static_cast<int64_t>(count));
    insert_n(text, index, n);
}

template <class Ch, class Str>
int CZxStringCore<Ch, Str>::replace_general(const Ch* oldText, const Ch* newText, bool caseSensitive) {
    if (!oldText || !*oldText) return 0;
    std::lock_guard lock(m_mutex);
    const size_t length = m_buffer->m_length;
    const size_t m = textLength(oldText);
    const size_t k = textLength(newText);
    // Built aside, because find_text and the copies below keep reading the original text.
    Str result(length);
    int replaced = 0;
    // b is the first unit of the original not yet handled.
    size_t b = 0;
    // Searching resumes behind each match in the original text, so inserted text is not searched
    // and replacing "a" by "aa" ends. Matches do not overlap: "aa" to "b" turns "aaa" into "ba"
    // with one replacement.
    for (int64_t a = find_text(oldText, 0, caseSensitive); a >= 0;
         a = find_text(oldText, static_cast<int64_t>(b), caseSensitive)) {
        const size_t at = static_cast<size_t>(a);
        // A failed append returns 0 before this string has been changed.
        if (at > b && !result.concat_chars(m_text + b, at - b)) return 0;
        if (k && !result.concat_chars(newText, k)) return 0;
        b = at + m;
        ++replaced;
    }
    // Without a match the buffer is neither replaced nor cloned.
    if (!replaced) return 0;
    if (b < length && !result.concat_chars(m_text + b, length - b)) return 0;
    *this = result.m_text;
    return replaced;
}

template <class Ch, class Str>
int CZxStringCore<Ch, Str>::Replace(const Ch* oldText, const Ch* newText) {
    return replace_general(oldText, newText, true);
}

template <class Ch, class Str>
int CZxStringCore<Ch, Str>::ReplaceNoCase(const Ch* oldText, const Ch* newText) {
    return replace_general(oldText, newText, false);
}

template <class Ch, class Str>
Str& CZxStringCore<Ch, Str>::EndInSlash() {
    std::lock_guard lock(m_mutex);
    const size_t length = m_buffer->m_length;
    // An empty string also gets the backslash; one that already ends in it is unchanged.
    if (length == 0 || m_text[length - 1] != Ch('\\')) AddChar(Ch('\\'));
    return self();
}

// ---------------------------------------------------------------- formatting

template <class Ch, class Str>
Ch* CZxStringCore<Ch, Str>::format_internal(const Ch* format, va_list args, bool& retry, size_t& size) {
    // A null result has two meanings: with retry true, size has been raised and the call should be
    // repeated; with retry false, formatting has failed for good. A returned block belongs to the
    // caller, who frees it with CZxAlloc::Free.
    retry = false;
    std::basic_string<Ch> out;
    if constexpr (std::is_same_v<Ch, wchar_t>) {
        // In this class's formats "%s" is a wide text, "%S" a narrow one and
        // "%c" a wide character; only these exact sequences are rewritten.
        Str rewritten(format, 0);
        // The order matters: "%s %S" becomes "%ls %S" and then "%ls %s". Swapped, the narrow
        // conversion would be rewritten a second time and end up wide.
        rewritten.Replace(L"%s", L"%ls");
        rewritten.Replace(L"%S", L"%s");
        rewritten.Replace(L"%c", L"%lc");
        if (!detail::formatPrintf(out, rewritten.m_text, args)) return nullptr;
    } else {
        if (!detail::formatPrintf(out, format, args)) return nullptr;
    }
    if (out.size() + 1 > size) {
        // Too little room: the caller tries again with twice as much. An
        // invalid format or a text that cannot be converted never retries.
        if (size > kMaxSize / 4 / sizeof(Ch)) return nullptr;
        // A string with capacity 15 and 40 characters of output tries 15, 30 and 60, and the third
        // attempt fits. Size 0 starts at 16, as doubling would leave it at 0.
        size = size ? size * 2 : 16;
        retry = true;
        return nullptr;
    }
    // The extra zeroed unit ends the text, since the copy below brings no terminator.
    Ch* block = allocChars<Ch>(size + 1);
    if (block) std::memcpy(block, out.data(), out.size() * sizeof(Ch));
    return block;
}

template <class Ch, class Str>
bool CZxStringCore<Ch, Str>::format_append(const Ch* format, va_list args, bool replace) {
    std::lock_guard lock(m_mutex);
    if (!format) return false;
    // The first attempt assumes the room the string already has.
    size_t size = m_buffer->m_capacity;
    Ch* block = nullptr;
    bool retry = true;
    for (int attempt = 0; !block && retry && attempt < kMaxFormatAttempts; ++attempt) {
        va_list copy;
        // Formatting uses up a va_list, so each attempt needs a fresh copy of args.
        va_copy(copy, args);
        try {
            block = format_internal(format, copy, retry, size);
        } catch (const std::bad_alloc&) {
            detail::noteAllocationFailure();
            // Running out of memory ends the loop and becomes a false result instead of an
            // exception.
            retry = false;
        }
        va_end(copy);
    }
    if (!block) return false;  // the string is left as it was
    // The length runs to the first 0, so output behind an embedded zero character is dropped.
    const size_t n = textLength(block);
    bool ok = true;
    if (replace) {
        // The old text is overwritten only now, after formatting has finished in its own block.
        // Arguments may therefore point into this very string.
        if ((ok = writable(n))) {
            std::memcpy(m_buffer->m_data, block, n * sizeof(Ch));
            m_buffer->m_length = n;
            m_buffer->m_data[n] = 0;
        }
    } else if (n) {
        ok = concat_chars(block, n);
    }
    // The block is released whether or not the text could be stored.
    CZxAlloc::Free(block);
    return ok;
}

template <class Ch, class Str>
Str& CZxStringCore<Ch, Str>::Format(const Ch* format, ...) {
    va_list args;
    va_start(args, format);
    // The result is not passed on: after a failure the string still holds its former text.
    format_append(format, args, true);
    va_end(args);
    return self();
}

template <class Ch, class Str>
Str& CZxStringCore<Ch, Str>::AppendFormat(const Ch* format, ...) {
    va_list args;
    va_start(args, format);
    format_append(format, args, false);
    va_end(args);
    return self();
}

template <class Ch, class Str>
Str& CZxStringCore<Ch, Str>::FormatV(const Ch* format, va_list args) {
    // format_append reads copies, so args is not advanced and the caller remains responsible for
    // va_end.
    format_append(format, args, true);
    return self();
}

// The member definitions are in this .cpp and the header declares these instances extern, so
// another character type would need its own lines in both places.
template struct SZxStrBuff<wchar_t>;
template struct SZxStrBuff<char>;
template class CZxStringCore<wchar_t, CZxStringW>;
template class CZxStringCore<char, CZxStringA>;

int tov_wcsicmp(const wchar_t* a, const wchar_t* b) {
    return compareTextsNoCase(a, b);
}

}  // namespace TovLegacy
