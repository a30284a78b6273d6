/*
 * Turns the paths a user hands over into a list of files to repair, and says in words why one of
 * them cannot be used. expand_chosen takes the paths in order: a folder is listed, filtered by
 * is_video_name and sorted with natural_less, anything else goes through as it stands, and all end
 * as normalised absolute paths. It does not judge the files; input_problem does that for one path
 * at a time, by looking at the disk.
 */
#include "app/chosen_files.h"

#include <algorithm>

#include <QDir>
#include <QFileInfo>

#include "app/destination.h"

namespace video_repair_ui {
namespace {

// Written without the dot, since QFileInfo::suffix() gives none. VIDEO_FILE_FILTER in the header
// lists the same four, so a change here belongs there too.
constexpr const char* VIDEO_EXTENSIONS[] = {"mp4", "mov", "m4v", "3gp"};

// A run of digits without its leading zeros (one zero stays of "000").
QStringView without_leading_zeros(QStringView digits) {
    qsizetype first = 0;
    while (first + 1 < digits.size() && digits.at(first) == QLatin1Char('0')) ++first;
    return digits.mid(first);
}

// Before, in the order a file manager shows names: letter case aside, and
// digits as numbers, so that "clip2" comes before "clip10".
bool natural_less(const QString& a, const QString& b) {
    // Two indexes, because equal numbers can differ in length: after "01" and "1" one has moved by
    // two and the other by one.
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (a.at(i).isDigit() && b.at(j).isDigit()) {
            qsizetype end_a = i;
            qsizetype end_b = j;
            while (end_a < a.size() && a.at(end_a).isDigit()) ++end_a;
            while (end_b < b.size() && b.at(end_b).isDigit()) ++end_b;
            // Leading zeros aside, the longer run of digits is the larger number.
            const QStringView run_a = QStringView(a).mid(i, end_a - i);
            const QStringView run_b = QStringView(b).mid(j, end_b - j);
            const QStringView digits_a = without_leading_zeros(run_a);
            const QStringView digits_b = without_leading_zeros(run_b);
            // Comparing lengths first needs no conversion to an integer, so a long run cannot
            // overflow. For "clip2" and "clip10" the letters tie, then one digit against two puts
            // "clip2" first.
            if (digits_a.size() != digits_b.size()) return digits_a.size() < digits_b.size();
            if (const int order = digits_a.compare(digits_b); order != 0) return order < 0;
            i = end_a;
            j = end_b;
            continue;
        }
        const int order = QString::compare(a.at(i), b.at(j), Qt::CaseInsensitive);
        if (order != 0) return order < 0;
        ++i;
        ++j;
    }
    if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
    // Names that differ only in letter case or leading zeros get a fixed order this way; identical
    // names give false, as std::sort requires.
    return a < b;
}

QStringList videos_in(const QString& folder) {
    // Unreadable files are left out here, so a folder whose only videos cannot be read counts as
    // one without videos.
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Readable);
    names.erase(std::remove_if(names.begin(), names.end(), [](const QString& name) { return !is_video_name(name); }),
                names.end());
    std::sort(names.begin(), names.end(), natural_less);
    QStringList paths;
    for (const QString& name : names) paths << QDir(folder).filePath(name);
    return paths;
}

QString native(const QString& path) { return QDir::toNativeSeparators(path); }

}  // namespace

bool is_video_name(const QString& name) {
    const QString suffix = QFileInfo(name).suffix();
    return std::any_of(std::begin(VIDEO_EXTENSIONS), std::end(VIDEO_EXTENSIONS),
                       [&](const char* extension) { return suffix.compare(QLatin1StringView(extension), Qt::CaseInsensitive) == 0; });
}

ChosenFiles expand_chosen(const QStringList& paths) {
    ChosenFiles chosen;
    const auto take = [&](const QString& path) {
        const QString absolute = absolute_normalised(path);
        // The check is on the normalised text, so "v/../a.mp4" and "a.mp4" are one file, kept at
        // the place of the first.
        if (!chosen.files.contains(absolute)) chosen.files << absolute;
    };
    for (const QString& path : paths) {
        // An empty path would become the working folder itself once made absolute.
        if (path.isEmpty()) continue;
        // A missing file is no folder either, so it stays in the list, where input_problem can
        // explain it.
        if (!QFileInfo(path).isDir()) {
            take(path);
            continue;
        }
        const QStringList videos = videos_in(path);
        if (videos.isEmpty()) chosen.folders_without << absolute_normalised(path);
        for (const QString& video : videos) take(video);
    }
    return chosen;
}

InputProblem input_problem(const QString& path, bool added_earlier) {
    const QFileInfo info(path);
    const QString shown = native(absolute_normalised(path));
    // exists() follows a link, so a link whose target is gone fails it while isSymLink() holds;
    // that case goes on to its own message below.
    if (!info.exists() && !info.isSymLink()) {
        if (added_earlier) {
            return {QStringLiteral("File not found"),
                    QStringLiteral("%1 is no longer there -- it was moved or deleted after it was added to the "
                                   "list.")
                        .arg(shown)};
        }
        return {QStringLiteral("File not found"),
                QStringLiteral("There is no file at %1. Check the name and the folder, or choose the file with "
                               "Browse...")
                    .arg(shown)};
    }
    if (!info.exists()) {
        return {QStringLiteral("File not found"),
                QStringLiteral("%1 is a link to a file that is no longer there.").arg(shown)};
    }
    if (info.isDir()) {
        return {QStringLiteral("Missing info"),
                QStringLiteral("%1 is a folder -- select the video file itself to repair.").arg(shown)};
    }
    if (!info.isReadable()) {
        return {QStringLiteral("Cannot read the file"),
                QStringLiteral("You are not allowed to read %1. Copy it into one of your own folders, or ask the "
                               "file's owner for access, then try again.")
                    .arg(shown)};
    }
    // Only regular files are judged by size: a device or a pipe can report 0 bytes and still
    // deliver data.
    if (info.isFile() && info.size() == 0) {
        return {QStringLiteral("Empty file"),
                QStringLiteral("%1 is empty (0 bytes) -- there is no video in it to repair. If it came from a "
                               "camera or a memory card, copy it from there again.")
                    .arg(shown)};
    }
    return {};
}

}  // namespace video_repair_ui
