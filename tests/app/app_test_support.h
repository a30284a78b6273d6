// Shared pieces of the desktop program's tests: small video fixtures, a
// catcher for modal boxes and file dialogs, and the panel's log as lines.
#pragma once

#include <algorithm>

#include <functional>

#include <QApplication>
#include <QByteArray>
#include <QDialog>
#include <QDir>
#include <QFile>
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

// The result area's detail after a saved repair: where the copy is, then the
// check's line.
inline QString saved_detail(const QString& written_at) {
    const QStringList check = check_lines(written_at);
    return QStringLiteral("Saved as ") + written_at + (check.isEmpty() ? QString() : QStringLiteral("\n") + check.first());
}

inline QStringList log_lines(const QTextEdit* log) {
    return log->toPlainText().split(QLatin1Char('\n'));
}

// The folders the panel staged repairs in, inside `temp_root`.
inline QStringList staging_folders(const QString& temp_root) {
    return QDir(temp_root).entryList({QStringLiteral("quorvel_video_repair_*")},
                                     QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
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
