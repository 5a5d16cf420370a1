// What written, copied and moved files keep. A file updated in place (the
// layer's durable replace, a set's write-back, a frame rewritten) keeps its
// mode, its group and, where the writing process may set it, its owner; a
// group the writer cannot give (it is not a member) refuses the write and
// leaves the file as it was. A copy has its source's mode and, over a file,
// that file's group and (where the writer may) owner, refused as an update
// is; a move keeps what it moves, and is never refused for a group. No
// written file has set-user-ID or set-group-ID bits. And whatever another
// user of the folder puts at a hidden name while it is written, no file
// outside the folder changes and no destination becomes a link. The writes
// run as an unprivileged user made for the test (and as root), in a forked
// child: so the test needs root. It skips without it, and fails instead
// where TOV_REQUIRE_ROOT says root must be had (scripts/test.sh).

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/Qx5Fixture.h"
#include "support/SpecialFiles.h"
#include "support/TempDir.h"
#include "support/TiffFixture.h"
#include "tov/core/detail/Os.h"
#include "tov/facade/IoImageFile.h"
#include "tov/jsonset/detail/SetLock.h"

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

// What a road does with the files it writes.
enum class Kind {
    InPlace,  // updates them
    Copy,     // copies `sources` onto them
    Move,     // moves `sources` onto them
};

// A road that writes files of a folder. prepare (run as root) writes what
// it needs into the folder: the files it replaces (`written`, where they are
// there before) and what replaces them. replace (run as the writer, in the
// folder) answers whether it was done.
struct ReplacingRoad {
    const char* name;
    void (*prepare)(const fs::path& dir);
    std::vector<std::string> written;
    Kind kind;
    std::vector<std::string> sources;  // of a copy or move, one for each file written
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

// The sources alone: what a copy or move to a new name brings.
void prepareQx5Source(const fs::path& dir) {
    TovTest::writeExampleQx5((dir / "in.qx5").string());
}

void prepareTiffSource(const fs::path& dir) {
    TovTest::writeTiff((dir / "in.tif").string(), TovTest::TiffSpec{});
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
const std::vector<std::string> kSourceSetFiles = {"src/s.json", "src/seq001_c1.tif", "src/seq002_c1.tif"};

bool copyQx5(const fs::path& d) {
    return Tov::IoImageFile::copyFile((d / "in.qx5").string(), (d / "out.qx5").string(), true);
}
bool moveQx5(const fs::path& d) {
    return Tov::IoImageFile::moveFile((d / "in.qx5").string(), (d / "out.qx5").string());
}
bool copyTiff(const fs::path& d) {
    return Tov::IoImageFile::copyFile((d / "in.tif").string(), (d / "out.tif").string(), true);
}
bool moveTiff(const fs::path& d) {
    return Tov::IoImageFile::moveFile((d / "in.tif").string(), (d / "out.tif").string());
}

// Every road that writes a file over an existing one or to a new name.
const std::vector<ReplacingRoad>& replacingRoads() {
    static const std::vector<ReplacingRoad> roads = {
        {"facade_copy_qx5", prepareQx5Pair, {"out.qx5"}, Kind::Copy, {"in.qx5"}, copyQx5},
        {"facade_move_qx5", prepareQx5Pair, {"out.qx5"}, Kind::Move, {"in.qx5"}, moveQx5},
        {"facade_copy_tiff", prepareTiffPair, {"out.tif"}, Kind::Copy, {"in.tif"}, copyTiff},
        {"facade_move_tiff", prepareTiffPair, {"out.tif"}, Kind::Move, {"in.tif"}, moveTiff},
        {"facade_copy_qx5_to_a_new_name", prepareQx5Source, {"out.qx5"}, Kind::Copy, {"in.qx5"}, copyQx5},
        {"facade_move_qx5_to_a_new_name", prepareQx5Source, {"out.qx5"}, Kind::Move, {"in.qx5"}, moveQx5},
        {"facade_copy_tiff_to_a_new_name", prepareTiffSource, {"out.tif"}, Kind::Copy, {"in.tif"}, copyTiff},
        {"facade_move_tiff_to_a_new_name", prepareTiffSource, {"out.tif"}, Kind::Move, {"in.tif"}, moveTiff},
        {"layer_durable_replace", prepareOneFile, {"doc.bin"}, Kind::InPlace, {}, replaceByLayer},
        {"set_write_back",
         prepareSet,
         {"s.json"},
         Kind::InPlace,
         {},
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
         Kind::InPlace,
         {},
         [](const fs::path& d) {
             return updateSet(d, [](Tov::IoImageFile& set) { rewriteFrame(set, 0, 7); });
         }},
        {"set_rewrite",
         prepareSet,
         {"seq001_c1.tif", "seq002_c1.tif"},
         Kind::InPlace,
         {},
         [](const fs::path& d) {
             try {
                 writeSet(d / "s.json", 300);
                 return true;
             } catch (const std::exception&) {
                 return false;
             }
         }},
        {"set_copy_over", prepareSetPair, kSetFiles, Kind::Copy, kSourceSetFiles,
         [](const fs::path& d) {
             return Tov::IoImageFile::copyFile((d / "src" / "s.json").string(), (d / "s.json").string(),
                                               true);
         }},
        {"set_move_over", prepareSetPair, kSetFiles, Kind::Move, kSourceSetFiles,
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
    // But set-user-ID and set-group-ID bits, which no written file gets.
    {"root_over_a_set_id_file", true, true, Ownership::Lab, 07755, true, true},
};

// The mode of every source of a copy or move: a copy has it without its
// set-user-ID bit; a moved file keeps it, as a rename does.
constexpr mode_t kSourceMode = 04751;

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
int writeAs(const Ids& ids, bool asRoot, const std::function<bool()>& write) {
    return TovTest::inChild([&] {
        if (!asRoot) {
            const gid_t groups[] = {ids.lab};
            if (::setgroups(1, groups) != 0 || ::setgid(ids.home) != 0 || ::setuid(ids.user) != 0) return 3;
        }
        return write() ? 1 : 0;
    });
}

int writeAs(const Ids& ids, bool asRoot, const ReplacingRoad& road, const fs::path& dir) {
    return writeAs(ids, asRoot, [&] { return road.replace(dir); });
}

void PrintTo(const ReplacingRoad& road, std::ostream* out) {
    *out << road.name;
}

class ReplacedFiles : public ::testing::TestWithParam<ReplacingRoad> {};

// The lab folder in a fresh temporary folder, made as the case says: the
// folder, its sources and what the road prepares belong to the writer, the
// files it replaces as `who` says. The states of the sources and of the
// replaced files (none for a file not there before).
struct Prepared {
    fs::path dir;
    uid_t writer = 0;
    std::vector<FileState> sources;
    std::vector<std::optional<FileState>> replaced;
};

void prepareLab(const Ids& ids, const Ownership& who, const ReplacingRoad& road, const fs::path& temp,
                Prepared& out) {
    out.dir = temp / "lab";
    fs::create_directory(out.dir);
    road.prepare(out.dir);
    out.writer = who.asRoot ? 0 : ids.user;
    ASSERT_EQ(::chown(temp.c_str(), out.writer, ids.home), 0);
    ASSERT_EQ(::chmod(temp.c_str(), 0755), 0);
    for (const auto& entry : fs::recursive_directory_iterator(temp))
        ASSERT_EQ(::lchown(entry.path().c_str(), out.writer, ids.home), 0);
    ASSERT_EQ(::chown(out.dir.c_str(), out.writer, ids.lab), 0);
    ASSERT_EQ(::chmod(out.dir.c_str(), 0775), 0);
    for (const std::string& name : road.sources) {
        ASSERT_EQ(::chmod((out.dir / name).c_str(), kSourceMode), 0);
        out.sources.push_back(stateOf(out.dir / name));
    }
    for (const std::string& name : road.written) {
        const fs::path file = out.dir / name;
        if (!fs::exists(fs::symlink_status(file))) {
            out.replaced.emplace_back();
            continue;
        }
        ASSERT_EQ(::chown(file.c_str(), who.ownedByWriter ? ids.user : 0, gidOf(ids, who)), 0);
        ASSERT_EQ(::chmod(file.c_str(), who.mode), 0);
        out.replaced.push_back(stateOf(file));
    }
}

TEST_P(ReplacedFiles, UpdatesKeepTheFileCopiesTakeTheSourcesModeMovesKeepWhatTheyMove) {
    Ids ids;
    TOV_REQUIRE_USER_AND_GROUPS(ids);
    const ReplacingRoad& road = GetParam();
    for (const Ownership& who : kOwnerships) {
        SCOPED_TRACE(who.name);
        TovTest::TempDir temp;
        Prepared lab;
        prepareLab(ids, who, road, temp.path(), lab);
        if (HasFatalFailure()) return;
        const bool overFiles = lab.replaced.front().has_value();
        // A move is a rename, and a write to a new name gives no group away.
        // (A set moved over another user's frame files the writer may not
        // write keeps their old bytes under second names that are copies,
        // where the kernel refuses hard links to them: never refused.)
        const bool done = who.done || road.kind == Kind::Move || !overFiles;

        const int answer = writeAs(ids, who.asRoot, road, lab.dir);
        EXPECT_EQ(answer, done ? 1 : 0);
        if (answer != (done ? 1 : 0)) continue;

        for (size_t i = 0; i < road.written.size(); ++i) {
            SCOPED_TRACE(road.written[i]);
            const FileState after = stateOf(lab.dir / road.written[i]);
            if (!done) {
                EXPECT_EQ(after.bytes, lab.replaced[i]->bytes) << "replaced although refused";
                EXPECT_EQ(after.mode, lab.replaced[i]->mode);
                continue;
            }
            FileState want{};
            if (road.kind == Kind::Move) {
                want = lab.sources[i];
            } else {
                const std::optional<FileState>& old = lab.replaced[i];
                want.mode = (road.kind == Kind::Copy ? lab.sources[i].mode : old->mode) & 01777;
                // Over a file, its group and, where the writer may, owner; a
                // new file is the writer's, of its group.
                want.gid = old ? old->gid : who.asRoot ? ::getegid() : ids.home;
                want.uid = old && who.ownerKept ? old->uid : lab.writer;
            }
            EXPECT_EQ(after.mode, want.mode);
            EXPECT_EQ(after.gid, want.gid);
            EXPECT_EQ(after.uid, want.uid);
            if (lab.replaced[i]) {
                EXPECT_NE(after.bytes, lab.replaced[i]->bytes) << "not replaced";
            }
        }
        // No hidden file stays behind, nor the writers' lock file.
        for (const auto& entry : fs::directory_iterator(lab.dir))
            EXPECT_NE(entry.path().filename().string().rfind(".tov-", 0), 0u) << entry.path();
    }
}

// ---- the writers' lock of a shared folder ----

// Every lock a process can take on what it can open there: the folder and
// the set's document (read only), the writers' lock file (as far as it
// opens), with every kind of lock that descriptor allows.
void holdWhatever(const fs::path& dir) {
    const auto lockAll = [](int fd, bool writable) {
        if (fd < 0) return;
        (void)::flock(fd, LOCK_EX | LOCK_NB);
        struct flock range {};
        range.l_type = writable ? F_WRLCK : F_RDLCK;
        (void)::fcntl(fd, F_OFD_SETLK, &range);
    };
    for (const fs::path& path : {dir, dir / "s.json", dir / Tov::JsonSetLock::kWritersLockName}) {
        lockAll(::open(path.c_str(), O_RDONLY | O_CLOEXEC), false);
        lockAll(::open(path.c_str(), O_RDWR | O_CLOEXEC), true);
    }
}

// The lab's set, root's, in a shared folder of the lab (set-group-ID; not
// sticky, where only a file's owner could replace it): its members write
// it, others may only read it.
void prepareSharedSet(const Ids& ids, const fs::path& temp, const fs::path& lab) {
    ASSERT_EQ(::chmod(temp.c_str(), 0755), 0);
    fs::create_directory(lab);
    ASSERT_EQ(::chown(lab.c_str(), 0, ids.lab), 0);
    ASSERT_EQ(::chmod(lab.c_str(), 02775), 0);
    prepareSet(lab);
    ASSERT_FALSE(fs::exists(fs::symlink_status(lab / Tov::JsonSetLock::kWritersLockName)));
    for (const auto& entry : fs::directory_iterator(lab)) {
        ASSERT_EQ(::chown(entry.path().c_str(), 0, ids.lab), 0);
        ASSERT_EQ(::chmod(entry.path().c_str(), 0664), 0);
    }
}

bool writeBack(const fs::path& lab, const std::string& description) {
    return updateSet(lab, [&](Tov::IoImageFile& set) {
        Tov::IoImageFile::TextInfo text;
        text.description = description;
        set.setTextInfo(text);
    });
}

// The writers' lock file as its holder sees it: "<mode> <group> <size>", in octal and decimal.
std::string lockFileSeen(const fs::path& lab) {
    struct stat status {};
    if (::lstat((lab / Tov::JsonSetLock::kWritersLockName).c_str(), &status) != 0) return "none";
    char seen[64];
    std::snprintf(seen, sizeof seen, "%o %u %lld", static_cast<unsigned>(status.st_mode & 07777),
                  static_cast<unsigned>(status.st_gid), static_cast<long long>(status.st_size));
    return seen;
}

// A write-back whose description is the lock file as the writer saw it while it held the folder.
bool writeBackSeeingLock(const fs::path& lab) {
    return updateSet(lab, [&](Tov::IoImageFile& set) {
        Tov::IoImageFile::TextInfo text;
        text.description = "lock file " + lockFileSeen(lab);
        set.setTextInfo(text);
    });
}

// A lock file as a writer (by default a lab member's) killed while it held
// the folder left it.
void leaveKilledWritersLock(const Ids& ids, const fs::path& lab, uid_t owner = static_cast<uid_t>(-1)) {
    const fs::path lock = lab / Tov::JsonSetLock::kWritersLockName;
    std::ofstream(lock, std::ios::binary).flush();
    ASSERT_EQ(::chown(lock.c_str(), owner == static_cast<uid_t>(-1) ? ids.user : owner, ids.lab), 0);
    ASSERT_EQ(::chmod(lock.c_str(), 0660), 0);
}

// Runs a write-back of the set in a child, as the lab's member or as root:
// 1 done, 0 refused.
int writeBackAs(const Ids& ids, bool asRoot, const fs::path& lab, const std::string& description) {
    return writeAs(ids, asRoot, [&] { return writeBack(lab, description); });
}

// Whoever may only read a shared folder holds every lock it can take there
// for as long as a writer of the set runs: the writer is never kept waiting
// (with or without a lock file a killed writer left there). The lock file is
// made for the folder's writers alone: the folder's group's, readable and
// writable by them and nobody else; it goes when the writer is done.
TEST(SetWriters, AnOutsiderWhoMayOnlyReadTheFolderKeepsNoWriterWaiting) {
    Ids ids;
    TOV_REQUIRE_USER_AND_GROUPS(ids);
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr) << "no user nobody";
    const uid_t outsider = nobody->pw_uid;
    const gid_t outsiderGroup = nobody->pw_gid;
    for (const bool asRoot : {false, true}) {
        for (const bool lockFileThere : {false, true}) {
            SCOPED_TRACE(std::string(asRoot ? "root" : "a member") + " writes, a lock file " +
                         (lockFileThere ? "there before" : "not there"));
            TovTest::TempDir temp;
            const fs::path lab = temp.path() / "lab";
            prepareSharedSet(ids, temp.path(), lab);
            if (HasFatalFailure()) return;
            if (lockFileThere) {
                leaveKilledWritersLock(ids, lab);
                if (HasFatalFailure()) return;
            }
            int held[2], done[2];
            ASSERT_EQ(::pipe(held), 0);
            ASSERT_EQ(::pipe(done), 0);
            const pid_t holder = ::fork();
            ASSERT_GE(holder, 0);
            if (holder == 0) {
                const gid_t groups[] = {outsiderGroup};
                if (::setgroups(1, groups) != 0 || ::setgid(outsiderGroup) != 0 || ::setuid(outsider) != 0)
                    ::_exit(3);
                holdWhatever(lab);
                char byte = 'h';
                if (::write(held[1], &byte, 1) != 1) ::_exit(4);
                // Held until the writer is done.
                (void)::read(done[0], &byte, 1);
                ::_exit(0);
            }
            char byte = 0;
            ASSERT_EQ(::read(held[0], &byte, 1), 1);
            EXPECT_EQ(writeAs(ids, asRoot, [&] { return writeBackSeeingLock(lab); }), 1);
            ASSERT_EQ(::write(done[1], "d", 1), 1);
            EXPECT_EQ(TovTest::waitForChild(holder), 0);
            for (const int fd : {held[0], held[1], done[0], done[1]}) ::close(fd);
            EXPECT_NE(readAll(lab / "s.json").find("lock file 660 " + std::to_string(ids.lab) + " 0"),
                      std::string::npos)
                << "the lock file held is not the lab writers' alone";
            EXPECT_FALSE(fs::exists(fs::symlink_status(lab / Tov::JsonSetLock::kWritersLockName)))
                << "the writer left its lock file";
        }
    }
}

// A writer of the folder that cannot open the lock file there for writing
// (one made narrower by hand, or a link at its name) is refused, never let
// through unlocked: the set stays as it was.
TEST(SetWriters, AWriterThatCannotOpenTheLockFileIsRefused) {
    Ids ids;
    TOV_REQUIRE_USER_AND_GROUPS(ids);
    const struct {
        const char* name;
        void (*spoil)(const fs::path& lock);
    } spoilt[] = {
        {"made private",
         [](const fs::path& lock) {
             std::ofstream(lock, std::ios::binary).flush();
             ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
         }},
        {"a link", [](const fs::path& lock) { fs::create_symlink("elsewhere", lock); }},
    };
    for (const auto& spoil : spoilt) {
        SCOPED_TRACE(spoil.name);
        TovTest::TempDir temp;
        const fs::path lab = temp.path() / "lab";
        prepareSharedSet(ids, temp.path(), lab);
        if (HasFatalFailure()) return;
        spoil.spoil(lab / Tov::JsonSetLock::kWritersLockName);
        if (HasFatalFailure()) return;
        const std::string document = readAll(lab / "s.json");
        EXPECT_EQ(writeBackAs(ids, false, lab, "unlocked"), 0);
        EXPECT_EQ(readAll(lab / "s.json"), document);
    }
}

// In a folder whose names only their owners may remove (sticky), a member
// whose writer finds the lock file root's killed writer left writes the set
// and leaves the file, which it may not remove (and which keeps the folder's
// writers apart as well); root's next writer removes it.
TEST(SetWriters, AWriterThatMayNotRemoveTheLockFileLeavesIt) {
    Ids ids;
    TOV_REQUIRE_USER_AND_GROUPS(ids);
    TovTest::TempDir temp;
    const fs::path lab = temp.path() / "lab";
    prepareSharedSet(ids, temp.path(), lab);
    if (HasFatalFailure()) return;
    ASSERT_EQ(::chmod(lab.c_str(), 03775), 0);
    // The set is the member's, so that its replacements may take the names.
    for (const auto& entry : fs::directory_iterator(lab))
        ASSERT_EQ(::chown(entry.path().c_str(), ids.user, ids.lab), 0);
    leaveKilledWritersLock(ids, lab, 0);
    if (HasFatalFailure()) return;
    const fs::path lock = lab / Tov::JsonSetLock::kWritersLockName;
    EXPECT_EQ(writeBackAs(ids, false, lab, "beside a kept lock file"), 1);
    EXPECT_NE(readAll(lab / "s.json").find("beside a kept lock file"), std::string::npos);
    EXPECT_TRUE(fs::exists(fs::symlink_status(lock)));
    EXPECT_EQ(writeBackAs(ids, true, lab, "by root"), 1);
    EXPECT_NE(readAll(lab / "s.json").find("by root"), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
}

// ---- a neighbour at the hidden name ----

// The private file that a link swapped in at a hidden name leads to, and
// the step of the finish at which the writer's neighbour swaps it in.
std::string g_private;
Tov::detail::ReplaceStep g_swapAt = Tov::detail::ReplaceStep::Finish;

void swapAtStep(Tov::detail::ReplaceStep step, const std::string& hidden) {
    if (step == g_swapAt) TovTest::swapInLink(hidden, g_private);
}

// A neighbour in a shared (set-group-ID, sticky) folder swaps a link to the
// writer's private file in at every hidden name the road writes, at each
// step of the finish: the private file keeps its mode, owner and bytes, and
// no written file becomes a link (a write that cannot finish answers false).
TEST_P(ReplacedFiles, ALinkSwappedInAtAHiddenNameChangesNothingOutsideTheFolder) {
    Ids ids;
    TOV_REQUIRE_USER_AND_GROUPS(ids);
    const ReplacingRoad& road = GetParam();
    for (const Ownership& who : kOwnerships) {
        if (!who.done) continue;
        for (const auto step : {Tov::detail::ReplaceStep::Finish, Tov::detail::ReplaceStep::Rename}) {
            SCOPED_TRACE(std::string(who.name) + (step == Tov::detail::ReplaceStep::Finish
                                                      ? " at the finish"
                                                      : " before the rename"));
            TovTest::TempDir temp;
            Prepared lab;
            prepareLab(ids, who, road, temp.path(), lab);
            if (HasFatalFailure()) return;
            ASSERT_EQ(::chmod(lab.dir.c_str(), 03775), 0);
            g_private = (temp.path() / "private.key").string();
            std::ofstream(g_private) << "secret";
            ASSERT_EQ(::chown(g_private.c_str(), lab.writer, ids.home), 0);
            ASSERT_EQ(::chmod(g_private.c_str(), 0600), 0);
            const FileState before = stateOf(g_private);
            g_swapAt = step;

            // In place for the writer's child alone: this process writes nothing meanwhile.
            Tov::detail::TestSeam seam;
            seam.pause = swapAtStep;
            Tov::detail::setTestSeam(&seam);
            const int answer = writeAs(ids, who.asRoot, road, lab.dir);
            Tov::detail::setTestSeam(nullptr);
            EXPECT_TRUE(answer == 0 || answer == 1) << answer;
            const FileState after = stateOf(g_private);
            EXPECT_EQ(after.mode, before.mode);
            EXPECT_EQ(after.uid, before.uid);
            EXPECT_EQ(after.gid, before.gid);
            EXPECT_EQ(after.bytes, before.bytes);
            for (size_t i = 0; i < road.written.size(); ++i) {
                SCOPED_TRACE(road.written[i]);
                const fs::path file = lab.dir / road.written[i];
                EXPECT_FALSE(fs::is_symlink(fs::symlink_status(file))) << "a link took the file's name";
                if (answer == 0 && lab.replaced[i]) {
                    EXPECT_EQ(readAll(file), lab.replaced[i]->bytes);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, ReplacedFiles, ::testing::ValuesIn(replacingRoads()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// A journal another user of a shared folder (sticky, or the group's) wrote
// beside root's set, in the library's own form: root's next writer of the
// set acts on that user's files only. Root's files the journal names, or
// that carry its mark, stay; the user's file carrying the mark goes.
TEST(SetWriters, AnotherUsersJournalActsOnlyOnThatUsersFiles) {
    Ids ids;
    TOV_REQUIRE_USER_AND_GROUPS(ids);
    constexpr const char* kMark = "0123456789abcdef";
    const std::string rootsMarked = std::string("x.tov-1-") + kMark + "00.tif";
    const std::string usersMarked = std::string("y.tov-1-") + kMark + "11.tif";
    for (const mode_t folderMode : {mode_t{01777}, mode_t{02775}}) {
        SCOPED_TRACE(folderMode == 01777 ? "a sticky folder" : "the group's folder");
        TovTest::TempDir temp;
        ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
        const fs::path shared = temp.path() / "shared";
        fs::create_directory(shared);
        ASSERT_EQ(::chown(shared.c_str(), 0, ids.lab), 0);
        ASSERT_EQ(::chmod(shared.c_str(), folderMode), 0);
        prepareSet(shared);
        { std::ofstream(shared / "thesis.tif") << "root's thesis"; }
        { std::ofstream(shared / rootsMarked) << "root's marked file"; }
        const std::string journal = ".tov-s.json.journal";
        ASSERT_EQ(writeAs(ids, false,
                          [&] {
                              std::ofstream(shared / usersMarked) << "the user's marked file";
                              std::ofstream(shared / journal)
                                  << "{\"mark\":\"" << kMark
                                  << "\",\"process\":1,\"document\":\"s.json\",\"folders\":[],"
                                     "\"placed\":[\"thesis.tif\",\"seq001_c1.tif\"]}";
                              return ::chmod((shared / journal).c_str(), 0600) == 0;
                          }),
                  1);
        EXPECT_TRUE(writeBack(shared, "root writes"));
        EXPECT_EQ(readAll(shared / "thesis.tif"), "root's thesis");
        EXPECT_EQ(readAll(shared / rootsMarked), "root's marked file");
        EXPECT_TRUE(fs::exists(shared / "seq001_c1.tif"));
        EXPECT_FALSE(fs::exists(shared / usersMarked));
        EXPECT_NE(readAll(shared / "s.json").find("root writes"), std::string::npos);
        EXPECT_FALSE(fs::exists(shared / journal));
    }
}
