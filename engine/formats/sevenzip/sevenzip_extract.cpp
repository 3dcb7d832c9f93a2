// 7z extraction: a first pass in header order settles name collisions and
// makes folders and empty files; then the blocks are decoded on pool
// workers, small files going to the writer lanes and large ones written by
// the worker itself; symbolic links come last, after every lane is done.
#include <mutex>

#include "engine/base/bytes.hpp"
#include "engine/base/utf8.hpp"
#include "engine/extract/pipeline.hpp"
#include "engine/formats/sevenzip/sevenzip.hpp"

namespace ombix {

namespace {

// Bytes of a link's target that are kept; what lies beyond is still read but dropped.
constexpr size_t kMaxLinkTarget = 65536;

// A link whose target has been decoded but which is not yet on disk. The block handlers add these
// and the closing step uses them up.
struct PendingLink {
    std::string path;
    std::string target;
};

// A file that went through AES and failed to copy most likely had the
// wrong password.
EngineError password_or(EngineError e, bool encrypted) {
    // An I/O error that carries a path keeps its own meaning. Without a path it counts, like
    // Corrupt, as a sign of badly decrypted data, and then only for an encrypted block.
    if (encrypted && (e.is(EngineError::Kind::Corrupt) || (e.is(EngineError::Kind::Io) && !e.path())))
        return EngineError::wrong_password();
    return e;
}

}  // namespace

// The two lambdas below capture the locals here by reference, so these must stay alive until
// WritePipeline::run returns.
Result<ExtractOutcome> SevenZipReader::extract(const std::filesystem::path& dest, const ExtractOptions& options,
                                               Progress& progress) {
    // Nothing is made, not even the destination, without the password.
    OMBIX_ASSIGN(sevenz::Prepared p, sevenz::prepare(*this, options));
    const sevenz::Archive& a = p.archive;
    // Indexed by position in a.entries, not by the listed number. It is written only in the first
    // pass, before decode_blocks starts, so the handlers read it without a lock.
    std::vector<bool> done(a.entries.size(), false);
    std::mutex links_lock;
    std::vector<PendingLink> links;

    auto body = [&](WritePipeline& pipe, OutputSession& session, WorkerBuffer& buffer) -> Status {
        // First pass, in header order: collisions, folders, empty files.
        CollisionTables tables;
        uint64_t total = 0;
        // Selections count entries without the anti ones: in the order file, anti, file, the last
        // has i = 2 but index 1.
        uint32_t listed = 0;
        const auto* sel = options.selection ? &*options.selection : nullptr;
        size_t cursor = 0;
        for (size_t i = 0; i < a.entries.size(); ++i) {
            const sevenz::Entry& e = a.entries[i];
            if (e.anti) continue;
            const uint32_t index = listed++;
            // The cursor only moves forward, so the selection must be in ascending order: with {1,
            // 4} both are found, with {4, 1} entry 1 would be missed.
            if (sel) {
                while (cursor < sel->size() && (*sel)[cursor] < index) ++cursor;
                if (cursor == sel->size() || (*sel)[cursor] != index) continue;
            }
            sevenz::EntryView v = sevenz::entry_view(e);
            std::optional<std::string_view> msg;
            if (v.kind == EntryKind::File) msg = tables.add_file(v.path);
            else if (v.kind == EntryKind::Folder) msg = tables.add_folder(v.path);
            // The entry's bytes may still sit inside a block, so the mark tells the handler to
            // read past them without writing.
            if (msg) {
                session.skip_with_warning(v.path, *msg);
                done[i] = true;
                continue;
            }
            total = add_saturating(total, e.size);
            OutputEntry out{v.path, e.size, v.mode, v.time};
            if (v.kind == EntryKind::Folder) {
                OMBIX_TRY(session.make_folder(out));
            } else if (v.kind == EntryKind::File && !e.has_data) {
                // Without data the handler has nothing to decode for this file, so it is written
                // here from an empty source.
                io::SpanSource empty({});
                OMBIX_TRY(session.write_entry(empty, out, progress, buffer));
                progress.add_items(1);
            }
        }
        // Known only after the whole pass; skipped and unselected entries are not in it.
        progress.set_total(total);

        std::vector<std::unique_ptr<WorkerBuffer>> unused;
        sevenz::DecodeRequest req{source_.get(), &a, p.password, &options.selection, options.writers};
        // Called by decode_blocks with the entry's position in a.entries and its data. Calls may
        // overlap on several workers, so what they share needs a lock or must be read-only.
        auto handler = [&](size_t i, ByteSource& data, WorkerBuffer& buf) -> Status {
            const sevenz::Entry& e = a.entries[i];
            const bool enc = sevenz::block_is_encrypted(a, i);
            if (done[i]) {
                OMBIX_TRY(sevenz::drain(data, buf.span(), progress, enc, false));
                progress.add_items(1);
                progress.report_throttled();
                return {};
            }
            sevenz::EntryView v = sevenz::entry_view(e);
            OutputEntry out{v.path, e.size, v.mode, v.time};
            // The size comes from the archive, so it is held against kMaxJobBytes before a buffer
            // of that size is allocated.
            if (v.kind == EntryKind::File && e.size <= WritePipeline::kMaxJobBytes) {
                std::vector<uint8_t> bytes(static_cast<size_t>(e.size));
                auto n = io::read_full(data, bytes);
                if (!n) return fail(sevenz::map_io_error(n.error(), enc));
                // A read that ends early is not an error to read_full, so the count is compared as
                // well.
                if (*n != bytes.size()) return fail(EngineError::corrupt(v.path + ": data is cut short"));
                // The CRC is checked when the reader reports its end.
                OMBIX_TRY(sevenz::drain(data, buf.span(), progress, enc, false));
                // read_full was given no progress object, so the bytes are counted here.
                progress.add_done(e.size);
                progress.report_throttled();
                // Sent only after the drain above succeeded, so bytes that failed their check do
                // not reach a writer lane.
                if (!pipe.send(WriteJob{v.path, std::move(bytes), v.mode, v.time})) return fail(EngineError::cancelled());
            } else if (v.kind == EntryKind::Folder) {
                OMBIX_TRY(sevenz::drain(data, buf.span(), progress, enc, false));
            } else if (v.kind == EntryKind::Symlink) {
                std::string target;
                std::vector<uint8_t> chunk(4096);
                for (;;) {
                    auto n = data.read(chunk);
                    if (!n) {
                        if (n.error().kind() == IoKind::Interrupted) continue;
                        return fail(sevenz::map_io_error(n.error(), enc));
                    }
                    if (*n == 0) break;
                    // With 65000 bytes held and 4096 read, 536 are kept, and later rounds keep 0.
                    // The loop still runs to the end of the data, where the CRC is checked. The
                    // inner min keeps the subtraction from wrapping.
                    size_t keep = std::min(*n, kMaxLinkTarget - std::min(kMaxLinkTarget, target.size()));
                    target.append(reinterpret_cast<const char*>(chunk.data()), keep);
                }
                std::lock_guard g(links_lock);
                links.push_back({v.path, utf8::lossy(target)});
            } else {
                auto r = session.write_entry(data, out, progress, buf);
                if (!r) return fail(password_or(std::move(r.error()), enc));
            }
            progress.add_items(1);
            progress.report_throttled();
            return {};
        };
        return sevenz::decode_blocks(req, progress, handler);
    };
    auto closing = [&](OutputSession& session, WorkerBuffer&) -> Status {
        // Links come in the order their handlers finished, not in header order, and the first
        // failure ends the loop.
        for (const PendingLink& l : links) OMBIX_TRY(session.make_symlink(l.path, l.target));
        progress.report();
        return {};
    };
    return WritePipeline::run(dest, options, progress, body, closing);
}

}  // namespace ombix
