/*
 * Decodes 7z coder chains of LZMA, LZMA2, delta and branch filters through the raw decoder of
 * liblzma. open checks the chain, turns each step's properties into liblzma options, adjusts them
 * to the output size and starts a RawReader over the packed source. A chain without a compressor
 * gets an LZMA2 stage added at its end, and StoredLzma2 wraps the plain input to match. The
 * options live in a Chain that is freed when open returns, so they serve only the start of the
 * decoder.
 */
#include "engine/codecs/sevenzip/lzma_raw.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "engine/codecs/codec.hpp"
#include "engine/codecs/libs.hpp"

namespace ombix::lzma_raw {

namespace {

constexpr size_t kInputSize = 256 * 1024;
constexpr size_t kStoredChunk = 64 * 1024;  // the largest stored LZMA2 chunk

lzma_vli filter_id(Filter f) {
    switch (f) {
    // The extended LZMA1 id is what lets open pass the output size and the end-marker flag in the
    // options.
    case Filter::Lzma: return LZMA_FILTER_LZMA1EXT;
    case Filter::Lzma2: return LZMA_FILTER_LZMA2;
    case Filter::Delta: return LZMA_FILTER_DELTA;
    case Filter::X86: return LZMA_FILTER_X86;
    case Filter::PowerPc: return LZMA_FILTER_POWERPC;
    case Filter::Ia64: return LZMA_FILTER_IA64;
    case Filter::Arm: return LZMA_FILTER_ARM;
    case Filter::ArmThumb: return LZMA_FILTER_ARMTHUMB;
    case Filter::Sparc: return LZMA_FILTER_SPARC;
    case Filter::Arm64: return LZMA_FILTER_ARM64;
    }
    return LZMA_VLI_UNKNOWN;
}

// A filter chain with its decoded options; the options are freed here.
struct Chain {
    std::vector<lzma_filter> filters;
    ~Chain() {
        // The options come from calloc in open or from liblzma, which uses malloc when given no
        // allocator, so free suits both. Unused entries hold null.
        for (auto& f : filters) free(f.options);
    }
};

IoResult<void> decode_props(const Step& step, lzma_filter& out) {
    out.id = filter_id(step.filter);
    out.options = nullptr;
    lzma_ret rc = codec::lzma().lzma_properties_decode(&out, nullptr, step.props.data(), step.props.size());
    if (rc != LZMA_OK) {
        // Keeps the Chain destructor from freeing whatever a failed call left in the pointer.
        out.options = nullptr;
        return fail(codec::unsupported_error("unsupported 7z coder properties"));
    }
    return {};
}

// The input of a filter-only chain as stored LZMA2 chunks, then the end mark.
class StoredLzma2 final : public ByteSource {
public:
    explicit StoredLzma2(ByteSourcePtr inner) : inner_(std::move(inner)), chunk_(kStoredChunk + 3) {}
    IoResult<size_t> read(std::span<uint8_t> buf) override {
        if (pos_ == len_) {
            if (ended_) return size_t{0};
            // The first three bytes of chunk_ stay free for the header. read_full makes each chunk
            // full except possibly the last.
            OMBIX_ASSIGN(size_t n, io::read_full(*inner_, std::span(chunk_).subspan(3, kStoredChunk)));
            if (n == 0) {
                chunk_[0] = 0x00;
                pos_ = 0;
                len_ = 1;
                ended_ = true;
            } else {
                // LZMA2 requires the first chunk to reset the dictionary (0x01); the later ones
                // continue without a reset (0x02).
                chunk_[0] = first_ ? 0x01 : 0x02;
                first_ = false;
                // The size is stored less one, high byte first: 65536 bytes give FF FF, a single
                // byte gives 00 00.
                chunk_[1] = static_cast<uint8_t>((n - 1) >> 8);
                chunk_[2] = static_cast<uint8_t>(n - 1);
                pos_ = 0;
                len_ = n + 3;
            }
        }
        size_t k = std::min(buf.size(), len_ - pos_);
        std::copy_n(chunk_.data() + pos_, k, buf.data());
        pos_ += k;
        return k;
    }

private:
    ByteSourcePtr inner_;
    std::vector<uint8_t> chunk_;
    size_t pos_ = 0, len_ = 0;
    bool first_ = true;
    bool ended_ = false;
};

class RawReader final : public codec::StreamDecoder {
public:
    RawReader(ByteSourcePtr packed, uint64_t size) : StreamDecoder(std::move(packed), kInputSize), size_(size) {}
    ~RawReader() override { codec::lzma().lzma_end(&s_); }

    IoStatus init(const Chain& chain) {
        lzma_ret rc = codec::lzma().lzma_raw_decoder(&s_, chain.filters.data());
        if (rc != LZMA_OK) return fail(error_of(rc));
        return {};
    }

    // Runs liblzma until buf is full, some output is ready with input left over, or the stream
    // ends. The output pointers are set once before the loop, so n is the total over all passes
    // and is added to produced_ only on the way out.
    IoResult<size_t> read(std::span<uint8_t> buf) override {
        if (auto r = start_read(buf)) return *r;
        if (produced_ == size_) {
            done_ = true;
            return size_t{0};
        }
        // Cutting buf to the bytes still due keeps produced_ from passing size_, even if the
        // stream holds more.
        buf = buf.first(static_cast<size_t>(std::min<uint64_t>(buf.size(), size_ - produced_)));
        s_.next_out = buf.data();
        s_.avail_out = buf.size();
        for (;;) {
            if (input_.used_up() && !input_.ended) {
                auto r = refill();
                if (!r) return error_.deliver(out_count(buf), r.error());
            }
            s_.next_in = input_.next();
            s_.avail_in = input_.available();
            lzma_ret rc = codec::lzma().lzma_code(&s_, input_.ended ? LZMA_FINISH : LZMA_RUN);
            // liblzma counts avail_in down, so the read position follows from what is left: with
            // fill 1000 and 200 bytes unread, pos becomes 800.
            input_.pos = input_.fill - s_.avail_in;
            size_t n = out_count(buf);
            if (rc == LZMA_STREAM_END) {
                produced_ += n;
                done_ = produced_ == size_ || size_ == kUnknownSize;
                if (done_) return n;
                // The stream ended early. With no output in hand the error is returned at once;
                // otherwise the bytes go out first and the error is kept for later.
                if (produced_ < size_ && n == 0) {
                    done_ = true;
                    return fail(IoError::unexpected_eof("decoded data shorter than declared size"));
                }
                if (produced_ < size_) error_.keep(IoError::unexpected_eof("decoded data shorter than declared size"));
                return n;
            }
            // LZMA_BUF_ERROR only says that this pass made no progress. The loop can still refill,
            // and the check for ended input below decides whether the data is really short.
            if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) {
                produced_ += n;
                return error_.deliver(n, error_of(rc));
            }
            // Partial output is returned only while input remains; when the input is used up,
            // another pass tries to fill more of buf.
            if (n == buf.size() || (n > 0 && !input_.used_up())) {
                produced_ += n;
                return n;
            }
            if (input_.ended && s_.avail_in == 0) {
                if (n > 0) {
                    produced_ += n;
                    return n;
                }
                done_ = true;
                return fail(IoError::unexpected_eof("compressed data is cut short"));
            }
        }
    }

private:
    size_t out_count(std::span<uint8_t> buf) const { return buf.size() - s_.avail_out; }

    // The initializer makes lzma_end valid in the destructor even if init failed or never ran.
    lzma_stream s_ = LZMA_STREAM_INIT;
    uint64_t size_;
    uint64_t produced_ = 0;
};

}  // namespace

bool is_compressor(Filter f) { return f == Filter::Lzma || f == Filter::Lzma2; }

std::optional<Filter> filter_of(codec::Coder coder) {
    using C = codec::Coder;
    switch (coder) {
    case C::Lzma: return Filter::Lzma;
    case C::Lzma2: return Filter::Lzma2;
    case C::Delta: return Filter::Delta;
    case C::BcjX86: return Filter::X86;
    case C::BcjPowerPc: return Filter::PowerPc;
    case C::BcjIa64: return Filter::Ia64;
    case C::BcjArm: return Filter::Arm;
    case C::BcjArmThumb: return Filter::ArmThumb;
    case C::BcjSparc: return Filter::Sparc;
    case C::BcjArm64: return Filter::Arm64;
    default: return std::nullopt;
    }
}

// None means malformed properties, while zero means the filter has no dictionary.
std::optional<uint64_t> dictionary_size(const Step& step) {
    if (step.filter == Filter::Lzma) {
        if (step.props.size() != 5) return std::nullopt;
        // Byte 0 packs the literal and position settings; the four after it are the dictionary
        // size, low byte first.
        return uint64_t{step.props[1]} | uint64_t{step.props[2]} << 8 | uint64_t{step.props[3]} << 16 |
               uint64_t{step.props[4]} << 24;
    }
    if (step.filter == Filter::Lzma2) {
        if (step.props.size() != 1 || step.props[0] > 40) return std::nullopt;
        if (step.props[0] == 40) return uint64_t{0xFFFFFFFF};
        // The low bit picks 2 or 3 as the factor and the rest sets the shift: code 24 gives 2 <<
        // 23 = 16 MiB, code 25 gives 3 << 23 = 24 MiB.
        return (uint64_t{2} | (step.props[0] & 1)) << (step.props[0] / 2 + 11);
    }
    return 0;
}

IoResult<ByteSourcePtr> open(ByteSourcePtr packed, std::span<const Step> chain, uint64_t size) {
    if (chain.empty() || chain.size() > 4) return fail(codec::unsupported_error("unsupported 7z coder chain"));
    // liblzma accepts a compressor only as the last filter, the one that reads the packed data.
    for (size_t i = 0; i + 1 < chain.size(); ++i)
        if (is_compressor(chain[i].filter)) return fail(codec::unsupported_error("unsupported 7z coder chain"));
    Chain c;
    // The two extra entries leave room for an added LZMA2 stage and the LZMA_VLI_UNKNOWN
    // terminator. Filling them all beforehand also keeps the chain valid to destroy if a step
    // fails halfway.
    c.filters.resize(chain.size() + 2, lzma_filter{LZMA_VLI_UNKNOWN, nullptr});
    for (size_t i = 0; i < chain.size(); ++i) OMBIX_TRY(decode_props(chain[i], c.filters[i]));
    size_t end = chain.size();
    if (is_compressor(chain.back().filter)) {
        // A dictionary larger than the whole output is never reached: the
        // decoder allocates (and the kernel maps) all of it, per block.
        auto* o = static_cast<lzma_options_lzma*>(c.filters[end - 1].options);
        // An output of 1 MiB with a 64 MiB dictionary gets 1 MiB, and an output of 100 bytes gets
        // the minimum of 4096. The inner max keeps the upper bound from falling below the lower
        // one, which clamp requires.
        o->dict_size = static_cast<uint32_t>(
            std::clamp<uint64_t>(size, LZMA_DICT_SIZE_MIN, std::max<uint32_t>(o->dict_size, LZMA_DICT_SIZE_MIN)));
    }
    if (chain.back().filter == Filter::Lzma) {
        auto* o = static_cast<lzma_options_lzma*>(c.filters[end - 1].options);
        // With the size known, an end marker becomes optional: the flag permits one without
        // demanding it. The size itself travels as two 32-bit halves.
        o->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        o->ext_size_low = static_cast<uint32_t>(size);
        o->ext_size_high = static_cast<uint32_t>(size >> 32);
    } else if (!is_compressor(chain.back().filter)) {
        // The plain input travels as stored LZMA2 chunks.
        auto* o = static_cast<lzma_options_lzma*>(calloc(1, sizeof(lzma_options_lzma)));
        if (!o) return fail(IoError(IoKind::OutOfMemory, "out of memory"));
        codec::lzma().lzma_lzma_preset(o, 0);
        // Has to come after the preset, which sets its own dictionary size. Stored chunks contain
        // no matches, so the minimum is enough.
        o->dict_size = LZMA_DICT_SIZE_MIN;
        // From here the chain owns o and frees it.
        c.filters[end] = lzma_filter{LZMA_FILTER_LZMA2, o};
        packed = std::make_unique<StoredLzma2>(std::move(packed));
    }
    auto r = std::make_unique<RawReader>(std::move(packed), size);
    OMBIX_TRY(r->init(c));
    return ByteSourcePtr(std::move(r));
}

// Used both for start-up and for decoding. RawReader::read filters out LZMA_BUF_ERROR before
// calling this, since there it may just mean that more input is needed.
IoError error_of(int code) {
    switch (code) {
    case LZMA_MEM_ERROR: return IoError(IoKind::OutOfMemory, "liblzma: out of memory");
    case LZMA_OPTIONS_ERROR: return codec::unsupported_error("unsupported 7z coder properties");
    case LZMA_DATA_ERROR: return IoError::invalid_data("LZMA data is corrupt");
    case LZMA_BUF_ERROR: return IoError::unexpected_eof("compressed data is cut short");
    default: return IoError::other("liblzma error " + std::to_string(code));
    }
}

}  // namespace ombix::lzma_raw
