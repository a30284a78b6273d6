/*
 * Runs one engine call on a thread of its own and turns what it returns or throws into signals,
 * then hands a finished copy to its destination in the same style. A repair goes from run() into
 * the engine, through check_copy() when a copy was written, and ends in an outcome signal. Both
 * classes stop the same way: cancel() sets an atomic flag that the working thread reads through a
 * pointer. The worker's flag serves one run, while the releaser's must be cleared with arm()
 * before each new release.
 */
#include "app/repair_worker.h"

#include <exception>
#include <filesystem>
#include <future>
#include <utility>

#include "app/path_conversion.h"
#include "app/release_copy.h"
#include "check/check_loader.h"

namespace video_repair_ui {

bool playback_check_built() { return video_repair::check::check_built(); }

// ---- VideoRepairWorker ------------------------------------------------------

VideoRepairWorker::VideoRepairWorker(QString input_path_, QString staged_path_, bool ransomware_mode_,
                                     std::optional<QString> reference_)
    : input_path(std::move(input_path_)),
      staged_path(std::move(staged_path_)),
      ransomware_mode(ransomware_mode_),
      reference(std::move(reference_)) {
    // The signals leave from the worker's thread, and a queued connection can only carry argument
    // types that Qt's meta-type system knows.
    qRegisterMetaType<video_repair::RepairResult>();
    qRegisterMetaType<CopyCheck>();
}

// Blocks until run() has returned, because run() uses this object's members throughout. It does
// not ask the engine to stop, so call cancel() first for a quick end.
VideoRepairWorker::~VideoRepairWorker() { wait(); }

void VideoRepairWorker::cancel() { cancel_requested_.store(true); }

void VideoRepairWorker::run() {
    video_repair::RepairOptions options;
    options.mode = ransomware_mode ? video_repair::RepairMode::Ransomware : video_repair::RepairMode::Normal;
    options.control.progress = [this](std::uint64_t done, std::uint64_t total) {
        emit progress(quint64{done}, quint64{total});
    };
    // The engine gets the flag's address, not its value, so a cancel() made in the middle of the
    // run is seen.
    options.control.cancel = &cancel_requested_;
    if (reference) options.reference = to_fs_path(*reference);

    // The check's module loads beside the repair, as the command-line
    // program's does; a run that writes no copy leaves it unused.
    std::future<void> loading;
    // A future from std::async waits in its destructor, so run() does not return before the load
    // has ended, even when the repair failed early.
    if (playback_check_built()) loading = std::async(std::launch::async, video_repair::check::load_check_module);

    std::optional<video_repair::RepairResult> result;
    bool was_cancelled = false;
    QString message;
    try {
        // Each mode searches as far as its default reach; no log callback.
        result = video_repair::repair(to_fs_path(input_path), to_fs_path(staged_path), options);
    } catch (const video_repair::RepairCancelled&) {
        was_cancelled = true;
    } catch (const std::exception& error) {
        message = QString::fromUtf8(error.what());
    } catch (...) {
        message = QStringLiteral("The repair stopped with an unknown error.");
    }
    // The check comes before the outcome signal. A cancel() arriving during it no longer changes
    // the outcome, since only the engine's exception sets was_cancelled.
    if (result && result->repaired && playback_check_built()) check_copy();
    if (result) {
        emit finished_ok(*result);
    } else if (was_cancelled) {
        emit cancelled();
    } else {
        emit failed(message);
    }
}

// The staged copy is the file the user will get, byte for byte: checking it
// here keeps the check on this thread and before the release. The check
// only reads the copy.
void VideoRepairWorker::check_copy() {
    emit checking();
    const video_repair::check::CheckAnswer answer = video_repair::check::check_with_module(to_fs_path(staged_path));
    const QString line = QString::fromStdString(answer.line);
    CopyCheck check;
    // Empty JSON means the check gave no verdict. Its line then holds the reason, which goes into
    // both texts, and plays is left as CopyCheck starts it.
    if (answer.json.empty()) {
        check.line = QStringLiteral("Warning: the repaired copy could not be checked: %1").arg(line);
        check.problem = QStringLiteral("it could not be checked (%1)").arg(line);
    } else {
        check.plays = answer.plays;
        check.line = line;
        check.problem = QString::fromStdString(answer.problem);
    }
    emit copy_checked(check);
}

// ---- CopyReleaser -----------------------------------------------------------

void CopyReleaser::arm() { cancel_requested_.store(false); }

void CopyReleaser::cancel() { cancel_requested_.store(true); }

// The flag is not cleared here, so a cancel() that comes between arm() and the start of this slot
// still counts.
void CopyReleaser::release(const QString& staged_path, const QString& destination, int number, bool replace) {
    video_repair::RepairControl control;
    control.progress = [this](std::uint64_t done, std::uint64_t total) {
        emit progress(quint64{done}, quint64{total});
    };
    control.cancel = &cancel_requested_;
    try {
        const std::filesystem::path written =
            release_staged_file(to_fs_path(staged_path), to_fs_path(destination), control,
                                ReleaseMethod::rename_or_copy, replace ? AtTarget::replace : AtTarget::keep, number);
        // Reports the path that was really written, which may be a numbered name instead of the
        // requested destination.
        emit released(to_qstring(written));
    } catch (const video_repair::RepairCancelled&) {
        emit cancelled();
    } catch (const std::exception& error) {
        emit failed(QString::fromUtf8(error.what()));
    }
}

}  // namespace video_repair_ui
