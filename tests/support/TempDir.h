#pragma once
// A fresh temporary folder for one test, removed with everything in it when
// the object goes away.

#include <filesystem>
#include <string>

namespace TovTest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // The path of `name` inside the folder, as UTF-8 text.
    std::string file(const std::string& name) const;

private:
    std::filesystem::path m_path;
};

}  // namespace TovTest
