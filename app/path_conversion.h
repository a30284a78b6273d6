// Paths between Qt's text and the engine's std::filesystem::path, without
// loss: POSIX file names are bytes in the locale's encoding (UTF-8 under
// Qt 6), Windows file names are UTF-16.
#pragma once

#include <filesystem>
#include <string>

#include <QByteArray>
#include <QFile>
#include <QString>

namespace video_repair_ui {

inline std::filesystem::path to_fs_path(const QString& path) {
#ifdef _WIN32
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

inline QString to_qstring(const std::filesystem::path& path) {
#ifdef _WIN32
    return QString::fromStdWString(path.native());
#else
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
#endif
}

}  // namespace video_repair_ui
