/*
 * Turns checksum names and hexadecimal text into fixed-size digest values, and runs the matching
 * OpenSSL digest over a stream. A state takes any number of updates and is ended once, by finish
 * or by matches, which calls finish itself. Ending it frees the OpenSSL context and leaves kind
 * None, after which updates do nothing.
 */
#include "engine/base/digest.hpp"

#include <algorithm>

#include "engine/base/libcrypto.hpp"

namespace ombix {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only s is folded, so lower must already be in lower case.
bool equals_ascii_lower(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

DigestKind DigestKind::parse(std::string_view name) {
    static constexpr std::pair<std::string_view, Value> kNames[] = {
        {"md5", Md5}, {"sha1", Sha1}, {"sha256", Sha256}, {"sha512", Sha512}};
    for (const auto& [text, kind] : kNames)
        if (equals_ascii_lower(name, text)) return kind;
    return None;
}

std::optional<Digest> Digest::from_hex(DigestKind kind, std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    size_t n = kind.length();
    // Checking the length first keeps the index 2 * i + 1 inside the text: SHA-1 needs exactly 40
    // digits. Kind None has length 0 and would otherwise accept empty text.
    if (n == 0 || text.size() != 2 * n) return std::nullopt;
    Digest d{kind};
    for (size_t i = 0; i < n; ++i) {
        int hi = hex_value(text[2 * i]);
        int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit is the high half: "3f" gives 3 << 4 | 15 = 63.
        d.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return d;
}

struct DigestState::Context {
    EVP_MD_CTX* md = crypto::lib().EVP_MD_CTX_new();
    ~Context() { crypto::lib().EVP_MD_CTX_free(md); }
};

DigestState::DigestState(DigestKind kind) : kind_(kind) {
    const EVP_MD* md = nullptr;
    switch (kind.value) {
    case DigestKind::Md5: md = crypto::lib().EVP_md5(); break;
    case DigestKind::Sha1: md = crypto::lib().EVP_sha1(); break;
    case DigestKind::Sha256: md = crypto::lib().EVP_sha256(); break;
    case DigestKind::Sha512: md = crypto::lib().EVP_sha512(); break;
    default: return;
    }
    ctx_ = std::make_unique<Context>();
    // A failed set-up turns the state into kind None, so matches returns false instead of
    // comparing bytes that were never computed.
    if (!ctx_->md || crypto::lib().EVP_DigestInit_ex(ctx_->md, md, nullptr) != 1) {
        ctx_.reset();
        kind_ = DigestKind::None;
    }
}

// Defaulted here, where Context is complete, because unique_ptr needs the full type to delete it.
DigestState::~DigestState() = default;
DigestState::DigestState(DigestState&&) noexcept = default;
DigestState& DigestState::operator=(DigestState&&) noexcept = default;

void DigestState::update(std::span<const uint8_t> bytes) {
    if (ctx_) crypto::lib().EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

Digest DigestState::finish() {
    Digest d{kind_};
    if (ctx_) {
        unsigned int n = 0;
        crypto::lib().EVP_DigestFinal_ex(ctx_->md, d.bytes.data(), &n);
        ctx_.reset();
    }
    kind_ = DigestKind::None;
    return d;
}

bool DigestState::matches(const Digest& expected) {
    // Taken before finish, which resets kind_ to None and so its length to 0.
    const size_t n = kind_.length();
    Digest got = finish();
    return n != 0 && std::equal(got.bytes.begin(), got.bytes.begin() + n, expected.bytes.begin());
}

}  // namespace ombix
