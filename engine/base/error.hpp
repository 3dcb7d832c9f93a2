// The engine's one error type, the I/O error of byte streams, and the
// conversions between them.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace ombix {

// Kinds of I/O failure. Readers map some of them to Corrupt/Unsupported.
enum class IoKind : uint8_t {
    NotFound,
    AlreadyExists,
    PermissionDenied,
    Interrupted,
    InvalidInput,
    InvalidData,
    UnexpectedEof,
    Unsupported,
    OutOfMemory,
    WriteZero,
    StorageFull,
    Other,
};

// The error of byte-stream reads and writes. A payload (any copyable value,
// usually an EngineError) can ride along and be taken out again
// by type on the far side of a stream interface.
class IoError {
public:
    IoError() = default;
    IoError(IoKind kind, std::string text, int errnum = 0)
        : kind_(kind), errnum_(errnum), text_(std::move(text)) {}

    // From a failed system call: kind from errno, text from strerror.
    static IoError from_errno(int errnum);
    static IoError from_errno_with_text(int errnum, std::string text);
    static IoError unexpected_eof(std::string text = "failed to fill whole buffer") {
        return {IoKind::UnexpectedEof, std::move(text)};
    }
    static IoError invalid_data(std::string text) { return {IoKind::InvalidData, std::move(text)}; }
    static IoError other(std::string text) { return {IoKind::Other, std::move(text)}; }

    template <class T>
    static IoError with_payload(IoKind kind, std::string text, T payload) {
        IoError e(kind, std::move(text));
        e.payload_ = std::move(payload);
        return e;
    }

    IoKind kind() const { return kind_; }
    int errnum() const { return errnum_; }
    const std::string& text() const { return text_; }

    template <class T>
    const T* payload() const { return std::any_cast<T>(&payload_); }
    bool has_payload() const { return payload_.has_value(); }

private:
    IoKind kind_ = IoKind::Other;
    int errnum_ = 0;
    std::string text_;
    std::any payload_;
};

// A set of I/O failure kinds.
class IoKinds {
public:
    constexpr IoKinds() = default;
    constexpr IoKinds(std::initializer_list<IoKind> kinds) {
        for (IoKind k : kinds) bits_ |= bit(k);
    }
    constexpr bool has(IoKind k) const { return (bits_ & bit(k)) != 0; }

private:
    static_assert(static_cast<unsigned>(IoKind::Other) < 16, "IoKinds holds at most 16 kinds");
    static constexpr uint16_t bit(IoKind k) { return static_cast<uint16_t>(1u << static_cast<unsigned>(k)); }
    uint16_t bits_ = 0;
};

// What a failed read or write was doing. It decides which I/O failures
// are damage to the archive (Corrupt, or WrongPassword when the data is
// encrypted, since a wrong key reads as damage) and which are failures of
// the system, reported as I/O errors.
struct IoContext {
    enum class Stage : uint8_t {
        Headers,  // archive structure: bad or cut-short data, and failures without a system cause
        Data,     // an entry's data: bad or cut-short data
        Decoded,  // a codec's output: bad data; a missing feature is Unsupported
        Writing,  // writing out: only input that ends early is damage
    };
    Stage stage = Stage::Headers;
    bool encrypted = false;
    // Kinds a format reads as damage beyond what its stage says, reported
    // in the failure's own text (a decoder's "data is truncated", say, in
    // place of the generic "unexpected end of data").
    IoKinds also_damage = {};
};

class EngineError {
public:
    enum class Kind : uint8_t {
        PasswordRequired = 1,
        WrongPassword,
        Unsupported,
        Corrupt,
        Cancelled,
        MissingVolume,
        UnsafePath,
        Io,
    };

    static EngineError password_required() { return EngineError(Kind::PasswordRequired); }
    static EngineError wrong_password() { return EngineError(Kind::WrongPassword); }
    static EngineError unsupported(std::string_view m) { return EngineError(Kind::Unsupported, std::string(m)); }
    static EngineError corrupt(std::string_view m) { return EngineError(Kind::Corrupt, std::string(m)); }
    static EngineError cancelled() { return EngineError(Kind::Cancelled); }
    static EngineError missing_volume(std::string path) { return EngineError(Kind::MissingVolume, std::move(path)); }
    static EngineError unsafe_path(std::string_view m) { return EngineError(Kind::UnsafePath, std::string(m)); }
    static EngineError io(IoError source, std::optional<std::string> path = std::nullopt);

    Kind kind() const { return kind_; }
    bool is(Kind k) const { return kind_ == k; }
    // Message of Unsupported/Corrupt/UnsafePath, path of MissingVolume.
    const std::string& message() const { return message_; }
    const std::optional<std::string>& path() const { return path_; }
    // The contained I/O error of Io; nullptr for every other variant.
    const IoError* source() const { return kind_ == Kind::Io ? &source_ : nullptr; }

    std::string text() const;   // the user-facing text
    std::string debug() const;  // variant name and payload

    // Puts a label of the place of failure in front of the message.
    static EngineError with_name(EngineError e, std::string_view name);

    // Boxes the whole error into an I/O error of kind other.
    static IoError into_io(EngineError e);
    // An I/O error carrying only the text (or the contained I/O error of Io).
    static IoError to_io_text(const EngineError& e);

    // The one conversion of an I/O error: a carried engine error comes out
    // as it went in, the rest by kind as the context reads it.
    static EngineError from_io(const IoError& e, IoContext context = {});

    // The EngineError boxed in an I/O error's payload, if there is one.
    static const EngineError* carried(const IoError& e) { return e.payload<EngineError>(); }

    friend bool operator==(const EngineError& a, const EngineError& b) {
        return a.kind_ == b.kind_ && a.message_ == b.message_ && a.path_ == b.path_ &&
               (a.kind_ != Kind::Io || (a.source_.kind() == b.source_.kind() && a.source_.text() == b.source_.text()));
    }

private:
    explicit EngineError(Kind k, std::string m = {}) : kind_(k), message_(std::move(m)) {}

    Kind kind_;
    std::string message_;
    std::optional<std::string> path_;
    IoError source_;
};

template <class T>
using Result = std::expected<T, EngineError>;
using Status = std::expected<void, EngineError>;

template <class T>
using IoResult = std::expected<T, IoError>;
using IoStatus = std::expected<void, IoError>;

inline std::unexpected<EngineError> fail(EngineError e) { return std::unexpected(std::move(e)); }
inline std::unexpected<IoError> fail(IoError e) { return std::unexpected(std::move(e)); }

// Propagates the error of an expression that yields a Result/IoResult.
#define OMBIX_TRY(expr)                                            \
    do {                                                           \
        auto&& ombix_try_r_ = (expr);                              \
        if (!ombix_try_r_) return std::unexpected(std::move(ombix_try_r_).error()); \
    } while (0)

// Binds the value of a Result/IoResult expression or returns its error.
#define OMBIX_CONCAT_(a, b) a##b
#define OMBIX_CONCAT(a, b) OMBIX_CONCAT_(a, b)
#define OMBIX_ASSIGN(decl, expr) OMBIX_ASSIGN_(OMBIX_CONCAT(ombix_r_, __LINE__), decl, expr)
#define OMBIX_ASSIGN_(tmp, decl, expr)                         \
    auto tmp = (expr);                                         \
    if (!tmp) return std::unexpected(std::move(tmp).error());  \
    decl = std::move(*tmp)

}  // namespace ombix
