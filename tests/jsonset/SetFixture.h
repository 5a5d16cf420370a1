#pragma once
// Small JSON sets made in a temporary folder: documents, plain files standing
// in for frames, and a sentinel that hostile documents must leave alone.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace TovTest {

void writeText(const std::filesystem::path& path, const std::string& text);
std::string readText(const std::filesystem::path& path);

// Every file below the folder (its path below it, in generic form) with its content.
std::map<std::string, std::string> filesBelow(const std::filesystem::path& folder);

// Attributes of a frame `width` x `height`, 16 bits, `components` components.
nlohmann::json setAttributes(int sequenceCount, int components, int width = 4, int height = 3);

// A document with those attributes and one entry per frame naming `files`.
nlohmann::json setDocument(int sequenceCount, int components,
                           const std::vector<std::vector<std::string>>& files);

// Every file and folder below root by its relative path: a file's contents,
// "<folder>", or "-> " and a link's target.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

}  // namespace TovTest
