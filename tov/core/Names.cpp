#include "tov/core/detail/Names.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "tov/core/detail/Os.h"

namespace Tov::detail {

namespace {

constexpr std::string_view kNamePrefix = ".tov-";
constexpr std::string_view kHiddenSuffix = ".part";

// The mark of the operation running on this thread (NameMark), if any:
// a plain pointer, whose first use registers no destructor (which may
// allocate, and ends the process when that fails).
thread_local const std::string* t_nameMark = nullptr;

// "<process>-<mark><random>", the part that makes a fresh name fresh.
std::string freshPart() {
    return std::to_string(processId()) + "-" + (t_nameMark != nullptr ? *t_nameMark : std::string()) +
           unforeseeableBits();
}

// Whether text is "<digits>-<letters and digits>", a fresh part.
bool isFreshPart(std::string_view text) {
    const size_t dash = text.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == text.size()) return false;
    const auto all = [](std::string_view part, auto&& test) {
        return std::all_of(part.begin(), part.end(),
                           [&](char c) { return test(static_cast<unsigned char>(c)); });
    };
    return all(text.substr(0, dash), ::isdigit) && all(text.substr(dash + 1), ::isalnum);
}

}  // namespace

// The text of a search for a fresh name that found none.
std::string noFreshName(const std::string& what, int error) {
    if (error != EEXIST) return what;
    return what + ": each of " + std::to_string(kHiddenNameAttempts) + " fresh names tried was taken";
}

std::string fileNameOf(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

std::string hiddenNameBeside(const std::string& target) {
    const std::string name = std::string(kNamePrefix) + freshPart() + std::string(kHiddenSuffix);
    return (std::filesystem::path(target).parent_path() / name).string();
}

bool isHiddenName(const std::string& path) {
    const std::string name = fileNameOf(path);
    const std::string_view view(name);
    return view.starts_with(kNamePrefix) && view.ends_with(kHiddenSuffix) &&
           view.size() > kNamePrefix.size() + kHiddenSuffix.size() &&
           isFreshPart(
               view.substr(kNamePrefix.size(), view.size() - kNamePrefix.size() - kHiddenSuffix.size()));
}

namespace {

// The first `size` bytes of text or fewer, never cutting a UTF-8 sequence,
// and at least its first character.
std::string_view cutAt(std::string_view text, std::size_t size) {
    if (text.size() <= size) return text;
    const auto continues = [&text](std::size_t at) {
        return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
    };
    std::size_t end = size;
    while (end > 0 && continues(end)) --end;
    if (end == 0) {
        end = 1;
        while (continues(end)) ++end;
    }
    return text.substr(0, end);
}

}  // namespace

std::string freshNameBeside(const std::string& target) {
    const std::filesystem::path path(target);
    const std::string stem = path.stem().string();
    std::string extension = path.extension().string();
    const std::string part = std::string(kNamePrefix) + freshPart();
    // A name the file system would refuse as too long keeps the fresh part
    // whole (its mark tells whose it is) and gives up the end of its stem,
    // then of its extension: the name has only to lie beside target and be
    // fresh; the document that names it says which frame it is.
    if (part.size() + extension.size() + 1 > NAME_MAX)
        extension = std::string(cutAt(extension, NAME_MAX - part.size() - 1));
    const std::size_t room = NAME_MAX - part.size() - extension.size();
    const std::string name = std::string(cutAt(stem, room)) + part + extension;
    return (path.parent_path() / name).string();
}

bool isFreshName(const std::string& path) {
    const std::string name = fileNameOf(path);
    const std::string_view view(name);
    // "<stem>.tov-<process>-<random>.<ext>", the stem not empty.
    const size_t extension = view.rfind('.');
    if (extension == std::string_view::npos || extension + 1 == view.size()) return false;
    const size_t prefix = view.rfind(kNamePrefix, extension);
    if (prefix == 0 || prefix == std::string_view::npos) return false;
    const size_t part = prefix + kNamePrefix.size();
    return part < extension && isFreshPart(view.substr(part, extension - part));
}

std::string newNameMark() {
    return unforeseeableBits();
}

NameMark::NameMark(std::string mark) : m_mark(std::move(mark)), m_previous(t_nameMark) {
    if (!m_mark.empty()) t_nameMark = &m_mark;
}

NameMark::~NameMark() {
    t_nameMark = m_previous;
}

bool carriesMark(const std::string& path, const std::string& mark) {
    const bool hidden = isHiddenName(path);
    if (mark.empty() || !(hidden || isFreshName(path))) return false;
    const std::string name = fileNameOf(path);
    // The random part: after the first dash past the last ".tov-", up to
    // the hidden suffix or the extension.
    const size_t end = hidden ? name.size() - kHiddenSuffix.size() : name.rfind('.');
    const size_t prefix = name.rfind(kNamePrefix, end);
    if (prefix == std::string::npos) return false;
    const size_t dash = name.find('-', prefix + kNamePrefix.size());
    if (dash == std::string::npos || dash >= end) return false;
    const std::string_view random = std::string_view(name).substr(dash + 1, end - dash - 1);
    return random.size() > mark.size() && random.starts_with(mark);
}

namespace {
constexpr std::string_view kJournalSuffix = ".journal";
}  // namespace

std::string journalNameOf(const std::string& name) {
    std::string journal = std::string(kNamePrefix) + fileNameOf(name) + std::string(kJournalSuffix);
    if (journal.size() <= NAME_MAX) return journal;
    // A name too long to be kept whole is kept by its hash (FNV-1a).
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : fileNameOf(name)) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(kNamePrefix) + hex + std::string(kJournalSuffix);
}

bool isJournalName(const std::string& path) {
    const std::string name = fileNameOf(path);
    const std::string_view view(name);
    return view.starts_with(kNamePrefix) && view.ends_with(kJournalSuffix) &&
           view.size() > kNamePrefix.size() + kJournalSuffix.size();
}

std::string nameBeside(const std::string& target, Beside kind) {
    return kind == Beside::Hidden ? hiddenNameBeside(target) : freshNameBeside(target);
}

std::string renameBeside(const std::string& from, const std::string& target, Beside kind) {
    int error = 0;
    std::optional<std::string> name =
        giveNameBeside(target, kind, error, [&](const std::string& to) { return renameNoReplace(from, to); });
    if (!name) throwSystemError(error, noFreshName(from + " not renamed beside " + target, error));
    return std::move(*name);
}

std::string linkBeside(const std::string& from, const std::string& target, Beside kind) {
    int error = 0;
    std::optional<std::string> name =
        giveNameBeside(target, kind, error, [&](const std::string& to) { return linkNoReplace(from, to); });
    if (!name) throwSystemError(error, noFreshName(from + " not given a name beside " + target, error));
    return std::move(*name);
}

}  // namespace Tov::detail
