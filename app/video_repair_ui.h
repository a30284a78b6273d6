// The repair panel, the tool's whole working surface, and the background
// worker that runs one engine call per accepted press of Repair.
#pragma once

#include <memory>
#include <optional>

#include <QMetaType>
#include <QString>
#include <QThread>
#include <QWidget>

#include "engine/video_repair.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QTextEdit;

// The engine's result crosses from the worker thread to the GUI thread as a
// copy inside a queued signal.
Q_DECLARE_METATYPE(video_repair::RepairResult)

namespace video_repair_ui {

inline constexpr char FILE_FILTER[] = "Video files (*.mp4 *.mov *.m4v *.3gp);;All files (*.*)";

// "_repaired" goes in front of the extension of the path's last component:
// from its last dot on, when something other than a dot comes before that
// dot; otherwise at the end. A dot in a folder name never counts.
QString repaired_name_for(const QString& input_path);

// Runs exactly one engine call on its own thread and reports the outcome
// through exactly one of its signals. Touches no widget.
class VideoRepairWorker : public QThread {
    Q_OBJECT
public:
    VideoRepairWorker(QString input_path, QString output_path, bool ransomware_mode = false);
    // A worker is never destroyed while its thread runs.
    ~VideoRepairWorker() override;

    const QString input_path;
    const QString output_path;  // the staged path inside the press's temporary folder
    const bool ransomware_mode;

signals:
    void finished_ok(const video_repair::RepairResult& result);
    void failed(const QString& message);

protected:
    void run() override;
};

class VideoRepairPanel : public QWidget {
    Q_OBJECT
public:
    explicit VideoRepairPanel(QWidget* parent = nullptr);
    // Waits for a repair still running, so that no thread outlives its
    // object and the staged file is complete before the exit-time removal.
    ~VideoRepairPanel() override;

    QLineEdit* in_path_input;
    QLineEdit* out_path_input;
    QCheckBox* ransomware_checkbox;
    QPushButton* repair_btn;
    QTextEdit* log;
    std::unique_ptr<VideoRepairWorker> worker;

private slots:
    void _browse_input();
    void _browse_output();
    void _start_repair();
    void _on_done(const video_repair::RepairResult& result);
    void _on_failed(const QString& message);

private:
    void _release_result();
    // One line, as a new paragraph at the end, shown as plain text.
    void _append_log(const QString& line);
    bool _names_the_input(const QString& in_path, const QString& out_path) const;

    std::optional<QString> _real_out_path;
    std::optional<QString> _temp_out_path;
    std::optional<QString> _temp_folder;
};

}  // namespace video_repair_ui
