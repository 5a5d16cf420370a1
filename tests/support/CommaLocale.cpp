#include "support/CommaLocale.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "support/TempDir.h"

extern char** environ;

// glibc's LOCPATH search list, which newlocale never frees, is suppressed for
// LeakSanitizer with the suites' other leaks of dependencies
// (LeakSuppressions.cpp).

namespace TovTest {
namespace {

constexpr const char* kGenerated = "de_DE.UTF-8";

// Where the comma locale comes from: its name, and the folder LOCPATH must
// name for it (empty for an installed one).
struct Source {
    std::string name;
    std::string locpath;
    std::string reason;
    std::unique_ptr<TempDir> folder;  // the generated locale, removed at exit
};

bool decimalComma(const char* name) {
    const locale_t loc = newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(nullptr));
    if (!loc) return false;
    const bool comma = std::strcmp(nl_langinfo_l(RADIXCHAR, loc), ",") == 0;
    freelocale(loc);
    return comma;
}

// Runs localedef without a shell: the arguments are fixed, the output path
// is a folder of our own.
int runLocaledef(const std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"localedef", "-i", "de_DE", "-f", "UTF-8", output};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "localedef", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Source find() {
    Source s;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
        if (decimalComma(name)) {
            s.name = name;
            return s;
        }
    s.folder = std::make_unique<TempDir>();
    const int status = runLocaledef(s.folder->file(kGenerated));
    // localedef reports warnings by its exit code too: the test below decides.
    const char* previous = std::getenv("LOCPATH");
    const std::string saved = previous ? previous : "";
    setenv("LOCPATH", s.folder->path().c_str(), 1);
    const bool comma = decimalComma(kGenerated);
    if (previous)
        setenv("LOCPATH", saved.c_str(), 1);
    else
        unsetenv("LOCPATH");
    if (comma) {
        s.name = kGenerated;
        s.locpath = s.folder->path().string();
    } else {
        s.reason =
            "no decimal-comma locale installed, and localedef -i de_DE -f UTF-8 " +
            std::string(status < 0 ? "could not run" : "gave none (exit " + std::to_string(status) + ")") +
            ": install Debian's locales package";
    }
    return s;
}

const Source& source() {
    static const Source s = find();
    return s;
}

}  // namespace

CommaLocale::CommaLocale() {
    const Source& s = source();
    if (s.name.empty()) return;
    m_savedLocale = std::setlocale(LC_ALL, nullptr);
    if (const char* locpath = std::getenv("LOCPATH")) {
        m_hadLocpath = true;
        m_savedLocpath = locpath;
    }
    if (!s.locpath.empty()) setenv("LOCPATH", s.locpath.c_str(), 1);
    try {
        m_savedGlobal = std::locale::global(std::locale(s.name));  // sets LC_ALL too
        m_switched = true;
    } catch (const std::runtime_error&) {
        m_switched = false;  // the C++ library refused the name
    }
}

CommaLocale::~CommaLocale() {
    if (m_savedLocale.empty()) return;
    if (m_switched) std::locale::global(m_savedGlobal);
    std::setlocale(LC_ALL, m_savedLocale.c_str());
    if (m_hadLocpath)
        setenv("LOCPATH", m_savedLocpath.c_str(), 1);
    else
        unsetenv("LOCPATH");
}

bool CommaLocale::required() {
    const char* value = std::getenv("TOV_REQUIRE_LOCALES");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

const std::string& CommaLocale::reason() const {
    static const std::string switchFailed = "setlocale refused the decimal-comma locale";
    return source().reason.empty() ? switchFailed : source().reason;
}

}  // namespace TovTest
