#pragma once
// Small helpers shared by the tests of the local state: a private data directory, file
// contents and modes, and the diagnostic lines a call writes.
#include "commands/commands.h"

#include <shell/headless.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace dorima::testing {

// The product's commands as a page calls them, through the headless shell's bridge, on a
// data directory of the test's own.
struct CommandsThroughBridge {
    explicit CommandsThroughBridge(const std::filesystem::path& data_dir) : app(setup()) {
        app.set_data_dir(data_dir);
    }
    shell::Setup setup() {
        shell::Setup s;
        s.router = [this](shell::App& a, const shell::Caller&, const std::string& name,
                          const Json& args) {
            CommandContext ctx{a, core};
            return route_command(command_table(), ctx, name, args);
        };
        return s;
    }
    shell::CommandResult call(const std::string& name, const Json& args = Json::object()) {
        return app.invoke("main", name, args);
    }
    Core core;
    shell::HeadlessApp app;
};

// A fresh directory under /tmp, removed with everything in it at the end of the test.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "dorima-test.XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    const std::filesystem::path& root() const { return root_; }
    // The application data directory; not created.
    std::filesystem::path data() const { return root_ / "data" / "app.dorima"; }

  private:
    std::filesystem::path root_;
};

inline std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void put_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs fn and returns what it wrote to standard error.
template <class Fn> std::string stderr_of(Fn&& fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
}

} // namespace dorima::testing
