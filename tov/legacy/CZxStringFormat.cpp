/*
 * Formats printf-style text into a narrow or wide std::basic_string, reading the format itself
 * instead of passing it whole to the C library. formatPrintf copies literal text and, at each
 * percent sign, has parseSpec fill a Spec and appendConversion fetch and append the value. Both
 * draw on one copied va_list, so arguments must be taken strictly in format order: star width,
 * star precision, value. Finite numbers go through a rebuilt narrow conversion and NumberText,
 * while strings, characters, pointers, NaN and infinities are laid out here. A refused conversion
 * yields false, and out keeps whatever was appended before it.
 */
#include "tov/legacy/detail/CZxStringFormat.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <stdexcept>
#include <type_traits>

#include "tov/core/StringConversions.h"
#include "tov/legacy/detail/CZxNumberText.h"

namespace TovLegacy {
namespace detail {
namespace {

// Length modifiers as parseSpec folds them: q is stored as ll, and for integers L later fetches
// the same argument type as ll.
enum class Length { none, hh, h, l, ll, j, z, t, L };

// One parsed conversion. A width or precision of -1 means not given, which must stay distinct from
// 0: "%.0f" asks for no decimals, while "%f" leaves the count to the C library.
struct Spec {
    bool minus = false, plus = false, space = false, hash = false, zero = false;
    int width = -1;
    int precision = -1;
    Length length = Length::none;
    char conversion = 0;
};

template <class Ch>
bool isDigit(Ch c) {
    return c >= Ch('0') && c <= Ch('9');
}

// Reads a decimal number; false when it does not fit an int.
template <class Ch>
bool readNumber(const Ch*& p, int& value) {
    long long v = 0;
    while (isDigit(*p)) {
        v = v * 10 + (*p - Ch('0'));
        // Tested after each digit, so v is at most INT_MAX before the next multiplication and
        // cannot overflow a long long. On failure value is left alone and p rests on the digit
        // that went too far.
        if (v > INT_MAX) return false;
        ++p;
    }
    // With no digit at all this stores 0 and succeeds, which is how a precision written as a lone
    // dot becomes 0.
    value = static_cast<int>(v);
    return true;
}

// Parses the conversion after "%" (p points behind the "%"); false for an invalid
// or refused conversion. Star widths and precisions are taken from args.
template <class Ch>
bool parseSpec(const Ch*& p, Spec& spec, va_list& args) {
    // Flags may come in any order and may repeat. A 0 met here is a flag, not part of the width,
    // so "%05d" gives zero = true and then width 5.
    for (;; ++p) {
        const Ch c = *p;
        if (c == Ch('-'))
            spec.minus = true;
        else if (c == Ch('+'))
            spec.plus = true;
        else if (c == Ch(' '))
            spec.space = true;
        else if (c == Ch('#'))
            spec.hash = true;
        else if (c == Ch('0'))
            spec.zero = true;
        else if (c == Ch('\''))
            continue;  // grouping: none in the "C" locale
        else
            break;
    }
    if (*p == Ch('*')) {
        ++p;
        // The star width must be fetched before a star precision and before the value, because
        // that is the order in which the caller passed them.
        int w = va_arg(args, int);
        if (w < 0) {
            spec.minus = true;
            // A negative star width means left alignment with the absolute value, so -8 acts like
            // "-8" in the format. INT_MIN has no positive counterpart in an int, hence the clamp.
            w = w == INT_MIN ? INT_MAX : -w;
        }
        spec.width = w;
    } else if (isDigit(*p)) {
        if (!readNumber(p, spec.width)) return false;
        // In "%1$d" the 1 has already been read as a width by now, and only the "$" behind it
        // shows that it was a position.
        if (*p == Ch('$')) return false;  // positional arguments are not supported
    }
    if (*p == Ch('.')) {
        ++p;
        if (*p == Ch('*')) {
            ++p;
            const int prec = va_arg(args, int);
            // A negative star precision counts as not given, so it must not be stored as 0, which
            // would cut a string to nothing.
            spec.precision = prec < 0 ? -1 : prec;
        } else {
            spec.precision = 0;
            if (!readNumber(p, spec.precision)) return false;
        }
    }
    switch (*p) {
        case Ch('h'):
            ++p;
            if (*p == Ch('h')) {
                ++p;
                spec.length = Length::hh;
            } else {
                spec.length = Length::h;
            }
            break;
        case Ch('l'):
            ++p;
            if (*p == Ch('l')) {
                ++p;
                spec.length = Length::ll;
            } else {
                spec.length = Length::l;
            }
            break;
        case Ch('q'):
            ++p;
            spec.length = Length::ll;
            break;
        case Ch('j'):
            ++p;
            spec.length = Length::j;
            break;
        case Ch('z'):
            ++p;
            spec.length = Length::z;
            break;
        case Ch('t'):
            ++p;
            spec.length = Length::t;
            break;
        case Ch('L'):
            ++p;
            spec.length = Length::L;
            break;
        default:
            break;
    }
    const Ch c = *p;
    // Zero has to be refused before the strchr below, which would otherwise match the list's own
    // terminator and accept a format ending in a bare "%". The upper bound keeps a wide character
    // from being narrowed into some unrelated ASCII letter.
    if (c == 0 || c > 0x7F) return false;
    spec.conversion = static_cast<char>(c);
    // This list and the switch in appendConversion must agree: a new conversion needs an entry in
    // both.
    if (!std::strchr("diouxXfFeEgGaAcCsSp", spec.conversion)) return false;  // "%n" included
    ++p;
    return true;
}

// Appends text padded with spaces to the width (left-aligned with "-").
template <class Ch>
void appendPadded(std::basic_string<Ch>& out, const std::basic_string<Ch>& text, const Spec& spec) {
    const size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
    // Sizes count units of Ch, so narrow output pads by bytes: a two-byte "é" under "%5s" gets 3
    // spaces. Text longer than the width is kept whole, and the test keeps the unsigned
    // subtraction from wrapping.
    const size_t fill = text.size() < width ? width - text.size() : 0;
    if (!spec.minus) out.append(fill, Ch(' '));
    out += text;
    if (spec.minus) out.append(fill, Ch(' '));
}

template <class Ch>
void appendAscii(std::basic_string<Ch>& out, const std::string& ascii) {
    // Going through unsigned char keeps a negative char from being sign-extended into a huge or
    // negative wide character.
    for (char c : ascii) out.push_back(static_cast<Ch>(static_cast<unsigned char>(c)));
}

// The spec rebuilt as a narrow printf conversion with the given length modifier.
std::string narrowSpec(const Spec& spec, const char* length) {
    std::string s = "%";
    if (spec.minus) s += '-';
    if (spec.plus) s += '+';
    if (spec.space) s += ' ';
    if (spec.hash) s += '#';
    if (spec.zero) s += '0';
    // Absent numbers are left out, so the library applies its own defaults. For example "%-8.3d"
    // with the length "ll" comes back as "%-8.3lld".
    if (spec.width >= 0) s += std::to_string(spec.width);
    if (spec.precision >= 0) s += "." + std::to_string(spec.precision);
    s += length;
    s += spec.conversion;
    return s;
}

template <class T>
std::string printNumber(const std::string& fmt, T value) {
    return NumberText(fmt.c_str(), value);
}

std::string formatInteger(const Spec& spec, va_list& args) {
    const bool isSigned = spec.conversion == 'd' || spec.conversion == 'i';
    // Each integer is widened to 64 bits first, so one "ll" conversion prints them all. The
    // original length matters just for fetching the argument and cutting it to size.
    const std::string fmt = narrowSpec(spec, "ll");
    if (isSigned) {
        long long v = 0;
        switch (spec.length) {
            case Length::hh:
                // Types smaller than int arrive promoted to int, so they are fetched as int and
                // then narrowed: 300 under "%hhd" prints 44.
                v = static_cast<signed char>(va_arg(args, int));
                break;
            case Length::h:
                v = static_cast<short>(va_arg(args, int));
                break;
            case Length::l:
                v = va_arg(args, long);
                break;
            case Length::ll:
            case Length::L:
                v = va_arg(args, long long);
                break;
            case Length::j:
                v = va_arg(args, intmax_t);
                break;
            case Length::z:
                v = va_arg(args, std::make_signed_t<size_t>);
                break;
            case Length::t:
                v = va_arg(args, ptrdiff_t);
                break;
            default:
                v = va_arg(args, int);
                break;
        }
        return printNumber(fmt, v);
    }
    unsigned long long v = 0;
    switch (spec.length) {
        case Length::hh:
            // The cast drops the upper bits before widening; without it, -1 under "%hhx" would
            // print ffffffff instead of ff.
            v = static_cast<unsigned char>(va_arg(args, unsigned int));
            break;
        case Length::h:
            v = static_cast<unsigned short>(va_arg(args, unsigned int));
            break;
        case Length::l:
            v = va_arg(args, unsigned long);
            break;
        case Length::ll:
        case Length::L:
            v = va_arg(args, unsigned long long);
            break;
        case Length::j:
            v = va_arg(args, uintmax_t);
            break;
        case Length::z:
            v = va_arg(args, size_t);
            break;
        case Length::t:
            v = static_cast<unsigned long long>(va_arg(args, ptrdiff_t));
            break;
        default:
            // Fetched as unsigned int, so widening fills with zeros: -1 under "%x" prints ffffffff
            // and not sixteen digits.
            v = va_arg(args, unsigned int);
            break;
    }
    return printNumber(fmt, v);
}

bool isUpper(char conversion) {
    return conversion >= 'A' && conversion <= 'Z';
}

// NaN and infinities are spelt out here: C libraries differ in the sign of a NaN.
template <class Ch, class F>
void appendFloat(std::basic_string<Ch>& out, const Spec& spec, F value) {
    // The sign and the plus and space flags apply to infinities but not to NaN. Padding uses
    // spaces even with the zero flag, so infinity under "%+06f" becomes two spaces and "+inf".
    if (std::isnan(value) || std::isinf(value)) {
        std::string text;
        if (std::isinf(value)) {
            if (std::signbit(value))
                text = "-";
            else if (spec.plus)
                text = "+";
            else if (spec.space)
                text = " ";
            text += isUpper(spec.conversion) ? "INF" : "inf";
        } else {
            text = isUpper(spec.conversion) ? "NAN" : "nan";
        }
        std::basic_string<Ch> wide;
        appendAscii(wide, text);
        appendPadded(out, wide, spec);
        return;
    }
    // The modifier follows the type F actually fetched, not the one in the format, so "%lf" is
    // rebuilt as "%f" and matches the double that is passed on.
    appendAscii(out, printNumber(narrowSpec(spec, std::is_same_v<F, long double> ? "L" : ""), value));
}

template <class Ch>
void appendPointer(std::basic_string<Ch>& out, const Spec& spec, const void* value) {
    // The digits are built first and "0x" is put in front at the end, so a null pointer prints as
    // "0x0". Precision counts digits without the prefix.
    std::string text = NumberText("%jx", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(value)));
    if (spec.precision > 0 && text.size() < static_cast<size_t>(spec.precision))
        text.insert(0, static_cast<size_t>(spec.precision) - text.size(), '0');
    const size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
    // Zero filling leaves room for the two characters of "0x": 0x1234 under "%010p" gains 4 zeros
    // and becomes 0x00001234. As with integers, "-" or a precision switches it off.
    if (spec.zero && !spec.minus && spec.precision < 0 && text.size() + 2 < width)
        text.insert(0, width - text.size() - 2, '0');
    std::basic_string<Ch> result;
    appendAscii(result, "0x" + text);
    appendPadded(out, result, spec);
}

// The bytes of the first maxChars UTF-8 sequences of text, never reading past its
// terminating 0 (a precision may bound a text that has none).
size_t utf8Prefix(const char* text, size_t maxChars) {
    size_t bytes = 0;
    for (size_t n = 0; n < maxChars && text[bytes]; ++n) {
        const unsigned char lead = static_cast<unsigned char>(text[bytes]);
        // The length comes from the lead byte alone; ASCII and a stray continuation byte both
        // count as one character of one byte.
        const size_t len = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        size_t i = 1;
        while (i < len && text[bytes + i]) ++i;
        bytes += i;
    }
    return bytes;
}

// Narrow (UTF-8) text argument into the output width.
template <class Ch>
std::basic_string<Ch> convertNarrow(const char* text, const Spec& spec) {
    if constexpr (std::is_same_v<Ch, char>) {
        // The precision counts bytes here, and strnlen stops at it, so the text needs no
        // terminator when a precision is given.
        return spec.precision >= 0 ? std::string(text, strnlen(text, static_cast<size_t>(spec.precision)))
                                   : std::string(text);
    } else {
        // For wide output the precision counts characters: "%.2s" of "aéb" takes 3 bytes and
        // yields "aé".
        if (spec.precision < 0) return Tov::StringConversions::utf8_to_wstring(text);
        return Tov::StringConversions::utf8_to_wstring(
            std::string(text, utf8Prefix(text, static_cast<size_t>(spec.precision))));
    }
}

// Wide text argument into the output width. For narrow output a precision counts
// bytes and never cuts a sequence.
template <class Ch>
std::basic_string<Ch> convertWide(const wchar_t* text, const Spec& spec) {
    // Each wide character that converts gives at least one byte, so reading precision characters
    // is enough to fill precision bytes, and an unterminated text is not overrun.
    const size_t length =
        spec.precision >= 0 ? wcsnlen(text, static_cast<size_t>(spec.precision)) : wcslen(text);
    if constexpr (std::is_same_v<Ch, wchar_t>) {
        return std::wstring(text, length);
    } else {
        std::string utf8 = Tov::StringConversions::wstring_to_utf8(std::wstring(text, length));
        if (spec.precision >= 0 && utf8.size() > static_cast<size_t>(spec.precision)) {
            // The byte at cut is the first one to go. While it is a continuation byte its sequence
            // began earlier, so cut moves back: "éé" has 4 bytes, and a precision of 3 ends at 2,
            // one whole "é".
            size_t cut = static_cast<size_t>(spec.precision);
            while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
            utf8.resize(cut);
        }
        return utf8;
    }
}

template <class Ch>
bool appendText(std::basic_string<Ch>& out, const Spec& spec, va_list& args) {
    const bool wideArg = spec.length == Length::l || spec.conversion == 'S';
    std::basic_string<Ch> text;
    if (wideArg) {
        const wchar_t* s = va_arg(args, const wchar_t*);
        // The replacement for a null pointer passes through the same precision, so "%.3ls" prints
        // "(nu".
        text = convertWide<Ch>(s ? s : L"(null)", spec);
    } else {
        const char* s = va_arg(args, const char*);
        text = convertNarrow<Ch>(s ? s : "(null)", spec);
    }
    appendPadded(out, text, spec);
    // Text that cannot be converted is signalled by std::range_error, which formatPrintf catches,
    // and not through this result.
    return true;
}

template <class Ch>
bool appendCharacter(std::basic_string<Ch>& out, const Spec& spec, va_list& args) {
    const bool wideArg = spec.length == Length::l || spec.conversion == 'C';
    std::basic_string<Ch> text;
    if (wideArg) {
        // A zero character is a real character here: it is appended to the output and counts
        // toward the width, so the result may hold embedded zeros.
        const wchar_t c = static_cast<wchar_t>(va_arg(args, wint_t));
        if constexpr (std::is_same_v<Ch, wchar_t>)
            text.push_back(c);
        else
            text =
                c == 0 ? std::string(1, '\0') : Tov::StringConversions::wstring_to_utf8(std::wstring(1, c));
    } else {
        const unsigned char c = static_cast<unsigned char>(va_arg(args, int));
        // A lone byte of 0x80 or above is no UTF-8 character of its own.
        if (std::is_same_v<Ch, wchar_t> && c >= 0x80) return false;
        text.push_back(static_cast<Ch>(c));
    }
    appendPadded(out, text, spec);
    return true;
}

template <class Ch>
bool appendConversion(std::basic_string<Ch>& out, const Spec& spec, va_list& args) {
    switch (spec.conversion) {
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            appendAscii(out, formatInteger(spec, args));
            return true;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            // A float argument reaches a variadic function as double, so long double is the one
            // case that needs its own type. Fetching the wrong type would also spoil the arguments
            // after it.
            if (spec.length == Length::L)
                appendFloat(out, spec, va_arg(args, long double));
            else
                appendFloat(out, spec, va_arg(args, double));
            return true;
        case 'c':
        case 'C':
            return appendCharacter(out, spec, args);
        case 's':
        case 'S':
            return appendText(out, spec, args);
        case 'p':
            appendPointer(out, spec, va_arg(args, void*));
            return true;
        default:
            return false;
    }
}

}  // namespace

template <class Ch>
bool formatPrintf(std::basic_string<Ch>& out, const Ch* format, va_list args) {
    if (!format) return false;
    va_list ap;
    // The helpers take va_list by reference and advance it. A local copy gives them a true va_list
    // object even where the parameter has decayed to a pointer, and the caller's list is not
    // advanced.
    va_copy(ap, args);
    bool ok = true;
    try {
        for (const Ch* p = format; *p && ok;) {
            if (*p != Ch('%')) {
                const Ch* start = p;
                while (*p && *p != Ch('%')) ++p;
                out.append(start, static_cast<size_t>(p - start));
                continue;
            }
            ++p;
            // Just the bare pair "%%" is a literal percent sign; with flags or a width in between,
            // as in "%5%", parseSpec refuses it.
            if (*p == Ch('%')) {
                out.push_back(Ch('%'));
                ++p;
                continue;
            }
            Spec spec;
            ok = parseSpec(p, spec, ap) && appendConversion(out, spec, ap);
        }
    } catch (const std::range_error&) {
        ok = false;  // a text argument that cannot be converted
    }
    // Placed after the handler so that the copied list is also released when a text argument fails
    // to convert.
    va_end(ap);
    return ok;
}

// The template body is in a source file, so the character types callers may link against must be
// instantiated here.
template bool formatPrintf<char>(std::string&, const char*, va_list);
template bool formatPrintf<wchar_t>(std::wstring&, const wchar_t*, va_list);

}  // namespace detail
}  // namespace TovLegacy
