#pragma once
// What the library names. Every file it makes beside another (a copy or
// replacement while it is written, a frame file waiting for its document, a
// second name of a set's frame) has a name of the library's own form, which
// readers of a folder pass over and the next writer recognises:
// - hidden names, ".tov-<process>-<random>.part": a file no reader opens;
// - fresh names, "<stem>.tov-<process>-<random>.<ext>": a file a document
//   may name, of the target's own kind;
// - a set writer's journal, ".tov-<document name>.journal".
// The <random> part comes from the kernel, and starts with the mark of the
// operation under way on the thread (NameMark), so that what an operation
// that stopped half-way made is told from a file of the same form that it
// did not make. The system calls these names are made with are the OS
// layer's (Os.h).

#include <cerrno>
#include <optional>
#include <string>

#include "tov/core/Export.h"

namespace Tov::detail {

// The file name of a path (its last component).
TOV_INTERNAL std::string fileNameOf(const std::string& path);
// The text of a search for a fresh name that found none (`error`, EEXIST
// when every name tried was taken), beginning with `what`.
TOV_INTERNAL std::string noFreshName(const std::string& what, int error);

// A fresh hidden name in the folder of target: ".tov-<process>-<random>.part",
// its random part from the kernel, so that no other process (one with the
// same number after a restart, a neighbour who reads it) can foresee it.
// Readers of a folder pass such names over, and a failed write that left
// one behind is recognised by it.
TOV_INTERNAL std::string hiddenNameBeside(const std::string& target);
// Whether path's file name has the form hiddenNameBeside gives: a file that
// a replacement will rename (and whose folder it will sync) when it commits.
TOV_INTERNAL bool isHiddenName(const std::string& path);
// A fresh name in the folder of target that readers take for a file of
// target's own kind: target's name with ".tov-<process>-<random>" before its
// extension ("seq002_c1.tov-812-3f09a2c4d1e8b7a6.tif"). A new set document
// names such a file while the file the live document names still has
// target's name.
TOV_INTERNAL std::string freshNameBeside(const std::string& target);
// Whether path's file name has the form freshNameBeside gives.
TOV_INTERNAL bool isFreshName(const std::string& path);
// An operation's mark: while a NameMark is in place on a thread, every
// fresh or hidden name the layer makes on that thread carries the mark in
// its random part ("<process>-<mark><random>"), so that what an operation
// which stopped half-way made is told, by its mark, from a file of the same
// form that it did not make. The mark's bits come from the kernel, like a
// name's. Marks nest: the innermost stands until it goes.
TOV_INTERNAL std::string newNameMark();
class TOV_INTERNAL NameMark {
public:
    // An empty mark puts none in place (names are as without one).
    explicit NameMark(std::string mark);
    NameMark(const NameMark&) = delete;
    NameMark& operator=(const NameMark&) = delete;
    ~NameMark();

private:
    std::string m_mark;
    const std::string* m_previous;
};
// Whether path's file name is a fresh or hidden name made under `mark`.
TOV_INTERNAL bool carriesMark(const std::string& path, const std::string& mark);
// The journal a writer of the file `name` keeps beside it (".tov-<name>.journal"),
// and whether a file name has that form.
TOV_INTERNAL std::string journalNameOf(const std::string& name);
TOV_INTERNAL bool isJournalName(const std::string& path);
// How many fresh names a maker of hidden files tries before it gives up
// (each taken by chance, or by another who made names there in bulk); the
// error then says that every name tried was taken.
inline constexpr int kHiddenNameAttempts = 64;

// Which kind of fresh name beside a target a file is given.
enum class Beside {
    Hidden,   // hiddenNameBeside: no reader opens it
    Visible,  // freshNameBeside: a document may name it
};
TOV_INTERNAL std::string nameBeside(const std::string& target, Beside kind);
// Tries fresh names of that kind beside target with `give` (which answers 0
// or the errno value, EEXIST when the name is taken) until one is not taken:
// the name given, or none with the last error in `error`.
template <class Give>
std::optional<std::string> giveNameBeside(const std::string& target, Beside kind, int& error, Give&& give) {
    error = EEXIST;
    for (int attempt = 0; attempt < kHiddenNameAttempts && error == EEXIST; ++attempt) {
        std::string name = nameBeside(target, kind);
        error = give(name);
        if (error == 0) return name;
    }
    return std::nullopt;
}
// Renames from to a fresh name beside target (never replacing anything):
// the name. Throws std::system_error.
TOV_INTERNAL std::string renameBeside(const std::string& from, const std::string& target,
                                      Beside kind = Beside::Hidden);
// Gives from a second, fresh name beside target (never replacing anything):
// the name. Throws std::system_error.
TOV_INTERNAL std::string linkBeside(const std::string& from, const std::string& target,
                                    Beside kind = Beside::Hidden);

}  // namespace Tov::detail
