/*
 * Owns a uniquely named folder for the lifetime of an object: file() only forms paths inside it,
 * and the destructor removes it with its contents, ignoring errors.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace TovTest {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tov-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    m_path = name.data();
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::string TempDir::file(const std::string& name) const {
    return (m_path / name).string();
}

}  // namespace TovTest
