/*
 * Converts bytes to Base64 text and back through two buffers that the coder owns, one for encoded
 * and one for decoded data. Encoding copies the input into the decoded buffer and writes padded
 * groups of four digits into the encoded one. Decoding goes the other way: the text is first
 * filtered into the encoded buffer, then turned into bytes in the decoded one. Every operation
 * therefore overwrites both buffers, and the accessors show the state after the last call.
 */
#include "tov/legacy/Base64Coder.h"

#include <array>
#include <cstring>
#include <cwchar>

namespace TovLegacy {

const char Base64Digits[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

// Built by the compiler, so no coder ever sees it half filled.
constexpr std::array<unsigned char, 256> makeDecodeTable() {
    std::array<unsigned char, 256> table{};
    // 254 marks a byte outside the alphabet and 255 the padding sign; both lie above the digit
    // values 0 to 63.
    for (auto& entry : table) entry = 254;
    constexpr const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (unsigned char value = 0; value < 64; ++value) {
        const auto c = static_cast<unsigned char>(digits[value]);
        table[c] = value;
        // Digits are ASCII, so the index stays below 256: 'A' is 65 and its twin is 193.
        table[c + 128] = value;  // a byte with the high bit set reads as its 7-bit counterpart
    }
    table['='] = 255;
    table['=' + 128] = 255;
    return table;
}

constexpr std::array<unsigned char, 256> kDecodeTable = makeDecodeTable();
static_assert(kDecodeTable['A'] == 0 && kDecodeTable['/'] == 63 && kDecodeTable['/' + 128] == 63);
static_assert(kDecodeTable['='] == 255 && kDecodeTable[189] == 255 && kDecodeTable['*'] == 254);

// Capacity for n bytes: the smallest multiple of 4096 greater than n.
size_t capacityFor(size_t n) {
    // 4095 gives 4096 and 4096 gives 8192, so even n = 0 yields a full block.
    return (n + 4096) & ~static_cast<size_t>(4095);
}

}  // namespace

// The class's own table, filled with the constants of kDecodeTable; the macros only spell out its
// 256 entries.
const unsigned char Base64Coder::m_DecodeTable[256] = {
#define TOV_ROW(i) kDecodeTable[i], kDecodeTable[i + 1], kDecodeTable[i + 2], kDecodeTable[i + 3]
#define TOV_ROW16(i) TOV_ROW(i), TOV_ROW(i + 4), TOV_ROW(i + 8), TOV_ROW(i + 12)
#define TOV_ROW64(i) TOV_ROW16(i), TOV_ROW16(i + 16), TOV_ROW16(i + 32), TOV_ROW16(i + 48)
    TOV_ROW64(0), TOV_ROW64(64), TOV_ROW64(128), TOV_ROW64(192)
#undef TOV_ROW64
#undef TOV_ROW16
#undef TOV_ROW
};

Base64Coder::~Base64Coder() {
    delete[] m_pDBuffer;
    delete[] m_pEBuffer;
}

namespace {

// Buffers only grow; each use clears the whole buffer. n = 0 with no buffer
// makes none.
void allocCleared(unsigned char*& buffer, size_t& capacity, size_t n) {
    // Old contents are not kept. Pointer and capacity are reset before new, so that if it throws,
    // the destructor does not delete the old block again.
    if (capacity < n) {
        delete[] buffer;
        buffer = nullptr;
        capacity = 0;
        buffer = new unsigned char[capacityFor(n)];
        capacity = capacityFor(n);
    }
    if (buffer) std::memset(buffer, 0, capacity);
}

}  // namespace

void Base64Coder::AllocEncode(size_t n) {
    allocCleared(m_pEBuffer, m_nEBufLen, n);
    m_nEDataLen = 0;
}

void Base64Coder::AllocDecode(size_t n) {
    allocCleared(m_pDBuffer, m_nDBufLen, n);
    m_nDDataLen = 0;
}

void Base64Coder::SetEncodeBufferA(const unsigned char* text, size_t length) {
    AllocEncode(length);
    for (size_t i = 0; i < length; ++i)
        if (!_IsBadMimeChar(text[i])) m_pEBuffer[m_nEDataLen++] = text[i];
}

// Only the low 8 bits of each character count, and the filter sees them after the cut: U+0141 is
// stored as 'A' (0x41), and U+010A is dropped as a line feed.
void Base64Coder::SetEncodeBufferW(const wchar_t* text, unsigned int count) {
    AllocEncode(count);
    for (unsigned int i = 0; i < count; ++i) {
        const auto c = static_cast<unsigned char>(text[i] & 0xFF);
        if (!_IsBadMimeChar(c)) m_pEBuffer[m_nEDataLen++] = c;
    }
}

// The buffer is cleared, and perhaps replaced, before the copy, so data must not point into it.
void Base64Coder::SetDecodeBuffer(const unsigned char* data, size_t length) {
    AllocDecode(length);
    if (length) std::memcpy(m_pDBuffer, data, length);
    m_nDDataLen = length;
}

void Base64Coder::Encode(const unsigned char* data, size_t length) {
    SetDecodeBuffer(data, length);
    // Twice the length covers four digits per three bytes; for one byte, which needs four, the
    // 4096-byte minimum capacity makes the room.
    AllocEncode(2 * length);
    TempBucket bucket;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        bucket.Clear();
        std::memcpy(bucket.nData, data + i, 3);
        bucket.nSize = 3;
        _EncodeToBuffer(bucket, m_pEBuffer + m_nEDataLen);
        m_nEDataLen += 4;
    }
    // One or two bytes left over still make a full group: 5 bytes give 8 characters. nSize tells
    // _EncodeToBuffer how many '=' to put in.
    if (i < length) {
        bucket.Clear();
        std::memcpy(bucket.nData, data + i, length - i);
        bucket.nSize = static_cast<unsigned char>(length - i);
        _EncodeToBuffer(bucket, m_pEBuffer + m_nEDataLen);
        m_nEDataLen += 4;
    }
}

void Base64Coder::DecodeA(const CZxStringA& text) {
    _DecodeA(reinterpret_cast<const unsigned char*>(text.GetString()), text.GetLength());
}

void Base64Coder::DecodeA(const unsigned char* text, unsigned int length) {
    _DecodeA(text, length);
}

void Base64Coder::DecodeW(const wchar_t* text) {
    _DecodeW(text, text ? static_cast<unsigned int>(std::wcslen(text)) : 0u);
}

// The coder keeps ownership. The pointer is null before anything was allocated, and a later call
// that grows the buffer, or the destructor, invalidates it.
unsigned char* Base64Coder::DecodedBuffer(size_t* count) const {
    if (count) *count = m_nDDataLen;
    return m_pDBuffer;
}

char* Base64Coder::EncodedBuffer(unsigned int* length) const {
    if (length) *length = m_nEDataLen;
    return reinterpret_cast<char*>(m_pEBuffer);
}

void Base64Coder::_DecodeA(const unsigned char* text, size_t length) {
    _Init();
    SetEncodeBufferA(text, length);
    // The unfiltered length is enough room, since four characters shrink to three bytes.
    AllocDecode(length);
    decodeFiltered();
}

void Base64Coder::_DecodeW(const wchar_t* text, unsigned int length) {
    _Init();
    SetEncodeBufferW(text, length);
    AllocDecode(length);
    decodeFiltered();
}

void Base64Coder::decodeFiltered() {
    const unsigned char* encoded = m_pEBuffer;
    const size_t n = m_nEDataLen;
    TempBucket bucket;
    unsigned char fill = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        bucket.Clear();
        for (int k = 0; k < 4; ++k) bucket.nData[k] = m_DecodeTable[encoded[i + k]];
        // Padding is looked for only in the last two places. "TQ==" writes 77, 0, 0 and counts 3
        // bytes; fill = 2 later cuts that to 1.
        if (bucket.nData[2] == 255) {
            bucket.nData[2] = 0;
            bucket.nData[3] = 0;
            fill = 2;
        } else if (bucket.nData[3] == 255) {
            bucket.nData[3] = 0;
            fill = 1;
        }
        _DecodeToBuffer(bucket, m_pDBuffer + m_nDDataLen);
        m_nDDataLen += 3;
    }
    // The padding of the last "=" group seen is taken off once, after all whole
    // groups, even when that group stood inside the text.
    m_nDDataLen -= fill;
    // Characters short of a group of four are decoded as unpadded text: "TQ" gives the single byte
    // 77. This runs after the fill is taken off, so its bytes land over the padding zeros.
    if (i < n) {
        bucket.Clear();
        const size_t rest = n - i;
        for (size_t k = 0; k < rest; ++k) {
            const unsigned char v = m_DecodeTable[encoded[i + k]];
            bucket.nData[k] = v == 255 ? 0 : v;
        }
        _DecodeToBuffer(bucket, m_pDBuffer + m_nDDataLen);
        m_nDDataLen += rest - 1;  // 2 characters carry 1 byte, 3 carry 2, 1 none
    }
}

// All four digits are written first, then '=' replaces those that carry no input: the byte 77
// becomes "TQ==".
void Base64Coder::_EncodeToBuffer(const TempBucket& bucket, unsigned char* out) {
    TempBucket raw;
    _EncodeRaw(raw, bucket);
    for (int k = 0; k < 4; ++k) out[k] = static_cast<unsigned char>(Base64Digits[raw.nData[k]]);
    if (bucket.nSize == 1) out[2] = '=';
    if (bucket.nSize <= 2) out[3] = '=';
}

// Always writes three bytes, so out needs that room even for a short group; the caller corrects
// the length.
void Base64Coder::_DecodeToBuffer(const TempBucket& bucket, unsigned char* out) {
    TempBucket raw;
    _DecodeRaw(raw, bucket);
    std::memcpy(out, raw.nData, 3);
}

// Splits 24 bits into four 6-bit values: 77, 97, 110 become 19, 22, 5, 46, which is "TWFu".
void Base64Coder::_EncodeRaw(TempBucket& out, const TempBucket& in) {
    const unsigned char x = in.nData[0], y = in.nData[1], z = in.nData[2];
    out.nData[0] = static_cast<unsigned char>(x >> 2);
    out.nData[1] = static_cast<unsigned char>(((x << 4) | (y >> 4)) & 63);
    out.nData[2] = static_cast<unsigned char>(((y << 2) | (z >> 6)) & 63);
    out.nData[3] = static_cast<unsigned char>(z & 63);
}

// The inverse of _EncodeRaw: 19, 22, 5, 46 give 77, 97, 110. The casts drop the bits shifted above
// the byte.
void Base64Coder::_DecodeRaw(TempBucket& out, const TempBucket& in) {
    const unsigned char a = in.nData[0], b = in.nData[1], c = in.nData[2], d = in.nData[3];
    out.nData[0] = static_cast<unsigned char>((a << 2) | ((b >> 4) & 3));
    out.nData[1] = static_cast<unsigned char>((b << 4) | ((c >> 2) & 15));
    out.nData[2] = static_cast<unsigned char>((c << 6) | (d & 63));
}

// True for the control characters 7 to 13, which include tab and line breaks, and for the space;
// other bytes stay and take a place in their group.
bool Base64Coder::_IsBadMimeChar(unsigned char c) {
    return (c >= 7 && c <= 13) || c == 32;
}

}  // namespace TovLegacy
