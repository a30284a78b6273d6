// Shared pieces of the desktop program's tests: small video fixtures, a
// catcher for modal boxes and file dialogs, the panel's log as lines, and
// presses of its buttons.
#pragma once

#include <algorithm>

#include <functional>

#include <QApplication>
#include <QByteArray>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

#ifdef VR_HAVE_FFMPEG
#include "check/playback_check.h"
#endif

namespace app_test {

inline QByteArray box(const char* type, const QByteArray& payload = {}) {
    const auto size = static_cast<quint32>(8 + payload.size());
    QByteArray bytes;
    bytes.append(static_cast<char>((size >> 24) & 0xff));
    bytes.append(static_cast<char>((size >> 16) & 0xff));
    bytes.append(static_cast<char>((size >> 8) & 0xff));
    bytes.append(static_cast<char>(size & 0xff));
    bytes.append(type, 4);
    bytes.append(payload);
    return bytes;
}

// ftyp (isom, minor version 0), an empty moov and an mdat: a file whose box
// structure is already valid, so its repaired copy is identical.
inline QByteArray clean_video(int media_bytes = 64) {
    return box("ftyp", QByteArray("isom\0\0\0\0", 8)) + box("moov") +
           box("mdat", QByteArray(media_bytes, '\x5a'));
}

// The clean file behind 16 bytes that form a box of an unknown type: a
// damaged leading region that the repair replaces by a placeholder.
inline QByteArray damaged_start_video() { return box("abcd", QByteArray(8, '\0')) + clean_video(); }

// No moov anywhere: cannot be repaired.
inline QByteArray no_index_video() {
    return box("ftyp", QByteArray("isom\0\0\0\0", 8)) + box("mdat", QByteArray(64, '\x11'));
}

// A clean file with `media_bytes` of (sparse) media: long enough that a
// repair of it is still running when a test acts on it.
inline QString write_large_clean_video(const QString& path, qint64 media_bytes) {
    QByteArray head = box("ftyp", QByteArray("isom\0\0\0\0", 8)) + box("moov");
    const auto mdat_size = static_cast<quint32>(8 + media_bytes);
    for (int shift = 24; shift >= 0; shift -= 8) head.append(static_cast<char>((mdat_size >> shift) & 0xff));
    head.append("mdat", 4);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(head) != head.size()) return {};
    // Real bytes, not a hole: the engine copies holes as holes at once, and
    // these files are here to make a repair take a while.
    const QByteArray media(4 * 1024 * 1024, '\x3C');
    for (qint64 left = media_bytes; left > 0; left -= media.size()) {
        const qint64 n = std::min<qint64>(left, media.size());
        if (file.write(media.constData(), n) != n) return {};
    }
    return path;
}

inline const QString CLEAN_NOTE = QStringLiteral(
    "No structural corruption found -- this file's box structure already looks valid.");

inline QString write_file(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return {};
    return path;
}

inline QByteArray read_file(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The playback check's line for the copy at `path`, as the library words it,
// for the log after a repair; none in a build without the check.
inline QStringList check_lines(const QString& path) {
#ifdef VR_HAVE_FFMPEG
    return {QString::fromStdString(
        video_repair::check::describe(video_repair::check::check_playback(QFile::encodeName(path).toStdString())))};
#else
    (void)path;
    return {};
#endif
}

// A real recording (a sample of the repository's own) whose first 24 bytes
// were overwritten: the repair replaces them by a placeholder and the copy
// plays.
inline QString write_damaged_recording(const QString& samples_folder, const QString& path) {
    QByteArray bytes = read_file(QDir(samples_folder).filePath(QStringLiteral("moov_at_end.mp4")));
    if (bytes.size() < 64) return {};
    bytes.replace(0, 24, QByteArray(24, '\x13'));
    return write_file(path, bytes);
}

// The same recording as it is: intact, nothing to repair.
inline QString write_intact_recording(const QString& samples_folder, const QString& path) {
    return write_file(path, read_file(QDir(samples_folder).filePath(QStringLiteral("moov_at_end.mp4"))));
}

// What the playback check says of the copy at `path`, as the library says
// it; `built` is false in a build without the check.
struct CheckSeen {
    bool built = false;
    bool plays = false;
    QString line;
    QString problem;
};

inline CheckSeen check_of(const QString& path) {
    CheckSeen seen;
#ifdef VR_HAVE_FFMPEG
    const auto verdict = video_repair::check::check_playback(QFile::encodeName(path).toStdString());
    seen.built = true;
    seen.plays = verdict.plays();
    seen.line = QString::fromStdString(video_repair::check::describe(verdict));
    seen.problem = QString::fromStdString(verdict.problem);
#else
    (void)path;
#endif
    return seen;
}

// The result card after a copy was saved at `saved_at`, as the check of it
// decides: its tone, headline and detail. `rebuilt` for a rebuilt index,
// whose detail names what was recovered (`recovered`) after the path.
struct CardSeen {
    QString tone;
    QString headline;
    QString detail;
};

inline CardSeen saved_card(const QString& saved_at, bool rebuilt = false, const QString& recovered = {}) {
    const CheckSeen check = check_of(saved_at);
    const QString saved = QStringLiteral("Saved as ") + saved_at + (recovered.isEmpty() ? QString() : QStringLiteral("\n") + recovered);
    const QString verb = rebuilt ? QStringLiteral("Index rebuilt") : QStringLiteral("Repaired");
    if (!check.built) {
        return {QStringLiteral("doubt"), verb + QStringLiteral(" -- not checked for playback"),
                saved + QStringLiteral("\nThis build cannot check that the copy plays -- open it in a player to see.")};
    }
    if (check.plays) return {QStringLiteral("plays"), verb + QStringLiteral(" -- the copy plays"), saved + QStringLiteral("\n") + check.line};
    return {QStringLiteral("doubt"), verb + QStringLiteral(", but the copy may not play"),
            QStringLiteral("The check found that ") + check.problem + QStringLiteral(".\n") + saved};
}

inline QStringList log_lines(const QTextEdit* log) {
    return log->toPlainText().split(QLatin1Char('\n'));
}

// The folders the panel staged repairs in, inside `temp_root`.
inline QStringList staging_folders(const QString& temp_root) {
    return QDir(temp_root).entryList({QStringLiteral("quorvel_video_repair_*")},
                                     QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
}

// Chooses `path` in Qt's own file dialog as a user types it into the name
// field and presses the dialog's button. (selectFile() leaves the field
// alone once it has the focus, which comes late on a busy machine.) A dialog
// still listing its folder can put its own choice in the field after ours
// and stay open on the press: the name is set and pressed again until the
// dialog closes, and after some seconds it is cancelled, so that the test's
// own check fails rather than the test waiting for ever.
inline void choose_in_dialog(QFileDialog* dialog, const QString& path) {
    const QPointer<QFileDialog> open(dialog);
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (attempt > 0) QTest::qWait(10);
        if (open.isNull() || !open->isVisible()) return;
        if (auto* name = open->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) name->setText(path);
        static_cast<QDialog*>(open.data())->accept();  // QFileDialog's own accept(), public through its base
    }
    if (!open.isNull() && open->isVisible()) open->reject();
}

// Hands the next modal dialog to `handle` once it is shown (the handler must
// close it), so that a test can press a button that opens a message box or
// a file dialog and still go on. Records whether any dialog was seen.
class ModalCatcher {
public:
    explicit ModalCatcher(std::function<void(QWidget*)> handle) : handle_(std::move(handle)) {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal == nullptr || !modal->isVisible()) return;
            timer_.stop();
            seen_ = true;
            handle_(modal);
        });
        timer_.start();
    }
    bool seen() const { return seen_; }

private:
    std::function<void(QWidget*)> handle_;
    QTimer timer_;
    bool seen_ = false;
};

}  // namespace app_test
