#include "app/temp_folders.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtGlobal>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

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

// Whether a process with this id is running, as far as this user can tell;
// in doubt, it is.
bool process_running(qint64 pid) {
#ifdef _WIN32
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool running = !GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
#else
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
#endif
}

// The owner's process id in a folder name "quorvel_video_repair_<pid>_XXXXXX";
// 0 for a name of another form.
qint64 owner_of(const QString& name) {
    const QString rest = name.mid(qsizetype(sizeof(TEMP_FOLDER_PREFIX)) - 1);
    const qsizetype end = rest.indexOf(QLatin1Char('_'));
    bool ok = false;
    const qint64 pid = end > 0 ? rest.left(end).toLongLong(&ok) : 0;
    return ok && pid > 0 ? pid : 0;
}

}  // namespace

void remove_stale_temp_folders() {
    const QString root = QDir::tempPath();
    if (root.isEmpty()) return;
    const qint64 self = QCoreApplication::applicationPid();
    const QFileInfoList folders =
        QDir(root).entryInfoList({QString::fromLatin1(TEMP_FOLDER_PREFIX) + QStringLiteral("*")},
                                 QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
    for (const QFileInfo& folder : folders) {
#ifndef _WIN32
        if (folder.ownerId() != ::getuid()) continue;  // another user's, in a shared folder
#endif
        const qint64 owner = owner_of(folder.fileName());
        if (owner == 0 || owner == self || process_running(owner)) continue;
        remove_native(to_fs_path(folder.absoluteFilePath()));
    }
}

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
    // The owner's process id in the name tells a later start-up whether the
    // folder is still in use (see remove_stale_temp_folders).
    QTemporaryDir folder(QDir(root).filePath(QString::fromLatin1(TEMP_FOLDER_PREFIX) +
                                             QString::number(QCoreApplication::applicationPid()) +
                                             QStringLiteral("_XXXXXX")));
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
