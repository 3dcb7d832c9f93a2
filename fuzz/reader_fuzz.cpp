// One fuzz target per reader (the reader is chosen by the program's name,
// fuzz_<target>, one of the names the format descriptors give): the
// input is saved as an archive file, recognised, opened with that reader,
// listed, tested and extracted into a scratch folder.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "engine/archive/archive.hpp"
#include "engine/archive/format.hpp"
#include "engine/archive/registry.hpp"
#include "engine/extract/options.hpp"
#include "engine/io/volume.hpp"
#include "fuzz/fuzz_common.hpp"

using namespace ombix;

namespace {

using F = ArchiveFormat;

// The kinds this target reads (the descriptors that name it, in list
// order), and the archive's file name, from the first one's first suffix:
// recognition refines by it (a gzip stream named in.tar.gz is a tar.gz).
struct Target {
    std::vector<F> kinds;
    std::string file = "in";
};

Target make_target() {
    Target t;
    for (const FormatDescriptor* d : registry::builtin()) {
        if (d->fuzz_target != fuzz::target_name()) continue;
        if (t.kinds.empty() && !d->suffixes.empty()) t.file += d->suffixes[0];
        t.kinds.push_back(d->kind);
    }
    if (t.kinds.empty()) {
        std::fprintf(stderr, "no format names the fuzz target %s\n", fuzz::target_name().c_str());
        std::abort();
    }
    return t;
}

const Target& target() {
    static const Target t = make_target();
    return t;
}

class CountingSink final : public EntrySink {
public:
    void add_entry(const NewEntry& e) override {
        ++count;
        bytes += e.path.size();
    }
    uint64_t count = 0, bytes = 0;
};

void run(const uint8_t* data, size_t size) {
    const Target& t = target();
    const fs::path path = fuzz::write_input(t.file, data, size);
    auto source = ArchiveFile::open(path);
    if (!source) return;
    std::array<uint8_t, 4096> buf;
    auto n = (*source)->read_full_at(buf, 0);
    if (!n) return;
    const std::span<const uint8_t> head(buf.data(), *n);

    // Recognition, then the reader of this target.
    const FormatTable table = registry::builtin();
    const F found = registry::detect(table, **source, head);
    const F kind = std::find(t.kinds.begin(), t.kinds.end(), found) != t.kinds.end() ? found : t.kinds[0];
    const FormatDescriptor* d = registry::find(table, kind);
    if (!d || !d->open) return;
    OpenOptions options;
    OpenRequest request{*source, path, kind, &options, head};
    auto opened = d->open(request);
    if (!opened) return;
    GuardedReader reader(std::move(*opened));
    // What archive::open does with a given password.
    reader.set_password("fuzz");

    CancelFlag cancel;
    {
        Progress progress(cancel);
        CountingSink sink;
        (void)reader.list(sink, progress);
    }
    ExtractOptions eo;
    eo.writers = 2;
    {
        Progress progress(cancel);
        (void)reader.test(eo, progress);
    }
    const fs::path out = fuzz::scratch() / "out";
    {
        Progress progress(cancel);
        eo.restore_permissions = true;
        (void)reader.extract(out, eo, progress);
    }
    std::error_code ec;
    // Restored modes may have taken the owner's rights away.
    for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(out, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    fuzz::set_up(*argv);
    (void)target();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    run(data, size);
    return 0;
}
