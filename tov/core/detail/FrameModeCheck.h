#pragma once
// The check of a frame's open mode before a transfer, written once: a frame
// class gives its kept texts once (its name and its words for "not open for
// reading" and "not open for writing", spelling included: callers match
// them), and every entry point names only itself. Internal to the library
// (not installed).

#include <stdexcept>
#include <string>

#include "tov/core/IoImageDataDevice.h"

namespace Tov {
namespace detail {

struct FrameModeTexts {
    const char* owner;        // "<owner>::<operation>: <refusal>"
    const char* notReadable;  // refusal without mode bit Read
    const char* notWritable;  // refusal without mode bit Write
};

// std::logic_error with the class's text unless the frame is open with `bit`
// (Read or Write).
inline void requireFrameMode(const IoImageDataDevice& frame, IoImageDataDevice::OpenMode bit,
                             const FrameModeTexts& texts, const char* operation) {
    if ((frame.openMode() & bit) != 0) return;
    throw std::logic_error(std::string(texts.owner) + "::" + operation + ": " +
                           (bit == IoImageDataDevice::Write ? texts.notWritable : texts.notReadable));
}

// The base class's transfers: texts kept exactly, "readible" included.
inline constexpr FrameModeTexts kBaseFrameTexts{"IoImageDataDevice", "not readible", "not writable"};

inline void requireReadable(const IoImageDataDevice& frame, const char* operation) {
    requireFrameMode(frame, IoImageDataDevice::Read, kBaseFrameTexts, operation);
}
inline void requireWritable(const IoImageDataDevice& frame, const char* operation) {
    requireFrameMode(frame, IoImageDataDevice::Write, kBaseFrameTexts, operation);
}

}  // namespace detail
}  // namespace Tov
