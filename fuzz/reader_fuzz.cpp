// One fuzz target per reader (the reader is chosen at build time by
// OMBIX_FUZZ_TARGET): the input is saved as an archive file, recognised,
// opened with that reader, listed, tested and extracted into a scratch
// folder.
#include <algorithm>
#include <array>
#include <string_view>

#include "engine/archive/archive.hpp"
#include "engine/archive/format.hpp"
#include "engine/archive/registry.hpp"
#include "engine/extract/output.hpp"
#include "engine/io/volume.hpp"
#include "fuzz/fuzz_common.hpp"

using namespace ombix;

namespace {

using F = ArchiveFormat;

struct Target {
    std::string_view name;
    std::string_view file;  // the archive's file name (recognition uses it)
    // Kinds this target reads: the recognised kind when it is one of them,
    // else the first.
    std::array<F, 9> kinds;
    // For the compressed tar target: a recognised single stream is read as
    // the tar inside it.
    bool tar_inside = false;
};

constexpr F N = F::None;
constexpr Target kTargets[] = {
    {"zip", "in.zip", {F::Zip, N, N, N, N, N, N, N, N}},
    {"tar", "in.tar", {F::Tar, N, N, N, N, N, N, N, N}},
    {"tar_compressed",
     "in.tar",
     {F::TarGz, F::TarBz2, F::TarXz, F::TarZst, F::TarZ, F::TarLz4, F::TarLzma, F::TarLz, F::TarBr},
     true},
    {"single", "in.dat", {F::Gz, F::Bz2, F::Xz, F::Zst, F::Z, F::Lz4, F::Lzma, F::Lz, F::Br}},
    {"sevenzip", "in.7z", {F::SevenZip, N, N, N, N, N, N, N, N}},
    {"rar", "in.rar", {F::Rar5, F::Rar4, N, N, N, N, N, N, N}},
    {"cpio", "in.cpio", {F::Cpio, N, N, N, N, N, N, N, N}},
    {"ar", "in.a", {F::Ar, N, N, N, N, N, N, N, N}},
    {"deb", "in.deb", {F::Deb, N, N, N, N, N, N, N, N}},
    {"rpm", "in.rpm", {F::Rpm, N, N, N, N, N, N, N, N}},
    {"iso9660", "in.iso", {F::Iso, N, N, N, N, N, N, N, N}},
    {"cdimage", "in.bin", {F::Bin, F::Nrg, N, N, N, N, N, N, N}},
    {"arj", "in.arj", {F::Arj, N, N, N, N, N, N, N, N}},
    {"lha", "in.lzh", {F::Lzh, N, N, N, N, N, N, N, N}},
    {"xar", "in.xar", {F::Xar, F::Pkg, N, N, N, N, N, N, N}},
    {"cab", "in.cab", {F::Cab, N, N, N, N, N, N, N, N}},
};

constexpr const Target& target() {
    for (const Target& t : kTargets)
        if (t.name == OMBIX_FUZZ_TARGET) return t;
    return kTargets[0];
}
static_assert(target().name == OMBIX_FUZZ_TARGET, "unknown fuzz target");

F tar_of(F single) {
    switch (single) {
    case F::Gz: return F::TarGz;
    case F::Bz2: return F::TarBz2;
    case F::Xz: return F::TarXz;
    case F::Zst: return F::TarZst;
    case F::Z: return F::TarZ;
    case F::Lz4: return F::TarLz4;
    case F::Lzma: return F::TarLzma;
    case F::Lz: return F::TarLz;
    case F::Br: return F::TarBr;
    default: return single;
    }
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
    const fs::path path = fuzz::write_input(std::string(t.file), data, size);
    auto source = ArchiveFile::open(path);
    if (!source) return;
    std::array<uint8_t, 4096> buf;
    auto n = (*source)->read_full_at(buf, 0);
    if (!n) return;
    const std::span<const uint8_t> head(buf.data(), *n);

    // Recognition, then the reader of this target.
    const FormatTable table = registry::builtin();
    F found = registry::detect(table, **source, head);
    if (t.tar_inside) found = tar_of(found);
    F kind = std::find(t.kinds.begin(), t.kinds.end(), found) != t.kinds.end() && found != N ? found : t.kinds[0];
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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::set_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    run(data, size);
    return 0;
}
