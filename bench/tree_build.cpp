// Builds the folder tree of a synthetic 1,000,000-entry table and prints the
// build time and the memory the tree takes beside the table.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "engine/catalog/tree.hpp"

using namespace ombix;

namespace {

// A source-tree shape: folder entries first in each folder, files after,
// with every tenth file carrying an AppleDouble companion when asked.
EntryTable synthetic(size_t count, bool companions) {
    EntryTable t;
    std::string path;
    // Counts folders, files and companions alike, and is tested before each push, so the loops
    // stop at exactly the count asked for. Without companions a full folder gives 251 rows:
    // 1,000,000 rows are 3,984 full folders and a last one with 15 files.
    size_t made = 0;
    for (int top = 0; made < count; ++top) {
        for (int mid = 0; mid < 40 && made < count; ++mid) {
            std::string folder = "project/module" + std::to_string(top) + "/package" + std::to_string(mid);
            NewEntry d;
            d.path = folder;
            d.kind = EntryKind::Folder;
            (void)t.push(d);
            ++made;
            for (int f = 0; f < 250 && made < count; ++f) {
                path = folder + "/source_file_" + std::to_string(f) + ".cpp";
                NewEntry e;
                e.path = path;
                e.size = 1000 + f;
                e.packed = 400 + f;
                (void)t.push(e);
                ++made;
                // Files 0, 10, ... 240 get a companion, 25 in a full folder, which raises its rows
                // from 251 to 276.
                if (companions && f % 10 == 0 && made < count) {
                    path = "__MACOSX/" + folder + "/._source_file_" + std::to_string(f) + ".cpp";
                    // Only the path changes, so the companion is pushed with the sizes of its
                    // file.
                    e.path = path;
                    (void)t.push(e);
                    ++made;
                }
            }
        }
    }
    return t;
}

// Reads the kernel's peak resident size for the whole process. The number parser skips the blanks
// after the label and stops before the unit; -1 means the line was not found.
long peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Builds the same tree five times and keeps the shortest time, which is the least disturbed by
// other load. Each tree is destroyed after its time is taken, so freeing it is not counted.
void run(const char* label, const EntryTable& t, bool hide, bool merge) {
    double best = 1e9;
    size_t nodes = 0, bytes = 0;
    for (int round = 0; round < 5; ++round) {
        auto start = std::chrono::steady_clock::now();
        Tree tree = Tree::build(t, hide, merge);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, ms);
        nodes = tree.nodes.size();
        // Capacity is used instead of size, so spare room the vectors have allocated counts as
        // memory too.
        bytes = tree.nodes.capacity() * sizeof(TreeNode) + tree.child_array.capacity() * sizeof(uint32_t);
    }
    std::printf("%-28s entries %zu  nodes %zu  build %.1f ms (best of 5)  tree %.1f MiB (%.1f bytes/node)\n", label,
                t.size(), nodes, best, bytes / 1048576.0, double(bytes) / double(nodes));
}

}  // namespace

int main(int argc, char** argv) {
    size_t count = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
    EntryTable plain = synthetic(count, false);
    size_t table_bytes = plain.entries().capacity() * sizeof(Entry) + plain.names().capacity();
    std::printf("table: %zu entries, %.1f MiB (records and names)\n", plain.size(), table_bytes / 1048576.0);
    run("plain", plain, false, false);
    run("hide hidden", plain, true, false);
    // The first table is still alive here, so the peak printed at the end includes both tables.
    EntryTable mac = synthetic(count, true);
    run("merge AppleDouble", mac, false, true);
    std::printf("peak resident set: %.1f MiB\n", peak_rss_kib() / 1024.0);
    return 0;
}
