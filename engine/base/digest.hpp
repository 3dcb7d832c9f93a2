// Checksum kinds and digest values (XAR tables of contents name them by
// text and give them in hexadecimal).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ombix {

struct DigestKind {
    enum Value : uint8_t { Md5 = 0, Sha1 = 1, Sha256 = 2, Sha512 = 3, None = 255 };

    constexpr DigestKind(Value v = None) : value(v) {}
    constexpr operator Value() const { return value; }

    // "md5", "sha1", "sha256" or "sha512" in any ASCII case; None otherwise.
    static DigestKind parse(std::string_view name);
    // Bytes of a digest of this kind; 0 for None.
    constexpr size_t length() const {
        switch (value) {
            case Md5: return 16;
            case Sha1: return 20;
            case Sha256: return 32;
            case Sha512: return 64;
            default: return 0;
        }
    }

    Value value;
};

struct Digest {
    static constexpr size_t kMaxLength = 64;

    DigestKind kind;
    std::array<uint8_t, kMaxLength> bytes{};  // the digest first, zeros after

    // Exactly the kind's number of hex digits, white space around them
    // allowed; none for anything else (and for kind None).
    static std::optional<Digest> from_hex(DigestKind kind, std::string_view text);

    std::span<const uint8_t> view() const { return std::span(bytes).first(kind.length()); }
    friend bool operator==(const Digest&, const Digest&) = default;
};

}  // namespace ombix
