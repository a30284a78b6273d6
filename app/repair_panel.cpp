#include "app/repair_panel.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>

#include <QCheckBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QShowEvent>
#include <QUrl>
#include <QVBoxLayout>

#include "app/chosen_files.h"
#include "app/destination.h"
#include "engine/copy_names.h"
#include "engine/platform/file_io.h"
#include "app/open_externally.h"
#include "app/path_conversion.h"
#include "app/release_copy.h"
#include "app/repair_log.h"
#include "app/result_card.h"
#include "app/temp_folders.h"
#include "app/text_views.h"

namespace video_repair_ui {
namespace {

constexpr char EXPLANATION[] =
    "Fixes a video file that won't open because of a missing/corrupted header or a damaged index "
    "-- no reference file needed. An index that's completely gone is rebuilt from a healthy recording "
    "of the same camera/software.<br><b>Can't fix:</b> missing footage in the middle of the file.";

constexpr char RANSOMWARE_CAPTION[] =
    "Ransomware mode -- only the start of the file looks encrypted/corrupted, the rest should be "
    "intact";

constexpr char RANSOMWARE_TOOLTIP[] =
    "Many ransomware strains only encrypt the first chunk of a large file to save time. If a "
    "working index is found further in, this recovers everything after the damaged section -- "
    "content inside that section itself stays lost unless the file can be decrypted. Try regular "
    "Repair first; use this only if it reports no structure found at all.";

constexpr char INPUT_PLACEHOLDER[] = "Select the broken video file...";
constexpr char OUTPUT_PLACEHOLDER[] = "Save the repaired copy as...";
constexpr char QUEUE_OUTPUT_PLACEHOLDER[] = "Beside each file -- or type or choose a folder for all the copies";
constexpr char INVALID_OUTPUT[] =
    "Choose a different filename for the repaired copy -- this tool never overwrites the original.";

// The progress bar counts in thousandths, since byte counts outgrow an int.
constexpr int PROGRESS_STEPS = 1000;

int progress_steps(quint64 done, quint64 total) {
    if (total == 0 || done >= total) return PROGRESS_STEPS;
    return static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * PROGRESS_STEPS);
}

bool same_existing_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    return video_repair::platform::names_one_file(a, b);
}

QString native(const QString& path) { return QDir::toNativeSeparators(path); }

// The words the bar ends on, by how the run ended.
QString finished_words(const RunReport& report) {
    switch (report.end) {
        case RunEnd::cancelled: return QStringLiteral("Cancelled");
        case RunEnd::failed: return QStringLiteral("Finished -- not repaired");
        case RunEnd::save_failed: return QStringLiteral("Finished -- not saved");
        case RunEnd::finished: break;
    }
    if (report.saved_at) return QStringLiteral("Done");
    if (report.nothing_to_repair()) return QStringLiteral("Done -- nothing to repair");
    return QStringLiteral("Finished -- not repaired");
}

}  // namespace

// ---- The form ---------------------------------------------------------------

VideoRepairPanel::VideoRepairPanel(QWidget* parent) : QWidget(parent) {
    _build_form();
    _connect_form();
    releaser = new CopyReleaser;
    releaser->moveToThread(&_release_thread);
    connect(releaser, &CopyReleaser::released, this, &VideoRepairPanel::_on_released);
    connect(releaser, &CopyReleaser::failed, this, &VideoRepairPanel::_on_release_failed);
    connect(releaser, &CopyReleaser::cancelled, this, &VideoRepairPanel::_on_cancelled);
    connect(releaser, &CopyReleaser::progress, this, &VideoRepairPanel::_on_save_progress);
    _release_thread.setObjectName(QStringLiteral("video_repair_release"));
    _release_thread.start();
}

void VideoRepairPanel::_build_form() {
    auto* layout = new QVBoxLayout(this);

    auto* explanation = new QLabel(QString::fromUtf8(EXPLANATION), this);
    explanation->setTextFormat(Qt::RichText);
    explanation->setWordWrap(true);
    layout->addWidget(explanation);

    auto* input_row = new QHBoxLayout;
    in_path_input = new QLineEdit(this);
    in_path_input->setPlaceholderText(QString::fromUtf8(INPUT_PLACEHOLDER));
    browse_input_btn = new QPushButton(QStringLiteral("Browse..."), this);
    input_row->addWidget(in_path_input);
    input_row->addWidget(browse_input_btn);
    layout->addLayout(input_row);

    auto* output_row = new QHBoxLayout;
    out_path_input = new QLineEdit(this);
    out_path_input->setPlaceholderText(QString::fromUtf8(OUTPUT_PLACEHOLDER));
    browse_output_btn = new QPushButton(QStringLiteral("Browse..."), this);
    output_row->addWidget(out_path_input);
    output_row->addWidget(browse_output_btn);
    layout->addLayout(output_row);

    // A check box cannot wrap its own text, so its caption is a label beside
    // it; the window can then be narrower than the caption's one line.
    auto* ransomware_row = new QHBoxLayout;
    ransomware_checkbox = new QCheckBox(this);
    ransomware_checkbox->setAccessibleName(QString::fromUtf8(RANSOMWARE_CAPTION));
    ransomware_checkbox->setToolTip(QString::fromUtf8(RANSOMWARE_TOOLTIP));
    ransomware_label = new QLabel(QString::fromUtf8(RANSOMWARE_CAPTION), this);
    ransomware_label->setWordWrap(true);
    ransomware_label->setToolTip(QString::fromUtf8(RANSOMWARE_TOOLTIP));
    ransomware_label->setBuddy(ransomware_checkbox);
    ransomware_label->installEventFilter(this);
    ransomware_row->addWidget(ransomware_checkbox, 0, Qt::AlignTop);
    ransomware_row->addWidget(ransomware_label, 1);
    layout->addLayout(ransomware_row);

    queue_list = new RepairQueueList(this);
    queue_list->hide();
    layout->addWidget(queue_list);

    repair_btn = new QPushButton(QStringLiteral("Repair"), this);
    layout->addWidget(repair_btn);

    progress_label = new ElidedLabel(this);
    progress_label->hide();
    layout->addWidget(progress_label);
    auto* progress_row = new QHBoxLayout;
    progress_bar = new QProgressBar(this);
    progress_bar->setRange(0, PROGRESS_STEPS);
    progress_bar->setTextVisible(false);
    progress_bar->reset();
    cancel_btn = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_btn->setToolTip(QStringLiteral("Stop the repair (Esc)"));
    cancel_btn->setEnabled(false);
    cancel_btn->hide();
    progress_row->addWidget(progress_bar, 1);
    progress_row->addWidget(cancel_btn);
    layout->addLayout(progress_row);

    result_card = new ResultCard(this);
    layout->addWidget(result_card);

    log = new RepairLog(this);
    layout->addWidget(log, 1);

    // A file dropped anywhere on the panel, the fields and the log included,
    // is taken as the input: the children pass drops on to the panel.
    setAcceptDrops(true);
    for (QWidget* child : {static_cast<QWidget*>(in_path_input), static_cast<QWidget*>(out_path_input),
                           static_cast<QWidget*>(log), log->viewport(), static_cast<QWidget*>(result_card->detail),
                           result_card->detail->viewport()}) {
        child->setAcceptDrops(false);
    }
}

void VideoRepairPanel::_connect_form() {
    connect(browse_input_btn, &QPushButton::clicked, this, &VideoRepairPanel::_browse_input);
    connect(browse_output_btn, &QPushButton::clicked, this, &VideoRepairPanel::_browse_output);
    connect(repair_btn, &QPushButton::clicked, this, &VideoRepairPanel::_start_repair);
    connect(cancel_btn, &QPushButton::clicked, this, &VideoRepairPanel::_cancel_repair);
    connect(result_card->play_btn, &QPushButton::clicked, this, &VideoRepairPanel::_play_video);
    connect(result_card->open_folder_btn, &QPushButton::clicked, this, &VideoRepairPanel::_open_folder);
    connect(result_card->ransomware_offer_btn, &QPushButton::clicked, this,
            &VideoRepairPanel::_retry_in_ransomware_mode);
    connect(result_card->save_anyway_btn, &QPushButton::clicked, this, &VideoRepairPanel::_save_anyway);
    connect(result_card->save_elsewhere_btn, &QPushButton::clicked, this, &VideoRepairPanel::_save_elsewhere);
    connect(result_card->browse_reference_btn, &QPushButton::clicked, this, &VideoRepairPanel::_browse_reference);
    connect(result_card->browse_reference_folder_btn, &QPushButton::clicked, this,
            &VideoRepairPanel::_browse_reference_folder);
    connect(result_card->rebuild_btn, &QPushButton::clicked, this, &VideoRepairPanel::_rebuild_from_reference);
    connect(result_card->reference_path_input, &QLineEdit::returnPressed, this,
            &VideoRepairPanel::_rebuild_from_reference);
    // Enter in either field starts a repair; Esc anywhere in the window
    // cancels one.
    connect(in_path_input, &QLineEdit::returnPressed, this, &VideoRepairPanel::_start_repair);
    connect(out_path_input, &QLineEdit::returnPressed, this, &VideoRepairPanel::_start_repair);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &VideoRepairPanel::_cancel_repair);
    // A typed input takes effect once the user leaves the field; an output
    // emptied and left fills again from the input.
    connect(in_path_input, &QLineEdit::editingFinished, this, &VideoRepairPanel::_follow_input);
    connect(out_path_input, &QLineEdit::editingFinished, this, &VideoRepairPanel::_refill_output);
    // Typing another input means another job: the last result goes, and a
    // path typed while a queue is shown means that one file instead.
    connect(in_path_input, &QLineEdit::textEdited, this, &VideoRepairPanel::_on_input_edited);
    connect(progress_bar, &QProgressBar::valueChanged, this, &VideoRepairPanel::_show_progress_words);
}

VideoRepairPanel::~VideoRepairPanel() {
    // The fields outlive this destructor by a moment: QWidget's deletes them,
    // and a field that loses the focus then reports editingFinished to a
    // panel that is no longer one.
    for (QLineEdit* field : {in_path_input, out_path_input, result_card->reference_path_input}) {
        disconnect(field, nullptr, this, nullptr);
    }
    // Closing the window stops the work in hand; the engine and the release
    // both leave nothing half-written behind, and the staging folder goes
    // with the process's exit.
    if (worker) {
        worker->cancel();
        worker->wait();
    }
    releaser->cancel();
    _release_thread.quit();
    _release_thread.wait();
    delete releaser;
    if (_report.copy_held) _remove_staging();
}

int VideoRepairPanel::heightForWidth(int width) const { return layout()->totalMinimumHeightForWidth(width); }

void VideoRepairPanel::showEvent(QShowEvent* event) {
    // The panel is embedded in its window after it is built; the window is
    // known for certain only now.
    // A one-job tool opens ready to take the file: the cursor waits in the
    // input field.
    if (_watched_window == nullptr && !event->spontaneous()) in_path_input->setFocus(Qt::OtherFocusReason);
    QWidget* top = window();
    if (top != this && top != _watched_window) {
        if (_watched_window != nullptr) _watched_window->removeEventFilter(this);
        top->installEventFilter(this);
        _watched_window = top;
    }
    QWidget::showEvent(event);
}

bool VideoRepairPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ransomware_label && event->type() == QEvent::MouseButtonRelease &&
        ransomware_checkbox->isEnabled()) {
        ransomware_checkbox->toggle();
        ransomware_checkbox->setFocus(Qt::MouseFocusReason);
        return true;
    }
    if (watched == _watched_window && event->type() == QEvent::Close && _busy) {
        if (!prompts.stop_running_repair(this)) {
            event->ignore();
            return true;
        }
        _cancel_repair();
    }
    return QWidget::eventFilter(watched, event);
}

void VideoRepairPanel::_warn(const QString& title, const QString& text) { QMessageBox::warning(this, title, text); }

// ---- Choosing the files -----------------------------------------------------

void VideoRepairPanel::_browse_input() {
    use_inputs(choose_video_files(this, QStringLiteral("Select broken video files"),
                                  start_folder({in_path_input->text(), out_path_input->text()})));
}

void VideoRepairPanel::use_input(const QString& path) {
    _leave_queue();
    in_path_input->setText(path);
    _follow_input();
}

void VideoRepairPanel::use_inputs(const QStringList& paths) {
    const ChosenFiles chosen = expand_chosen(paths);
    if (chosen.files.isEmpty()) {
        if (!chosen.folders_without.isEmpty()) {
            QMessageBox::information(
                this, QStringLiteral("No videos in the folder"),
                QStringLiteral("%1 holds no video files (MP4, MOV, M4V or 3GP) -- choose or drop the videos "
                               "themselves, or the folder that holds them. Folders inside it are not searched.")
                    .arg(native(chosen.folders_without.first())));
        }
        return;
    }
    if (chosen.files.size() == 1) {
        use_input(native(chosen.files.first()));
    } else {
        _enter_queue(chosen.files);
    }
}

// A newly chosen input is a new job: the output field follows it (see
// output_for_new_input) and the last result, with its offers, goes.
void VideoRepairPanel::_follow_input() {
    if (_queue_mode()) return;
    const QString input = in_path_input->text().trimmed();
    if (input.isEmpty() || input == _followed_input) return;
    const QString output = output_for_new_input(out_path_input->text(), _followed_input, input);
    _followed_input = input;
    if (output != out_path_input->text()) {
        out_path_input->setText(output);
        _confirmed_output.reset();
    }
    if (!_busy) _clear_result();
}

void VideoRepairPanel::_refill_output() {
    if (_queue_mode() || !out_path_input->text().trimmed().isEmpty()) return;
    const QString input = in_path_input->text().trimmed();
    if (!input.isEmpty()) out_path_input->setText(repaired_name_for(input));
}

void VideoRepairPanel::_on_input_edited() {
    if (!_busy) _clear_result();
    if (!_queue_mode()) return;
    _leave_queue();
}

// The local files and folders of a drop; nothing when anything else (a web
// address) is among them, so that a drop is taken whole or not at all.
QStringList VideoRepairPanel::_dropped_paths(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls()) return {};
    QStringList paths;
    for (const QUrl& url : data->urls()) {
        const QString path = url.isLocalFile() ? url.toLocalFile() : QString();
        if (path.isEmpty()) return {};
        paths.append(path);
    }
    return paths;
}

void VideoRepairPanel::dragEnterEvent(QDragEnterEvent* event) {
    // While a repair runs the form shows the settings in use: no new input.
    if (!_busy && !_dropped_paths(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void VideoRepairPanel::dropEvent(QDropEvent* event) {
    const QStringList paths = _dropped_paths(event->mimeData());
    if (paths.isEmpty() || _busy) {
        event->ignore();
        return;
    }
    // One file dropped onto the rebuild offer is the healthy recording; a
    // folder there holds the user's recordings, the one that fits is chosen.
    if (paths.size() == 1 && _over_reference_row(event->position())) {
        result_card->reference_path_input->setText(paths.first());
    } else {
        use_inputs(paths);
    }
    event->acceptProposedAction();
}

bool VideoRepairPanel::_over_reference_row(const QPointF& position) const {
    if (!result_card->offers_reference()) return false;
    const QWidget* row = result_card->reference_row;
    return row->rect().contains(row->mapFrom(this, position.toPoint()));
}

void VideoRepairPanel::_browse_output() {
    if (_queue_mode()) {
        const QString folder = choose_folder(this, QStringLiteral("Save the repaired copies in"),
                                             start_folder({out_path_input->text(), queue_list->file(0)}));
        if (!folder.isEmpty()) out_path_input->setText(folder);
        return;
    }
    // The dialog suggests the name in the field, in its folder.
    const QString start = out_path_input->text().trimmed().isEmpty() ? start_folder({in_path_input->text()})
                                                                     : out_path_input->text();
    const QString path = choose_save_path(this, QStringLiteral("Save repaired video as"), start);
    if (path.isEmpty()) return;
    out_path_input->setText(path);
    // The save dialog has asked about a file already there.
    _confirmed_output = absolute_normalised(path);
}

void VideoRepairPanel::_browse_reference() {
    const QString path =
        choose_video_file(this, QStringLiteral("Select a healthy recording from the same camera"),
                          start_folder({result_card->reference_path_input->text(), in_path_input->text()}));
    if (!path.isEmpty()) result_card->reference_path_input->setText(path);
}

void VideoRepairPanel::_browse_reference_folder() {
    const QString folder =
        choose_folder(this, QStringLiteral("Select a folder of recordings from the same camera"),
                      start_folder({result_card->reference_path_input->text(), in_path_input->text()}));
    if (!folder.isEmpty()) result_card->reference_path_input->setText(folder);
}

// ---- The queue's list -------------------------------------------------------

bool VideoRepairPanel::_queue_mode() const { return queue_list->topLevelItemCount() > 0; }

// The input field stands for the list below it; the output field now names
// the folder for every copy, or nothing for "beside each file".
void VideoRepairPanel::_enter_queue(const QStringList& paths) {
    _clear_result();
    queue_list->set_files(paths);
    queue_list->show();
    in_path_input->clear();
    in_path_input->setPlaceholderText(
        QStringLiteral("%1 files, listed below -- or type one file's path here").arg(paths.size()));
    _followed_input.clear();
    if (!QFileInfo(out_path_input->text().trimmed()).isDir()) out_path_input->clear();
    out_path_input->setPlaceholderText(QString::fromUtf8(QUEUE_OUTPUT_PLACEHOLDER));
}

void VideoRepairPanel::_leave_queue() {
    if (!_queue_mode()) return;
    queue_list->clear();
    queue_list->hide();
    in_path_input->setPlaceholderText(QString::fromUtf8(INPUT_PLACEHOLDER));
    out_path_input->setPlaceholderText(QString::fromUtf8(OUTPUT_PLACEHOLDER));
}

// ---- Starting a run ---------------------------------------------------------

QString VideoRepairPanel::Destination::path() const { return numbered_name_for(base, number); }

bool VideoRepairPanel::_names_the_input(const QString& in_path, const QString& out_path) const {
    if (absolute_normalised(in_path) == absolute_normalised(out_path)) return true;
    // Another spelling of the same existing file (a link, letter case on a
    // file system that ignores it, a short name) would let the copy at the
    // end of the repair overwrite the original.
    return same_existing_file(to_fs_path(in_path), to_fs_path(out_path));
}

// Where the copy is to be saved, or nothing when the user turned the press
// down. A folder means the repaired name inside it; a file already there is
// replaced only with the user's consent.
std::optional<VideoRepairPanel::Destination> VideoRepairPanel::_destination_for(const QString& in_path,
                                                                                const QString& out_path) {
    QString target = absolute_normalised(out_path);
    if (QFileInfo(target).isDir()) {
        target = QDir(target).filePath(QFileInfo(repaired_name_for(in_path)).fileName());
    }
    if (name_too_long(target) || !video_repair::copy_path_taken(to_fs_path(target))) return Destination{target, 1, false};
    if (_confirmed_output == target) return Destination{target, 1, true};
    const int free_number = free_copy_number(target);
    switch (prompts.existing_file(this, target, numbered_name_for(target, free_number))) {
        case ExistingFileChoice::replace: return Destination{target, 1, true};
        case ExistingFileChoice::keep_both: return Destination{target, free_number, false};
        case ExistingFileChoice::cancel: break;
    }
    return std::nullopt;
}

void VideoRepairPanel::_start_repair() {
    if (_busy) return;  // Enter in a field while a repair runs
    // Only the press of Rebuild index that set it uses it.
    const std::optional<QString> reference = std::exchange(_pending_reference, std::nullopt);
    if (_queue_mode()) {
        _start_queue();
        return;
    }
    // Slots must not let an exception reach the event loop: a failure here
    // is shown like any other, and Repair stays usable.
    try {
        _follow_input();
        const QString in_path = in_path_input->text().trimmed();
        const QString out_path = out_path_input->text().trimmed();
        if (in_path.isEmpty()) {
            _warn(QStringLiteral("Missing info"), QStringLiteral("Select a valid video file to repair."));
            return;
        }
        if (const InputProblem problem = input_problem(in_path); !problem.text.isEmpty()) {
            _warn(problem.title, problem.text);
            return;
        }
        if (out_path.isEmpty()) {
            _warn(QStringLiteral("Missing info"), QStringLiteral("Choose where to save the repaired copy."));
            return;
        }
        if (_names_the_input(in_path, out_path)) {
            _warn(QStringLiteral("Invalid output"), QString::fromUtf8(INVALID_OUTPUT));
            return;
        }
        const std::optional<Destination> destination = _destination_for(in_path, out_path);
        if (!destination) return;
        // So would a destination that names a folder (a link to one, a
        // folder in the way) holding the input under the copy's name, since
        // the release then puts the copy into that folder.
        const std::filesystem::path target = to_fs_path(destination->path());
        if (_names_the_input(in_path, destination->path()) ||
            same_existing_file(to_fs_path(in_path), release_target(target.filename(), target))) {
            _warn(QStringLiteral("Invalid output"), QString::fromUtf8(INVALID_OUTPUT));
            return;
        }
        // Found now, not after a repair of many gigabytes.
        if (const QString problem = save_problem(destination->path()); !problem.isEmpty()) {
            _warn(QStringLiteral("Cannot save there"), problem);
            return;
        }
        _launch(in_path, *destination, reference);
    } catch (const std::exception& error) {
        _show_failure_to_start(QString::fromUtf8(error.what()));
    }
}

void VideoRepairPanel::_show_failure_to_start(const QString& message) {
    _set_running(false);
    _show_finished(QStringLiteral("Not started"), false);
    RunReport failed;
    failed.end = RunEnd::failed;
    failed.error = message;
    for (const QString& line : closing_log_lines(failed)) log->append_line(line);
    result_card->show_text(result_text(failed));
}

void VideoRepairPanel::_launch(const QString& in_path, const Destination& destination,
                               const std::optional<QString>& reference) {
    _withdraw_held_copy();
    const QString folder = make_temp_folder();
    remove_at_exit(folder);
    _temp_folder = folder;
    _staged_path = folder + QLatin1Char('/') + QFileInfo(destination.path()).fileName();
    _destination = destination;

    _report = RunReport{};
    if (!_queue_running) _last_saved_copy.reset();
    _report.input = in_path;
    _report.destination = destination.path();
    _report.ransomware = ransomware_checkbox->isChecked();
    _report.reference = reference;
    _cancel_requested = false;
    _input_size = static_cast<quint64>(QFileInfo(in_path).size());
    _repair_total = 0;
    _set_running(true);
    _show_phase(reference ? QStringLiteral("Rebuilding the index...") : QStringLiteral("Checking the file..."), 0);
    log->begin_run();
    if (reference) {
        log->append_line(QStringLiteral("Rebuilding the index of %1 from %2 ...").arg(in_path, *reference));
    } else {
        log->append_line(QStringLiteral("Repairing %1%2 ...")
                             .arg(in_path, _report.ransomware ? QStringLiteral(" (ransomware mode)") : QString()));
    }

    // The previous worker has delivered its result but its thread may
    // still be returning from run(); it must end before it is destroyed.
    if (worker) worker->wait();
    worker = std::make_unique<VideoRepairWorker>(in_path, _staged_path, _report.ransomware, reference);
    connect(worker.get(), &VideoRepairWorker::finished_ok, this, &VideoRepairPanel::_on_done);
    connect(worker.get(), &VideoRepairWorker::failed, this, &VideoRepairPanel::_on_failed);
    connect(worker.get(), &VideoRepairWorker::cancelled, this, &VideoRepairPanel::_on_cancelled);
    connect(worker.get(), &VideoRepairWorker::progress, this, &VideoRepairPanel::_on_repair_progress);
    connect(worker.get(), &VideoRepairWorker::checking, this, &VideoRepairPanel::_on_checking);
    connect(worker.get(), &VideoRepairWorker::copy_checked, this, &VideoRepairPanel::_on_copy_checked);
    worker->start();
}

void VideoRepairPanel::_cancel_repair() {
    if (!_busy || _cancel_requested) return;  // nothing runs, or asked already
    _cancel_requested = true;
    cancel_btn->setText(QStringLiteral("Cancelling..."));
    if (worker) worker->cancel();
    releaser->cancel();
}

void VideoRepairPanel::_retry_in_ransomware_mode() {
    ransomware_checkbox->setChecked(true);
    _start_repair();
}

// The same two paths as the failed repair, which the fields still hold, and
// the healthy recording: a rebuild runs as a repair does.
void VideoRepairPanel::_rebuild_from_reference() {
    if (_busy || !result_card->offers_reference()) return;
    const QString reference = result_card->reference_path_input->text().trimmed();
    QString problem;
    if (reference.isEmpty() || !QFileInfo::exists(reference)) {
        problem = QStringLiteral("Select a healthy recording from the same camera or app to rebuild the index from.");
    } else if (_names_the_input(in_path_input->text().trimmed(), reference)) {
        problem = QStringLiteral("The healthy recording must be another file than the damaged one.");
    }
    if (!problem.isEmpty()) {
        _warn(QStringLiteral("Missing info"), problem);
        return;
    }
    _pending_reference = absolute_normalised(reference);
    _start_repair();
}

// ---- The run's end ----------------------------------------------------------

void VideoRepairPanel::_on_done(const video_repair::RepairResult& result) {
    // The engine finished just before it saw the cancel; the user asked for
    // nothing to be saved.
    if (_cancel_requested) {
        _on_cancelled();
        return;
    }
    _report.result = result;
    for (const std::string& note : result.notes) log->append_line(QStringLiteral("- ") + QString::fromStdString(note));
    if (_report.check) log->append_line(check_log_line(_report));
    if (result.repaired && !_report.nothing_to_repair()) {
        _release();
        return;
    }
    // An intact file's copy would be identical: it is saved only if the
    // user asks for it.
    _report.copy_held = result.repaired && !_queue_running;
    _settle();
}

void VideoRepairPanel::_on_failed(const QString& message) {
    _report.end = RunEnd::failed;
    _report.error = _in_user_terms(message);
    _settle();
}

void VideoRepairPanel::_on_cancelled() {
    _report.end = RunEnd::cancelled;
    _report.copy_held = false;
    _settle();
}

void VideoRepairPanel::_on_released(const QString& written_path) {
    _report.end = RunEnd::finished;
    _report.error.clear();
    _report.copy_held = false;
    _report.saved_at = QFileInfo(written_path).absoluteFilePath();
    _last_saved_copy = _report.saved_at;
    _settle();
}

void VideoRepairPanel::_on_release_failed(const QString& message) {
    _report.end = RunEnd::save_failed;
    _report.error = _in_user_terms(message);
    // The repair's work is not thrown away: the copy waits for another
    // place, but only the latest one, and never in a queue.
    _report.copy_held = !_queue_running;
    _settle();
}

void VideoRepairPanel::_settle() {
    for (const QString& line : closing_log_lines(_report)) log->append_line(line);
    if (!_report.copy_held) _remove_staging();
    if (_queue_running) {
        const QueueLine line = queue_line(_report);
        queue_list->set_state(*_queue_row, line.state, line.result);
            if (_report.end == RunEnd::cancelled) {
            queue_list->cancel_waiting();
            _finish_queue();
        } else {
            _start_next_in_queue();
        }
        return;
    }
    _set_running(false);
    _show_finished(finished_words(_report), _report.end != RunEnd::cancelled);
    result_card->show_text(result_text(_report));
}

// The staged copy's private folder means nothing to the user: a message
// that names it names the destination instead.
QString VideoRepairPanel::_in_user_terms(QString message) const {
    if (!_staged_path.isEmpty()) {
        message.replace(_staged_path, _report.destination);
        message.replace(native(_staged_path), native(_report.destination));
    }
    if (_temp_folder) {
        const QString destination_folder = QFileInfo(_report.destination).absolutePath();
        message.replace(*_temp_folder, destination_folder);
        message.replace(native(*_temp_folder), native(destination_folder));
    }
    return message;
}

void VideoRepairPanel::_remove_staging() {
    if (_temp_folder) remove_folder(*_temp_folder);
    _temp_folder.reset();
}

void VideoRepairPanel::_withdraw_held_copy() {
    if (!_report.copy_held) return;
    _report.copy_held = false;
    _remove_staging();
}

void VideoRepairPanel::_clear_result() {
    result_card->clear();
    _withdraw_held_copy();
}

// ---- Saving the copy --------------------------------------------------------

void VideoRepairPanel::_release() {
    // Repair stays disabled until the release has ended, so at most one
    // press is in flight and the log's lines keep their order.
    _show_phase(QStringLiteral("Saving to %1...").arg(native(QFileInfo(_destination.base).absolutePath())),
                progress_bar->value());
    releaser->arm();
    QMetaObject::invokeMethod(
        releaser,
        [target = releaser, staged = _staged_path, destination = _destination] {
            target->release(staged, destination.base, destination.number, destination.replace);
        },
        Qt::QueuedConnection);
}

void VideoRepairPanel::_save_anyway() {
    if (_busy || !_report.copy_held) return;
    _cancel_requested = false;
    _set_running(true);
    _release();
}

void VideoRepairPanel::_save_elsewhere() {
    if (_busy || !_report.copy_held) return;
    const QString start = QDir(start_folder({_report.input})).filePath(QFileInfo(_report.destination).fileName());
    const QString chosen = choose_save_path(this, QStringLiteral("Save the repaired copy as"), start);
    if (chosen.isEmpty()) return;
    QString target = absolute_normalised(chosen);
    if (QFileInfo(target).isDir()) target = QDir(target).filePath(QFileInfo(_report.destination).fileName());
    if (const QString problem = save_problem(target); !problem.isEmpty()) {
        _warn(QStringLiteral("Cannot save there"), problem);
        return;
    }
    _report.destination = target;
    // The save dialog has asked about a file already there.
    _destination = Destination{target, 1, true};
    _cancel_requested = false;
    _set_running(true);
    _release();
}

// ---- Progress ---------------------------------------------------------------

// The bar covers the whole job: the engine's bytes (reading the file, then
// writing the staged copy), then the save of a copy of the input's size.
void VideoRepairPanel::_on_repair_progress(quint64 done, quint64 total) {
    if (!_busy) return;  // a late report after the end
    _repair_total = total;
    const bool writing = total >= _input_size && done >= total - _input_size && done < total;
    if (writing) progress_bar->setFormat(QStringLiteral("Writing the repaired copy... %p%"));
    progress_bar->setValue(progress_steps(done, total + _input_size));
    _show_progress_words();
}

void VideoRepairPanel::_on_save_progress(quint64 done, quint64 total) {
    if (!_busy) return;
    const int steps = progress_steps(_repair_total + done, _repair_total + total);
    progress_bar->setValue(std::max(steps, progress_bar->value()));
}

void VideoRepairPanel::_on_checking() {
    if (!_busy) return;
    _show_phase(QStringLiteral("Checking that the copy plays..."), progress_bar->value());
}

void VideoRepairPanel::_on_copy_checked(const CopyCheck& check) { _report.check = check; }

void VideoRepairPanel::_show_phase(const QString& text, int value) {
    progress_bar->setFormat(text + QStringLiteral(" %p%"));
    progress_bar->setValue(value);
    _show_progress_words();
}

// The bar keeps the job's end in view until the next press.
void VideoRepairPanel::_show_finished(const QString& text, bool full) {
    progress_bar->setFormat(text);
    progress_bar->setValue(full ? PROGRESS_STEPS : 0);
    _show_progress_words();
}

void VideoRepairPanel::_show_progress_words() {
    progress_label->set_full_text(progress_bar->text());
    progress_label->setVisible(!progress_label->full_text().isEmpty());
}

// While a repair runs the form shows the settings in use and cannot be
// changed; Cancel is the one live control.
void VideoRepairPanel::_set_running(bool running) {
    _busy = running;
    for (QWidget* control :
         {static_cast<QWidget*>(in_path_input), static_cast<QWidget*>(browse_input_btn),
          static_cast<QWidget*>(out_path_input), static_cast<QWidget*>(browse_output_btn),
          static_cast<QWidget*>(ransomware_checkbox), static_cast<QWidget*>(ransomware_label),
          static_cast<QWidget*>(repair_btn)}) {
        control->setEnabled(!running);
    }
    // Hiding Cancel moves the focus on; it returns to Repair instead.
    const bool focus_on_cancel = cancel_btn->hasFocus();
    cancel_btn->setText(QStringLiteral("Cancel"));
    cancel_btn->setEnabled(running);
    cancel_btn->setVisible(running);
    if (running) {
        result_card->clear();
        cancel_btn->setFocus(Qt::OtherFocusReason);
    } else if (focus_on_cancel || focusWidget() == nullptr) {
        repair_btn->setFocus(Qt::OtherFocusReason);
    }
}

// ---- The queue's run --------------------------------------------------------

void VideoRepairPanel::_start_queue() {
    const QString folder = out_path_input->text().trimmed();
    QString problem;
    if (!folder.isEmpty() && QFileInfo::exists(folder) && !QFileInfo(folder).isDir()) {
        problem = QStringLiteral("%1 is a file, not a folder -- choose the folder for the repaired copies, or leave "
                                 "the field empty to save each copy beside its file.")
                      .arg(native(absolute_normalised(folder)));
    } else if (!folder.isEmpty()) {
        // A folder that does not exist yet is made, as the command line
        // makes its --output-dir.
        problem = save_problem(QDir(absolute_normalised(folder)).filePath(QStringLiteral("copy.mp4")));
        if (problem.isEmpty() && !QDir().mkpath(absolute_normalised(folder))) {
            problem = QStringLiteral("The folder %1 could not be made -- choose another folder for the repaired "
                                     "copies.")
                          .arg(native(absolute_normalised(folder)));
        }
    }
    if (!problem.isEmpty()) {
        _warn(QStringLiteral("Invalid output"), problem);
        return;
    }
    _queue_folder = folder.isEmpty() ? QString() : absolute_normalised(folder);
    _clear_result();
    queue_list->reset_states();
    _queue_running = true;
    _queue_row.reset();
    _last_saved_copy.reset();
    _set_running(true);
    _start_next_in_queue();
}

// Starts the next waiting file; one that cannot start is marked and passed.
void VideoRepairPanel::_start_next_in_queue() {
    while (const std::optional<int> row = queue_list->next_waiting()) {
        _queue_row = *row;
        const QString input = queue_list->file(*row);
        QString problem = input_problem(input, queue_list->existed_when_added(*row)).text;
        try {
            Destination destination;
            if (problem.isEmpty()) {
                destination.base = queue_copy_base(input, _queue_folder);
                destination.number = free_copy_number(destination.base);
                problem = save_problem(destination.path());
            }
            if (problem.isEmpty()) {
                queue_list->set_state(*row, QueueState::repairing);
                _launch(input, destination);
                return;
            }
        } catch (const std::exception& error) {
            problem = QString::fromUtf8(error.what());
        }
        log->append_line(QStringLiteral("ERROR: ") + problem);
        queue_list->set_state(*row, QueueState::error, problem);
    }
    _finish_queue();
}

void VideoRepairPanel::_finish_queue() {
    _queue_running = false;
    _queue_row.reset();
    const QueueTally tally = queue_list->tally();
    log->append_line(QString());
    log->append_line(queue_summary(tally));
    _set_running(false);
    const ResultText text = queue_result_text(tally, _queue_folder, _last_saved_copy.has_value());
    _show_finished(tally.cancelled > 0 ? QStringLiteral("Cancelled") : QStringLiteral("Done"), tally.cancelled == 0);
    result_card->show_text(text);
}

// ---- The copy's offers ------------------------------------------------------

void VideoRepairPanel::_play_video() {
    if (!_report.saved_at) return;
    standalone_app::open_or_explain(this, *_report.saved_at, QStringLiteral("No video player found"),
                                    QStringLiteral("No program on this computer is set up to play this video. The "
                                                   "repaired copy is saved here -- open it with a video player:"));
}

void VideoRepairPanel::_open_folder() {
    // After a queue, the folder of the last copy it saved.
    if (!_last_saved_copy) return;
    standalone_app::open_or_explain(this, QFileInfo(*_last_saved_copy).absolutePath(),
                                    QStringLiteral("No file manager found"),
                                    QStringLiteral("No file manager could show the folder. The repaired copy is "
                                                   "saved here:"),
                                    *_last_saved_copy);
}

}  // namespace video_repair_ui
