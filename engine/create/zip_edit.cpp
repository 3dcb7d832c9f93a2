#include "engine/create/zip_edit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "engine/archive/format.hpp"
#include "engine/base/bytes.hpp"
#include "engine/create/staged.hpp"
#include "engine/create/zip_create.hpp"
#include "engine/create/zip_writer.hpp"
#include "engine/formats/zip/zip.hpp"
#include "engine/io/sys.hpp"

namespace ombix::edit {

namespace {

namespace fs = std::filesystem;

constexpr uint16_t kExtraZip64 = 0x0001;
constexpr uint16_t kExtraUnicodePath = 0x7075;
constexpr uint32_t k32 = 0xFFFFFFFF;
constexpr uint64_t kCopyPiece = 8u << 20;

// One central record as stored, with ZIP64 values applied.
struct RawEntry {
    zip::Record record;  // name as stored, extra without the ZIP64 field
    uint64_t offset = 0;
};

Status corrupt(std::string_view m) { return fail(EngineError::corrupt(m)); }

// The extra fields without those whose id is in `drop`.
std::vector<uint8_t> strip_extra(std::span<const uint8_t> extra, std::initializer_list<uint16_t> drop) {
    std::vector<uint8_t> out;
    zip::for_each_extra(extra, [&](uint16_t id, std::span<const uint8_t> d) {
        if (std::find(drop.begin(), drop.end(), id) != drop.end()) return;
        zip::Le le{out};
        le.u16(id);
        le.u16(static_cast<uint16_t>(d.size()));
        le.bytes(d);
    });
    return out;
}

Result<std::vector<RawEntry>> read_directory(const ArchiveSource& src, const zip::DirectoryLocation& loc,
                                             std::vector<uint8_t>& comment) {
    if (loc.size > (1ull << 32)) return fail(EngineError::unsupported("the central directory is too large to edit"));
    std::vector<uint8_t> cd(static_cast<size_t>(loc.size));
    OMBIX_TRY(src.read_exact_or_corrupt(cd, loc.start));
    // The archive comment follows the end record.
    if (src.size() >= 22) {
        std::vector<uint8_t> tail(static_cast<size_t>(std::min<uint64_t>(src.size(), 65535 + 22)));
        OMBIX_TRY(src.read_exact_or_corrupt(tail, src.size() - tail.size()));
        for (size_t i = tail.size() - 22 + 1; i-- > 0;) {
            if (le32(&tail[i]) == zip::kEndSig && i + 22 + le16(&tail[i + 20]) == tail.size()) {
                comment.assign(tail.begin() + static_cast<long>(i) + 22, tail.end());
                break;
            }
        }
    }
    std::vector<RawEntry> out;
    out.reserve(cd.size() / 46);
    for (size_t at = 0; at + 46 <= cd.size();) {
        const uint8_t* p = &cd[at];
        if (le32(p) != zip::kCentralSig) break;
        size_t nlen = le16(p + 28), elen = le16(p + 30), clen = le16(p + 32);
        if (at + 46 + nlen + elen + clen > cd.size()) return fail(EngineError::corrupt("central directory cut short"));
        RawEntry e;
        zip::Record& r = e.record;
        r.made_by = le16(p + 4);
        r.needed = le16(p + 6);
        r.flags = le16(p + 8);
        r.method = le16(p + 10);
        r.dos.time = le16(p + 12);
        r.dos.date = le16(p + 14);
        r.crc = le32(p + 16);
        r.compressed = le32(p + 20);
        r.size = le32(p + 24);
        r.internal = le16(p + 36);
        r.external = le32(p + 38);
        e.offset = le32(p + 42);
        r.name.assign(reinterpret_cast<const char*>(p + 46), nlen);
        auto extra = std::span(cd).subspan(at + 46 + nlen, elen);
        zip::for_each_extra(extra, [&](uint16_t id, std::span<const uint8_t> d) {
            if (id != kExtraZip64) return;
            size_t k = 0;
            auto take = [&](uint64_t& v) {
                if (v == k32 && k + 8 <= d.size()) {
                    v = le64(&d[k]);
                    k += 8;
                }
            };
            take(r.size);
            take(r.compressed);
            take(e.offset);
        });
        r.extra = strip_extra(extra, {kExtraZip64});
        r.comment.assign(cd.begin() + static_cast<long>(at + 46 + nlen + elen),
                         cd.begin() + static_cast<long>(at + 46 + nlen + elen + clen));
        e.offset = static_cast<uint64_t>(static_cast<int64_t>(e.offset) + loc.prefix);
        out.push_back(std::move(e));
        at += 46 + nlen + elen + clen;
    }
    return out;
}

// Extended attributes and permission bits of the old archive onto the new
// one; failures do not stop the edit.
void copy_metadata(int from, int to) {
    std::vector<char> names(64 * 1024);
    ssize_t n = ::flistxattr(from, names.data(), names.size());
    std::vector<char> value(64 * 1024);
    for (ssize_t i = 0; n > 0 && i < n;) {
        std::string_view name = names.data() + i;
        i += static_cast<ssize_t>(name.size()) + 1;
        // Our own marks belong to the temporary file, not to the archive.
        if (name.starts_with("user.ombix.")) continue;
        ssize_t v = ::fgetxattr(from, name.data(), value.data(), value.size());
        if (v >= 0) ::fsetxattr(to, name.data(), value.data(), static_cast<size_t>(v), 0);
    }
    struct stat st;
    if (::fstat(from, &st) == 0) (void)sys::fchmod(to, st.st_mode & 07777);
}

Status write_io(const IoStatus& s) {
    if (!s) return fail(EngineError::from_io(s.error(), {IoContext::Stage::Writing}));
    return {};
}

// Copies one entry raw: a fresh local header (ZIP64 where the sizes need
// it), the stored data unchanged, a fresh data descriptor when the entry
// uses one (flag bit 3 stays: a traditionally encrypted entry's check byte
// depends on it).
Status copy_entry(zip::ZipWriter& writer, const ArchiveSource& src, int fd, RawEntry raw,
                  std::optional<std::string> new_name, bool folder, Progress& progress) {
    uint8_t lh[30];
    OMBIX_TRY(src.read_exact_or_corrupt(lh, raw.offset));
    if (le32(lh) != zip::kLocalSig) return corrupt("no local header where the directory says");
    uint64_t name_len = le16(lh + 26), extra_len = le16(lh + 28);
    std::vector<uint8_t> local_extra(extra_len);
    OMBIX_TRY(src.read_exact_or_corrupt(local_extra, raw.offset + 30 + name_len));
    const uint64_t data_at = raw.offset + 30 + name_len + extra_len;
    zip::Record r = std::move(raw.record);
    std::vector<uint8_t> lextra;
    if (new_name) {
        r.name = *new_name + (folder ? "/" : "");
        bool ascii = std::all_of(r.name.begin(), r.name.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
        r.flags = static_cast<uint16_t>(ascii ? r.flags & ~zip::kFlagUtf8 : r.flags | zip::kFlagUtf8);
        // A Unicode path field would name the entry by its old name.
        r.extra = strip_extra(r.extra, {kExtraUnicodePath});
        lextra = strip_extra(local_extra, {kExtraZip64, kExtraUnicodePath});
    } else {
        lextra = strip_extra(local_extra, {kExtraZip64});
    }
    const bool descriptor = r.flags & zip::kFlagDescriptor;
    const bool zip64 = r.size >= k32 || r.compressed >= k32;
    if (auto s = writer.begin_copy(r, lextra, zip64); !s) return write_io(s);
    // The data moves in the kernel where it can, in pieces so that a
    // cancel is seen and progress reported.
    for (uint64_t left = r.compressed, at = data_at; left > 0;) {
        OMBIX_TRY(progress.check());
        uint64_t n = std::min<uint64_t>(left, kCopyPiece);
        auto got = writer.sink().copy_from(fd, at, n);
        if (!got) return write_io(fail(got.error()));
        if (*got != n) return corrupt("unexpected end of file");
        progress.add_done(n);
        progress.report_throttled();
        left -= n;
        at += n;
    }
    if (descriptor) {
        std::vector<uint8_t> d;
        zip::Le le{d};
        le.u32(0x08074B50);
        le.u32(r.crc);
        if (zip64) {
            le.u64(r.compressed);
            le.u64(r.size);
        } else {
            le.u32(static_cast<uint32_t>(r.compressed));
            le.u32(static_cast<uint32_t>(r.size));
        }
        OMBIX_TRY(write_io(writer.sink().write_all(d)));
    }
    return {};
}

}  // namespace

Result<EditOutcome> run(const EditRequest& request, Progress& progress) {
    if (request.ops.empty()) return fail(EngineError::unsupported("nothing to change"));
    char* resolved = ::realpath(request.archive.c_str(), nullptr);
    if (!resolved) return fail(EngineError::io(IoError::from_errno(errno), request.archive.string()));
    fs::path real(resolved);
    std::free(resolved);

    auto detected = format::detect_path(real);
    if (!detected) return fail(EngineError::io(detected.error(), real.string()));
    if (*detected == ArchiveFormat::None) return fail(EngineError::unsupported("not a recognised archive"));
    if (*detected != ArchiveFormat::Zip)
        return fail(EngineError::unsupported("Ombix can edit ZIP archives only, not " +
                                             std::string(format_name(*detected))));
    OMBIX_ASSIGN(auto reader, zip::open(real, request.code_page));
    OMBIX_TRY(refuse_volumes(real, reader->volume_count()));

    std::vector<Listed> entries;
    std::vector<bool> encrypted;
    OMBIX_TRY(reader->walk([&](const zip::CentralEntry& e) -> Status {
        OMBIX_TRY(progress.check());
        entries.push_back({normalise(e.name), e.kind, e.local_offset, e.compressed});
        encrypted.push_back(e.encrypted());
        return {};
    }));
    OMBIX_TRY(refuse_leading_data(entries));
    OMBIX_ASSIGN(Plan plan, apply_ops(entries, request.ops));

    OMBIX_ASSIGN(auto staged, StagedFile::create(real, true));
    const ArchiveSource& src = reader->source();
    const ArchiveFile* file = src.file();
    if (!file) {
        ::close(staged.second);
        return fail(EngineError::unsupported("an archive in several pieces (volumes) cannot be edited"));
    }
    copy_metadata(file->fd(), staged.second);
    std::vector<FileIdentity> excluded;
    if (auto id = create::identity_of_fd(file->fd())) excluded.push_back(*id);
    if (auto id = create::identity_of_fd(staged.second)) excluded.push_back(*id);
    ArchiveSink sink(staged.second);  // owns the descriptor from here

    EditOutcome out;
    CreateOutcome created;
    std::vector<std::vector<InputItem>> gathered;
    size_t gathered_count = 0;
    for (const AddRecord& add : plan.adds) {
        gathered.push_back(create::walk_inputs(add.inputs, excluded, request.skip_clutter, created));
        gathered_count += gathered.back().size();
    }
    name_added_items(plan, gathered, created.warnings);
    bool only_adds = std::all_of(request.ops.begin(), request.ops.end(),
                                 [](const EditOp& op) { return std::holds_alternative<EditOp::Add>(op.op); });
    if (gathered_count == 0 && only_adds)
        return fail(EngineError::unsupported("nothing to add (all inputs missing or skipped)"));
    drop_replaced_entries(entries, plan);
    follow_appledouble(entries, plan);
    std::vector<uint32_t> kept = kept_entries(plan);

    std::vector<uint8_t> comment;
    OMBIX_ASSIGN(std::vector<RawEntry> raw, read_directory(src, reader->location(), comment));
    {
        std::unordered_set<std::string_view> names;
        for (const Listed& e : entries)
            if (!names.insert(e.name).second)
                return fail(EngineError::unsupported(
                    "the archive has several entries with the same name and cannot be edited safely"));
    }
    if (raw.size() != entries.size())
        return fail(EngineError::unsupported("the archive's directory does not match its entries; it cannot be "
                                             "edited safely"));
    if (!plan.added.empty()) {
        for (uint32_t i : kept) {
            if (!encrypted[i]) continue;
            if (!request.password) return fail(EngineError::password_required());
            zip::EntryBuffers buffers;
            const zip::Record& r = raw[i].record;
            zip::EntryData data{raw[i].offset, r.compressed, r.size, r.crc, r.flags, r.method, std::nullopt};
            zip::for_each_extra(r.extra, [&](uint16_t id, std::span<const uint8_t> d) {
                if (id == zip::kExtraAes) data.aes = zip::parse_aes(d);
            });
            OMBIX_TRY(zip::open_entry(src, data, request.password, buffers));
            break;
        }
    }

    progress.set_total(progress_total(entries, kept, plan));
    zip::ZipWriter writer(sink);
    for (uint32_t i : kept) {
        OMBIX_TRY(progress.check());
        if (raw[i].offset != entries[i].offset)
            return fail(EngineError::unsupported(
                "the archive's directory does not match its entries; it cannot be edited safely"));
        std::optional<std::string> new_name;
        if (plan.states[i].state == Slot::State::Renamed) new_name = plan.states[i].new_name;
        OMBIX_TRY(copy_entry(writer, src, file->fd(), raw[i], new_name, entries[i].kind == EntryKind::Folder, progress));
        ++out.copied;
        progress.add_items(1);
        progress.report_throttled();
    }
    CreateOptions options{.password = request.password,
                          .threads = request.threads,
                          .replace = true,
                          .skip_clutter = request.skip_clutter,
                          .level = request.level,
                          .format = ArchiveFormat::Zip};
    OMBIX_TRY(create::write_zip(writer, plan.added, options, progress, created));
    OMBIX_TRY(progress.check());
    writer.set_comment(std::move(comment));
    OMBIX_TRY(write_io(writer.finish()));
    if (auto s = sink.flush_buffer(); !s) return fail(EngineError::io(s.error()));
    OMBIX_ASSIGN(out.size, staged.first.commit());
    progress.report();
    out.warnings = std::move(created.warnings);
    out.added = created.files + created.folders + created.links;
    out.replaced = plan.replaced;
    out.deleted = plan.deleted;
    out.renamed = plan.renamed;
    return out;
}

}  // namespace ombix::edit
