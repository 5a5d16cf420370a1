// A failed allocation under a legacy operation: the Nth allocation of each operation is made to
// fail, for every N, and the operation must neither crash nor give another answer unless the
// failure is reported: a result code, std::bad_alloc passing through, or the library's count of
// the allocation failures it met (which the metadata layer turns into std::bad_alloc).
//
// The failing allocator replaces malloc in the test program, which the sanitizers' own
// allocators forbid: these sweeps run in the plain builds and skip under the sanitizers.
#include <cstdint>
#include <functional>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "legacy/test_lite_variant_support.h"
#include "support/FailingAllocator.h"
#include "tov/legacy/CZxByteArray.h"
#include "tov/legacy/CZxLiteVariantR.h"
#include "tov/legacy/CZxLiteVariantW.h"
#include "tov/legacy/CZxSerializerXMLString.h"
#include "tov/legacy/CZxString.h"
#include "tov/legacy/CZxVariant.h"
#include "tov/legacy/detail/AllocationFailures.h"

using namespace TovLegacy;
using TovTest::FailingAllocator;

namespace {

// Writes two digits per byte, so 0x1f becomes 1f. Binary buffers can then be part of a printable
// answer, and a single changed byte makes the answer differ.
std::string hexOf(const LiteVariantTest::Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// A record of three levels with every kind of value, and names long enough to need blocks.
LiteVariantTest::Bytes writeRecord(int mode, std::string& codes) {
    // The return code of every call goes into codes, so a step that reports a failure changes the
    // answer even if the bytes happen to come out the same.
    CZxLiteVariantW w;
    auto code = [&codes](int rc) { codes += std::to_string(rc) + ","; };
    code(w.LevelBegin(L"SZxPictureMetadata"));
    code(w.Set(0.108, L"dCalibration"));
    code(w.Set(L"Plan Apo 60x Oil immersion objective", L"wsObjectiveName"));
    const unsigned char raw[40] = {1, 2, 3, 4, 5};
    code(w.Set(raw, 40ull, L"pData"));
    for (int plane = 0; plane < 3; ++plane) {
        code(w.LevelBegin((L"sPlane" + std::to_wstring(plane)).c_str()));
        code(w.Set(plane, L"uiSampleIndex"));
        code(w.Set(L"channel description of some length", L"sDescription"));
        // With the two items above, each plane holds 42 items, which gives the sweep failures to
        // place deep inside a nested level and not just at the start of the record.
        for (int k = 0; k < 40; ++k) code(w.Set(k * 0.5, (L"dValue" + std::to_wstring(k)).c_str()));
        code(w.LevelEnd());
    }
    code(w.LevelEnd());
    CZxLiteVariantR r;
    // Finalize passes the result to r, and the bytes are read from there. Whether it returned 0 is
    // noted as text next to the codes.
    codes += w.Finalize(r, mode) == 0 ? "none" : "handed";
    return LiteVariantTest::bytesOf(r);
}

// Reads every item of a buffer back, names and values, as text.
std::string readRecord(const LiteVariantTest::Bytes& bytes) {
    CZxLiteVariantR r;
    LiteVariantTest::load(r, bytes);
    std::string text;
    // A std::function, because the lambda has to call itself by name for nested levels.
    std::function<void(int)> walk = [&](int depth) {
        for (;;) {
            text += r.GetCurrentName().GetUtf8() + "=" + std::to_string(r.GetCurrentType());
            // The branches follow the item's type number: 11 is a level, 8 a string, 9 a byte
            // array, and the rest is read as a number.
            if (r.GetCurrentType() == 11) {
                unsigned count = 0;
                text += "{" + std::to_string(r.CurrentLevelBegin(&count));
                r.FirstValue();
                // The walk reads an item before it asks for the next one, so it must not enter a
                // level with no items. LevelEnd is still needed then, to match CurrentLevelBegin.
                if (count) walk(depth + 1);
                r.LevelEnd();
                text += "}";
            } else if (r.GetCurrentType() == 8) {
                CZxStringW value;
                text += r.GetCurrentValueCZxStringW(value, L"").GetUtf8();
            } else if (r.GetCurrentType() == 9) {
                CZxByteArray value;
                text += std::to_string(r.GetCurrentValue(value)) + ":" + std::to_string(value.GetSize());
            } else {
                text += std::to_string(r.GetCurrentValue(0.0));
            }
            text += ";";
            // A result other than 0 ends this level; the caller then closes it with LevelEnd and
            // goes on with the next item of the parent.
            if (r.NextValue() != 0) return;
        }
    };
    walk(0);
    return text;
}

// run is a plain function pointer, so the operations cannot capture anything. Each must give the
// same text on every undisturbed run, because that text is what a disturbed run is compared with.
struct Operation {
    const char* name;
    std::string (*run)();
};

const Operation kOperations[] = {
    {"strings",
     [] {
         // The literal is split because a hex escape takes in every hex digit that follows:
         // without the break, \xbc would go on into the b and e of "ber".
         CZxStringW text(
             "Zeitraffer \xc3\xbc"
             "ber 24 Stunden",
             0);
         for (int i = 0; i < 6; ++i) text += L" und noch ein St\u00fcck";
         CZxStringW copy = text;
         // Appends to the copy alone. Both strings are part of the answer, so a change that leaked
         // into the original would show.
         copy.AppendFormat(L" %d frames at %.3f ms", 1200, 16.667);
         CZxStringA narrow("narrow", 0);
         narrow.Format("%s-%d-%s", "abc", 42, "a long enough tail to need a block");
         return text.GetUtf8() + "|" + copy.GetUtf8() + "|" + narrow.GetString();
     }},
    {"byteArray",
     [] {
         const unsigned char bytes[300] = {7, 8, 9};
         CZxByteArray a;
         std::string codes = std::to_string(a.SetData(bytes, 100, 0, 0));
         codes += std::to_string(a.SetData(bytes, 300, CZxByteArray::eZxByteArrayModeOpAppend,
                                           CZxByteArray::eZxByteArrayModeAllocIncrement));
         const CZxByteArray copy(a);
         return codes + ":" + std::to_string(a.GetSize()) + ":" + std::to_string(copy.GetSize()) + ":" +
                std::to_string(copy == a);
     }},
    {"writeLiteVariant",
     [] {
         std::string codes;
         const std::string bytes = hexOf(writeRecord(0, codes));
         return codes + ":" + bytes;
     }},
    {"writeCompressedLiteVariant",
     [] {
         std::string codes;
         const std::string bytes = hexOf(writeRecord(1, codes));
         return codes + ":" + bytes;
     }},
    {"readCompressedLiteVariant",
     [] {
         // Built on the first call, which is the counting run where nothing fails, so the
         // disturbed runs read an intact input. The requests made for building it are included in
         // the count.
         static const LiteVariantTest::Bytes bytes = [] {
             std::string codes;
             return writeRecord(1, codes);
         }();
         return readRecord(bytes);
     }},
    {"liteVariantXml",
     [] {
         static const LiteVariantTest::Bytes bytes = [] {
             std::string codes;
             return writeRecord(0, codes);
         }();
         CZxLiteVariantR r;
         LiteVariantTest::load(r, bytes);
         CZxStringW xml;
         std::string text = std::to_string(r.LiteVariantToXML(xml));
         CZxLiteVariantR back;
         text += std::to_string(back.LiteVariantFromXML(xml));
         // Holds both result codes, the XML and the bytes read back from it, so a loss in either
         // direction changes the answer.
         return text + ":" + xml.GetUtf8() + ":" + hexOf(LiteVariantTest::bytesOf(back));
     }},
    {"variantXml",
     [] {
         CZxVariant record;
         record.SetName(CZxStringW(L"Acquisition", 0));
         for (int i = 0; i < 12; ++i) {
             CZxVariant member;
             member.SetOrAppend(CZxStringW(L"uiIndex", 0),
                                CZxVariant(static_cast<unsigned>(i), CZxStringW()));
             member.SetOrAppend(CZxStringW(L"wsText", 0),
                                CZxVariant(CZxStringW(L"a text of the member", 0), CZxStringW()));
             record.SetOrAppend(CZxStringW(("sMember" + std::to_string(i)).c_str(), 0), member);
         }
         CZxStringA text;
         // The serializer gets the address of text through the parameter stringUTF8, for Save as
         // the target and for Load as the source. text must therefore outlive both calls.
         void* target = &text;
         CZxVariant parameters;
         parameters.Append(CZxVariant(target, CZxStringW(L"stringUTF8", 0)));
         CZxSerializerXMLString serializer;
         std::string answer = std::to_string(serializer.Save(parameters, record));
         CZxVariant loaded;
         loaded.EnableTypeChange(true);
         answer += std::to_string(serializer.Load(loaded, parameters));
         return answer + ":" + text.GetString() + ":" + std::to_string(loaded.GetCount()) + ":" +
                loaded.GetName().GetUtf8();
     }},
};

class LegacyAllocationFailures : public ::testing::TestWithParam<Operation> {};

// Runs the operation once undisturbed for the expected answer and the number of requests, then
// once per sweep point in child processes, so a crash costs one child and not the test program.
TEST_P(LegacyAllocationFailures, CrashNeverAndAnswerRightOrReportTheFailure) {
    if (!FailingAllocator::seesCAllocations()) {
        GTEST_SKIP() << "the failing allocator needs the plain allocator";
    }
    const Operation op = GetParam();
    // Capturing has to be ended by GetCapturedStdout, which is called after the runs and before
    // the first assertion that could leave the test.
    testing::internal::CaptureStdout();  // the library's "Error: ..." texts
    std::string expected;
    const std::uint64_t count = TovTest::countAllocations([&] { expected = op.run(); });
    const std::vector<std::uint64_t> points = TovTest::sweepPoints(count);
    const std::vector<TovTest::IsolatedRun> runs = TovTest::runIsolated(points, [&](std::uint64_t n) {
        // The library's count is cumulative and a child runs several points in turn, so only a
        // change during this run counts as a report.
        const std::uint64_t before = detail::allocationFailures();
        std::string answer;
        try {
            TovTest::runFailingAt(n, [&] { answer = op.run(); });
        } catch (const std::bad_alloc&) {
            // An exception that reaches the caller is a report too; the empty text means nothing
            // was wrong.
            return std::string();
        }
        if (answer == expected || detail::allocationFailures() != before) return std::string();
        // Cut to 160 characters, since an answer can hold a whole record in hex.
        return "another answer, and no failure reported: " + answer.substr(0, 160);
    });
    testing::internal::GetCapturedStdout();
    // Without a single request counted there would be no points to sweep, and the test would pass
    // without having tried anything.
    ASSERT_GT(count, 0u);
    int failures = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].kind == TovTest::IsolatedRun::Passed) continue;
        ADD_FAILURE() << "allocation " << points[i] << " of " << count << ": " << runs[i].text;
        if (++failures == 5) return;  // the first few say enough
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, LegacyAllocationFailures, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<Operation>& info) {
                             return std::string(info.param.name);
                         });

// The writer reports a buffer, child table or level stack that cannot grow as a failed growth.
TEST(LegacyAllocationFailures, TheWriterReportsAFailedGrowthAsMinusThree) {
    // Each step is the first call on a fresh writer, built before the allocator is armed, so
    // request 1 belongs to the step itself.
    if (!FailingAllocator::seesCAllocations()) {
        GTEST_SKIP() << "the failing allocator needs the plain allocator";
    }
    const std::function<int(CZxLiteVariantW&)> steps[] = {
        [](CZxLiteVariantW& w) { return w.Set(5, L"x"); },
        [](CZxLiteVariantW& w) { return w.LevelBegin(L"L"); },
        [](CZxLiteVariantW& w) { return w.Reserve(100); },
    };
    for (const auto& step : steps) {
        CZxLiteVariantW w;
        int rc = 0;
        // Insists that the failure was reached; otherwise the code checked next would say nothing
        // about a failed growth.
        ASSERT_TRUE(TovTest::runFailingAt(1, [&] { rc = step(w); }));
        EXPECT_EQ(rc, -3);
        // Repeats the step on the same writer with the allocator disarmed: a failed growth must
        // leave the writer usable.
        EXPECT_EQ(step(w), 0);  // nothing was left half-written
    }
}

}  // namespace
