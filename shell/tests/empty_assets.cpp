#include <shell/assets.h>

// Tests of the shell logic run without the pages.
namespace shell {
std::span<const Asset> embedded_assets() { return {}; }
} // namespace shell
