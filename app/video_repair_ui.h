// The repair panel, the tool's whole working surface, and the background
// workers behind it: one engine call per accepted press of Repair, then the
// release of the finished copy to its destination, both off the GUI thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QThread>
#include <QWidget>

#include "engine/video_repair.h"

class QCheckBox;
class QDragEnterEvent;
class QDropEvent;
class QLineEdit;
class QMimeData;
class QProgressBar;
class QPushButton;
class QTextEdit;

// The engine's result crosses from the worker thread to the GUI thread as a
// copy inside a queued signal.
Q_DECLARE_METATYPE(video_repair::RepairResult)

namespace video_repair_ui {

inline constexpr char FILE_FILTER[] = "Video files (*.mp4 *.mov *.m4v *.3gp);;All files (*.*)";
inline constexpr char CANCELLED_LINE[] = "Repair cancelled -- nothing was saved.";

// "_repaired" goes in front of the extension of the path's last component:
// from its last dot on, when something other than a dot comes before that
// dot; otherwise at the end. A dot in a folder name never counts.
QString repaired_name_for(const QString& input_path);

// Runs exactly one engine call on its own thread and reports the outcome
// through exactly one of finished_ok, failed and cancelled; progress may
// come before it. Touches no widget.
class VideoRepairWorker : public QThread {
    Q_OBJECT
public:
    VideoRepairWorker(QString input_path, QString output_path, bool ransomware_mode = false);
    // A worker is never destroyed while its thread runs.
    ~VideoRepairWorker() override;

    // Asks the engine to stop; safe from any thread. The engine notices
    // within about a second and leaves no output.
    void cancel();

    const QString input_path;
    const QString output_path;  // the staged path inside the press's temporary folder
    const bool ransomware_mode;

signals:
    void finished_ok(const video_repair::RepairResult& result);
    void failed(const QString& message);
    void cancelled();
    // Bytes done of the bytes the engine will touch; rises, ends at total.
    void progress(quint64 done, quint64 total);

protected:
    void run() override;

private:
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
    QLineEdit* out_path_input;
    QCheckBox* ransomware_checkbox;
    QPushButton* repair_btn;
    QProgressBar* progress_bar;   // engine progress, then the release copy's
    QPushButton* cancel_btn;      // offered while a repair or its release runs
    QPushButton* open_folder_btn; // offered after a successful repair
    QTextEdit* log;
    std::unique_ptr<VideoRepairWorker> worker;
    ResultReleaser* releaser;     // owned; lives in the release thread

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private slots:
    void _browse_input();
    void _browse_output();
    void _start_repair();
    void _cancel_repair();
    void _open_folder();
    void _on_done(const video_repair::RepairResult& result);
    void _on_failed(const QString& message);
    void _on_cancelled();
    void _on_released(const QString& written_path);
    void _on_release_failed(const QString& message);
    void _on_progress(quint64 done, quint64 total);

private:
    void _use_input(const QString& path);
    void _release_result();
    void _set_running(bool running);
    static void _offer(QPushButton* button, bool usable);
    void _show_phase(const QString& format);
    // One line, as a new paragraph at the end, shown as plain text.
    void _append_log(const QString& line);
    bool _names_the_input(const QString& in_path, const QString& out_path) const;
    static std::optional<QString> _dropped_file(const QMimeData* data);

    std::optional<QString> _real_out_path;
    std::optional<QString> _temp_out_path;
    std::optional<QString> _temp_folder;
    std::optional<QString> _saved_folder;
    bool _cancel_requested = false;
    QThread _release_thread;
};

}  // namespace video_repair_ui
