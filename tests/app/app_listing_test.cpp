// The listing thread's body and model: the snapshot schedule with a slow
// scripted reader, errors turned into events, refusals of the table, and
// the editability rule.
#include <gtest/gtest.h>

#include "app/core/listing.hpp"
#include "app/core/prefs.hpp"
#include "engine/extract/options.hpp"

namespace ombix::app {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// A reader that hands over `count` entries, the scripted clock moving by
// `step` per entry; it may fail at the end.
class ScriptedReader final : public ArchiveReader {
public:
    ScriptedReader(size_t count, std::chrono::nanoseconds step, TimePoint& now, std::optional<EngineError> end = {})
        : count_(count), step_(step), now_(now), end_(std::move(end)) {}
    ArchiveFormat format() const override { return ArchiveFormat::Zip; }
    Status list(EntrySink& sink, Progress& progress) override {
        for (size_t i = 0; i < count_; ++i) {
            if (progress.cancelled()) return fail(EngineError::cancelled());
            std::string path = "dir/file" + std::to_string(i) + ".txt";
            NewEntry e;
            e.path = path;
            e.size = 10;
            e.offset = i * 100;
            e.flags = (i == 3) ? entry_flags::kEncrypted : 0;
            sink.add_entry(e);
            now_ += step_;
            if (on_entry) on_entry(i);
        }
        if (end_) return fail(*end_);
        return {};
    }
    Result<ExtractOutcome> extract(const std::filesystem::path&, const ExtractOptions&, Progress&) override {
        return fail(EngineError::unsupported("test reader"));
    }
    Status test(const ExtractOptions&, Progress&) override { return {}; }
    std::function<void(size_t)> on_entry;

private:
    size_t count_;
    std::chrono::nanoseconds step_;
    TimePoint& now_;
    std::optional<EngineError> end_;
};

struct Listed {
    std::vector<ListEvent> events;
    std::vector<TimePoint> at;  // scripted time of each event
};

Listed run_listing(size_t count, std::chrono::nanoseconds step, std::optional<EngineError> end = {},
                std::optional<std::string> password = {}, CancelFlag cancel = {},
                std::function<void(size_t)> on_entry = {}) {
    TimePoint now{};
    Listed r;
    ListingJob job{"/tmp/a.zip", password, cancel};
    list_worker(
        job,
        [&](ListEvent ev) {
            r.events.push_back(std::move(ev));
            r.at.push_back(now);
        },
        [&](const std::string&, const OpenOptions&) -> Result<ArchiveReaderPtr> {
            auto reader = std::make_unique<ScriptedReader>(count, step, now, end);
            reader->on_entry = on_entry;
            return ArchiveReaderPtr(std::move(reader));
        },
        [&] { return now; });
    return r;
}

const ArchiveListing& listing_of(const ListEvent& ev) { return *std::get<ListingPtr>(ev.what); }

TEST(ListingSchedule, FewerThan256EntriesGiveOnlyTheFinalTree) {
    Listed r = run_listing(255, 10ms);  // 2.5 s of scripted time
    ASSERT_EQ(r.events.size(), 1u);
    const ArchiveListing& l = listing_of(r.events[0]);
    EXPECT_TRUE(l.complete);
    EXPECT_EQ(l.table.size(), 255u);
    EXPECT_TRUE(l.encrypted());
}

TEST(ListingSchedule, PartialTreesAfter50MsThenDoublingIntervals) {
    // 1 ms per entry: a snapshot is due at 50 ms, then 1 s, 2 s, 4 s later.
    Listed r = run_listing(9000, 1ms);
    ASSERT_GE(r.events.size(), 5u);
    std::vector<size_t> sizes;
    for (size_t i = 0; i + 1 < r.events.size(); ++i) {
        const ArchiveListing& l = listing_of(r.events[i]);
        EXPECT_FALSE(l.complete);
        EXPECT_FALSE(l.edit_allowed);
        EXPECT_EQ(l.table.size() % 256, 0u);
        sizes.push_back(l.table.size());
    }
    // The first at the first multiple of 256 after 50 ms; then spaced by at
    // least 1 s, 2 s, 4 s of scripted time.
    EXPECT_EQ(sizes[0], 256u);
    EXPECT_GE(r.at[1] - r.at[0], 1s);
    EXPECT_GE(r.at[2] - r.at[1], 2s);
    EXPECT_GE(r.at[3] - r.at[2], 4s);
    EXPECT_EQ(r.events.size(), 5u);
    const ArchiveListing& final = listing_of(r.events.back());
    EXPECT_TRUE(final.complete);
    EXPECT_EQ(final.table.size(), 9000u);
    EXPECT_TRUE(final.edit_allowed);
}

TEST(ListingSchedule, FastEntriesWaitForTheNextMultipleAfter50Ms) {
    Listed r = run_listing(600, 0ns);
    EXPECT_EQ(r.events.size(), 1u);  // 50 ms never pass: only the final tree
    // The 256th entry comes at 48 ms: the first partial waits for the 512th.
    Listed slow = run_listing(1000, 190us);
    ASSERT_GE(slow.events.size(), 2u);
    EXPECT_EQ(listing_of(slow.events[0]).table.size(), 512u);
}

TEST(ListingErrors, PasswordAndFailureEvents) {
    auto need = [](const Listed& r) { return std::get<ListEvent::NeedPassword>(r.events.at(0).what).wrong; };
    EXPECT_FALSE(need(run_listing(5, 0ns, EngineError::password_required())));
    EXPECT_TRUE(need(run_listing(5, 0ns, EngineError::password_required(), "secret")));
    EXPECT_TRUE(need(run_listing(5, 0ns, EngineError::wrong_password())));
    Listed failed = run_listing(5, 0ns, EngineError::corrupt("bad central directory"));
    EXPECT_EQ(std::get<ListEvent::Failed>(failed.events.at(0).what).text,
              "The archive is damaged or incomplete.\nbad central directory");
}

TEST(ListingErrors, CancelledListingsSendNothing) {
    CancelFlag flag;
    Listed r = run_listing(2000, 1ms, {}, {}, flag, [&](size_t i) {
        if (i == 1000) flag.cancel();
    });
    for (const ListEvent& ev : r.events) EXPECT_FALSE(listing_of(ev).complete);
    CancelFlag late;
    Listed after = run_listing(10, 0ns, {}, {}, late, [&](size_t i) {
        if (i == 9) late.cancel();  // finished normally, but superseded
    });
    EXPECT_TRUE(after.events.empty());
}

TEST(ListingErrors, ARefusedEntryFailsTheListing) {
    // A name the table refuses must not be skipped: later rows would no
    // longer match the reader's entry numbers.
    TimePoint now{};
    std::vector<ListEvent> events;
    Progress progress{CancelFlag()};
    ListModel model([&](ListEvent ev) { events.push_back(std::move(ev)); }, CancelFlag(), progress, true, true,
                    ArchiveFormat::Zip, [&] { return now; });
    model.set_name_budget_for_test(100);
    NewEntry ok;
    ok.path = "a.txt";
    model.add_entry(ok);
    NewEntry bad;
    std::string long_name(200, 'x');  // beyond what the table has room for
    bad.path = long_name;
    model.add_entry(bad);
    model.add_entry(ok);
    ASSERT_TRUE(model.refusal().has_value());
    EXPECT_TRUE(progress.stop_set());
    EXPECT_EQ(model.take_table().size(), 1u);
}

TEST(Editability, OnlyOneVolumeZipStartingAtZero) {
    EntryTable at_zero;
    NewEntry e;
    e.path = "a";
    e.offset = 0;
    ASSERT_TRUE(at_zero.push(e));
    EntryTable leading;
    e.offset = 512;
    ASSERT_TRUE(leading.push(e));
    EXPECT_TRUE(edit_allowed(ArchiveFormat::Zip, "/x/a.zip", 1, at_zero));
    EXPECT_TRUE(edit_allowed(ArchiveFormat::Zip, "/x/a.zip", 1, EntryTable()));
    EXPECT_FALSE(edit_allowed(ArchiveFormat::Zip, "/x/a.zip", 1, leading));
    EXPECT_FALSE(edit_allowed(ArchiveFormat::Zip, "/x/a.zip", 2, at_zero));
    EXPECT_FALSE(edit_allowed(ArchiveFormat::Zip, "/x/a.zip.001", 1, at_zero));
    EXPECT_FALSE(edit_allowed(ArchiveFormat::SevenZip, "/x/a.7z", 1, at_zero));
    EXPECT_FALSE(edit_allowed(ArchiveFormat::Rar5, "/x/a.rar", 1, at_zero));
}

}  // namespace
}  // namespace ombix::app
