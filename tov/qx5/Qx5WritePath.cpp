// The Qx5 write path: chunks under any full name, the raw metadata as the
// four lite-variant chunks of version 3, and whole frames or rectangles of
// frames written or added through the device's own frame objects.
//
// Every frame written here is closed explicitly, so that a failed
// compression or write reaches the caller instead of being lost in the
// frame's destructor. A caller's buffer is checked against the bytes the
// frame object will take from it before anything is written.

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "tov/core/detail/FrameGeometry.h"
#include "tov/legacy/CZxLiteVariantR.h"
#include "tov/metadata/JsonMetadata.h"
#include "tov/qx5/detail/Qx5FileDeviceImpl.h"
#include "tov/qx5/detail/Qx5ImageData.h"
#include "tov/qx5/detail/Qx5PlaneRect.h"

namespace Tov {

namespace {

using Wide = __int128;

// A frame's rows as the write path hands them over, `columns` pixels of all
// its channels raised to the frame's line alignment or not (the frames' one
// row rule), and the bytes of a caller's buffer that a rectangle transfer
// with a given stride touches (the frame object's one rectangle rule).
// Geometry that overflows is refused as the frame refuses it.
class Geometry {
public:
    explicit Geometry(const IoImageDataDevice& frame) : m_frame(frame) {}

    long long rowBytes(long long columns, bool aligned) const {
        return detail::checkedRow(m_frame, columns, m_frame.channels(),
                                  aligned ? m_frame.lineAlignment() : 1);
    }

    Wide touched(const Rectangle& rect, long long stride) const {
        const detail::PlaneRectRows rows =
            detail::planeRectRows(m_frame.width(), m_frame.height(), rowBytes(1, false),
                                  rowBytes(m_frame.width(), true), stride, rect);
        if (rows.bytes == 0) return 0;
        return Wide(rows.last - rows.first - 1) * stride + rows.bytes;
    }

private:
    const IoImageDataDevice& m_frame;
};

template <class T>
void addRows(const char* src, char* dst, long long rowSize, long long rows) {
    const size_t elements = static_cast<size_t>(rowSize) / sizeof(T);
    for (long long r = 0; r < rows; ++r) {
        const char* s = src + r * rowSize;
        char* d = dst + r * rowSize;
        for (size_t i = 0; i < elements; ++i) {
            T a, b;
            std::memcpy(&a, s + i * sizeof(T), sizeof(T));
            std::memcpy(&b, d + i * sizeof(T), sizeof(T));
            const T sum = static_cast<T>(a + b);
            std::memcpy(d + i * sizeof(T), &sum, sizeof(T));
        }
    }
}

// Opens a frame, runs `body` and closes it explicitly; when the body throws,
// the frame is closed without letting a second failure hide the first.
template <class Body>
void withOpenFrame(IoImageDataDevice& frame, IoImageDataDevice::OpenMode mode, Body body) {
    if (!frame.open(mode)) throw std::runtime_error("Qx5FileDevice: could not open frame");
    try {
        body();
    } catch (...) {
        try {
            frame.close();
        } catch (...) {
            // The first failure is the one to report.
        }
        throw;
    }
    frame.close();
}

}  // namespace

void addData(const void* src, void* dst, long long bitsPerComponent, long long rowSize, long long rows) {
    if (rows < 1) return;
    if (bitsPerComponent > 32)
        throw std::logic_error("copyComponentToplane: unsupported bitdepth for conversion");
    if (rowSize <= 0) return;
    const char* s = static_cast<const char*>(src);
    char* d = static_cast<char*>(dst);
    if (bitsPerComponent <= 8)
        addRows<unsigned char>(s, d, rowSize, rows);
    else if (bitsPerComponent <= 16)
        addRows<unsigned short>(s, d, rowSize, rows);
    else
        addRows<float>(s, d, rowSize, rows);
}

size_t Qx5FileDevice::Impl::setChunkedData(const std::string& chunkName, const ByteBuffer& data) {
    requireWritable();
    return container().storeChunk(chunkName, data.data(), data.size());
}

bool Qx5FileDevice::Impl::setRawMetadata(const nlohmann::json& raw) {
    requireWritable();
    const int major = container().version()[0];
    if (major == 2) throw std::logic_error("QX5 output file interface ver 2.0 not implemented");
    if (major == 1) throw std::logic_error("QX5 output file interface ver 1.0 not implemented");
    if (major != 3) return false;
    TovLegacy::CZxLiteVariantR attributes, experiment, picture, text;
    JsonMetadata::writeRawMetadataToLiteVariants(raw, attributes, experiment, picture, text);
    // Every name is made before the first chunk is stored: a failure between two stores would
    // leave part of the records in the file (the open is marked failed all the same).
    const std::array<std::pair<std::string, const TovLegacy::CZxLiteVariantR*>, 4> chunks{{
        {Qx5Chunks::version3.attributes, &attributes},
        {Qx5Chunks::version3.experiment, &experiment},
        {Qx5Chunks::version3.textInfo, &text},
        {JsonMetadata::chunkName(Qx5Chunks::version3.pictureMetadataPrefix, 0), &picture},
    }};
    for (const auto& [name, buffer] : chunks)
        container().storeChunk(name, buffer->GetData(), buffer->GetSize());
    return true;
}

bool Qx5FileDevice::Impl::setImageData(const ByteBuffer& data, unsigned seq) {
    requireWritable();
    const std::unique_ptr<IoImageDataDevice> frame = imageData(seq);
    const Geometry g(*frame);
    const long long stride = g.rowBytes(frame->width(), true);
    // A buffer shorter than the plane would be read past its end.
    if (Wide(data.size()) < g.touched(Rectangle{0, 0, 0, 0}, stride)) return false;
    withOpenFrame(*frame, IoImageDataDevice::Write, [&] {
        frame->setCurrentPlane(0);
        frame->writeCurrentPlane(data.data(), stride);
    });
    return true;
}

bool Qx5FileDevice::Impl::addImageData(const ByteBuffer& data, unsigned seq) {
    requireWritable();
    if (!container().hasChunk(JsonMetadata::chunkName(Qx5Chunks::framePrefix, seq), nullptr))
        return setImageData(data, seq);
    const std::unique_ptr<IoImageDataDevice> frame = imageData(seq);
    const Geometry g(*frame);
    const long long stride = g.rowBytes(frame->width(), true);
    const long long height = frame->height();
    if (Wide(data.size()) != Wide(stride) * height) return false;
    bool written = false;
    withOpenFrame(*frame, IoImageDataDevice::Read | IoImageDataDevice::Write, [&] {
        ByteBuffer sum(data.size(), '\0');
        frame->packedImage(sum.data(), stride);
        addData(data.data(), sum.data(), frame->bitsPerComponentStored(), stride, height);
        frame->setCurrentPlane(0);
        frame->writeCurrentPlane(sum.data(), stride);
        written = true;
    });
    return written;
}

bool Qx5FileDevice::Impl::setImageDataRect(const ByteBuffer& data, unsigned seq, const Rectangle& rect) {
    requireWritable();
    const std::unique_ptr<IoImageDataDevice> frame = imageData(seq);
    const auto* qx5Frame = dynamic_cast<const ImageData*>(frame.get());
    const Geometry g(*frame);
    const long long stride = g.rowBytes(rect.width < 0 ? 0 : rect.width, true);
    if (Wide(data.size()) < g.touched(rect, stride)) return false;
    // A lossless plane is rewritten whole when the frame closes: the pixels
    // outside the rectangle must be inflated first or they would be lost.
    IoImageDataDevice::OpenMode mode = IoImageDataDevice::Write;
    if (qx5Frame != nullptr && qx5Frame->compression() == ImageData::Lossless &&
        container().hasChunk(qx5Frame->chunkName(), nullptr)) {
        if (!container().isReadible()) return false;
        mode = IoImageDataDevice::Read | IoImageDataDevice::Write;
    }
    withOpenFrame(*frame, mode, [&] {
        frame->setCurrentPlane(0);
        frame->writeCurrentPlaneRect(data.data(), stride, rect);
    });
    return true;
}

bool Qx5FileDevice::Impl::addImageDataRect(const ByteBuffer& data, unsigned seq, const Rectangle& rect) {
    requireWritable();
    if (!container().hasChunk(JsonMetadata::chunkName(Qx5Chunks::framePrefix, seq), nullptr))
        return setImageDataRect(data, seq, rect);
    const std::unique_ptr<IoImageDataDevice> frame = imageData(seq);
    const Geometry g(*frame);
    if (rect.width < 0 || rect.height < 0) return false;
    const long long rowBytes = g.rowBytes(rect.width, false);
    const Wide size = Wide(rowBytes) * rect.height;
    // The stored rectangle is read into rows of exactly the rectangle's
    // width; a rectangle the frame would widen to the whole plane (negative
    // origin, no area) does not fit those rows and is refused.
    if (g.touched(rect, rowBytes) > size || Wide(data.size()) != size) return false;
    const long long stride = rowBytes;
    bool written = false;
    withOpenFrame(*frame, IoImageDataDevice::Read | IoImageDataDevice::Write, [&] {
        ByteBuffer sum(data.size(), '\0');  // of no bytes for an empty rectangle
        frame->packedImageRect(sum.data(), stride, rect);
        addData(data.data(), sum.data(), frame->bitsPerComponentStored(), stride, rect.height);
        frame->setCurrentPlane(0);
        frame->writeCurrentPlaneRect(sum.data(), stride, rect);
        written = true;
    });
    return written;
}

// --- Public class --------------------------------------------------------------

namespace {

// A write of the device that fails, in a read inside it too (the frame's
// attributes, the old pixels of an addition), marks the open failed: its
// close then stores no map, and the file reads as before (or, written from
// scratch, refuses to open) instead of listing what was not written.
template <class Write>
auto writing(Qx5FileDevice::Impl& impl, Write write) -> decltype(write()) {
    return ChunkedDeviceOutcome::of(impl.container()).run(write);
}

}  // namespace

size_t Qx5FileDevice::setChunkedData(const std::string& chunkName, const ByteBuffer& data) {
    return writing(*m_impl, [&] { return m_impl->setChunkedData(chunkName, data); });
}
bool Qx5FileDevice::setRawMetadata(const nlohmann::json& raw) {
    return writing(*m_impl, [&] { return m_impl->setRawMetadata(raw); });
}
bool Qx5FileDevice::setImageData(const ByteBuffer& data, unsigned seq) {
    return writing(*m_impl, [&] { return m_impl->setImageData(data, seq); });
}
bool Qx5FileDevice::addImageData(const ByteBuffer& data, unsigned seq) {
    return writing(*m_impl, [&] { return m_impl->addImageData(data, seq); });
}
bool Qx5FileDevice::setImageDataRect(const ByteBuffer& data, unsigned seq, const Rectangle& rect) {
    return writing(*m_impl, [&] { return m_impl->setImageDataRect(data, seq, rect); });
}
bool Qx5FileDevice::addImageDataRect(const ByteBuffer& data, unsigned seq, const Rectangle& rect) {
    return writing(*m_impl, [&] { return m_impl->addImageDataRect(data, seq, rect); });
}

void Qx5FileDevice::setAttributes(const nlohmann::json&) {
    // Kept exactly, "setAttributed" included: callers match this text.
    throw std::logic_error("Qx5FileDevice::setAttributed not implemented");
}
void Qx5FileDevice::setMetadata(const nlohmann::json&) {
    throw std::logic_error("Qx5FileDevice::setMetadata not implemented");
}
void Qx5FileDevice::setFrameMetadata(unsigned, const nlohmann::json&) {
    throw std::logic_error("Qx5FileDevice::setFrameMetadata not implemented");
}
void Qx5FileDevice::setExperiment(const nlohmann::json&) {
    throw std::logic_error("Qx5FileDevice::setExperiment not implemented");
}
void Qx5FileDevice::setTextInfo(const nlohmann::json&) {
    throw std::logic_error("Qx5FileDevice::setTextInfo not implemented");
}

}  // namespace Tov
