#pragma once
// The output of a seed program: the folder named by its only argument, into
// which it saves one file per seed.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace FuzzSeeds {

class Folder {
public:
    // Exits with a usage message unless exactly one folder is named.
    Folder(int argc, char** argv) {
        if (argc != 2) {
            std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
            std::exit(2);
        }
        m_dir = argv[1];
        std::filesystem::create_directories(m_dir);
    }
    ~Folder() { std::printf("%d seeds in %s\n", m_written, m_dir.c_str()); }

    template <class Bytes>
    void save(const std::string& name, const Bytes& bytes) {
        std::ofstream(m_dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ++m_written;
    }

private:
    std::filesystem::path m_dir;
    int m_written = 0;
};

}  // namespace FuzzSeeds
