/*
 * Holds a named value whose type is known at run time, and converts, assigns and compares it. Each
 * variant owns one heap object through m_value, where null means no value, and m_typeChange
 * decides whether an assignment may replace that object by one of another type. Assignments of the
 * same type write into the existing object; others build the new value first and then delete the
 * old one. The scalar getters share typedGet and convertScalar, and the comparisons with plain
 * types mostly go through those getters. Record schemas are registered during static
 * initialization, before variants are used.
 */
#include "tov/legacy/CZxVariant.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "tov/legacy/detail/CZxVariantPrivate.h"
#include "tov/legacy/detail/ProcessMutexes.h"

namespace TovLegacy {

using VariantDetail::Report;

// Initialized with a constant, so it already holds 0 when the registration object's constructor
// runs and is not reset afterwards.
int countOfRegisteredRuntypes = 0;

namespace {

// The record schemas are registered while the library loads, on the loading
// thread, before any caller can use a variant.
struct RuntypeRegistration {
    RuntypeRegistration() { countOfRegisteredRuntypes = CZxVariant::RegisterRuntypes(); }
};
// Exists for the effect of its constructor; nothing reads the object itself.
const RuntypeRegistration runtypeRegistration;

}  // namespace

// ---- messages ----

namespace VariantDetail {

namespace {
// At most maxChars code points of UTF-8 text (the legacy buffers counted wide
// characters).
std::string cutToChars(std::string text, size_t maxChars) {
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes are not counted, so a cut falls on the start of a character. With
        // maxChars 2, "aéb" counts a and é, meets b at byte 3 and keeps those 3 bytes.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars++ == maxChars) {
            text.resize(i);
            break;
        }
    }
    return text;
}
}  // namespace

void ReportWithName(std::string_view before, const CZxStringA& name, std::string_view after,
                    size_t bufferChars) {
    std::string text(before);
    text += name.GetString();
    text += after;
    // bufferChars includes room for a terminator, hence the 1 less. It must be at least 1, because
    // 0 - 1 wraps to the largest size_t and nothing would be cut.
    Report(cutToChars(std::move(text), bufferChars - 1));
}

void ReportWithNames(std::string_view before, const CZxStringA& first, std::string_view middle,
                     const CZxStringA& second, std::string_view after, size_t bufferChars) {
    std::string text(before);
    text += first.GetString();
    text += middle;
    text += second.GetString();
    text += after;
    Report(cutToChars(std::move(text), bufferChars - 1));
}

}  // namespace VariantDetail

// ---- the undefined variant ----

CZxVariant& undefVariant() {
    // Created on the first call. SetName and EnableTypeChange recognise it by its address, so it
    // must be handed out by reference; a copy is an ordinary variant that can be changed.
    static CZxVariant undefined;
    // The static makes keep run once, together with the first call; its result has no further use.
    [[maybe_unused]] static const bool kept = detail::ForkSafeStrings::keep(undefined.GetName());
    return undefined;
}

// ---- construction ----

CZxVariant::CZxVariant() = default;

// A new variant takes over the name and the type-change permission too. Assignment differs: it
// leaves the target's own name and permission as they are.
CZxVariant::CZxVariant(const CZxVariant& other)
    : m_value(CZxVariantData::Copy(other.m_value)), m_name(other.m_name), m_typeChange(other.m_typeChange) {}

// Just the value moves. The source keeps its name and permission but ends up without a value, so
// its destructor has nothing to delete.
CZxVariant::CZxVariant(CZxVariant&& other) noexcept
    : m_value(std::exchange(other.m_value, nullptr)),
      m_name(other.m_name),
      m_typeChange(other.m_typeChange) {}

CZxVariant::CZxVariant(const CZxVariantRunType& runtype, const CZxStringW& name) : m_name(name) {
    ValidateName(m_name);
    // The sample is the registry's, read by every thread: read it under the list mutex, which
    // also keeps a fork from finding one of its strings held by another thread.
    std::lock_guard<std::recursive_mutex> lock(CZxListVariant::recursiveMutex());
    // A run type without sample data leaves the variant without a value. The clone is made while
    // the lock is held, and from then on the variant owns a separate object.
    const CZxVariantData* sample = GetRunTypeSample(runtype).GetData();
    if (sample) m_value = sample->Clone();
}

// The value is made after the name is checked: a failure there would lose it.
#define TOV_TYPED_CONSTRUCTOR(Type, Data)                                              \
    CZxVariant::CZxVariant(const Type& value, const CZxStringW& name) : m_name(name) { \
        ValidateName(m_name);                                                          \
        m_value = new Data(value);                                                     \
    }
// Each line ties a C++ type to the data class that stores it; the getters and comparisons later
// find the value through that class.
TOV_TYPED_CONSTRUCTOR(int, CZxVariantDataZx_int32)
TOV_TYPED_CONSTRUCTOR(unsigned int, CZxVariantDataZx_uint32)
TOV_TYPED_CONSTRUCTOR(long long, CZxVariantDataZx_int64)
TOV_TYPED_CONSTRUCTOR(unsigned long long, CZxVariantDataZx_uint64)
TOV_TYPED_CONSTRUCTOR(double, CZxVariantDataDouble)
TOV_TYPED_CONSTRUCTOR(bool, CZxVariantDataBool)
TOV_TYPED_CONSTRUCTOR(CZxStringW, CZxVariantDataCZxStringW)
TOV_TYPED_CONSTRUCTOR(CZxByteArray, CZxVariantDataCZxByteArray)
TOV_TYPED_CONSTRUCTOR(CZxListVariant, CZxVariantDataCZxListVariant)
#undef TOV_TYPED_CONSTRUCTOR

CZxVariant::CZxVariant(void* const& value, const CZxStringW& name) : m_name(name) {
    // Written out by hand because the macro would paste "const void*&", a reference to a pointer
    // to const, instead of a const reference to void*.
    ValidateName(m_name);
    m_value = new CZxVariantDataVoidPtr(value);
}

// Without the text pointer overloads, a literal would pick the bool constructor: pointer to bool
// is a standard conversion and beats the user-defined one to CZxStringW.
CZxVariant::CZxVariant(const char* text, const CZxStringW& name) : CZxVariant(CZxStringW(text, 0), name) {}
CZxVariant::CZxVariant(const wchar_t* text, const CZxStringW& name) : CZxVariant(CZxStringW(text, 0), name) {}

CZxVariant::~CZxVariant() {
    // The variant is the sole owner of its value; deleting null is harmless when there is none.
    delete m_value;
}

// ---- name and permission ----

bool CZxVariant::ValidateName(CZxStringW& name) {
    // An empty name counts as changed, so the caller hears true although no character was
    // replaced.
    if (name.IsEmpty()) {
        name = L"no_name";
        return true;
    }
    auto isLetter = [](wchar_t c) {
        return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'_';
    };
    auto isLater = [&](wchar_t c) {
        return isLetter(c) || (c >= L'0' && c <= L'9') || c == L'-' || c == L'.';
    };
    bool changed = false;
    const size_t length = name.GetLength();
    for (size_t i = 0; i < length; ++i) {
        const wchar_t c = name.GetAt(i);
        // The first character must be a letter or an underscore; digits, "-" and "." are allowed
        // after it. Bad characters are replaced one for one, so the length stays the same: "1a b"
        // becomes "_a_b".
        if (i == 0 ? isLetter(c) : isLater(c)) continue;
        name.SetAt(i, L'_');
        changed = true;
    }
    return changed;
}

// The shared undefined variant stands for every missing member: it keeps its
// empty name, no value and no permission to change.
bool CZxVariant::SetName(const CZxStringW& name) {
    if (this == &undefVariant()) return false;
    m_name = name;
    // True means that the name had to be altered. False means either that it was taken as given or
    // that this is the undefined variant, which refused it.
    return ValidateName(m_name);
}

bool CZxVariant::EnableTypeChange(bool enable) {
    if (this == &undefVariant()) return false;
    // Returns the previous setting, so a caller can allow a change for a moment and then restore
    // what was there.
    return std::exchange(m_typeChange, enable);
}

void CZxVariant::MakeNull() {
    if (!m_typeChange) {
        // Kept exactly, the doubled parenthesis included: callers match the printed text.
        Report("Error: CZxVariant::MakeNull()), type change not enabled!");
        return;
    }
    // The pointer is cleared before the old value is destroyed, so m_value does not point at a
    // dying object in the meantime.
    delete std::exchange(m_value, nullptr);
}

// ---- value access ----

const CZxVariantRunType& CZxVariant::GetRunType() const {
    // A variant without a value still has a run type to compare or print, the unknown one.
    return m_value ? m_value->GetRunType() : CZxVariantRunType::GetUnknown();
}

void* CZxVariant::GetValueVoidPtr() const {
    return m_value ? m_value->GetValueVoidPtr() : nullptr;
}

bool CZxVariant::Write(CZxStringW& text) const {
    return m_value && m_value->Write(text);
}
bool CZxVariant::Read(const CZxStringW& text) {
    // Reading parses into the value already present and keeps its type; a variant without a value
    // has nothing to parse into and returns false.
    return m_value && m_value->Read(text);
}
bool CZxVariant::Read(const wchar_t* text) {
    return m_value && m_value->Read(text);
}

// ---- assignment ----

CZxVariant& CZxVariant::operator=(const CZxVariant& source) {
    // Equal pointers mean self-assignment or two variants without a value. Nothing needs to change
    // in either case, and no permission is needed.
    if (m_value == source.m_value) return *this;
    // Taking over "no value" counts as a type change, since the target is known to have a value at
    // this point.
    if (!source.m_value) {
        if (!m_typeChange) {
            Report("Error: can't do assignment, type change not enabled!");
            return *this;
        }
        delete std::exchange(m_value, nullptr);
        return *this;
    }
    // With equal run types the contents are copied into the existing object, so no permission is
    // needed and the object stays at its address.
    if (m_value && m_value->GetRunType() == source.m_value->GetRunType()) {
        source.m_value->GetValueCopy(*m_value);
        return *this;
    }
    if (!m_typeChange) {
        // The size 511 limits the message to 510 characters, which matters when the type names are
        // long.
        VariantDetail::ReportWithNames(
            "Error: can't do assignment from type: ", source.GetRunType().GetName(),
            " to: ", GetRunType().GetName(), ", type change not enabled!", 511);
        return *this;
    }
    // Copy before deleting: source may live inside the value being replaced.
    CZxVariantData* copy = CZxVariantData::Copy(source.m_value);
    delete m_value;
    m_value = copy;
    return *this;
}

template <class Kind, class T>
CZxVariant& CZxVariant::assignTyped(const T& value, const char* refusal) {
    using Data = CZxVariantDataOf<Kind>;
    // The cast gives null for a variant without a value, so giving it a first value by assignment
    // also needs the type-change permission.
    if (auto* same = dynamic_cast<Data*>(m_value)) {
        same->Get() = value;
    } else if (m_typeChange) {
        // The value is copied before the old object is deleted, because value may refer to
        // something inside that object.
        typename Data::Value stored(value);
        if constexpr (std::is_same_v<T, double>) {
            // Kind-changing assignments have always stored NaN as 1.0.
            if (std::isnan(value)) stored = 1.0;
        }
        // Allocated before the delete, so if new throws the variant still has its old value.
        auto* fresh = new Data(stored);
        delete m_value;
        m_value = fresh;
    } else {
        Report(refusal);
    }
    return *this;
}

namespace {
// The wordings differ in small details such as the final period, and each operator passes its own;
// merging them would change the printed text.
constexpr const char* kRefusedInt =
    "Error: CZxVariant::operator=, can't do assignment - type change not enabled";
constexpr const char* kRefusedLongLong = "Error: can't do assignment, type change not enabled.";
constexpr const char* kRefused = "Error: can't do assignment, type change not enabled";
}  // namespace

CZxVariant& CZxVariant::operator=(const int& v) {
    return assignTyped<SZxKindZx_int32>(v, kRefusedInt);
}
CZxVariant& CZxVariant::operator=(const unsigned int& v) {
    return assignTyped<SZxKindZx_uint32>(v, kRefused);
}
CZxVariant& CZxVariant::operator=(const long long& v) {
    return assignTyped<SZxKindZx_int64>(v, kRefusedLongLong);
}
CZxVariant& CZxVariant::operator=(const unsigned long long& v) {
    return assignTyped<SZxKindZx_uint64>(v, kRefused);
}
CZxVariant& CZxVariant::operator=(const double& v) {
    return assignTyped<SZxKindDouble>(v, kRefused);
}
CZxVariant& CZxVariant::operator=(const bool& v) {
    return assignTyped<SZxKindBool>(v, kRefused);
}
CZxVariant& CZxVariant::operator=(void* const& v) {
    return assignTyped<SZxKindVoidPtr>(v, kRefused);
}
CZxVariant& CZxVariant::operator=(const CZxStringW& v) {
    return assignTyped<SZxKindCZxStringW>(v, kRefused);
}
// Needed for the same reason as the constructors from text: a bare pointer would otherwise be
// assigned as a bool.
CZxVariant& CZxVariant::operator=(const char* text) {
    return *this = CZxStringW(text, 0);
}
CZxVariant& CZxVariant::operator=(const wchar_t* text) {
    return *this = CZxStringW(text, 0);
}
CZxVariant& CZxVariant::operator=(const CZxByteArray& v) {
    return assignTyped<SZxKindCZxByteArray>(v, kRefused);
}

CZxVariant& CZxVariant::operator=(const CZxListVariant& v) {
    auto* list = dynamic_cast<CZxVariantDataCZxListVariant*>(m_value);
    // The cast alone is not enough: a value may be stored in this class under another run type.
    // Such a value is replaced as a whole, and that needs permission.
    if (list && list->GetRunType() == CZxVariantDataCZxListVariant::GetOrigRunType()) {
        list->Get().SetValue(v);
    } else if (m_typeChange) {
        // Built before the delete, as v may be a list inside the value being replaced.
        auto* fresh = new CZxVariantDataCZxListVariant(v);
        delete m_value;
        m_value = fresh;
    } else {
        Report(kRefused);
    }
    return *this;
}

// ---- typed getters ----

namespace {

// The two failures differ in typedGet: refused prints a message, while tooShort fails silently.
enum class Conversion { done, refused, tooShort };

// The getter table: the value of data converted to T. Integers convert with
// C++'s modular rules (same bits, low 32 bits, sign or zero extension), doubles
// by truncation toward zero with saturation.
template <class T>
Conversion convertScalar(const CZxVariantData* data, T& out) {
    // Shared by the integer kinds, bool and pointers. An int64 of 4294967298 read as int gives 2,
    // an int of -1 read as unsigned long long gives the largest value, and for bool any nonzero
    // value gives true.
    auto fromInteger = [&](auto v) {
        out = static_cast<T>(v);
        return Conversion::done;
    };
    if (auto* d = dynamic_cast<const CZxVariantDataZx_int32*>(data)) return fromInteger(d->Get());
    if (auto* d = dynamic_cast<const CZxVariantDataZx_uint32*>(data)) return fromInteger(d->Get());
    if (auto* d = dynamic_cast<const CZxVariantDataZx_int64*>(data)) return fromInteger(d->Get());
    if (auto* d = dynamic_cast<const CZxVariantDataZx_uint64*>(data)) return fromInteger(d->Get());
    if (auto* d = dynamic_cast<const CZxVariantDataBool*>(data)) return fromInteger(d->Get());
    if (auto* d = dynamic_cast<const CZxVariantDataDouble*>(data)) {
        const double v = d->Get();
        if constexpr (std::is_same_v<T, double>) {
            out = v;
        } else if constexpr (std::is_same_v<T, bool>) {
            // NaN differs from 0.0 and so reads as true.
            out = v != 0.0;
        } else if constexpr (std::is_same_v<T, unsigned int>) {
            // Goes through long long and then keeps the low 32 bits, so -1.0 gives 4294967295 and
            // 4294967301.0 gives 5. The int getter saturates instead: 3e9 gives 2147483647.
            out = static_cast<unsigned int>(VariantDetail::SaturatingCast<long long>(v));
        } else {
            out = VariantDetail::SaturatingCast<T>(v);
        }
        return Conversion::done;
    }
    if (auto* d = dynamic_cast<const CZxVariantDataVoidPtr*>(data)) {
        if constexpr (std::is_same_v<T, double>) {
            return Conversion::refused;
        } else if constexpr (std::is_same_v<T, bool>) {
            out = d->Get() != nullptr;
            return Conversion::done;
        } else {
            // The address is treated as an unsigned integer, so a 32-bit target keeps just its low
            // bits.
            return fromInteger(reinterpret_cast<std::uintptr_t>(d->Get()));
        }
    }
    if (auto* d = dynamic_cast<const CZxVariantDataCZxStringW*>(data)) {
        // Read as the target kind would read it: text without a number gives
        // the kind's default.
        using Kind = std::conditional_t<
            std::is_same_v<T, int>, SZxKindZx_int32,
            std::conditional_t<
                std::is_same_v<T, unsigned int>, SZxKindZx_uint32,
                std::conditional_t<std::is_same_v<T, long long>, SZxKindZx_int64,
                                   std::conditional_t<std::is_same_v<T, unsigned long long>, SZxKindZx_uint64,
                                                      std::conditional_t<std::is_same_v<T, double>,
                                                                         SZxKindDouble, SZxKindBool>>>>>;
        // A temporary value of the target kind does the parsing. The result of Read is not
        // checked, so text without a number still counts as converted, and the caller sees ok as
        // true.
        CZxVariantDataOf<Kind> reader;
        reader.Read(d->Get());
        out = reader.Get();
        return Conversion::done;
    }
    if (auto* d = dynamic_cast<const CZxVariantDataCZxByteArray*>(data)) {
        const CZxByteArray& bytes = d->Get();
        constexpr size_t need = std::is_same_v<T, bool> ? 1 : (std::is_same_v<T, double> ? 8 : sizeof(T));
        // Longer arrays are accepted and the extra bytes ignored. Checking the size first also
        // means that an empty array's data is not read.
        if (bytes.GetSize() < need) return Conversion::tooShort;
        const auto* p = static_cast<const unsigned char*>(bytes.GetData());
        if constexpr (std::is_same_v<T, double>) {
            // Copied byte by byte because the array's data need not be aligned for a double; the
            // bytes are taken in the machine's own order.
            std::memcpy(&out, p, sizeof out);
        } else if constexpr (std::is_same_v<T, bool>) {
            out = p[0] != 0;
        } else {
            unsigned long long v = 0;
            // Runs from the last byte to the first, so the bytes count as little-endian on any
            // machine: 01 02 00 00 gives (2 << 8) | 1 = 513.
            for (size_t i = need; i-- > 0;) v = (v << 8) | p[i];
            out = static_cast<T>(v);
        }
        return Conversion::done;
    }
    return Conversion::refused;
}

template <class T>
T typedGet(const CZxVariantData* data, bool* ok, T failure, const char* message) {
    // ok may be null, so each write is guarded. The failure value, such as -1, is also a possible
    // result, and ok is the one way to tell them apart.
    if (ok) *ok = true;
    T out{};
    // A variant without a value is treated as refused, so it prints the message too.
    const Conversion result = data ? convertScalar<T>(data, out) : Conversion::refused;
    if (result == Conversion::done) return out;
    if (result == Conversion::refused) Report(message);
    if (ok) *ok = false;
    return failure;
}

}  // namespace

int CZxVariant::GetZx_int32(bool* ok) const {
    return typedGet<int>(m_value, ok, -1, "Can't convert to zx_int32!");
}
unsigned int CZxVariant::GetZx_uint32(bool* ok) const {
    return typedGet<unsigned int>(m_value, ok, 0u, "Can't convert to zx_uint32!");
}
long long CZxVariant::GetZx_int64(bool* ok) const {
    return typedGet<long long>(m_value, ok, -1LL, "Can't convert to zx_int64!");
}
unsigned long long CZxVariant::GetZx_uint64(bool* ok) const {
    return typedGet<unsigned long long>(m_value, ok, 0ULL, "Can't convert to zx_uint64!");
}
double CZxVariant::GetDouble(bool* ok) const {
    return typedGet<double>(m_value, ok, 0.0, "Can't convert to double!");
}
bool CZxVariant::GetBool(bool* ok) const {
    return typedGet<bool>(m_value, ok, false, "Can't convert to bool!");
}

void* CZxVariant::GetVoidPtr(bool* ok) const {
    if (ok) *ok = true;
    if (auto* d = dynamic_cast<CZxVariantDataVoidPtr*>(m_value)) return d->Get();
    // For a byte array the caller gets the array's own buffer. The variant still owns it, so it
    // must not be freed and is good just as long as that value is kept unchanged.
    if (auto* d = dynamic_cast<CZxVariantDataCZxByteArray*>(m_value)) return d->Get().GetData();
    Report("Can't convert to void*!");
    if (ok) *ok = false;
    return nullptr;
}

CZxStringW CZxVariant::GetCZxStringW(bool* ok) const {
    CZxStringW text;
    // The text is the value's written form. Unlike the scalar getters, this one reports a failure
    // through ok alone and prints nothing.
    const bool written = m_value && m_value->Write(text);
    if (ok) *ok = written;
    return text;
}

CZxByteArray CZxVariant::GetCZxByteArray(bool* ok) const {
    if (ok) *ok = true;
    if (auto* d = dynamic_cast<const CZxVariantDataCZxByteArray*>(m_value)) return d->Get();
    if (auto* d = dynamic_cast<const CZxVariantDataZx_int32*>(m_value)) {
        const int value = d->Get();
        // An int is handed out as its raw bytes in the machine's order; other scalar kinds are
        // refused.
        return CZxByteArray(&value, sizeof value, 1024);
    }
    Report("Can't convert to CZxByteArray!");
    if (ok) *ok = false;
    return CZxByteArray();
}

// Returns a reference, either to the list inside this variant, which ends when the value is
// replaced or destroyed, or to a shared empty list if there is none.
const CZxListVariant& CZxVariant::GetCZxListVariant(bool* ok) const {
    if (auto* d = dynamic_cast<const CZxVariantDataCZxListVariant*>(m_value)) {
        if (ok) *ok = true;
        return d->Get();
    }
    static const CZxListVariant empty;
    if (ok) *ok = false;
    return empty;
}

// ---- comparisons ----

bool CZxVariant::operator==(const CZxVariant& other) const {
    // Two variants without a value are equal, and one without a value differs from any that has
    // one. Names and permissions play no part.
    if (!m_value || !other.m_value) return !m_value && !other.m_value;
    return m_value->Eq(*other.m_value);
}

namespace {
template <class T, class Getter>
bool equalsConverted(const CZxVariant& v, const T& x, Getter get) {
    // ok must be checked, or a failed conversion would equal its own failure value: a variant
    // without a value would match -1. The variant is converted to the type of x, so an int64 of
    // 4294967298 equals the int 2.
    bool ok = false;
    const T value = (v.*get)(&ok);
    return ok && value == x;
}
}  // namespace

bool CZxVariant::operator==(const int& x) const {
    return equalsConverted(*this, x, &CZxVariant::GetZx_int32);
}
bool CZxVariant::operator==(const unsigned int& x) const {
    return equalsConverted(*this, x, &CZxVariant::GetZx_uint32);
}
bool CZxVariant::operator==(const long long& x) const {
    return equalsConverted(*this, x, &CZxVariant::GetZx_int64);
}
bool CZxVariant::operator==(const unsigned long long& x) const {
    return equalsConverted(*this, x, &CZxVariant::GetZx_uint64);
}
bool CZxVariant::operator==(const bool& x) const {
    return equalsConverted(*this, x, &CZxVariant::GetBool);
}
bool CZxVariant::operator==(void* const& x) const {
    return equalsConverted(*this, x, &CZxVariant::GetVoidPtr);
}

bool CZxVariant::operator==(const double& x) const {
    bool ok = false;
    const double value = GetDouble(&ok);
    return ok && AlmostEqual(value, x, 3);
}

bool CZxVariant::operator==(const CZxStringW& x) const {
    CZxStringW text;
    // Compares written forms, so a variant of another kind is equal when its text matches exactly.
    return Write(text) && text == x;
}

bool CZxVariant::operator==(const CZxByteArray& x) const {
    bool ok = false;
    // The getter also accepts an int, so such a variant equals an array that holds the same raw
    // bytes.
    const CZxByteArray bytes = GetCZxByteArray(&ok);
    return ok && bytes == x;
}

bool CZxVariant::operator==(const CZxListVariant& x) const {
    // The check covers a missing value as well, so the call to Eq below has an object to work on.
    if (!m_value || !m_value->IsArray()) {
        Report("Error: invalid variant type for array operation.");
        return false;
    }
    // The list is wrapped in a temporary value so that the same Eq serves as for comparing two
    // variants.
    return m_value->Eq(CZxVariantDataCZxListVariant(x));
}

}  // namespace TovLegacy
