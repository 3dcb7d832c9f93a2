// Hand-built ar containers: member headers with any field content, for
// the ar and deb tests.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace ombix::test {

inline std::string ar_header(const std::string& name, const std::string& size,
                             const std::string& time = "1600000000", const std::string& mode = "100644") {
    char h[61];
    std::snprintf(h, sizeof h, "%-16s%-12s%-6s%-6s%-8s%-10s`\n", name.c_str(), time.c_str(), "0", "0", mode.c_str(),
                  size.c_str());
    return std::string(h, 60);
}

// One member with its fill byte.
inline std::string ar_member(const std::string& name, const std::string& data) {
    std::string m = ar_header(name, std::to_string(data.size())) + data;
    if (m.size() % 2) m += '\n';
    return m;
}

inline std::string ar_archive(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string out = "!<arch>\n";
    for (const auto& [name, data] : members) out += ar_member(name, data);
    return out;
}

}  // namespace ombix::test
