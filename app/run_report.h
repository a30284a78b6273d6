// One run of the panel (a repair, a rebuild, or one file of a queue) as one
// value, and every text the program shows about it: the result card's
// headline, tone and detail, the offers that fit, the log's closing lines
// and the queue's line. The text for a run is made here and nowhere else.
#pragma once

#include <optional>

#include <QMetaType>
#include <QString>
#include <QStringList>

#include "engine/video_repair.h"

// The engine's result and the check's verdict cross from the worker thread
// to the GUI thread as copies inside queued signals.
Q_DECLARE_METATYPE(video_repair::RepairResult)

namespace video_repair_ui {

inline constexpr char CANCELLED_LINE[] = "Repair cancelled -- nothing was saved.";
// Sets one run's lines in the log apart from the run before.
inline constexpr char RUN_SEPARATOR[] = "------------------------------";
// A repair ended because the file's index is lost: the log's line and the
// result's detail, which the rebuild offer follows.
inline constexpr char INDEX_LOST_LINE[] =
    "The file's index -- the table that tells a player where each frame starts -- is missing, but the "
    "frames may still be there. A healthy recording from the same camera or app (any clip made with the "
    "same settings) can rebuild it: pick one under the result and press \"Rebuild index\".";
inline constexpr char INDEX_LOST_DETAIL[] =
    "The file's index is missing. A healthy recording from the same camera or app (any clip made with the "
    "same settings) can rebuild it -- type, browse for or drop it here:";
inline constexpr char INDEX_LOST_IN_QUEUE[] =
    "The index is missing -- open this file on its own to rebuild it from a healthy recording.";

// The headlines, one per way a run can end.
inline constexpr char PLAYS_HEADLINE[] = "Repaired -- the copy plays";
inline constexpr char REBUILT_PLAYS_HEADLINE[] = "Index rebuilt -- the copy plays";
inline constexpr char MAY_NOT_PLAY_HEADLINE[] = "Repaired, but the copy may not play";
inline constexpr char REBUILT_MAY_NOT_PLAY_HEADLINE[] = "Index rebuilt, but the copy may not play";
inline constexpr char NOT_CHECKED_HEADLINE[] = "Repaired -- not checked for playback";
inline constexpr char REBUILT_NOT_CHECKED_HEADLINE[] = "Index rebuilt -- not checked for playback";
inline constexpr char NOTHING_TO_REPAIR_HEADLINE[] = "Nothing to repair -- the file is already intact";
inline constexpr char NOT_A_VIDEO_HEADLINE[] = "Nothing to repair -- this file is a still image, not a video";
inline constexpr char INTACT_MAY_NOT_PLAY_HEADLINE[] = "Nothing to repair -- but the file may not play";
inline constexpr char COPY_SAVED_HEADLINE[] = "Copy saved -- the file needed no repair";
inline constexpr char FAILURE_HEADLINE[] = "Could not repair this file";
inline constexpr char REBUILD_FAILED_HEADLINE[] = "Could not rebuild the index";
inline constexpr char SAVE_FAILED_HEADLINE[] = "Could not save the repaired copy";

// What the playback check found in a copy.
struct CopyCheck {
    bool plays = false;
    QString line;     // the check's sentence for the log, "The repaired copy plays: ..." or "Warning: ..."
    QString problem;  // why it may not play, as the end of a sentence; empty when it plays
};

// How a result is told at a glance: the colour of its line and its icon.
enum class Tone {
    plays,    // a copy was saved and the check says it plays
    doubt,    // a copy was saved, but it may not play or could not be checked
    neutral,  // nothing was wrong, or the user stopped the run
    failure,  // nothing could be repaired or saved
};

// How a run ended.
enum class RunEnd {
    finished,     // the engine answered (repaired or not) and its copy, if any, was dealt with
    failed,       // the engine or the file system raised an error
    cancelled,    // the user stopped it
    save_failed,  // repaired, but the copy could not be saved at its destination
};

// One run, filled in as it goes: what was asked at the press, then what
// came back.
struct RunReport {
    QString input;        // as entered
    QString destination;  // absolute: where the copy is to be saved
    bool ransomware = false;
    std::optional<QString> reference;  // the healthy recording of a rebuild

    RunEnd end = RunEnd::finished;
    std::optional<video_repair::RepairResult> result;
    std::optional<CopyCheck> check;   // after a copy was written; never in builds without the check
    QString error;                    // failed, save_failed: what happened, in the user's words
    std::optional<QString> saved_at;  // where the copy was saved, when it was
    // The staged copy is kept for the user's next word: "Save a copy anyway"
    // for an intact file, "Save elsewhere..." after a failed save.
    bool copy_held = false;

    // The engine found the file intact: its copy would be identical.
    bool nothing_to_repair() const;
    // The normal search ended at its reach without finding any structure,
    // in a file that goes on beyond it: ransomware mode may still find it.
    bool reach_ended_early() const;
};

// The buttons a result offers.
struct Offers {
    bool play = false;            // the saved copy in the user's player
    bool open_folder = false;     // the saved copy's folder
    bool ransomware = false;      // repair again in ransomware mode
    bool save_anyway = false;     // an intact file: save the identical copy after all
    bool save_elsewhere = false;  // the save failed: choose another place for the kept copy
    bool reference = false;       // the index is lost: rebuild it from a healthy recording

    friend bool operator==(const Offers&, const Offers&) = default;
};

// What the result card shows.
struct ResultText {
    Tone tone = Tone::neutral;
    QString headline;
    QString detail;  // plain text; lines break at '\n'
    Offers offers;
};

ResultText result_text(const RunReport& report);

// The check's line as the log shows it. An intact file's copy is kept back,
// so its line speaks of the file ("The file plays: ..."): the copy would be
// the same bytes.
QString check_log_line(const RunReport& report);

// The log's lines after the notes and the check's line: the closing line
// ("Done. Repaired copy saved to: ...", "Could not repair this file.", an
// "ERROR: " line) with the hints that come before it.
QStringList closing_log_lines(const RunReport& report);

// What the queue's line for one file says.
enum class QueueState {
    waiting,
    repairing,
    repaired,      // saved, and the check says it plays
    may_not_play,  // saved, but the check says it may not play
    not_checked,   // saved by a build without the check
    intact,        // nothing to repair: no copy saved
    not_repaired,
    error,
    cancelled,
};
QString queue_state_text(QueueState state);

struct QueueLine {
    QueueState state = QueueState::waiting;
    QString result;
};
QueueLine queue_line(const RunReport& report);

// How the files of a finished (or stopped) queue ended.
struct QueueTally {
    int files = 0;
    int repaired = 0;  // every file with a saved copy, may_not_play and not_checked included
    int may_not_play = 0;
    int not_checked = 0;
    int intact = 0;
    int not_repaired = 0;
    int errors = 0;
    int cancelled = 0;
};

// "2 repaired, 1 could not be repaired, 0 errors", as the command line says
// it, with the intact and the cancelled files behind when there are any.
QString queue_summary(const QueueTally& tally);

// The card after a queue; `folder` is where the copies went (empty: beside
// each file); `any_saved` whether there is a folder to open.
ResultText queue_result_text(const QueueTally& tally, const QString& folder, bool any_saved);

}  // namespace video_repair_ui

Q_DECLARE_METATYPE(video_repair_ui::CopyCheck)
