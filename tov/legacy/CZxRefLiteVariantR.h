#pragma once
// CZxRefLiteVariantR: a lite-variant reader with a reference count, made on the
// heap and destroyed by its last Release. CZxLiteVariantRHolder owns one
// reference to such a reader and shares it when copied; it never copies the
// reader's bytes. The count is a plain integer: a reader and its holders
// belong to one thread at a time.

#include "tov/core/Export.h"
#include "tov/legacy/CZxLiteVariantR.h"

namespace TovLegacy {

class TOV_EXPORT CZxRefLiteVariantR : public virtual CZxLiteVariantR {
public:
    // An empty reader, count 0.
    CZxRefLiteVariantR();
    // A copy of the source's bytes (cursor 0) and entered levels, count 0.
    CZxRefLiteVariantR(const CZxRefLiteVariantR& other);
    CZxRefLiteVariantR(const CZxLiteVariantR& other);

    // Returns the new count.
    virtual unsigned int AddRef();
    // Counts down; destroys the reader when the count reaches 0 or was 0.
    virtual void Release();
    virtual bool IsReferencedNonUniquely() const;
    ~CZxRefLiteVariantR() override;

private:
    unsigned int m_refCount = 0;
};

class TOV_EXPORT CZxLiteVariantRHolder {
public:
    CZxLiteVariantRHolder();
    CZxLiteVariantRHolder(const CZxLiteVariantRHolder& other);
    // References the other's reader before releasing its own: self-assignment is safe.
    CZxLiteVariantRHolder& operator=(const CZxLiteVariantRHolder& other);
    ~CZxLiteVariantRHolder();

    CZxRefLiteVariantR* Get() const { return m_reader; }
    bool IsNotNull() const { return m_reader != nullptr; }
    // Holding nothing: a new empty reader.
    void MakeNotNull();
    // As MakeNotNull; a shared reader is released and replaced by a new, empty
    // one (its bytes are not copied).
    void MakeNotNullAndUnique();

private:
    CZxRefLiteVariantR* m_reader = nullptr;
};

}  // namespace TovLegacy
