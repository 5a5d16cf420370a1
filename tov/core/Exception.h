#pragma once
// The exception of an aborted pixel transfer.

#include <stdexcept>

#include "tov/core/Export.h"

namespace Tov {
namespace Exception {

class TOV_EXPORT Aborted : public std::runtime_error {
public:
    Aborted();  // what() is "aborted"
    ~Aborted() override;
};

}  // namespace Exception
}  // namespace Tov
