#include "app/video_repair_ui.h"

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

#include "app/path_conversion.h"
#include "app/release_copy.h"
#include "app/temp_folders.h"

namespace video_repair_ui {
namespace {

constexpr char EXPLANATION[] =
    "Fixes a video file that won't open because of a missing/corrupted header or a damaged index "
    "-- no reference file needed.<br><b>Can't fix:</b> an index that's completely gone, or missing "
    "footage in the middle of the file (that needs a known-good file from the same "
    "camera/software).";

constexpr char RANSOMWARE_CAPTION[] =
    "Ransomware mode -- only the start of the file looks encrypted/corrupted, the rest should be "
    "intact";

constexpr char RANSOMWARE_TOOLTIP[] =
    "Many ransomware strains only encrypt the first chunk of a large file to save time. If a "
    "working index is found further in, this recovers everything after the damaged section -- "
    "content inside that section itself stays lost unless the file can be decrypted. Try regular "
    "Repair first; use this only if it reports no structure found at all.";

bool is_separator(QChar c) {
#ifdef _WIN32
    return c == QLatin1Char('/') || c == QLatin1Char('\\');
#else
    return c == QLatin1Char('/');
#endif
}

// Absolute against the working folder, with separators unified and dot,
// dot-dot and repeated separators resolved; nothing is looked up on disk.
QString absolute_normalised(const QString& path) {
    return QDir::cleanPath(QDir::current().absoluteFilePath(QDir::fromNativeSeparators(path)));
}

// The progress bar counts in thousandths, since byte counts outgrow an int.
constexpr int PROGRESS_STEPS = 1000;

int progress_steps(quint64 done, quint64 total) {
    if (total == 0 || done >= total) return PROGRESS_STEPS;
    return static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * PROGRESS_STEPS);
}

bool same_existing_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error;
    const bool same = std::filesystem::equivalent(a, b, error);
    return !error && same;
}

}  // namespace

QString repaired_name_for(const QString& input_path) {
    qsizetype name_start = input_path.size();
    while (name_start > 0 && !is_separator(input_path.at(name_start - 1))) --name_start;
    const qsizetype dot = input_path.lastIndexOf(QLatin1Char('.'));
    if (dot > name_start) {
        for (qsizetype i = name_start; i < dot; ++i) {
            if (input_path.at(i) != QLatin1Char('.')) {
                return input_path.left(dot) + QStringLiteral("_repaired") + input_path.mid(dot);
            }
        }
    }
    return input_path + QStringLiteral("_repaired");
}

// ---- VideoRepairWorker ------------------------------------------------------

VideoRepairWorker::VideoRepairWorker(QString input_path_, QString output_path_, bool ransomware_mode_)
    : input_path(std::move(input_path_)),
      output_path(std::move(output_path_)),
      ransomware_mode(ransomware_mode_) {
    qRegisterMetaType<video_repair::RepairResult>();
}

VideoRepairWorker::~VideoRepairWorker() { wait(); }

void VideoRepairWorker::cancel() { cancel_requested_.store(true); }

void VideoRepairWorker::run() {
    video_repair::RepairOptions options;
    options.mode = ransomware_mode ? video_repair::RepairMode::Ransomware : video_repair::RepairMode::Normal;
    options.control.progress = [this](std::uint64_t done, std::uint64_t total) {
        emit progress(quint64{done}, quint64{total});
    };
    options.control.cancel = &cancel_requested_;

    std::optional<video_repair::RepairResult> result;
    bool was_cancelled = false;
    QString message;
    try {
        // Each mode searches as far as its default reach; no log callback.
        result = video_repair::repair(to_fs_path(input_path), to_fs_path(output_path), options);
    } catch (const video_repair::RepairCancelled&) {
        was_cancelled = true;
    } catch (const std::exception& error) {
        message = QString::fromUtf8(error.what());
    } catch (...) {
        message = QStringLiteral("The repair stopped with an unknown error.");
    }
    if (result) {
        emit finished_ok(*result);
    } else if (was_cancelled) {
        emit cancelled();
    } else {
        emit failed(message);
    }
}

// ---- ResultReleaser ---------------------------------------------------------

void ResultReleaser::arm() { cancel_requested_.store(false); }

void ResultReleaser::cancel() { cancel_requested_.store(true); }

void ResultReleaser::release(const QString& staged_path, const QString& destination) {
    video_repair::RepairControl control;
    control.progress = [this](std::uint64_t done, std::uint64_t total) {
        emit progress(quint64{done}, quint64{total});
    };
    control.cancel = &cancel_requested_;
    try {
        const std::filesystem::path written =
            release_staged_file(to_fs_path(staged_path), to_fs_path(destination), control);
        emit released(to_qstring(written));
    } catch (const video_repair::RepairCancelled&) {
        emit cancelled();
    } catch (const std::exception& error) {
        emit failed(QString::fromUtf8(error.what()));
    }
}

// ---- VideoRepairPanel -------------------------------------------------------

VideoRepairPanel::VideoRepairPanel(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);

    auto* explanation = new QLabel(QString::fromUtf8(EXPLANATION), this);
    explanation->setTextFormat(Qt::RichText);
    explanation->setWordWrap(true);
    layout->addWidget(explanation);

    auto* input_row = new QHBoxLayout;
    in_path_input = new QLineEdit(this);
    in_path_input->setPlaceholderText(QStringLiteral("Select the broken video file..."));
    auto* browse_input = new QPushButton(QStringLiteral("Browse..."), this);
    input_row->addWidget(in_path_input);
    input_row->addWidget(browse_input);
    layout->addLayout(input_row);

    auto* output_row = new QHBoxLayout;
    out_path_input = new QLineEdit(this);
    out_path_input->setPlaceholderText(QStringLiteral("Save the repaired copy as..."));
    auto* browse_output = new QPushButton(QStringLiteral("Browse..."), this);
    output_row->addWidget(out_path_input);
    output_row->addWidget(browse_output);
    layout->addLayout(output_row);

    ransomware_checkbox = new QCheckBox(QString::fromUtf8(RANSOMWARE_CAPTION), this);
    ransomware_checkbox->setToolTip(QString::fromUtf8(RANSOMWARE_TOOLTIP));
    layout->addWidget(ransomware_checkbox);

    repair_btn = new QPushButton(QStringLiteral("Repair"), this);
    layout->addWidget(repair_btn);

    auto* progress_row = new QHBoxLayout;
    progress_bar = new QProgressBar(this);
    progress_bar->setRange(0, PROGRESS_STEPS);
    progress_bar->reset();
    // The theme draws disabled buttons like enabled ones, so these two are
    // shown only while they can be used.
    cancel_btn = new QPushButton(QStringLiteral("Cancel"), this);
    open_folder_btn = new QPushButton(QStringLiteral("Open folder"), this);
    open_folder_btn->setToolTip(QStringLiteral("Show the repaired copy's folder in the file manager"));
    _offer(cancel_btn, false);
    _offer(open_folder_btn, false);
    progress_row->addWidget(progress_bar, 1);
    progress_row->addWidget(cancel_btn);
    progress_row->addWidget(open_folder_btn);
    layout->addLayout(progress_row);

    log = new QTextEdit(this);
    log->setReadOnly(true);
    layout->addWidget(log, 1);

    // A file dropped anywhere on the panel, the fields and the log included,
    // is taken as the input: the children pass drops on to the panel.
    setAcceptDrops(true);
    for (QWidget* child : {static_cast<QWidget*>(in_path_input), static_cast<QWidget*>(out_path_input),
                           static_cast<QWidget*>(log), log->viewport()}) {
        child->setAcceptDrops(false);
    }

    connect(browse_input, &QPushButton::clicked, this, &VideoRepairPanel::_browse_input);
    connect(browse_output, &QPushButton::clicked, this, &VideoRepairPanel::_browse_output);
    connect(repair_btn, &QPushButton::clicked, this, &VideoRepairPanel::_start_repair);
    connect(cancel_btn, &QPushButton::clicked, this, &VideoRepairPanel::_cancel_repair);
    connect(open_folder_btn, &QPushButton::clicked, this, &VideoRepairPanel::_open_folder);

    releaser = new ResultReleaser;
    releaser->moveToThread(&_release_thread);
    connect(releaser, &ResultReleaser::released, this, &VideoRepairPanel::_on_released);
    connect(releaser, &ResultReleaser::failed, this, &VideoRepairPanel::_on_release_failed);
    connect(releaser, &ResultReleaser::cancelled, this, &VideoRepairPanel::_on_cancelled);
    connect(releaser, &ResultReleaser::progress, this, &VideoRepairPanel::_on_progress);
    _release_thread.setObjectName(QStringLiteral("video_repair_release"));
    _release_thread.start();
}

VideoRepairPanel::~VideoRepairPanel() {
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
}

void VideoRepairPanel::_browse_input() {
    const QString path =
        QFileDialog::getOpenFileName(this, QStringLiteral("Select broken video file"), QString(),
                                     QString::fromUtf8(FILE_FILTER));
    if (path.isEmpty()) return;
    _use_input(path);
}

void VideoRepairPanel::_use_input(const QString& path) {
    in_path_input->setText(path);
    if (out_path_input->text().trimmed().isEmpty()) out_path_input->setText(repaired_name_for(path));
}

std::optional<QString> VideoRepairPanel::_dropped_file(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls()) return std::nullopt;
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1 || !urls.first().isLocalFile()) return std::nullopt;
    const QString path = urls.first().toLocalFile();
    if (path.isEmpty() || QFileInfo(path).isDir()) return std::nullopt;
    return path;
}

void VideoRepairPanel::dragEnterEvent(QDragEnterEvent* event) {
    if (_dropped_file(event->mimeData())) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void VideoRepairPanel::dropEvent(QDropEvent* event) {
    const std::optional<QString> path = _dropped_file(event->mimeData());
    if (!path) {
        event->ignore();
        return;
    }
    _use_input(*path);
    event->acceptProposedAction();
}

void VideoRepairPanel::_browse_output() {
    const QString path =
        QFileDialog::getSaveFileName(this, QStringLiteral("Save repaired video as"),
                                     out_path_input->text(), QString::fromUtf8(FILE_FILTER));
    if (!path.isEmpty()) out_path_input->setText(path);
}

bool VideoRepairPanel::_names_the_input(const QString& in_path, const QString& out_path) const {
    if (absolute_normalised(in_path) == absolute_normalised(out_path)) return true;
    // Another spelling of the same existing file (a link, letter case on a
    // file system that ignores it, a short name) would let the copy at the
    // end of the repair overwrite the original. So would a destination that
    // is a folder holding the input under the destination's own name, since
    // the copy then goes into that folder.
    const std::filesystem::path input = to_fs_path(in_path);
    const std::filesystem::path output = to_fs_path(out_path);
    return same_existing_file(input, output) ||
           same_existing_file(input, release_target(output.filename(), output));
}

void VideoRepairPanel::_start_repair() {
    // Slots must not let an exception reach the event loop: a failure here
    // is shown in the log like any other, and Repair stays usable.
    try {
        const QString in_path = in_path_input->text().trimmed();
        const QString out_path = out_path_input->text().trimmed();
        if (in_path.isEmpty() || !QFileInfo::exists(in_path)) {
            QMessageBox::warning(this, QStringLiteral("Missing info"),
                                 QStringLiteral("Select a valid video file to repair."));
            return;
        }
        if (out_path.isEmpty()) {
            QMessageBox::warning(this, QStringLiteral("Missing info"),
                                 QStringLiteral("Choose where to save the repaired copy."));
            return;
        }
        if (_names_the_input(in_path, out_path)) {
            QMessageBox::warning(this, QStringLiteral("Invalid output"),
                                 QStringLiteral("Choose a different filename for the repaired copy "
                                                "-- this tool never overwrites the original."));
            return;
        }

        _real_out_path = out_path;
        const QString folder = make_temp_folder();
        remove_at_exit(folder);
        _temp_folder = folder;
        _temp_out_path = folder + QLatin1Char('/') + QFileInfo(out_path).fileName();

        _cancel_requested = false;
        _saved_folder.reset();
        _offer(open_folder_btn, false);
        _set_running(true);
        _show_phase(QStringLiteral("Repairing... %p%"));
        const bool ransomware = ransomware_checkbox->isChecked();
        _append_log(QStringLiteral("Repairing %1%2 ...")
                        .arg(in_path, ransomware ? QStringLiteral(" (ransomware mode)") : QString()));

        // The previous worker has delivered its result but its thread may
        // still be returning from run(); it must end before it is destroyed.
        if (worker) worker->wait();
        worker = std::make_unique<VideoRepairWorker>(in_path, *_temp_out_path, ransomware);
        connect(worker.get(), &VideoRepairWorker::finished_ok, this, &VideoRepairPanel::_on_done);
        connect(worker.get(), &VideoRepairWorker::failed, this, &VideoRepairPanel::_on_failed);
        connect(worker.get(), &VideoRepairWorker::cancelled, this, &VideoRepairPanel::_on_cancelled);
        connect(worker.get(), &VideoRepairWorker::progress, this, &VideoRepairPanel::_on_progress);
        worker->start();
    } catch (const std::exception& error) {
        _set_running(false);
        _append_log(QStringLiteral("ERROR: ") + QString::fromUtf8(error.what()));
    }
}

void VideoRepairPanel::_cancel_repair() {
    if (repair_btn->isEnabled()) return;  // nothing runs
    _cancel_requested = true;
    cancel_btn->setEnabled(false);  // one press is enough
    if (worker) worker->cancel();
    releaser->cancel();
}

void VideoRepairPanel::_on_done(const video_repair::RepairResult& result) {
    // The engine finished just before it saw the cancel; the user asked for
    // nothing to be saved.
    if (_cancel_requested) {
        _on_cancelled();
        return;
    }
    for (const std::string& note : result.notes) {
        _append_log(QStringLiteral("- ") + QString::fromStdString(note));
    }
    if (result.repaired) {
        _release_result();
    } else {
        _append_log(QStringLiteral("\nCould not repair this file."));
        _set_running(false);
    }
}

void VideoRepairPanel::_release_result() {
    // Repair stays disabled until the release has ended, so at most one
    // press is in flight and the log's lines keep their order.
    _show_phase(QStringLiteral("Saving the copy... %p%"));
    releaser->arm();
    QMetaObject::invokeMethod(
        releaser,
        [target = releaser, staged = *_temp_out_path, destination = *_real_out_path] {
            target->release(staged, destination);
        },
        Qt::QueuedConnection);
}

void VideoRepairPanel::_on_released(const QString& written_path) {
    _append_log(QStringLiteral("\nDone. Repaired copy saved to: ") + *_real_out_path);
    remove_folder(*_temp_folder);
    _saved_folder = QFileInfo(written_path).absolutePath();
    _offer(open_folder_btn, true);
    _set_running(false);
}

void VideoRepairPanel::_on_release_failed(const QString& message) {
    // The staged file stays in its folder until the process exits, and
    // "Done." is not written.
    _append_log(QStringLiteral("ERROR: ") + message);
    _set_running(false);
}

void VideoRepairPanel::_on_failed(const QString& message) {
    _set_running(false);
    _append_log(QStringLiteral("ERROR: ") + message);
}

void VideoRepairPanel::_on_cancelled() {
    _append_log(QString::fromUtf8(CANCELLED_LINE));
    if (_temp_folder) remove_folder(*_temp_folder);
    _set_running(false);
}

void VideoRepairPanel::_on_progress(quint64 done, quint64 total) {
    if (repair_btn->isEnabled()) return;  // a late report after the end
    progress_bar->setValue(progress_steps(done, total));
}

void VideoRepairPanel::_open_folder() {
    if (!_saved_folder) return;
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(*_saved_folder))) {
        _append_log(QStringLiteral("ERROR: Could not open the folder %1 in the file manager.")
                        .arg(QDir::toNativeSeparators(*_saved_folder)));
    }
}

void VideoRepairPanel::_offer(QPushButton* button, bool usable) {
    button->setEnabled(usable);
    button->setVisible(usable);
}

void VideoRepairPanel::_set_running(bool running) {
    repair_btn->setEnabled(!running);
    _offer(cancel_btn, running);
    if (!running) {
        progress_bar->reset();
        progress_bar->setFormat(QString());
    }
}

void VideoRepairPanel::_show_phase(const QString& format) {
    progress_bar->setFormat(format);
    progress_bar->setValue(0);
}

void VideoRepairPanel::_append_log(const QString& line) {
    // Inserted as plain text: a file name such as "<b>clip.mp4" shows as
    // typed instead of being taken for markup.
    QScrollBar* bar = log->verticalScrollBar();
    const bool at_bottom = bar->value() == bar->maximum();
    QTextCursor cursor(log->document());
    cursor.movePosition(QTextCursor::End);
    if (!log->document()->isEmpty()) cursor.insertBlock();
    cursor.insertText(line);
    if (at_bottom) bar->setValue(bar->maximum());
}

}  // namespace video_repair_ui
