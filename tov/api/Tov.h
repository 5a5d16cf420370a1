#ifndef TOV_API_TOV_H
#define TOV_API_TOV_H
/*
 * The C reading interface of libtov: open an image file by name, ask it for
 * its frame count, loop coordinates and JSON metadata documents, and read the
 * pixels of a frame into a picture record whose buffer the interface
 * allocates. No exception leaves any of these functions: failures come back
 * as NULL, 0, -4 or -9, as each function says. A failure (a read error, a
 * failed allocation) fails the call that met it and is not kept: the handle
 * stays usable, and a later call that succeeds gives the file's answer.
 * A NULL or 0 also answers that the file has no such document or value:
 * Tov_FileGetLastError tells the two apart.
 *
 * Threads: one handle may be used by several threads at once. Each call
 * holds the handle's lock while it uses the file, so calls on one handle
 * take turns; a frame read lets go of it to decode, so frames of a lossless
 * Qx5 file decode side by side (a TIFF frame, and a raw Qx5 frame, is read
 * whole under the lock). Tov_FileClose is the exception: no other call on
 * the handle may run while it runs, nor after. A picture record and a text
 * belong to the thread that uses them. A process may fork while its threads
 * use handles: the fork waits until no call is inside a device, and the
 * child reads and closes every handle it inherited.
 *
 * Ownership: a handle belongs to the caller until Tov_FileClose; a JSON text
 * until Tov_FileFreeString; a picture's buffer from Tov_InitPicture (or
 * Tov_FileGetImageData on an empty record) until Tov_DestroyPicture.
 *
 * Plain C99 so that C programs and the Python extension
 * include it as it is.
 */

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#if defined(_WIN32)
#define TOV_API
#else
#define TOV_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Sequence indexes, loop coordinates and loop sizes. */
typedef uint32_t TOVUINT;

/* Result codes, name and value; the interface itself returns only TOV_OK,
 * TOV_ERR_INVALIDARG and TOV_ERR_FAIL, and Tov_FileGetLastError also
 * TOV_ERR_OUTOFMEMORY and TOV_ERR_OS_FAIL. X(name, value) for each row. */
#define TOV_ERROR_CODES(X)         \
    X(TOV_OK, 0)                   \
    X(TOV_ERR_UNEXPECTED, -1)      \
    X(TOV_ERR_NOTIMPL, -2)         \
    X(TOV_ERR_OUTOFMEMORY, -3)     \
    X(TOV_ERR_INVALIDARG, -4)      \
    X(TOV_ERR_NOINTERFACE, -5)     \
    X(TOV_ERR_POINTER, -6)         \
    X(TOV_ERR_HANDLE, -7)          \
    X(TOV_ERR_ABORT, -8)           \
    X(TOV_ERR_FAIL, -9)            \
    X(TOV_ERR_ACCESSDENIED, -10)   \
    X(TOV_ERR_OS_FAIL, -11)        \
    X(TOV_ERR_NOTINITIALIZED, -12) \
    X(TOV_ERR_NOTFOUND, -13)       \
    X(TOV_ERR_IMPL_FAILED, -14)    \
    X(TOV_ERR_DLG_CANCELED, -15)   \
    X(TOV_ERR_DB_PROC_FAILED, -16) \
    X(TOV_ERR_OUTOFRANGE, -17)     \
    X(TOV_ERR_PRIVILEGES, -18)     \
    X(TOV_ERR_VERSION, -19)

#define TOV_ERROR_ENUM_ROW(name, value) name = value,
enum TovErrorCode { TOV_ERROR_CODES(TOV_ERROR_ENUM_ROW) };
#undef TOV_ERROR_ENUM_ROW

/*
 * One frame's pixels, packed: each row holds width pixels of components
 * interleaved components, each component in the fewest of 1, 2, 4 or 8 bytes
 * that hold bitsPerComponent bits, rows widthBytes apart (a multiple of 4).
 * A record with a null buffer and size 0 is empty.
 */
typedef struct TovPicture {
    uint32_t width;
    uint32_t height;
    uint32_t bitsPerComponent;
    uint32_t components;
    size_t widthBytes;
    size_t size; /* widthBytes * height */
    void* buffer;
} TovPicture;

/* Opening picks the device by the last extension (".qx5", or ".tif", ".tiff"
 * and ".stk" for the TIFF device; case-insensitive)
 * and opens the file for reading; NULL when it cannot. */
TOV_API void* Tov_FileOpenForRead(const wchar_t* path);
TOV_API void* Tov_FileOpenForReadUtf8(const char* path);
TOV_API void Tov_FileClose(void* handle);
/* Opens the file at path (bytes as the system takes them) for reading by the
 * rule of every open of the library: a regular file only, looked at before a
 * byte of it is read and without ever blocking; a folder, FIFO, socket,
 * device or dangling link is refused at once. The descriptor, close-on-exec,
 * for the caller to close; or -1 with the outcome TOV_ERR_OS_FAIL and the
 * errno of the failed call (EISDIR for a folder, ENOTSUP for anything else
 * that is not a regular file), or TOV_ERR_INVALIDARG for a null path. */
TOV_API int Tov_FileOpenRegularForRead(const char* path);

/* The number of frames; 0 on a failure. */
TOV_API TOVUINT Tov_FileGetSeqCount(void* handle);
/* Loop coordinates per sequence index; 0 on a failure. */
TOV_API size_t Tov_FileGetCoordSize(void* handle);
/* Size of loop `coord`; its type name goes into type[0..length), always
 * NUL-terminated when length > 0, untouched when the loop has none. 0 when
 * there is no such loop or on a failure (the type is then written or
 * untouched). */
TOV_API TOVUINT Tov_FileGetCoordInfo(void* handle, TOVUINT coord, char* type, size_t length);
/* 1 and *seqIndex set when the coordinates name a frame, else 0 (also on a
 * failure, *seqIndex untouched). */
TOV_API int Tov_FileGetSeqIndexFromCoords(void* handle, const TOVUINT* coords, size_t count,
                                          TOVUINT* seqIndex);
/* With a null buffer: the number of coordinates of seqIndex; otherwise the
 * number copied, at most capacity. 0 on a failure. */
TOV_API size_t Tov_FileGetCoordsFromSeqIndex(void* handle, TOVUINT seqIndex, TOVUINT* coords,
                                             size_t capacity);

/* JSON documents as UTF-8 text indented by 2, released with
 * Tov_FileFreeString; NULL on a failure (and for a frame index out of range). */
TOV_API char* Tov_FileGetAttributes(void* handle);
TOV_API char* Tov_FileGetMetadata(void* handle);
TOV_API char* Tov_FileGetFrameMetadata(void* handle, TOVUINT seqIndex);
TOV_API char* Tov_FileGetTextinfo(void* handle);
TOV_API char* Tov_FileGetExperiment(void* handle);
TOV_API void Tov_FileFreeString(char* text);

/* Fills the picture with frame seqIndex: TOV_OK, TOV_ERR_INVALIDARG (null
 * handle or picture) or TOV_ERR_FAIL.
 * An empty record is initialised for the frame first (as Tov_InitPicture
 * does); when the read then fails it is freed and given back as it came.
 * A filled record is read into whenever its buffer holds the frame's rows
 * at the frame's own stride (a size of at least widthBytes x height as
 * Tov_InitPicture gives them for the frame); the read then sets width,
 * height, bitsPerComponent, components and widthBytes to the frame's, and
 * size stays the buffer's capacity. A record too small fails with
 * TOV_ERR_FAIL and nothing in it, nor in its buffer, is changed. A read that
 * fails after it began may leave part of the frame in the rows, under the
 * frame's fields; nothing else is written. After a read the
 * padding of each row and the bytes past the last row are zero. */
TOV_API int Tov_FileGetImageData(void* handle, TOVUINT seqIndex, TovPicture* picture);

/* Why the calling thread's last Tov_File* call (Tov_FileClose and
 * Tov_FileFreeString aside) gave its failure value, or TOV_OK when it gave
 * the file's answer, so that a NULL or 0 it returned is an absence (no such
 * document, frame or loop), not a failure:
 *   TOV_ERR_OUTOFMEMORY  an allocation failed;
 *   TOV_ERR_OS_FAIL      a system call failed: its errno value goes into
 *                        *systemError when systemError is not null;
 *   TOV_ERR_INVALIDARG   a null handle or argument;
 *   TOV_ERR_FAIL         anything else (content the library cannot read, a
 *                        picture record too small, a name no device takes).
 * *systemError is 0 for every code but TOV_ERR_OS_FAIL. The outcome belongs
 * to the thread and is replaced by its next call; reading it changes
 * nothing. */
TOV_API int Tov_FileGetLastError(int* systemError);

/* Stores the geometry and allocates the buffer; returns its size, 0 when the
 * record is null, the size does not fit in size_t or the allocation fails
 * (the buffer is then NULL). A buffer the record held before is not freed. */
TOV_API size_t Tov_InitPicture(TovPicture* picture, TOVUINT width, TOVUINT height, TOVUINT bitsPerComponent,
                               TOVUINT components);
/* Frees the buffer and empties the record (buffer NULL, size 0), so a second
 * call does nothing. */
TOV_API void Tov_DestroyPicture(TovPicture* picture);

#ifdef __cplusplus
}

/* Row stride: width x bytes per component x components rounded up to
 * alignment (0 counts as 1). Bit counts above 64 take 0 bytes; a stride that
 * does not fit in size_t gives 0. */
TOV_API size_t calcWidthBytes(unsigned width, unsigned bitsPerComponent, unsigned components,
                              unsigned alignment);
#endif

#endif /* TOV_API_TOV_H */
