#include "engine/formats/sevenzip/sevenzip_block.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>

#include "engine/base/bytes.hpp"
#include "engine/codecs/codec.hpp"
#include "engine/codecs/sevenzip/bcj2.hpp"
#include "engine/codecs/sevenzip/lzma2_parallel.hpp"
#include "engine/codecs/sevenzip/lzma_raw.hpp"

namespace ombix::sevenz {

namespace {

enum class Method : uint8_t { Copy, Raw, Bcj2, Ppmd, Deflate, Deflate64, Bzip2, Zstd, Aes, Unknown };

struct MethodInfo {
    Method method = Method::Unknown;
    lzma_raw::Filter filter = lzma_raw::Filter::Lzma;
    codec::Coder coder = codec::Coder::Deflate;  // of the methods the factory builds
};

MethodInfo classify(std::span<const uint8_t> id) {
    using F = lzma_raw::Filter;
    auto is = [&](std::initializer_list<uint8_t> m) { return std::equal(id.begin(), id.end(), m.begin(), m.end()); };
    if (is({0x00})) return {Method::Copy};
    if (is({0x21})) return {Method::Raw, F::Lzma2};
    if (is({0x03, 0x01, 0x01})) return {Method::Raw, F::Lzma};
    if (is({0x03})) return {Method::Raw, F::Delta};
    if (is({0x03, 0x03, 0x01, 0x03}) || is({0x04})) return {Method::Raw, F::X86};
    if (is({0x03, 0x03, 0x02, 0x05}) || is({0x05})) return {Method::Raw, F::PowerPc};
    if (is({0x03, 0x03, 0x04, 0x01}) || is({0x06})) return {Method::Raw, F::Ia64};
    if (is({0x03, 0x03, 0x05, 0x01}) || is({0x07})) return {Method::Raw, F::Arm};
    if (is({0x03, 0x03, 0x07, 0x01}) || is({0x08})) return {Method::Raw, F::ArmThumb};
    if (is({0x03, 0x03, 0x08, 0x05}) || is({0x09})) return {Method::Raw, F::Sparc};
    if (is({0x0A})) return {Method::Raw, F::Arm64};
    if (is({0x03, 0x03, 0x01, 0x1B})) return {Method::Bcj2};
    if (is({0x03, 0x04, 0x01})) return {Method::Ppmd};
    if (is({0x04, 0x01, 0x08})) return {Method::Deflate, {}, codec::Coder::Deflate};
    if (is({0x04, 0x01, 0x09})) return {Method::Deflate64, {}, codec::Coder::Deflate64};
    if (is({0x04, 0x02, 0x02})) return {Method::Bzip2, {}, codec::Coder::Bzip2};
    if (is({0x04, 0xF7, 0x11, 0x01})) return {Method::Zstd, {}, codec::Coder::Zstd};
    if (is({0x06, 0xF1, 0x07, 0x01})) return {Method::Aes};
    return {};
}

IoError failure_io(Failure f) {
    std::string t = f.description();
    IoKind k = f.kind == Failure::Kind::Checksum ? IoKind::InvalidData : IoKind::Other;
    return IoError::with_payload(k, std::move(t), std::move(f));
}

Failure from_io(IoError e) {
    if (const Failure* f = e.payload<Failure>()) return *f;
    if (const EngineError* ee = EngineError::carried(e); ee && ee->is(EngineError::Kind::Unsupported))
        return Failure{Failure::Kind::Unsupported, ee->message()};
    return Failure{Failure::Kind::Io, {}, 0, 0, std::move(e)};
}

// A coder output held to its declared size. `strict`: more data than
// declared is an error (coders that end by themselves); otherwise the rest
// is ignored (AES pads to whole blocks).
class Sized final : public ByteSource {
public:
    Sized(ByteSourcePtr inner, uint64_t size, bool strict) : inner_(std::move(inner)), left_(size), strict_(strict) {}
    IoResult<size_t> read(std::span<uint8_t> buf) override {
        if (buf.empty()) return size_t{0};
        if (left_ == 0) {
            if (strict_ && !checked_) {
                checked_ = true;
                uint8_t extra;
                OMBIX_ASSIGN(size_t n, io::read_full(*inner_, std::span(&extra, 1)));
                if (n) return fail(IoError::invalid_data("decoded data exceeds declared size"));
            }
            return size_t{0};
        }
        OMBIX_ASSIGN(size_t n, inner_->read(buf.first(static_cast<size_t>(std::min<uint64_t>(buf.size(), left_)))));
        if (n == 0) return fail(IoError::unexpected_eof("decoded data shorter than declared size"));
        left_ -= n;
        return n;
    }

private:
    ByteSourcePtr inner_;
    uint64_t left_;
    bool strict_;
    bool checked_ = false;
};

// The block's main output with its CRC checked once the whole block has
// been read.
class Checked final : public ByteSource {
public:
    Checked(ByteSourcePtr inner, uint64_t size, std::optional<uint32_t> crc)
        : inner_(std::move(inner)), size_(size), crc_(crc) {}
    IoResult<size_t> read(std::span<uint8_t> buf) override {
        OMBIX_ASSIGN(size_t n, inner_->read(buf));
        if (crc_ && n) {
            if (count_ < size_) {
                size_t k = static_cast<size_t>(std::min<uint64_t>(n, size_ - count_));
                running_ = static_cast<uint32_t>(::crc32_z(running_, buf.data(), k));
            }
            uint64_t before = count_;
            count_ = add_saturating(count_, n);
            if (before < size_ && count_ >= size_ && running_ != *crc_)
                return fail(failure_io(Failure{Failure::Kind::Checksum, "ChecksumVerificationFailed"}));
        }
        return n;
    }

private:
    ByteSourcePtr inner_;
    uint64_t size_;
    uint64_t count_ = 0;
    std::optional<uint32_t> crc_;
    uint32_t running_ = 0;
};

class Builder {
public:
    Builder(const Archive& a, const Block& b, const BlockContext& ctx) : a_(a), b_(b), ctx_(ctx) {
        uint64_t in = 0, out = 0;
        for (const Coder& c : b.coders) {
            first_in_.push_back(in);
            first_out_.push_back(out);
            in += c.inputs;
            out += c.outputs;
        }
    }

    Parsed<ByteSourcePtr> output(uint64_t out, size_t depth) {
        if (depth > b_.coders.size()) return fail(Failure::structure("coder graph has a cycle"));
        size_t ci = coder_of_output(out);
        const Coder& c = b_.coders[ci];
        if (c.outputs != 1) return fail(Failure{Failure::Kind::Unsupported, "7z coder with several outputs"});
        const uint64_t size = b_.unpack_sizes[out];
        MethodInfo m = classify(c.method);
        const uint64_t in0 = first_in_[ci];
        auto one_input = [&]() -> Parsed<ByteSourcePtr> {
            if (c.inputs != 1) return fail(Failure::structure("coder input count does not match its method"));
            return input(in0, depth + 1);
        };
        auto io = [](IoResult<ByteSourcePtr> r) -> Parsed<ByteSourcePtr> {
            if (!r) return fail(from_io(std::move(r.error())));
            return std::move(*r);
        };
        switch (m.method) {
        case Method::Copy: {
            OMBIX_ASSIGN(auto in, one_input());
            return ByteSourcePtr(std::make_unique<Sized>(std::move(in), size, true));
        }
        case Method::Raw: return raw_chain(ci, depth);
        case Method::Bcj2: {
            if (c.inputs != 4) return fail(Failure::structure("BCJ2 coder without four inputs"));
            std::array<ByteSourcePtr, 4> ins;
            for (uint64_t k = 0; k < 4; ++k) {
                OMBIX_ASSIGN(ins[k], input(in0 + k, depth + 1));
            }
            return make_bcj2_reader(std::move(ins), size);
        }
        case Method::Ppmd: {
            if (c.props.size() != 5) return fail(Failure::structure("bad PPMd properties"));
            OMBIX_ASSIGN(auto in, one_input());
            codec::CoderParams p{.size = size, .order = c.props[0], .memory = le32(c.props.data() + 1)};
            auto r = codec::open_coder(codec::Coder::PpmdH, std::move(in), p);
            if (!r) {
                const EngineError* e = EngineError::carried(r.error());
                return fail(Failure{e && e->is(EngineError::Kind::Unsupported) ? Failure::Kind::Unsupported
                                                                                : Failure::Kind::Structure,
                                    e ? e->message() : r.error().text()});
            }
            return std::move(*r);
        }
        case Method::Deflate:
        case Method::Deflate64:
        case Method::Bzip2:
        case Method::Zstd: {
            OMBIX_ASSIGN(auto in, one_input());
            codec::CoderParams p{.threads = std::max<size_t>(ctx_.threads, 1)};
            OMBIX_ASSIGN(auto r, io(codec::open_coder(m.coder, std::move(in), p)));
            return ByteSourcePtr(std::make_unique<Sized>(std::move(r), size, true));
        }
        case Method::Aes: {
            if (ctx_.password.empty()) return fail(Failure{Failure::Kind::PasswordRequired});
            auto params = aes7z::parse_params(c.props);
            if (!params) {
                auto k = params.error().is(EngineError::Kind::Unsupported) ? Failure::Kind::Unsupported
                                                                           : Failure::Kind::Structure;
                return fail(Failure{k, params.error().message()});
            }
            OMBIX_ASSIGN(auto in, one_input());
            aes7z::Key key = ctx_.keys ? ctx_.keys->get(*params, ctx_.password)
                                       : aes7z::derive_key(*params, ctx_.password);
            return io(aes7z::open(std::move(in), key, params->iv, size));
        }
        case Method::Unknown: break;
        }
        return fail(Failure{Failure::Kind::Method, method_name(c.method)});
    }

private:
    size_t coder_of_output(uint64_t out) const {
        size_t ci = 0;
        while (ci + 1 < first_out_.size() && first_out_[ci + 1] <= out) ++ci;
        return ci;
    }

    const BindPair* bind_of_input(uint64_t in) const {
        for (const BindPair& bp : b_.binds)
            if (bp.input == in) return &bp;
        return nullptr;
    }

    Parsed<ByteSourcePtr> input(uint64_t in, size_t depth) {
        if (const BindPair* bp = bind_of_input(in)) return output(bp->output, depth);
        auto it = std::find(b_.packed.begin(), b_.packed.end(), in);
        if (it == b_.packed.end()) return fail(Failure::structure("coder input without data"));
        const size_t p = static_cast<size_t>(b_.first_pack) + static_cast<size_t>(it - b_.packed.begin());
        return ByteSourcePtr(std::make_unique<BoundedSourceReader>(*ctx_.source, a_.pack_offsets[p],
                                                                   a_.pack_sizes[p], ctx_.read_buffer));
    }

    // Consecutive liblzma coders become one raw decoder chain.
    Parsed<ByteSourcePtr> raw_chain(size_t ci, size_t depth) {
        std::vector<lzma_raw::Step> chain;
        size_t cur = ci;
        for (;;) {
            const Coder& c = b_.coders[cur];
            if (c.inputs != 1) return fail(Failure::structure("coder input count does not match its method"));
            MethodInfo m = classify(c.method);
            chain.push_back({m.filter, c.props});
            if (lzma_raw::is_compressor(m.filter) || chain.size() == 4) break;
            const BindPair* bp = bind_of_input(first_in_[cur]);
            if (!bp) break;
            size_t next = coder_of_output(bp->output);
            const Coder& nc = b_.coders[next];
            if (nc.outputs != 1 || nc.inputs != 1 || classify(nc.method).method != Method::Raw) break;
            cur = next;
        }
        const uint64_t size = b_.unpack_sizes[first_out_[ci]];
        OMBIX_ASSIGN(auto in, input(first_in_[cur], depth + chain.size()));
        // A large LZMA2 stream is cut at its dictionary resets and decoded
        // on several threads; its filters then run on the joined output.
        if (chain.back().filter == lzma_raw::Filter::Lzma2 && ctx_.threads > 1 &&
            b_.unpack_sizes[first_out_[cur]] >= lzma2_parallel::kMinSize) {
            auto dict = lzma_raw::dictionary_size(chain.back());
            if (!dict) return fail(Failure{Failure::Kind::Unsupported, "unsupported 7z coder properties"});
            in = lzma2_parallel::open(std::move(in), *dict, b_.unpack_sizes[first_out_[cur]], ctx_.threads);
            chain.pop_back();
            if (chain.empty()) return in;
        }
        auto r = lzma_raw::open(std::move(in), chain, size);
        if (!r) return fail(from_io(std::move(r.error())));
        return std::move(*r);
    }

    const Archive& a_;
    const Block& b_;
    const BlockContext& ctx_;
    std::vector<uint64_t> first_in_, first_out_;
};

}  // namespace

uint64_t block_memory_kib(const Block& block, size_t threads) {
    uint64_t bytes = 0;
    for (size_t i = 0; i < block.coders.size(); ++i) {
        const Coder& c = block.coders[i];
        MethodInfo m = classify(c.method);
        uint64_t need = 1u << 20;
        switch (m.method) {
        case Method::Raw: {
            auto d = lzma_raw::dictionary_size({m.filter, c.props});
            need = d ? *d + (1u << 20) : 0;
            if (m.filter == lzma_raw::Filter::Lzma2 && threads > 1) need = lzma2_parallel::memory(need, threads);
            break;
        }
        case Method::Ppmd: need = c.props.size() == 5 ? le32(c.props.data() + 1) + (1u << 20) : 0; break;
        case Method::Bzip2: need = uint64_t{8u << 20} * std::max<size_t>(threads, 1); break;
        case Method::Zstd: need = 128u << 20; break;
        default: break;
        }
        bytes = add_saturating(bytes, need);
    }
    return (bytes + 1023) / 1024;
}

Parsed<ByteSourcePtr> open_block(const Archive& archive, uint64_t index, const BlockContext& ctx) {
    if (index >= archive.blocks.size()) return fail(Failure::structure("no such block"));
    const Block& b = archive.blocks[index];
    Builder builder(archive, b, ctx);
    OMBIX_ASSIGN(ByteSourcePtr main, builder.output(b.main_output, 0));
    return ByteSourcePtr(std::make_unique<Checked>(std::move(main), b.unpack_size(), b.crc));
}

}  // namespace ombix::sevenz
