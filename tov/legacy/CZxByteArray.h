#pragma once
// CZxByteArray: a growable byte buffer with a cursor (the current offset).
//
// The block comes from CZxAlloc (alignment 16, never cleared). The array owns it
// and frees it on FreeData, assignment and destruction. Growth always moves the
// block, so pointers from GetData/GetCurrentOffsetPtr are valid only until the
// next growing SetData. Failures are integer codes (0, -3, -4, -8, -9); nothing
// is thrown. The lite-variant reader derives from this class (virtually) and
// walks its buffer through the cursor.

#include <cstddef>

#include "tov/core/Export.h"

namespace TovLegacy {

class TOV_EXPORT CZxByteArray {
public:
    // Where SetData writes: after the bytes in use (append) or from offset 0.
    enum EZxByteArrayModeOp { eZxByteArrayModeOpReplace = 0, eZxByteArrayModeOpAppend = 1 };
    // How SetData grows the block: exactly to the size needed, never, or by
    // whole increments.
    enum EZxByteArrayModeAlloc {
        eZxByteArrayModeAllocExact = 0,
        eZxByteArrayModeAllocFixed = 1,
        eZxByteArrayModeAllocIncrement = 2
    };

    CZxByteArray();
    explicit CZxByteArray(size_t increment);
    // With length != 0 a block of exactly length bytes is reserved; when source
    // is not null, length bytes are copied in (size = length).
    CZxByteArray(const void* source, size_t length, size_t increment);
    // The copy holds exactly the source's bytes in use (allocated = size), cursor 0.
    CZxByteArray(const CZxByteArray& other);
    virtual ~CZxByteArray();

    // Empty state with that increment, without releasing a block: only for
    // storage that holds no live array.
    void Init(size_t increment);

    // Copies the bytes in use (exact growth); keeps this array's increment; cursor 0.
    virtual CZxByteArray& operator=(const CZxByteArray& other);
    // Equal sizes and equal bytes in use.
    virtual bool operator==(const CZxByteArray& other) const;
    virtual bool operator!=(const CZxByteArray& other) const;

    // Writes length bytes (source null: only reserves room). Returns 0, -3 (growth
    // failed, no source), -8 (cut to the room left) or -9 (nothing copied). The
    // cursor never moves.
    virtual int SetData(const void* source, size_t length, EZxByteArrayModeOp op = eZxByteArrayModeOpReplace,
                        EZxByteArrayModeAlloc alloc = eZxByteArrayModeAllocExact);
    // Plain integer modes, as stored callers pass them (0, 0 = replace, exact).
    int SetData(const void* source, size_t length, int op, int alloc) {
        return SetData(source, length, static_cast<EZxByteArrayModeOp>(op),
                       static_cast<EZxByteArrayModeAlloc>(alloc));
    }
    virtual void FreeData();
    virtual void SetIncrement(size_t increment);
    // -4 when offset is beyond the allocated size (offset == allocated is accepted).
    virtual int SetCurrentOffset(size_t offset);
    // -4 for a null position, no block, or a position below the data.
    virtual int SetCurrentOffsetPtr(void* position);
    // The cursor, or 0 when it lies beyond the allocated size.
    virtual size_t GetCurrentOffset() const;
    virtual void* GetCurrentOffsetPtr() const;
    virtual void* GetData() const;
    // A writer declares how many bytes it filled: n != 0 and n <= allocated sets
    // the size to n first.
    virtual void* GetData(size_t n);
    virtual size_t GetSize() const;
    // Ignored when n is above the allocated size.
    virtual void SetSize(size_t n);
    virtual size_t GetAllocated() const;

protected:
    void* m_data = nullptr;
    size_t m_currentOffset = 0;
    size_t m_size = 0;
    size_t m_allocated = 0;
    size_t m_increment = 1024;
};

}  // namespace TovLegacy
