// One fuzz target per decoder (chosen by the program's name, fuzz_<target>):
// the input is the compressed data, read to its end, an error, or the
// output limit. Where a decoder takes parameters, the input's first bytes
// choose them.
#include <string_view>

#include "engine/codecs/brotli.hpp"
#include "engine/codecs/bzip2/block_decoder.hpp"
#include "engine/codecs/deflate64.hpp"
#include "engine/codecs/inflate.hpp"
#include "engine/codecs/lz4.hpp"
#include "engine/codecs/lzh/lzh.hpp"
#include "engine/codecs/lzma/lzma_source.hpp"
#include "engine/codecs/lzw.hpp"
#include "engine/codecs/ppmd/ppmd.hpp"
#include "engine/codecs/rar/crypt20.hpp"
#include "engine/codecs/rar/unpack.hpp"
#include "engine/codecs/xz.hpp"
#include "engine/codecs/zstd.hpp"
#include "fuzz/fuzz_common.hpp"

using namespace ombix;

namespace {

ByteSourcePtr span_source(std::span<const uint8_t> data) { return std::make_unique<io::SpanSource>(data); }

template <class R>
void drain_made(R made) {
    if (made) fuzz::drain(**made);
}

// Reads one file of an Unpacker to its end, an error, or the output limit.
bool drain_file(codec::rar::Unpacker& u, std::span<const uint8_t> packed, std::optional<uint64_t> size, bool solid) {
    io::SpanSource src(packed);
    if (!u.begin_file(src, size, solid)) return false;
    static std::vector<uint8_t> buf(1 << 16);
    uint64_t total = 0;
    while (total < fuzz::kMaxOutput) {
        auto n = u.read(buf);
        if (!n || *n == 0) return n.has_value();
        total += *n;
    }
    return false;
}

void run(std::span<const uint8_t> in) {
    const std::string_view target = fuzz::target_name();
    if (target == "inflate") {
        if (in.empty()) return;
        const auto mode = static_cast<InflateMode>(in[0] % 3);
        drain_made(InflateReader::make(span_source(in.subspan(1)), mode));
    } else if (target == "deflate64") {
        fuzz::drain(*make_deflate64_reader(span_source(in)));
    } else if (target == "bzip2_block") {
        // The input is one block as it sits in a stream: level digit, then
        // the bits from the block magic on.
        if (in.size() < 2) return;
        const uint8_t level = static_cast<uint8_t>('1' + in[0] % 9);
        std::span<const uint8_t> bits = in.subspan(1);
        static bz2::BlockDecoder decoder;
        std::vector<uint8_t> out;
        uint32_t crc = 0;
        uint64_t end_bit = 0;
        uint64_t produced = 0;
        (void)decoder.decode(bits, 0, uint64_t{bits.size()} * 8, level, out, crc,
                             [&](size_t n) { return (produced += n) < fuzz::kMaxOutput; }, &end_bit);
    } else if (target == "xz") {
        if (in.empty()) return;
        auto rest = span_source(in.subspan(1));
        switch (in[0] % 3) {
        case 0: drain_made(XzReader::make(std::move(rest))); break;
        case 1: drain_made(XzReader::make(std::move(rest), XzFormat::LzmaAlone)); break;
        default: drain_made(XzReader::make(std::move(rest), XzFormat::Lzip)); break;
        }
    } else if (target == "lzma") {
        // Our own LZMA decoder as archive coders use it. First byte: bits 0-1
        // the route (raw LZMA, raw LZMA2, a whole LZMA2 segment in memory),
        // bit 2 the size unknown; the next three: the decoded size; then the
        // property bytes (five for LZMA, one for LZMA2) and the stream.
        if (in.size() < 9) return;
        const uint64_t size = uint64_t{in[1]} | uint64_t{in[2]} << 8 | uint64_t{in[3]} << 16;
        const std::optional<uint64_t> known = in[0] & 4 ? std::nullopt : std::optional<uint64_t>(size);
        switch (in[0] & 3) {
        case 0: drain_made(lzma::open_lzma(span_source(in.subspan(9)), in.subspan(4, 5), known)); break;
        case 1: drain_made(lzma::open_lzma2(span_source(in.subspan(5)), in.subspan(4, 1), known)); break;
        default: {
            static std::vector<uint8_t> out;
            out.assign(size, 0);
            (void)lzma::decode_lzma2(in.subspan(4), out);
            break;
        }
        }
    } else if (target == "zstd") {
        drain_made(ZstdReader::make(span_source(in)));
    } else if (target == "lz4") {
        drain_made(Lz4Reader::make(span_source(in)));
    } else if (target == "brotli") {
        drain_made(BrotliReader::make(span_source(in)));
    } else if (target == "lzw") {
        drain_made(LzwReader::make(span_source(in)));
    } else if (target == "ppmd") {
        // First byte: variant; the next four: the decoded size.
        if (in.size() < 5) return;
        const uint64_t size = uint64_t{in[1]} | uint64_t{in[2]} << 8 | uint64_t{in[3]} << 16;
        auto rest = span_source(in.subspan(5));
        switch (in[0] % 3) {
        case 0: drain_made(make_zip_ppmd_reader(std::move(rest), size)); break;
        case 1:
            drain_made(make_ppmd_i_reader(std::move(rest), size, 2 + in[4] % 15, (1u + in[4] % 8) << 20, in[4] >> 7));
            break;
        default: drain_made(make_ppmd_h_reader(std::move(rest), size, 2 + in[4] % 63, (1u + in[4] % 8) << 20)); break;
        }
    } else if (target == "rar3") {
        // First byte: bit 0 the size unknown, bits 1 to 7 (times 16) where
        // a second, solid file starts; the next three: the first file's size.
        if (in.size() < 4) return;
        const uint64_t size = uint64_t{in[1]} | uint64_t{in[2]} << 8 | uint64_t{in[3]} << 16;
        std::span<const uint8_t> rest = in.subspan(4);
        const size_t split = std::min<size_t>(static_cast<size_t>(in[0] >> 1) * 16, rest.size());
        auto u = codec::rar::make_unpacker29(4u << 20);
        if (!u) return;
        const std::optional<uint64_t> first_size = in[0] & 1 ? std::nullopt : std::optional<uint64_t>(size);
        if (split == 0) {
            drain_file(**u, rest, first_size, false);
        } else if (drain_file(**u, rest.first(split), first_size, false)) {
            drain_file(**u, rest.subspan(split), std::nullopt, true);
        }
    } else if (target == "lzh") {
        // First byte: method; the next three: the decoded size.
        if (in.size() < 4) return;
        const uint64_t size = uint64_t{in[1]} | uint64_t{in[2]} << 8 | uint64_t{in[3]} << 16;
        lzh::Params p;
        switch (in[0] % 7) {
        case 0: p = lzh::Params::lha_static(12); break;
        case 1: p = lzh::Params::lha_static(13); break;
        case 2: p = lzh::Params::lha_static(15); break;
        case 3: p = lzh::Params::lha_static(16); break;
        case 4: p = lzh::Params::lha_dynamic(); break;
        case 5: p = lzh::Params::arj_static(); break;
        default: p = lzh::Params::arj_fast(); break;
        }
        lzh::LzhDecoder d(span_source(in.subspan(4)), p, size);
        fuzz::drain(d);
    } else if (target == "rar_old") {
        // First byte: bit 0 RAR 2.0 (else 1.5), bit 1 deciphered with RAR
        // 2.0's cipher first; the next three: the size, up to 1 MiB. The
        // data is decoded as a file, then again as the solid file after it.
        if (in.size() < 4) return;
        const uint64_t size = uint64_t{in[1]} | uint64_t{in[2]} << 8 | uint64_t{in[3] & 0x0Fu} << 16;
        auto u = codec::rar::make_unpacker(in[0] & 1 ? codec::rar::Version::Rar20 : codec::rar::Version::Rar15, 0);
        if (!u) return;
        for (bool solid : {false, true}) {
            io::SpanSource packed(in.subspan(4));
            ByteSourcePtr plain = in[0] & 2 ? codec::rar::open_rar20_decrypt(packed, "password") : nullptr;
            if (!(*u)->begin_file(plain ? *plain : packed, size, solid)) return;
            std::vector<uint8_t> buf(64 * 1024);
            for (;;) {
                auto n = (*u)->read(buf);
                if (!n) return;
                if (*n == 0) break;
            }
        }
    } else if (target == "rar5") {
        // First byte: bit 0 RAR 7, bit 1 size known, bit 2 the data again
        // as a solid second file; the next three: the decoded size; the
        // fifth: the dictionary (128 KiB << n, n below 6).
        if (in.size() < 5) return;
        const uint64_t size = uint64_t{in[1]} | uint64_t{in[2]} << 8 | uint64_t{in[3]} << 16;
        auto made = codec::rar::make_unpacker50(uint64_t{128 * 1024} << (in[4] % 6), (in[0] & 1) != 0);
        if (!made) return;
        std::optional<uint64_t> known;
        if (in[0] & 2) known = size;
        std::vector<uint8_t> buf(64 * 1024);
        for (int file = 0; file < ((in[0] & 4) ? 2 : 1); ++file) {
            io::SpanSource src(in.subspan(5));
            if (!(*made)->begin_file(src, known, file > 0)) return;
            uint64_t total = 0;
            while (total < fuzz::kMaxOutput) {
                auto n = (*made)->read(buf);
                if (!n || *n == 0) break;
                total += *n;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    fuzz::set_up(*argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    run({data, size});
    return 0;
}
