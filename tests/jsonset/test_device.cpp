// The JSON-set device over its document: open modes, access checks, caches,
// the loop-index table, frame entries and writing the document back.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Expect.h"
#include "jsonset/SetFixture.h"
#include "support/SpecialFiles.h"
#include "support/TempDir.h"
#include "tov/core/detail/Os.h"
#include "tov/jsonset/JsonFileDevice.h"

namespace {

// The files in folder but the journal a writer open on a set there keeps.
using nlohmann::json;
using Tov::IoDevice;
using Tov::IoImageFileDevice;
using Tov::JsonFileDevice;
using TovTest::expectThrowText;

constexpr auto kOptions = IoImageFileDevice::DefaultOptions;

bool openSet(JsonFileDevice& set, unsigned mode) {
    return set.open(static_cast<IoDevice::OpenMode>(mode), kOptions, nullptr);
}

TEST(JsonSetDevice, AcceptableFilenames) {
    EXPECT_TRUE(JsonFileDevice::isAcceptableFilename(std::string("set.JSON")));
    EXPECT_TRUE(JsonFileDevice::isAcceptableFilename(std::string("a.b.json")));
    EXPECT_TRUE(JsonFileDevice::isAcceptableFilename(std::wstring(L"set.Json")));
    EXPECT_FALSE(JsonFileDevice::isAcceptableFilename(std::string("set.json.bak")));
    EXPECT_THROW(JsonFileDevice::isAcceptableFilename(std::string("noext")), std::out_of_range);
    EXPECT_THROW(JsonFileDevice::isAcceptableFilename(std::wstring(L"noext")), std::out_of_range);
    expectThrowText<std::logic_error>([] { JsonFileDevice(4, "abcd"); },
                                      "JsonFileDevice::Impl::Impl construction from memory not supported");
}

// What each open mode does to an existing document and which access it gives.
TEST(JsonSetDevice, OpenModeTable) {
    struct Case {
        unsigned mode;
        bool reads;
        bool writes;
        bool keepsFile;  // the document's text is still there after open
    };
    const Case cases[] = {
        {0x001, true, false, true}, {0x002, false, true, false}, {0x100, true, true, true},
        {0x101, true, true, true},  {0x102, true, true, false},
    };
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    const json document = TovTest::setDocument(1, 1, {{"a.tif"}});
    for (const auto& c : cases) {
        TovTest::writeText(path, document.dump());
        JsonFileDevice set(path);
        ASSERT_TRUE(openSet(set, c.mode)) << c.mode;
        EXPECT_EQ(set.openMode(), c.mode);
        EXPECT_EQ(TovTest::readText(path).empty(), !c.keepsFile) << c.mode;
        if (c.reads) {
            if (c.keepsFile)
                EXPECT_EQ(set.contents(), document) << c.mode;
            else
                expectThrowText<std::runtime_error>([&] { set.attributes(); },
                                                    "JsonFileDevice: object attributes missing");
        } else {
            expectThrowText<std::logic_error>([&] { set.attributes(); },
                                              "JsonFileDevice: not open for reading");
        }
        if (c.writes)
            EXPECT_NO_THROW(set.setTextInfo(json::object())) << c.mode;
        else
            expectThrowText<std::logic_error>([&] { set.setTextInfo(json::object()); },
                                              "JsonFileDevice: not open for writing");
    }
    for (const unsigned mode : {0x000u, 0x004u, 0x104u, 0x003u}) {
        JsonFileDevice set(path);
        expectThrowText<std::logic_error>([&] { openSet(set, mode); },
                                          "JsonFileDevice: Unrecognized open mode");
    }
    JsonFileDevice missing(dir.file("missing.json"));
    EXPECT_FALSE(openSet(missing, 1));
    expectThrowText<std::logic_error>([&] { missing.attributes(); }, "JsonFileDevice: not open for reading");
    expectThrowText<std::logic_error>([&] { missing.imageData(0); }, "JsonFileDevice: not open");
}

// Regression: a document that links to a file of the system's own that
// reports no size (/proc/self/pagemap, whose reading never ends) hung the
// open. A document is read no further than its size: these are empty.
TEST(JsonSetDevice, DocumentThatReportsNoSizeIsRefusedAsEmpty) {
    for (const char* target : {"/proc/self/pagemap", "/proc/self/status"}) {
        SCOPED_TRACE(target);
        TovTest::TempDir dir;
        const std::string path = dir.file("set.json");
        std::filesystem::create_symlink(target, path);
        const int outcome = TovTest::inChild(
            [&] {
                JsonFileDevice set(path);
                try {
                    openSet(set, IoDevice::Read);
                } catch (const std::runtime_error& e) {
                    return std::string(e.what()) == "JsonFileDevice: document is empty: " + path ? 0 : 1;
                }
                return 2;
            },
            std::chrono::seconds(60));
        EXPECT_EQ(outcome, 0);
    }
}

// Regression: an empty document (what a writer killed after a truncating
// open leaves) opened, and the first query threw the JSON parser's "unexpected
// end of input"; a document that did not parse did the same.
TEST(JsonSetDevice, DocumentThatDoesNotParseRefusesTheOpen) {
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    const struct {
        const char* what;
        const char* text;
        std::string error;
    } documents[] = {
        {"empty", "", "JsonFileDevice: document is empty: " + path},
        {"cut short", R"({"attributes": {)", "JsonFileDevice: document is not JSON: " + path},
        {"not JSON", "II*", "JsonFileDevice: document is not JSON: " + path},
    };
    for (const auto& document : documents) {
        for (const unsigned mode : {0x1u, 0x100u, 0x101u}) {
            SCOPED_TRACE(std::string(document.what) + ", mode " + std::to_string(mode));
            TovTest::writeText(path, document.text);
            JsonFileDevice set(path);
            try {
                openSet(set, mode);
                ADD_FAILURE() << "opened";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()).substr(0, document.error.size()), document.error);
            }
            EXPECT_EQ(set.openMode(), IoDevice::NotOpen);
            EXPECT_EQ(TovTest::readText(path), document.text);
        }
    }
    // A missing document does not open, and no mode that reads one makes it.
    std::filesystem::remove(path);
    for (const unsigned mode : {0x1u, 0x100u, 0x101u}) {
        JsonFileDevice set(path);
        EXPECT_FALSE(openSet(set, mode)) << mode;
        EXPECT_FALSE(std::filesystem::exists(path)) << mode;
    }
    // The modes that start from an empty document do not read it.
    TovTest::writeText(path, "");
    JsonFileDevice truncate(path);
    ASSERT_TRUE(openSet(truncate, 0x102));
    expectThrowText<std::runtime_error>([&] { truncate.attributes(); },
                                        "JsonFileDevice: object attributes missing");
}

TEST(JsonSetDevice, LoopIndexTableFromTheExperiment) {
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    json document = {
        {"attributes", TovTest::setAttributes(6, 1)},
        {"experiment",
         json::parse(R"([{"type": "TimeLoop", "count": 2}, {"type": "ZStackLoop", "count": 3}])")}};
    TovTest::writeText(path, document.dump());
    {
        JsonFileDevice set(path);
        ASSERT_TRUE(openSet(set, 1));
        EXPECT_EQ(set.allLoopIndexes(),
                  (std::vector<std::vector<unsigned>>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));
        EXPECT_EQ(set.sequenceCount(), 6u);
        unsigned index = 99;
        EXPECT_TRUE(set.sequenceIndex({1, 1}, &index));
        EXPECT_EQ(index, 4u);
        index = 99;
        EXPECT_FALSE(set.sequenceIndex({1}, &index));
        EXPECT_FALSE(set.sequenceIndex({2, 0}, &index));
        EXPECT_EQ(index, 99u);
        EXPECT_EQ(set.loopIndexes(5), (std::vector<unsigned>{1, 2}));
        EXPECT_TRUE(set.loopIndexes(6).empty());
    }
    document["attributes"]["sequenceCount"] = 5;
    TovTest::writeText(path, document.dump());
    JsonFileDevice wrong(path);
    ASSERT_TRUE(openSet(wrong, 1));
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { wrong.sequenceCount(); }, [&] { wrong.allLoopIndexes(); }, [&] { wrong.loopIndexes(0); }})
        expectThrowText<std::runtime_error>(call,
                                            "JsonFileDevice: LoopIndex count differs from SequenceCount");
}

// Regression: negative loop counts multiplied to a negative "table size", and
// huge ones asked for billions of rows.
TEST(JsonSetDevice, LoopCountsThatCannotBeATableAreRefused) {
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    const std::pair<const char*, long long> cases[] = {
        {R"([{"type": "TimeLoop", "count": -2}, {"type": "ZStackLoop", "count": 3}])", -6},
        {R"([{"type": "TimeLoop", "count": 65536}, {"type": "ZStackLoop", "count": 65536}])", 1LL << 32},
    };
    for (const auto& [experiment, sequenceCount] : cases) {
        json attributes = TovTest::setAttributes(0, 1);
        attributes["sequenceCount"] = sequenceCount;
        TovTest::writeText(
            path, json({{"attributes", attributes}, {"experiment", json::parse(experiment)}}).dump());
        JsonFileDevice set(path);
        ASSERT_TRUE(openSet(set, 1));
        expectThrowText<std::runtime_error>([&] { set.sequenceCount(); },
                                            "JsonFileDevice: LoopIndex count differs from SequenceCount");
    }
}

TEST(JsonSetDevice, WithoutExperimentOneTimeLoop) {
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    TovTest::writeText(
        path, json({{"attributes", TovTest::setAttributes(4, 1)}, {"experiment", json::array()}}).dump());
    JsonFileDevice set(path);
    ASSERT_TRUE(openSet(set, 1));
    EXPECT_EQ(set.allLoopIndexes(), (std::vector<std::vector<unsigned>>{{0}, {1}, {2}, {3}}));
    EXPECT_EQ(set.experiment()[0]["parameters"]["durationMs"], 4000.0);
    EXPECT_EQ(set.textInfo(), json());
    EXPECT_EQ(set.rawMetadata(), json());
    EXPECT_EQ(set.customMetadata("x"), json());
}

// Regression: the experiment of a document without attributes failed with the
// attributes' error, although only default stage points depend on them.
TEST(JsonSetDevice, DocumentExperimentNeedsAttributesOnlyForDefaultStagePoints) {
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    TovTest::writeText(path, R"({"experiment": [{"type": "ZStackLoop", "count": 3}, {"type": "XYPosLoop",
                                 "count": 2, "parameters": {"points": []}}]})");
    JsonFileDevice set(path);
    ASSERT_TRUE(openSet(set, 1));
    EXPECT_EQ(set.experiment(),
              json::parse(R"([{"type": "ZStackLoop", "count": 3, "nestingLevel": 0, "parameters":
        {"bottomToTop": true, "deviceName": "ZDrive", "homeIndex": 1, "stepUm": 1.0}}, {"type": "XYPosLoop",
        "count": 2, "nestingLevel": 1, "parameters": {"points": []}}])"));
    expectThrowText<std::runtime_error>([&] { set.attributes(); },
                                        "JsonFileDevice: object attributes missing");

    TovTest::writeText(path, R"({"experiment": [{"type": "XYPosLoop", "count": 2}]})");
    JsonFileDevice points(path);
    ASSERT_TRUE(openSet(points, 1));
    expectThrowText<std::runtime_error>([&] { points.experiment(); },
                                        "JsonFileDevice: object attributes missing");
}

// Regression: a stage-point loop without parameters counting more steps than
// the set has frames made experiment() throw; it answers the repaired loop,
// with one default point per frame, and only the loop-index table, which the
// counts cannot fill, refuses the set.
TEST(JsonSetDevice, StagePointLoopLongerThanTheSequenceIsRepaired) {
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    TovTest::writeText(path, json({{"attributes", TovTest::setAttributes(2, 1)},
                                   {"experiment", {{{"type", "XYPosLoop"}, {"count", 5}}}}})
                                 .dump());
    JsonFileDevice set(path);
    ASSERT_TRUE(openSet(set, 1));
    EXPECT_EQ(set.experiment(), json::parse(R"([{"type": "XYPosLoop", "count": 5, "nestingLevel": 0,
        "parameters": {"isSettingZ": false, "points": [
            {"name": "#1", "hmxOffset": 0, "stagePositionUm": [0.0, 0.0, 0.0]},
            {"name": "#2", "hmxOffset": 0, "stagePositionUm": [10.0, 10.0, 0.0]}]}}])"));
    expectThrowText<std::runtime_error>([&] { set.sequenceCount(); },
                                        "JsonFileDevice: LoopIndex count differs from SequenceCount");
}

TEST(JsonSetDevice, SettersClearOnlyTheirOwnCache) {
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    TovTest::writeText(path, json({{"attributes", TovTest::setAttributes(2, 1)}}).dump());
    JsonFileDevice set(path);
    ASSERT_TRUE(openSet(set, 0x101));
    EXPECT_EQ(set.attributes()["sequenceCount"], 2);
    EXPECT_EQ(set.sequenceCount(), 2u);
    set.setAttributes(TovTest::setAttributes(3, 2));
    EXPECT_EQ(set.attributes()["sequenceCount"], 3);
    EXPECT_EQ(set.attributes()["widthBytes"], 16);
    // Derived caches keep what they were built from.
    EXPECT_EQ(set.sequenceCount(), 2u);
}

TEST(JsonSetDevice, FrameEntriesAndFrameMetadata) {
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    json document = TovTest::setDocument(6, 1, {{"a.tif"}, {"b.tif"}, {"c.tif"}, {"d.tif"}});
    document["experiment"] =
        json::parse(R"([{"type": "TimeLoop", "count": 6, "parameters": {"periodMs": 500.0}}])");
    document["metadata"] = {
        {"contents", {{"frameCount", 6}}},
        {"channels", json::parse(R"([{"time": {"a": 1}}, {"time": {"b": 2}}, {"x": 3}])")}};
    document["frames"][1]["metadata"] = {
        {"channels",
         json::parse(R"([{"time": {"t": 1}, "position": {"p": 1}}, {"position": {"p": 2}}, {}])")}};
    document["frames"][2]["metadata"] = {{"channels", json::parse(R"([{"time": {"t": 1}}, {}])")}};
    TovTest::writeText(path, document.dump());
    {
        JsonFileDevice set(path);
        ASSERT_TRUE(openSet(set, 1));
        // No "metadata" in the entry: the default time of its loop indexes in every channel.
        const json defaults = set.frameMetadata(3, "");
        for (const json& channel : defaults["channels"]) EXPECT_EQ(channel["time"]["relativeTimeMs"], 1500.0);
        const json merged = set.frameMetadata(1, "/ignored");
        EXPECT_EQ(merged["channels"][0]["time"], json({{"t", 1}}));
        EXPECT_EQ(merged["channels"][0]["position"], json({{"p", 1}}));
        EXPECT_EQ(merged["channels"][1]["time"], json({{"b", 2}}));
        EXPECT_EQ(merged["channels"][1]["position"], json({{"p", 2}}));
        // Two channels against three: nothing merged.
        EXPECT_EQ(set.frameMetadata(2, ""), document["metadata"]);
        EXPECT_EQ(set.frameRef(0), json({"a.tif"}));
        expectThrowText<std::runtime_error>([&] { set.frameMetadata(4, ""); },
                                            "JsonFileDevice: seqIndex out of range");
    }
    {
        JsonFileDevice set(path);
        ASSERT_TRUE(openSet(set, 0x101));
        set.frameMetadata(5, "");
        // Regression: the list grew to any index asked for.
        EXPECT_THROW(set.frameMetadata(4000000, ""), std::out_of_range);
        EXPECT_THROW(set.setFrameRef(6, json::array({"x.tif"})), std::out_of_range);
        set.close();
    }
    const json written = json::parse(TovTest::readText(path));
    EXPECT_EQ(written["frames"].size(), 6u);
    EXPECT_EQ(written["frames"][5], json::object());
}

// Regression: channel lists that are not arrays but have the same size were
// passed over silently; indexing them is the JSON library's type error.
TEST(JsonSetDevice, FrameChannelsOfTheWrongKindThrowTheLibraryError) {
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    json document = TovTest::setDocument(1, 1, {{"a.tif"}});
    document["metadata"] = {{"channels", {{"c", json::object()}}}};
    document["frames"][0]["metadata"] = {{"channels", {{"c", {{"time", 1}}}}}};
    TovTest::writeText(path, document.dump());
    {
        JsonFileDevice set(path);
        ASSERT_TRUE(openSet(set, 1));
        EXPECT_THROW(set.frameMetadata(0, ""), json::type_error);
    }
    // A null list counts as empty: nothing to merge.
    document["metadata"]["channels"] = nullptr;
    document["frames"][0]["metadata"]["channels"] = json::array();
    TovTest::writeText(path, document.dump());
    JsonFileDevice set(path);
    ASSERT_TRUE(openSet(set, 1));
    EXPECT_EQ(set.frameMetadata(0, ""), document["metadata"]);
}

TEST(JsonSetDevice, FlushRewritesOnlyAChangedDocument) {
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    const std::string original =
        R"({"attributes":{"componentCount":1, "bitsPerComponentInMemory": 8, "widthPx": 2},
        "other": [1, 2]})";
    TovTest::writeText(path, original);
    JsonFileDevice set(path);
    ASSERT_TRUE(openSet(set, 0x101));
    EXPECT_EQ(set.attributes()["widthBytes"], 2);
    set.flush();
    EXPECT_EQ(TovTest::readText(path), original);
    set.setTextInfo({{"author", "ä"}});
    set.flush();
    json expected = json::parse(original);
    expected["textInfo"] = {{"author", "ä"}};
    // Besides the record the library keeps of its write-backs.
    json written = json::parse(TovTest::readText(path));
    EXPECT_TRUE(written.contains(TovTest::kCommitRecord));
    written.erase(TovTest::kCommitRecord);
    EXPECT_EQ(written.dump(2), expected.dump(2));
    // The document is replaced, never left beside a temporary file (the
    // open writer's lock file is there until it closes).
    EXPECT_EQ(TovTest::entriesBesideJournal(dir.path()), 2);
    set.close();
    EXPECT_EQ(TovTest::entriesBesideJournal(dir.path()), 1);
}

// Regression: flush cut the document to length 0 before an unchecked write, so
// a failed write lost the whole document and still reported it written.
TEST(JsonSetDevice, FailedFlushKeepsTheOldDocumentAndTheChanges) {
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    const std::string original = json({{"attributes", TovTest::setAttributes(1, 1)}}).dump();
    TovTest::writeText(path, original);
    JsonFileDevice set(path);
    ASSERT_TRUE(openSet(set, 0x101));
    set.setTextInfo({{"description", std::string(4096, 'x')}});

    // A file-size limit stands in for a full file system (root ignores
    // read-only folders): writes past it fail with EFBIG.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(set.flush(), std::system_error);
    EXPECT_THROW(set.close(), std::system_error);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(TovTest::readText(path), original);
    // The document and the lock file of its writer, still open.
    EXPECT_EQ(TovTest::entriesBesideJournal(dir.path()), 2);
    // Still open and still changed: the next try writes it.
    EXPECT_EQ(set.openMode(), 0x101u);
    set.close();
    EXPECT_EQ(json::parse(TovTest::readText(path))["textInfo"]["description"].get<std::string>().size(),
              4096u);
}

TEST(JsonSetDevice, DestructorWritesBackAndSwallowsFailures) {
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    {
        JsonFileDevice set(path);
        ASSERT_TRUE(openSet(set, 2));
        set.setAttributes(TovTest::setAttributes(1, 1));
    }
    EXPECT_EQ(json::parse(TovTest::readText(path))["attributes"], TovTest::setAttributes(1, 1));
    // A write-back that fails (a file-size limit standing in for a full disk)
    // throws from flush, not from the destructor. Invalid UTF-8, which once
    // failed it the same way, is refused by its setter.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    {
        JsonFileDevice set(path);
        ASSERT_TRUE(openSet(set, 0x101));
        EXPECT_THROW(set.setTextInfo({{"author", std::string("\xff")}}), std::invalid_argument);
        set.setTextInfo({{"description", std::string(4096, 'x')}});
        rlimit small = old;
        small.rlim_cur = 1024;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        EXPECT_THROW(set.flush(), std::system_error);
    }
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(json::parse(TovTest::readText(path))["attributes"], TovTest::setAttributes(1, 1));
}

TEST(JsonSetDevice, AllFrameFilenamesAsStored) {
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    json document = TovTest::setDocument(3, 2, {{"a_c1.tif", "a_c2.tif"}, {"/abs/b.tif"}});
    document["frames"].push_back(json::object());
    document["frames"].push_back(7);
    TovTest::writeText(path, document.dump());
    JsonFileDevice set(path);
    ASSERT_TRUE(openSet(set, 1));
    EXPECT_EQ(set.allFrameFilenames(), (std::vector<std::string>{"a_c1.tif", "a_c2.tif", "/abs/b.tif"}));
}

}  // namespace

namespace {

// Regression: a document of nested brackets overflowed the stack when its
// values were copied.
TEST(JsonSetDevice, DeeplyNestedDocumentIsRefused) {
    TovTest::TempDir dir;
    const std::string path = dir.file("deep.json");
    const std::size_t depth = 100000;
    TovTest::writeText(path, R"({"attributes": {}, "rawMetadata": )" + std::string(depth, '[') +
                                 std::string(depth, ']') + "}");
    JsonFileDevice set(path);
    expectThrowText<std::runtime_error>([&] { openSet(set, 1); },
                                        "JsonFileDevice: document nested too deeply");
}

}  // namespace

// Regression: the temporary name of a write-back (the document's name plus a
// suffix) outgrew the file system's limit for a long document name, so a new
// set was left as a 0-byte document and an update was never written.
TEST(JsonSetDevice, EveryNameTheFileSystemTakesIsWrittenAndUpdated) {
    TovTest::TempDir dir;
    const long limit = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
    ASSERT_GT(limit, 10);
    const auto nameMax = static_cast<std::size_t>(limit);
    // "é" is two bytes: a cut in the middle of it would leave invalid UTF-8.
    std::string accented;
    while (accented.size() + 2 + 5 <= nameMax) accented += "é";
    const struct {
        const char* what;
        std::string name;
    } cases[] = {
        {"250 bytes", std::string(245, 'n') + ".json"},
        {"the limit", std::string(nameMax - 5, 'n') + ".json"},
        {"multibyte near the limit", accented + ".json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(c.name.size(), nameMax);
        const std::string path = dir.file(c.name);
        {
            JsonFileDevice set(path);
            ASSERT_TRUE(openSet(set, 2));
            set.setAttributes(TovTest::setAttributes(1, 1));
            set.close();
        }
        EXPECT_EQ(json::parse(TovTest::readText(path))["attributes"], TovTest::setAttributes(1, 1));
        {
            JsonFileDevice set(path);
            ASSERT_TRUE(openSet(set, 0x101));
            set.setTextInfo({{"author", "me"}});
            set.close();
        }
        EXPECT_EQ(json::parse(TovTest::readText(path))["textInfo"], json({{"author", "me"}}));
        EXPECT_EQ(TovTest::entriesBesideJournal(dir.path()), 1);
        std::filesystem::remove(path);
    }
}
