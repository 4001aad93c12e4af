// The release handler (/releases/<file>): files of the --releases folder, with manifests naming
// this service's own address.

#include "service_impl.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

namespace devservice {

void DevService::Impl::release_file(Call& c) {
    if (!options.releases_dir)
        return refuse(c.res, 404, "Каталог релизов не задан (--releases)");
    const std::string& name = c.args[0];
    bool safe =
        !name.empty() && name[0] != '.' && std::all_of(name.begin(), name.end(), [](char ch) {
            return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' ||
                   ch == '_' || ch == '+';
        });
    if (!safe)
        return refuse(c.res, 404, "Не найдено");
    std::ifstream in(*options.releases_dir / name, std::ios::binary);
    if (!in)
        return refuse(c.res, 404, "Не найдено");
    std::stringstream content;
    content << in.rdbuf();
    std::string bytes = content.str();
    if (name.ends_with(".json")) {
        // Manifests name their archives as {{base_url}}/releases/…, whatever port we got.
        const std::string mark = "{{base_url}}";
        for (size_t at = bytes.find(mark); at != std::string::npos; at = bytes.find(mark, at))
            bytes.replace(at, mark.size(), public_base());
        c.res.set_content(bytes, "application/json");
    } else {
        c.res.set_content(bytes, "application/octet-stream");
    }
    c.res.status = 200;
}

} // namespace devservice
