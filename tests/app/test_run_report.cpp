// What the program says about a run, for the endings a test of the real
// panel cannot bring about on this machine (a build without the playback
// check) or only slowly (a rebuild that may not play, a queue of every
// kind of ending): the tone, headline, detail and offers of one report,
// and the queue's lines and summary.
#include <QTest>

#include "app/run_report.h"

using video_repair_ui::Offers;
using video_repair_ui::QueueState;
using video_repair_ui::QueueTally;
using video_repair_ui::RunEnd;
using video_repair_ui::RunReport;
using video_repair_ui::Tone;

// Declared at global scope, outside the unnamed namespace, because the macro specialises a Qt
// template. It lets QtTest keep values of these types in its data tables and hand them back
// through QFETCH.
Q_DECLARE_METATYPE(RunReport)
Q_DECLARE_METATYPE(Tone)
Q_DECLARE_METATYPE(Offers)
Q_DECLARE_METATYPE(QueueState)

namespace {

// Builds what the engine hands back after a repair that worked. Called without an argument it
// describes a corrected box; with true it describes a rebuilt index, including the counts that the
// expected texts below quote.
video_repair::RepairResult repaired(bool rebuilt = false) {
    video_repair::RepairResult result;
    result.repaired = true;
    // A single note either way. The expected texts for repaired files do not contain it; the rows
    // that quote a note are the ones where nothing was repaired.
    result.notes = {rebuilt ? "Rebuilt the missing index (moov) from the reference recording 'good.mp4': tracks and "
                              "codecs taken from it -- video 'avc1' (H.264)."
                            : "Box 'mdat' at byte 40 had a broken size field -- corrected to 1,000 byte(s)."};
    result.index_rebuilt = rebuilt;
    // These numbers must agree with the `recovered` text in result_text_data: 105 video frames,
    // 220 audio frames, and 7.0 shown as "7.0 s". A plain repair leaves the field at its default,
    // and its expected detail has no such line.
    if (rebuilt) result.recovered = video_repair::RecoveredMedia{105, 220, 7.0};
    return result;
}

// Assembles a report around one fixed pair of paths. An absent result means the engine returned
// nothing, and an absent check means playback was not tested, which is different from a check that
// failed.
RunReport report(std::optional<video_repair::RepairResult> result, std::optional<video_repair_ui::CopyCheck> check,
                 bool saved) {
    RunReport run;
    run.input = QStringLiteral("/v/clip.mp4");
    run.destination = QStringLiteral("/v/clip_repaired.mp4");
    run.result = std::move(result);
    run.check = std::move(check);
    // By default the copy lands exactly at the wanted destination. The last row of
    // result_text_data overrides saved_at to get the case where the two differ.
    if (saved) run.saved_at = run.destination;
    return run;
}

// A failed check. Of its two texts the result detail quotes the short finding, "The check found
// that its video stops at 3 s of 7 s.", and leaves out the longer warning.
const video_repair_ui::CopyCheck ENDS_EARLY{false, QStringLiteral("Warning: the repaired copy ends early: ..."),
                                            QStringLiteral("its video stops at 3 s of 7 s")};

}  // namespace

// Each _data slot fills a table, and QtTest then runs the slot of the same name once per row. No
// window is involved: the reports are built by hand and passed straight to the functions that word
// them.
class RunReportTest : public QObject {
    Q_OBJECT

private slots:
    // The values streamed into a row must follow the order and types of these columns. Plain
    // string literals are fine for the QString columns, since QtTest stores them as QString.
    void result_text_data() {
        QTest::addColumn<RunReport>("run");
        QTest::addColumn<Tone>("tone");
        QTest::addColumn<QString>("headline");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<Offers>("offers");
        // Filled by position, so reordering the members of Offers would silently change what these
        // rows expect. A saved copy switches on the first two, a repeatable rebuild only the last,
        // and Offers{} none.
        const Offers copy_offers{true, true, false, false, false, false};
        const Offers rebuild_again{false, false, false, false, false, true};
        const QString recovered = QStringLiteral("Rebuilt the index: 105 video frames and 220 audio frames, 7.0 s of the recording.");
        const QString unchecked = QStringLiteral("This build cannot check that the copy plays -- open it in a player to see.");

        QTest::newRow("repaired, in a build without the check: never green")
            << report(repaired(), std::nullopt, true) << Tone::doubt << "Repaired -- not checked for playback"
            << "Saved as /v/clip_repaired.mp4\n" + unchecked << copy_offers;
        // Fixes the order of the detail lines: where the copy was saved, what was recovered, then
        // the remark that playback was not checked.
        QTest::newRow("rebuilt, in a build without the check")
            << report(repaired(true), std::nullopt, true) << Tone::doubt << "Index rebuilt -- not checked for playback"
            << "Saved as /v/clip_repaired.mp4\n" + recovered + "\n" + unchecked << copy_offers;
        // When the check fails its finding moves to the top, ahead of the saved path, and the tone
        // is doubt rather than failure because a copy does exist.
        QTest::newRow("rebuilt, but the copy ends early")
            << report(repaired(true), ENDS_EARLY, true) << Tone::doubt << "Index rebuilt, but the copy may not play"
            << "The check found that its video stops at 3 s of 7 s.\nSaved as /v/clip_repaired.mp4\n" + recovered
            << copy_offers;

        // The result is filled in afterwards because its note is also needed to build the expected
        // detail. With `repaired` left unset and a reference given, the report describes a rebuild
        // that was attempted and turned down.
        RunReport refused = report(std::nullopt, std::nullopt, false);
        video_repair::RepairResult not_rebuilt;
        not_rebuilt.index_lost = true;
        not_rebuilt.notes = {"The reference recording 'notes.mp4' isn't a usable video (no moov) -- nothing was "
                             "rebuilt. Choose a healthy recording made by the same camera or software."};
        refused.result = not_rebuilt;
        refused.reference = QStringLiteral("/v/notes.mp4");
        // The detail names the reference by file name only, so /v/notes.mp4 appears as notes.mp4,
        // and quotes the engine's note in full between two sentences of its own.
        QTest::newRow("a reference the engine turns away: the offer stays")
            << refused << Tone::failure << "Could not rebuild the index"
            << "The rebuild from notes.mp4 did not succeed: " + QString::fromStdString(not_rebuilt.notes.front()) +
                   "\nAnother healthy recording from the same camera or app may work:"
            << rebuild_again;

        // Also a result without a repair, but not_a_video makes it neutral instead of a failure,
        // and the note alone is the detail.
        RunReport still = report(std::nullopt, std::nullopt, false);
        video_repair::RepairResult picture;
        picture.not_a_video = true;
        picture.notes = {"This file is a still image (HEIF, HEIC or AVIF), not a video -- there is no video in it to "
                         "repair, and nothing was changed."};
        still.result = picture;
        QTest::newRow("a still image: neutral, nothing offered")
            << still << Tone::neutral << "Nothing to repair -- this file is a still image, not a video"
            << QString::fromStdString(picture.notes.front()) << Offers{};

        RunReport cancelled = report(std::nullopt, std::nullopt, false);
        cancelled.end = RunEnd::cancelled;
        cancelled.reference = QStringLiteral("/v/good.mp4");
        QTest::newRow("a rebuild cancelled: offered again") << cancelled << Tone::neutral
                                                            << "Repair cancelled -- nothing was saved." << ""
                                                            << rebuild_again;
        // Copied from the cancelled run so that it keeps the reference and still describes a
        // rebuild. Only the ending and the error differ, and the error text becomes the detail
        // unchanged.
        RunReport failed = cancelled;
        failed.end = RunEnd::failed;
        failed.error = QStringLiteral("Could not write '/v/clip_repaired.mp4': No space left on device");
        QTest::newRow("a rebuild that failed: offered again")
            << failed << Tone::failure << "Could not rebuild the index" << failed.error << rebuild_again;

        // saved_at differs from the destination here, so the first line must name both paths. The
        // check passed and has no short finding, so its full message closes the detail.
        RunReport moved = report(repaired(), video_repair_ui::CopyCheck{true, QStringLiteral("The repaired copy plays: ..."), {}}, true);
        moved.saved_at = QStringLiteral("/v/clip_repaired (2).mp4");
        QTest::newRow("saved under the next free name")
            << moved << Tone::plays << "Repaired -- the copy plays"
            << "Saved as /v/clip_repaired (2).mp4 -- a file appeared at /v/clip_repaired.mp4 while the repair ran, so "
               "the copy took the next free name\nThe repaired copy plays: ..."
            << copy_offers;
    }

    void result_text() {
        QFETCH(RunReport, run);
        QFETCH(Tone, tone);
        QFETCH(QString, headline);
        QFETCH(QString, detail);
        QFETCH(Offers, offers);
        const video_repair_ui::ResultText text = video_repair_ui::result_text(run);
        QCOMPARE(text.tone, tone);
        QCOMPARE(text.headline, headline);
        QCOMPARE(text.detail, detail);
        // Compared through QVERIFY, so a mismatch reports only that the expression was false,
        // without printing either set of offers.
        QVERIFY(text.offers == offers);
    }

    // Each file's line, then the queue's summary and headline.
    void queue_lines_and_summary_data() {
        QTest::addColumn<QList<RunReport>>("runs");
        QTest::addColumn<QList<QueueState>>("states");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<Tone>("tone");
        QTest::addColumn<QString>("headline");
        const video_repair_ui::CopyCheck plays{true, QStringLiteral("The repaired copy plays: ..."), {}};
        // `repaired` is true here although nothing was changed and no copy is saved. The row using
        // it expects "1 repaired" for two files, so that flag alone must not count as a repair.
        video_repair::RepairResult intact;
        intact.repaired = true;
        intact.notes = {"No structural corruption found -- this file's box structure already looks valid."};
        QTest::newRow("every copy plays") << QList<RunReport>{report(repaired(), plays, true), report(repaired(), plays, true)}
                                          << QList<QueueState>{QueueState::repaired, QueueState::repaired}
                                          << "2 repaired, 0 could not be repaired, 0 errors" << Tone::plays
                                          << "All 2 files repaired";
        // A doubtful copy still counts as repaired, so the summary says 2 while the headline
        // singles out 1 of 2.
        QTest::newRow("one may not play")
            << QList<RunReport>{report(repaired(), plays, true), report(repaired(), ENDS_EARLY, true)}
            << QList<QueueState>{QueueState::repaired, QueueState::may_not_play}
            << "2 repaired, 0 could not be repaired, 0 errors" << Tone::doubt << "1 of 2 copies may not play";
        // The intact part appears in the summary only when there is something to count; the rows
        // without an intact file expect no mention of it, whereas the zeros for failures and
        // errors are spelled out.
        QTest::newRow("one intact: no copy, counted apart")
            << QList<RunReport>{report(repaired(), plays, true), report(intact, plays, false)}
            << QList<QueueState>{QueueState::repaired, QueueState::intact}
            << "1 repaired, 0 could not be repaired, 0 errors, 1 already intact" << Tone::plays
            << "1 file repaired, 1 already intact";
        QTest::newRow("without the check")
            << QList<RunReport>{report(repaired(), std::nullopt, true), report(repaired(), std::nullopt, true)}
            << QList<QueueState>{QueueState::not_checked, QueueState::not_checked}
            << "2 repaired, 0 could not be repaired, 0 errors" << Tone::doubt
            << "All 2 files repaired -- not checked for playback";
    }

    void queue_lines_and_summary() {
        QFETCH(QList<RunReport>, runs);
        QFETCH(QList<QueueState>, states);
        QFETCH(QString, summary);
        QFETCH(Tone, tone);
        QFETCH(QString, headline);
        // Only the counts for the endings in these rows are raised below. The others keep their
        // defaults, which the summaries expect to read as 0.
        QueueTally tally;
        tally.files = int(runs.size());
        for (qsizetype i = 0; i < runs.size(); ++i) {
            // The two lists run in parallel, so a row needs a state for each of its reports.
            const QueueState state = video_repair_ui::queue_line(runs[i]).state;
            QCOMPARE(state, states[i]);
            // Each comparison adds 1 or 0. Three states count as repaired, and two of them are
            // counted again below, so those are subsets and not separate totals: "one may not
            // play" gives repaired 2 and may_not_play 1.
            tally.repaired += state == QueueState::repaired || state == QueueState::may_not_play ||
                              state == QueueState::not_checked;
            tally.may_not_play += state == QueueState::may_not_play;
            tally.not_checked += state == QueueState::not_checked;
            tally.intact += state == QueueState::intact;
        }
        QCOMPARE(video_repair_ui::queue_summary(tally), summary);
        const video_repair_ui::ResultText text = video_repair_ui::queue_result_text(tally, {}, true);
        QCOMPARE(text.tone, tone);
        QCOMPARE(text.headline, headline);
    }
};

// Starts a plain core application without a display, which is enough because only text and values
// are compared. The .moc include below is needed since the Q_OBJECT class is defined in this
// source file.
QTEST_GUILESS_MAIN(RunReportTest)
#include "test_run_report.moc"
