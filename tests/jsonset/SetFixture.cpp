#include "jsonset/SetFixture.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace TovTest {

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::map<std::string, std::string> filesBelow(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (!entry.is_directory())
            files[std::filesystem::relative(entry.path(), folder).generic_string()] = readText(entry.path());
    return files;
}

nlohmann::json setAttributes(int sequenceCount, int components, int width, int height) {
    return {{"bitsPerComponentInMemory", 16}, {"bitsPerComponentSignificant", 16},
            {"componentCount", components},   {"heightPx", height},
            {"sequenceCount", sequenceCount}, {"widthPx", width}};
}

nlohmann::json setDocument(int sequenceCount, int components,
                           const std::vector<std::vector<std::string>>& files) {
    nlohmann::json frames = nlohmann::json::array();
    for (const auto& names : files) frames.push_back({{"files", names}});
    return {{"attributes", setAttributes(sequenceCount, components)}, {"frames", frames}};
}

std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = std::filesystem::relative(entry.path(), root).string();
        if (entry.is_symlink())
            entries[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            entries[name] = "<folder>";
        else
            entries[name] = readText(entry.path());
    }
    return entries;
}

}  // namespace TovTest
