// The repair panel, the tool's whole working surface, and the background
// workers behind it: one engine call per accepted press of Repair, then the
// release of the finished copy to its destination, both off the GUI thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QThread>
#include <QWidget>

#include "engine/video_repair.h"

#include "app/repair_queue.h"

class QCheckBox;
class QDragEnterEvent;
class QDropEvent;
class QEvent;
class QFrame;
class QLabel;
class QLineEdit;
class QMimeData;
class QProgressBar;
class QPushButton;
class QShowEvent;
class QTextEdit;
class QUrl;

// The engine's result crosses from the worker thread to the GUI thread as a
// copy inside a queued signal.
Q_DECLARE_METATYPE(video_repair::RepairResult)

namespace video_repair_ui {

inline constexpr char FILE_FILTER[] = "Video files (*.mp4 *.mov *.m4v *.3gp);;All files (*.*)";
inline constexpr char CANCELLED_LINE[] = "Repair cancelled -- nothing was saved.";
inline constexpr char SUCCESS_HEADLINE[] = "Repaired -- the copy is ready";
inline constexpr char FAILURE_HEADLINE[] = "Could not repair this file";
// A repair ended because the file's index is lost: the log's line and the
// result's detail, which the rebuild offer follows.
inline constexpr char INDEX_LOST_LINE[] =
    "The file's index -- the table that tells a player where each frame starts -- is missing, but the "
    "frames may still be there. A healthy recording from the same camera or app (any clip made with the "
    "same settings) can rebuild it: pick one under the result and press \"Rebuild index\".";
inline constexpr char INDEX_LOST_DETAIL[] =
    "The file's index is missing. A healthy recording from the same camera or app can rebuild it -- "
    "pick one here:";
// Sets one run's lines in the log apart from the run before.
inline constexpr char RUN_SEPARATOR[] = "------------------------------";
// The longest file name the usual file systems take (ext4, NTFS, APFS):
// 255 bytes, or 255 UTF-16 units on Windows.
inline constexpr int MAX_FILE_NAME_LENGTH = 255;

// "name_repaired.ext" becomes "name_repaired (2).ext", "(3)" and so on: the
// number goes in front of the extension, as repaired_name_for() places
// "_repaired".
QString numbered_name_for(const QString& path, int number);

// What to do with a file already at the destination that the user did not
// confirm in the save dialog.
enum class ExistingFileChoice { replace, keep_both, cancel };

// The panel's modal questions, replaceable so that tests can answer them.
// The defaults show message boxes with the panel as parent.
struct PanelPrompts {
    // `existing` is the file at the destination, `alternative` the free
    // numbered name "Keep both" would use.
    std::function<ExistingFileChoice(QWidget* parent, const QString& existing, const QString& alternative)>
        existing_file;
    // The window is being closed while a repair runs: true stops it.
    std::function<bool(QWidget* parent)> stop_running_repair;
};
PanelPrompts message_box_prompts();

// "_repaired" goes in front of the extension of the path's last component:
// from its last dot on, when something other than a dot comes before that
// dot; otherwise at the end. A dot in a folder name never counts.
QString repaired_name_for(const QString& input_path);

// Whether this build checks repaired copies (FFmpeg's libraries); the
// Windows build does not.
bool playback_check_built();

// Runs exactly one engine call on its own thread, then the playback check of
// the copy it wrote, and reports the outcome through exactly one of
// finished_ok, failed and cancelled; progress and the check's signals may
// come before it. Touches no widget.
class VideoRepairWorker : public QThread {
    Q_OBJECT
public:
    // With `reference`, a lost index is rebuilt from that healthy recording.
    VideoRepairWorker(QString input_path, QString output_path, bool ransomware_mode = false,
                      std::optional<QString> reference = std::nullopt);
    // A worker is never destroyed while its thread runs.
    ~VideoRepairWorker() override;

    // Asks the engine to stop; safe from any thread. The engine notices
    // within about a second and leaves no output.
    void cancel();

    const QString input_path;
    const QString output_path;  // the staged path inside the press's temporary folder
    const bool ransomware_mode;
    const std::optional<QString> reference;

signals:
    void finished_ok(const video_repair::RepairResult& result);
    void failed(const QString& message);
    void cancelled();
    // Bytes done of the bytes the engine will touch; rises, ends at total.
    void progress(quint64 done, quint64 total);
    // After a repair that wrote a copy, and before finished_ok: the copy's
    // playback check begins, then its one line in the user's words. Builds
    // without the check send neither.
    void checking();
    void copy_checked(const QString& line);

protected:
    void run() override;

private:
    void _check_copy();

    std::atomic<bool> cancel_requested_{false};
};

// Moves or copies a finished staged file to the user's destination on a
// thread of its own, so that a copy of many gigabytes leaves the window
// responsive. Lives in the panel's release thread.
class ResultReleaser : public QObject {
    Q_OBJECT
public:
    // Both safe from any thread. A release started after arm() honours any
    // cancel() that comes after it.
    void arm();
    void cancel();

public slots:
    void release(const QString& staged_path, const QString& destination);

signals:
    void released(const QString& written_path);
    void failed(const QString& message);
    void cancelled();
    void progress(quint64 done, quint64 total);

private:
    std::atomic<bool> cancel_requested_{false};
};

class VideoRepairPanel : public QWidget {
    Q_OBJECT
public:
    explicit VideoRepairPanel(QWidget* parent = nullptr);
    // Stops a repair or release still running and waits for it, so that no
    // thread outlives its object and nothing is left half-written.
    ~VideoRepairPanel() override;

    QLineEdit* in_path_input;
    QPushButton* browse_input_btn;
    QLineEdit* out_path_input;
    QPushButton* browse_output_btn;
    QCheckBox* ransomware_checkbox;
    QLabel* ransomware_label;     // the box's caption, wrapped; a click on it toggles the box
    QPushButton* repair_btn;
    QProgressBar* progress_bar;   // the whole job: analysis, copy, save
    QPushButton* cancel_btn;      // offered while a repair or its release runs
    // The outcome of the last run: a coloured line, an icon, a headline, a
    // detail line, and the offers that fit it, in one row. Its property
    // "outcome" is "success", "failure" or empty.
    QFrame* result_area;
    QWidget* result_line;              // in the success or failure colour
    QLabel* result_icon;
    QLabel* result_headline;
    QLabel* result_detail;
    QPushButton* play_btn;             // after a success: the copy in the user's player
    QPushButton* open_folder_btn;      // after a success: the copy's folder
    QPushButton* ransomware_offer_btn; // the normal search's reach ended before any structure
    // The file's index is lost: a healthy recording from the same camera,
    // typed, browsed for or dropped onto this row, rebuilds it.
    QWidget* reference_row;
    QLineEdit* reference_path_input;
    QPushButton* browse_reference_btn;
    QPushButton* rebuild_btn;
    // The files of a queue, one line each; shown only while the panel holds
    // several files.
    RepairQueueList* queue_list;
    QTextEdit* log;
    PanelPrompts prompts = message_box_prompts();

    // Takes `path` as the input, as choosing it with Browse... does: the
    // output field follows unless the user has edited it.
    void use_input(const QString& path);
    // Takes the files chosen together (Browse..., a drop, the command
    // line): one file as use_input() does, several as a queue repaired one
    // after another, each copy beside its file or in the folder the output
    // field names. Repeats of a file count once.
    void use_inputs(const QStringList& paths);
    std::unique_ptr<VideoRepairWorker> worker;
    ResultReleaser* releaser;     // owned; lives in the release thread

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void showEvent(QShowEvent* event) override;
    // Asks before the window closes while a repair runs.
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void _browse_input();
    void _browse_output();
    void _start_repair();
    void _cancel_repair();
    void _open_folder();
    void _play_video();
    void _retry_in_ransomware_mode();
    void _browse_reference();
    void _rebuild_from_reference();
    void _on_done(const video_repair::RepairResult& result);
    void _on_failed(const QString& message);
    void _on_cancelled();
    void _on_released(const QString& written_path);
    void _on_release_failed(const QString& message);
    void _on_repair_progress(quint64 done, quint64 total);
    void _on_save_progress(quint64 done, quint64 total);
    void _on_checking();
    void _on_copy_checked(const QString& line);
    void _on_input_edited();

private:
    enum class Outcome { success, failure, neutral };

    void _follow_input();
    bool _queue_mode() const;
    void _enter_queue(const QStringList& paths);
    void _leave_queue();
    void _start_queue();
    void _start_next_in_queue();
    void _end_queue_item(QueueState state, const QString& result);
    void _finish_queue();
    void _show_queue_result();
    // Stages and starts the engine on one file whose destination is settled.
    void _launch(const QString& in_path, const QString& destination,
                 const std::optional<QString>& reference = std::nullopt);
    std::optional<QString> _destination_for(const QString& in_path, const QString& out_path);
    void _release_result();
    void _set_running(bool running);
    static void _offer(QPushButton* button, bool usable);
    void _show_phase(const QString& text, int value);
    void _show_finished(const QString& text, bool full);
    void _show_result(Outcome outcome, const QString& headline, const QString& detail);
    bool _search_reach_ended_early(const video_repair::RepairResult& result) const;
    void _offer_reference(bool usable);
    bool _over_reference_row(const QPointF& position) const;
    QString _recovered_text(const video_repair::RepairResult& result) const;
    void _open_url(const QUrl& url, const QString& what);
    QString _in_user_terms(QString message) const;
    // One line, as a new paragraph at the end, shown as plain text.
    void _append_log(const QString& line);
    void _show_log_end();
    bool _names_the_input(const QString& in_path, const QString& out_path) const;
    static QStringList _dropped_files(const QMimeData* data);

    std::optional<QString> _real_out_path;  // absolute
    std::optional<QString> _temp_out_path;
    std::optional<QString> _temp_folder;
    std::optional<QString> _saved_file;
    // The output field is refilled from each new input while it holds what
    // the panel last put there; a path picked in the save dialog was
    // confirmed there, so a file at it may be replaced without asking again.
    QString _followed_input;
    QString _followed_output;
    std::optional<QString> _confirmed_output;
    bool _ransomware_run = false;
    // The healthy recording the next press rebuilds from, and the one the
    // run in hand uses.
    std::optional<QString> _pending_reference;
    std::optional<QString> _reference_run;
    // What the run in hand recovered, for the result once the copy is saved.
    QString _recovered_line;
    // The playback check's line for the run in hand; empty without one.
    QString _check_line;
    // The queue's run: the line being repaired, and the folder the copies
    // go into (empty: beside each file).
    bool _queue_running = false;
    std::optional<int> _queue_row;
    QString _queue_folder;
    quint64 _input_size = 0;
    quint64 _repair_total = 0;
    bool _cancel_requested = false;
    QObject* _watched_window = nullptr;
    QThread _release_thread;
};

}  // namespace video_repair_ui
