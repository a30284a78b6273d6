#include "app/file_argument.h"

#include <QDir>
#include <QLineEdit>

#include "app/video_repair_ui.h"

namespace video_repair_app {

std::optional<QString> file_argument(const QStringList& arguments) {
    if (arguments.size() < 2 || arguments.at(1).isEmpty()) return std::nullopt;
    const QString absolute =
        QDir::cleanPath(QDir::current().absoluteFilePath(QDir::fromNativeSeparators(arguments.at(1))));
    return QDir::toNativeSeparators(absolute);
}

void open_file_argument(video_repair_ui::VideoRepairPanel& panel, const QStringList& arguments) {
    const std::optional<QString> path = file_argument(arguments);
    if (!path) return;
    panel.use_input(*path);
}

}  // namespace video_repair_app
