#include "engine/codecs/lzma/lzma_source.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/base/bytes.hpp"
#include "engine/base/pages.hpp"
#include "engine/codecs/codec.hpp"
#include "engine/codecs/lzma/lzma_decoder.hpp"

namespace ombix::lzma {

namespace {

constexpr size_t kInput = 256 * 1024;
constexpr uint64_t kMinWindow = 4096;
// LZMA2 chunks: at most 2 MiB decoded and 64 KiB packed each.
constexpr size_t kChunkHeader = 6;
constexpr size_t kMaxChunkPacked = 65536;

IoError corrupt(const char* what) { return IoError::invalid_data(std::string("LZMA data is corrupt: ") + what); }
IoError cut_short() { return IoError::unexpected_eof("compressed data is cut short"); }

// The packed bytes, read ahead in large pieces, with kMaxSymbolInput
// readable bytes past the end of what was read, so the decoder may run a
// whole symbol without looking at the end.
class PaddedInput {
public:
    explicit PaddedInput(ByteSourcePtr src) : src_(std::move(src)), buf_(std::make_unique_for_overwrite<uint8_t[]>(kInput + kMaxSymbolInput)) {}

    // At least n bytes ahead (n <= kInput) unless the source ends first.
    IoStatus want(size_t n) {
        if (end_ - pos_ >= n || ended_) return {};
        if (pos_ != 0) {
            std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        while (end_ < n && !ended_) {
            OMBIX_ASSIGN(size_t got, src_->read(std::span(buf_.get() + end_, kInput - end_)));
            if (got == 0) ended_ = true;
            end_ += got;
            read_ += got;
        }
        // Old bytes past the end are harmless; zeros keep runs repeatable.
        std::memset(buf_.get() + end_, 0, kMaxSymbolInput);
        return {};
    }
    const uint8_t* next() const { return buf_.get() + pos_; }
    const uint8_t* end() const { return buf_.get() + end_; }
    size_t available() const { return end_ - pos_; }
    bool ended() const { return ended_; }
    void consume(size_t n) { pos_ += n; }
    void consume_to(const uint8_t* p) { pos_ = static_cast<size_t>(p - buf_.get()); }
    // Bytes taken so far, and those read but not taken.
    uint64_t consumed() const { return read_ - (end_ - pos_); }
    std::span<const uint8_t> unused() const { return std::span(buf_.get() + pos_, end_ - pos_); }

private:
    ByteSourcePtr src_;
    std::unique_ptr<uint8_t[]> buf_;  // not zeroed: want() pads what it reads
    size_t pos_ = 0;
    size_t end_ = 0;
    uint64_t read_ = 0;
    bool ended_ = false;
};

// A window below this comes from the heap: unmapping one per small member
// (a file of a non-solid 7z) costs a TLB flush on every CPU the process
// runs on.
constexpr uint64_t kMappedWindow = 1u << 20;

// The window's memory: mapped pages when large, the heap when small.
struct Window {
    pages::Buffer mapped;
    std::unique_ptr<uint8_t[]> heap;
    uint8_t* get() const { return mapped ? mapped.get() : heap.get(); }
};

IoResult<Window> window_for(uint64_t dictionary, std::optional<uint64_t> size, size_t& cap) {
    uint64_t want = std::max(dictionary, kMinWindow);
    if (size) want = std::min(want, std::max(*size, kMinWindow));
    if (want > SIZE_MAX / 2) want = SIZE_MAX / 2;
    Window b;
    if (want < kMappedWindow)
        b.heap.reset(new (std::nothrow) uint8_t[static_cast<size_t>(want)]);
    else
        b.mapped = pages::allocate(static_cast<size_t>(want));
    if (!b.get())
        return fail(codec::unsupported_error("LZMA dictionary of " + std::to_string(want >> 20) +
                                             " MiB cannot be allocated"));
    cap = static_cast<size_t>(want);
    return b;
}

// What both stream kinds share: the window, handing out its bytes, and
// the count against the declared size.
class WindowSource : public MemberSource {
public:
    uint64_t packed_used() const final { return in_.consumed(); }
    std::span<const uint8_t> unused() const final { return in_.unused(); }
    // Runs to the stream's own end even when a size is given.
    void set_member() { member_ = true; }

    IoResult<size_t> read(std::span<uint8_t> out) final {
        if (auto r = error_.start_read(done_, out.empty())) return *r;
        for (;;) {
            if (size_t n = hand_out(out)) return n;
            if (later_) {
                done_ = true;
                return fail(std::move(*later_));
            }
            if (ended_ || (size_ && size_left() == 0 && !member_)) {
                done_ = true;
                return size_t{0};
            }
            wrap_if_full();
            if (auto st = step(); !st) {
                // What was decoded before the damage goes out first.
                later_ = st.error();
                continue;
            }
        }
    }

protected:
    WindowSource(ByteSourcePtr packed, std::optional<uint64_t> size) : in_(std::move(packed)), size_(size) {}

    // Decodes some more into the window, or sets ended_ at the stream's end.
    virtual IoStatus step() = 0;

    // Hands out decoded bytes not yet taken; 0 when there are none.
    size_t hand_out(std::span<uint8_t> out) {
        const size_t n = std::min(out.size(), dec_.pos() - taken_);
        if (n == 0) return 0;
        std::memcpy(out.data(), dec_.window() + taken_, n);
        taken_ += n;
        produced_ += n;
        return n;
    }
    // Bytes still to decode before the declared size.
    uint64_t size_left() const { return *size_ - produced_ - (dec_.pos() - taken_); }
    // The window position decoding may go up to.
    size_t limit(uint64_t more) const {
        const size_t room = dec_.capacity() - dec_.pos();
        return dec_.pos() + static_cast<size_t>(std::min<uint64_t>(more, room));
    }
    void wrap_if_full() {
        if (dec_.pos() == dec_.capacity() && taken_ == dec_.pos()) {
            dec_.wrap();
            taken_ = 0;
        }
    }
    // Runs the decoder over what is buffered; with `last`, the input ends
    // at `end` (the padding lies behind it).
    IoResult<Decoder::Stop> run(const uint8_t* end, bool last, size_t lim) {
        const uint8_t* p = in_.next();
        const uint8_t* in_limit = last ? end + 1 : end - kMaxSymbolInput;
        Decoder::Stop st = dec_.decode(p, in_limit, lim);
        if (last && p > end) return fail(cut_short());
        in_.consume_to(p);
        if (st == Decoder::Stop::Error) return fail(corrupt("a distance reaches before the data"));
        return st;
    }

    PaddedInput in_;
    Decoder dec_;
    Window window_;
    std::optional<uint64_t> size_;
    uint64_t produced_ = 0;
    size_t taken_ = 0;
    bool done_ = false;
    bool ended_ = false;  // the end marker or end chunk was met
    bool member_ = false;
    std::optional<IoError> later_;
};

class LzmaSource final : public WindowSource {
public:
    LzmaSource(ByteSourcePtr packed, std::optional<uint64_t> size) : WindowSource(std::move(packed), size) {}

    IoStatus init(std::span<const uint8_t> props) {
        if (props.size() < 5) return fail(codec::unsupported_error("unsupported 7z coder properties"));
        auto p = props_of(props[0]);
        if (!p) return fail(codec::unsupported_error("unsupported 7z coder properties"));
        return init(*p, le32(props.data() + 1));
    }
    IoStatus init(const Props& p, uint64_t dictionary) {
        size_t cap = 0;
        OMBIX_ASSIGN(window_, window_for(dictionary, size_, cap));
        dec_.set_props(p);
        dec_.reset_state();
        dec_.set_window(window_.get(), cap);
        return {};
    }

private:
    IoStatus step() override {
        OMBIX_TRY(in_.want(kInput));
        if (!started_) {
            if (in_.available() < 5) return fail(cut_short());
            if (!dec_.start(in_.next())) return fail(corrupt("bad range coder start"));
            in_.consume(5);
            started_ = true;
        }
        const size_t lim = limit(size_ ? size_left() : UINT64_MAX);
        OMBIX_ASSIGN(Decoder::Stop st, run(in_.end(), in_.ended(), lim));
        if (st == Decoder::Stop::EndMark) {
            if (size_ && size_left() != 0) return fail(cut_short());
            if (dec_.match_pending()) return fail(corrupt("end marker inside a match"));
            if (member_ && !dec_.finished_cleanly()) return fail(corrupt("bad range coder end"));
            ended_ = true;
        }
        return {};
    }

    bool started_ = false;
};

// LZMA2's chunk headers: control byte, sizes, properties.
struct Chunk {
    bool end = false;
    bool stored = false;
    bool reset_dict = false;
    bool reset_state = false;
    std::optional<Props> props;
    size_t unpacked = 0;
    size_t packed = 0;
    size_t header = 1;
};

// Parses a chunk header from at least kChunkHeader bytes (fewer only when
// the stream ends: then missing bytes are a cut-short stream).
IoResult<Chunk> parse_chunk(const uint8_t* p, size_t avail) {
    Chunk c;
    if (avail < 1) return fail(cut_short());
    const uint8_t ctl = p[0];
    if (ctl == 0) {
        c.end = true;
        return c;
    }
    if (ctl == 1 || ctl == 2) {
        if (avail < 3) return fail(cut_short());
        c.stored = true;
        c.reset_dict = ctl == 1;
        c.unpacked = (size_t{p[1]} << 8 | p[2]) + 1;
        c.packed = c.unpacked;
        c.header = 3;
        return c;
    }
    if (ctl < 0x80) return fail(corrupt("bad LZMA2 chunk"));
    const unsigned mode = (ctl >> 5) & 3;
    c.header = mode >= 2 ? 6 : 5;
    if (avail < c.header) return fail(cut_short());
    c.unpacked = ((size_t{ctl} & 0x1F) << 16 | size_t{p[1]} << 8 | p[2]) + 1;
    c.packed = (size_t{p[3]} << 8 | p[4]) + 1;
    c.reset_state = mode >= 1;
    c.reset_dict = mode == 3;
    if (mode >= 2) {
        c.props = props_of(p[5]);
        if (!c.props || c.props->lc + c.props->lp > 4) return fail(corrupt("bad LZMA2 properties"));
    }
    return c;
}

// The rules between chunks: the first resets the dictionary, LZMA data
// needs properties and a state reset after a dictionary reset.
class ChunkRules {
public:
    IoStatus check(const Chunk& c) {
        if (c.end) return {};
        if (need_dict_ && !c.reset_dict) return fail(corrupt("LZMA2 stream does not reset its dictionary"));
        need_dict_ = false;
        if (c.reset_dict) need_state_ = true;
        if (c.stored) return {};
        if (need_props_ && !c.props) return fail(corrupt("LZMA2 chunk without properties"));
        need_props_ = false;
        if (need_state_ && !c.reset_state) return fail(corrupt("LZMA2 chunk without a state reset"));
        need_state_ = false;
        return {};
    }

private:
    bool need_dict_ = true;
    bool need_props_ = true;
    bool need_state_ = true;
};

// Starts a chunk on the decoder; the range coder's 5 bytes at `data`.
IoStatus begin_chunk(Decoder& dec, const Chunk& c, const uint8_t* data) {
    if (c.reset_dict) dec.reset_dictionary();
    if (c.stored) return {};
    if (c.props) dec.set_props(*c.props);
    if (c.reset_state) dec.reset_state();
    if (c.packed < 5 || !dec.start(data)) return fail(corrupt("bad range coder start"));
    return {};
}

class Lzma2Source final : public WindowSource {
public:
    Lzma2Source(ByteSourcePtr packed, std::optional<uint64_t> size) : WindowSource(std::move(packed), size) {}

    IoStatus init(std::span<const uint8_t> props) {
        if (props.empty()) return fail(codec::unsupported_error("unsupported 7z coder properties"));
        auto dict = lzma2_dictionary(props[0]);
        if (!dict) return fail(codec::unsupported_error("unsupported 7z coder properties"));
        return init(*dict);
    }
    IoStatus init(uint64_t dict) {
        size_t cap = 0;
        OMBIX_ASSIGN(window_, window_for(dict, size_, cap));
        dec_.set_window(window_.get(), cap);
        return {};
    }

private:
    IoStatus step() override {
        if (left_ == 0) return next_chunk();
        // A member held to its size whose chunks declare more.
        if (size_ && size_left() == 0) return fail(corrupt("LZMA2 data is longer than stated"));
        const size_t lim = limit(std::min<uint64_t>(left_, size_ ? size_left() : UINT64_MAX));
        if (chunk_.stored) {
            OMBIX_TRY(in_.want(std::min<size_t>(left_, kInput)));
            const size_t n = std::min({in_.available(), lim - dec_.pos()});
            if (n == 0) return fail(cut_short());
            dec_.put(in_.next(), n);
            in_.consume(n);
            left_ -= n;
            return {};
        }
        // The whole chunk is buffered: its end is exact.
        const uint8_t* end = chunk_end_;
        const size_t before = dec_.pos();
        OMBIX_ASSIGN(Decoder::Stop st, run(end, true, lim));
        left_ -= dec_.pos() - before;
        if (st == Decoder::Stop::EndMark) return fail(corrupt("end marker inside an LZMA2 chunk"));
        if (left_ == 0) {
            if (dec_.match_pending()) return fail(corrupt("match runs past its LZMA2 chunk"));
            if (in_.next() != end || !dec_.finished_cleanly())
                return fail(corrupt("LZMA2 chunk sizes do not match the data"));
        } else if (st == Decoder::Stop::Input) {
            return fail(corrupt("LZMA2 chunk sizes do not match the data"));
        }
        return {};
    }

    IoStatus next_chunk() {
        OMBIX_TRY(in_.want(kChunkHeader + kMaxChunkPacked));
        OMBIX_ASSIGN(chunk_, parse_chunk(in_.next(), in_.available()));
        OMBIX_TRY(rules_.check(chunk_));
        if (chunk_.end) {
            in_.consume(1);
            if (size_ && size_left() != 0) return fail(cut_short());
            ended_ = true;
            return {};
        }
        if (!chunk_.stored && in_.available() < chunk_.header + chunk_.packed) return fail(cut_short());
        // A dictionary reset starts afresh: the window's bytes were all
        // handed out (hand_out runs first), so the position may go back.
        if (chunk_.reset_dict && taken_ == dec_.pos()) {
            dec_.set_window(window_.get(), dec_.capacity());
            taken_ = 0;
        }
        OMBIX_TRY(begin_chunk(dec_, chunk_, in_.next() + chunk_.header));
        in_.consume(chunk_.header + (chunk_.stored ? 0 : 5));
        chunk_end_ = in_.next() + (chunk_.stored ? 0 : chunk_.packed - 5);
        left_ = chunk_.unpacked;
        return {};
    }

    Chunk chunk_;
    ChunkRules rules_;
    const uint8_t* chunk_end_ = nullptr;
    size_t left_ = 0;
};

template <class S>
IoResult<ByteSourcePtr> opened(ByteSourcePtr packed, std::span<const uint8_t> props, std::optional<uint64_t> size) {
    auto s = std::make_unique<S>(std::move(packed), size);
    OMBIX_TRY(s->init(props));
    return ByteSourcePtr(std::move(s));
}

}  // namespace

IoResult<ByteSourcePtr> open_lzma(ByteSourcePtr packed, std::span<const uint8_t> props, std::optional<uint64_t> size) {
    return opened<LzmaSource>(std::move(packed), props, size);
}

IoResult<ByteSourcePtr> open_lzma2(ByteSourcePtr packed, std::span<const uint8_t> props, std::optional<uint64_t> size) {
    return opened<Lzma2Source>(std::move(packed), props, size);
}

IoResult<MemberSourcePtr> open_lzma_member(ByteSourcePtr packed, const Props& props, uint64_t dictionary) {
    auto s = std::make_unique<LzmaSource>(std::move(packed), std::nullopt);
    s->set_member();
    OMBIX_TRY(s->init(props, dictionary));
    return MemberSourcePtr(std::move(s));
}

IoResult<MemberSourcePtr> open_lzma2_member(ByteSourcePtr packed, uint8_t dictionary, std::optional<uint64_t> size) {
    auto dict = lzma2_dictionary(dictionary);
    if (!dict) return fail(corrupt("bad LZMA2 dictionary size"));
    auto s = std::make_unique<Lzma2Source>(std::move(packed), size);
    s->set_member();
    OMBIX_TRY(s->init(*dict));
    return MemberSourcePtr(std::move(s));
}

IoStatus decode_lzma2(std::span<const uint8_t> packed, std::span<uint8_t> out) {
    auto dec = std::make_unique<Decoder>();
    dec->set_window(out.data(), out.size());
    ChunkRules rules;
    std::vector<uint8_t> tail;  // a last chunk copied beside its padding
    size_t at = 0;
    for (;;) {
        OMBIX_ASSIGN(Chunk c, parse_chunk(packed.data() + at, packed.size() - at));
        OMBIX_TRY(rules.check(c));
        if (c.end) {
            if (at + 1 != packed.size()) return fail(corrupt("data after the LZMA2 end chunk"));
            break;
        }
        if (packed.size() - at < c.header + c.packed) return fail(cut_short());
        if (out.size() - dec->pos() < c.unpacked) return fail(corrupt("LZMA2 data is longer than stated"));
        const uint8_t* data = packed.data() + at + c.header;
        at += c.header + c.packed;
        OMBIX_TRY(begin_chunk(*dec, c, data));
        if (c.stored) {
            dec->put(data, c.unpacked);
            continue;
        }
        // The decoder may read a symbol's worth past the chunk's end.
        const uint8_t* p = data + 5;
        const uint8_t* end = data + c.packed;
        if (static_cast<size_t>(packed.data() + packed.size() - end) < kMaxSymbolInput) {
            tail.assign(p, end);
            tail.resize(tail.size() + kMaxSymbolInput, 0);
            p = tail.data();
            end = tail.data() + (c.packed - 5);
        }
        const size_t lim = dec->pos() + c.unpacked;
        const Decoder::Stop st = dec->decode(p, end + 1, lim);
        if (st == Decoder::Stop::Error) return fail(corrupt("a distance reaches before the data"));
        if (p > end) return fail(cut_short());
        if (dec->pos() != lim || dec->match_pending() || p != end || !dec->finished_cleanly())
            return fail(corrupt("LZMA2 chunk sizes do not match the data"));
    }
    if (dec->pos() != out.size()) return fail(IoError::unexpected_eof("decoded data shorter than declared size"));
    return {};
}

}  // namespace ombix::lzma
