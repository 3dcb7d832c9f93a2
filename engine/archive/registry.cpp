/*
 * Turns a path into a format and then into a reader by walking a table of descriptors. Opening the
 * source comes first, then its leading bytes and name go through the probes, and the descriptor
 * found supplies the opener. The table is passed in with every call and nothing is kept between
 * calls. Its order matters, because the first matching probe wins. A missing volume is remembered
 * during opening so that the format can still be recognised before the refusal.
 */
#include "engine/archive/registry.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace ombix {

namespace fs = std::filesystem;
using F = ArchiveFormat;

namespace {

constexpr size_t kHead = 4096;

std::string file_name_of(const fs::path& p) {
    std::string n = p.filename().string();
    if (n == "." || n == "..") return {};
    return n;
}

// Accepts null, which is what a lookup gives for a name or content that matched no format.
bool has_flag(const FormatDescriptor* d, uint32_t flag) { return d && (d->flags & flag); }

F refined(const FormatDescriptor& d, F by_name) { return d.refine ? d.refine(by_name) : d.kind; }

EngineError no_reader(const FormatDescriptor& d) {
    return EngineError::unsupported("no reader for " + std::string(d.name) + " archives");
}

}  // namespace

// The text wanted must fit the 16-byte buffer; a longer one is reported as no match without
// reading.
bool probe::source_equals(const ArchiveSource& source, uint64_t offset, std::string_view want) {
    uint8_t buf[16];
    if (want.size() > sizeof buf) return false;
    auto r = source.read_exact_at(std::span(buf, want.size()), offset);
    return r && std::memcmp(buf, want.data(), want.size()) == 0;
}

namespace registry {

namespace {
volume::ArchiveNameCheck archive_names(FormatTable table) {
    // The table is a span, so the callable copies only the view; the descriptors behind it must
    // outlive the callable.
    return [table](std::string_view name) { return from_file_name(table, name) != F::None; };
}
}  // namespace

const FormatDescriptor* find(FormatTable table, ArchiveFormat kind) {
    for (const FormatDescriptor* d : table)
        if (d->kind == kind) return d;
    return nullptr;
}

std::string_view name_of(FormatTable table, ArchiveFormat kind) {
    const FormatDescriptor* d = find(table, kind);
    return d ? d->name : std::string_view("none");
}

std::vector<std::string_view> mime_types(FormatTable table) {
    std::vector<std::string_view> out;
    for (const FormatDescriptor* d : table)
        for (std::string_view m : d->mime_types)
            if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
    return out;
}

std::vector<std::string> open_patterns(FormatTable table) {
    std::vector<std::string> out;
    auto add = [&out](std::string p) {
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
    };
    for (const FormatDescriptor* d : table)
        for (std::string_view suffix : d->suffixes) {
            // Cuts a compound suffix to its last part: ".tar.gz" becomes "*.gz", the same pattern
            // ".gz" gives, and is added once.
            const size_t dot = suffix.rfind('.');
            add("*" + std::string(dot == std::string_view::npos ? suffix : suffix.substr(dot)));
        }
    for (const FormatDescriptor* d : table)
        for (std::string_view p : d->open_patterns) add(std::string(p));
    return out;
}

ArchiveFormat from_file_name(FormatTable table, std::string_view name) {
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    F best = F::None;
    // Only a strictly longer suffix replaces the best so far: "a.tar.gz" matches ".gz" with 3
    // characters but ".tar.gz" with 7, whatever their order. On equal length the earlier
    // descriptor stays.
    size_t best_len = 0;
    for (const FormatDescriptor* d : table)
        for (std::string_view suffix : d->suffixes)
            if (suffix.size() > best_len && lower.ends_with(suffix)) {
                best = d->kind;
                best_len = suffix.size();
            }
    return best;
}

ArchiveFormat detect(FormatTable table, const ArchiveSource& source, std::span<const uint8_t> head) {
    const F by_name = from_file_name(table, file_name_of(source.path()));
    const FormatDescriptor* named = find(table, by_name);

    // A magic match returns at once, so neither the deep probes nor the late ones run after it.
    for (const FormatDescriptor* d : table)
        if (d->magic && d->magic(head)) return refined(*d, by_name);

    F result = F::None;
    for (const FormatDescriptor* d : table)
        if (d->deep_probe && !(d->flags & format_flags::kLateProbe) && d->deep_probe(source, head)) {
            result = refined(*d, by_name);
            break;
        }
    // The name is trusted only for formats that allow it, and only after the magic and early deep
    // probes have failed. A name check, where there is one, can still turn the bytes down.
    if (result == F::None && has_flag(named, format_flags::kAcceptedByName) && (!named->name_check || named->name_check(head))) {
        result = by_name;
    }

    // Late probes look again when nothing was found or when the result is a plain disc image,
    // since such an image can carry a more specific signature elsewhere. Other results stand.
    if (result == F::None || has_flag(find(table, result), format_flags::kDiscImage)) {
        for (const FormatDescriptor* d : table)
            if (d->deep_probe && (d->flags & format_flags::kLateProbe) && d->deep_probe(source, head)) {
                result = d->kind;
                break;
            }
    }
    return result;
}

IoResult<ArchiveFormat> detect(FormatTable table, const ArchiveSource& source) {
    std::array<uint8_t, kHead> buf;
    // A source shorter than the buffer is no error: the probes get a span of just the bytes that
    // were read.
    OMBIX_ASSIGN(size_t n, source.read_full_at(buf, 0));
    return detect(table, source, std::span<const uint8_t>(buf.data(), n));
}

IoResult<ArchiveFormat> detect_path(FormatTable table, const fs::path& path) {
    auto opened = ArchiveSource::open(path, archive_names(table));
    if (opened) return detect(table, **opened);
    // Only a missing volume leads on to the single-file attempt; other failures to open are
    // returned as read errors.
    if (!opened.error().is(EngineError::Kind::MissingVolume)) return fail(EngineError::to_io_text(opened.error()));

    // Part of an incomplete set: look at this file alone, and fall back to
    // the whole archive's name when its own bytes say nothing.
    auto single = ArchiveFile::open(path);
    if (!single) return fail(EngineError::to_io_text(single.error()));
    OMBIX_ASSIGN(F f, detect(table, **single));
    if (f != F::None) return f;
    if (auto whole = volume::whole_archive_name_of(path, archive_names(table))) return from_file_name(table, *whole);
    return F::None;
}

Result<ArchiveReaderPtr> open(FormatTable table, const fs::path& path, const OpenOptions& options) {
    // Opened once: recognition and the opener read the same source. A part
    // of an incomplete set is recognised from its own bytes, or else from
    // the whole archive's name, and then refused with the missing volume.
    std::optional<EngineError> missing;
    auto opened = ArchiveSource::open(path, archive_names(table));
    if (!opened) {
        if (!opened.error().is(EngineError::Kind::MissingVolume))
            return fail(EngineError::io(EngineError::to_io_text(opened.error()), path.string()));
        // Kept for later, because the single file opened next serves recognition only and never
        // reaches an opener.
        missing = std::move(opened).error();
        opened = ArchiveFile::open(path);
        if (!opened) return fail(EngineError::io(EngineError::to_io_text(opened.error()), path.string()));
    }
    ArchiveSourcePtr source = std::move(*opened);
    std::array<uint8_t, kHead> buf;
    auto n = source->read_full_at(buf, 0);
    if (!n) return fail(EngineError::io(n.error(), path.string()));
    const std::span<const uint8_t> head(buf.data(), *n);
    F f = detect(table, *source, head);
    if (f == F::None && missing)
        if (auto whole = volume::whole_archive_name_of(path, archive_names(table))) f = from_file_name(table, *whole);
    const FormatDescriptor* d = find(table, f);
    if (!d) return fail(EngineError::unsupported("not a recognised archive"));

    // Tested before the missing volume is reported, so a format that cannot be read in pieces is
    // refused for that reason and the user is not sent looking for the other parts.
    if (!(d->flags & format_flags::kVolumeSets) && volume::whole_archive_name_of(path, archive_names(table)))
        return fail(EngineError::unsupported(std::string(d->name) + " cut into pieces (.001, .002, …)"));
    if (!d->open) {
        if (missing) return fail(std::move(*missing));
        return fail(no_reader(*d));
    }
    if (missing) return fail(std::move(*missing));

    // The request points at the caller's options and at the local buffer, so an opener must copy
    // whatever its reader needs after this call.
    OpenRequest request{source, path, f, &options, head};
    OMBIX_ASSIGN(ArchiveReaderPtr reader, d->open(request));
    // Set on the inner reader before wrapping. The guard forwards its password slot, so a password
    // replaced later through the guard reaches this same slot.
    reader->set_password(options.password);
    reader->set_password_question(options.password_question);
    return ArchiveReaderPtr(std::make_unique<GuardedReader>(std::move(reader)));
}

}  // namespace registry
}  // namespace ombix
