/*
 * Pins down how engine errors are worded and how they change when they cross into I/O errors and
 * back. Going in, into_io() carries the whole error along, while to_io_text() keeps only a kind
 * and a text. Coming back, from_io() first has to honour a carried error; otherwise it decides by
 * the stage of the work, the I/O kind, the extra kinds the format counts as damage, and whether
 * the data was encrypted. Most checks compare whole errors by value, so a changed message fails
 * them as surely as a changed kind.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "engine/base/error.hpp"

using namespace ombix;
using K = EngineError::Kind;

TEST(EngineErrorText, EveryVariant) {
    struct Case { EngineError e; const char* text; };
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
    // Only an I/O error puts its path in front, and only if it has one: "/a/b: No such file"
    // against plain "No such file".
    for (const auto& c : cases) EXPECT_EQ(c.e.text(), c.text);
}

TEST(EngineErrorText, DebugNamesVariantAndFields) {
    EXPECT_EQ(EngineError::corrupt("x").debug(), "Corrupt(\"x\")");
    EXPECT_EQ(EngineError::cancelled().debug(), "Cancelled");
    auto d = EngineError::io(IoError(IoKind::Other, "boom"), "/p").debug();
    // Only the field names are looked for, since the rest of the debug text is left open by this
    // test.
    EXPECT_NE(d.find("path"), std::string::npos);
    EXPECT_NE(d.find("source"), std::string::npos);
}

TEST(EngineErrorWithName, PrefixRules) {
    // Corrupt already starting with the label stays as it is.
    EXPECT_EQ(EngineError::with_name(EngineError::corrupt("a/b: crc mismatch"), "a/b").text(),
              "corrupt archive: a/b: crc mismatch");
    // The name goes between the label and the message, so "crc mismatch" ends up with the same
    // text as the error above that already had its name.
    EXPECT_EQ(EngineError::with_name(EngineError::corrupt("crc mismatch"), "a/b").text(),
              "corrupt archive: a/b: crc mismatch");
    // Unsupported always gets the prefix, even twice.
    EXPECT_EQ(EngineError::with_name(EngineError::unsupported("a/b: m"), "a/b").text(), "unsupported: a/b: a/b: m");
    // These errors have no message of their own to put a name in front of, so they must come back
    // equal to what went in.
    EXPECT_EQ(EngineError::with_name(EngineError::wrong_password(), "a/b"), EngineError::wrong_password());
    EXPECT_EQ(EngineError::with_name(EngineError::cancelled(), "x"), EngineError::cancelled());
}

// Every stage against every kind that some stage reads as damage: the text
// is the engine's message ("" for an I/O error, which keeps the source's).
// Kinds a format adds as damage keep the failure's own text; the last rows
// are those of a ZIP entry's stream and of a 7z block.
TEST(EngineErrorFromIo, ByStageAndKind) {
    using S = IoContext::Stage;
    const EngineError damage = EngineError::corrupt("msg");
    // Differs from damage only in its text, and that matters under a key: a Data stage that ends
    // early stays "unexpected end of data" when encrypted. If the format lists UnexpectedEof as
    // damage, the same failure gives corrupt("msg") in the clear and a wrong password when
    // encrypted.
    const EngineError early_end = EngineError::corrupt("unexpected end of data");
    const std::optional<EngineError> io;  // kept as an I/O error
    const IoKinds eof{IoKind::UnexpectedEof};
    const IoKinds eof_other{IoKind::UnexpectedEof, IoKind::Other};
    // The field also holds the kinds a format adds as damage, on top of those its stage already
    // reads that way. With eof_other, for example, Other at the Data stage turns from an I/O error
    // into damage.
    struct Case { S stage; IoKinds also; IoKind kind; std::optional<EngineError> want; };
    const Case cases[] = {
        {S::Headers, {}, IoKind::InvalidInput, damage},       {S::Headers, {}, IoKind::InvalidData, damage},
        {S::Headers, {}, IoKind::Other, damage},              {S::Headers, {}, IoKind::UnexpectedEof, early_end},
        {S::Headers, {}, IoKind::Unsupported, io},            {S::Headers, {}, IoKind::PermissionDenied, io},
        {S::Data, {}, IoKind::InvalidInput, damage},          {S::Data, {}, IoKind::InvalidData, damage},
        {S::Data, {}, IoKind::Other, io},                     {S::Data, {}, IoKind::UnexpectedEof, early_end},
        {S::Data, {}, IoKind::Unsupported, io},               {S::Data, {}, IoKind::StorageFull, io},
        {S::Decoded, {}, IoKind::InvalidInput, io},           {S::Decoded, {}, IoKind::InvalidData, damage},
        {S::Decoded, {}, IoKind::Other, io},                  {S::Decoded, {}, IoKind::UnexpectedEof, io},
        {S::Decoded, {}, IoKind::Unsupported, EngineError::unsupported("msg")},
        {S::Writing, {}, IoKind::InvalidInput, io},           {S::Writing, {}, IoKind::InvalidData, io},
        {S::Writing, {}, IoKind::Other, io},                  {S::Writing, {}, IoKind::UnexpectedEof, early_end},
        {S::Writing, {}, IoKind::StorageFull, io},
        {S::Data, eof, IoKind::InvalidInput, damage},         {S::Data, eof, IoKind::InvalidData, damage},
        {S::Data, eof, IoKind::Other, io},                    {S::Data, eof, IoKind::UnexpectedEof, damage},
        {S::Data, eof, IoKind::PermissionDenied, io},         {S::Data, eof, IoKind::Unsupported, io},
        {S::Data, eof_other, IoKind::InvalidInput, damage},   {S::Data, eof_other, IoKind::InvalidData, damage},
        {S::Data, eof_other, IoKind::Other, damage},          {S::Data, eof_other, IoKind::UnexpectedEof, damage},
        {S::Data, eof_other, IoKind::Unsupported, io},        {S::Data, eof_other, IoKind::PermissionDenied, io},
    };
    for (const auto& c : cases) {
        // Each row runs with and without a key. The rows give the result without one; the last
        // check works out the other from it.
        for (bool encrypted : {false, true}) {
            SCOPED_TRACE(testing::Message() << "stage " << int(c.stage) << ", kind " << int(c.kind)
                                            << (c.also.has(IoKind::UnexpectedEof) ? ", own words" : "")
                                            << (c.also.has(IoKind::Other) ? " with Other" : "")
                                            << (encrypted ? ", encrypted" : ""));
            const EngineError e = EngineError::from_io(IoError(c.kind, "msg"), {c.stage, encrypted, c.also});
            // An I/O error is checked by its parts: the source's text stays as it was, and there
            // is no path because from_io() was given none. The key makes no difference here.
            if (!c.want) {
                EXPECT_EQ(e.kind(), K::Io);
                EXPECT_EQ(e.text(), "msg");
                EXPECT_FALSE(e.path().has_value());
                continue;
            }
            // Under a key, damage means the password is wrong.
            EXPECT_EQ(e, encrypted && *c.want == damage ? EngineError::wrong_password() : *c.want);
        }
    }
}

TEST(EngineErrorFromIo, SystemErrorKeepsSystemText) {
    // The text comes from the system and can vary, so it is compared with io.text() and not with a
    // fixed string. The error number must survive as well.
    auto io = IoError::from_errno(EACCES);
    EXPECT_EQ(io.kind(), IoKind::PermissionDenied);
    auto e = EngineError::from_io(io);
    EXPECT_EQ(e.kind(), K::Io);
    EXPECT_EQ(e.text(), io.text());
    EXPECT_EQ(e.source()->errnum(), EACCES);
}

// A carried engine error comes out unchanged through every conversion,
// never as "corrupt archive: cancelled".
TEST(EngineErrorCarried, RoundTripsUnchanged) {
    const EngineError carried[] = {EngineError::cancelled(), EngineError::missing_volume("/v/a.002"),
                                   EngineError::wrong_password(), EngineError::unsupported("x")};
    for (const auto& e : carried) {
        IoError io = EngineError::into_io(e);
        // The outer kind is Other, which the Headers stage reads as damage, and damage under a key
        // becomes a wrong password. The carried error must therefore be looked at before the kind,
        // or a cancelled job would ask for a password.
        EXPECT_EQ(io.kind(), IoKind::Other);
        EXPECT_EQ(io.text(), e.text());
        for (auto stage : {IoContext::Stage::Headers, IoContext::Stage::Data, IoContext::Stage::Decoded,
                           IoContext::Stage::Writing}) {
            EXPECT_EQ(EngineError::from_io(io, {stage, true}), e);
            // The same must hold when the format itself counts Other as damage.
            EXPECT_EQ(EngineError::from_io(io, {stage, true, {IoKind::UnexpectedEof, IoKind::Other}}), e);
        }
    }
}

TEST(EngineErrorToIoText, DropsPathOrKeepsText) {
    auto src = IoError(IoKind::NotFound, "gone");
    // An I/O error gives back its source, so the kind NotFound survives and the path "/p" is lost.
    auto io = EngineError::to_io_text(EngineError::io(src, "/p"));
    EXPECT_EQ(io.kind(), IoKind::NotFound);
    EXPECT_EQ(io.text(), "gone");
    // An error with no I/O source becomes kind Other with its full text, in which the volume's
    // path remains.
    auto mv = EngineError::to_io_text(EngineError::missing_volume("/a.z01"));
    EXPECT_EQ(mv.kind(), IoKind::Other);
    EXPECT_EQ(mv.text(), "missing volume: /a.z01");
    // Unlike into_io(), nothing is carried along, so the original error cannot be recovered from
    // this one.
    EXPECT_FALSE(mv.has_payload());
}

