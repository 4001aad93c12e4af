#include "platform.h"

namespace dorima {

Platform linux_platform() { return Platform{}; }

} // namespace dorima
