// What a replaced file keeps. A file that a write replaces (a copy or move
// over it, the layer's durable replace) keeps its mode, its group and, where
// the writing process may set it, its owner; a group the writer cannot give
// (it is not a member) refuses the write and leaves the file as it was. The
// writes run as an unprivileged user made for the test (and as root), in a
// forked child: so the test needs root. It skips without it, and fails
// instead where TOV_REQUIRE_ROOT says root must be had (scripts/test.sh).

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/Qx5Fixture.h"
#include "support/SpecialFiles.h"
#include "support/TempDir.h"
#include "support/TiffFixture.h"
#include "tov/core/detail/Os.h"
#include "tov/facade/IoImageFile.h"

namespace {

namespace fs = std::filesystem;

// The user the writes run as: primary group kHome, a member of kLab, not of kOther.
constexpr const char* kUser = "tovwriter";
constexpr const char* kHome = "tovhome";
constexpr const char* kLab = "tovlab";
constexpr const char* kOther = "tovother";

bool rootRequired() {
    const char* value = std::getenv("TOV_REQUIRE_ROOT");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

struct Ids {
    uid_t user = 0;
    gid_t home = 0, lab = 0, other = 0;
};

// Makes the groups and the user once (as root); why they cannot be had, or "".
std::string makeUserAndGroups(Ids& ids) {
    if (::geteuid() != 0) return "not root: no user of its own can be made";
    for (const char* group : {kHome, kLab, kOther})
        if (::getgrnam(group) == nullptr &&
            std::system(("groupadd " + std::string(group) + " >/dev/null 2>&1").c_str()) != 0)
            return "groupadd " + std::string(group) + " failed";
    if (::getpwnam(kUser) == nullptr &&
        std::system(("useradd -M -N -s /usr/sbin/nologin -g " + std::string(kHome) + " -G " + kLab + " " +
                     kUser + " >/dev/null 2>&1")
                        .c_str()) != 0)
        return "useradd failed";
    // getpwnam and getgrnam answer in storage of their own that the next call reuses.
    const auto gidOf = [](const char* name) {
        const group* found = ::getgrnam(name);
        return found ? found->gr_gid : static_cast<gid_t>(-1);
    };
    const passwd* user = ::getpwnam(kUser);
    if (user == nullptr) return "the user is not found after it was made";
    ids.user = user->pw_uid;
    ids.home = gidOf(kHome);
    ids.lab = gidOf(kLab);
    ids.other = gidOf(kOther);
    if (ids.home == static_cast<gid_t>(-1) || ids.lab == static_cast<gid_t>(-1) ||
        ids.other == static_cast<gid_t>(-1))
        return "a group is not found after it was made";
    return {};
}

#define TOV_REQUIRE_USER_AND_GROUPS(ids)                                                    \
    do {                                                                                    \
        const std::string why = makeUserAndGroups(ids);                                     \
        if (!why.empty()) {                                                                 \
            if (rootRequired()) GTEST_FAIL() << why << " (TOV_REQUIRE_ROOT asks for root)"; \
            GTEST_SKIP() << why;                                                            \
        }                                                                                   \
    } while (0)

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// ---- the replacing roads ----

// A road that replaces files of a folder. prepare (run as root) writes what
// it needs into the folder: the files it replaces (`replaced`) and what
// replaces them. replace (run as the writer, in the folder) answers whether
// it was done.
struct ReplacingRoad {
    const char* name;
    void (*prepare)(const fs::path& dir);
    std::vector<std::string> replaced;
    bool (*replace)(const fs::path& dir);
};

// A source and an older, different file under the destination's name.
void prepareQx5Pair(const fs::path& dir) {
    TovTest::writeExampleQx5((dir / "in.qx5").string());
    TovTest::Qx5Example older;
    older.timePoints = 1;
    TovTest::writeExampleQx5((dir / "out.qx5").string(), older);
}

void prepareTiffPair(const fs::path& dir) {
    TovTest::writeTiff((dir / "in.tif").string(), TovTest::TiffSpec{});
    TovTest::TiffSpec older;
    older.width = 4;
    TovTest::writeTiff((dir / "out.tif").string(), older);
}

void prepareOneFile(const fs::path& dir) {
    std::ofstream(dir / "doc.bin", std::ios::binary) << "old bytes";
}

bool replaceByLayer(const fs::path& dir) {
    try {
        Tov::detail::FileReplacement next((dir / "doc.bin").string(), Tov::detail::Replace::Over);
        Tov::detail::writeAll(next.fd(), "new bytes, more of them", 23);
        next.commit();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void rewriteFrame(Tov::IoImageFile& set, unsigned index, std::uint16_t value);

// A set of two one-channel frames, 4 x 3, 16 bits, written through the
// facade; `base` tells two sets apart.
void writeSet(const fs::path& document, std::uint16_t base) {
    Tov::IoImageFile::Attributes attributes;
    attributes.widthPx = 4;
    attributes.heightPx = 3;
    attributes.componentCount = 1;
    attributes.bitsPerComponentInMemory = 16;
    attributes.bitsPerComponentSignificant = 16;
    attributes.sequenceCount = 2;
    Tov::IoImageFile set(document.string());
    if (!set.open(Tov::IoDevice::Write, Tov::IoImageFileDevice::DefaultOptions, nullptr))
        throw std::runtime_error("set not written");
    set.setAttributes(attributes);
    Tov::IoImageFile::TextInfo text;
    text.description = "set " + std::to_string(base);
    set.setTextInfo(text);
    for (unsigned s = 0; s < 2; ++s) rewriteFrame(set, s, static_cast<std::uint16_t>(base + s));
    set.close();
}

void rewriteFrame(Tov::IoImageFile& set, unsigned index, std::uint16_t value) {
    const std::vector<std::uint16_t> pixels(4 * 3, value);
    auto frame = set.imageData(index);
    if (!frame || !frame->open(Tov::IoImageDataDevice::Write)) throw std::runtime_error("frame not opened");
    frame->writeCurrentPlane(pixels.data(), 4 * 2);
    frame->close();
}

void prepareSet(const fs::path& dir) {
    writeSet(dir / "s.json", 100);
}

// A set in src/ and an older one of the same frame names beside it.
void prepareSetPair(const fs::path& dir) {
    fs::create_directory(dir / "src");
    writeSet(dir / "src" / "s.json", 200);
    writeSet(dir / "s.json", 100);
}

// The set opened for updating, changed and closed; false when refused.
bool updateSet(const fs::path& dir, const std::function<void(Tov::IoImageFile&)>& change) {
    try {
        Tov::IoImageFile set((dir / "s.json").string());
        if (!set.open(Tov::IoDevice::ReadUpdate, Tov::IoImageFileDevice::DefaultOptions, nullptr))
            return false;
        change(set);
        set.close();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

const std::vector<std::string> kSetFiles = {"s.json", "seq001_c1.tif", "seq002_c1.tif"};

// Every road that replaces an existing file.
const std::vector<ReplacingRoad>& replacingRoads() {
    static const std::vector<ReplacingRoad> roads = {
        {"facade_copy_qx5",
         prepareQx5Pair,
         {"out.qx5"},
         [](const fs::path& d) {
             return Tov::IoImageFile::copyFile((d / "in.qx5").string(), (d / "out.qx5").string(), true);
         }},
        {"facade_move_qx5",
         prepareQx5Pair,
         {"out.qx5"},
         [](const fs::path& d) {
             return Tov::IoImageFile::moveFile((d / "in.qx5").string(), (d / "out.qx5").string());
         }},
        {"facade_copy_tiff",
         prepareTiffPair,
         {"out.tif"},
         [](const fs::path& d) {
             return Tov::IoImageFile::copyFile((d / "in.tif").string(), (d / "out.tif").string(), true);
         }},
        {"facade_move_tiff",
         prepareTiffPair,
         {"out.tif"},
         [](const fs::path& d) {
             return Tov::IoImageFile::moveFile((d / "in.tif").string(), (d / "out.tif").string());
         }},
        {"layer_durable_replace", prepareOneFile, {"doc.bin"}, replaceByLayer},
        {"set_write_back",
         prepareSet,
         {"s.json"},
         [](const fs::path& d) {
             return updateSet(d, [](Tov::IoImageFile& set) {
                 Tov::IoImageFile::TextInfo text;
                 text.description = "written back";
                 set.setTextInfo(text);
             });
         }},
        {"set_frame_rewrite",
         prepareSet,
         {"seq001_c1.tif"},
         [](const fs::path& d) {
             return updateSet(d, [](Tov::IoImageFile& set) { rewriteFrame(set, 0, 7); });
         }},
        {"set_copy_over", prepareSetPair, kSetFiles,
         [](const fs::path& d) {
             return Tov::IoImageFile::copyFile((d / "src" / "s.json").string(), (d / "s.json").string(),
                                               true);
         }},
        {"set_move_over", prepareSetPair, kSetFiles,
         [](const fs::path& d) {
             return Tov::IoImageFile::moveFile((d / "src" / "s.json").string(), (d / "s.json").string());
         }},
    };
    return roads;
}

// ---- who writes over whose file ----

struct Ownership {
    const char* name;
    bool asRoot;                            // the writer is root, else the made user
    bool ownedByWriter;                     // the replaced files belong to the made user, else to root
    enum Group { Home, Lab, Other } group;  // of the replaced files: kHome, kLab or kOther
    mode_t mode;
    bool done;       // whether the write is done (else refused, the files left as they were)
    bool ownerKept;  // after it, the replaced files' owner is theirs (else the writer's)
};

const Ownership kOwnerships[] = {
    // The lab's shared file, written by its owner through another primary group.
    {"own_file_of_the_lab", false, true, Ownership::Lab, 0640, true, true},
    {"own_file_of_own_group", false, true, Ownership::Home, 0604, true, true},
    // Another user's file in the writer's folder: the owner cannot be given.
    {"roots_file_of_the_lab", false, false, Ownership::Lab, 0664, true, false},
    // A group the writer is not a member of is never given away: refused.
    {"roots_file_of_another_group", false, false, Ownership::Other, 0644, false, true},
    {"own_file_of_another_group", false, true, Ownership::Other, 0660, false, true},
    // Root keeps everything.
    {"root_over_the_users_file", true, true, Ownership::Lab, 0640, true, true},
};

struct FileState {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::string bytes;
};

FileState stateOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return {status.st_uid, status.st_gid, status.st_mode & 07777, readAll(path)};
}

gid_t gidOf(const Ids& ids, const Ownership& who) {
    return who.group == Ownership::Home ? ids.home : who.group == Ownership::Lab ? ids.lab : ids.other;
}

// Runs the road's write in a child as the writer: 1 done, 0 refused.
int writeAs(const Ids& ids, bool asRoot, const ReplacingRoad& road, const fs::path& dir) {
    return TovTest::inChild([&] {
        if (!asRoot) {
            const gid_t groups[] = {ids.lab};
            if (::setgroups(1, groups) != 0 || ::setgid(ids.home) != 0 || ::setuid(ids.user) != 0) return 3;
        }
        return road.replace(dir) ? 1 : 0;
    });
}

void PrintTo(const ReplacingRoad& road, std::ostream* out) {
    *out << road.name;
}

class ReplacedFiles : public ::testing::TestWithParam<ReplacingRoad> {};

TEST_P(ReplacedFiles, KeepModeGroupAndWhereItMayOwnerOrAreNotReplaced) {
    Ids ids;
    TOV_REQUIRE_USER_AND_GROUPS(ids);
    const ReplacingRoad& road = GetParam();
    for (const Ownership& who : kOwnerships) {
        SCOPED_TRACE(who.name);
        TovTest::TempDir temp;
        const fs::path dir = temp.path() / "lab";
        fs::create_directory(dir);
        road.prepare(dir);
        // The folder and what replaces belong to the writer; the replaced files as the case says.
        const uid_t writer = who.asRoot ? 0 : ids.user;
        ASSERT_EQ(::chown(temp.path().c_str(), writer, ids.home), 0);
        ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
        for (const auto& entry : fs::recursive_directory_iterator(temp.path()))
            ASSERT_EQ(::lchown(entry.path().c_str(), writer, ids.home), 0);
        ASSERT_EQ(::chown(dir.c_str(), writer, ids.lab), 0);
        ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);
        std::vector<FileState> before;
        for (const std::string& name : road.replaced) {
            const fs::path file = dir / name;
            ASSERT_EQ(::chown(file.c_str(), who.ownedByWriter ? ids.user : 0, gidOf(ids, who)), 0);
            ASSERT_EQ(::chmod(file.c_str(), who.mode), 0);
            before.push_back(stateOf(file));
        }

        const int answer = writeAs(ids, who.asRoot, road, dir);
        EXPECT_EQ(answer, who.done ? 1 : 0);
        if (answer != (who.done ? 1 : 0)) continue;

        for (size_t i = 0; i < road.replaced.size(); ++i) {
            SCOPED_TRACE(road.replaced[i]);
            const FileState after = stateOf(dir / road.replaced[i]);
            EXPECT_EQ(after.mode, before[i].mode);
            EXPECT_EQ(after.gid, before[i].gid);
            EXPECT_EQ(after.uid, who.ownerKept ? before[i].uid : writer);
            if (who.done)
                EXPECT_NE(after.bytes, before[i].bytes) << "not replaced";
            else
                EXPECT_EQ(after.bytes, before[i].bytes) << "replaced although refused";
        }
        // A refused write leaves no hidden file behind.
        for (const auto& entry : fs::directory_iterator(dir))
            EXPECT_NE(entry.path().filename().string().rfind(".tov-", 0), 0u) << entry.path();
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, ReplacedFiles, ::testing::ValuesIn(replacingRoads()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
