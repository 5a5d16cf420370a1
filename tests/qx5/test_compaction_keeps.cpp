// A compacting update where a compaction cannot be made whole, and what a
// compacted file keeps. Each setup holds a file whose next update compacts
// where it can; the update (and the one after it) must be stored, and the
// file's owner, group, mode, extended attributes (ACLs among them) and flags
// be as they were. Setups that need root (another user, a mount) skip
// without it, and fail instead where TOV_REQUIRE_ROOT says root must be had
// (scripts/test.sh). Then a writer and forked children, the open code of a
// refused writer, and the copies killed compactions leave.

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/Qx5Fixture.h"
#include "support/Qx5TestSupport.h"
#include "support/TempDir.h"
#include "tov/core/detail/Os.h"
#include "tov/qx5/Qx5FileDevice.h"

namespace {

namespace fs = std::filesystem;
using Tov::ByteBuffer;
using Tov::IoDevice;
using Tov::IoImageFileDevice;
using Tov::Qx5FileDevice;

constexpr const char* kBlob = "CustomData|Kept!";
constexpr size_t kBlobSize = size_t(2) << 20;

bool rootRequired() {
    const char* value = std::getenv("TOV_REQUIRE_ROOT");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

#define TOV_SKIP_OR_FAIL(why)                                                           \
    do {                                                                                \
        if (rootRequired()) GTEST_FAIL() << (why) << " (TOV_REQUIRE_ROOT asks for it)"; \
        GTEST_SKIP() << (why);                                                          \
    } while (0)

ByteBuffer blob(unsigned seed) {
    ByteBuffer bytes(kBlobSize);
    std::uint32_t state = 2654435761u * (seed + 1);
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Stores the blob of `seed` in the file as an update: 0, or 1 when the open
// failed, 2 when the write or the close did.
int updateBlob(const std::string& path, unsigned seed) {
    try {
        Qx5FileDevice device(path);
        if (!device.open(IoDevice::ReadUpdate, IoImageFileDevice::DefaultOptions, nullptr)) return 1;
        if (device.setChunkedData(kBlob, blob(seed)) != kBlobSize) return 2;
        device.close();
        return 0;
    } catch (const std::exception&) {
        return 2;
    }
}

TovTest::Qx5Example smallFrames() {
    return TovTest::Qx5Example{.timePoints = 1, .zPlanes = 1, .channels = 1, .width = 16, .height = 8};
}

ByteBuffer plane(unsigned seed) {
    return ByteBuffer(smallFrames().rowSize() * smallFrames().height, static_cast<char>(seed));
}

// Rewrites the one frame as an update, as updateBlob answers.
int updateFrame(const std::string& path, unsigned seed) {
    try {
        Qx5FileDevice device(path);
        if (!device.open(IoDevice::ReadUpdate, IoImageFileDevice::DefaultOptions, nullptr)) return 1;
        if (!device.setImageData(plane(seed), 0)) return 2;
        device.close();
        return 0;
    } catch (const std::exception&) {
        return 2;
    }
}

bool holdsFrame(const std::string& path, unsigned seed) {
    Qx5FileDevice device(path);
    return device.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr) &&
           TovTest::readFrame(device, 0) == plane(seed);
}

bool holdsBlob(const std::string& path, unsigned seed) {
    Qx5FileDevice device(path);
    return device.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr) &&
           device.chunkedData(kBlob) == blob(seed);
}

// A file whose next update of the blob compacts it: its blob stored twice.
void writeMostlyDead(const std::string& path) {
    const TovTest::Qx5Example e = smallFrames();
    TovTest::Chunks chunks = e.chunks();
    chunks.emplace_back(kBlob, blob(0));
    TovTest::writeQx5File(path, e.rawMetadata(), e.frames(), chunks);
    ASSERT_EQ(updateBlob(path, 1), 0);
}

// What a file is beside its bytes.
struct Seen {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    ino_t inode = 0;
    std::map<std::string, std::string> attributes;
    int flags = 0;
};

Seen seenOf(const std::string& path) {
    Seen seen;
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    seen.owner = status.st_uid;
    seen.group = status.st_gid;
    seen.mode = status.st_mode & 07777;
    seen.inode = status.st_ino;
    char names[4096];
    const ssize_t length = ::listxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        char value[4096];
        const ssize_t size = ::getxattr(path.c_str(), names + at, value, sizeof value);
        seen.attributes[names + at] =
            size < 0 ? std::string("?") : std::string(value, static_cast<size_t>(size));
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (::ioctl(fd, FS_IOC_GETFLAGS, &seen.flags) != 0) seen.flags = -1;
        ::close(fd);
    }
    return seen;
}

std::string describe(const Seen& s) {
    std::string text = "owner " + std::to_string(s.owner) + ", group " + std::to_string(s.group) + ", mode " +
                       std::to_string(s.mode) + ", flags " + std::to_string(s.flags) + ", attributes";
    for (const auto& [name, value] : s.attributes)
        text += " " + name + "(" + std::to_string(value.size()) + ")";
    return text;
}

// A POSIX ACL as its extended attribute holds it: the entries (tag, bits, id).
struct AclEntry {
    std::uint16_t tag, bits;
    std::uint32_t id;
};
std::string aclValue(const std::vector<AclEntry>& entries) {
    std::string value(4, '\0');
    const std::uint32_t version = 2;
    std::memcpy(value.data(), &version, 4);
    for (const AclEntry& e : entries) value.append(reinterpret_cast<const char*>(&e), sizeof e);
    return value;
}
constexpr std::uint16_t kUserObj = 1, kUser = 2, kGroupObj = 4, kGroup = 8, kMask = 0x10, kOther = 0x20;

bool setAttribute(const fs::path& path, const char* name, const std::string& value) {
    return ::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

bool run(const std::string& command) {
    return std::system(("LD_PRELOAD= " + command + " >/dev/null 2>&1").c_str()) == 0;
}

// ---- the users ----

// The owner of the files, and a member of the owner's lab group.
constexpr const char* kOwnerName = "tovkeeper";
constexpr const char* kMemberName = "tovmember";
constexpr const char* kLabName = "tovkeeplab";
constexpr const char* kOtherGroupName = "tovkeepother";

struct Users {
    uid_t owner = 0, member = 0;
    gid_t ownerGroup = 0, lab = 0, other = 0;
};

std::string makeUsers(Users& users) {
    if (::geteuid() != 0) return "not root: no users of its own can be made";
    for (const char* group : {kLabName, kOtherGroupName})
        if (::getgrnam(group) == nullptr && !run("groupadd " + std::string(group)))
            return "groupadd " + std::string(group) + " failed";
    for (const char* user : {kOwnerName, kMemberName})
        if (::getpwnam(user) == nullptr &&
            !run("useradd -M -s /usr/sbin/nologin -G " + std::string(kLabName) + " " + user))
            return "useradd " + std::string(user) + " failed";
    const passwd* owner = ::getpwnam(kOwnerName);
    if (owner == nullptr) return "no owner after useradd";
    users.owner = owner->pw_uid;
    users.ownerGroup = owner->pw_gid;
    const passwd* member = ::getpwnam(kMemberName);
    if (member == nullptr) return "no member after useradd";
    users.member = member->pw_uid;
    users.lab = ::getgrnam(kLabName)->gr_gid;
    users.other = ::getgrnam(kOtherGroupName)->gr_gid;
    return {};
}

// Who writes the update.
enum class Writer { Self, Owner, Member };

// Runs call as the writer, in a child process when another user: its result.
int as(Writer writer, const Users& users, const std::function<int()>& call) {
    if (writer == Writer::Self) return call();
    return TovTest::inChild([&] {
        const bool owner = writer == Writer::Owner;
        const gid_t primary = users.ownerGroup;
        const gid_t groups[] = {primary, users.lab};
        const uid_t uid = owner ? users.owner : users.member;
        const passwd* user = ::getpwuid(uid);
        const gid_t own = user != nullptr ? user->pw_gid : primary;
        const gid_t memberGroups[] = {own, users.lab};
        if (::setgroups(2, owner ? groups : memberGroups) != 0 || ::setgid(owner ? primary : own) != 0 ||
            ::setuid(uid) != 0)
            return 100;
        return call();
    });
}

// ---- the setups ----

struct Place {
    fs::path folder;                // where the file is
    fs::path file;                  // the name the update opens
    std::vector<std::string> undo;  // shell commands that take the setup down
};

struct Keeping {
    const char* name;
    bool needsRoot;
    Writer writer;
    bool compacts;  // whether the update renames a compacted file over the file
    // Makes place.folder and the file at place.file (as root where needsRoot):
    // why it cannot, or "".
    std::string (*make)(const fs::path& base, const Users& users, Place& place);
};

// The folder below base, and a mostly dead file in it.
std::string plainFile(const fs::path& base, Place& place) {
    place.folder = base / "in";
    fs::create_directories(place.folder);
    place.file = place.folder / "a.qx5";
    writeMostlyDead(place.file.string());
    return {};
}

std::string chown(const fs::path& path, uid_t owner, gid_t group, mode_t mode) {
    return ::chown(path.c_str(), owner, group) == 0 && ::chmod(path.c_str(), mode) == 0 ? "" : "chown failed";
}

const Keeping kSetups[] = {
    {"a file of the writer's own", false, Writer::Self, true,
     [](const fs::path& base, const Users&, Place& place) { return plainFile(base, place); }},
    {"a folder its owner may not make files in", true, Writer::Owner, false,
     [](const fs::path& base, const Users& users, Place& place) {
         plainFile(base, place);
         ::chmod(place.folder.c_str(), 0755);
         return chown(place.file, users.owner, users.ownerGroup, 0644);
     }},
    {"a folder that is immutable", true, Writer::Self, false,
     [](const fs::path& base, const Users&, Place& place) {
         plainFile(base, place);
         if (!run("chattr +i " + place.folder.string())) return std::string("chattr +i failed");
         place.undo.push_back("chattr -i " + place.folder.string());
         return std::string();
     }},
    {"a disk with room for the update but not for a copy", true, Writer::Self, false,
     [](const fs::path& base, const Users&, Place& place) {
         const fs::path image = base / "disk.img";
         place.folder = base / "disk";
         fs::create_directories(place.folder);
         if (!run("truncate -s 16M " + image.string()) || !run("mkfs.ext4 -q -F " + image.string()))
             return std::string("mkfs.ext4 failed");
         if (!run("mount -o loop " + image.string() + " " + place.folder.string()))
             return std::string("no loop mount");
         place.undo.push_back("umount " + place.folder.string());
         place.file = place.folder / "a.qx5";
         writeMostlyDead(place.file.string());
         // Room for the update's blob and its map, not for a second copy of the file.
         struct statvfs room {};
         if (::statvfs(place.folder.c_str(), &room) != 0) return std::string("statvfs failed");
         const long long free = static_cast<long long>(room.f_bavail) * static_cast<long long>(room.f_frsize);
         const long long keep = static_cast<long long>(kBlobSize) * 3 / 2;
         if (free <= keep) return std::string("the disk is too small");
         const int filler = ::open((place.folder / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         const bool filled = filler >= 0 && ::posix_fallocate(filler, 0, free - keep) == 0;
         if (filler >= 0) ::close(filler);
         return filled ? std::string() : std::string("the disk could not be filled");
     }},
    {"a file bind-mounted over its name", true, Writer::Self, false,
     [](const fs::path& base, const Users&, Place& place) {
         plainFile(base, place);
         const fs::path source = place.file;
         place.file = place.folder / "mounted.qx5";
         const int made = ::open(place.file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
         if (made >= 0) ::close(made);
         if (::mount(source.c_str(), place.file.c_str(), nullptr, MS_BIND, nullptr) != 0)
             return std::string("no bind mount");
         place.undo.push_back("umount " + place.file.string());
         return std::string();
     }},
    {"a group member's update in a sticky folder", true, Writer::Member, false,
     [](const fs::path& base, const Users& users, Place& place) {
         plainFile(base, place);
         ::chmod(place.folder.c_str(), 01777);
         return chown(place.file, users.owner, users.lab, 0664);
     }},
    {"a file of a group the writer is not in", true, Writer::Member, false,
     [](const fs::path& base, const Users& users, Place& place) {
         plainFile(base, place);
         ::chmod(place.folder.c_str(), 0777);
         return chown(place.file, users.owner, users.other, 0666);
     }},
    {"an owner other than the writer", true, Writer::Self, true,
     [](const fs::path& base, const Users& users, Place& place) {
         plainFile(base, place);
         return chown(place.file, users.owner, users.lab, 0640);
     }},
    {"extended attributes", false, Writer::Self, true,
     [](const fs::path& base, const Users&, Place& place) {
         plainFile(base, place);
         return setAttribute(place.file, "user.origin", "bench 3") &&
                        setAttribute(place.file, "user.empty", "")
                    ? std::string()
                    : std::string("no user attributes here");
     }},
    {"an access ACL", false, Writer::Self, true,
     [](const fs::path& base, const Users&, Place& place) {
         plainFile(base, place);
         ::chmod(place.file.c_str(), 0640);
         const std::string acl = aclValue({{kUserObj, 6, ~0u},
                                           {kUser, 4, 4242},
                                           {kGroupObj, 4, ~0u},
                                           {kGroup, 4, 4243},
                                           {kMask, 4, ~0u},
                                           {kOther, 0, ~0u}});
         return setAttribute(place.file, "system.posix_acl_access", acl) ? std::string()
                                                                         : std::string("no ACLs here");
     }},
    {"a default ACL on the folder", false, Writer::Self, true,
     [](const fs::path& base, const Users&, Place& place) {
         plainFile(base, place);
         const std::string acl = aclValue(
             {{kUserObj, 7, ~0u}, {kUser, 7, 4242}, {kGroupObj, 5, ~0u}, {kMask, 7, ~0u}, {kOther, 5, ~0u}});
         return setAttribute(place.folder, "system.posix_acl_default", acl) ? std::string()
                                                                            : std::string("no ACLs here");
     }},
    {"a set-group-ID bit", false, Writer::Self, true,
     [](const fs::path& base, const Users&, Place& place) {
         plainFile(base, place);
         return ::chmod(place.file.c_str(), 02664) == 0 ? std::string() : std::string("chmod failed");
     }},
    {"inode flags", false, Writer::Self, true,
     [](const fs::path& base, const Users&, Place& place) {
         plainFile(base, place);
         const int fd = ::open(place.file.c_str(), O_RDONLY | O_CLOEXEC);
         int flags = 0;
         bool set = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
         flags |= FS_NODUMP_FL;
         set = set && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
         if (fd >= 0) ::close(fd);
         return set ? std::string() : std::string("no inode flags here");
     }},
};

class CompactingUpdate : public ::testing::TestWithParam<Keeping> {};

TEST_P(CompactingUpdate, IsStoredAndTheFileStaysAsItWas) {
    const Keeping& setup = GetParam();
    Users users;
    if (setup.needsRoot || setup.writer != Writer::Self) {
        const std::string why = makeUsers(users);
        if (!why.empty()) TOV_SKIP_OR_FAIL(why);
    }
    TovTest::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);  // other users reach the folder below it
    Place place;
    const std::string why = setup.make(dir.path(), users, place);
    struct Undo {
        Place& place;
        ~Undo() {
            for (auto it = place.undo.rbegin(); it != place.undo.rend(); ++it) run(*it);
        }
    } undo{place};
    if (!why.empty()) {
        if (setup.needsRoot) TOV_SKIP_OR_FAIL(why);
        GTEST_SKIP() << why;
    }
    const std::string path = place.file.string();
    const Seen before = seenOf(path);
    // The update that compacts where it can, then a frame's, which does not.
    EXPECT_EQ(as(setup.writer, users, [&] { return updateBlob(path, 2); }), 0);
    EXPECT_TRUE(holdsBlob(path, 2));
    const Seen after = seenOf(path);
    EXPECT_EQ(describe(after), describe(before));
    EXPECT_TRUE(after.attributes == before.attributes);
    EXPECT_EQ(after.inode != before.inode, setup.compacts) << "compacted";
    EXPECT_EQ(as(setup.writer, users, [&] { return updateFrame(path, 3); }), 0);
    EXPECT_TRUE(holdsFrame(path, 3));
    EXPECT_TRUE(holdsBlob(path, 2));
    EXPECT_EQ(describe(seenOf(path)), describe(before));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(place.folder))
        if (Tov::detail::isHiddenName(entry.path().string())) left.push_back(entry.path().filename());
    EXPECT_TRUE(left.empty()) << left.front();
}

INSTANTIATE_TEST_SUITE_P(Setups, CompactingUpdate, ::testing::ValuesIn(kSetups),
                         [](const ::testing::TestParamInfo<Keeping>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

// ---- forked children, refused writers, killed compactions ----

// A child made by fork that closes the writer it inherited (as exit() does
// with a writer held in a static object) writes nothing: the parent's writes
// after it land in the file, and no second writer gets in meanwhile.
TEST(CompactingUpdateForks, AChildsCloseLeavesTheFileToTheOpener) {
    TovTest::TempDir dir;
    const std::string path = dir.file("a.qx5");
    writeMostlyDead(path);
    Qx5FileDevice writer(path);
    ASSERT_TRUE(writer.open(IoDevice::ReadUpdate, IoImageFileDevice::DefaultOptions, nullptr));
    ASSERT_EQ(writer.setChunkedData(kBlob, blob(2)), kBlobSize);
    EXPECT_EQ(TovTest::inChild([&] {
                  writer.close();
                  return 0;
              }),
              0);
    EXPECT_EQ(TovTest::inChild([&] { return updateBlob(path, 9); }), 1) << "a second writer got in";
    ASSERT_EQ(writer.setChunkedData(kBlob, blob(3)), kBlobSize);
    writer.close();
    EXPECT_TRUE(holdsBlob(path, 3));
}

// Once the opener has closed, the next writer goes ahead, whatever a child
// forked while it wrote still holds (an update that does not compact, which
// leaves the file the child holds under its name).
TEST(CompactingUpdateForks, TheLockEndsWithTheOpenersClose) {
    TovTest::TempDir dir;
    const std::string path = dir.file("a.qx5");
    TovTest::writeExampleQx5(path, smallFrames());
    Qx5FileDevice writer(path);
    ASSERT_TRUE(writer.open(IoDevice::ReadUpdate, IoImageFileDevice::DefaultOptions, nullptr));
    ASSERT_TRUE(writer.setImageData(plane(2), 0));
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(hold[1]);
        char byte;
        (void)!::read(hold[0], &byte, 1);  // until the parent lets go
        ::_exit(0);
    }
    ::close(hold[0]);
    writer.close();
    EXPECT_EQ(updateFrame(path, 3), 0) << "refused while a forked child lives";
    ::close(hold[1]);
    EXPECT_EQ(TovTest::waitForChild(child), 0);
    EXPECT_TRUE(holdsFrame(path, 3));
}

TEST(CompactingUpdateWriters, ARefusedWriterGetsAnOpenCodeOfItsOwn) {
    TovTest::TempDir dir;
    const std::string path = dir.file("a.qx5");
    writeMostlyDead(path);
    Qx5FileDevice first(path);
    ASSERT_TRUE(first.open(IoDevice::ReadUpdate, IoImageFileDevice::DefaultOptions, nullptr));
    for (IoDevice::OpenMode mode : {IoDevice::ReadUpdate, IoDevice::Write}) {
        Qx5FileDevice second(path);
        int code = 0;
        EXPECT_FALSE(second.open(mode, IoImageFileDevice::DefaultOptions, &code));
        EXPECT_EQ(errno, EWOULDBLOCK);
        EXPECT_EQ(code, Qx5FileDevice::ChunkedDevice::WriterRefused);
    }
}

// The moments of a compacting close at which its process is killed.
constexpr Tov::detail::ReplaceStep kKillSteps[] = {Tov::detail::ReplaceStep::Finish,
                                                   Tov::detail::ReplaceStep::Rename};

// A compacting close killed while its copy is whole leaves the copy; the
// next update removes it, and a user's file of the same form stays.
TEST(CompactingUpdateKilled, TheNextUpdateRemovesTheCopy) {
    for (const Tov::detail::ReplaceStep step : kKillSteps) {
        TovTest::TempDir dir;
        const std::string path = dir.file("a.qx5");
        writeMostlyDead(path);
        const std::string lookAlike = dir.file(".tov-99-0123456789abcdef0123456789abcdef.part");
        TovTest::writeFile(lookAlike, TovTest::Bytes{'u'});
        static Tov::detail::ReplaceStep killAt;
        killAt = step;
        EXPECT_EQ(TovTest::inChild([&] {
                      static const Tov::detail::TestSeam seam{
                          .pause = [](Tov::detail::ReplaceStep at, const std::string&) {
                              if (at == killAt) ::kill(::getpid(), SIGKILL);
                          }};
                      Tov::detail::setTestSeam(&seam);
                      return updateBlob(path, 2);
                  }),
                  TovTest::kChildCrashed);
        int copies = 0;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            copies += Tov::detail::isHiddenName(entry.path().string()) ? 1 : 0;
        EXPECT_EQ(copies, 2) << "the killed close left no copy";
        EXPECT_TRUE(holdsBlob(path, 1));
        EXPECT_EQ(updateBlob(path, 3), 0);
        EXPECT_TRUE(holdsBlob(path, 3));
        std::vector<std::string> hidden;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (Tov::detail::isHiddenName(entry.path().string())) hidden.push_back(entry.path().string());
        EXPECT_EQ(hidden, std::vector<std::string>{lookAlike});
    }
}

}  // namespace
