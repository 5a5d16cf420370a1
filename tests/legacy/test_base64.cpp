/*
 * Runs raw bytes and Base64 text through the coder in both directions and compares the results
 * with known values. The helpers encode and decode build a fresh coder per call, while other tests
 * keep one coder to show what it holds after a call and that it can be used again. Results come
 * back as a pointer with a length, so zero bytes survive the comparison. The last test decodes on
 * eight threads at once.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tov/legacy/Base64Coder.h"

namespace {

using TovLegacy::Base64Coder;

std::string encode(const std::string& bytes) {
    Base64Coder coder;
    coder.Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    unsigned int length = 0;
    const char* text = coder.EncodedBuffer(&length);
    // A null buffer becomes an empty string, because std::string must not be built from a null
    // pointer.
    return text ? std::string(text, length) : std::string();
}

std::string decode(const std::string& text) {
    Base64Coder coder;
    coder.DecodeA(reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<unsigned int>(text.size()));
    size_t count = 0;
    const unsigned char* bytes = coder.DecodedBuffer(&count);
    return count ? std::string(reinterpret_cast<const char*>(bytes), count) : std::string();
}

TEST(Base64, EncodeTable) {
    struct Row {
        std::string bytes, text;
    };
    const Row rows[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xFF\xFE", 3), "AP/+"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(encode(row.bytes), row.text) << row.text;
        EXPECT_EQ(decode(row.text), row.bytes) << row.text;
    }
}

TEST(Base64, LongTextHasNoLineBreaksAndEndsInZero) {
    std::string bytes;
    for (int i = 0; i < 10000; ++i) bytes += static_cast<char>(i * 7);
    Base64Coder coder;
    coder.Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    unsigned int length = 0;
    const char* text = coder.EncodedBuffer(&length);
    // 10000 bytes make 3333 full groups of three and one byte over, so 3334 groups of 4
    // characters: 13336.
    EXPECT_EQ(length, 13336u);
    EXPECT_EQ(std::strlen(text), length);
    EXPECT_EQ(std::string(text, length).find_first_of("\r\n"), std::string::npos);
    size_t count = 0;
    // Encode also keeps its source bytes, and DecodedBuffer hands them back although nothing was
    // decoded.
    const unsigned char* copy = coder.DecodedBuffer(&count);
    ASSERT_EQ(count, bytes.size());
    EXPECT_EQ(std::memcmp(copy, bytes.data(), count), 0);
    EXPECT_EQ(decode(text), bytes);
}

TEST(Base64, LenientDecoding) {
    struct Row {
        const char* name;
        std::string text;
        std::string bytes;
    };
    const Row rows[] = {
        {"whitespace dropped", "Zm9v\nYm\r\tFy ", "foobar"},
        {"control 7 to 13 dropped",
         "Zm\x07\x0B\x0C"
         "9v",
         "foo"},
        {"high bit ignored", "\xDAm9v", "foo"},
        {"two characters, no padding", "Zm", "f"},
        {"three characters", "Zm8", "fo"},
        {"six characters", "Zm9vYm", "foob"},
        {"one character carries nothing", "Zm9vY", "foo"},
        {"empty", "", ""},
        // A "=" group inside the text shortens the result once, at the end.
        {"padding inside", "Zg==Zm9v", std::string("f\0\0f", 4)},
        {"foreign character", "Z*==", "g"},
    };
    // In the "padding inside" row the two groups give f, 0, 0, f, o, o, and the two "=" take two
    // bytes off the end, leaving f, 0, 0, f. In the last row Z (25) gives 0x64 and the foreign
    // character supplies the low bits 11, which makes 0x67, the letter g.
    for (const auto& row : rows) EXPECT_EQ(decode(row.text), row.bytes) << row.name;
}

TEST(Base64, WideAndStringInputs) {
    Base64Coder coder;
    const wchar_t wide[] = {wchar_t(0x100 + 'Z'), L'm', L'9', L'v', 0};  // only the low 8 bits count
    coder.DecodeW(wide);
    size_t count = 0;
    const unsigned char* bytes = coder.DecodedBuffer(&count);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), count), "foo");
    coder.DecodeA(TovLegacy::CZxStringA("Zm9vYmFy", 0));  // the same coder again
    bytes = coder.DecodedBuffer(&count);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), count), "foobar");
    // The count pointer is optional, and asking again returns the same buffer.
    EXPECT_EQ(coder.DecodedBuffer(nullptr), bytes);
}

TEST(Base64, DecodingFromManyThreadsAtOnce) {
    // The decode table is fixed at compile time: first decodings may race freely.
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Each thread writes only its own element of wrong, so the counters need no lock.
            for (int i = 0; i < 200; ++i)
                if (decode("Zm9vYmFy") != "foobar") ++wrong[t];
        });
    // The joins come before the check, since the counters may be read only once their threads have
    // finished.
    for (auto& thread : threads) thread.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
