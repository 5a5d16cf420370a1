#pragma once
// Base64Coder: bytes to Base64 text (RFC 4648 alphabet, "=" padding, no line
// breaks) and back. A coder owns two work buffers; make one per call and read the
// result before destroying it. The decoder is lenient: it drops the characters 7
// to 13 and space, takes each character's low 8 bits, rejects nothing and reports
// nothing.

#include <cstddef>
#include <cstdint>

#include "tov/core/Export.h"
#include "tov/legacy/CZxString.h"

namespace TovLegacy {

extern TOV_EXPORT const char Base64Digits[65];

class TOV_EXPORT Base64Coder {
public:
    struct TempBucket {
        unsigned char nData[4] = {0, 0, 0, 0};
        unsigned char nSize = 0;
        void Clear() { *this = TempBucket(); }
    };

    Base64Coder() = default;
    virtual ~Base64Coder();
    Base64Coder(const Base64Coder&) = delete;
    Base64Coder& operator=(const Base64Coder&) = delete;

    virtual void Encode(const unsigned char* data, size_t length);
    virtual void DecodeA(const CZxStringA& text);
    virtual void DecodeA(const unsigned char* text, unsigned int length);
    virtual void DecodeW(const wchar_t* text);
    // The decoded bytes; their count is stored when count is not null.
    virtual unsigned char* DecodedBuffer(size_t* count) const;
    // The NUL-terminated text; its length is stored when length is not null.
    virtual char* EncodedBuffer(unsigned int* length) const;

    virtual void AllocEncode(size_t n);
    virtual void AllocDecode(size_t n);
    virtual void SetEncodeBufferA(const unsigned char* text, size_t length);
    virtual void SetEncodeBufferW(const wchar_t* text, unsigned int count);
    virtual void SetDecodeBuffer(const unsigned char* data, size_t length);

protected:
    virtual void _DecodeA(const unsigned char* text, size_t length);
    virtual void _DecodeW(const wchar_t* text, unsigned int length);
    virtual void _EncodeToBuffer(const TempBucket& bucket, unsigned char* out);
    virtual void _DecodeToBuffer(const TempBucket& bucket, unsigned char* out);
    virtual void _EncodeRaw(TempBucket& out, const TempBucket& in);
    virtual void _DecodeRaw(TempBucket& out, const TempBucket& in);
    virtual bool _IsBadMimeChar(unsigned char c);
    // The decode table is built at compile time; nothing is left to fill.
    static void _Init() {}

    // Per byte value: the alphabet value, 255 for "=", 254 otherwise; a byte with
    // the high bit set decodes as its 7-bit counterpart.
    static const unsigned char m_DecodeTable[256];

private:
    // Decodes the filtered text of the encoded buffer into the decoded buffer.
    void decodeFiltered();

protected:
    unsigned char* m_pDBuffer = nullptr;  // decoded bytes
    unsigned char* m_pEBuffer = nullptr;  // Base64 text
    size_t m_nDBufLen = 0;                // capacities
    size_t m_nEBufLen = 0;
    size_t m_nDDataLen = 0;    // valid bytes
    uint32_t m_nEDataLen = 0;  // valid characters
};

}  // namespace TovLegacy
