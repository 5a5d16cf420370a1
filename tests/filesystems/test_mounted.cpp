// Every write road on file systems mounted for this run as users mount them:
// exFAT through FUSE on a loop device, sshfs to a server on this machine's
// loopback, the kernel's overlay and the FUSE overlay. Each road must leave
// the files it leaves on the temporary folder's own disk. The mounts need
// root and the packages of scripts/install-deps.sh: without them the rows
// skip, and fail instead under TOV_REQUIRE_ROOT=1. They are made once, in a
// mount namespace of this process's own, and taken down at its end.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FileSystemRoads.h"
#include "support/HangDeadline.h"
#include "support/SystemLimits.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace TovFs;

bool rootRequired() {
    const char* required = std::getenv("TOV_REQUIRE_ROOT");
    return required && std::string(required) == "1";
}

// The programs this test starts run without the libraries preloaded into it
// (the lacking shim, a sanitizer's runtime).
std::string unloaded(const std::string& command) {
    return "LD_PRELOAD= " + command;
}

// A command of the shell, its output kept out of the test's: whether it exited 0.
bool run(const std::string& command) {
    return std::system((unloaded(command) + " >/dev/null 2>&1").c_str()) == 0;
}

// What a command of the shell printed (its first word), or empty when it failed.
std::string firstWordOf(const std::string& command) {
    FILE* pipe = ::popen((unloaded(command) + " 2>/dev/null").c_str(), "r");
    if (!pipe) return {};
    char word[256] = {};
    const bool read = std::fscanf(pipe, "%255s", word) == 1;
    return ::pclose(pipe) == 0 && read ? std::string(word) : std::string();
}

bool found(const std::string& program) {
    return run("command -v " + program);
}

// A program started in the background, ended (with the signal the kernel
// sends when this process goes) when the test program ends.
pid_t start(const std::vector<std::string>& argv) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::unsetenv("LD_PRELOAD");
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

bool isMountPoint(const fs::path& dir) {
    struct stat here {
    }, up{};
    return ::stat(dir.c_str(), &here) == 0 && ::stat(dir.parent_path().c_str(), &up) == 0 &&
           here.st_dev != up.st_dev;
}

// Whether dir became a mount point before the hang deadline (a FUSE daemon
// mounts once it has started).
bool waitForMount(const fs::path& dir) {
    const auto until = std::chrono::steady_clock::now() + TovTest::kHangDeadline;
    while (!isMountPoint(dir)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A port of the loopback that nothing listens on now.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// The mounts of the run: each row's folder, or why it is not there.
class Mounts {
public:
    static Mounts& get() {
        static Mounts mounts;
        return mounts;
    }

    // The folder of the row on its file system, or empty with `why` set.
    fs::path folder(const std::string& row, std::string& why) const {
        const auto it = m_folders.find(row);
        if (it != m_folders.end()) return it->second;
        const auto reason = m_why.find(row);
        why = reason != m_why.end() ? reason->second : m_whyNone;
        return {};
    }

    ~Mounts() {
        for (auto it = m_mounted.rbegin(); it != m_mounted.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
        for (const pid_t child : m_children) {
            ::kill(child, SIGTERM);
            ::waitpid(child, nullptr, 0);
        }
    }

private:
    Mounts() {
        if (::geteuid() != 0) {
            m_whyNone = "mounting needs root";
            return;
        }
        try {
            TovTest::enterPrivateMountNamespace();
        } catch (const std::exception& e) {
            m_whyNone = std::string("no mount namespace of its own: ") + e.what();
            return;
        }
        m_base = std::make_unique<TovTest::TempDir>();
        mountExfat();
        mountSshfs();
        mountOverlay();
        mountFuseOverlay();
    }

    fs::path made(const std::string& name) {
        const fs::path dir = m_base->path() / name;
        fs::create_directories(dir);
        return dir;
    }

    void mounted(const std::string& row, const fs::path& dir) {
        m_mounted.push_back(dir);
        const fs::path work = dir / "work";
        fs::create_directories(work);
        m_folders[row] = work;
    }

    void mountExfat() {
        if (!found("mkfs.exfat") || !found("mount.exfat-fuse") || !found("losetup")) {
            m_why["exfat"] = "mkfs.exfat, mount.exfat-fuse or losetup is missing (scripts/install-deps.sh)";
            return;
        }
        const fs::path image = m_base->path() / "exfat.img";
        const fs::path dir = made("exfat");
        { std::ofstream(image).close(); }
        fs::resize_file(image, 128u << 20);
        if (!run("mkfs.exfat " + image.string())) {
            m_why["exfat"] = "mkfs.exfat failed";
            return;
        }
        const std::string loop = firstWordOf("losetup -f --show " + image.string());
        if (loop.empty()) {
            m_why["exfat"] = "no loop device";
            return;
        }
        const bool ok = run("mount.exfat-fuse " + loop + " " + dir.string()) && waitForMount(dir);
        // Detached now, the loop device goes when its last user, the mount, does.
        run("losetup -d " + loop);
        if (!ok) {
            m_why["exfat"] = "mount.exfat-fuse failed";
            return;
        }
        mounted("exfat", dir);
    }

    void mountSshfs() {
        if (!found("sshfs") || !found("ssh-keygen") || !fs::exists("/usr/sbin/sshd")) {
            m_why["sshfs"] = "sshfs, ssh-keygen or sshd is missing (scripts/install-deps.sh)";
            return;
        }
        const fs::path keys = made("ssh");
        const fs::path served = made("served");
        const fs::path dir = made("sshfs");
        const std::string host = (keys / "host").string(), client = (keys / "client").string();
        if (!run("ssh-keygen -q -t ed25519 -N '' -f " + host) ||
            !run("ssh-keygen -q -t ed25519 -N '' -f " + client)) {
            m_why["sshfs"] = "ssh-keygen failed";
            return;
        }
        fs::copy_file(client + ".pub", keys / "authorized");
        // The server's own folder for its privileges, which Debian's sshd needs.
        fs::create_directories("/run/sshd");
        const int port = freePort();
        std::ofstream(keys / "sshd_config")
            << "ListenAddress 127.0.0.1\nPort " << port << "\nHostKey " << host << "\nAuthorizedKeysFile "
            << (keys / "authorized").string()
            << "\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
               "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\nSubsystem sftp internal-sftp\n"
               "PidFile none\n";
        m_children.push_back(start({"/usr/sbin/sshd", "-D", "-e", "-f", (keys / "sshd_config").string()}));
        // The server answers once it listens: sshfs tries until it mounts or the deadline passes.
        const auto until = std::chrono::steady_clock::now() + TovTest::kHangDeadline;
        bool ok = false;
        while (!ok && std::chrono::steady_clock::now() < until) {
            ok = run("sshfs -p " + std::to_string(port) + " -o IdentityFile=" + client +
                     ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes root@127.0.0.1:" +
                     served.string() + " " + dir.string()) &&
                 waitForMount(dir);
            if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!ok) {
            m_why["sshfs"] = "sshfs did not mount";
            return;
        }
        mounted("sshfs", dir);
    }

    void mountOverlay() {
        const fs::path lower = made("overlay.lower"), upper = made("overlay.upper"),
                       work = made("overlay.work");
        const fs::path dir = made("overlay");
        const std::string options =
            "lowerdir=" + lower.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string();
        if (::mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) != 0) {
            m_why["overlay"] = std::string("the kernel's overlay does not mount: ") + std::strerror(errno);
            return;
        }
        mounted("overlay", dir);
    }

    void mountFuseOverlay() {
        if (!found("fuse-overlayfs")) {
            m_why["fuse_overlayfs"] = "fuse-overlayfs is missing (scripts/install-deps.sh)";
            return;
        }
        const fs::path lower = made("fuse.lower"), upper = made("fuse.upper"), work = made("fuse.work");
        const fs::path dir = made("fuse_overlayfs");
        m_children.push_back(
            start({"fuse-overlayfs", "-f", "-o",
                   "lowerdir=" + lower.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string(),
                   dir.string()}));
        if (!waitForMount(dir)) {
            m_why["fuse_overlayfs"] = "fuse-overlayfs did not mount";
            return;
        }
        mounted("fuse_overlayfs", dir);
    }

    std::unique_ptr<TovTest::TempDir> m_base;
    std::map<std::string, fs::path> m_folders;
    std::map<std::string, std::string> m_why;
    std::string m_whyNone;
    std::vector<fs::path> m_mounted;
    std::vector<pid_t> m_children;
};

class MountedFileSystem : public ::testing::TestWithParam<const char*> {};

TEST_P(MountedFileSystem, EveryWriteRoadLeavesWhatItLeavesOnTheLocalDisk) {
    std::string why;
    const fs::path folder = Mounts::get().folder(GetParam(), why);
    if (folder.empty()) {
        if (rootRequired()) FAIL() << why;
        GTEST_SKIP() << why;
    }
    for (const FaultNet::Operation* op : writeRoads()) {
        SCOPED_TRACE(op->name);
        expectSameOutcome(reference(*op), runRoad(*op, folder));
    }
}

INSTANTIATE_TEST_SUITE_P(Mounted, MountedFileSystem,
                         ::testing::Values("exfat", "sshfs", "overlay", "fuse_overlayfs"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return info.param; });

}  // namespace
