// Fills the desktop's files (the .desktop entry, the file managers'
// actions) from the format list at build time: @OMBIX_ARCHIVE_MIME_TYPES@
// becomes every format's MIME types, each followed by ";".
//   ombix-desktop-files TEMPLATE OUTPUT
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/archive/registry.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: ombix-desktop-files TEMPLATE OUTPUT\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "ombix-desktop-files: cannot read %s\n", argv[1]);
        return 1;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();

    std::string types;
    for (std::string_view m : ombix::registry::mime_types(ombix::registry::builtin())) (types += m) += ';';
    const std::string key = "@OMBIX_ARCHIVE_MIME_TYPES@";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + types.size()))
        text.replace(at, key.size(), types);

    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "ombix-desktop-files: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
