// The exported C reading interface over Tov::IoImageFileDevice. Every
// function is a wall: whatever a device throws ends here as the function's
// failure result, so no C++ exception crosses into a C or Python caller.

#include "tov/api/Tov.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/core/detail/FrameGeometry.h"
#include "tov/core/detail/Os.h"
#include "tov/core/detail/RegularFile.h"
#include "tov/facade/detail/ImageFileFormats.h"

namespace {

using Tov::IoImageFileDevice;

// What a handle points to: the device, and the lock every call holds while
// it uses the device (which takes no lock of its own). Every open handle is
// in the list of LiveHandles.
struct Handle {
    std::mutex lock;
    std::unique_ptr<IoImageFileDevice> device;
    Handle* previous = nullptr;
    Handle* next = nullptr;
};

// The open handles, held across a fork: a child has only the thread that
// forked, so a handle lock another thread held at the fork would stay held in
// it for good, and its first call on the handle (or its close) would wait for
// ever. Before the fork the forking thread takes the list's lock and then
// every handle's, so no thread is inside a device when the process is copied
// (the child gets each device whole); parent and child then let go of them,
// the forking thread being their owner in both.
//
// The handlers are registered at the first open, after those of the libraries
// a device calls (the legacy library's are in place before main): prepare
// handlers run in the reverse order of registration, so this one takes the
// handle locks before those take theirs, the order a reading thread takes
// them in.
class LiveHandles {
public:
    static LiveHandles& instance() {
        // Never destroyed: a handle may be closed, or the process fork,
        // while static objects are destroyed at exit.
        static LiveHandles* const handles = new LiveHandles;
        return *handles;
    }

    void add(Handle* handle) {
        const std::lock_guard<std::mutex> hold(m_lock);
        handle->next = m_first;
        if (m_first != nullptr) m_first->previous = handle;
        m_first = handle;
    }

    void remove(Handle* handle) {
        const std::lock_guard<std::mutex> hold(m_lock);
        (handle->previous != nullptr ? handle->previous->next : m_first) = handle->next;
        if (handle->next != nullptr) handle->next->previous = handle->previous;
    }

private:
    // Without the handlers no handle may be opened: the open fails (and the
    // next one tries again).
    LiveHandles() {
        if (Tov::detail::atFork(holdAll, releaseAll, releaseAll) != 0) throw std::bad_alloc();
    }

    static void holdAll() {
        LiveHandles& handles = instance();
        handles.m_lock.lock();
        for (Handle* h = handles.m_first; h != nullptr; h = h->next) h->lock.lock();
    }

    static void releaseAll() {
        LiveHandles& handles = instance();
        for (Handle* h = handles.m_first; h != nullptr; h = h->next) h->lock.unlock();
        handles.m_lock.unlock();
    }

    std::mutex m_lock;
    Handle* m_first = nullptr;
};

// The outcome of the calling thread's last call, for Tov_FileGetLastError:
// plain values, so that setting it can neither throw nor allocate. In the
// initial-exec model it lies in the thread's static block, which the
// loader sets up with the thread: the general model's first use in a
// thread allocates the block (from a library the program loads at run
// time, as Python does), and a failure there ends the process.
struct Outcome {
    int code;
    int systemError;
};
thread_local Outcome tLastOutcome __attribute__((tls_model("initial-exec"))){TOV_OK, 0};

void setOutcome(int code, int systemError = 0) noexcept {
    tLastOutcome = Outcome{code, systemError};
}

// Called in a handler: the exception being handled as the call's outcome.
// An error of the system (the errno of a failed call, which the devices
// throw as std::system_error) keeps its value; a failed allocation is one.
void setOutcomeOfException() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        setOutcome(TOV_ERR_OUTOFMEMORY);
    } catch (const std::system_error& e) {
        const std::error_category& category = e.code().category();
        const int value = e.code().value();
        const bool ofTheSystem = category == std::generic_category() || category == std::system_category();
        if (ofTheSystem && value != 0)
            setOutcome(TOV_ERR_OS_FAIL, value);
        else
            setOutcome(TOV_ERR_FAIL);
    } catch (...) {
        setOutcome(TOV_ERR_FAIL);
    }
}

Handle* handleOf(void* handle) {
    return static_cast<Handle*>(handle);
}

// A handle's device, held by the calling thread for as long as this object
// lives (to the end of the statement for a temporary).
class Locked {
public:
    explicit Locked(void* handle) : m_handle(*handleOf(handle)), m_hold(m_handle.lock) {}
    IoImageFileDevice* operator->() const { return m_handle.device.get(); }
    IoImageFileDevice& operator*() const { return *m_handle.device; }

private:
    Handle& m_handle;
    std::unique_lock<std::mutex> m_hold;
};

Locked locked(void* handle) {
    return Locked(handle);
}

// Bytes of one sample of a picture: the frames' size classes (none above 64
// bits), except that a picture of no bits has no bytes.
constexpr std::uint64_t pictureSampleBytes(unsigned bits) {
    return bits == 0 ? 0 : static_cast<std::uint64_t>(Tov::IoImageDataDevice::bytesPerComponent(bits));
}

// A picture's widthBytes, by the frames' row rule with an alignment of 0
// counting as 1, or false when it does not fit in size_t.
bool checkedWidthBytes(unsigned width, unsigned bits, unsigned components, unsigned alignment, size_t* out) {
    std::uint64_t row = 0;
    if (!Tov::detail::rowBytes(width, pictureSampleBytes(bits), components, alignment == 0 ? 1 : alignment,
                               &row) ||
        row > std::numeric_limits<size_t>::max())
        return false;
    *out = static_cast<size_t>(row);
    return true;
}

template <class Open>
void* openForRead(Open open) {
    setOutcome(TOV_OK);
    try {
        std::unique_ptr<IoImageFileDevice> dev = open();
        if (!dev) {
            setOutcome(TOV_ERR_FAIL);
            return nullptr;
        }
        // A device that answers false leaves errno at the value of the system
        // call that failed, or 0 when the file is not of its format; it is
        // read before anything else can change it.
        int error = 0;
        errno = 0;
        if (!dev->open(Tov::IoDevice::Read, IoImageFileDevice::DefaultOptions, &error)) {
            const int systemError = errno;
            setOutcome(systemError != 0 ? TOV_ERR_OS_FAIL : TOV_ERR_FAIL, systemError);
            return nullptr;
        }
        // A device may read what it describes only when first asked. The
        // answers of a handle rest on the sequence count and the attributes,
        // and its calls answer a failure as 0 or NULL, which a caller cannot
        // tell from an empty file: so they are read here, where an I/O error
        // fails the open, and later calls answer from what the device keeps.
        // Content the device cannot make sense of stays the failure of the
        // call that asks for it. No frame is read.
        for (const auto& read : {std::function<void()>([&] { dev->sequenceCount(); }),
                                 std::function<void()>([&] { dev->attributes(); })}) {
            try {
                read();
            } catch (const std::system_error&) {
                throw;
            } catch (const std::bad_alloc&) {
                throw;
            } catch (...) {
            }
        }
        // Owned here until it is in the list: the list is made at the first
        // open, and a failure to make it must not lose the open device.
        auto handle = std::make_unique<Handle>();
        handle->device = std::move(dev);
        LiveHandles::instance().add(handle.get());
        setOutcome(TOV_OK);
        return handle.release();
    } catch (...) {
        setOutcomeOfException();
        return nullptr;
    }
}

// The device of the first format that takes the name. This interface reads
// single image files: the set's row is passed over, not asked (sets are left
// to the facade). A name no row takes, or one without a dot (the acceptance
// tests throw), opens nothing.
template <class Name>
std::unique_ptr<IoImageFileDevice> singleFileDevice(const Name& name) {
    for (const Tov::detail::ImageFileFormat& format : Tov::detail::imageFileFormats())
        if (!format.isSet && format.accepts(name)) return format.make(name);
    return nullptr;
}

char* copyText(const nlohmann::json& document) {
    const std::string text = document.dump(2);
    char* out = new char[text.size() + 1];
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// Whether a call may go on: false, with the outcome said, for a null handle
// or argument; else the outcome is TOV_OK until a failure says otherwise.
bool callable(bool arguments) noexcept {
    setOutcome(arguments ? TOV_OK : TOV_ERR_INVALIDARG);
    return arguments;
}

// The document as text when it is of the wanted kind, else NULL (the file
// has no such document: the outcome stays TOV_OK).
template <class Get>
char* jsonText(void* handle, bool wantArray, Get get) {
    if (!callable(handle != nullptr)) return nullptr;
    try {
        const nlohmann::json document = get(*locked(handle));
        if (wantArray ? !document.is_array() : !document.is_object()) return nullptr;
        return copyText(document);
    } catch (...) {
        setOutcomeOfException();
        return nullptr;
    }
}

// The bits a picture of the frame names. The picture holds the stored
// samples, so the significant bits are named only when they need the same
// bytes per component (12 of 16); fewer (8 of 16) would size the rows, and a
// caller's sample type, by half the bytes really there.
long long pictureBits(const Tov::IoImageDataDevice& frame) {
    const long long used = frame.bitsPerComponentUsed();
    return Tov::IoImageDataDevice::bytesPerComponent(used) == frame.bytesPerComponent()
               ? used
               : frame.bitsPerComponentStored();
}

// The row stride and buffer size of a record from its width, height, bits
// and components, rows padded as the frames pad theirs; false (both left 0)
// when they overflow.
bool sizeRows(TovPicture* picture) {
    size_t widthBytes = 0, size = 0;
    if (!checkedWidthBytes(picture->width, picture->bitsPerComponent, picture->components,
                           Tov::detail::kStoredRowAlignment, &widthBytes) ||
        __builtin_mul_overflow(widthBytes, static_cast<size_t>(picture->height), &size)) {
        picture->widthBytes = 0;
        picture->size = 0;
        return false;
    }
    picture->widthBytes = widthBytes;
    picture->size = size;
    return true;
}

// The record Tov_InitPicture makes for the frame, without a buffer; false
// when the frame's values do not fit its fields.
bool pictureOf(const Tov::IoImageDataDevice& frame, TovPicture* out) {
    const long long values[] = {frame.width(), frame.height(), pictureBits(frame), frame.channels()};
    for (const long long value : values)
        if (value < 0 || value > std::numeric_limits<TOVUINT>::max()) return false;
    *out = TovPicture{static_cast<TOVUINT>(values[0]),
                      static_cast<TOVUINT>(values[1]),
                      static_cast<TOVUINT>(values[2]),
                      static_cast<TOVUINT>(values[3]),
                      0,
                      0,
                      nullptr};
    return sizeRows(out);
}

// Whether a filled record's buffer holds the frame of `wanted`: its rows at
// the frame's own stride.
bool holdsRows(const TovPicture& record, const TovPicture& wanted) {
    return record.buffer != nullptr && record.size >= wanted.size;
}

// The picture's buffer comes from malloc: after a read the bytes it does not
// write (the padding of each row, and what lies past the frame's rows) are
// zeroed, so that none of the old heap content is handed out.
void zeroUnwritten(const TovPicture& picture) {
    size_t row = 0;
    checkedWidthBytes(picture.width, picture.bitsPerComponent, picture.components, 1, &row);
    char* bytes = static_cast<char*>(picture.buffer);
    if (picture.widthBytes > row)
        for (size_t y = 0; y < picture.height; ++y)
            std::memset(bytes + y * picture.widthBytes + row, 0, picture.widthBytes - row);
    const size_t rows = picture.widthBytes * picture.height;
    std::memset(bytes + rows, 0, picture.size - rows);
}

// A frame object is made and released under its handle's lock, as the
// device that made it may hold what it uses.
struct FrameOf {
    void* handle;
    std::unique_ptr<Tov::IoImageDataDevice> frame;
    explicit FrameOf(void* of) : handle(of) {}
    FrameOf(const FrameOf&) = delete;
    FrameOf& operator=(const FrameOf&) = delete;
    ~FrameOf() {
        if (frame) {
            const Locked hold = locked(handle);
            frame.reset();
        }
    }
};

}  // namespace

size_t calcWidthBytes(unsigned width, unsigned bitsPerComponent, unsigned components, unsigned alignment) {
    size_t out = 0;
    return checkedWidthBytes(width, bitsPerComponent, components, alignment, &out) ? out : 0;
}

extern "C" {

void* Tov_FileOpenForRead(const wchar_t* path) {
    if (!callable(path != nullptr)) return nullptr;
    return openForRead([&] { return singleFileDevice(std::wstring(path)); });
}

void* Tov_FileOpenForReadUtf8(const char* path) {
    if (!callable(path != nullptr)) return nullptr;
    return openForRead([&] { return singleFileDevice(std::string(path)); });
}

int Tov_FileOpenRegularForRead(const char* path) {
    if (!callable(path != nullptr)) return -1;
    try {
        const int fd = Tov::detail::openRegularFile(path, O_RDONLY);
        setOutcome(fd < 0 ? TOV_ERR_OS_FAIL : TOV_OK, fd < 0 ? errno : 0);
        return fd;
    } catch (...) {
        setOutcomeOfException();
        return -1;
    }
}

void Tov_FileClose(void* handle) {
    if (handle == nullptr) return;
    try {
        LiveHandles::instance().remove(handleOf(handle));
        delete handleOf(handle);
    } catch (...) {
    }
}

TOVUINT Tov_FileGetSeqCount(void* handle) {
    if (!callable(handle != nullptr)) return 0;
    try {
        return locked(handle)->sequenceCount();
    } catch (...) {
        setOutcomeOfException();
        return 0;
    }
}

size_t Tov_FileGetCoordSize(void* handle) {
    if (!callable(handle != nullptr)) return 0;
    try {
        return locked(handle)->loopIndexes(0).size();
    } catch (...) {
        setOutcomeOfException();
        return 0;
    }
}

TOVUINT Tov_FileGetCoordInfo(void* handle, TOVUINT coord, char* type, size_t length) {
    if (!callable(handle != nullptr)) return 0;
    try {
        const nlohmann::json experiment = locked(handle)->experiment();
        const std::string loop = "/" + std::to_string(coord);
        if (type != nullptr) {
            try {
                const std::string name =
                    experiment.at(nlohmann::json::json_pointer(loop + "/type")).get<std::string>();
                std::strncpy(type, name.c_str(), length);
                if (length != 0) type[length - 1] = '\0';
            } catch (const nlohmann::json::exception&) {
                // No such loop or no text: the caller's buffer stays as it was.
                // Anything else (a failed allocation) fails the call.
            }
        }
        const nlohmann::json::json_pointer countAt(loop + "/count");
        // No such loop (or no count) is answered as 0, not failed.
        if (!experiment.contains(countAt)) return 0;
        const nlohmann::json& count = experiment.at(countAt);
        if (count.is_number_float()) {
            // A float out of range would make the conversion undefined.
            const double value = count.get<double>();
            return value >= 0 && value < 4294967296.0 ? static_cast<TOVUINT>(value) : 0;
        }
        return count.is_number() ? count.get<TOVUINT>() : 0;
    } catch (...) {
        setOutcomeOfException();
        return 0;
    }
}

int Tov_FileGetSeqIndexFromCoords(void* handle, const TOVUINT* coords, size_t count, TOVUINT* seqIndex) {
    if (!callable(handle != nullptr && seqIndex != nullptr && (coords != nullptr || count == 0))) return 0;
    try {
        const std::vector<unsigned> loopIndexes(coords, coords + count);
        unsigned seq = 0;
        if (!locked(handle)->sequenceIndex(loopIndexes, &seq)) return 0;
        *seqIndex = seq;
        return 1;
    } catch (...) {
        setOutcomeOfException();
        return 0;
    }
}

size_t Tov_FileGetCoordsFromSeqIndex(void* handle, TOVUINT seqIndex, TOVUINT* coords, size_t capacity) {
    if (!callable(handle != nullptr)) return 0;
    try {
        const std::vector<unsigned> loopIndexes = locked(handle)->loopIndexes(seqIndex);
        if (coords == nullptr) return loopIndexes.size();
        const size_t n = loopIndexes.size() < capacity ? loopIndexes.size() : capacity;
        for (size_t i = 0; i < n; ++i) coords[i] = loopIndexes[i];
        return n;
    } catch (...) {
        setOutcomeOfException();
        return 0;
    }
}

char* Tov_FileGetAttributes(void* handle) {
    return jsonText(handle, false, [](IoImageFileDevice& d) { return d.attributes(); });
}

char* Tov_FileGetMetadata(void* handle) {
    return jsonText(handle, false, [](IoImageFileDevice& d) { return d.metadata(); });
}

char* Tov_FileGetFrameMetadata(void* handle, TOVUINT seqIndex) {
    return jsonText(handle, false, [seqIndex](IoImageFileDevice& d) {
        if (seqIndex >= d.sequenceCount()) return nlohmann::json();
        return d.frameMetadata(seqIndex, "");
    });
}

char* Tov_FileGetTextinfo(void* handle) {
    return jsonText(handle, false, [](IoImageFileDevice& d) { return d.textInfo(); });
}

char* Tov_FileGetExperiment(void* handle) {
    return jsonText(handle, true, [](IoImageFileDevice& d) { return d.experiment(); });
}

void Tov_FileFreeString(char* text) {
    delete[] text;
}

int Tov_FileGetImageData(void* handle, TOVUINT seqIndex, TovPicture* picture) {
    if (!callable(handle != nullptr && picture != nullptr)) return TOV_ERR_INVALIDARG;
    // A read refused without an exception (no such frame, a record too
    // small) fails as TOV_ERR_FAIL.
    setOutcome(TOV_ERR_FAIL);
    const TovPicture before = *picture;
    const bool empty = picture->buffer == nullptr && picture->size == 0;
    bool read = false;
    try {
        FrameOf frame(handle);
        std::function<bool()> decode;
        {
            Locked dev = locked(handle);
            if (seqIndex >= dev->sequenceCount()) return TOV_ERR_FAIL;
            frame.frame = dev->imageData(seqIndex);
            TovPicture wanted{};
            if (!frame.frame || !pictureOf(*frame.frame, &wanted)) return TOV_ERR_FAIL;
            // A frame its file cannot fill is refused before a picture is made for it.
            frame.frame->checkBeforeRead();
            if (empty) {
                Tov_InitPicture(picture, wanted.width, wanted.height, wanted.bitsPerComponent,
                                wanted.components);
                if (picture->buffer == nullptr) {
                    // A size was computed: the allocation of it failed.
                    if (picture->size != 0) setOutcome(TOV_ERR_OUTOFMEMORY);
                    *picture = before;
                    return TOV_ERR_FAIL;
                }
            } else if (!holdsRows(*picture, wanted)) {
                return TOV_ERR_FAIL;
            } else {
                // From here on the buffer holds this frame's rows (or part of
                // them): the record says so, whatever it described before.
                picture->width = wanted.width;
                picture->height = wanted.height;
                picture->bitsPerComponent = wanted.bitsPerComponent;
                picture->components = wanted.components;
                picture->widthBytes = wanted.widthBytes;
            }
            // A frame that cannot be decoded or converted must fail the read, not
            // come back as zeros: TIFF frames throw with this property set, and
            // frames of other devices do not look at it.
            frame.frame->setPropertyInt(Tov::IoImageDataDevice::PropertyStrictTiff, 1);
            decode = frame.frame->fetchPackedFrame(picture->buffer, picture->size);
        }
        // Decoded outside the lock: other threads use the handle meanwhile.
        read = decode();
    } catch (...) {
        setOutcomeOfException();
        read = false;
    }
    if (read) {
        zeroUnwritten(*picture);
        setOutcome(TOV_OK);
        return TOV_OK;
    }
    // A record this call initialised is given back empty; a reused one may
    // hold part of the frame in its rows.
    if (empty && picture->buffer != nullptr) {
        Tov_DestroyPicture(picture);
        *picture = before;
    }
    return TOV_ERR_FAIL;
}

int Tov_FileGetLastError(int* systemError) {
    const Outcome outcome = tLastOutcome;
    if (systemError != nullptr) *systemError = outcome.systemError;
    return outcome.code;
}

size_t Tov_InitPicture(TovPicture* picture, TOVUINT width, TOVUINT height, TOVUINT bitsPerComponent,
                       TOVUINT components) {
    if (picture == nullptr) return 0;
    picture->width = width;
    picture->height = height;
    picture->bitsPerComponent = bitsPerComponent;
    picture->components = components;
    picture->buffer = nullptr;
    if (!sizeRows(picture)) return 0;
    picture->buffer = std::malloc(picture->size);
    return picture->buffer == nullptr ? 0 : picture->size;
}

void Tov_DestroyPicture(TovPicture* picture) {
    if (picture == nullptr) return;
    std::free(picture->buffer);
    picture->buffer = nullptr;
    picture->size = 0;
}

}  // extern "C"
