// The file-name rule every image-file device applies, and the walk over format
// rows by which the C interface and the facade pick and make a device.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tov/core/detail/ImageFileFormat.h"

namespace {

using Tov::detail::hasExtension;

constexpr std::string_view kTiff[] = {".tiff", ".tif", ".stk"};

std::wstring widened(std::string_view ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

TEST(FileExtension, LastExtensionAsciiLowerCased) {
    const struct {
        const char* name;
        bool accepted;
    } cases[] = {
        {"a.tif", true},           {"STACK.TIFF", true}, {"mixed.StK", true},    {"two.dots.tif", true},
        {"/data.old/x.Tif", true}, {".tif", true},       {"a.tif.bak", false},   {"a.ti", false},
        {"a.tiffs", false},        {"a.", false},        {"/data.tif/x", false}, {"a.tif ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hasExtension(std::string_view(c.name), kTiff), c.accepted);
        EXPECT_EQ(hasExtension(std::wstring_view(widened(c.name)), kTiff), c.accepted);
    }
}

// Only ASCII letters fold: a dotted capital I (U+0130, which some locales
// lower to "i") or a character past 8 bits whose low byte is an ASCII letter
// is no letter of the extension.
TEST(FileExtension, NonAsciiCharactersNeverMatch) {
    EXPECT_FALSE(hasExtension(std::wstring_view(L"w.t\u0130f"), kTiff));
    EXPECT_FALSE(hasExtension(std::wstring_view(L"w.t\u0149f"), kTiff));      // low byte 'I'
    EXPECT_FALSE(hasExtension(std::wstring_view(L"w.\U00010074if"), kTiff));  // low 16 bits 't'
    EXPECT_FALSE(hasExtension(std::string_view("w.t\xC4\xB0"
                                               "f"),
                              kTiff));
}

TEST(FileExtension, NameWithoutDotThrowsOutOfRange) {
    EXPECT_THROW(hasExtension(std::string_view("noext"), kTiff), std::out_of_range);
    EXPECT_THROW(hasExtension(std::wstring_view(L"noext"), kTiff), std::out_of_range);
    EXPECT_THROW(hasExtension(std::string_view(""), kTiff), std::out_of_range);
}

// A device stand-in that accepts names ending in its tag, throws for a name
// without a "-" (as the real tests do for one without a dot), and remembers
// the name it was made with.
template <char Tag>
struct Device : Tov::IoImageFileDevice {
    template <class Name>
    static bool accepts(const Name& name) {
        if (name.find('-') == Name::npos) throw std::out_of_range("no dash");
        return name.back() == static_cast<typename Name::value_type>(Tag);
    }
    static bool isAcceptableFilename(const std::string& name) { return accepts(name); }
    static bool isAcceptableFilename(const std::wstring& name) { return accepts(name); }
    Device() = default;
    explicit Device(const std::string& name) : made(name) {}
    explicit Device(const std::wstring& name) : made(name.begin(), name.end()) {}

    bool open(Tov::IoDevice::OpenMode, OpenOptions, int*) override { return false; }
    void close() override {}
    Tov::IoDevice::OpenMode openMode() override { return Tov::IoDevice::NotOpen; }
    std::string filename() override { return made; }
    unsigned sequenceCount() override { return Tag; }
    bool sequenceIndex(const std::vector<unsigned>&, unsigned*) override { return false; }
    std::vector<unsigned> loopIndexes(unsigned) override { return {}; }
    std::vector<std::vector<unsigned>> allLoopIndexes() override { return {}; }
    nlohmann::json rawMetadata() override { return {}; }
    nlohmann::json attributes() override { return {}; }
    void setAttributes(const nlohmann::json&) override {}
    nlohmann::json metadata() override { return {}; }
    void setMetadata(const nlohmann::json&) override {}
    nlohmann::json frameMetadata(unsigned, const std::string&) override { return {}; }
    void setFrameMetadata(unsigned, const nlohmann::json&) override {}
    nlohmann::json experiment() override { return {}; }
    void setExperiment(const nlohmann::json&) override {}
    nlohmann::json textInfo() override { return {}; }
    void setTextInfo(const nlohmann::json&) override {}
    std::unique_ptr<Tov::IoImageDataDevice> imageData(unsigned) override { return nullptr; }
    nlohmann::json customMetadata(const std::string&) override { return {}; }
    nlohmann::json customMetadata(const std::string&, unsigned) override { return {}; }

    std::string made;
};

// "a" names are taken by the first row and "b" ones by the second; the third
// row would take "a" names too, but comes after the first.
constexpr Tov::detail::ImageFileFormat kRows[] = {
    Tov::detail::imageFileFormat<Device<'a'>>(),
    Tov::detail::imageFileFormat<Device<'b'>>(),
    Tov::detail::imageFileFormat<Device<'a'>>(),
};

template <class Name>
unsigned madeKind(const Name& name) {
    auto device = Tov::detail::makeDeviceFor(kRows, name);
    if (device == nullptr) return 0;
    EXPECT_EQ(device->filename(), "name-" + std::string(1, static_cast<char>(device->sequenceCount())));
    return device->sequenceCount();
}

TEST(ImageFileFormatRows, FirstRowThatAcceptsMakesTheDeviceOnTheName) {
    EXPECT_EQ(Tov::detail::formatFor(kRows, std::string("name-a")), &kRows[0]);
    EXPECT_EQ(madeKind(std::string("name-a")), 'a');
    EXPECT_EQ(madeKind(std::wstring(L"name-a")), 'a');
    EXPECT_EQ(madeKind(std::string("name-b")), 'b');
    EXPECT_EQ(madeKind(std::wstring(L"name-b")), 'b');
    EXPECT_EQ(madeKind(std::string("name-c")), 0u);
    EXPECT_EQ(kRows[1].makeUnbound()->filename(), "");
}

TEST(ImageFileFormatRows, BothNamesMustBeAcceptedByOneRow) {
    EXPECT_EQ(Tov::detail::formatFor(kRows, std::string("x-b"), std::string("y-b")), &kRows[1]);
    EXPECT_EQ(Tov::detail::formatFor(kRows, std::string("x-a"), std::string("y-a")), &kRows[0]);
    EXPECT_EQ(Tov::detail::formatFor(kRows, std::string("x-a"), std::string("y-b")), nullptr);
    EXPECT_EQ(Tov::detail::formatFor(kRows, std::string("x-c"), std::string("y-c")), nullptr);
}

// The destination is asked only of a row that took the source.
TEST(ImageFileFormatRows, SourceIsAskedFirst) {
    EXPECT_EQ(Tov::detail::formatFor(kRows, std::string("x-c"), std::string("nodash")), nullptr);
    EXPECT_THROW(Tov::detail::formatFor(kRows, std::string("x-a"), std::string("nodash")), std::out_of_range);
    EXPECT_THROW(Tov::detail::formatFor(kRows, std::string("nodash")), std::out_of_range);
}

}  // namespace
