// ombix-engine: the engine on the command line, for end-to-end tests,
// benchmarks and scripts.
//
//   ombix-engine detect FILE
//   ombix-engine list ARCHIVE [--password P]
//   ombix-engine test ARCHIVE [--password P]
//   ombix-engine extract ARCHIVE DEST [--password P] [--writers N] [--policy skip|replace|keep-both]
//   ombix-engine cat FILE
//   ombix-engine create ARCHIVE INPUT... [--level fast|normal|best] [--threads N] [--split SIZE]
//                       [--replace] [--skip-clutter] [--password-file F]
//   ombix-engine edit ARCHIVE (--add PATH[=NAME] | --rename OLD=NEW | --delete NAME)... [--password-file F]
//
// The password may also come from OMBIX_PASSWORD or --password-file FILE,
// which keep it out of process listings; --password is wiped from the
// argument vector as soon as it is read. It is never printed.
//
// Exit status: 0 success, 1 an engine error (its text on standard error),
// 2 a usage error, 130 cancelled (SIGINT, SIGTERM or SIGHUP: the running
// operation stops cleanly; a second signal ends the process at once).

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/archive/archive.hpp"
#include "engine/codecs/codec.hpp"
#include "engine/create/create.hpp"
#include "engine/create/zip_edit.hpp"
#include "engine/catalog/entry.hpp"
#include "engine/archive/format.hpp"
#include "engine/formats/tar/tar.hpp"
#include "engine/extract/options.hpp"
#include "engine/base/progress.hpp"
#include "engine/io/fsx.hpp"
#include "engine/io/sys.hpp"
#include "engine/io/volume.hpp"
#include "tools/driver_options.hpp"

using namespace ombix;

namespace {

constexpr int kOk = 0;
constexpr int kEngineError = 1;
constexpr int kUsage = 2;
constexpr int kCancelled = 130;  // 128 + SIGINT, whichever signal stopped it

constexpr const char* kUsageText =
    "usage: ombix-engine detect FILE\n"
    "       ombix-engine list ARCHIVE [--password P]\n"
    "       ombix-engine test ARCHIVE [--password P]\n"
    "       ombix-engine extract ARCHIVE DEST [--password P] [--writers N] [--policy skip|replace|keep-both]\n"
    "       ombix-engine cat FILE\n"
    "       ombix-engine create ARCHIVE INPUT... [--level fast|normal|best] [--threads N] [--split SIZE]\n"
    "                           [--replace] [--skip-clutter] [--password-file F]\n"
    "       ombix-engine edit ARCHIVE (--add PATH[=FOLDER] | --rename OLD=NEW | --delete NAME)...\n"
    "  SIZE takes a suffix k, m or g (powers of 1024)\n"
    "  --password-file FILE or OMBIX_PASSWORD in place of --password\n";

struct UsageError {
    std::string text;
};

struct Args {
    std::vector<std::string> positional;
    std::optional<std::string> password;
    std::optional<uint32_t> writers;
    ConflictPolicy policy = ConflictPolicy::Skip;
    CreateOptions create;
    std::vector<EditOp> edits;
};

// 123, 64k, 10m, 2g (powers of 1024).
std::optional<uint64_t> parse_size(std::string_view v) {
    if (v.empty()) return std::nullopt;
    uint64_t unit = 1;
    switch (v.back()) {
    case 'k': case 'K': unit = 1ull << 10; break;
    case 'm': case 'M': unit = 1ull << 20; break;
    case 'g': case 'G': unit = 1ull << 30; break;
    default: break;
    }
    if (unit != 1) v.remove_suffix(1);
    if (v.empty() || v.size() > 15 || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    uint64_t n = std::stoull(std::string(v));
    if (n > UINT64_MAX / unit) return std::nullopt;
    return n * unit;
}

// The first line of the file.
std::optional<std::string> read_password_file(const std::string& path) {
    std::optional<std::string> line = fsx::first_line(path.c_str());
    if (line && !line->empty() && line->back() == '\r') line->pop_back();
    return line;
}

// Parses the arguments after the command, accepting only the options the
// command takes.
std::optional<UsageError> parse(int argc, char** argv, int first, bool takes_password, bool takes_extract,
                                bool takes_create, bool takes_edit, Args& args) {
    for (int i = first; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (takes_password && a == "--password") {
            auto v = value();
            if (!v) return UsageError{"--password needs a value"};
            args.password = std::move(v);
            // Hide it from process listings from now on.
            std::memset(argv[i], 'x', std::strlen(argv[i]));
        } else if (takes_password && a == "--password-file") {
            auto v = value();
            if (!v) return UsageError{"--password-file needs a file"};
            auto pw = read_password_file(*v);
            if (!pw) return UsageError{"cannot read the password file " + *v};
            args.password = std::move(pw);
        } else if (takes_extract && a == "--writers") {
            auto v = value();
            if (!v || v->empty() || v->size() > 4 || v->find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(*v) == 0)
                return UsageError{"--writers needs a count from 1 to 9999"};
            args.writers = static_cast<uint32_t>(std::stoul(*v));
        } else if (takes_extract && a == "--policy") {
            auto v = value();
            if (v == "skip") args.policy = ConflictPolicy::Skip;
            else if (v == "replace") args.policy = ConflictPolicy::Replace;
            else if (v == "keep-both") args.policy = ConflictPolicy::KeepBoth;
            else return UsageError{"--policy is skip, replace or keep-both"};
        } else if (takes_create && a == "--level") {
            auto v = value();
            if (v == "fast") args.create.level = LevelPreset::Fast;
            else if (v == "normal") args.create.level = LevelPreset::Normal;
            else if (v == "best") args.create.level = LevelPreset::Best;
            else return UsageError{"--level is fast, normal or best"};
        } else if (takes_create && a == "--threads") {
            auto v = value();
            if (!v || v->empty() || v->size() > 4 || v->find_first_not_of("0123456789") != std::string::npos)
                return UsageError{"--threads needs a count from 0 to 9999"};
            args.create.threads = std::stoull(*v);
        } else if (takes_create && a == "--split") {
            auto v = value();
            auto size = v ? parse_size(*v) : std::nullopt;
            if (!size) return UsageError{"--split needs a size such as 100m"};
            args.create.split_size = size;
        } else if (takes_create && a == "--replace") {
            args.create.replace = true;
        } else if (takes_create && a == "--skip-clutter") {
            args.create.skip_clutter = true;
        } else if (takes_edit && (a == "--add" || a == "--rename" || a == "--delete")) {
            auto v = value();
            if (!v || v->empty()) return UsageError{std::string(a) + " needs a value"};
            size_t eq = v->find('=');
            if (a == "--add") {
                // PATH or PATH=FOLDER: the folder inside the archive to add to.
                EditOp::Add add;
                add.inputs.push_back(v->substr(0, eq));
                if (eq != std::string::npos) add.folder = v->substr(eq + 1);
                args.edits.push_back({std::move(add)});
            } else if (a == "--rename") {
                if (eq == std::string::npos) return UsageError{"--rename takes OLD=NEW"};
                args.edits.push_back({EditOp::Rename{v->substr(0, eq), v->substr(eq + 1)}});
            } else {
                args.edits.push_back({EditOp::Delete{{*v}}});
            }
        } else if (a.starts_with("--") && a.size() > 2) {
            return UsageError{"unknown option " + std::string(a)};
        } else {
            args.positional.emplace_back(a);
        }
    }
    if (takes_password && !args.password) {
        if (const char* env = std::getenv("OMBIX_PASSWORD"); env && *env) args.password = env;
    }
    return std::nullopt;
}


// Ctrl-C, SIGTERM and SIGHUP cancel the running operation, which removes
// what it had not finished; a second one ends the process.
CancelFlag* g_cancel = nullptr;
extern "C" void on_interrupt(int) {
    if (g_cancel && !g_cancel->is_set()) {
        g_cancel->cancel();
        return;
    }
    std::_Exit(kCancelled);
}

void catch_stop_signals() {
    struct sigaction sa{};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

// Progress on standard error, only when it is a terminal.
class Console {
public:
    Console() : tty_(::isatty(STDERR_FILENO) == 1) {
        if (tty_) sink_ = [this](const ProgressEvent& ev) { show(ev); };
        g_cancel = &cancel_;
        catch_stop_signals();
    }
    ~Console() {
        finish();
        g_cancel = nullptr;
    }
    Progress& progress() { return progress_; }
    void finish() {
        if (shown_) std::fputs("\r\033[K", stderr);
        shown_ = false;
    }

private:
    void show(const ProgressEvent& ev) {
        if (ev.total_known && ev.total > 0 && ev.total != Progress::kNoTotal)
            std::fprintf(stderr, "\r\033[K%3u%%  %llu items",
                         static_cast<unsigned>(std::min<uint64_t>(100, ev.done * 100 / ev.total)),
                         static_cast<unsigned long long>(ev.items));
        else
            std::fprintf(stderr, "\r\033[K%llu bytes  %llu items", static_cast<unsigned long long>(ev.done),
                         static_cast<unsigned long long>(ev.items));
        std::fflush(stderr);
        shown_ = true;
    }

    bool tty_;
    bool shown_ = false;
    ProgressSink sink_;
    CancelFlag cancel_;
    Progress progress_{cancel_, tty_ ? &sink_ : nullptr};
};

std::string_view kind_name(EntryKind k) {
    switch (k) {
    case EntryKind::File: return "file";
    case EntryKind::Folder: return "folder";
    case EntryKind::Symlink: return "link";
    case EntryKind::Other: return "other";
    }
    return "other";
}

std::string time_text(const EntryTime& t) {
    auto u = t.to_unix();
    if (!u) return "-";
    time_t secs = static_cast<time_t>(u->first);
    struct tm tm;
    if (!gmtime_r(&secs, &tm)) return "-";
    char buf[64];
    if (std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return "-";
    return buf;
}

// Control characters would break the one-line-per-entry form, and names
// from an archive could drive the terminal with them. A backslash is
// doubled, so a name holding the text "\x01" never reads like one holding
// the byte.
std::string printable_path(std::string_view p) {
    std::string out;
    out.reserve(p.size());
    for (char c : p) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", u);
            out += esc;
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

// Texts may carry entry names from the archive: no control characters
// reach the terminal.
int engine_error(const EngineError& e) {
    std::fprintf(stderr, "ombix-engine: %s\n", printable_path(e.text()).c_str());
    return e.is(EngineError::Kind::Cancelled) ? kCancelled : kEngineError;
}

class PrintingSink final : public EntrySink {
public:
    void add_entry(const NewEntry& e) override {
        std::string line;
        line += kind_name(e.kind);
        line += '\t';
        line += std::to_string(e.size);
        line += '\t';
        line += e.packed ? std::to_string(*e.packed) : "-";
        line += '\t';
        line += time_text(e.time);
        line += '\t';
        line += printable_path(e.path);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
};

Result<ArchiveReaderPtr> open_archive(const std::string& path, const Args& args) {
    return archive::open(path, driver::open_options(args.password));
}

int cmd_detect(const Args& args) {
    auto f = format::detect_path(args.positional[0]);
    if (!f) return engine_error(EngineError::io(f.error(), args.positional[0]));
    if (*f == ArchiveFormat::None) {
        std::puts("not recognised");
        return kEngineError;
    }
    std::printf("%.*s\n", static_cast<int>(format_name(*f).size()), format_name(*f).data());
    return kOk;
}

int cmd_list(const Args& args) {
    auto reader = open_archive(args.positional[0], args);
    if (!reader) return engine_error(reader.error());
    CancelFlag cancel;
    Progress progress(cancel);
    PrintingSink sink;
    auto r = (*reader)->list(sink, progress);
    std::fflush(stdout);
    if (!r) return engine_error(r.error());
    return kOk;
}

int cmd_test(const Args& args) {
    auto reader = open_archive(args.positional[0], args);
    if (!reader) return engine_error(reader.error());
    ExtractOptions options;
    Console console;
    auto r = (*reader)->test(options, console.progress());
    console.finish();
    if (!r) return engine_error(r.error());
    std::puts("ok");
    return kOk;
}

int cmd_extract(const Args& args) {
    auto reader = open_archive(args.positional[0], args);
    if (!reader) return engine_error(reader.error());
    ExtractOptions options;
    options.policy = args.policy;
    options.restore_permissions = true;
    if (args.writers) options.writers = *args.writers;
    Console console;
    auto r = (*reader)->extract(args.positional[1], options, console.progress());
    console.finish();
    if (!r) return engine_error(r.error());
    std::printf("files %llu folders %llu links %llu skipped %llu bytes %llu\n",
                static_cast<unsigned long long>(r->files), static_cast<unsigned long long>(r->folders),
                static_cast<unsigned long long>(r->links), static_cast<unsigned long long>(r->skipped),
                static_cast<unsigned long long>(r->bytes));
    for (const std::string& w : r->warnings) std::printf("warning: %s\n", printable_path(w).c_str());
    return kOk;
}

// cat FILE: the decoded bytes of a single compressed stream on standard
// output; a compressed tar gives its decompressed tar stream.
int cmd_cat(const Args& args) {
    const std::string& path = args.positional[0];
    auto f = format::detect_path(path);
    if (!f) return engine_error(EngineError::io(f.error(), path));
    CodecKind codec = tar::codec_of(*f);
    auto source = ArchiveSource::open(path, format::is_archive_name);
    if (!source) return engine_error(source.error());
    if (codec == CodecKind::None && *f != ArchiveFormat::Tar) {
        // A compressed stream recognised by what it holds (a cpio.gz) is
        // still a compressed stream.
        std::array<uint8_t, 512> head;
        auto n = (*source)->read_full_at(head, 0);
        if (!n) return engine_error(EngineError::io(n.error(), path));
        const ArchiveFormat inner = format::detect_magic(std::span(head).first(*n));
        codec = inner == ArchiveFormat::Cpio ? CodecKind::None : format::stream_codec(inner).value_or(CodecKind::None);
    }
    if (codec == CodecKind::None && *f != ArchiveFormat::Tar)
        return engine_error(EngineError::unsupported("cat reads only compressed streams and tar archives"));
    auto decoder = codec::open_decoder(std::make_unique<SourceReader>(std::move(*source), 0), codec);
    if (!decoder) return engine_error(decoder.error());
    ByteArray buf(1u << 20);
    for (;;) {
        auto n = (*decoder)->read(buf.span());
        if (!n) return engine_error(EngineError::from_io(n.error()));
        if (*n == 0) return kOk;
        for (size_t done = 0; done < *n;) {
            auto w = sys::write(STDOUT_FILENO, buf.span().subspan(done, *n - done));
            if (!w) return engine_error(EngineError::io(w.error(), "standard output"));
            if (*w == 0) return engine_error(EngineError::io(IoError(IoKind::WriteZero, "failed to write whole buffer"), "standard output"));
            done += *w;
        }
    }
}

// create ARCHIVE INPUT...: the format comes from the archive's name.
int cmd_create(const Args& args) {
    std::filesystem::path archive = args.positional[0];
    std::vector<std::filesystem::path> inputs(args.positional.begin() + 1, args.positional.end());
    CreateOptions options = args.create;
    options.password = args.password;
    options.format = create::format_for_name(archive.filename().string());
    if (options.format == ArchiveFormat::None)
        return engine_error(EngineError::unsupported("the archive's name does not say its format (.zip, .tar, "
                                                     ".tar.gz, .tar.bz2, .tar.xz, .tar.zst)"));
    Console console;
    CreateOutcome outcome;
    auto r = create::run_job(archive, inputs, options, console.progress(), outcome);
    console.finish();
    for (const std::string& w : outcome.warnings) std::printf("warning: %s\n", printable_path(w).c_str());
    if (!r) return engine_error(r.error());
    std::printf("files %llu folders %llu links %llu read %llu written %llu volumes %zu\n",
                static_cast<unsigned long long>(outcome.files), static_cast<unsigned long long>(outcome.folders),
                static_cast<unsigned long long>(outcome.links), static_cast<unsigned long long>(outcome.bytes_read),
                static_cast<unsigned long long>(outcome.bytes_written), outcome.outputs.size());
    return kOk;
}

// edit ARCHIVE OP...: rewrites a ZIP archive beside itself.
int cmd_edit(const Args& args) {
    EditRequest request;
    request.archive = args.positional[0];
    request.ops = args.edits;
    request.password = args.password;
    request.level = args.create.level;
    request.threads = args.create.threads;
    Console console;
    auto r = edit::run(request, console.progress());
    console.finish();
    if (!r) return engine_error(r.error());
    for (const std::string& w : r->warnings) std::printf("warning: %s\n", printable_path(w).c_str());
    std::printf("copied %llu added %llu renamed %llu deleted %llu replaced %llu size %llu\n",
                static_cast<unsigned long long>(r->copied), static_cast<unsigned long long>(r->added),
                static_cast<unsigned long long>(r->renamed), static_cast<unsigned long long>(r->deleted),
                static_cast<unsigned long long>(r->replaced), static_cast<unsigned long long>(r->size));
    std::fflush(stdout);
    return kOk;
}

struct Command {
    std::string_view name;
    size_t positionals;  // the least; more only with `variadic`
    bool takes_password;
    bool takes_extract;
    int (*run)(const Args&);
    bool takes_create = false;
    bool variadic = false;
    bool takes_edit = false;
};

constexpr Command kCommands[] = {
    {"detect", 1, false, false, cmd_detect},
    {"list", 1, true, false, cmd_list},
    {"test", 1, true, false, cmd_test},
    {"extract", 2, true, true, cmd_extract},
    {"cat", 1, false, false, cmd_cat},
    {"create", 2, true, false, cmd_create, true, true},
    {"edit", 1, true, false, cmd_edit, true, false, true},
};

}  // namespace

// An AddressSanitizer build, whose leak check runs at exit: g++ announces
// one by a macro, clang by a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define OMBIX_ENGINE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OMBIX_ENGINE_ASAN 1
#endif
#endif
#ifndef OMBIX_ENGINE_ASAN
#define OMBIX_ENGINE_ASAN 0
#endif

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsageText, stderr);
        return kUsage;
    }
    std::string_view name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        std::fputs(kUsageText, stdout);
        return kOk;
    }
    for (const Command& c : kCommands) {
        if (c.name != name) continue;
        Args args;
        if (auto bad = parse(argc, argv, 2, c.takes_password, c.takes_extract, c.takes_create, c.takes_edit, args)) {
            std::fprintf(stderr, "ombix-engine: %s\n%s", bad->text.c_str(), kUsageText);
            return kUsage;
        }
        if (args.positional.size() != c.positionals && !(c.variadic && args.positional.size() > c.positionals)) {
            std::fprintf(stderr, "ombix-engine: %.*s takes %s%zu %s\n%s", static_cast<int>(c.name.size()), c.name.data(),
                         c.variadic ? "at least " : "", c.positionals, c.positionals == 1 ? "path" : "paths", kUsageText);
            return kUsage;
        }
        const int code = c.run(args);
        // Every command has joined its threads and closed its files by now.
        // Exiting at once skips the libraries' exit-time destructors (all of
        // libarchive's dependencies after a RAR run), which only free memory
        // the kernel takes back anyway, and would first fault in their code.
#if OMBIX_ENGINE_ASAN
        return code;  // the leak check runs at exit
#else
        std::fflush(nullptr);
        std::_Exit(code);
#endif
    }
    std::fprintf(stderr, "ombix-engine: unknown command %s\n%s", argv[1], kUsageText);
    return kUsage;
}
