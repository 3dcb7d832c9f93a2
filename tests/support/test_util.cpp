/*
 * Gives the tests scratch folders, shell commands, whole-file reads and writes, and repeatable
 * data. sh and have_tool both go through run, which folds exit code and output into one result,
 * and the text form of write_file forwards to the byte form. The program and source paths come
 * from macros, while the fixtures folder can be redirected at run time.
 */
#include "support/test_util.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace ombix::test {

TempDir::TempDir() {
    // mkdtemp replaces the X characters in place, so path_ is taken from tmpl only after the call.
    std::string tmpl = (fs::temp_directory_path() / "ombix-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overloads keep file system errors from throwing out of the destructor.
    std::error_code ec;
    // Make everything removable again (tests set read-only modes).
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Changing permissions follows links, so links to folders are passed over to leave their
        // targets alone. A folder gets its owner bits before the iterator steps into it, which
        // lets the walk descend.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

CommandResult run(const std::string& command) {
    CommandResult r;
    // The parentheses make the redirection cover the whole line; in "a; b 2>&1" only b's errors
    // would be captured.
    std::string full = "(" + command + ") 2>&1";
    FILE* p = popen(full.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

void sh(const std::string& command) {
    auto r = run(command);
    // A fatal assertion returns from sh only, so the calling test carries on unless it checks for
    // the failure.
    ASSERT_EQ(r.status, 0) << command << "\n" << r.output;
}

std::string sh_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        // A single quote cannot be escaped inside single quotes, so the string is closed, an
        // escaped quote added, and the string reopened: it's becomes 'it'\''s'.
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // Empty lines are kept, and a last line without a line feed counts: "a\n\nb" gives "a", "" and
    // "b".
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

bool have_tool(const std::string& name) { return run("command -v " + sh_quote(name)).status == 0; }

std::vector<uint8_t> read_file(const fs::path& p) {
    // A file that cannot be opened reads as empty, with no error; read_text behaves the same.
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_file(const fs::path& p, const std::vector<uint8_t>& data) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void write_file(const fs::path& p, const std::string& data) {
    write_file(p, std::vector<uint8_t>(data.begin(), data.end()));
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    // The standard fixes the output of mt19937, so a seed gives the same bytes with every standard
    // library.
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

std::vector<uint8_t> text_bytes(size_t n, uint32_t seed) {
    static const char* words[] = {"archive ", "entry ", "folder ", "stream ", "block ", "the ", "of ", "data\n",
                                  "ombix ",   "name ",  "zip ",    "tar ",    "7z ",    "and ", "a ",  "volume "};
    std::mt19937 rng(seed);
    std::vector<uint8_t> v;
    v.reserve(n + 16);
    while (v.size() < n) {
        // The 16 must match the number of words. The inner size check cuts the last word short so
        // that exactly n bytes come out.
        const char* w = words[rng() % 16];
        while (*w && v.size() < n) v.push_back(static_cast<uint8_t>(*w++));
    }
    return v;
}

fs::path fixtures_dir() {
    if (const char* e = std::getenv("OMBIX_FIXTURES")) return e;
    return OMBIX_FIXTURES_DIR;
}

fs::path engine_bin() { return OMBIX_ENGINE_BIN; }

fs::path app_bin() { return OMBIX_APP_BIN; }

fs::path source_dir() { return OMBIX_SOURCE_DIR; }

}  // namespace ombix::test
