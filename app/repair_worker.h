// The work behind the panel, off the GUI thread: one engine call per run,
// with the playback check of the copy it wrote, and the release of a
// finished copy to the place the user chose. Neither touches a widget.
#pragma once

#include <atomic>
#include <optional>

#include <QObject>
#include <QString>
#include <QThread>

#include "app/run_report.h"
#include "engine/video_repair.h"

namespace video_repair_ui {

// Whether this build checks repaired copies (FFmpeg's libraries); the
// Windows build does not.
bool playback_check_built();

// Runs exactly one engine call on its own thread, then the playback check of
// the copy it wrote, and reports the outcome through exactly one of
// finished_ok, failed and cancelled; progress and the check's signals may
// come before it.
class VideoRepairWorker : public QThread {
    Q_OBJECT
public:
    // The engine writes its copy at `staged_path`, inside the run's private
    // temporary folder. With `reference`, a lost index is rebuilt from that
    // healthy recording.
    VideoRepairWorker(QString input_path, QString staged_path, bool ransomware_mode = false,
                      std::optional<QString> reference = std::nullopt);
    // A worker is never destroyed while its thread runs.
    ~VideoRepairWorker() override;

    // Asks the engine to stop; safe from any thread. The engine notices
    // within about a second and leaves no output.
    void cancel();

    const QString input_path;
    const QString staged_path;
    const bool ransomware_mode;
    const std::optional<QString> reference;

signals:
    void finished_ok(const video_repair::RepairResult& result);
    void failed(const QString& message);
    void cancelled();
    // Bytes done of the bytes the engine will touch; rises, ends at total.
    void progress(quint64 done, quint64 total);
    // After a repair that wrote a copy, and before finished_ok: the copy's
    // playback check begins, then its verdict. Builds without the check send
    // neither.
    void checking();
    void copy_checked(const video_repair_ui::CopyCheck& check);

protected:
    void run() override;

private:
    void check_copy();

    std::atomic<bool> cancel_requested_{false};
};

// Moves or copies a finished staged file to the user's destination on a
// thread of its own, so that a copy of many gigabytes leaves the window
// responsive. Lives in the panel's release thread.
class CopyReleaser : public QObject {
    Q_OBJECT
public:
    // Both safe from any thread. A release started after arm() honours any
    // cancel() that comes after it.
    void arm();
    void cancel();

public slots:
    // With `replace`, a file at `destination` is replaced (the user said so);
    // otherwise it stays, and the copy takes the first free numbered name of
    // `destination` from `number` on (1: `destination` itself).
    void release(const QString& staged_path, const QString& destination, int number, bool replace);

signals:
    void released(const QString& written_path);
    void failed(const QString& message);
    void cancelled();
    void progress(quint64 done, quint64 total);

private:
    std::atomic<bool> cancel_requested_{false};
};

}  // namespace video_repair_ui
