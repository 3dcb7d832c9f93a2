/*
 * Pins down how EngineError values are built, worded and converted to and from IoError and
 * ZipError. The first tests check the rendered text and the name prefix, the later ones the
 * conversions in both directions. The expected values are full errors or full texts in most cases,
 * so a change of wording breaks a test as surely as a change of kind. An engine error may travel
 * inside an IoError, which may sit inside a ZipError, and must come out equal to what went in.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "engine/base/error.hpp"

using namespace ombix;
using K = EngineError::Kind;

TEST(EngineErrorText, EveryVariant) {
    struct Case { EngineError e; const char* text; };
    // The two io rows differ only in the path: with one, the text is the path, a colon and the
    // message; without one, it is the bare message with no stray separator.
    const Case cases[] = {
        {EngineError::password_required(), "a password is required"},
        {EngineError::wrong_password(), "wrong password"},
        {EngineError::unsupported("RAR encryption"), "unsupported: RAR encryption"},
        {EngineError::corrupt("bad header"), "corrupt archive: bad header"},
        {EngineError::cancelled(), "cancelled"},
        {EngineError::missing_volume("/a/x.z01"), "missing volume: /a/x.z01"},
        {EngineError::unsafe_path("../x"), "unsafe path: ../x"},
        {EngineError::io(IoError(IoKind::NotFound, "No such file"), "/a/b"), "/a/b: No such file"},
        {EngineError::io(IoError(IoKind::NotFound, "No such file")), "No such file"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.e.text(), c.text);
}

TEST(EngineErrorText, DebugNamesVariantAndFields) {
    EXPECT_EQ(EngineError::corrupt("x").debug(), "Corrupt(\"x\")");
    EXPECT_EQ(EngineError::cancelled().debug(), "Cancelled");
    // The debug form of an I/O error is checked only for its field names, so the layout around
    // them may change freely.
    auto d = EngineError::io(IoError(IoKind::Other, "boom"), "/p").debug();
    EXPECT_NE(d.find("path"), std::string::npos);
    EXPECT_NE(d.find("source"), std::string::npos);
}

TEST(EngineErrorWithName, PrefixRules) {
    // Corrupt already starting with the label stays as it is.
    EXPECT_EQ(EngineError::with_name(EngineError::corrupt("a/b: crc mismatch"), "a/b").text(),
              "corrupt archive: a/b: crc mismatch");
    // The message does not start with the label, so "a/b: " goes between the fixed prefix and the
    // message. The case above ends in the same text because its label was already there.
    EXPECT_EQ(EngineError::with_name(EngineError::corrupt("crc mismatch"), "a/b").text(),
              "corrupt archive: a/b: crc mismatch");
    // Unsupported always gets the prefix, even twice.
    EXPECT_EQ(EngineError::with_name(EngineError::unsupported("a/b: m"), "a/b").text(), "unsupported: a/b: a/b: m");
    // These kinds have no message that could hold a name, so the whole error must compare equal to
    // a fresh one.
    EXPECT_EQ(EngineError::with_name(EngineError::wrong_password(), "a/b"), EngineError::wrong_password());
    EXPECT_EQ(EngineError::with_name(EngineError::cancelled(), "x"), EngineError::cancelled());
}

TEST(EngineErrorFromIo, ByKind) {
    struct Case { IoKind kind; K want; const char* text; };
    // Every row passes the same "msg". Only UnexpectedEof loses it for a fixed phrase; the other
    // Corrupt rows put their prefix before it, and the Io rows leave it bare.
    const Case cases[] = {
        {IoKind::InvalidInput, K::Corrupt, "corrupt archive: msg"},
        {IoKind::InvalidData, K::Corrupt, "corrupt archive: msg"},
        {IoKind::Other, K::Corrupt, "corrupt archive: msg"},
        {IoKind::UnexpectedEof, K::Corrupt, "corrupt archive: unexpected end of data"},
        {IoKind::PermissionDenied, K::Io, "msg"},
        {IoKind::StorageFull, K::Io, "msg"},
        {IoKind::Unsupported, K::Io, "msg"},
    };
    for (const auto& c : cases) {
        auto e = EngineError::from_io(IoError(c.kind, "msg"));
        EXPECT_EQ(e.kind(), c.want);
        EXPECT_EQ(e.text(), c.text);
        // An IoError brings no path along, so the path must be absent, not an empty string.
        if (c.want == K::Io) {
            EXPECT_FALSE(e.path().has_value());
        }
    }
}

TEST(EngineErrorFromIo, SystemErrorKeepsSystemText) {
    auto io = IoError::from_errno(EACCES);
    EXPECT_EQ(io.kind(), IoKind::PermissionDenied);
    auto e = EngineError::from_io(io);
    EXPECT_EQ(e.kind(), K::Io);
    // The expected text comes from the IoError itself because the system's wording for EACCES is
    // not the same everywhere.
    EXPECT_EQ(e.text(), io.text());
    // The error number must survive in the source, so callers can still tell the exact system
    // failure.
    EXPECT_EQ(e.source()->errnum(), EACCES);
}

// from_io_data sorts two kinds differently from from_io: Unsupported becomes an engine Unsupported
// instead of Io, and UnexpectedEof stays Io instead of becoming Corrupt. The two functions cannot
// be swapped.
TEST(EngineErrorFromIo, DataConversion) {
    EXPECT_EQ(EngineError::from_io_data(IoError(IoKind::InvalidData, "m")), EngineError::corrupt("m"));
    EXPECT_EQ(EngineError::from_io_data(IoError(IoKind::Unsupported, "m")), EngineError::unsupported("m"));
    EXPECT_EQ(EngineError::from_io_data(IoError(IoKind::UnexpectedEof, "m")).kind(), K::Io);
}

// A carried engine error comes out unchanged through every conversion,
// never as "corrupt archive: cancelled".
TEST(EngineErrorCarried, RoundTripsUnchanged) {
    const EngineError carried[] = {EngineError::cancelled(), EngineError::missing_volume("/v/a.002"),
                                   EngineError::wrong_password(), EngineError::unsupported("x")};
    for (const auto& e : carried) {
        IoError io = EngineError::into_io(e);
        // The outer kind is Other, which from_io turns into Corrupt for a plain error. The carried
        // error therefore has to be looked for before the kind is.
        EXPECT_EQ(io.kind(), IoKind::Other);
        EXPECT_EQ(io.text(), e.text());
        EXPECT_EQ(EngineError::from_io(io), e);
        EXPECT_EQ(EngineError::from_write_io(io), e);
        EXPECT_EQ(EngineError::from_io_data(io), e);
        // Adds a second layer: the engine error sits in an IoError, which sits in a ZipError.
        ZipError z{.kind = ZipError::Kind::Io, .io = io};
        EXPECT_EQ(EngineError::from_zip_write(z), e);
        // With true, a data failure would be read as a wrong password; a carried error must win
        // over that rule as well.
        EXPECT_EQ(EngineError::from_zip_io(io, true), e);
    }
}

TEST(EngineErrorToIoText, DropsPathOrKeepsText) {
    auto src = IoError(IoKind::NotFound, "gone");
    // Unlike into_io, this keeps only kind and words. An Io error gives back its source without
    // "/p"; other variants become kind Other with their full text and no payload to recover them
    // from.
    auto io = EngineError::to_io_text(EngineError::io(src, "/p"));
    EXPECT_EQ(io.kind(), IoKind::NotFound);
    EXPECT_EQ(io.text(), "gone");
    auto mv = EngineError::to_io_text(EngineError::missing_volume("/a.z01"));
    EXPECT_EQ(mv.kind(), IoKind::Other);
    EXPECT_EQ(mv.text(), "missing volume: /a.z01");
    EXPECT_FALSE(mv.has_payload());
}

TEST(EngineErrorZip, EncryptedFailuresAreWrongPassword) {
    auto bad = IoError(IoKind::InvalidData, "checksum");
    // The flag decides how damage is read: with true, bad or short data points to a wrong key,
    // with false the same checksum error is plain corruption.
    EXPECT_EQ(EngineError::from_zip_io(bad, true), EngineError::wrong_password());
    EXPECT_EQ(EngineError::from_zip_io(bad, false), EngineError::corrupt("checksum"));
    EXPECT_EQ(EngineError::from_zip_io(IoError(IoKind::UnexpectedEof, "eof"), true), EngineError::wrong_password());
    // A refused permission says nothing about the password, so the flag must not change it.
    EXPECT_EQ(EngineError::from_zip_io(IoError(IoKind::PermissionDenied, "no"), true).kind(), K::Io);
    // A ZIP reader error carried inside an I/O error is converted too.
    ZipError inner{.kind = ZipError::Kind::UnsupportedMethod, .number = 9};
    // The outer kind Other and the message "m" are both ignored in favour of the payload, whose
    // number 9 ends up in the text.
    auto carried = IoError::with_payload(IoKind::Other, "m", inner);
    EXPECT_EQ(EngineError::from_zip_io(carried, false), EngineError::unsupported("ZIP compression method 9"));
}

TEST(EngineErrorZip, ReaderErrors) {
    using ZK = ZipError::Kind;
    struct Case { ZipError z; EngineError want; };
    // Two UnsupportedArchive rows differ only in their message: the kPasswordRequired text alone
    // turns one into password_required. SizeLimit puts both of its numbers in the text, 10 as the
    // size and 5 as the limit.
    const Case cases[] = {
        {{.kind = ZK::InvalidArchive, .message = "bad cd"}, EngineError::corrupt("bad cd")},
        {{.kind = ZK::UnsupportedArchive, .message = std::string(ZipError::kPasswordRequired)},
         EngineError::password_required()},
        {{.kind = ZK::UnsupportedArchive, .message = "multi-disk"}, EngineError::unsupported("multi-disk")},
        {{.kind = ZK::InvalidPassword}, EngineError::wrong_password()},
        {{.kind = ZK::UnsupportedMethod, .number = 98}, EngineError::unsupported("ZIP compression method 98")},
        {{.kind = ZK::FileNotFound}, EngineError::corrupt("specified file not found in archive")},
        {{.kind = ZK::SizeLimit, .number = 10, .limit = 5}, EngineError::corrupt("decompressed size 10 exceeds limit 5")},
        {{.kind = ZK::UnknownSize},
         EngineError::corrupt("decompressed size is unknown, so a size limit cannot be checked")},
    };
    for (const auto& c : cases) EXPECT_EQ(EngineError::from_zip(c.z, false), c.want) << c.z.text();
}

TEST(EngineErrorZip, WriterErrors) {
    using ZK = ZipError::Kind;
    // On the write side the ZipError's own full text becomes the Corrupt message, so "invalid Zip
    // archive: " stays in front of "x", where from_zip would keep the bare message.
    EXPECT_EQ(EngineError::from_zip_write({.kind = ZK::InvalidArchive, .message = "x"}),
              EngineError::corrupt("invalid Zip archive: x"));
    // A writer error with this kind stays Corrupt and does not become wrong_password, unlike in
    // from_zip.
    EXPECT_EQ(EngineError::from_zip_write({.kind = ZK::InvalidPassword}),
              EngineError::corrupt("provided password is incorrect"));
    auto io = EngineError::from_zip_write({.kind = ZK::Io, .io = IoError(IoKind::StorageFull, "full")});
    EXPECT_EQ(io.kind(), K::Io);
    EXPECT_FALSE(io.path());
}
