#include "app/temp_folders.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <QDir>
#include <QTemporaryDir>
#include <QtGlobal>

#include "app/path_conversion.h"

namespace video_repair_ui {
namespace {

// Folders to remove at exit, kept as native paths so that the exit handler
// needs nothing of Qt, which may already be shutting down by then.
struct ExitRemovals {
    std::mutex mutex;
    std::vector<std::filesystem::path> folders;
};

ExitRemovals& exit_removals() {
    static ExitRemovals removals;
    return removals;
}

void remove_native(const std::filesystem::path& folder) noexcept {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// Registered after exit_removals() is constructed, so it runs before the
// list's destructor.
void remove_registered_folders() {
    ExitRemovals& removals = exit_removals();
    const std::lock_guard lock(removals.mutex);
    for (const auto& folder : removals.folders) remove_native(folder);
    removals.folders.clear();
}

}  // namespace

QString make_temp_folder() {
    const QString root = QDir::tempPath();
    if (root.isEmpty()) {
        // Qt answers nothing when the configured folder (TMPDIR) cannot be
        // resolved; without this the folder would land in the working folder.
        const QString configured = qEnvironmentVariable("TMPDIR");
        std::error_code error;
        (void)std::filesystem::canonical(to_fs_path(configured), error);
        throw TempFolderError(std::string("Could not create a temporary folder in ") + configured.toStdString() +
                              ": " + (error ? error.message() : std::string("the folder cannot be used")));
    }
    QTemporaryDir folder(QDir(root).filePath(QString::fromLatin1(TEMP_FOLDER_PREFIX) +
                                             QStringLiteral("XXXXXX")));
    if (!folder.isValid()) {
        throw TempFolderError(std::string("Could not create a temporary folder in ") +
                              QDir::toNativeSeparators(root).toStdString() + ": " +
                              folder.errorString().toStdString());
    }
    folder.setAutoRemove(false);
    return folder.path();
}

void remove_at_exit(const QString& folder) {
    ExitRemovals& removals = exit_removals();
    const std::lock_guard lock(removals.mutex);
    static const bool handler_registered = (std::atexit(remove_registered_folders) == 0);
    (void)handler_registered;
    removals.folders.push_back(to_fs_path(folder));
}

void remove_folder(const QString& folder) noexcept { remove_native(to_fs_path(folder)); }

}  // namespace video_repair_ui
