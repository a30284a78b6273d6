/*
 * Turns the program's start arguments into absolute, cleaned paths with native separators and
 * hands them to the panel, even when the list is empty.
 */
#include "app/file_argument.h"

#include <QDir>

#include "app/repair_panel.h"

namespace video_repair_app {

QStringList file_arguments(const QStringList& arguments) {
    QStringList paths;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        // An empty argument would otherwise resolve to the working folder.
        if (arguments.at(i).isEmpty()) continue;
        const QString absolute =
            QDir::cleanPath(QDir::current().absoluteFilePath(QDir::fromNativeSeparators(arguments.at(i))));
        paths.append(QDir::toNativeSeparators(absolute));
    }
    return paths;
}

void open_file_argument(video_repair_ui::VideoRepairPanel& panel, const QStringList& arguments) {
    panel.use_inputs(file_arguments(arguments));
}

}  // namespace video_repair_app
