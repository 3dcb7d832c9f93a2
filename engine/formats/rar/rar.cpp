#include "engine/formats/rar/rar.hpp"

#include <algorithm>
#include <cstring>

#include "engine/base/bytes.hpp"
#include "engine/base/utf8.hpp"
#include "engine/extract/output.hpp"
#include "engine/extract/pipeline.hpp"
#include "engine/formats/rar/rar_walk.hpp"
#include "engine/io/volume.hpp"

namespace ombix {

namespace fs = std::filesystem;
using namespace unrar;

namespace rar {

namespace {

constexpr size_t kRedirChars = 4096;
constexpr uint64_t kUnixEpochTicks = 116444736000000000ull;

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::u32string to_wide(std::string_view text) {
    std::u32string out;
    for (size_t i = 0; i < text.size();) {
        utf8::Decoded d = utf8::next(text, i);
        out.push_back(d.cp == utf8::kInvalid ? U'\uFFFD' : d.cp);
        i += d.len;
    }
    return out;
}

std::string from_wide(const wchar_t* buffer, size_t max) {
    std::string out;
    for (size_t i = 0; i < max && buffer[i] != 0; ++i) {
        auto c = static_cast<uint32_t>(buffer[i]);
        utf8::append(out, (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF ? char32_t(0xFFFD) : char32_t(c));
    }
    return out;
}

EntryTime header_time(uint64_t filetime, uint32_t dos, uint32_t unpack_version) {
    if (filetime >= kUnixEpochTicks && unpack_version >= 50)
        return EntryTime::utc(static_cast<int64_t>(filetime / 10000000) - 11644473600LL,
                              static_cast<uint32_t>(filetime % 10000000) * 100);
    unsigned sec2 = dos & 0x1F, min = (dos >> 5) & 0x3F, hour = (dos >> 11) & 0x1F;
    unsigned day = (dos >> 16) & 0x1F, month = (dos >> 21) & 0x0F, year = 1980 + (dos >> 25);
    if (sec2 >= 30 || min > 59 || hour > 23 || day == 0 || month < 1 || month > 12) return EntryTime::none();
    return EntryTime::local(days_from_civil(year, month, day) * 86400 + hour * 3600 + min * 60 + sec2 * 2);
}

int callback(unsigned msg, intptr_t user, intptr_t p1, intptr_t p2) {
    auto& st = *reinterpret_cast<CallbackState*>(user);
    switch (msg) {
    case UCM_PROCESSDATA: {
        auto data = std::span(reinterpret_cast<const uint8_t*>(p1), static_cast<size_t>(p2));
        if (st.progress) {
            if (st.progress->cancelled()) {
                st.cancelled = true;
                return -1;
            }
            st.progress->add_done(data.size());
            st.progress->report_throttled();
        }
        if (st.bytes) st.bytes->insert(st.bytes->end(), data.begin(), data.end());
        if (st.writer) {
            if (auto w = st.writer->write_all(data); !w) {
                st.stored_error = EngineError::io(w.error());
                return -1;
            }
        }
        return 1;
    }
    case UCM_CHANGEVOLUMEW:
        if (p2 == RAR_VOL_ASK) {
            st.missing_volume = from_wide(reinterpret_cast<const wchar_t*>(p1), 1024);
            return -1;
        }
        return 1;
    case UCM_NEEDPASSWORDW: {
        st.password_asked = true;
        if (!st.password || st.password->size() + 1 > static_cast<size_t>(p2)) return -1;
        auto* out = reinterpret_cast<wchar_t*>(p1);
        for (size_t i = 0; i < st.password->size(); ++i) out[i] = static_cast<wchar_t>((*st.password)[i]);
        out[st.password->size()] = 0;
        return 1;
    }
    case UCM_NEEDPASSWORD: return -1;
    default: return 1;
    }
}

EngineError map_error(int code, const CallbackState& st, bool encrypted) {
    if (st.cancelled) return EngineError::cancelled();
    if (st.missing_volume) return EngineError::missing_volume(*st.missing_volume);
    std::string detail = RARLastErrorText();
    auto text = [&](std::string_view fallback) { return detail.empty() ? std::string(fallback) : detail; };
    switch (code) {
    case ERAR_NO_MEMORY: return EngineError::unsupported("not enough memory to decode this archive");
    case ERAR_BAD_DATA:
        if (encrypted || (st.password && st.password_asked)) return EngineError::wrong_password();
        return EngineError::corrupt(text("CRC error"));
    case ERAR_BAD_ARCHIVE: return EngineError::corrupt(text("not a valid RAR archive"));
    case ERAR_UNKNOWN_FORMAT: return EngineError::unsupported("unknown RAR format");
    case ERAR_EOPEN: return EngineError::corrupt("cannot open the archive or a volume");
    case ERAR_EREAD: return EngineError::corrupt("read error");
    case ERAR_MISSING_PASSWORD: return EngineError::password_required();
    case ERAR_EREFERENCE: return EngineError::corrupt("missing reference for a file copy");
    case ERAR_BAD_PASSWORD: return EngineError::wrong_password();
    case ERAR_NOT_DECODABLE: return EngineError::unsupported(text("this RAR archive cannot be decoded"));
    default: return EngineError::corrupt("unRAR error " + std::to_string(code));
    }
}

namespace {

// One open library handle, closed on every way out.
class Handle {
public:
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h_) RARCloseArchive(h_);
    }

    Result<unsigned> open(const fs::path& path, unsigned mode, CallbackState& state) {
        std::u32string wide = to_wide(path.string());
        std::vector<wchar_t> name(wide.begin(), wide.end());
        name.push_back(0);
        RAROpenArchiveDataEx d{};
        d.ArcNameW = name.data();
        d.OpenMode = mode;
        d.Callback = &callback;
        d.UserData = reinterpret_cast<intptr_t>(&state);
        h_ = RAROpenArchiveEx(&d);
        if (!h_ || d.OpenResult != ERAR_SUCCESS) return fail(map_error(static_cast<int>(d.OpenResult), state, false));
        return d.Flags;
    }

    // The next header; nothing at the end.
    Result<std::optional<Header>> read_header(CallbackState& state) {
        if (!rec_) rec_ = std::make_unique<RARHeaderDataEx>();
        std::memset(rec_.get(), 0, sizeof(RARHeaderDataEx));
        redir_.assign(kRedirChars, 0);
        rec_->RedirName = redir_.data();
        rec_->RedirNameSize = kRedirChars;
        int r = RARReadHeaderEx(h_, rec_.get());
        if (r == ERAR_END_ARCHIVE) return std::optional<Header>();
        if (r != ERAR_SUCCESS) return fail(map_error(r, state, false));
        const RARHeaderDataEx& x = *rec_;
        Header h;
        h.path = from_wide(x.FileNameW, 1024);
        std::replace(h.path.begin(), h.path.end(), '\\', '/');
        h.target = from_wide(redir_.data(), kRedirChars);
        h.mode_known = x.HostOS == rar::kHostUnix;
        h.mode = x.FileAttr;
        h.time = header_time(static_cast<uint64_t>(x.MtimeHigh) << 32 | x.MtimeLow, x.FileTime, x.UnpVer);
        h.size = static_cast<uint64_t>(x.UnpSizeHigh) << 32 | x.UnpSize;
        h.packed = static_cast<uint64_t>(x.PackSizeHigh) << 32 | x.PackSize;
        h.redirection = x.RedirType;
        h.encrypted = x.Flags & RHDF_ENCRYPTED;
        h.continued = x.Flags & RHDF_SPLITBEFORE;
        // A link to a folder carries the folder flag too; it is a link.
        h.kind = (h.redirection >= 1 && h.redirection <= 3) ? EntryKind::Symlink
                 : (x.Flags & RHDF_DIRECTORY)               ? EntryKind::Folder
                                                            : EntryKind::File;
        return std::optional<Header>(std::move(h));
    }

    // Skips or tests the current file; failures mapped.
    Status process(int op, CallbackState& state, bool encrypted) {
        int r = RARProcessFileW(h_, op, nullptr, nullptr);
        if (r != ERAR_SUCCESS || state.cancelled || state.stored_error) {
            if (state.stored_error && !state.cancelled) return fail(*state.stored_error);
            return fail(map_error(r, state, encrypted));
        }
        return {};
    }

private:
    RarHandle h_ = nullptr;
    std::unique_ptr<RARHeaderDataEx> rec_;
    std::vector<wchar_t> redir_;
};

CallbackState make_state(const std::optional<std::string>& password, Progress* progress) {
    CallbackState st;
    if (password) st.password = to_wide(*password);
    st.progress = progress;
    return st;
}

bool is_selected(const std::optional<std::vector<uint32_t>>& sel, uint32_t index) {
    return !sel || std::binary_search(sel->begin(), sel->end(), index);
}

struct PendingLink {
    std::string path;
    std::string target;
    bool hard = false;
};

}  // namespace
}  // namespace rar

using rar::CallbackState;
using rar::Handle;
using rar::Header;

Status RarReader::list(EntrySink& sink, Progress& progress) {
    CallbackState st = rar::make_state(password_, nullptr);
    Handle h;
    OMBIX_TRY(h.open(path_, RAR_OM_LIST, st));
    for (uint64_t listed = 0;;) {
        OMBIX_ASSIGN(std::optional<Header> hd, h.read_header(st));
        if (!hd) return {};
        OMBIX_TRY(progress.check());
        if (!hd->continued) {
            NewEntry e;
            e.path = hd->path;
            e.size = hd->size;
            e.packed = hd->packed;
            if (hd->mode_known) e.mode = hd->mode;
            e.time = hd->time;
            e.offset = listed++;
            e.flags = hd->encrypted ? entry_flags::kEncrypted : 0;
            e.kind = hd->kind;
            sink.add_entry(e);
        }
        OMBIX_TRY(h.process(RAR_SKIP, st, false));
    }
}

std::optional<uint64_t> RarReader::total_size(const std::optional<std::vector<uint32_t>>& sel,
                                              const std::optional<std::string>& password, bool stop_after_last,
                                              Progress& progress) const {
    CallbackState st = rar::make_state(password, nullptr);
    Handle h;
    auto flags = h.open(path_, RAR_OM_LIST, st);
    if (!flags) return std::nullopt;
    const bool all = !sel || (*flags & ROADF_SOLID);
    const uint64_t last = sel && !sel->empty() ? sel->back() : UINT64_MAX;
    uint64_t total = 0;
    for (uint32_t index = 0;;) {
        if (progress.cancelled()) return std::nullopt;
        auto hd = h.read_header(st);
        if (!hd) return std::nullopt;
        if (!*hd) return total;
        if (!h.process(RAR_SKIP, st, false)) return std::nullopt;
        if ((*hd)->continued) continue;
        if (all || rar::is_selected(sel, index)) total = add_saturating(total, (*hd)->size);
        if (stop_after_last && sel && index >= last) return total;
        ++index;
    }
}

Status RarReader::test(const ExtractOptions& options, Progress& progress) {
    const std::optional<std::string>& password = options.password ? options.password : password_;
    if (auto total = total_size(options.selection, password, false, progress)) progress.set_total(*total);
    CallbackState st = rar::make_state(password, &progress);
    Handle h;
    OMBIX_ASSIGN(unsigned flags, h.open(path_, RAR_OM_EXTRACT, st));
    const bool solid = flags & ROADF_SOLID;
    for (uint32_t index = 0;;) {
        OMBIX_TRY(progress.check());
        OMBIX_ASSIGN(std::optional<Header> hd, h.read_header(st));
        if (!hd) break;
        if (hd->encrypted && !password) return fail(EngineError::password_required());
        int op = (hd->continued || rar::is_selected(options.selection, index) || solid) ? RAR_TEST : RAR_SKIP;
        if (auto r = h.process(op, st, hd->encrypted); !r)
            return fail(EngineError::with_name(std::move(r).error(), hd->path));
        progress.add_items(1);
        progress.report_throttled();
        if (!hd->continued) ++index;
    }
    progress.report();
    return {};
}

Result<ExtractOutcome> RarReader::extract(const fs::path& dest, const ExtractOptions& options, Progress& progress) {
    const std::optional<std::string>& password = options.password ? options.password : password_;
    const auto& sel = options.selection;
    std::vector<rar::PendingLink> links;

    auto body = [&](WritePipeline& pipe, OutputSession& session, WorkerBuffer& wbuf) -> Status {
        if (sel && sel->empty()) return {};
        if (auto total = total_size(sel, password, true, progress)) progress.set_total(*total);
        const uint64_t last = sel ? sel->back() : UINT64_MAX;
        CallbackState st = rar::make_state(password, &progress);
        Handle h;
        OMBIX_ASSIGN(unsigned flags, h.open(path_, RAR_OM_EXTRACT, st));
        const bool solid = flags & ROADF_SOLID;
        for (uint32_t index = 0;;) {
            OMBIX_TRY(progress.check());
            if (pipe.stopped()) return {};
            OMBIX_ASSIGN(std::optional<Header> hd, h.read_header(st));
            if (!hd) return {};
            if (hd->continued) {
                OMBIX_TRY(h.process(RAR_SKIP, st, hd->encrypted));
                continue;
            }
            if (hd->encrypted && !password) return fail(EngineError::password_required());
            const bool at_end = index >= last;
            if (!rar::is_selected(sel, index)) {
                OMBIX_TRY(h.process(solid ? RAR_TEST : RAR_SKIP, st, hd->encrypted));
                if (at_end) return {};
                ++index;
                continue;
            }
            OutputEntry entry{hd->path, hd->size, hd->mode_known ? std::optional(hd->mode) : std::nullopt, hd->time};
            if (hd->kind == EntryKind::Folder) {
                OMBIX_TRY(session.make_folder(entry));
                OMBIX_TRY(h.process(RAR_SKIP, st, false));
            } else if (hd->redirection == 1) {
                OMBIX_TRY(h.process(RAR_SKIP, st, false));
                links.push_back({hd->path, hd->target, false});
            } else if (hd->redirection == 2 || hd->redirection == 3) {
                session.skip_with_warning(hd->path, "Windows symlink or junction not extracted");
                OMBIX_TRY(h.process(RAR_SKIP, st, false));
            } else if (hd->redirection == 4) {
                OMBIX_TRY(h.process(RAR_SKIP, st, false));
                links.push_back({hd->path, hd->target, true});
            } else if (hd->size <= WritePipeline::kMaxJobBytes) {
                // File copies land here too: the library hands over their
                // source's bytes, so each is a file of its own.
                std::vector<uint8_t> bytes;
                bytes.reserve(static_cast<size_t>(hd->size));
                st.bytes = &bytes;
                Status r = h.process(RAR_TEST, st, hd->encrypted);
                st.bytes = nullptr;
                OMBIX_TRY(r);
                if (!pipe.send(WriteJob{hd->path, std::move(bytes), entry.mode, entry.time})) return {};
            } else {
                OMBIX_ASSIGN(std::optional<OutputFile> file, session.begin(entry, wbuf));
                if (!file) {
                    OMBIX_TRY(h.process(solid ? RAR_TEST : RAR_SKIP, st, hd->encrypted));
                } else {
                    st.writer = &*file;
                    Status r = h.process(RAR_TEST, st, hd->encrypted);
                    st.writer = nullptr;
                    if (!r) {
                        file->discard();
                        return r;
                    }
                    OMBIX_TRY(session.finish(std::move(*file)));
                }
            }
            progress.add_items(1);
            progress.report_throttled();
            if (at_end) return {};
            ++index;
        }
    };
    auto closing = [&](OutputSession& session, WorkerBuffer&) -> Status {
        std::stable_partition(links.begin(), links.end(), [](const rar::PendingLink& l) { return l.hard; });
        for (rar::PendingLink& l : links) {
            OMBIX_TRY(progress.check());
            std::replace(l.target.begin(), l.target.end(), '\\', '/');
            if (l.hard) {
                OMBIX_TRY(session.make_hard_link(l.path, l.target));
            } else {
                OMBIX_TRY(session.make_symlink(l.path, l.target));
            }
        }
        progress.report();
        return {};
    };
    return WritePipeline::run(dest, options, progress, body, closing);
}

namespace rar {

Result<ArchiveReaderPtr> open_reader(const fs::path& first_volume, const OpenOptions& options) {
    ArchiveFormat f = first_volume_version(first_volume) == Version::Rar4 ? ArchiveFormat::Rar4 : ArchiveFormat::Rar5;
    return ArchiveReaderPtr(std::make_unique<RarReader>(first_volume, options.password, f));
}

}  // namespace rar
}  // namespace ombix
