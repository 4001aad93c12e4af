/*
 * Finds the per-user data and cache directories from the XDG variables, falling back to the home
 * directory, and creates directories that only the user can enter.
 */
#include "paths.h"

#include <shell/paths.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace shell::detail {

namespace {
std::filesystem::path home_dir() {
    // An empty HOME counts as unset; the password database comes next, then /tmp.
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

namespace {
// Creates missing parents first, by recursion, and leaves existing directories as they are.
std::expected<void, std::string> make_dirs(const std::filesystem::path& dir) {
    struct stat info{};
    if (::stat(dir.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return {};
        return std::unexpected(dir.string() + ": " + std::strerror(ENOTDIR));
    }
    // The root is its own parent, so the comparison ends the recursion there.
    if (dir.has_parent_path() && dir.parent_path() != dir)
        if (auto parent = make_dirs(dir.parent_path()); !parent) return parent;
    // EEXIST is accepted because another process may create the directory after the stat above.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected("mkdir " + dir.string() + ": " + std::strerror(errno));
    return {};
}
} // namespace

std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir) {
    if (auto made = make_dirs(dir); !made) return made;
    struct stat info{};
    if (::stat(dir.c_str(), &info) != 0)
        return std::unexpected("stat " + dir.string() + ": " + std::strerror(errno));
    // Any group or other permission bit triggers the change, so an existing 0755 directory becomes
    // 0700. Only the last directory is tightened; parents that already existed keep their mode.
    if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected("chmod " + dir.string() + ": " + std::strerror(errno));
    return {};
}

std::filesystem::path user_cache_dir(const std::string& identifier) {
    return xdg_dir("XDG_CACHE_HOME", ".cache") / identifier;
}

} // namespace shell::detail

namespace shell {

std::filesystem::path user_data_dir(const std::string& identifier) { return detail::user_data_dir(identifier); }

} // namespace shell
