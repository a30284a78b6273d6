/*
 * Works out where a repaired copy goes and whether it can be saved there. The rules for repaired
 * and numbered names belong to the engine; the functions here convert the panel's text to its
 * paths and back, and build the output field's and the queue's names on top. save_problem goes
 * further and tries the disk itself, in the nearest folder that exists.
 */
#include "app/destination.h"

#include <filesystem>
#include <system_error>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "app/path_conversion.h"
#include "engine/copy_names.h"
#include "engine/platform/file_io.h"

namespace video_repair_ui {

QString repaired_name_for(const QString& input_path) {
    return to_qstring(video_repair::repaired_copy_path(to_fs_path(input_path)));
}

QString numbered_name_for(const QString& path, int number) {
    return to_qstring(video_repair::numbered_copy_path(to_fs_path(path), number));
}

QString absolute_normalised(const QString& path) {
    // Separators are unified first, as cleanPath works on forward slashes, and ".." is resolved
    // last, after joining: from "/home/v", "../a.mp4" becomes "/home/v/../a.mp4" and then
    // "/home/a.mp4".
    return QDir::cleanPath(QDir::current().absoluteFilePath(QDir::fromNativeSeparators(path)));
}

QString output_for_new_input(const QString& output, const QString& old_input, const QString& new_input) {
    const QString typed = output.trimmed();
    if (typed.isEmpty()) return repaired_name_for(new_input);
    if (old_input.isEmpty() || QFileInfo(typed).isDir()) return output;
    // Both folders are normalised, so that a relative and an absolute spelling of the same folder
    // match.
    const QString typed_folder = QFileInfo(absolute_normalised(typed)).absolutePath();
    const QString old_folder = QFileInfo(absolute_normalised(old_input)).absolutePath();
    if (typed_folder == old_folder) return repaired_name_for(new_input);
    const QString name = QFileInfo(repaired_name_for(new_input)).fileName();
    // path() keeps the folder as typed, relative or not. With "/out/x_repaired.mp4" in the field,
    // a change from "/a/x.mp4" to "/b/y.mp4" gives "/out/y_repaired.mp4".
    return QDir::toNativeSeparators(QDir(QFileInfo(typed).path()).filePath(name));
}

QString queue_copy_base(const QString& input, const QString& folder) {
    const QString target_folder = folder.isEmpty() ? QFileInfo(input).absolutePath() : folder;
    const QString name = QFileInfo(repaired_name_for(QFileInfo(input).fileName())).fileName();
    return QDir::cleanPath(QDir(target_folder).absoluteFilePath(name));
}

QString queue_copy_path(const QString& input, const QString& folder) {
    const QString base = queue_copy_base(input, folder);
    return numbered_name_for(base, free_copy_number(base));
}

int free_copy_number(const QString& base, int first) { return video_repair::free_copy_number(to_fs_path(base), first); }

bool name_too_long(const QString& path) {
    const QString name = QFileInfo(path).fileName();
#ifdef _WIN32
    return name.size() > MAX_FILE_NAME_LENGTH;
#else
    // The limit here counts encoded bytes, not characters: 200 letters of two bytes each make 400
    // and are too long.
    return QFile::encodeName(name).size() > MAX_FILE_NAME_LENGTH;
#endif
}

QString save_problem(const QString& target) {
    if (name_too_long(target)) {
        return QStringLiteral("The name %1 is too long for a file -- choose a shorter name for the repaired copy.")
            .arg(QFileInfo(target).fileName());
    }
    const QString folder = QFileInfo(target).absolutePath();
    QString existing = folder;
    // Climbs until something is there. A link to nothing stops the climb too, since no folder can
    // be created in its place; at the root the parent equals the path, which ends the loop.
    while (!QFileInfo::exists(existing) && !QFileInfo(existing).isSymLink()) {
        const QString above = QFileInfo(existing).absolutePath();
        if (above == existing) break;
        existing = above;
    }
    const QString shown = QDir::toNativeSeparators(folder);
    if (!QFileInfo(existing).isDir()) {
        return QStringLiteral("The copy cannot be saved in %1: %2 is a file, not a folder. Choose another place "
                              "for the repaired copy.")
            .arg(shown, QDir::toNativeSeparators(existing));
    }
    // The one sure test is to try: permissions, access lists, a read-only
    // disk and a full quota all show here. The probe has no name, or a
    // hidden one it takes away again.
    try {
        // The probe goes into the folder that exists, not the one wanted, so the test does not
        // have to create the missing folders.
        video_repair::platform::StagedOutputFile probe(to_fs_path(QDir(existing).filePath(QStringLiteral("probe"))));
    } catch (const video_repair::platform::PathError& error) {
        return QStringLiteral("The copy cannot be saved in %1: %2. Choose another place for the repaired copy.")
            .arg(shown, QString::fromStdString(error.reason()));
    } catch (const std::exception& error) {
        return QStringLiteral("The copy cannot be saved in %1: %2. Choose another place for the repaired copy.")
            .arg(shown, QString::fromUtf8(error.what()));
    }
    return {};
}

}  // namespace video_repair_ui
