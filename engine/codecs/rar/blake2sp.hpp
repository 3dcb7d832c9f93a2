// BLAKE2sp, the checksum RAR 5 can store in place of CRC-32: eight BLAKE2s
// leaves fed 64-byte blocks in turn, their digests hashed by a root node
// (RFC 7693 for BLAKE2s; the tree parameters are BLAKE2's own). libcrypto
// offers BLAKE2s only with its default parameter block, which the leaves
// and the root cannot use, so the compression function is ours.
//
// Not thread-safe: one state per stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ombix::codec::rar {

class Blake2s {
public:
    // A node of a BLAKE2sp tree: fanout 8, depth 2, inner length 32.
    Blake2s(size_t key_length, uint32_t node_offset, uint8_t node_depth);
    void update(std::span<const uint8_t> data);
    // The 32-byte digest; `last_node` marks the last node of its level.
    std::array<uint8_t, 32> final(bool last_node);

private:
    void compress(const uint8_t* block, bool last, bool last_node);

    std::array<uint32_t, 8> h_{};
    uint64_t count_ = 0;
    std::array<uint8_t, 64> buf_{};
    size_t fill_ = 0;
};

class Blake2sp {
public:
    // Unkeyed, as RAR uses it; a key of up to 32 bytes for the reference
    // vectors.
    explicit Blake2sp(std::span<const uint8_t> key = {});
    void update(std::span<const uint8_t> data);
    std::array<uint8_t, 32> final();

private:
    std::array<Blake2s, 8> leaves_;
    Blake2s root_;
    uint64_t pos_ = 0;  // bytes taken so far: which leaf is next
};

}  // namespace ombix::codec::rar
