/*
 * Counts the references to a heap-made reader and lets holders share it. A holder calls AddRef
 * when it takes a reader and Release when it lets go, so each holder accounts for one count.
 */
#include "tov/legacy/CZxRefLiteVariantR.h"

namespace TovLegacy {

CZxRefLiteVariantR::CZxRefLiteVariantR() = default;

// The byte array is a virtual base: the most derived class initialises it.
CZxRefLiteVariantR::CZxRefLiteVariantR(const CZxRefLiteVariantR& other)
    : CZxByteArray(other), CZxLiteVariantR(other) {}

CZxRefLiteVariantR::CZxRefLiteVariantR(const CZxLiteVariantR& other)
    : CZxByteArray(other), CZxLiteVariantR(other) {}

CZxRefLiteVariantR::~CZxRefLiteVariantR() = default;

unsigned int CZxRefLiteVariantR::AddRef() {
    return ++m_refCount;
}

void CZxRefLiteVariantR::Release() {
    // The test keeps a count of 0 from wrapping to the largest unsigned value, which would skip
    // the delete below.
    if (m_refCount != 0) --m_refCount;
    if (m_refCount == 0) delete this;
}

bool CZxRefLiteVariantR::IsReferencedNonUniquely() const {
    return m_refCount > 1;
}

CZxLiteVariantRHolder::CZxLiteVariantRHolder() = default;

CZxLiteVariantRHolder::CZxLiteVariantRHolder(const CZxLiteVariantRHolder& other) : m_reader(other.m_reader) {
    if (m_reader) m_reader->AddRef();
}

CZxLiteVariantRHolder& CZxLiteVariantRHolder::operator=(const CZxLiteVariantRHolder& other) {
    if (other.m_reader) other.m_reader->AddRef();
    if (m_reader) m_reader->Release();
    m_reader = other.m_reader;
    return *this;
}

CZxLiteVariantRHolder::~CZxLiteVariantRHolder() {
    if (m_reader) m_reader->Release();
}

void CZxLiteVariantRHolder::MakeNotNull() {
    if (m_reader) return;
    m_reader = new CZxRefLiteVariantR();
    m_reader->AddRef();
}

void CZxLiteVariantRHolder::MakeNotNullAndUnique() {
    if (m_reader && m_reader->IsReferencedNonUniquely()) {
        m_reader->Release();
        // Cleared so that MakeNotNull does not return early. A reader with a single reference
        // skips this block and keeps its bytes.
        m_reader = nullptr;
    }
    MakeNotNull();
}

}  // namespace TovLegacy
