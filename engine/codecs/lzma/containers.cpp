/*
 * Reads xz, lzma and lzip containers as byte sources, checking the headers, sizes and checksums
 * that surround the LZMA and LZMA2 decoders. Containers with trailers read through an Input, so
 * that bytes a decoder took beyond its data can be put back before the trailer is parsed. XzSource
 * sends a block either whole to a worker through queue_block() or piece by piece through
 * open_block(), and both paths note its sizes for the comparison with the index in
 * finish_stream(). The lzma and lzip sources share HeadedSource, which calls their next() for the
 * bytes. Errors of the inner decoders pass through worded() on their way out.
 */
#include "engine/codecs/lzma/containers.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/bytes.hpp"
#include "engine/base/crc.hpp"
#include "engine/base/digest.hpp"
#include "engine/base/ordered_work.hpp"
#include "engine/base/pages.hpp"
#include "engine/codecs/codec.hpp"
#include "engine/codecs/libs.hpp"
#include "engine/codecs/lzma/lzma_decoder.hpp"
#include "engine/codecs/lzma/lzma_source.hpp"
#include "engine/codecs/sevenzip/lzma_raw.hpp"

namespace ombix::lzma {

namespace {

constexpr size_t kInputSize = 1024 * 1024;
// Reads this large bypass the input buffer.
constexpr size_t kDirectRead = 64 * 1024;
// Blocks decoded in memory: the largest one, and the decoded bytes in
// flight at most (at least two blocks run).
constexpr uint64_t kMaxMemoryBlock = 256ull << 20;
// Counted in decoded bytes. Three blocks of the largest size, 256 MiB, use it up.
constexpr uint64_t kInFlight = 768ull << 20;
// Dictionary tables aside from the window.
constexpr uint64_t kDecoderOverhead = 1ull << 20;

constexpr uint8_t kXzMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr uint8_t kLzipMagic[4] = {'L', 'Z', 'I', 'P'};

IoError corrupt(const char* name) { return IoError::invalid_data(std::string(name) + " data is corrupt"); }
IoError truncated(const char* name) { return IoError::unexpected_eof(std::string(name) + " data is truncated"); }
IoError unsupported_options(const char* name, const std::string& what) {
    return IoError::invalid_data("unsupported " + std::string(name) + " options: " + what);
}

// Errors of the inner decoders in the container's words; the texts
// of options, memory and I/O failures stay as they are.
IoError worded(IoError e, const char* name) {
    if (e.kind() == IoKind::UnexpectedEof) return truncated(name);
    // These texts are told apart by their first words, so unsupported_options() and not_a_stream()
    // must go on starting this way.
    if (e.kind() == IoKind::InvalidData && !e.text().starts_with("unsupported ") && !e.text().starts_with("not an "))
        return corrupt(name);
    return e;
}

bool all_zero(std::span<const uint8_t> b) {
    return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
}

// The container's input: buffered, with bytes an inner decoder read past
// its end put back in front.
class Input final : public ByteSource {
public:
    explicit Input(ByteSourcePtr src) : src_(std::move(src)) {}

    IoResult<size_t> read(std::span<uint8_t> out) override {
        if (out.empty()) return size_t{0};
        // Bytes put back come before the buffered ones in the stream, so they go out first. One
        // call takes from one place only and may return less than asked.
        if (back_pos_ < back_.size()) {
            const size_t n = std::min(out.size(), back_.size() - back_pos_);
            std::memcpy(out.data(), back_.data() + back_pos_, n);
            back_pos_ += n;
            return n;
        }
        if (pos_ == end_) {
            // Only an empty buffer may be bypassed, or bytes would come out of order.
            if (out.size() >= kDirectRead) return src_->read(out);
            // The buffer is taken on first need, so an input read only in large pieces never has
            // one.
            if (buf_.empty()) buf_.resize(kInputSize);
            OMBIX_ASSIGN(size_t got, src_->read(buf_));
            pos_ = 0;
            end_ = got;
            if (got == 0) return size_t{0};
        }
        const size_t n = std::min(out.size(), end_ - pos_);
        std::memcpy(out.data(), buf_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    // Exactly out.size() bytes; fewer is a cut stream.
    IoStatus exact(std::span<uint8_t> out, const char* name) {
        OMBIX_ASSIGN(size_t got, io::read_full(*this, out));
        if (got < out.size()) return fail(truncated(name));
        return {};
    }
    // Puts back the bytes last read.
    void unread(std::span<const uint8_t> bytes) {
        if (bytes.empty()) return;
        std::vector<uint8_t> next(bytes.begin(), bytes.end());
        // Bytes put back earlier and not yet read lie further on in the stream, so they follow the
        // new ones.
        next.insert(next.end(), back_.begin() + static_cast<std::ptrdiff_t>(back_pos_), back_.end());
        back_ = std::move(next);
        back_pos_ = 0;
    }

private:
    ByteSourcePtr src_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0, end_ = 0;
    std::vector<uint8_t> back_;
    size_t back_pos_ = 0;
};

// An inner decoder's view of the container's input.
class Borrowed final : public ByteSource {
public:
    // Holds only a reference: the decoder can own and destroy this object while the container's
    // Input lives on for the trailer. The Input must outlive it.
    explicit Borrowed(ByteSource& src) : src_(src) {}
    IoResult<size_t> read(std::span<uint8_t> out) override { return src_.read(out); }

private:
    ByteSource& src_;
};

// xz's integrity checks over a block's decoded bytes: 0 none, 1 CRC-32,
// 4 CRC-64, 10 SHA-256; the reserved kinds are skipped by their size.
size_t check_size(uint8_t kind) {
    static constexpr uint8_t kSizes[16] = {0, 4, 4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64, 64};
    return kSizes[kind & 15];
}

// One block's check, fed in output order. matches() finishes the SHA-256 state, so it is to be
// called once, after the last update().
class Check {
public:
    explicit Check(uint8_t kind) : kind_(kind) {
        if (kind == 10) sha_.emplace(DigestKind::Sha256);
    }
    void update(std::span<const uint8_t> d) {
        switch (kind_) {
        case 1: crc32_ = crc::crc32(crc32_, d); break;
        case 4: crc64_ = codec::lzma().lzma_crc64(d.data(), d.size(), crc64_); break;
        case 10: sha_->update(d); break;
        default: break;
        }
    }
    // stored must have check_size() bytes of this kind; the loads of 4 and 8 bytes do not test the
    // length.
    bool matches(std::span<const uint8_t> stored) {
        switch (kind_) {
        case 1: return le32(stored.data()) == crc32_;
        case 4: return le64(stored.data()) == crc64_;
        case 10: {
            Digest d = sha_->finish();
            return std::equal(stored.begin(), stored.end(), d.view().begin(), d.view().end());
        }
        // No check and the reserved kinds match whatever is stored. The caller has still read the
        // field, which keeps the input in step.
        default: return true;
        }
    }

private:
    uint8_t kind_;
    uint32_t crc32_ = 0;
    uint64_t crc64_ = 0;
    std::optional<DigestState> sha_;
};

// A variable-length integer of the xz format: 7 bits a byte, at most 9
// bytes, no needless trailing zero byte.
std::optional<uint64_t> vli(std::span<const uint8_t> b, size_t& at) {
    // Low groups come first: bytes AC 02 give 0x2C + (2 << 7) = 44 + 256 = 300. at moves past the
    // bytes used and never beyond the end, and running out of bytes gives nullopt.
    uint64_t v = 0;
    for (unsigned i = 0; i < 9 && at < b.size(); ++i) {
        const uint8_t c = b[at++];
        v |= uint64_t{c & 0x7Fu} << (7 * i);
        if ((c & 0x80) == 0) {
            if (c == 0 && i != 0) return std::nullopt;
            return v;
        }
    }
    return std::nullopt;
}

// A parsed block header. The two sizes are optional in the format, and in_memory() needs both to
// send a block to a worker.
struct BlockHeader {
    // The whole header, with its size byte and CRC, as the index counts it.
    size_t header_size = 0;
    std::optional<uint64_t> packed;  // compressed size
    std::optional<uint64_t> size;    // decoded size
    std::vector<lzma_raw::Step> filters;  // above LZMA2, from the output side
    // The LZMA2 property byte, 0 to 40, not a size in bytes; lzma2_dictionary() turns it into one.
    uint8_t dictionary = 0;
};

// Filters that may stand before LZMA2. LZMA2 itself, 0x21, is handled by the caller, and other ids
// give nullopt.
std::optional<lzma_raw::Filter> xz_filter(uint64_t id) {
    using F = lzma_raw::Filter;
    switch (id) {
    case 0x03: return F::Delta;
    case 0x04: return F::X86;
    case 0x05: return F::PowerPc;
    case 0x06: return F::Ia64;
    case 0x07: return F::Arm;
    case 0x08: return F::ArmThumb;
    case 0x09: return F::Sparc;
    case 0x0A: return F::Arm64;
    default: return std::nullopt;
    }
}

std::string hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%02llX", static_cast<unsigned long long>(v));
    return b;
}

// Parses a block header whose bytes (its size byte first) are all in `h`.
IoResult<BlockHeader> parse_block_header(std::span<const uint8_t> h) {
    static constexpr const char* kName = "xz";
    BlockHeader b;
    b.header_size = h.size();
    // The CRC is tested first, so the tests below judge fields that arrived undamaged. advance()
    // passes at least (1 + 1) * 4 = 8 bytes, so taking off 4 cannot wrap.
    if (crc::crc32(0, h.first(h.size() - 4)) != le32(h.data() + h.size() - 4)) return fail(corrupt(kName));
    const auto body = h.first(h.size() - 4);
    // Bit 0x40 announces the packed size and 0x80 the decoded size. The two low bits are the
    // number of filters less one, so there are 1 to 4.
    const uint8_t flags = body[1];
    if (flags & 0x3C) return fail(unsupported_options(kName, "reserved block flags"));
    size_t at = 2;
    if (flags & 0x40) {
        auto v = vli(body, at);
        if (!v || *v == 0 || *v >> 63) return fail(corrupt(kName));
        b.packed = v;
    }
    if (flags & 0x80) {
        auto v = vli(body, at);
        if (!v || *v >> 63) return fail(corrupt(kName));
        b.size = v;
    }
    const unsigned count = (flags & 3) + 1u;
    for (unsigned i = 0; i < count; ++i) {
        auto id = vli(body, at);
        auto psize = id ? vli(body, at) : std::nullopt;
        // vli() never moves at beyond the body, so the subtraction cannot wrap. The size is
        // compared as 64 bits before it is narrowed.
        if (!psize || *psize > body.size() - at) return fail(corrupt(kName));
        auto props = body.subspan(at, static_cast<size_t>(*psize));
        at += props.size();
        const bool last = i + 1 == count;
        // LZMA2 must be the last filter and nothing else may be: this test refuses it earlier in
        // the chain, and the one below refuses another filter at the end.
        if (*id == 0x21) {
            if (!last || props.size() != 1 || props[0] > 40)
                return fail(unsupported_options(kName, "LZMA2 filter " + std::string(last ? "properties" : "not last")));
            b.dictionary = props[0];
            continue;
        }
        auto f = xz_filter(*id);
        if (!f) return fail(unsupported_options(kName, "filter " + hex(*id)));
        if (last) return fail(unsupported_options(kName, "the last filter is not LZMA2"));
        // Delta needs its one byte of properties; the other filters have either none or four
        // bytes.
        const bool sized = *f == lzma_raw::Filter::Delta ? props.size() == 1 : props.size() == 0 || props.size() == 4;
        if (!sized) return fail(unsupported_options(kName, "properties of filter " + hex(*id)));
        b.filters.push_back({*f, {props.begin(), props.end()}});
    }
    if (!all_zero(body.subspan(at))) return fail(unsupported_options(kName, "block header padding"));
    // The loop ends well only with an LZMA2 filter last and a property byte of at most 40, which
    // is what the unchecked dereference relies on.
    const uint64_t dict = *lzma2_dictionary(b.dictionary);
    // Tested while parsing, before a decoder is opened or a packed buffer taken for the block.
    if (dict + kDecoderOverhead > kMemoryLimit) return fail(memory_limit(kName));
    return b;
}

// Runs a block's filters over its decoded bytes held in memory.
IoStatus unfilter(std::span<const lzma_raw::Step> filters, pages::Buffer& data, size_t size) {
    OMBIX_ASSIGN(ByteSourcePtr r,
                 lzma_raw::open(std::make_unique<io::SpanSource>(std::span<const uint8_t>(data.get(), size)), filters,
                                size));
    pages::Buffer out = pages::allocate(size);
    if (!out) return fail(IoError(IoKind::OutOfMemory, "out of memory"));
    OMBIX_TRY(io::read_exact(*r, std::span(out.get(), size)));
    // The filters must end exactly at the stated size, so one more byte is asked for and none may
    // come.
    uint8_t extra;
    OMBIX_ASSIGN(size_t more, r->read(std::span(&extra, 1)));
    if (more) return fail(IoError::invalid_data("filtered data is longer than stated"));
    // Swapped in only now, because r has been reading from the old buffer up to here.
    data = std::move(out);
    return {};
}

// Output buffers of blocks already handed out, for later blocks: fresh
// pages cost the kernel a zeroing pass each.
class SpareBuffers {
public:
    // Shared by the reading thread and the workers, hence the lock.
    explicit SpareBuffers(size_t keep) : keep_(keep) {}
    pages::Buffer take(size_t size) {
        {
            std::lock_guard g(lock_);
            // The first buffer long enough is taken, so it may be longer than asked for. Users
            // must keep the wanted size themselves, as MemoryBlock does in size and packed_size.
            for (auto it = spare_.begin(); it != spare_.end(); ++it)
                if (it->get_deleter().length >= size) {
                    pages::Buffer b = std::move(*it);
                    spare_.erase(it);
                    return b;
                }
        }
        // Allocated outside the lock, so other threads need not wait for it.
        return pages::allocate(size);
    }
    void give_back(pages::Buffer b) {
        if (!b) return;
        std::lock_guard g(lock_);
        // A buffer beyond the limit is not kept and is freed with b.
        if (spare_.size() < keep_) spare_.push_back(std::move(b));
    }

private:
    std::mutex lock_;
    std::vector<pages::Buffer> spare_;
    size_t keep_;
};

// A block with both sizes stated, decoded in memory on a worker.
struct MemoryBlock {
    pages::Buffer packed;  // not zeroed first: read over at once
    size_t packed_size = 0;
    std::array<uint8_t, 64> check{};
    uint8_t check_kind = 0;
    BlockHeader header;
    uint64_t size = 0;
    pages::Buffer out;

    // Runs on a worker and touches just this block and the two locked pools. The result stays in
    // out until the reading thread has copied it.
    IoStatus decode(SpareBuffers& spare, SpareBuffers& spare_packed) {
        const size_t n = static_cast<size_t>(size);
        const std::span<const uint8_t> in(packed.get(), packed_size);
        if (n == 0) {
            // An LZMA2 stream without data is the single end byte 0. No output buffer is taken, so
            // out stays null.
            if (in.size() != 1 || in[0] != 0) return fail(corrupt("xz"));
        } else {
            out = spare.take(n);
            if (!out) return fail(IoError(IoKind::OutOfMemory, "no memory for a decoded xz block"));
            if (auto st = decode_lzma2(in, std::span(out.get(), n)); !st) return fail(corrupt("xz"));
            if (!header.filters.empty())
                if (auto st = unfilter(header.filters, out, n); !st)
                    return fail(st.error().kind() == IoKind::Unsupported
                                    ? unsupported_options("xz", "filter properties")
                                    : st.error());
        }
        // Given back as soon as decoding is over, not when the block is delivered, so the next
        // block can already be read into it.
        spare_packed.give_back(std::move(packed));
        // The check covers the bytes after the filters, as the consumer sees them.
        Check c(check_kind);
        c.update(std::span<const uint8_t>(out.get(), n));
        if (!c.matches(std::span(check).first(check_size(check_kind)))) return fail(corrupt("xz"));
        return {};
    }
};
using MemoryBlockPtr = std::shared_ptr<MemoryBlock>;

// A block streaming through one decoder.
struct StreamBlock {
    BlockHeader header;
    // Kept beside src because end_block() asks the LZMA2 decoder itself for its unused bytes and
    // packed size, which a filter on top does not offer.
    MemberSource* member = nullptr;  // owned by `src`, which may run filters over it
    ByteSourcePtr src;
    // Optional only because the check kind is given after construction, in open_block().
    std::optional<Check> check;
    uint64_t produced = 0;
};

// A block's entry in the index. unpadded is header, packed data and check without the padding: 12
// + 101 + 4 = 117, though the block takes 120 bytes.
struct IndexRecord {
    uint64_t unpadded = 0;
    uint64_t size = 0;
    bool operator==(const IndexRecord&) const = default;
};

// Delivers the blocks in stream order: first the rest of front_, then the queue in work_, then the
// streaming block_. This order holds because advance() opens a streaming block only when the queue
// is empty and parses nothing more until that block ends.
class XzSource final : public codec::DecoderBase {
public:
    // The pools keep threads_ + 1 buffers each, as many as room() lets the queue hold. The workers
    // call decode() through the captured this, so the object must stay where it is.
    XzSource(ByteSourcePtr packed, bool concatenated, size_t threads)
        : in_(std::move(packed)), concatenated_(concatenated), threads_(std::max<size_t>(threads, 1)),
          spare_(threads_ + 1), spare_packed_(threads_ + 1),
          work_(threads_, [this](MemoryBlock& b) { return b.decode(spare_, spare_packed_); }) {}

    IoResult<size_t> read(std::span<uint8_t> out) override {
        if (auto r = error_.start_read(done_, out.empty())) return *r;
        auto r = pump(out);
        if (!r) {
            done_ = true;
            return fail(worded(r.error(), kName));
        }
        return r;
    }

private:
    static constexpr const char* kName = "xz";

    IoResult<size_t> pump(std::span<uint8_t> out) {
        for (;;) {
            if (front_) {
                if (front_pos_ < front_->size) {
                    // The consumer reads on: keep the workers fed while it
                    // takes this block.
                    if (front_pos_ != 0 && !ended_ && room()) OMBIX_TRY(advance());
                    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), front_->size - front_pos_));
                    std::memcpy(out.data(), front_->out.get() + front_pos_, n);
                    front_pos_ += n;
                    return n;
                }
                // The buffer goes back before the next block is taken, so a block parsed from now
                // on can use it.
                spare_.give_back(std::move(front_->out));
                front_.reset();
            }
            if (!work_.empty()) {
                auto [b, status] = work_.take();
                // Taken off the count even if the block failed, to match what queue_block() added.
                in_flight_ -= b->size;
                if (!status) return fail(status.error());
                // A block of size 0 also comes through here: the next round finds nothing to copy
                // and drops it.
                front_ = std::move(b);
                front_pos_ = 0;
                continue;
            }
            if (block_) {
                // Reading 0 bytes marks the end of the block's data, after which the padding and
                // check follow in the input.
                OMBIX_ASSIGN(size_t n, block_->src->read(out));
                if (n) {
                    // Check and count see exactly the bytes handed out, so the block can be judged
                    // at its end without keeping them.
                    block_->check->update(out.first(n));
                    block_->produced += n;
                    return n;
                }
                OMBIX_TRY(end_block());
                continue;
            }
            // Reached only with no front block, no queue and no open block, so nothing decoded is
            // lost at the end.
            if (ended_) return size_t{0};
            OMBIX_TRY(advance());
        }
    }

    // Every worker gets a block from the first read on (a caller that reads
    // only a header, a format probe, opens a one-thread decoder instead).
    bool room() const { return work_.size() < threads_ + 1 && (work_.size() < 2 || in_flight_ < kInFlight); }

    // Parses on until a block is queued or open, the queue is full, or the
    // input has ended.
    IoStatus advance() {
        for (;;) {
            // A streaming block owns the input until its end.
            if (ended_ || block_) return {};
            // The pending block has to be streamed, and its output comes after that of the queue.
            // It waits until the queue is empty, and no parsing goes on meanwhile, because its
            // data is next in the input.
            if (pending_) {
                if (!work_.empty()) return {};
                OMBIX_TRY(open_block(std::move(*pending_)));
                pending_.reset();
                return {};
            }
            if (!in_stream_) {
                OMBIX_TRY(start_stream());
                continue;
            }
            if (!work_.empty() && !room()) return {};
            uint8_t first;
            OMBIX_TRY(in_.exact(std::span(&first, 1), kName));
            // Block headers begin with a size byte that is not zero, so a zero here is the
            // indicator byte of the index.
            if (first == 0) {
                OMBIX_TRY(finish_stream());
                continue;
            }
            std::array<uint8_t, 1024> h;
            h[0] = first;
            // Size byte 2 means a header of 12 bytes. The largest, 255, gives 1024, which just
            // fits h.
            const size_t hs = (size_t{first} + 1) * 4;
            OMBIX_TRY(in_.exact(std::span(h).subspan(1, hs - 1), kName));
            OMBIX_ASSIGN(BlockHeader b, parse_block_header(std::span(h).first(hs)));
            // After queueing, the loop goes on to the next header, so one call can fill the queue.
            // A block that cannot be held in memory is opened by the next round if the queue is
            // empty.
            if (in_memory(b)) {
                OMBIX_TRY(queue_block(std::move(b)));
            } else {
                pending_ = std::move(b);
            }
        }
    }

    IoStatus start_stream() {
        std::array<uint8_t, 12> h;
        if (!first_stream_done_) {
            OMBIX_ASSIGN(size_t got, io::read_full(in_, h));
            // Only the bytes that came are compared: a short input that begins like xz is
            // truncated, any other is not xz. An empty input counts as truncated.
            const size_t same = std::min<size_t>(got, 6);
            if (!std::equal(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(same), kXzMagic))
                return fail(not_a_stream(kName));
            if (got < h.size()) return fail(truncated(kName));
        } else {
            // Stream padding: zeros in groups of four, then the next stream.
            for (;;) {
                // Read four at a time so that padding of another length shows up as a short or
                // misaligned group. The first group that is not zero is the start of the next
                // header, and the other eight bytes are read behind it.
                OMBIX_ASSIGN(size_t got, io::read_full(in_, std::span(h).first(4)));
                // The input may end only here, between groups.
                if (got == 0) {
                    ended_ = true;
                    return {};
                }
                if (got < 4) return fail(corrupt(kName));
                if (!all_zero(std::span(h).first(4))) break;
            }
            OMBIX_TRY(in_.exact(std::span(h).subspan(4), kName));
            if (!std::equal(h.begin(), h.begin() + 6, kXzMagic)) return fail(corrupt(kName));
        }
        // The stored CRC covers just the two flag bytes, not the magic.
        if (crc::crc32(0, std::span(h).subspan(6, 2)) != le32(h.data() + 8)) return fail(corrupt(kName));
        if (h[6] != 0 || (h[7] & 0xF0) != 0) return fail(unsupported_options(kName, "stream flags"));
        // Picks the check of each block in this stream and must come back unchanged in the footer.
        flags_ = h[7];
        // The index lists the blocks of its own stream only.
        records_.clear();
        in_stream_ = true;
        return {};
    }

    // The index (its indicator byte read) and the stream footer.
    IoStatus finish_stream() {
        // Keeps the raw bytes of the index for its CRC and length, starting with the indicator
        // that advance() has consumed.
        std::vector<uint8_t> idx{0};
        auto byte = [&]() -> IoResult<uint8_t> {
            uint8_t b;
            OMBIX_TRY(in_.exact(std::span(&b, 1), kName));
            idx.push_back(b);
            return b;
        };
        // Same number format as vli(), but read straight from the input, because the length of the
        // index is not known beforehand. A needless trailing zero leaves the loop and fails like a
        // number that is too long.
        auto number = [&]() -> IoResult<uint64_t> {
            uint64_t v = 0;
            for (unsigned i = 0; i < 9; ++i) {
                OMBIX_ASSIGN(uint8_t c, byte());
                v |= uint64_t{c & 0x7Fu} << (7 * i);
                if ((c & 0x80) == 0) {
                    if (c == 0 && i != 0) break;
                    return v;
                }
            }
            return fail(corrupt(kName));
        };
        OMBIX_ASSIGN(uint64_t count, number());
        if (count != records_.size()) return fail(corrupt(kName));
        // The loop runs over the blocks actually met, and the count has been compared before, so a
        // wrong count cannot make it read on. Queued blocks may still be decoding; their records
        // come from their headers.
        for (const IndexRecord& want : records_) {
            IndexRecord r;
            OMBIX_ASSIGN(r.unpadded, number());
            OMBIX_ASSIGN(r.size, number());
            if (!(r == want)) return fail(corrupt(kName));
        }
        // The index is padded with zeros to a multiple of four, and the padding counts towards its
        // CRC and size.
        while (idx.size() % 4 != 0) {
            OMBIX_ASSIGN(uint8_t pad, byte());
            if (pad != 0) return fail(corrupt(kName));
        }
        std::array<uint8_t, 16> tail;  // index CRC, then the footer
        OMBIX_TRY(in_.exact(tail, kName));
        if (crc::crc32(0, idx) != le32(tail.data())) return fail(corrupt(kName));
        const uint8_t* f = tail.data() + 4;
        // The footer's CRC covers its size field and flags, bytes 4 to 9, but not the closing
        // letters.
        if (crc::crc32(0, std::span(f + 4, 6)) != le32(f)) return fail(corrupt(kName));
        // The footer states the length of the index with its CRC, in units of four less one. An
        // index of 8 bytes and the CRC make 12, stored as 2.
        if ((uint64_t{le32(f + 4)} + 1) * 4 != idx.size() + 4) return fail(corrupt(kName));
        if (f[8] != 0 || f[9] != flags_ || f[10] != 'Y' || f[11] != 'Z') return fail(corrupt(kName));
        in_stream_ = false;
        first_stream_done_ = true;
        // Without concatenation the first stream is the end; what comes after it is not parsed.
        if (!concatenated_) ended_ = true;
        return {};
    }

    bool in_memory(const BlockHeader& b) const {
        // The size comparison keeps a header from claiming a packed buffer far beyond its data:
        // for 1 MiB of output the limit is 1048576 + 65536 + 4096 = 1118208 bytes. Larger claims
        // are streamed.
        if (threads_ < 2 || !b.packed || !b.size || *b.size > kMaxMemoryBlock) return false;
        // An LZMA2 stream is never much longer than its data.
        return *b.packed <= *b.size + *b.size / 16 + 4096;
    }

    // The packed bytes are read here on the reading thread, so the workers never touch the input
    // and the next header can be parsed at once.
    IoStatus queue_block(BlockHeader b) {
        auto m = std::make_shared<MemoryBlock>();
        const size_t packed = static_cast<size_t>(*b.packed);
        m->packed = spare_packed_.take(packed);
        if (!m->packed) return fail(IoError(IoKind::OutOfMemory, "no memory for an xz block"));
        m->packed_size = packed;
        OMBIX_TRY(in_.exact(std::span(m->packed.get(), packed), kName));
        OMBIX_TRY(padding_and_check(packed, std::span(m->check).first(check_size(flags_))));
        m->check_kind = flags_;
        m->size = *b.size;
        // Must be noted before b is moved into the block below.
        records_.push_back({b.header_size + packed + check_size(flags_), *b.size});
        m->header = std::move(b);
        // Added before the push, which gives m away.
        in_flight_ += m->size;
        work_.push(std::move(m));
        return {};
    }

    IoStatus padding_and_check(uint64_t packed, std::span<uint8_t> check) {
        std::array<uint8_t, 3> pad{};
        // The header's length is a multiple of four, so the packed size alone decides: 10 bytes
        // need 2 of padding, 12 need none.
        const size_t n = static_cast<size_t>((4 - packed % 4) % 4);
        OMBIX_TRY(in_.exact(std::span(pad).first(n), kName));
        if (!all_zero(std::span(pad).first(n))) return fail(corrupt(kName));
        return in_.exact(check, kName);
    }

    // b is kept by the caller's pending_ until this returns. The block becomes visible in block_
    // only when all its parts have been opened.
    IoStatus open_block(BlockHeader b) {
        auto s = std::make_unique<StreamBlock>();
        OMBIX_ASSIGN(MemberSourcePtr member,
                     open_lzma2_member(std::make_unique<Borrowed>(in_), b.dictionary, b.size));
        // Taken before the ownership moves into src and perhaps into the filters.
        s->member = member.get();
        s->src = std::move(member);
        if (!b.filters.empty()) {
            auto f = lzma_raw::open(std::move(s->src), b.filters, b.size.value_or(lzma_raw::kUnknownSize));
            if (!f) return fail(unsupported_options(kName, "filter properties"));
            s->src = std::move(*f);
        }
        // Must be set before the first read, as pump() updates the check without testing that it
        // is there.
        s->check.emplace(flags_);
        s->header = std::move(b);
        block_ = std::move(s);
        return {};
    }

    IoStatus end_block() {
        StreamBlock& s = *block_;
        // Filters stop at the stated size; the LZMA2 data must end there.
        uint8_t extra;
        OMBIX_ASSIGN(size_t more, s.member->read(std::span(&extra, 1)));
        if (more) return fail(corrupt(kName));
        // The decoder may have read on into the padding, the check or the next block. Those bytes
        // must be back in the input before padding_and_check() reads.
        in_.unread(s.member->unused());
        const uint64_t packed = s.member->packed_used();
        // Sizes in the header are optional, but where stated they must agree with what was really
        // used and produced.
        if (s.header.packed && *s.header.packed != packed) return fail(corrupt(kName));
        if (s.header.size && *s.header.size != s.produced) return fail(corrupt(kName));
        std::array<uint8_t, 64> check;
        const size_t cs = check_size(flags_);
        OMBIX_TRY(padding_and_check(packed, std::span(check).first(cs)));
        if (!s.check->matches(std::span(check).first(cs))) return fail(corrupt(kName));
        // Uses the measured sizes, so blocks without stated sizes can be compared with the index
        // as well.
        records_.push_back({s.header.header_size + packed + cs, s.produced});
        // Comes last, since s refers into block_.
        block_.reset();
        return {};
    }

    Input in_;
    bool concatenated_;
    size_t threads_;
    SpareBuffers spare_, spare_packed_;
    bool done_ = false;
    bool ended_ = false;
    bool in_stream_ = false;
    bool first_stream_done_ = false;
    uint8_t flags_ = 0;  // the stream's check kind
    std::vector<IndexRecord> records_;
    std::optional<BlockHeader> pending_;
    std::unique_ptr<StreamBlock> block_;
    MemoryBlockPtr front_;
    uint64_t front_pos_ = 0;
    uint64_t in_flight_ = 0;
    // Last: its workers end before the buffers they use go.
    OrderedWork<MemoryBlock> work_;  // blocks in memory, in output order
};

// Hands out an inner source's bytes once a header has been read.
class HeadedSource : public codec::DecoderBase {
public:
    IoResult<size_t> read(std::span<uint8_t> out) final {
        if (auto r = error_.start_read(done_, out.empty())) return *r;
        auto r = next(out);
        if (!r) {
            done_ = true;
            return fail(worded(r.error(), name_));
        }
        return r;
    }

protected:
    explicit HeadedSource(const char* name) : name_(name) {}
    virtual IoResult<size_t> next(std::span<uint8_t> out) = 0;
    const char* name_;
    bool done_ = false;
};

class AloneSource final : public HeadedSource {
public:
    explicit AloneSource(ByteSourcePtr packed) : HeadedSource("lzma"), packed_(std::move(packed)) {}

private:
    IoResult<size_t> next(std::span<uint8_t> out) override {
        // The header is parsed on the first read, so a bad one is reported by read() and not on
        // opening.
        if (!inner_) {
            std::array<uint8_t, 13> h;
            OMBIX_ASSIGN(size_t got, io::read_full(*packed_, h));
            if (got < h.size()) return fail(truncated(name_));
            // The 13 bytes are one of properties, four of dictionary size and eight of decoded
            // size. There is no magic, so a bad property byte is the one sign of a foreign file.
            if (!props_of(h[0])) return fail(not_a_stream(name_));
            if (le32(h.data() + 1) + kDecoderOverhead > kMemoryLimit) return fail(memory_limit(name_));
            const uint64_t size = le64(h.data() + 5);
            // All ones in the size field mean the size is unknown, passed on as nullopt. packed_
            // is given away here and not used again, as inner_ is set from now on.
            OMBIX_ASSIGN(inner_, open_lzma(std::move(packed_), std::span(h).first(5),
                                           size == UINT64_MAX ? std::nullopt : std::optional(size)));
        }
        return inner_->read(out);
    }

    ByteSourcePtr packed_;
    ByteSourcePtr inner_;
};

// Decodes members one after another. Size and CRC stand behind each member's data, so they are
// gathered while the bytes go out and compared in end_member().
class LzipSource final : public HeadedSource {
public:
    explicit LzipSource(ByteSourcePtr packed) : HeadedSource("lzip"), in_(std::move(packed)) {}

private:
    IoResult<size_t> next(std::span<uint8_t> out) override {
        for (;;) {
            if (member_) {
                OMBIX_ASSIGN(size_t n, member_->read(out));
                if (n) {
                    crc_ = crc::crc32(crc_, out.first(n));
                    produced_ += n;
                    return n;
                }
                OMBIX_TRY(end_member());
                continue;
            }
            if (ended_) return size_t{0};
            OMBIX_TRY(start_member());
        }
    }

    IoStatus start_member() {
        std::array<uint8_t, 6> h;
        OMBIX_ASSIGN(size_t got, io::read_full(in_, h));
        // Compares as many bytes as came, so an input ending within the magic still counts as lzip
        // and is then found truncated. With no bytes at all magic is true, which is why got is
        // tested apart.
        const bool magic = std::equal(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(got, 4)),
                                      kLzipMagic);
        if (members_ > 0 && (got == 0 || !magic)) {
            // What follows the members is not lzip data: left alone.
            ended_ = true;
            return {};
        }
        if (!magic) return fail(not_a_stream(name_));
        if (got < h.size()) return fail(truncated(name_));
        version_ = h[4];
        if (version_ > 1) return fail(unsupported_options(name_, "version " + std::to_string(version_)));
        const unsigned log = h[5] & 0x1F;
        if (log < 12 || log > 29) return fail(corrupt(name_));
        uint64_t dict = uint64_t{1} << log;
        // The top three bits take off sixteenths: 0x2D has log 13 and 1 above it, so the
        // dictionary is 8192 - 512 = 7680 bytes.
        dict -= (dict / 16) * (h[5] >> 5);
        // lzip headers carry no LZMA properties; the format fixes them at lc 3, lp 0 and pb 2.
        OMBIX_ASSIGN(MemberSourcePtr m, open_lzma_member(std::make_unique<Borrowed>(in_), Props{3, 0, 2}, dict));
        member_ = std::move(m);
        crc_ = 0;
        produced_ = 0;
        return {};
    }

    IoStatus end_member() {
        // Both results must be fetched before the member is reset, and the unused bytes put back
        // before the trailer is read.
        in_.unread(member_->unused());
        const uint64_t packed = member_->packed_used();
        member_.reset();
        std::array<uint8_t, 20> t;
        // Version 0 trailers end after the CRC and decoded size. Version 1 adds the member's
        // length with header and trailer, so 100 packed bytes are stored as 126.
        const size_t n = version_ == 0 ? 12 : 20;
        OMBIX_TRY(in_.exact(std::span(t).first(n), name_));
        if (le32(t.data()) != crc_ || le64(t.data() + 4) != produced_) return fail(corrupt(name_));
        if (n == 20 && le64(t.data() + 12) != 6 + packed + 20) return fail(corrupt(name_));
        // From the first whole member on, bytes without the magic end the output instead of
        // failing.
        ++members_;
        return {};
    }

    Input in_;
    MemberSourcePtr member_;
    uint32_t crc_ = 0;
    uint64_t produced_ = 0;
    uint64_t members_ = 0;
    uint8_t version_ = 1;
    bool ended_ = false;
};

}  // namespace

IoError not_a_stream(const char* name) { return IoError::invalid_data("not an " + std::string(name) + " stream"); }

IoError memory_limit(const char* name) {
    return codec::unsupported_error(std::string(name) + ": decoding needs more than " +
                                    std::to_string(kMemoryLimit >> 30) + " GiB of memory (dictionary too large)");
}

ByteSourcePtr open_xz(ByteSourcePtr packed, bool concatenated, size_t threads) {
    // Only sets up the source; the stream header is parsed by the first read(), which also reports
    // its errors.
    return std::make_unique<XzSource>(std::move(packed), concatenated, threads);
}

ByteSourcePtr open_lzma_alone(ByteSourcePtr packed) { return std::make_unique<AloneSource>(std::move(packed)); }

ByteSourcePtr open_lzip(ByteSourcePtr packed) { return std::make_unique<LzipSource>(std::move(packed)); }

}  // namespace ombix::lzma
