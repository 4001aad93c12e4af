#include "paths.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace shell::detail {

namespace {
std::filesystem::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/tmp";
}

std::filesystem::path xdg_dir(const char* var, const char* fallback) {
    // Relative values are invalid by the XDG rules and must be ignored.
    if (const char* v = std::getenv(var); v && *v == '/') return v;
    return home_dir() / fallback;
}
} // namespace

std::filesystem::path user_data_dir(const std::string& identifier) {
    return xdg_dir("XDG_DATA_HOME", ".local/share") / identifier;
}

std::filesystem::path user_cache_dir(const std::string& identifier) {
    return xdg_dir("XDG_CACHE_HOME", ".cache") / identifier;
}

} // namespace shell::detail
