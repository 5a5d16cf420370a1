// Every write road on a file system that lacks a feature: the preloaded
// lacking shim (tests/fault/shim/lackingshim.c) makes the disk answer as FAT
// and exFAT drives, FUSE mounts and network shares answer, and each road of
// the fault nets' table must leave the same files, reading back alike, as it
// leaves where nothing lacks.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "FileSystemRoads.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "tov/core/detail/Os.h"
#include "tov/facade/IoImageFile.h"

namespace {

namespace fs = std::filesystem;
using namespace TovFs;

struct LackingRow {
    const char* name;
    const char* spec;  // what the disk lacks, as the shim reads it
};

void PrintTo(const LackingRow& row, std::ostream* out) {
    *out << row.spec;
}

class EveryWriteRoad : public ::testing::TestWithParam<LackingRow> {};

TEST_P(EveryWriteRoad, LeavesWhatItLeavesWhereNothingLacks) {
    ASSERT_TRUE(Lacking::loaded()) << "run with the lacking shim preloaded (LD_PRELOAD)";
    const TovTest::TempDir dir;
    unsigned long refused = 0;
    for (const FaultNet::Operation* op : writeRoads()) {
        SCOPED_TRACE(op->name);
        const Outcome& where = reference(*op);
        const Lacking lacking(GetParam().spec);
        const Outcome outcome = runRoad(*op, dir.path());
        refused += lacking.refused();
        expectSameOutcome(where, outcome);
    }
    // The roads asked for what the disk lacks: the row tried its fallbacks.
    EXPECT_GT(refused, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Lacking, EveryWriteRoad,
    ::testing::Values(
        // The kernel's FAT and exFAT drivers.
        LackingRow{"links", "link"}, LackingRow{"links_eopnotsupp", "link=EOPNOTSUPP"},
        // sshfs; kernels before renames with flags.
        LackingRow{"noreplace", "noreplace"}, LackingRow{"noreplace_enosys", "noreplace=ENOSYS"},
        // exFAT through FUSE.
        LackingRow{"links_and_noreplace", "link,noreplace"}, LackingRow{"fallocate", "fallocate"},
        LackingRow{"fallocate_enosys", "fallocate=ENOSYS"}, LackingRow{"copyrange", "copyrange"},
        LackingRow{"copyrange_exdev", "copyrange=EXDEV"}, LackingRow{"copyrange_enosys", "copyrange=ENOSYS"},
        LackingRow{"foldersync", "foldersync"}, LackingRow{"foldersync_eperm", "foldersync=EPERM"},
        LackingRow{"foldersync_enosys", "foldersync=ENOSYS"},
        LackingRow{"foldersync_eopnotsupp", "foldersync=EOPNOTSUPP"}, LackingRow{"everything", "all"}),
    [](const ::testing::TestParamInfo<LackingRow>& info) { return info.param.name; });

// ---- space taken ahead without fallocate ----

struct ReserveRow {
    const char* name;
    bool dataInside;  // the range holds bytes written before, which stay
};

void PrintTo(const ReserveRow& row, std::ostream* out) {
    *out << row.name;
}

class ReserveWithoutFallocate : public ::testing::TestWithParam<ReserveRow> {};

// The space of a region is taken by large writes of zeros where the file
// system has no fallocate, never by a write per block (a request each over
// FUSE or a network), and no byte already written changes.
TEST_P(ReserveWithoutFallocate, TakesTheRangeInLargeWritesAndKeepsItsBytes) {
    ASSERT_TRUE(Lacking::loaded()) << "run with the lacking shim preloaded (LD_PRELOAD)";
    constexpr long long kSize = 16LL << 20;
    const TovTest::TempDir dir;
    const std::string path = dir.file("region.bin");
    const Tov::detail::UniqueFd fd(Tov::detail::openPath(path, O_RDWR | O_CREAT | O_EXCL, 0600));
    ASSERT_TRUE(fd);
    Tov::detail::truncateFile(fd.get(), kSize);
    const std::string data(10000, 'd');
    constexpr long long kDataAt = 5LL << 20;
    if (GetParam().dataInside) Tov::detail::pwriteAll(fd.get(), kDataAt, data.data(), data.size());
    const Lacking lacking("fallocate");
    Tov::detail::reserveSpace(fd.get(), 0, kSize);
    EXPECT_LE(lacking.writes(), 64u);
    const struct stat status = Tov::detail::statusOf(fd.get());
    EXPECT_EQ(status.st_size, kSize);
    EXPECT_GE(static_cast<long long>(status.st_blocks) * 512, kSize);
    std::string back(data.size(), '\0');
    ASSERT_EQ(Tov::detail::preadAll(fd.get(), kDataAt, back.data(), back.size()), back.size());
    EXPECT_EQ(back, GetParam().dataInside ? data : std::string(data.size(), '\0'));
}

INSTANTIATE_TEST_SUITE_P(Regions, ReserveWithoutFallocate,
                         ::testing::Values(ReserveRow{"hole", false}, ReserveRow{"data_inside", true}),
                         [](const ::testing::TestParamInfo<ReserveRow>& info) { return info.param.name; });

// ---- a file system that cannot hold the write ----

struct TooLargeRow {
    const char* operation;  // a road of the table that replaces b's file
    const char* source;     // what it copies
    const char* replaced;   // the file it would replace
    const char* sized;      // a file it writes: the limit lies at half its size
    const char* lacking;
};

void PrintTo(const TooLargeRow& row, std::ostream* out) {
    *out << row.operation << " lacking " << row.lacking;
}

class TooLargeForTheFileSystem : public ::testing::TestWithParam<TooLargeRow> {};

// A file system that cannot hold a file of the new size (FAT past 4 GiB,
// here a limit on the size of files) answers its own error, EFBIG, and the
// file that was to be replaced stays whole.
TEST_P(TooLargeForTheFileSystem, FailsWithItsErrorAndKeepsTheOldFile) {
    ASSERT_TRUE(Lacking::loaded()) << "run with the lacking shim preloaded (LD_PRELOAD)";
    const TooLargeRow row = GetParam();
    const FaultNet::Operation* op = FaultNet::findOperation(row.operation);
    ASSERT_NE(op, nullptr);
    const TovTest::TempDir dir;
    op->prepare(dir.path());
    const fs::path replaced = dir.path() / row.replaced;
    const FaultNet::Answer before = FaultNet::readBack(replaced);
    const auto limit = static_cast<rlim_t>(fs::file_size(dir.path() / row.sized) / 2);
    const int result = TovTest::inChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit small { limit, limit };
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 3;
        const Lacking lacking(row.lacking);
        errno = 0;
        const bool done =
            Tov::IoImageFile::copyFile((dir.path() / row.source).string(), replaced.string(), true);
        if (done) return 1;
        return errno == EFBIG ? 0 : 2;
    });
    EXPECT_EQ(result, 0) << "1: answered success, 2: another error, 3: no limit";
    EXPECT_EQ(FaultNet::readBack(replaced), before);
    EXPECT_EQ(namesIn(dir.path()), namesIn(dir.path(), /*withoutHidden=*/true));
}

INSTANTIATE_TEST_SUITE_P(
    Copies, TooLargeForTheFileSystem,
    ::testing::Values(TooLargeRow{"facade.copy.qx5.over", "a/in.qx5", "b/out.qx5", "a/in.qx5", ""},
                      TooLargeRow{"facade.copy.qx5.over", "a/in.qx5", "b/out.qx5", "a/in.qx5", "all"},
                      TooLargeRow{"facade.copy.tiff.over", "a/in.tif", "b/out.tif", "a/in.tif", "all"},
                      TooLargeRow{"set.copy.over", "a/s.json", "b/s.json", "a/seq002_c1.tif", ""},
                      TooLargeRow{"set.copy.over", "a/s.json", "b/s.json", "a/seq002_c1.tif", "all"}));

// ---- the error a failed set operation leaves ----

struct SetFailureRow {
    const char* operation;
};

void PrintTo(const SetFailureRow& row, std::ostream* out) {
    *out << row.operation;
}

class FailedSetOperation : public ::testing::TestWithParam<SetFailureRow> {};

// A set operation that answers false leaves errno at the error that stopped
// it, not at one its undoing met, and every file as it was.
TEST_P(FailedSetOperation, LeavesTheCauseInErrno) {
    ASSERT_TRUE(Lacking::loaded()) << "run with the lacking shim preloaded (LD_PRELOAD)";
    const FaultNet::Operation* op = FaultNet::findOperation(GetParam().operation);
    ASSERT_NE(op, nullptr);
    const TovTest::TempDir dir;
    op->prepare(dir.path());
    const Listing before = listing(dir.path());
    FaultNet::Recorder out;
    int error = 0;
    {
        // Every rename that must not replace finds its name taken.
        const Lacking lacking("noreplace=17");
        errno = 0;
        op->run(dir.path(), out);
        error = errno;
    }
    ASSERT_FALSE(out.answer().empty());
    EXPECT_TRUE(FaultNet::isError(out.answer().front().second));
    EXPECT_EQ(error, EEXIST) << std::strerror(error);
    EXPECT_EQ(listing(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Sets, FailedSetOperation,
                         ::testing::Values(SetFailureRow{"set.copy.fresh"}, SetFailureRow{"set.copy.over"},
                                           SetFailureRow{"set.move.fresh"}, SetFailureRow{"set.delete"}),
                         [](const ::testing::TestParamInfo<SetFailureRow>& info) {
                             std::string name = info.param.operation;
                             for (char& c : name)
                                 if (c == '.') c = '_';
                             return name;
                         });

}  // namespace
