#pragma once
// Copying, moving and deleting the files of a format that spans several files.
// Reached from an IoImageFileDevice by dynamic cast; paths are UTF-8.

#include <string>

#include "tov/core/Export.h"

namespace Tov {

class TOV_EXPORT IoFile {
public:
    virtual bool copyFile(const std::string& from, const std::string& to, bool overwrite) const = 0;
    virtual bool moveFile(const std::string& from, const std::string& to) const = 0;
    virtual bool deleteFile(const std::string& path) const = 0;

protected:
    // Never deleted through this interface.
    ~IoFile() = default;
};

}  // namespace Tov
