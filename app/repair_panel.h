// The repair panel, the tool's whole working surface: the form (the damaged
// file, the destination, ransomware mode), the run in hand with its progress,
// the result of the last run and the log of every run. A run's engine call
// and the release of its copy happen off the GUI thread (repair_worker.h).
#pragma once

#include <memory>
#include <optional>

#include <QString>
#include <QStringList>
#include <QThread>
#include <QWidget>

#include "app/panel_prompts.h"
#include "app/repair_queue.h"
#include "app/repair_worker.h"
#include "app/run_report.h"

class QCheckBox;
class QDragEnterEvent;
class QDropEvent;
class QEvent;
class QLabel;
class QLineEdit;
class QMimeData;
class QProgressBar;
class QPushButton;
class QShowEvent;

namespace video_repair_ui {

class ElidedLabel;
class RepairLog;
class ResultCard;

class VideoRepairPanel : public QWidget {
    Q_OBJECT
public:
    explicit VideoRepairPanel(QWidget* parent = nullptr);
    // Stops a repair or release still running and waits for it, so that no
    // thread outlives its object and nothing is left half-written; a copy
    // kept for the user's next word goes.
    ~VideoRepairPanel() override;

    QLineEdit* in_path_input;
    QPushButton* browse_input_btn;
    QLineEdit* out_path_input;
    QPushButton* browse_output_btn;
    QCheckBox* ransomware_checkbox;
    QLabel* ransomware_label;  // the box's caption, wrapped; a click on it toggles the box
    // The files of a queue, one line each; shown only while the panel holds
    // several files.
    RepairQueueList* queue_list;
    QPushButton* repair_btn;
    // The whole job (analysis, copy, save): its phase in words above the bar,
    // where they read on the window's colour.
    ElidedLabel* progress_label;
    QProgressBar* progress_bar;
    QPushButton* cancel_btn;  // offered while a repair or its release runs
    ResultCard* result_card;
    RepairLog* log;
    PanelPrompts prompts = message_box_prompts();
    std::unique_ptr<VideoRepairWorker> worker;
    CopyReleaser* releaser;  // owned; lives in the release thread

    // Takes `path` as the input, as choosing it with Browse... does: the
    // output field follows it, and the last result goes.
    void use_input(const QString& path);
    // Takes the files chosen together (Browse..., a drop, the command
    // line), a folder as the videos inside it: one file as use_input()
    // does, several as a queue repaired one after another, each copy beside
    // its file or in the folder the output field names. Repeats count once.
    void use_inputs(const QStringList& paths);
    // The height the panel cannot do with less of at `width`: its wrapped
    // texts whole, the log and the list at their smallest. A window too
    // small for it scrolls the panel (see StandaloneMainWindow).
    int heightForWidth(int width) const override;

    // A repair, a rebuild or the save of a copy is running.
    bool busy() const { return _busy; }
    // The run in hand, or the last one.
    const RunReport& report() const { return _report; }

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
    void _save_anyway();
    void _save_elsewhere();
    void _browse_reference();
    void _browse_reference_folder();
    void _rebuild_from_reference();
    void _on_done(const video_repair::RepairResult& result);
    void _on_failed(const QString& message);
    void _on_cancelled();
    void _on_released(const QString& written_path);
    void _on_release_failed(const QString& message);
    void _on_repair_progress(quint64 done, quint64 total);
    void _on_save_progress(quint64 done, quint64 total);
    void _on_checking();
    void _on_copy_checked(const video_repair_ui::CopyCheck& check);
    void _on_input_edited();
    void _follow_input();
    void _refill_output();

private:
    // Where a run's copy goes: `base` (absolute) numbered with `number`
    // (1: `base` itself); the next free number is taken should another
    // program take the name meanwhile.
    struct Destination {
        QString base;
        int number = 1;
        bool replace = false;  // the user said a file there may be replaced
        QString path() const;
    };

    void _build_form();
    void _connect_form();
    bool _queue_mode() const;
    void _enter_queue(const QStringList& paths);
    void _leave_queue();
    void _start_queue();
    void _start_next_in_queue();
    void _finish_queue();
    // Stages and starts the engine on one file whose destination is settled.
    void _launch(const QString& in_path, const Destination& destination,
                 const std::optional<QString>& reference = std::nullopt);
    std::optional<Destination> _destination_for(const QString& in_path, const QString& out_path);
    bool _names_the_input(const QString& in_path, const QString& out_path) const;
    void _release();
    // The run has ended: its closing lines, then its result (or, in a queue,
    // its line and the next file).
    void _settle();
    void _show_failure_to_start(const QString& message);
    void _clear_result();
    void _withdraw_held_copy();
    void _remove_staging();
    void _set_running(bool running);
    void _show_phase(const QString& text, int value);
    void _show_finished(const QString& text, bool full);
    void _show_progress_words();
    bool _over_reference_row(const QPointF& position) const;
    QString _in_user_terms(QString message) const;
    void _warn(const QString& title, const QString& text);
    static QStringList _dropped_paths(const QMimeData* data);

    RunReport _report;
    bool _busy = false;
    bool _cancel_requested = false;
    // The run's private folder and the engine's copy in it; kept after the
    // run only while the copy waits for the user's word (copy_held).
    std::optional<QString> _temp_folder;
    QString _staged_path;
    Destination _destination;
    // The input the output field was last set for, and a path the save
    // dialog confirmed, so that a file at it may be replaced without asking
    // again.
    QString _followed_input;
    std::optional<QString> _confirmed_output;
    // The healthy recording the next press rebuilds from.
    std::optional<QString> _pending_reference;
    // The queue's run: the line being repaired, and the folder the copies
    // go into (empty: beside each file).
    bool _queue_running = false;
    std::optional<int> _queue_row;
    QString _queue_folder;
    // The copy saved last, for "Open folder" after a queue too.
    std::optional<QString> _last_saved_copy;
    quint64 _input_size = 0;
    quint64 _repair_total = 0;
    QObject* _watched_window = nullptr;
    QThread _release_thread;
};

}  // namespace video_repair_ui
