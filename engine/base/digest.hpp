// Checksum kinds, digest values (XAR tables of contents name them by text
// and give them in hexadecimal) and running digests on OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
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

// A running digest of one kind (MD5, SHA-1, SHA-256, SHA-512); kind None
// digests nothing. Not thread-safe: one per stream.
class DigestState {
public:
    explicit DigestState(DigestKind kind = DigestKind::None);
    ~DigestState();
    DigestState(DigestState&&) noexcept;
    DigestState& operator=(DigestState&&) noexcept;

    DigestKind kind() const { return kind_; }
    void update(std::span<const uint8_t> bytes);
    // The digest of everything fed; the state is spent (kind None after).
    Digest finish();
    // Finishes and compares with the first bytes of expected.
    bool matches(const Digest& expected);

private:
    struct Context;
    DigestKind kind_;
    std::unique_ptr<Context> ctx_;
};

}  // namespace ombix
