#pragma once
// Where the frame files of a set live, and what a set may do with each. A
// document comes from anywhere: its names decide which files the set
// operations create, overwrite, rename and remove, so every name is checked
// before the first file-system call.
//
// Two checks. The form of a name (isSafe) refuses what designates no file.
// Where a name leads (SetFolder) is decided on the path as the system will
// resolve it: every existing component is looked up, links followed, and ".."
// taken from the folder a link really leads to. A set writes, copies, moves
// and removes only files that lie inside its own folder that way; a name that
// leads elsewhere, through ".." or through a link, is read like an absolute
// name and never written.
//
// What the check guards: the names and links present when it runs. A link
// swapped in between the check and the file-system call that follows is not
// caught; the folders of a set are expected to be the caller's own.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tov/core/detail/Os.h"

namespace Tov::JsonSetPaths {

// A name that has a root directory ("/data/x.tif").
bool isAbsolute(const std::string& name);

// False for an empty name, a name containing NUL, and a relative name that
// by its form names a folder rather than a file: ".", "..", "sub/", "a/..".
// Names with ".." components ("../raw/c0.tif") and absolute names pass: they
// may be read.
bool isSafe(const std::string& name);

// path made absolute with every existing component resolved as the system
// resolves it (links followed, "." dropped, ".." going to the parent of what
// the component before it really is); components from the first missing one
// on are taken as they stand. None when a component cannot be examined or
// links nest past the system's limit.
std::optional<std::filesystem::path> resolvedPath(const std::filesystem::path& path);

// The name under which a write onto path replaces the file: path itself
// (made absolute) when the system finds that file where the path says, at a
// name of its folder that no link has (`look`, a look at path that followed
// no link, tells) and with no "." or ".." on the way; otherwise the path
// resolved, so that the file a link leads to is the one replaced. None when
// it cannot be told.
std::optional<std::string> replacedPath(const std::string& path, const detail::NameStatus& look);

// Whether the two paths name one file: they resolve to the same path, or both
// exist as one file (a hard link). False when neither can be told.
bool sameFile(const std::string& a, const std::string& b);

// Whether two of the paths name one file, by the rule of sameFile.
bool anyTwoNameOneFile(const std::vector<std::string>& paths);

// Whether a frame name of the document at documentPath designates the
// document itself.
bool namesDocument(const std::string& documentPath, const std::string& name);

// Whether one of the frame names designates its set's document beside from,
// or the document to beside to: a copy or move would write one over the other.
bool namesEitherDocument(const std::vector<std::string>& names, const std::string& from,
                         const std::string& to);

// The file a frame name designates for a document at documentPath: an
// absolute name unchanged, any other in place of the document's own last
// path component (so a document without a folder leaves the name as it is).
std::string framePath(const std::string& documentPath, const std::string& name);

// What a set may do with the file of a frame name.
enum class Reach {
    Refused,  // no file: an unsafe name, or the document's folder itself
    Own,      // inside the set's folder: read, written, copied, moved and removed
    Foreign,  // absolute, or leading outside the set's folder: read only
};

// The folder of one set's document, resolved once for the checks of all its
// frame names.
class SetFolder {
public:
    explicit SetFolder(const std::string& documentPath);

    // True when path, resolved, lies strictly below the folder (resolved).
    // False when either cannot be resolved.
    bool holds(const std::string& path) const;

    Reach reach(const std::string& name) const;

    // Where a frame name leads, and for a name the set owns whether it
    // designates the set's document (by the rule of namesDocument; false for
    // any other name, and for a set without a document path). A plain name
    // is looked up once for both answers.
    struct Frame {
        Reach reach;
        bool isDocument;
    };
    Frame frame(const std::string& name) const;

private:
    // A name's reach, and the look at its file when that alone decided it (a
    // plain name right in the folder).
    struct Look {
        Reach reach;
        std::optional<detail::NameStatus> plain;
    };
    Look look(const std::string& name) const;
    bool holds(const std::string& path, std::optional<detail::NameStatus>* plain) const;
    // The folder resolved, looked up when a name first needs it: a plain
    // name needs only its own look.
    const std::optional<std::filesystem::path>& resolvedFolder() const;
    // Whether the file of a plain name, looked at (`file`), is the document.
    bool plainNameIsDocument(const std::string& path, const detail::NameStatus& file) const;

    std::string m_document;
    std::filesystem::path m_lexical;
    mutable std::optional<std::optional<std::filesystem::path>> m_resolved;
    mutable std::optional<detail::NameStatus> m_documentLook;
};

}  // namespace Tov::JsonSetPaths
