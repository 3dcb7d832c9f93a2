/*
 * Computes a 32-byte tree hash. Blake2sp deals the input out in 64-byte stripes to eight leaf
 * hashes and then hashes their digests, in leaf order, with a root hash; Blake2s does the
 * buffering and compression for every one of those nodes. The nodes differ only in the parameters
 * mixed into their starting state and in the flags set on their last block. Updates may be of any
 * size, but final must come once, at the end, because it alters the state it reads.
 */
#include "engine/codecs/rar/blake2sp.hpp"

#include <algorithm>
#include <cstring>

namespace ombix::codec::rar {

namespace {

constexpr std::array<uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Row r gives the order in which round r uses the sixteen message words; compress takes them in
// pairs, one pair for each call of g.
constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// n must stay within 1 to 31: at 0 the left shift would be by 32, which is undefined.
constexpr uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

uint32_t load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// Without a key the first word is 0x02080020, so h_[0] starts as 0x6A09E667 ^ 0x02080020 =
// 0x6801E647. h_[1] is left alone because the leaf length is zero.
Blake2s::Blake2s(size_t key_length, uint32_t node_offset, uint8_t node_depth) {
    h_ = kIv;
    // Parameter block: digest length, key length, fanout, depth; leaf
    // length; node offset; node depth and inner length.
    h_[0] ^= 32u | static_cast<uint32_t>(key_length) << 8 | 8u << 16 | 2u << 24;
    h_[2] ^= node_offset;
    h_[3] ^= static_cast<uint32_t>(node_depth) << 16 | 32u << 24;
}

// count_ must already include this block's bytes, so callers raise it first. The flags invert
// v[14] and v[15], which makes a final block hash differently from the same bytes in mid-stream.
void Blake2s::compress(const uint8_t* block, bool last, bool last_node) {
    uint32_t m[16], v[16];
    for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
    for (int i = 0; i < 8; ++i) {
        v[i] = h_[i];
        v[i + 8] = kIv[i];
    }
    v[12] ^= static_cast<uint32_t>(count_);
    v[13] ^= static_cast<uint32_t>(count_ >> 32);
    if (last) v[14] = ~v[14];
    if (last_node) v[15] = ~v[15];
    auto g = [&](int a, int b, int c, int d, uint32_t x, uint32_t y) {
        v[a] = v[a] + v[b] + x;
        v[d] = rotr(v[d] ^ v[a], 16);
        v[c] = v[c] + v[d];
        v[b] = rotr(v[b] ^ v[c], 12);
        v[a] = v[a] + v[b] + y;
        v[d] = rotr(v[d] ^ v[a], 8);
        v[c] = v[c] + v[d];
        v[b] = rotr(v[b] ^ v[c], 7);
    };
    for (const auto& s : kSigma) {
        // The first four calls mix the columns of the 4x4 state, the next four its diagonals.
        g(0, 4, 8, 12, m[s[0]], m[s[1]]);
        g(1, 5, 9, 13, m[s[2]], m[s[3]]);
        g(2, 6, 10, 14, m[s[4]], m[s[5]]);
        g(3, 7, 11, 15, m[s[6]], m[s[7]]);
        g(0, 5, 10, 15, m[s[8]], m[s[9]]);
        g(1, 6, 11, 12, m[s[10]], m[s[11]]);
        g(2, 7, 8, 13, m[s[12]], m[s[13]]);
        g(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
}

void Blake2s::update(std::span<const uint8_t> data) {
    // The last block is held back: it is compressed with the final flag.
    while (!data.empty()) {
        // A full buffer is compressed only once more data has arrived, which proves it was not the
        // last block.
        if (fill_ == 64) {
            count_ += 64;
            compress(buf_.data(), false, false);
            fill_ = 0;
        }
        if (fill_ == 0) {
            // Strictly greater than 64, so something is left to buffer: 128 bytes give one direct
            // compression and a full buffer, 130 give two and 2 buffered bytes.
            while (data.size() > 64) {
                count_ += 64;
                compress(data.data(), false, false);
                data = data.subspan(64);
            }
        }
        size_t take = std::min(data.size(), 64 - fill_);
        std::memcpy(buf_.data() + fill_, data.data(), take);
        fill_ += take;
        data = data.subspan(take);
    }
}

std::array<uint8_t, 32> Blake2s::final(bool last_node) {
    // Only real bytes are counted, not the zero padding. Empty input still compresses one zero
    // block, with a count of 0.
    count_ += fill_;
    std::fill(buf_.begin() + static_cast<ptrdiff_t>(fill_), buf_.end(), 0);
    compress(buf_.data(), true, last_node);
    std::array<uint8_t, 32> out;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(h_[i] >> (8 * j));
    return out;
}

Blake2sp::Blake2sp(std::span<const uint8_t> key)
    : leaves_{Blake2s(key.size(), 0, 0), Blake2s(key.size(), 1, 0), Blake2s(key.size(), 2, 0),
              Blake2s(key.size(), 3, 0), Blake2s(key.size(), 4, 0), Blake2s(key.size(), 5, 0),
              Blake2s(key.size(), 6, 0), Blake2s(key.size(), 7, 0)},
      root_(key.size(), 0, 1) {
    if (key.empty()) return;
    std::array<uint8_t, 64> block{};
    std::copy_n(key.begin(), std::min<size_t>(key.size(), 32), block.begin());
    // The zero-padded key takes up a whole block at the head of each leaf. It bypasses pos_, so
    // striping of the data still starts at leaf 0.
    for (Blake2s& leaf : leaves_) leaf.update(block);
}

void Blake2sp::update(std::span<const uint8_t> data) {
    while (!data.empty()) {
        // Stops at the stripe's end: with pos_ at 100, at most 28 bytes go to leaf 1, and the next
        // stripe goes to leaf 2. After 512 bytes it is leaf 0's turn again.
        size_t take = std::min<size_t>(data.size(), 64 - pos_ % 64);
        leaves_[(pos_ / 64) % 8].update(data.first(take));
        pos_ += take;
        data = data.subspan(take);
    }
}

std::array<uint8_t, 32> Blake2sp::final() {
    // Leaves that received no data are finalized too, so the root takes in 256 bytes whatever the
    // input length.
    for (size_t i = 0; i < 8; ++i) root_.update(leaves_[i].final(i == 7));
    return root_.final(true);
}

}  // namespace ombix::codec::rar
