/*
 * Turns the report of one run, or the tally of a whole queue, into the words, tones and offers a
 * user reads. For one run, result_text() gives the card's content, closing_log_lines() and
 * check_log_line() the log's, and queue_line() the state and result of a list row. They read the
 * same RunReport and change nothing in it. Several of its conditions can hold at once, so the
 * order of the tests decides the wording. An intact file has repaired set too, and
 * nothing_to_repair() is what tells it from a real repair.
 */
#include "app/run_report.h"

#include <algorithm>
#include <string>

#include <QDir>
#include <QFileInfo>

#include "engine/notes.h"

namespace video_repair_ui {
namespace {

QString native(const QString& path) { return QDir::toNativeSeparators(path); }

QString count(std::uint64_t n) { return QString::fromStdString(video_repair::detail::format_count(n)); }

// False when there is no result, so callers that get true may dereference report.result.
bool is_rebuild(const RunReport& report) { return report.result && report.result->index_rebuilt; }

// "The normal search looked through the first 8,388,608 bytes ...".
QString reach_hint() {
    // The number comes from the engine's own constant, so the sentence follows a change of the
    // search limit.
    return QStringLiteral(
               "The normal search looked through the first %1 bytes of the file and found no intact structure "
               "there -- the damage may reach further. Ransomware mode searches the whole file.")
        .arg(count(video_repair::DEFAULT_LEADING_SEARCH_CAP));
}

// Why the engine could not repair the file: its first note, which says so.
QString engine_reason(const video_repair::RepairResult& result) {
    // front() on an empty vector is undefined, so a result without notes gets a general sentence.
    if (result.notes.empty()) return QStringLiteral("The file holds no structure this tool can repair.");
    return QString::fromStdString(result.notes.front());
}

// "Rebuilt the index: 1,234 video frames and 2,000 audio frames, 41.2 s of
// the recording."; empty when the index was not rebuilt.
QString recovered_line(const RunReport& report) {
    // With 1,234 video frames, no audio frames and 41.24 seconds this gives "Rebuilt the index:
    // 1,234 video frames, 41.2 s of the recording." The audio part is left out at zero, and the
    // seconds are rounded to one decimal.
    if (!is_rebuild(report) || !report.result->recovered) return {};
    const video_repair::RecoveredMedia& media = *report.result->recovered;
    QString text = QStringLiteral("Rebuilt the index: %1 video frames").arg(count(media.video_frames));
    if (media.audio_frames > 0) text += QStringLiteral(" and %1 audio frames").arg(count(media.audio_frames));
    return text + QStringLiteral(", %1 s of the recording.").arg(media.seconds, 0, 'f', 1);
}

QString files(int n) { return n == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(n); }

// Dropping empty entries lets callers list optional parts, such as recovered_line(), without
// leaving blank lines in the detail.
QString joined(const QStringList& lines) {
    QStringList kept;
    for (const QString& line : lines) {
        if (!line.isEmpty()) kept << line;
    }
    return kept.join(QLatin1Char('\n'));
}

// Where the copy went, and why not where it was meant to go.
QString saved_line(const RunReport& report) {
    // Needs saved_at to be set; both callers make sure of it.
    QString line = QStringLiteral("Saved as %1").arg(native(*report.saved_at));
    // Compares the paths as text, before separators are converted, so both must be spelled the
    // same way to count as the same place.
    if (*report.saved_at != report.destination) {
        line += QStringLiteral(" -- a file appeared at %1 while the repair ran, so the copy took the next free name")
                    .arg(native(report.destination));
    }
    return line;
}

// Expects a saved copy. A missing check gives the doubt tone just as a bad verdict does, because
// in neither case is the copy known to play.
ResultText saved_copy_text(const RunReport& report) {
    const bool rebuilt = is_rebuild(report);
    ResultText text;
    text.offers.play = true;
    text.offers.open_folder = true;
    if (!report.check) {
        text.tone = Tone::doubt;
        text.headline = QString::fromUtf8(rebuilt ? REBUILT_NOT_CHECKED_HEADLINE : NOT_CHECKED_HEADLINE);
        text.detail = joined({saved_line(report), recovered_line(report),
                              QStringLiteral("This build cannot check that the copy plays -- open it in a player "
                                             "to see.")});
    } else if (report.check->plays) {
        text.tone = Tone::plays;
        text.headline = QString::fromUtf8(rebuilt ? REBUILT_PLAYS_HEADLINE : PLAYS_HEADLINE);
        text.detail = joined({saved_line(report), recovered_line(report), report.check->line});
    } else {
        text.tone = Tone::doubt;
        text.headline = QString::fromUtf8(rebuilt ? REBUILT_MAY_NOT_PLAY_HEADLINE : MAY_NOT_PLAY_HEADLINE);
        // The problem is placed in the middle of a sentence, so it must be a clause that can
        // follow "that" and have no full stop of its own.
        text.detail = joined({QStringLiteral("The check found that %1.").arg(report.check->problem),
                              saved_line(report), recovered_line(report)});
    }
    return text;
}

// Handles an intact file both before and after its copy is saved. Once saved, the tone stays
// neutral whatever the check said, and the check's line carries the verdict in the detail.
ResultText intact_text(const RunReport& report) {
    ResultText text;
    if (report.saved_at) {
        text.tone = Tone::neutral;
        text.headline = QString::fromUtf8(COPY_SAVED_HEADLINE);
        text.detail = joined({saved_line(report), report.check ? report.check->line : QString()});
        text.offers.play = true;
        text.offers.open_folder = true;
        return text;
    }
    // Saving anyway needs the staged copy, so the offer is made only while that copy is still
    // held.
    text.offers.save_anyway = report.copy_held;
    if (report.check && !report.check->plays) {
        text.tone = Tone::doubt;
        text.headline = QString::fromUtf8(INTACT_MAY_NOT_PLAY_HEADLINE);
        text.detail = QStringLiteral(
                          "Its box structure already looks valid, so this tool has nothing to change -- but the "
                          "check found that %1. No copy was saved.")
                          .arg(report.check->problem);
        return text;
    }
    text.tone = Tone::neutral;
    text.headline = QString::fromUtf8(NOTHING_TO_REPAIR_HEADLINE);
    // section() keeps what follows the first ": ", and later ones survive: "Plays: a: b" gives "a:
    // b". A line without that separator would give an empty text here.
    text.detail = report.check ? QStringLiteral("Its box structure already looks valid, and it plays: %1. No copy "
                                                "was saved.")
                                     .arg(report.check->line.section(QStringLiteral(": "), 1))
                               : QStringLiteral("Its box structure already looks valid. No copy was saved.");
    return text;
}

// Needs report.result. A lost index is tested before a search that ended early, so when both hold
// the card offers the rebuild and not ransomware mode.
ResultText not_repaired_text(const RunReport& report) {
    const video_repair::RepairResult& result = *report.result;
    ResultText text;
    if (result.not_a_video) {
        // A healthy picture: nothing is wrong with it.
        text.tone = Tone::neutral;
        text.headline = QString::fromUtf8(NOT_A_VIDEO_HEADLINE);
        text.detail = engine_reason(result);
        return text;
    }
    text.tone = Tone::failure;
    text.headline = QString::fromUtf8(FAILURE_HEADLINE);
    if (result.index_lost && report.reference) {
        text.headline = QString::fromUtf8(REBUILD_FAILED_HEADLINE);
        // Both values go into one arg() call, so a "%2" inside the file's name is not taken for a
        // placeholder. The text ends in a colon because the field for another recording follows
        // below it.
        text.detail = QStringLiteral("The rebuild from %1 did not succeed: %2\nAnother healthy recording from the "
                                     "same camera or app may work:")
                          .arg(QFileInfo(*report.reference).fileName(), engine_reason(result));
        text.offers.reference = true;
    } else if (result.index_lost) {
        text.detail = QString::fromUtf8(INDEX_LOST_DETAIL);
        text.offers.reference = true;
    } else if (report.reach_ended_early()) {
        text.detail = reach_hint();
        text.offers.ransomware = true;
    } else {
        text.detail = engine_reason(result);
    }
    return text;
}

}  // namespace

// The engine marks an intact file as repaired and adds a fixed note. A rebuilt index is ruled out
// first, as that file did need work.
bool RunReport::nothing_to_repair() const {
    if (!result || !result->repaired || result->index_rebuilt) return false;
    const auto& notes = result->notes;
    // The note must match in full; a note that merely contains the phrase does not count.
    return std::find(notes.begin(), notes.end(), std::string(video_repair::detail::CLEAN_NOTE)) != notes.end();
}

// Ransomware mode is excluded because it already searches the whole file, so offering it again
// would lead nowhere.
bool RunReport::reach_ended_early() const {
    return !ransomware && result && !result->repaired && result->leading_search_cut_short;
}

ResultText result_text(const RunReport& report) {
    ResultText text;
    switch (report.end) {
        case RunEnd::cancelled:
            text.tone = Tone::neutral;
            text.headline = QString::fromUtf8(CANCELLED_LINE);
            // A rebuild stopped or failed can be tried again as it was: the
            // healthy recording is still filled in.
            text.offers.reference = report.reference.has_value();
            return text;
        case RunEnd::failed:
            text.tone = Tone::failure;
            text.headline = QString::fromUtf8(report.reference ? REBUILD_FAILED_HEADLINE : FAILURE_HEADLINE);
            text.detail = report.error;
            text.offers.reference = report.reference.has_value();
            return text;
        case RunEnd::save_failed:
            text.tone = Tone::failure;
            text.headline = QString::fromUtf8(SAVE_FAILED_HEADLINE);
            text.detail = report.error;
            // The promise to keep the copy and the offer to save it elsewhere go together; without
            // a held copy only the error is shown.
            if (report.copy_held) {
                text.detail += QStringLiteral("\nThe repaired copy is kept until you save it elsewhere, start "
                                              "another repair or close the program.");
                text.offers.save_elsewhere = true;
            }
            return text;
        case RunEnd::finished: break;
    }
    if (!report.result) return text;
    if (!report.result->repaired) return not_repaired_text(report);
    // Tested before saved_at, because an intact file saved on request has saved_at as well and
    // would otherwise be announced as a repair.
    if (report.nothing_to_repair()) return intact_text(report);
    if (report.saved_at) return saved_copy_text(report);
    // A repaired copy that is not yet saved gets a default text with no headline.
    return text;
}

QString check_log_line(const RunReport& report) {
    if (!report.check) return {};
    QString line = report.check->line;
    // The check's line speaks of a repaired copy, but here the user has only the original file.
    // "Warning: the repaired copy could not be checked" becomes "Warning: the file could not be
    // checked". Two replacements are needed because the match is case-sensitive.
    if (report.nothing_to_repair() && !report.saved_at) {
        line.replace(QStringLiteral("The repaired copy "), QStringLiteral("The file "));
        line.replace(QStringLiteral("Warning: the repaired copy "), QStringLiteral("Warning: the file "));
    }
    return line;
}

// The empty strings become blank lines that set the closing line apart from the log above it.
QStringList closing_log_lines(const RunReport& report) {
    switch (report.end) {
        case RunEnd::cancelled: return {QString::fromUtf8(CANCELLED_LINE)};
        case RunEnd::failed:
        case RunEnd::save_failed: return {QStringLiteral("ERROR: ") + report.error};
        case RunEnd::finished: break;
    }
    if (!report.result) return {};
    const video_repair::RepairResult& result = *report.result;
    // Comes before the intact case, so an intact file that was saved after all is logged with its
    // path and not as unsaved.
    if (report.saved_at) {
        const char* what = report.nothing_to_repair() ? "Done. Copy saved to: " : "Done. Repaired copy saved to: ";
        return {QString(), QString::fromLatin1(what) + native(*report.saved_at)};
    }
    if (report.nothing_to_repair()) return {QString(), QStringLiteral("Nothing to repair -- no copy was saved.")};
    if (result.not_a_video) return {QString(), QStringLiteral("Nothing to repair -- this file is not a video.")};
    QStringList lines;
    // Both hints may appear, one after the other, whereas the card picks one. The index hint is
    // left out when a healthy recording was already given.
    if (report.reach_ended_early()) lines << reach_hint() + QStringLiteral(" Press \"Try ransomware mode\" to run it.");
    if (result.index_lost && !report.reference) lines << QString::fromUtf8(INDEX_LOST_LINE);
    return lines << QString() << QStringLiteral("Could not repair this file.");
}

QString queue_state_text(QueueState state) {
    switch (state) {
        case QueueState::waiting: return QStringLiteral("Waiting");
        case QueueState::repairing: return QStringLiteral("Repairing...");
        case QueueState::repaired: return QStringLiteral("Repaired");
        case QueueState::may_not_play: return QStringLiteral("May not play");
        case QueueState::not_checked: return QStringLiteral("Repaired, not checked");
        case QueueState::intact: return QStringLiteral("Nothing to repair");
        case QueueState::not_repaired: return QStringLiteral("Not repaired");
        case QueueState::error: return QStringLiteral("Error");
        case QueueState::cancelled: return QStringLiteral("Cancelled");
    }
    return {};
}

QueueLine queue_line(const RunReport& report) {
    switch (report.end) {
        case RunEnd::cancelled: return {QueueState::cancelled, QStringLiteral("Nothing was saved")};
        case RunEnd::failed:
        case RunEnd::save_failed: return {QueueState::error, report.error};
        case RunEnd::finished: break;
    }
    if (!report.result) return {QueueState::error, QStringLiteral("The repair ended without a result.")};
    const video_repair::RepairResult& result = *report.result;
    // A still image is tested before repaired, so that it counts as intact and not as a failure.
    if (result.not_a_video) return {QueueState::intact, QStringLiteral("Not a video -- a still image, left as it is")};
    if (!result.repaired) {
        return {QueueState::not_repaired,
                result.index_lost ? QString::fromUtf8(INDEX_LOST_IN_QUEUE) : engine_reason(result)};
    }
    if (report.nothing_to_repair()) {
        QString text = QStringLiteral("Already intact -- no copy saved");
        // The state stays intact even when the check doubts playback; only the text mentions it.
        if (report.check && !report.check->plays) text += QStringLiteral("; it may not play: %1").arg(report.check->problem);
        return {QueueState::intact, text};
    }
    // Only the file name is shown: a copy at "/videos/a.mp4" gives "Saved as a.mp4", followed by
    // the check's line if there is one.
    QString text = QStringLiteral("Saved as %1").arg(QFileInfo(report.saved_at.value_or(report.destination)).fileName());
    if (report.check) text += QStringLiteral(" -- ") + report.check->line;
    if (!report.check) return {QueueState::not_checked, text};
    return {report.check->plays ? QueueState::repaired : QueueState::may_not_play, text};
}

// The first three counts are shown even at zero, the other two only above it. With 3 repaired, 1
// not repaired, 1 error and 2 intact it reads "3 repaired, 1 could not be repaired, 1 error, 2
// already intact".
QString queue_summary(const QueueTally& tally) {
    QString text = QStringLiteral("%1 repaired, %2 could not be repaired, %3 %4")
                       .arg(tally.repaired)
                       .arg(tally.not_repaired)
                       .arg(tally.errors)
                       .arg(tally.errors == 1 ? QStringLiteral("error") : QStringLiteral("errors"));
    if (tally.intact > 0) text += QStringLiteral(", %1 already intact").arg(tally.intact);
    if (tally.cancelled > 0) text += QStringLiteral(", %1 cancelled").arg(tally.cancelled);
    return text;
}

// The first matching case sets tone and headline: cancelled, then failures, then doubtful
// playback, then nothing repaired, then success. Whatever a higher case hides from the headline is
// still counted in the detail.
ResultText queue_result_text(const QueueTally& tally, const QString& folder, bool any_saved) {
    ResultText text;
    text.detail = queue_summary(tally) + QLatin1Char('.');
    if (tally.repaired > 0) {
        // An empty folder stands for copies saved beside their files, so there is no single place
        // to name.
        text.detail += folder.isEmpty() ? QStringLiteral(" Each copy is beside its file.")
                                        : QStringLiteral(" The copies are in %1.").arg(native(folder));
    }
    if (tally.may_not_play > 0) text.detail += QStringLiteral(" The list says which copies may not play, and why.");
    text.offers.open_folder = any_saved;
    // Engine refusals and errors are added up for the headline: 1 and 1 out of 5 files gives "2 of
    // 5 files could not be repaired".
    const int failed = tally.not_repaired + tally.errors;
    if (tally.cancelled > 0) {
        text.tone = Tone::neutral;
        text.headline = QStringLiteral("Stopped -- the file in progress was not saved");
    } else if (failed > 0) {
        text.tone = Tone::failure;
        text.headline = QStringLiteral("%1 of %2 could not be repaired").arg(failed).arg(files(tally.files));
    } else if (tally.may_not_play > 0) {
        text.tone = Tone::doubt;
        // The wording takes may_not_play as a part of repaired, not as a count beside it: 1 and 4
        // give "1 of 4 copies may not play".
        text.headline = QStringLiteral("%1 of %2 copies may not play").arg(tally.may_not_play).arg(tally.repaired);
    } else if (tally.repaired == 0) {
        text.tone = Tone::neutral;
        text.headline = QStringLiteral("Nothing to repair -- every file is already intact");
    } else {
        // Without the check no copy is known to play.
        text.tone = tally.not_checked > 0 ? Tone::doubt : Tone::plays;
        // With 1 repaired and 2 intact this reads "1 file repaired, 2 already intact"; with 3
        // files and none intact, "All 3 files repaired".
        text.headline = tally.intact > 0 ? QStringLiteral("%1 repaired, %2 already intact")
                                               .arg(files(tally.repaired), QString::number(tally.intact))
                                         : QStringLiteral("All %1 repaired").arg(files(tally.files));
        if (tally.not_checked > 0) text.headline += QStringLiteral(" -- not checked for playback");
    }
    return text;
}

}  // namespace video_repair_ui
