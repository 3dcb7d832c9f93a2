/*
 * Sorts errno values into I/O kinds, renders engine errors as text and converts between the two
 * error types. into_io boxes a whole engine error so that it can cross a stream interface, and
 * from_io takes it out unchanged on the far side. An I/O error without such a payload is judged by
 * its kind and the caller's context: damage to the archive, a missing feature or a plain I/O
 * failure.
 */
#include "engine/base/error.hpp"

#include <cerrno>
#include <cstring>

namespace ombix {

namespace {

IoKind kind_of_errno(int e) {
    switch (e) {
    case ENOENT: return IoKind::NotFound;
    case EEXIST: return IoKind::AlreadyExists;
    case EACCES:
    case EPERM:
    case EROFS: return IoKind::PermissionDenied;
    case EINTR: return IoKind::Interrupted;
    case EINVAL: return IoKind::InvalidInput;
    case ENOSPC:
    case EDQUOT: return IoKind::StorageFull;
    case ENOMEM: return IoKind::OutOfMemory;
    case ENOTSUP: return IoKind::Unsupported;
    default: return IoKind::Other;
    }
}

std::string errno_text(int e) {
    char buf[256];
    // GNU strerror_r returns the text, possibly not in buf.
    const char* s = strerror_r(e, buf, sizeof buf);
    // The text is copied into a string before buf goes out of scope; ENOENT ends in "(os error
    // 2)".
    return std::string(s) + " (os error " + std::to_string(e) + ")";
}

// The switch has no default, so a compiler that checks enum switches can point out a new variant
// left without a name.
const char* kind_name(EngineError::Kind k) {
    switch (k) {
    case EngineError::Kind::PasswordRequired: return "PasswordRequired";
    case EngineError::Kind::WrongPassword: return "WrongPassword";
    case EngineError::Kind::Unsupported: return "Unsupported";
    case EngineError::Kind::Corrupt: return "Corrupt";
    case EngineError::Kind::Cancelled: return "Cancelled";
    case EngineError::Kind::MissingVolume: return "MissingVolume";
    case EngineError::Kind::UnsafePath: return "UnsafePath";
    case EngineError::Kind::Io: return "Io";
    }
    return "?";
}

}  // namespace

IoError IoError::from_errno(int errnum) { return IoError(kind_of_errno(errnum), errno_text(errnum), errnum); }

IoError IoError::from_errno_with_text(int errnum, std::string text) {
    return IoError(kind_of_errno(errnum), std::move(text), errnum);
}

EngineError EngineError::io(IoError source, std::optional<std::string> path) {
    EngineError e(Kind::Io);
    e.source_ = std::move(source);
    e.path_ = std::move(path);
    return e;
}

std::string EngineError::text() const {
    switch (kind_) {
    case Kind::PasswordRequired: return "a password is required";
    case Kind::WrongPassword: return "wrong password";
    case Kind::Unsupported: return "unsupported: " + message_;
    case Kind::Corrupt: return "corrupt archive: " + message_;
    case Kind::Cancelled: return "cancelled";
    case Kind::MissingVolume: return "missing volume: " + message_;
    case Kind::UnsafePath: return "unsafe path: " + message_;
    case Kind::Io: return path_ ? *path_ + ": " + source_.text() : source_.text();
    }
    return {};
}

std::string EngineError::debug() const {
    std::string s = kind_name(kind_);
    switch (kind_) {
    case Kind::Unsupported:
    case Kind::Corrupt:
    case Kind::MissingVolume:
    case Kind::UnsafePath: s += "(\"" + message_ + "\")"; break;
    case Kind::Io:
        s += " { path: " + (path_ ? "\"" + *path_ + "\"" : std::string("None")) + ", source: \"" + source_.text() +
             "\" }";
        break;
    default: break;
    }
    return s;
}

// Corrupt is labelled once per name: "a.zip" on "bad header" gives "a.zip: bad header", and a
// second call with "a.zip" changes nothing. Unsupported gains a label on each call, and the other
// kinds pass through as they are.
EngineError EngineError::with_name(EngineError e, std::string_view name) {
    if (e.kind_ == Kind::Unsupported) {
        e.message_ = std::string(name) + ": " + e.message_;
    } else if (e.kind_ == Kind::Corrupt && !e.message_.starts_with(name)) {
        e.message_ = std::string(name) + ": " + e.message_;
    }
    return e;
}

IoError EngineError::into_io(EngineError e) {
    // The text is read in its own statement because, as arguments of one call, the move of e could
    // come first and leave text() an emptied message.
    std::string t = e.text();
    return IoError::with_payload(IoKind::Other, std::move(t), std::move(e));
}

IoError EngineError::to_io_text(const EngineError& e) {
    // The contained error keeps its kind, errno and payload, but the path held beside it is left
    // behind.
    if (e.kind_ == Kind::Io) return e.source_;
    return IoError(IoKind::Other, e.text());
}

EngineError EngineError::from_io(const IoError& e, IoContext context) {
    // A carried engine error (Cancelled, a missing volume, ...) comes out as it
    // went in, never as "corrupt archive: cancelled".
    if (const EngineError* inner = carried(e)) return *inner;
    using S = IoContext::Stage;
    const S s = context.stage;
    // Kinds named by the caller are tested first and skip the switch. An UnexpectedEof listed here
    // therefore reaches the last line, where encrypted data gives WrongPassword; unlisted, it
    // returns Corrupt from the switch, encrypted or not.
    bool damage = context.also_damage.has(e.kind());
    if (!damage) {
        switch (e.kind()) {
        case IoKind::InvalidData: damage = s != S::Writing; break;
        // EINVAL arrives as InvalidInput, so a system call failing with it counts as damage in the
        // Headers and Data stages but stays an I/O error in Decoded and Writing.
        case IoKind::InvalidInput: damage = s != S::Writing && s != S::Decoded; break;
        case IoKind::Other: damage = s == S::Headers; break;
        case IoKind::UnexpectedEof:
            // Input that ends early is damage, not a disk failure.
            if (s != S::Decoded) return corrupt("unexpected end of data");
            break;
        case IoKind::Unsupported:
            if (s == S::Decoded) return unsupported(e.text());
            break;
        default: break;
        }
    }
    if (!damage) return io(e);
    return context.encrypted ? wrong_password() : corrupt(e.text());
}

}  // namespace ombix
