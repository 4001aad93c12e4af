#include "desktop/sway_ipc.h"

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace dorima {

std::optional<nlohmann::json> sway_request(std::uint32_t type) {
    const char* path = std::getenv("SWAYSOCK");
    if (!path || !*path) return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) return std::nullopt;
    std::strcpy(address.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    timeval limit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        char request[14] = {'i', '3', '-', 'i', 'p', 'c'};
        std::uint32_t length = 0;
        std::memcpy(request + 6, &length, 4);
        std::memcpy(request + 10, &type, 4);
        char header[14];
        if (write(fd, request, sizeof request) == sizeof request && recv(fd, header, sizeof header, MSG_WAITALL) == 14) {
            std::memcpy(&length, header + 6, 4);
            // A configuration or an output list is small; anything larger is not sway talking.
            if (length <= (4u << 20)) {
                reply.resize(length);
                if (recv(fd, reply.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length)) reply.clear();
            }
        }
    }
    close(fd);
    auto json = nlohmann::json::parse(reply, nullptr, false, true);
    if (json.is_discarded()) return std::nullopt;
    return json;
}

std::optional<OutputRect> focused_output(const nlohmann::json& outputs) {
    if (!outputs.is_array()) return std::nullopt;
    for (const auto& output : outputs) {
        if (!output.is_object() || output.value("focused", false) != true) continue;
        const auto rect = output.find("rect");
        if (rect == output.end() || !rect->is_object()) return std::nullopt;
        OutputRect found;
        for (auto [name, field] : {std::pair{"x", &found.x}, {"y", &found.y}, {"width", &found.width}, {"height", &found.height}}) {
            auto value = rect->find(name);
            if (value == rect->end() || !value->is_number_integer()) return std::nullopt;
            *field = value->get<int>();
        }
        if (found.width <= 0 || found.height <= 0) return std::nullopt;
        return found;
    }
    return std::nullopt;
}

bool config_binds_toggle(const nlohmann::json& config) {
    if (!config.is_object() || !config.contains("config") || !config["config"].is_string()) return false;
    std::istringstream text(config["config"].get<std::string>());
    for (std::string line; std::getline(text, line);) {
        auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, 7, "bindsym") != 0) continue;
        if (line.find("dorima --toggle") != std::string::npos || line.find("dorima --press") != std::string::npos)
            return true;
    }
    return false;
}

} // namespace dorima
