// Chains of named coders (a 7z block's coder graph, one line of it at a
// time) and what their decoders cost in memory.
#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "engine/base/bytes.hpp"
#include "engine/codecs/codec.hpp"
#include "engine/codecs/lzma/lzma_source.hpp"
#include "engine/codecs/sevenzip/bcj2.hpp"
#include "engine/codecs/sevenzip/lzma2_parallel.hpp"
#include "engine/codecs/sevenzip/lzma_raw.hpp"

namespace ombix::codec {

namespace {

constexpr uint64_t kMiB = 1u << 20;
// The most coders one liblzma decoder runs.
constexpr size_t kMaxRun = 4;

// Coders that stop at their size by themselves; the others are held to it.
bool yields_its_size(Coder c) {
    return lzma_raw::filter_of(c) || c == Coder::PpmdH || c == Coder::Aes7z || c == Coder::Bcj2;
}

// A coder's output held to its size: a longer one is an error, as is a
// shorter one.
class Sized final : public ByteSource {
public:
    Sized(ByteSourcePtr inner, uint64_t size) : inner_(std::move(inner)), left_(size) {}
    IoResult<size_t> read(std::span<uint8_t> buf) override {
        if (buf.empty()) return size_t{0};
        if (left_ == 0) {
            if (!checked_) {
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
    bool checked_ = false;
};

// Filters above an LZMA coder as one raw liblzma decoder; a large LZMA2
// stream at the bottom is cut at its dictionary resets and decoded on
// several threads, the filters then running on the joined output.
IoResult<ByteSourcePtr> open_lzma_run(std::span<const ChainStep> run, ByteSourcePtr in, size_t threads) {
    std::vector<lzma_raw::Step> steps;
    for (const ChainStep& s : run) steps.push_back({*lzma_raw::filter_of(s.coder), {s.props.begin(), s.props.end()}});
    // The LZ coder at the bottom is ours; liblzma runs the filters above it.
    const ChainStep& last = run.back();
    if (last.coder == Coder::Lzma2 && threads > 1 && last.size >= lzma2_parallel::kMinSize) {
        auto dict = lzma_raw::dictionary_size(steps.back());
        if (!dict) return fail(unsupported_error("unsupported 7z coder properties"));
        in = lzma2_parallel::open(std::move(in), *dict, last.size, threads);
    } else if (last.coder == Coder::Lzma) {
        OMBIX_ASSIGN(in, lzma::open_lzma(std::move(in), last.props, last.size));
    } else if (last.coder == Coder::Lzma2) {
        OMBIX_ASSIGN(in, lzma::open_lzma2(std::move(in), last.props, last.size));
    } else {
        return lzma_raw::open(std::move(in), steps, run.front().size);
    }
    steps.pop_back();
    if (steps.empty()) return in;
    return lzma_raw::open(std::move(in), steps, run.front().size);
}

IoResult<ByteSourcePtr> open_step(const ChainStep& step, std::span<ByteSourcePtr> inputs, const CoderParams& params) {
    if (step.coder == Coder::Bcj2) {
        std::array<ByteSourcePtr, 4> ins;
        std::move(inputs.begin(), inputs.end(), ins.begin());
        return make_bcj2_reader(std::move(ins), step.size);
    }
    CoderParams p = params;
    p.props = step.props;
    p.size = step.size;
    OMBIX_ASSIGN(ByteSourcePtr out, open_coder(step.coder, std::move(inputs[0]), p));
    if (yields_its_size(step.coder)) return out;
    return ByteSourcePtr(std::make_unique<Sized>(std::move(out), step.size));
}

}  // namespace

unsigned input_count(Coder coder) { return coder == Coder::Bcj2 ? 4 : 1; }

IoResult<ByteSourcePtr> open_chain(std::span<const ChainStep> chain, std::span<ByteSourcePtr> inputs,
                                   const CoderParams& params) {
    if (chain.empty() || inputs.size() != input_count(chain.back().coder))
        return fail(unsupported_error("unsupported coder chain"));
    for (size_t i = 0; i + 1 < chain.size(); ++i)
        if (input_count(chain[i].coder) != 1) return fail(unsupported_error("unsupported coder chain"));
    // Runs from the output side: filters down to an LZMA coder, at most
    // kMaxRun, share one decoder; any other coder is a run of its own.
    // Filters over anything else take one coder fewer, the stored LZMA2
    // that carries their input being the last of the decoder's chain.
    std::vector<std::pair<size_t, size_t>> runs;
    for (size_t i = 0; i < chain.size();) {
        size_t j = i + 1;
        if (auto f = lzma_raw::filter_of(chain[i].coder)) {
            while (!lzma_raw::is_compressor(*f) && j - i < kMaxRun && j < chain.size()) {
                f = lzma_raw::filter_of(chain[j].coder);
                if (!f) break;
                ++j;
            }
            if (j - i == kMaxRun && !lzma_raw::is_compressor(*lzma_raw::filter_of(chain[j - 1].coder))) --j;
        }
        runs.emplace_back(i, j);
        i = j;
    }
    // Built from the input side up.
    ByteSourcePtr out;
    for (auto r = runs.rbegin(); r != runs.rend(); ++r) {
        std::span<const ChainStep> run = chain.subspan(r->first, r->second - r->first);
        std::span<ByteSourcePtr> in = out ? std::span<ByteSourcePtr>(&out, 1) : inputs;
        if (lzma_raw::filter_of(run.front().coder)) {
            OMBIX_ASSIGN(out, open_lzma_run(run, std::move(in[0]), params.threads));
        } else {
            OMBIX_ASSIGN(out, open_step(run.front(), in, params));
        }
    }
    return out;
}

uint64_t decode_memory(Coder coder, std::span<const uint8_t> props, size_t threads) {
    if (auto f = lzma_raw::filter_of(coder)) {
        auto dict = lzma_raw::dictionary_size({*f, {props.begin(), props.end()}});
        uint64_t need = dict ? *dict + kMiB : 0;
        if (coder == Coder::Lzma2 && threads > 1) need = lzma2_parallel::memory(need, threads);
        return need;
    }
    switch (coder) {
    case Coder::PpmdH: return props.size() == 5 ? le32(props.data() + 1) + kMiB : 0;
    case Coder::Bzip2: return 8 * kMiB * std::max<size_t>(threads, 1);
    case Coder::Zstd: return 128 * kMiB;
    default: return kMiB;
    }
}

}  // namespace ombix::codec
