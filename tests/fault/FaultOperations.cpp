/*
 * Defines the table of named operations that a fault-injection driver runs against the library,
 * and the recording of what each one answers. A row pairs a function that prepares files below a
 * run's folder with one that runs the library on them and puts key and value pairs into a
 * Recorder. Reads and file operations record a refusal as an "ERR" value and go on or return,
 * while the write operations throw at their first refused step. The driver's own work is put
 * between calls of Shim::hold, so that injected faults fall on the library. operations() has to be
 * called before a run is armed, because it also builds the shared inputs. Contents are kept as
 * short hashes, which makes two answers or read-backs easy to compare.
 */
#include "FaultOperations.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "support/Qx5Fixture.h"
#include "support/TiffFixture.h"
#include "support/TovTiffFixture.h"
#include "tov/api/Tov.h"
#include "tov/facade/IoImageFile.h"
#include "tov/qx5/Qx5FileDevice.h"
#include "tov/tiff/TifFileDevice.h"

namespace FaultNet {

namespace fs = std::filesystem;
using nlohmann::json;
using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::IoImageFile;
using Tov::IoImageFileDevice;

// Looks at the first three characters only, so it covers every form recorded here, such as "ERR
// NULL" or "ERR bad_alloc: ...". A hash starts with a decimal size and cannot match. A shorter or
// empty value compares unequal and does not throw.
bool isError(const std::string& value) {
    return value.compare(0, 3, "ERR") == 0;
}

// ---- the shim ----

namespace {

template <class Function>
Function shimFunction(const char* name) {
    // RTLD_DEFAULT searches the objects loaded in the process, so nothing here links against the
    // shim by name. The result is null when no loaded object exports the symbol, which loaded()
    // tests for.
    return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}

// Each initializer looks up one entry point when the struct is constructed. The cast checks
// nothing, so a signature here must be changed together with the shim's own.
struct ShimFunctions {
    int (*arm)(const char*) = shimFunction<int (*)(const char*)>("faultshim_arm");
    int (*disarm)() = shimFunction<int (*)()>("faultshim_disarm");
    std::size_t (*counts)(char*, std::size_t) =
        shimFunction<std::size_t (*)(char*, std::size_t)>("faultshim_counts");
    void (*hold)(int) = shimFunction<void (*)(int)>("faultshim_hold");
    void (*notes)(int) = shimFunction<void (*)(int)>("faultshim_notes");
};

const ShimFunctions& shim() {
    // The lookup happens once, at the first call, and its result is kept for the whole process. A
    // shim loaded after that call would go unnoticed.
    static const ShimFunctions functions;
    return functions;
}

}  // namespace

bool Shim::loaded() {
    // All five functions must be there. A shim that lacks one counts as not loaded, so the
    // wrappers below can call any of the pointers after this single test.
    return shim().arm && shim().disarm && shim().counts && shim().hold && shim().notes;
}
bool Shim::arm(const std::string& spec) {
    // The shim answers zero when it took the spec, which becomes true here. False means either
    // that it refused the spec or that there is no shim.
    return loaded() && shim().arm(spec.c_str()) == 0;
}
bool Shim::disarm() {
    // Unlike arm, a nonzero answer is the true one here.
    return loaded() && shim().disarm() != 0;
}
std::string Shim::counts() {
    // An empty text stands for no shim as well, so a caller that must tell the two apart asks
    // loaded() first.
    if (!loaded()) return "";
    char text[1024];
    shim().counts(text, sizeof text);
    return text;
}
void Shim::hold(bool on) {
    // Does nothing without the shim, so the fixtures and Held objects work the same in a plain
    // run.
    if (loaded()) shim().hold(on ? 1 : 0);
}
void Shim::notes(int fd) {
    if (loaded()) shim().notes(fd);
}

// ---- recording ----

std::string hashText(const void* data, std::size_t size) {
    // FNV-1a, 64 bits, with the size: enough to tell contents apart.
    std::uint64_t h = 1469598103934665603ull;
    // Read as unsigned bytes: a signed char of 0x80 or more would be sign-extended and flip the
    // upper bits of the hash too.
    const auto* p = static_cast<const unsigned char*>(data);
    // The product wraps modulo 2^64, which is defined for unsigned integers. With size 0 the loop
    // does not run and the pointer is never read, so the text is "0:" followed by the start value
    // in hex.
    for (std::size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
    char text[48];
    // The longest text is 20 digits, a colon, 16 hex digits and the terminator, 38 characters, so
    // 48 are enough.
    std::snprintf(text, sizeof text, "%zu:%016llx", size, static_cast<unsigned long long>(h));
    return text;
}

namespace {

// Holds the shim for a scope and lets go in the destructor, also when an exception leaves the
// scope, as in require(). It cannot be copied, since the copy's destructor would end the hold
// early.
struct Held {
    Held() { Shim::hold(true); }
    ~Held() { Shim::hold(false); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

// Works on its own copy and replaces each newline, tab and carriage return by one space, so "a\nb"
// becomes "a b". Every value put through it stays on a single line without tabs.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\t' || c == '\r') c = ' ';
    return text;
}

// A negative index means the key stands alone: ("open", -1) gives "open", while ("frame", 2) gives
// "frame 2".
std::string keyOf(const char* key, long index) {
    return index < 0 ? std::string(key) : std::string(key) + " " + std::to_string(index);
}

}  // namespace

// Appends without looking for the key, so the answer keeps the order of the calls and a key put
// twice appears twice.
void Recorder::put(const char* key, long index, const std::string& value) {
    // Building the strings and growing the answer allocate memory. Without the hold an injected
    // allocation failure could hit the recording and be taken for one of the library's.
    Held held;
    m_answer.emplace_back(keyOf(key, index), oneLine(value));
}

// The value needs no oneLine(), since hashText() yields only digits, hex letters and a colon. The
// data is read before the call returns, so the caller may free it right after.
void Recorder::putHash(const char* key, long index, const void* data, std::size_t size) {
    Held held;
    m_answer.emplace_back(keyOf(key, index), hashText(data, size));
}

// May only be called while an exception is being handled, that is, from a catch block. With none
// in flight the bare throw below would end the process through std::terminate.
void Recorder::putCurrentError(const char* key, long index) {
    Held held;
    std::string text;
    try {
        // Throws the current exception again, so one list of handlers can sort it by type for
        // every caller.
        throw;
    } catch (const std::bad_alloc& e) {
        text = std::string("ERR bad_alloc: ") + e.what();
    } catch (const std::system_error& e) {
        // system_error derives from runtime_error, so this handler must stand before the next one
        // or the more exact name would be lost. Errors of std::filesystem also arrive here.
        text = std::string("ERR system_error: ") + e.what();
    } catch (const std::runtime_error& e) {
        // Takes the Refused of a step too, which is then recorded as, for example, "ERR
        // runtime_error: frame open answered false".
        text = std::string("ERR runtime_error: ") + e.what();
    } catch (const std::logic_error& e) {
        text = std::string("ERR logic_error: ") + e.what();
    } catch (const std::exception& e) {
        text = std::string("ERR exception: ") + e.what();
    } catch (...) {
        // Catches whatever does not derive from std::exception, so no exception gets past the
        // recording.
        text = "ERR unknown exception";
    }
    m_answer.emplace_back(keyOf(key, index), oneLine(text));
}

namespace {

// A step that answers false: an error with the step's name.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Turns a false answer into an exception, so an operation stops at its first refused step and
// never reaches its "ok". The step is a plain C string, so a call that succeeds builds no string
// and allocates nothing.
void require(bool ok, const char* step) {
    if (ok) return;
    Held held;  // the message is the driver's
    throw Refused(std::string(step) + " answered false");
}

// ---- fixtures ----

TovTest::Qx5Example example(bool lossless) {
    TovTest::Qx5Example e;
    e.width = 32;
    e.height = 16;
    e.lossless = lossless;
    return e;
}

// One channel, as a mapped write takes a frame plane by plane.
TovTest::Qx5Example monoExample() {
    TovTest::Qx5Example e = example(false);
    e.channels = 1;
    return e;
}

// Another acquisition, for the files an operation replaces.
TovTest::Qx5Example otherExample() {
    // Its width of 16 against the 32 of example() makes the two files read differently, so a
    // target that was replaced can be told from one left as it was.
    TovTest::Qx5Example e = example(false);
    e.timePoints = 1;
    e.zPlanes = 2;
    e.width = 16;
    return e;
}

TovTest::TiffSpec plainSpec() {
    return TovTest::TiffSpec{};
}

TovTest::TiffSpec otherSpec() {
    TovTest::TiffSpec spec;
    spec.width = 8;
    spec.bits = 16;
    return spec;
}

// The frames of the TIFF writes: `count` frames of 16 x 8, 16 bits.
constexpr int kTiffWidth = 16, kTiffHeight = 8, kTiffFrames = 3;

std::vector<std::uint16_t> tiffFrame(int seq) {
    std::vector<std::uint16_t> pixels(kTiffWidth * kTiffHeight);
    // Frames differ at every position by 977: sample 3 of frame 1 is 977 + 39 = 1016. The largest
    // value, sample 127 of frame 2, is 1954 + 1651 = 3605 and fits into 16 bits.
    for (int i = 0; i < kTiffWidth * kTiffHeight; ++i)
        pixels[i] = static_cast<std::uint16_t>(seq * 977 + i * 13);
    return pixels;
}

// A set of `timePoints` frames of two channels, 8 x 4, 16 bits, written
// through the facade; `base` varies the pixels between sets.
constexpr int kSetWidth = 8, kSetHeight = 4, kSetChannels = 2;

// Records nothing and throws Refused at the first step that answers false, so a caller that
// returns from it has a set that was written and closed. The attributes and the experiment are set
// before the first frame, and each frame is closed before the next is asked for.
void writeSet(const std::string& document, unsigned timePoints, unsigned base,
              IoDevice::OpenMode mode = IoDevice::Write) {
    // What the set is made of is the driver's, made without the shim.
    Shim::hold(true);
    IoImageFile::Attributes attributes;
    attributes.widthPx = kSetWidth;
    attributes.heightPx = kSetHeight;
    attributes.componentCount = kSetChannels;
    attributes.bitsPerComponentInMemory = 16;
    attributes.bitsPerComponentSignificant = 16;
    // Must agree with the count of the time loop below: there is one frame for each time point.
    attributes.sequenceCount = timePoints;
    const std::vector<IoImageFile::ExperimentLoop> experiment = {{IoImageFile::ExperimentLoopType::TimeLoop,
                                                                  static_cast<std::int32_t>(timePoints),
                                                                  0,
                                                                  {{"periodMs", 500.0}}}};
    // One buffer serves every plane, so filling it in the loops allocates nothing once the hold
    // has ended.
    std::vector<std::uint16_t> plane(kSetWidth * kSetHeight);
    Shim::hold(false);
    IoImageFile set(document);
    require(set.open(mode, IoImageFileDevice::DefaultOptions, nullptr), "set open for writing");
    set.setAttributes(attributes);
    set.setExperiment(experiment);
    for (unsigned t = 0; t < timePoints; ++t) {
        auto frame = set.imageData(t);
        require(frame && frame->open(IoImageDataDevice::Write), "set frame open for writing");
        for (int c = 0; c < kSetChannels; ++c) {
            // Each sample tells its set, frame, channel and position: with base 7, sample 31 of
            // channel 1 in frame 1 is 7 + 1000 + 100 + 31 = 1138. Two sets with different bases
            // thus differ in every sample.
            for (int i = 0; i < kSetWidth * kSetHeight; ++i)
                plane[i] = static_cast<std::uint16_t>(base + 1000 * t + 100 * c + i);
            frame->setCurrentPlane(c);
            frame->writeCurrentPlane(plane.data(), kSetWidth * 2);
        }
        frame->close();
    }
    // Closed here and not left to the destructor, from which an exception could not reach the
    // caller.
    set.close();
}

// Folder "a" takes the sources and the files updated in place, folder "b" what an operation makes
// or replaces. Folders that exist already are no error.
void makeFolders(const fs::path& dir) {
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
}

// For the prepare functions, which make their fixtures without a hold of their own. The operations
// take their paths from at(), which holds the shim.
std::string file(const fs::path& dir, const char* name) {
    return (dir / name).string();
}

// ---- the C interface's reads ----

// A file without a stored start time dates its frames by the file's status
// change time, which every copy of the fixtures, every move and every copy
// renews: answers and read-backs compare contents, so they leave it out.
json withoutFileTime(json frameMetadata) {
    // Changes its own copy, and only where the members have the expected shape. A document without
    // an array of channels, or a channel without a time object, passes through as it is.
    if (frameMetadata.contains("channels") && frameMetadata["channels"].is_array())
        for (json& channel : frameMetadata["channels"])
            if (channel.contains("time") && channel["time"].is_object())
                channel["time"].erase("absoluteJulianDayNumber");
    return frameMetadata;
}

// A getter's failure value is an error only when the call's outcome says so;
// otherwise it is the file's answer (nothing there).
bool failedCall(Recorder& out, const char* key, long index) {
    // Has to follow the getter directly, since another call into the library could replace the
    // outcome it asks for. When it returns true it has already put the error under the getter's
    // key, for example "ERR -3 5" for outcome -3 with system error 5, and the caller must not put
    // a value as well.
    int systemError = 0;
    const int outcome = Tov_FileGetLastError(&systemError);
    if (outcome == TOV_OK) return false;
    out.put(key, index, "ERR " + std::to_string(outcome) + " " + std::to_string(systemError));
    return true;
}

// The picture starts zeroed and is destroyed on both paths, whether the call succeeded or not. The
// hash is taken before that, while the buffer still belongs to the picture.
void readFrame(void* handle, TOVUINT seq, const char* key, Recorder& out) {
    TovPicture picture{};
    const int result = Tov_FileGetImageData(handle, seq, &picture);
    if (result == TOV_OK)
        out.putHash(key, seq, picture.buffer, picture.size);
    else
        out.put(key, seq, "ERR " + std::to_string(result));
    Tov_DestroyPicture(&picture);
}

// Searches the whole answer recorded so far, so once any call has failed it stays true for the
// rest of the read.
bool failedBefore(Recorder& out) {
    for (const auto& [key, value] : out.answer())
        if (isError(value)) return true;
    return false;
}

// Goes on after a failed call and records every later answer too, so the result shows both what
// failed and what the handle still answers. Only a failed open ends it early, as there is no
// handle to ask.
void readThroughC(const std::string& path, Recorder& out) {
    void* handle = Tov_FileOpenForReadUtf8(path.c_str());
    if (!handle) {
        out.put("open", -1, "ERR NULL");
        return;
    }
    out.put("open", -1, "ok");
    const TOVUINT count = Tov_FileGetSeqCount(handle);
    long lastBeforeAFailure = -1;
    if (!failedCall(out, "seqCount", -1)) out.put("seqCount", -1, std::to_string(count));
    const std::size_t coords = Tov_FileGetCoordSize(handle);
    if (!failedCall(out, "coordSize", -1)) out.put("coordSize", -1, std::to_string(coords));
    for (std::size_t k = 0; k < coords; ++k) {
        // Starts as an empty string, so the text put below is terminated even if the call writes
        // nothing into it.
        char type[64] = "";
        const TOVUINT size = Tov_FileGetCoordInfo(handle, static_cast<TOVUINT>(k), type, sizeof type);
        if (!failedCall(out, "coordInfo", static_cast<long>(k)))
            out.put("coordInfo", static_cast<long>(k), std::to_string(size) + " " + type);
    }
    // Takes over the string it is given and frees it at the end. The free comes after
    // failedCall(), so that the outcome asked for is still the getter's.
    const auto text = [&](const char* key, long index, char* value) {
        if (value)
            out.putHash(key, index, value, std::strlen(value));
        else if (!failedCall(out, key, index))
            out.put(key, index, "NULL");
        Tov_FileFreeString(value);
    };
    // The keys are parameters because the documents are read twice: the second pass uses keys of
    // its own, so both answers stand side by side.
    const auto documents = [&](const char* attributes, const char* metadata, const char* textinfo,
                               const char* experiment) {
        text(attributes, -1, Tov_FileGetAttributes(handle));
        text(metadata, -1, Tov_FileGetMetadata(handle));
        text(textinfo, -1, Tov_FileGetTextinfo(handle));
        text(experiment, -1, Tov_FileGetExperiment(handle));
    };
    const auto frameMetadata = [&](const char* key, TOVUINT seq) {
        char* value = Tov_FileGetFrameMetadata(handle, seq);
        if (value) {
            // Parsed without the shim: the driver's work, not the library's.
            Shim::hold(true);
            std::string kept = value;
            try {
                // The assignment comes last, so if parsing throws, kept still has the text as the
                // library gave it, and that text is hashed.
                kept = withoutFileTime(json::parse(kept)).dump();
            } catch (const std::exception&) {
            }
            Shim::hold(false);
            out.putHash(key, seq, kept.data(), kept.size());
        } else if (!failedCall(out, key, seq)) {
            out.put(key, seq, "NULL");
        }
        Tov_FileFreeString(value);
    };
    documents("attributes", "metadata", "textinfo", "experiment");
    for (TOVUINT seq = 0; seq < count; ++seq) {
        frameMetadata("frameMetadata", seq);
        TOVUINT indexes[16] = {};
        const std::size_t n = Tov_FileGetCoordsFromSeqIndex(handle, seq, indexes, 16);
        if (!failedCall(out, "coords", seq)) out.putHash("coords", seq, indexes, n * sizeof(TOVUINT));
        readFrame(handle, seq, "frame", out);
        // Moves on only while nothing has failed. If frame 2 of 4 is the first failure, this stays
        // at 1 and the frames are read again in the order 1, 0, 2, 3. A failure before the first
        // frame leaves it at -1, and the second pass then runs in plain order.
        if (!failedBefore(out)) lastBeforeAFailure = static_cast<long>(seq);
    }
    // Every frame again, the first one the frame read last before a call
    // failed: a handle that lost track of its page after the failure would
    // answer that one with the page the failed call left it on.
    if (lastBeforeAFailure >= 0) readFrame(handle, static_cast<TOVUINT>(lastBeforeAFailure), "again", out);
    for (TOVUINT seq = 0; seq < count; ++seq)
        if (static_cast<long>(seq) != lastBeforeAFailure) readFrame(handle, seq, "again", out);
    // The documents again: a handle that kept what a failed call half built
    // would answer it now, where it must answer the file's own or fail again.
    documents("attributesAgain", "metadataAgain", "textinfoAgain", "experimentAgain");
    for (TOVUINT seq = 0; seq < count; ++seq) frameMetadata("frameMetadataAgain", seq);
    Tov_FileClose(handle);
}

// ---- what the operations write ----

// Every input of the operations, made once before any run: made during a run,
// its allocations would be counted, failed and blamed on the library, and a
// JSON value destroyed while armed can fail too.
struct Inputs {
    json raw[2];         // raw, lossless
    json updatedRaw[2];  // the same with another text information
    std::vector<TovTest::Frame> frames[2];
    json monoRaw;
    std::vector<TovTest::Frame> monoFrames;
    unsigned monoRowSize = 0;
    json tiffAttributes;
    std::vector<std::vector<std::uint16_t>> tiffFrames;
    Tov::ByteBuffer chunk;
    std::vector<IoImageFile::ExperimentLoop> setExperiment;
};

// Built at the first call and only read afterwards. The operations take references into it, so
// using an input during a run makes no copy on the driver's side.
const Inputs& inputs() {
    static const Inputs made = [] {
        Inputs i;
        for (int lossless = 0; lossless < 2; ++lossless) {
            i.raw[lossless] = example(lossless != 0).rawMetadata();
            // Copied first, then changed in one text item, so an update with it differs from the
            // stored metadata in that text alone.
            i.updatedRaw[lossless] = i.raw[lossless];
            i.updatedRaw[lossless]["TextInfo_dic"]["TextInfoItem_5_str"] = "Qx5 example, updated";
            i.frames[lossless] = example(lossless != 0).frames();
        }
        i.monoRaw = monoExample().rawMetadata();
        i.monoFrames = monoExample().frames();
        i.monoRowSize = monoExample().rowSize();
        i.tiffAttributes = {{"widthPx", kTiffWidth},
                            {"heightPx", kTiffHeight},
                            {"componentCount", 1},
                            {"bitsPerComponentInMemory", 16},
                            {"bitsPerComponentSignificant", 16},
                            {"compressionType", "none"}};
        for (int seq = 0; seq < kTiffFrames; ++seq) i.tiffFrames.push_back(tiffFrame(seq));
        i.chunk.resize(60000);
        // The factor 7 alone would repeat every 256 bytes, and the slow second term breaks this
        // up: byte 0 is 0, while byte 256 is 1792 + 1, which is 1 modulo 256. A block stored in
        // the wrong place therefore changes the content.
        for (std::size_t k = 0; k < i.chunk.size(); ++k) i.chunk[k] = static_cast<char>(k * 7 + k / 251);
        return i;
    }();
    return made;
}

// A path below the run's folder, made without the shim.
std::string at(const fs::path& dir, const char* name) {
    // Destroyed only after the returned string has been built, so the path's allocations fall
    // within the hold.
    Held held;
    return (dir / name).string();
}

// ---- Qx5 writes ----

void writeQx5(const fs::path& dir, bool lossless, Recorder& out) {
    const Inputs& in = inputs();
    Tov::Qx5FileDevice device(at(dir, "b/new.qx5"));
    require(device.open(IoDevice::WriteUpdate, IoImageFileDevice::DefaultOptions, nullptr), "open");
    // Comes before the frames, which are written to a file that already has its metadata. The bool
    // picks the input: index 0 is raw, index 1 lossless.
    require(device.setRawMetadata(in.raw[lossless]), "setRawMetadata");
    const std::vector<TovTest::Frame>& frames = in.frames[lossless];
    for (unsigned seq = 0; seq < frames.size(); ++seq)
        require(device.setImageData(frames[seq], seq), "setImageData");
    device.close();
    // Reached only when every step and the close went through. A failure leaves the function as an
    // exception with no "result" recorded, and the caller has to turn it into one.
    out.put("result", -1, "ok");
}

// Writes through frame objects opened with Map, where writeQx5() hands whole frames to the device.
// One plane per frame is enough, since the example has a single channel.
void writeMapped(const fs::path& dir, Recorder& out) {
    const Inputs& in = inputs();
    Tov::Qx5FileDevice device(at(dir, "b/new.qx5"));
    require(device.open(IoDevice::WriteUpdate, IoImageFileDevice::DefaultOptions, nullptr), "open");
    require(device.setRawMetadata(in.monoRaw), "setRawMetadata");
    for (unsigned seq = 0; seq < in.monoFrames.size(); ++seq) {
        auto frame = device.imageData(seq);
        require(frame && frame->open(IoImageDataDevice::Write | IoImageDataDevice::Map),
                "frame open for writing");
        frame->setCurrentPlane(0);
        frame->writeCurrentPlane(in.monoFrames[seq].data(), in.monoRowSize);
        frame->close();
    }
    device.close();
    out.put("result", -1, "ok");
}

// Replaces frame 1 by the last frame of the same example, so the input file needs at least two
// frames. The lossless flag must match the one the file was prepared with.
void updateFrame(const fs::path& dir, bool lossless, Recorder& out) {
    Tov::Qx5FileDevice device(at(dir, "a/in.qx5"));
    require(device.open(IoDevice::ReadUpdate, IoImageFileDevice::DefaultOptions, nullptr), "open");
    require(device.setImageData(inputs().frames[lossless].back(), 1), "setImageData");
    device.close();
    out.put("result", -1, "ok");
}

// Sets the full metadata again and leaves the frames alone. The file must come from the example
// with the same lossless flag.
void updateMetadata(const fs::path& dir, bool lossless, Recorder& out) {
    Tov::Qx5FileDevice device(at(dir, "a/in.qx5"));
    require(device.open(IoDevice::ReadUpdate, IoImageFileDevice::DefaultOptions, nullptr), "open");
    require(device.setRawMetadata(inputs().updatedRaw[lossless]), "setRawMetadata");
    device.close();
    out.put("result", -1, "ok");
}

void updateChunk(const fs::path& dir, Recorder& out) {
    Tov::Qx5FileDevice device(at(dir, "a/in.qx5"));
    require(device.open(IoDevice::ReadUpdate, IoImageFileDevice::DefaultOptions, nullptr), "open");
    // This call answers a number and not a bool: zero or less counts as refused. readAll() asks
    // for the same chunk name, so a read-back shows whether the chunk arrived.
    require(device.setChunkedData("CustomData|Extra!", inputs().chunk) > 0, "setChunkedData");
    device.close();
    out.put("result", -1, "ok");
}

// ---- TIFF writes ----

void writeTiffFrames(const fs::path& dir, Recorder& out) {
    const Inputs& in = inputs();
    Tov::TifFileDevice device(at(dir, "b/new.tif"));
    require(device.open(IoDevice::Write, IoImageFileDevice::DefaultOptions, nullptr), "open");
    device.setAttributes(in.tiffAttributes);
    for (int seq = 0; seq < kTiffFrames; ++seq) {
        auto frame = device.imageData(static_cast<unsigned>(seq));
        require(frame && frame->open(IoImageDataDevice::Write), "frame open for writing");
        // Hands over the whole frame at once with a line size of 32 bytes, 16 samples of 2 bytes.
        // The attributes set above describe the same layout and have to change with it.
        frame->setPackedImage(in.tiffFrames[seq].data(), kTiffWidth * 2);
        frame->close();
    }
    device.close();
    out.put("result", -1, "ok");
}

// ---- sets and the facade's file operations ----

// The set of prepareSet rewritten through a device opened in `mode`: whole
// for the modes that empty the document, one frame for the updates.
void rewriteSet(const fs::path& dir, IoDevice::OpenMode mode, Recorder& out) {
    // The Write bit alone decides. With it the set is written anew with base 5, where prepareSet()
    // used 0, so every sample changes.
    if ((mode & IoDevice::Write) != 0) {
        writeSet(at(dir, "a/s.json"), 2, 5, mode);
    } else {
        // Rewrites frame 1 only and leaves frame 0 as prepared. The new samples run from 9000 to
        // 9041, while the old ones of that frame run from 1000 to 1131, so old and new planes
        // cannot be confused.
        std::vector<std::uint16_t> plane(kSetWidth * kSetHeight);
        IoImageFile set(at(dir, "a/s.json"));
        require(set.open(mode, IoImageFileDevice::DefaultOptions, nullptr), "set open for updating");
        auto frame = set.imageData(1);
        require(frame && frame->open(IoImageDataDevice::Write), "set frame open for writing");
        for (int c = 0; c < kSetChannels; ++c) {
            for (int i = 0; i < kSetWidth * kSetHeight; ++i)
                plane[i] = static_cast<std::uint16_t>(9000 + 10 * c + i);
            frame->setCurrentPlane(c);
            frame->writeCurrentPlane(plane.data(), kSetWidth * 2);
        }
        frame->close();
        set.close();
    }
    out.put("result", -1, "ok");
}

// Declared ahead because the table's rows call it. The definition follows the table, in the same
// unnamed namespace.
void readAll(const std::string& path, Recorder& out);

// For calls whose bool is the whole answer: a false is recorded as an "ERR" value and not thrown
// as require() would. An exception from the call itself still passes to the caller.
void answerBool(bool ok, const char* step, Recorder& out) {
    if (ok) {
        out.put("result", -1, "ok");
        return;
    }
    Held held;
    out.put("result", -1, std::string("ERR ") + step + " answered false");
}

enum class FileOp { Copy, CopyOver, Move, Delete };

// A null target is meant for Delete, which does not use it. Moving takes no overwrite flag, so the
// fresh and the over rows make the same call and differ only in what was prepared at the target.
void fileOperation(const fs::path& dir, FileOp op, const char* from, const char* to, Recorder& out) {
    const std::string source = at(dir, from);
    const std::string target = to ? at(dir, to) : std::string();
    switch (op) {
        case FileOp::Copy:
            return answerBool(IoImageFile::copyFile(source, target, false), "copyFile", out);
        case FileOp::CopyOver:
            return answerBool(IoImageFile::copyFile(source, target, true), "copyFile", out);
        case FileOp::Move:
            return answerBool(IoImageFile::moveFile(source, target), "moveFile", out);
        case FileOp::Delete:
            return answerBool(IoImageFile::deleteFile(source), "deleteFile", out);
    }
}

// The rows.
void prepareQx5Raw(const fs::path& d) {
    makeFolders(d);
    TovTest::writeExampleQx5(file(d, "a/in.qx5"), example(false));
}
void prepareQx5Lossless(const fs::path& d) {
    makeFolders(d);
    TovTest::writeExampleQx5(file(d, "a/in.qx5"), example(true));
}
// A file with more dead bytes than live ones (a chunk its map no longer
// names), made in memory, where no close compacts it: the operation's update
// writes the file anew under a hidden name and renames it over the old one.
void prepareQx5MostlyDead(const fs::path& d, bool lossless) {
    makeFolders(d);
    const TovTest::Qx5Example e = example(lossless);
    TovTest::Chunks chunks = e.chunks();
    // 256 KiB of filler outweigh the few small frames of 32 x 16 pixels by far, which is what
    // makes most of the file dead once the map drops the chunk.
    chunks.emplace_back("CustomData|Dropped!", Tov::ByteBuffer(256 * 1024, 'd'));
    const std::vector<char> image = TovTest::withoutChunks(
        TovTest::qx5Image(e.rawMetadata(), e.frames(), chunks), {"CustomData|Dropped!"});
    std::FILE* out = std::fopen(file(d, "a/in.qx5").c_str(), "wb");
    const bool written = out != nullptr && std::fwrite(image.data(), 1, image.size(), out) == image.size();
    // The file is closed before the write's result is looked at, so it is closed after a short
    // write too. The answer of fclose counts as well, because buffered bytes may reach the file
    // only then.
    require(out != nullptr && std::fclose(out) == 0 && written, "prepare: write");
}
void prepareQx5RawMostlyDead(const fs::path& d) {
    prepareQx5MostlyDead(d, false);
}
void prepareQx5LosslessMostlyDead(const fs::path& d) {
    prepareQx5MostlyDead(d, true);
}
void prepareTiffPlain(const fs::path& d) {
    makeFolders(d);
    TovTest::writeTiff(file(d, "a/in.tif"), plainSpec());
}
void prepareTiffPrivate(const fs::path& d) {
    makeFolders(d);
    TovTest::writeExampleTiff(file(d, "a/in.tif"), example(false));
}
void prepareEmpty(const fs::path& d) {
    makeFolders(d);
}
void prepareQx5Over(const fs::path& d) {
    prepareQx5Raw(d);
    TovTest::writeExampleQx5(file(d, "b/out.qx5"), otherExample());
}
void prepareTiffOver(const fs::path& d) {
    prepareTiffPlain(d);
    TovTest::writeTiff(file(d, "b/out.tif"), otherSpec());
}
void prepareSet(const fs::path& d) {
    makeFolders(d);
    writeSet(file(d, "a/s.json"), 2, 0);
}
// The set the operation replaces has the same frame names as the source.
void prepareSetOver(const fs::path& d) {
    prepareSet(d);
    // Base 7 against the source's 0: every sample differs by 7, so although the file names are
    // equal, a frame's pixels tell which set it came from.
    writeSet(file(d, "b/s.json"), 2, 7);
}

}  // namespace

// Gives the same table at every call, built once, so references and pointers to its rows stay
// valid. A row's run function may be null, as in the Python rows, and a caller has to test it
// before calling.
const std::vector<Operation>& operations() {
    using D = const fs::path&;
    using R = Recorder&;
    static const std::vector<Operation> table = {
        {"c.read.qx5raw", "read", prepareQx5Raw, [](D d, R o) { readThroughC(at(d, "a/in.qx5"), o); }, {}},
        {"c.read.qx5lossless",
         "read",
         prepareQx5Lossless,
         [](D d, R o) { readThroughC(at(d, "a/in.qx5"), o); },
         {}},
        {"c.read.tiffplain",
         "read",
         prepareTiffPlain,
         [](D d, R o) { readThroughC(at(d, "a/in.tif"), o); },
         {}},
        {"c.read.tiffprivate",
         "read",
         prepareTiffPrivate,
         [](D d, R o) { readThroughC(at(d, "a/in.tif"), o); },
         {}},
        {"qx5.write.raw", "qx5", prepareEmpty, [](D d, R o) { writeQx5(d, false, o); }, {}},
        {"qx5.write.lossless", "qx5", prepareEmpty, [](D d, R o) { writeQx5(d, true, o); }, {}},
        {"qx5.write.mapped", "qx5", prepareEmpty, [](D d, R o) { writeMapped(d, o); }, {}},
        {"qx5.update.frame.raw",
         "qx5",
         prepareQx5Raw,
         [](D d, R o) { updateFrame(d, false, o); },
         {"a/in.qx5"}},
        {"qx5.update.frame.lossless",
         "qx5",
         prepareQx5Lossless,
         [](D d, R o) { updateFrame(d, true, o); },
         {"a/in.qx5"}},
        {"qx5.update.chunk", "qx5", prepareQx5Raw, [](D d, R o) { updateChunk(d, o); }, {"a/in.qx5"}},
        {"qx5.update.frame.raw.compacting",
         "qx5",
         prepareQx5RawMostlyDead,
         [](D d, R o) { updateFrame(d, false, o); },
         {"a/in.qx5"}},
        {"qx5.update.frame.lossless.compacting",
         "qx5",
         prepareQx5LosslessMostlyDead,
         [](D d, R o) { updateFrame(d, true, o); },
         {"a/in.qx5"}},
        {"qx5.update.chunk.compacting",
         "qx5",
         prepareQx5RawMostlyDead,
         [](D d, R o) { updateChunk(d, o); },
         {"a/in.qx5"}},
        {"qx5.update.chunk.lossless",
         "qx5",
         prepareQx5Lossless,
         [](D d, R o) { updateChunk(d, o); },
         {"a/in.qx5"}},
        {"qx5.update.metadata.raw",
         "qx5",
         prepareQx5Raw,
         [](D d, R o) { updateMetadata(d, false, o); },
         {"a/in.qx5"}},
        {"qx5.update.metadata.lossless",
         "qx5",
         prepareQx5Lossless,
         [](D d, R o) { updateMetadata(d, true, o); },
         {"a/in.qx5"}},
        {"tiff.write", "tiff", prepareEmpty, [](D d, R o) { writeTiffFrames(d, o); }, {}},
        {"set.write",
         "set",
         prepareEmpty,
         [](D d, R o) {
             // writeSet() records nothing itself, so the "ok" is put here, after it has returned
             // and the set is closed.
             writeSet(at(d, "b/new.json"), 2, 3);
             o.put("result", -1, "ok");
         },
         {},
         // The writer's journal stays when its removal fails.
         true},
        {"set.rewrite.write",
         "set",
         prepareSet,
         [](D d, R o) { rewriteSet(d, IoDevice::Write, o); },
         {"a/s.json"}},
        {"set.rewrite.writeupdate",
         "set",
         prepareSet,
         [](D d, R o) { rewriteSet(d, IoDevice::WriteUpdate, o); },
         {"a/s.json"}},
        {"set.rewrite.update",
         "set",
         prepareSet,
         [](D d, R o) { rewriteSet(d, IoDevice::Update, o); },
         // A close that failed is tried again by the destructor, which may
         // finish the rewrite; the set's reading judges the frames together.
         {"a/s.json", "a/seq002_c1.tif", "a/seq002_c2.tif"},
         // The frames waited under fresh names, removed past the commit point.
         true},
        {"set.rewrite.readupdate",
         "set",
         prepareSet,
         [](D d, R o) { rewriteSet(d, IoDevice::ReadUpdate, o); },
         // A close that failed is tried again by the destructor, which may
         // finish the rewrite; the set's reading judges the frames together.
         {"a/s.json", "a/seq002_c1.tif", "a/seq002_c2.tif"},
         // The frames waited under fresh names, removed past the commit point.
         true},
        {"set.read", "set", prepareSet, [](D d, R o) { readAll(at(d, "a/s.json"), o); }, {}},
        {"set.copy.fresh",
         "set",
         prepareSet,
         [](D d, R o) { fileOperation(d, FileOp::Copy, "a/s.json", "b/s.json", o); },
         {},
         // The copy's journal stays when its removal fails.
         true},
        {"set.copy.over",
         "set",
         prepareSetOver,
         [](D d, R o) { fileOperation(d, FileOp::CopyOver, "a/s.json", "b/s.json", o); },
         {},
         // The set-aside frame files are removed past the commit point.
         true},
        {"set.move.fresh",
         "set",
         prepareSet,
         [](D d, R o) { fileOperation(d, FileOp::Move, "a/s.json", "b/s.json", o); },
         {},
         // The source's files set aside are removed past the commit point.
         true},
        {"set.move.over",
         "set",
         prepareSetOver,
         [](D d, R o) { fileOperation(d, FileOp::Move, "a/s.json", "b/s.json", o); },
         {},
         // The set-aside frame files are removed past the commit point.
         true},
        {"set.delete",
         "set",
         prepareSet,
         [](D d, R o) { fileOperation(d, FileOp::Delete, "a/s.json", nullptr, o); },
         {},
         // The set-aside frame files are removed past the commit point.
         true},
        {"facade.copy.qx5.fresh",
         "facade",
         prepareQx5Raw,
         [](D d, R o) { fileOperation(d, FileOp::Copy, "a/in.qx5", "b/out.qx5", o); },
         {}},
        {"facade.copy.qx5.over",
         "facade",
         prepareQx5Over,
         [](D d, R o) { fileOperation(d, FileOp::CopyOver, "a/in.qx5", "b/out.qx5", o); },
         {}},
        {"facade.move.qx5.fresh",
         "facade",
         prepareQx5Raw,
         [](D d, R o) { fileOperation(d, FileOp::Move, "a/in.qx5", "b/out.qx5", o); },
         {}},
        {"facade.move.qx5.over",
         "facade",
         prepareQx5Over,
         [](D d, R o) { fileOperation(d, FileOp::Move, "a/in.qx5", "b/out.qx5", o); },
         {}},
        {"facade.copy.tiff.fresh",
         "facade",
         prepareTiffPlain,
         [](D d, R o) { fileOperation(d, FileOp::Copy, "a/in.tif", "b/out.tif", o); },
         {}},
        {"facade.copy.tiff.over",
         "facade",
         prepareTiffOver,
         [](D d, R o) { fileOperation(d, FileOp::CopyOver, "a/in.tif", "b/out.tif", o); },
         {}},
        {"facade.move.tiff.fresh",
         "facade",
         prepareTiffPlain,
         [](D d, R o) { fileOperation(d, FileOp::Move, "a/in.tif", "b/out.tif", o); },
         {}},
        {"facade.move.tiff.over",
         "facade",
         prepareTiffOver,
         [](D d, R o) { fileOperation(d, FileOp::Move, "a/in.tif", "b/out.tif", o); },
         {}},
        // Fixtures of the Python driver, whose operations are its own.
        {"py.qx5raw", "python", prepareQx5Raw, nullptr, {}},
        {"py.qx5lossless", "python", prepareQx5Lossless, nullptr, {}},
    };
    inputs();  // made now, before any run is armed
    return table;
}

const Operation* findOperation(const std::string& name) {
    // Only the full name matches, and an unknown one gives null. The pointer leads into the static
    // table and must not be freed.
    for (const Operation& op : operations())
        if (name == op.name) return &op;
    return nullptr;
}

// ---- read-back ----

bool readsThroughLibrary(const fs::path& file) {
    // The comparison is case-sensitive, so ".TIF" is not taken. A file named just ".json" is not
    // taken either: std::filesystem sees a leading dot as part of the name and reports no
    // extension.
    const std::string ext = file.extension().string();
    return ext == ".qx5" || ext == ".tif" || ext == ".tiff" || ext == ".json";
}

namespace {

// Puts each failure under the key of the call that failed and goes on with the next, so one bad
// frame does not hide the others. Only a failure to create or open the device ends it early,
// leaving a single "open" entry.
void readAll(const std::string& path, Recorder& out) {
    std::unique_ptr<IoImageFileDevice> device;
    try {
        device = IoImageFile::createIoImageFileDevice(path);
    } catch (...) {
        out.putCurrentError("open", -1);
        return;
    }
    if (!device) {
        out.put("open", -1, "ERR no device");
        return;
    }
    int error = 0;
    try {
        if (!device->open(IoDevice::Read, IoImageFileDevice::DefaultOptions, &error)) {
            out.put("open", -1, "ERR open answered false, code " + std::to_string(error));
            return;
        }
    } catch (...) {
        out.putCurrentError("open", -1);
        return;
    }
    out.put("open", -1, "ok");
    // Runs one call and records the hash of its text, or the exception in its place. The call is a
    // template parameter and not a std::function, so passing the lambda allocates nothing.
    const auto step = [&](const char* key, long index, auto call) {
        try {
            const std::string text = call();
            out.putHash(key, index, text.data(), text.size());
            return true;
        } catch (...) {
            out.putCurrentError(key, index);
            return false;
        }
    };
    // Stays 0 when the count cannot be read. The frame loops then do nothing, while the documents
    // are still read both times.
    unsigned count = 0;
    step("seqCount", -1, [&] {
        count = device->sequenceCount();
        return std::to_string(count);
    });
    const auto documents = [&](const char* attributes, const char* metadata, const char* experiment,
                               const char* textInfo, const char* loopIndexes) {
        step(attributes, -1, [&] { return device->attributes().dump(); });
        step(metadata, -1, [&] { return device->metadata().dump(); });
        step(experiment, -1, [&] { return device->experiment().dump(); });
        step(textInfo, -1, [&] { return device->textInfo().dump(); });
        step(loopIndexes, -1, [&] { return json(device->allLoopIndexes()).dump(); });
    };
    documents("attributes", "metadata", "experiment", "textInfo", "loopIndexes");
    // The cast gives null for every other kind of device, which has no chunks to ask for by name.
    if (auto* qx5 = dynamic_cast<Tov::Qx5FileDevice*>(device.get()))
        for (const char* chunk : {"CustomData|AcqTimesCache!", "CustomData|Extra!"})
            step(chunk, -1, [&] {
                const Tov::ByteBuffer data = qx5->chunkedData(chunk);
                return std::string(data.begin(), data.end());
            });
    // At most 64 frames are read, so a file that reports a huge count cannot keep the read-back
    // running. Frames past that show up only in "seqCount".
    for (unsigned seq = 0; seq < count && seq < 64; ++seq) {
        step("frameMetadata", seq, [&] { return withoutFileTime(device->frameMetadata(seq, "")).dump(); });
        step("frame", seq, [&] {
            auto frame = device->imageData(seq);
            if (!frame || !frame->open(IoImageDataDevice::Read)) throw Refused("frame open answered false");
            const long long line = frame->packedLineSize(4);
            // The size is computed in 64 bits before the cast. If the allocation fails, for
            // instance because of a damaged size, step() records that as this frame's error.
            std::string pixels(static_cast<std::size_t>(line * frame->height()), '\0');
            frame->packedImage(pixels.data(), line);
            frame->close();
            return pixels;
        });
    }
    // The documents again: what a failed call half built must not be kept.
    documents("attributesAgain", "metadataAgain", "experimentAgain", "textInfoAgain", "loopIndexesAgain");
    for (unsigned seq = 0; seq < count && seq < 64; ++seq)
        step("frameMetadataAgain", seq,
             [&] { return withoutFileTime(device->frameMetadata(seq, "")).dump(); });
    // A close that succeeds leaves no entry, so a "close" key in the answer always means a
    // failure.
    try {
        device->close();
    } catch (...) {
        out.putCurrentError("close", -1);
    }
}

}  // namespace

// Has no Recorder: a refused step throws Refused to the caller, and returning means the update
// went through.
void updateQx5Again(const fs::path& file, bool lossless) {
    Tov::Qx5FileDevice device(file.string());
    require(device.open(IoDevice::ReadUpdate, IoImageFileDevice::DefaultOptions, nullptr), "open");
    // Puts the first example frame into frame 1, where updateFrame() puts the last one.
    require(device.setImageData(inputs().frames[lossless].front(), 1), "setImageData");
    device.close();
}

// Changes nothing between open and close, so it tests only whether the file can still be opened
// for updating and closed again. A failure reaches the caller as an exception.
void openQx5ForUpdate(const fs::path& file) {
    Tov::Qx5FileDevice device(file.string());
    require(device.open(IoDevice::ReadUpdate, IoImageFileDevice::DefaultOptions, nullptr), "open");
    device.close();
}

// A file that does not open or read comes back as "ERR" values in the answer, not as an exception,
// so the caller looks for them with isError().
Answer readBack(const fs::path& file) {
    Recorder out;
    readAll(file.string(), out);
    return out.answer();
}

}  // namespace FaultNet
