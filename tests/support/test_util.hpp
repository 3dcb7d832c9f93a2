// Helpers shared by the tests: scratch folders, files, and running the
// Debian tools that make fixtures.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombix::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary directory, removed with its
// contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

struct CommandResult {
    int status = -1;  // exit code, or -1 when it did not exit normally
    std::string output;  // standard output and error together
};

// Runs a shell command line; output is captured.
CommandResult run(const std::string& command);
// Runs a shell command line that must succeed: a fatal test failure,
// with its output, otherwise.
void sh(const std::string& command);
// Quotes one argument for the shell.
std::string sh_quote(const std::string& s);
inline std::string q(const fs::path& p) { return sh_quote(p.string()); }
// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);
// Whether a program is on PATH.
bool have_tool(const std::string& name);

std::vector<uint8_t> read_file(const fs::path& p);
std::string read_text(const fs::path& p);
void write_file(const fs::path& p, const std::vector<uint8_t>& data);
void write_file(const fs::path& p, const std::string& data);

// Deterministic pseudo-random bytes (for incompressible content).
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed = 1);
// Compressible text-like bytes.
std::vector<uint8_t> text_bytes(size_t n, uint32_t seed = 1);

// Folder of the public sample archives (tests/fixtures; OMBIX_FIXTURES
// overrides it).
fs::path fixtures_dir();
// The engine driver program.
fs::path engine_bin();
// The application program.
fs::path app_bin();
// The root of the source tree.
fs::path source_dir();

// Ends the test as skipped, naming the path, when a sample it reads is
// missing (a partial checkout, or OMBIX_FIXTURES pointing elsewhere).
#define OMBIX_NEED_FIXTURE(where)                                                         \
    do {                                                                                  \
        const std::filesystem::path ombix_needed_ = (where);                              \
        if (!std::filesystem::exists(ombix_needed_))                                      \
            GTEST_SKIP() << "sample missing: " << ombix_needed_.string();                 \
    } while (0)

// Sets an environment variable (or, with a null value, unsets it) for one
// scope, putting back what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace ombix::test

// Skips the current test when a tool the fixture needs is missing.
#define OMBIX_REQUIRE_TOOL(name)                                              \
    do {                                                                      \
        if (!::ombix::test::have_tool(name)) GTEST_SKIP() << name << " not installed"; \
    } while (0)
