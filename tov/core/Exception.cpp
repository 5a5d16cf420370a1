#include "tov/core/Exception.h"

namespace Tov {
namespace Exception {

Aborted::Aborted() : std::runtime_error("aborted") {}

Aborted::~Aborted() = default;

}  // namespace Exception
}  // namespace Tov
