#pragma once
// How a file name picks an image-file format. Every device tests a name the
// same way (hasExtension, with its own list of extensions), and the callers
// that choose a device by name (the C interface, the image-file facade) walk
// the one table of format rows (tov/facade/detail/ImageFileFormats.h), first
// match wins. The rows are made where the devices are known
// (imageFileFormat<Device>), so the core names no device.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tov/core/IoImageFileDevice.h"

namespace Tov::detail {

// True when the name's last extension (the text from its last "." to the end,
// the dot included), with ASCII letters lower-cased and nothing else folded,
// equals one of `extensions` (given lower-case). A name without any "." throws
// std::out_of_range, as the devices' acceptance tests always have.
bool hasExtension(std::string_view name, std::span<const std::string_view> extensions);
bool hasExtension(std::wstring_view name, std::span<const std::string_view> extensions);

// One image-file format: its device's acceptance test and constructors.
struct ImageFileFormat {
    bool (*acceptsWide)(const std::wstring&);
    bool (*acceptsUtf8)(const std::string&);
    std::unique_ptr<IoImageFileDevice> (*makeWide)(const std::wstring&);
    std::unique_ptr<IoImageFileDevice> (*makeUtf8)(const std::string&);
    // A device bound to no file, for the format's file operations.
    std::unique_ptr<IoImageFileDevice> (*makeUnbound)();
    // A set: its document names frame files of another format.
    bool isSet;

    bool accepts(const std::wstring& name) const { return acceptsWide(name); }
    bool accepts(const std::string& name) const { return acceptsUtf8(name); }
    std::unique_ptr<IoImageFileDevice> make(const std::wstring& name) const { return makeWide(name); }
    std::unique_ptr<IoImageFileDevice> make(const std::string& name) const { return makeUtf8(name); }
};

// The row of a device class with static isAcceptableFilename (wide and UTF-8)
// and constructors on a wide name, a UTF-8 name and none.
template <class Device>
constexpr ImageFileFormat imageFileFormat(bool isSet = false) {
    return {
        [](const std::wstring& name) { return Device::isAcceptableFilename(name); },
        [](const std::string& name) { return Device::isAcceptableFilename(name); },
        [](const std::wstring& name) -> std::unique_ptr<IoImageFileDevice> {
            return std::make_unique<Device>(name);
        },
        [](const std::string& name) -> std::unique_ptr<IoImageFileDevice> {
            return std::make_unique<Device>(name);
        },
        []() -> std::unique_ptr<IoImageFileDevice> { return std::make_unique<Device>(); },
        isSet,
    };
}

// The first row that accepts the name, or null. An acceptance test's
// exception passes through.
template <class Name>
const ImageFileFormat* formatFor(std::span<const ImageFileFormat> formats, const Name& name) {
    for (const ImageFileFormat& format : formats)
        if (format.accepts(name)) return &format;
    return nullptr;
}

// The device of the first row that accepts the name, constructed on it; null
// when no row does.
template <class Name>
std::unique_ptr<IoImageFileDevice> makeDeviceFor(std::span<const ImageFileFormat> formats, const Name& name) {
    const ImageFileFormat* format = formatFor(formats, name);
    return format ? format->make(name) : nullptr;
}

// The first row that accepts both names, or null; a row is asked about `to`
// only when it accepted `from`.
template <class Name>
const ImageFileFormat* formatFor(std::span<const ImageFileFormat> formats, const Name& from, const Name& to) {
    for (const ImageFileFormat& format : formats)
        if (format.accepts(from) && format.accepts(to)) return &format;
    return nullptr;
}

}  // namespace Tov::detail
