#include "app/video_repair_ui.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>

#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QShowEvent>
#include <QStyle>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

#include "app/dark_theme.h"
#include "app/path_conversion.h"
#include "app/release_copy.h"
#include "app/temp_folders.h"
#include "engine/notes.h"
#include "engine/platform/file_io.h"

#ifdef VR_HAVE_FFMPEG
#include "check/playback_check.h"
#endif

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
constexpr char INDEX_LOST_IN_QUEUE[] =
    "The index is missing -- open this file on its own to rebuild it from a healthy recording.";
constexpr char QUEUE_OUTPUT_PLACEHOLDER[] = "Beside each file -- or type or choose a folder for all the copies";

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

// The coloured line beside a result, wide enough to catch the eye.
constexpr int RESULT_LINE_WIDTH = 4;

// The progress bar counts in thousandths, since byte counts outgrow an int.
constexpr int PROGRESS_STEPS = 1000;

int progress_steps(quint64 done, quint64 total) {
    if (total == 0 || done >= total) return PROGRESS_STEPS;
    return static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * PROGRESS_STEPS);
}

bool same_existing_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    return video_repair::platform::names_one_file(a, b);
}

}  // namespace

namespace {

// Where the extension of the path's last component starts: its last dot,
// when something other than a dot comes before that dot within the
// component; otherwise the end of the path.
qsizetype extension_start(const QString& path) {
    qsizetype name_start = path.size();
    while (name_start > 0 && !is_separator(path.at(name_start - 1))) --name_start;
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot > name_start) {
        for (qsizetype i = name_start; i < dot; ++i) {
            if (path.at(i) != QLatin1Char('.')) return dot;
        }
    }
    return path.size();
}

QString insert_before_extension(const QString& path, const QString& text) {
    const qsizetype at = extension_start(path);
    return path.left(at) + text + path.mid(at);
}

}  // namespace

QString repaired_name_for(const QString& input_path) {
    return insert_before_extension(input_path, QStringLiteral("_repaired"));
}

QString numbered_name_for(const QString& path, int number) {
    return insert_before_extension(path, QStringLiteral(" (%1)").arg(number));
}

// ---- VideoRepairWorker ------------------------------------------------------

bool playback_check_built() {
#ifdef VR_HAVE_FFMPEG
    return true;
#else
    return false;
#endif
}

VideoRepairWorker::VideoRepairWorker(QString input_path_, QString output_path_, bool ransomware_mode_,
                                     std::optional<QString> reference_)
    : input_path(std::move(input_path_)),
      output_path(std::move(output_path_)),
      ransomware_mode(ransomware_mode_),
      reference(std::move(reference_)) {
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
    if (reference) options.reference = to_fs_path(*reference);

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
    if (result && result->repaired && playback_check_built()) _check_copy();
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
void VideoRepairWorker::_check_copy() {
#ifdef VR_HAVE_FFMPEG
    emit checking();
    QString line;
    try {
        line = QString::fromStdString(video_repair::check::describe(video_repair::check::check_playback(
            to_fs_path(output_path))));
    } catch (const std::exception& error) {
        line = QStringLiteral("Warning: the repaired copy could not be checked: %1").arg(QString::fromUtf8(error.what()));
    }
    emit copy_checked(line);
#endif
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

// ---- The panel's questions --------------------------------------------------

PanelPrompts message_box_prompts() {
    PanelPrompts prompts;
    prompts.existing_file = [](QWidget* parent, const QString& existing, const QString& alternative) {
        QMessageBox box(QMessageBox::Question, QStringLiteral("File already exists"),
                        QStringLiteral("%1 already exists.\n\nReplace it, or keep both and save the repaired "
                                       "copy as %2?")
                            .arg(QDir::toNativeSeparators(existing), QFileInfo(alternative).fileName()),
                        QMessageBox::NoButton, parent);
        QPushButton* replace = box.addButton(QStringLiteral("Replace"), QMessageBox::DestructiveRole);
        QPushButton* keep_both = box.addButton(QStringLiteral("Keep both"), QMessageBox::AcceptRole);
        box.addButton(QMessageBox::Cancel);
        // Enter keeps both files: the answer that loses nothing.
        box.setDefaultButton(keep_both);
        box.exec();
        if (box.clickedButton() == replace) return ExistingFileChoice::replace;
        if (box.clickedButton() == keep_both) return ExistingFileChoice::keep_both;
        return ExistingFileChoice::cancel;
    };
    prompts.stop_running_repair = [](QWidget* parent) {
        QMessageBox box(QMessageBox::Question, QStringLiteral("Stop the repair?"),
                        QStringLiteral("A repair is still running. Stop it and close the window? Nothing "
                                       "will be saved."),
                        QMessageBox::NoButton, parent);
        QPushButton* stop = box.addButton(QStringLiteral("Stop and close"), QMessageBox::DestructiveRole);
        QPushButton* keep = box.addButton(QStringLiteral("Keep repairing"), QMessageBox::RejectRole);
        box.setDefaultButton(keep);
        box.exec();
        return box.clickedButton() == stop;
    };
    return prompts;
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

    auto* progress_row = new QHBoxLayout;
    progress_bar = new QProgressBar(this);
    progress_bar->setRange(0, PROGRESS_STEPS);
    progress_bar->reset();
    cancel_btn = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_btn->setToolTip(QStringLiteral("Stop the repair (Esc)"));
    _offer(cancel_btn, false);
    progress_row->addWidget(progress_bar, 1);
    progress_row->addWidget(cancel_btn);
    layout->addLayout(progress_row);

    result_area = new QFrame(this);
    result_area->setObjectName(QStringLiteral("result_area"));
    auto* result_row = new QHBoxLayout(result_area);
    result_row->setContentsMargins(0, 0, 0, 0);
    result_line = new QWidget(result_area);
    result_line->setObjectName(QStringLiteral("result_line"));
    result_line->setFixedWidth(RESULT_LINE_WIDTH);
    result_line->setAutoFillBackground(true);
    result_row->addWidget(result_line);
    auto* result_column = new QVBoxLayout;
    result_row->addLayout(result_column, 1);
    auto* headline_row = new QHBoxLayout;
    result_icon = new QLabel(result_area);
    result_headline = new QLabel(result_area);
    result_headline->setWordWrap(true);
    QFont headline_font = result_headline->font();
    headline_font.setBold(true);
    result_headline->setFont(headline_font);
    headline_row->addWidget(result_icon, 0, Qt::AlignTop);
    headline_row->addWidget(result_headline, 1);
    result_column->addLayout(headline_row);
    result_detail = new QLabel(result_area);
    result_detail->setWordWrap(true);
    result_detail->setTextFormat(Qt::PlainText);
    result_detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    result_column->addWidget(result_detail);
    // One row of offers; each shows only where it fits the outcome.
    auto* offers_row = new QHBoxLayout;
    play_btn = new QPushButton(QStringLiteral("Play video"), result_area);
    play_btn->setToolTip(QStringLiteral("Open the repaired copy in your video player"));
    open_folder_btn = new QPushButton(QStringLiteral("Open folder"), result_area);
    open_folder_btn->setToolTip(QStringLiteral("Show the repaired copy's folder in the file manager"));
    ransomware_offer_btn = new QPushButton(QStringLiteral("Try ransomware mode"), result_area);
    ransomware_offer_btn->setToolTip(
        QStringLiteral("Tick ransomware mode and repair again, searching the whole file"));
    for (QPushButton* offer : {play_btn, open_folder_btn, ransomware_offer_btn}) {
        _offer(offer, false);
        offers_row->addWidget(offer);
    }
    offers_row->addStretch();
    result_column->addLayout(offers_row);
    reference_row = new QWidget(result_area);
    auto* reference_layout = new QHBoxLayout(reference_row);
    reference_layout->setContentsMargins(0, 0, 0, 0);
    reference_path_input = new QLineEdit(reference_row);
    reference_path_input->setPlaceholderText(
        QStringLiteral("A healthy clip from the same camera or app -- type, browse or drop it here"));
    reference_path_input->setAccessibleName(QStringLiteral("Healthy recording"));
    reference_path_input->setAcceptDrops(false);  // the panel takes drops onto this row
    browse_reference_btn = new QPushButton(QStringLiteral("Browse..."), reference_row);
    browse_reference_btn->setToolTip(QStringLiteral("Choose a healthy recording from the same camera or app"));
    rebuild_btn = new QPushButton(QStringLiteral("Rebuild index"), reference_row);
    rebuild_btn->setToolTip(
        QStringLiteral("Rebuild the damaged file's index from the healthy recording and save the copy"));
    reference_layout->addWidget(reference_path_input, 1);
    reference_layout->addWidget(browse_reference_btn);
    reference_layout->addWidget(rebuild_btn);
    reference_row->hide();
    result_column->addWidget(reference_row);
    result_area->hide();
    layout->addWidget(result_area);

    log = new QTextEdit(this);
    log->setReadOnly(true);
    log->setTabChangesFocus(true);
    layout->addWidget(log, 1);

    // A file dropped anywhere on the panel, the fields and the log included,
    // is taken as the input: the children pass drops on to the panel.
    setAcceptDrops(true);
    for (QWidget* child : {static_cast<QWidget*>(in_path_input), static_cast<QWidget*>(out_path_input),
                           static_cast<QWidget*>(log), log->viewport()}) {
        child->setAcceptDrops(false);
    }

    connect(browse_input_btn, &QPushButton::clicked, this, &VideoRepairPanel::_browse_input);
    connect(browse_output_btn, &QPushButton::clicked, this, &VideoRepairPanel::_browse_output);
    connect(repair_btn, &QPushButton::clicked, this, &VideoRepairPanel::_start_repair);
    connect(cancel_btn, &QPushButton::clicked, this, &VideoRepairPanel::_cancel_repair);
    connect(play_btn, &QPushButton::clicked, this, &VideoRepairPanel::_play_video);
    connect(open_folder_btn, &QPushButton::clicked, this, &VideoRepairPanel::_open_folder);
    connect(ransomware_offer_btn, &QPushButton::clicked, this, &VideoRepairPanel::_retry_in_ransomware_mode);
    connect(browse_reference_btn, &QPushButton::clicked, this, &VideoRepairPanel::_browse_reference);
    connect(rebuild_btn, &QPushButton::clicked, this, &VideoRepairPanel::_rebuild_from_reference);
    connect(reference_path_input, &QLineEdit::returnPressed, this, &VideoRepairPanel::_rebuild_from_reference);
    // Enter in either field starts a repair; Esc anywhere in the window
    // cancels one.
    connect(in_path_input, &QLineEdit::returnPressed, this, &VideoRepairPanel::_start_repair);
    connect(out_path_input, &QLineEdit::returnPressed, this, &VideoRepairPanel::_start_repair);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &VideoRepairPanel::_cancel_repair);
    // A typed input takes effect once the user leaves the field.
    connect(in_path_input, &QLineEdit::editingFinished, this, &VideoRepairPanel::_follow_input);
    // Typing a path while a queue is shown means that one file instead.
    connect(in_path_input, &QLineEdit::textEdited, this, &VideoRepairPanel::_on_input_edited);

    releaser = new ResultReleaser;
    releaser->moveToThread(&_release_thread);
    connect(releaser, &ResultReleaser::released, this, &VideoRepairPanel::_on_released);
    connect(releaser, &ResultReleaser::failed, this, &VideoRepairPanel::_on_release_failed);
    connect(releaser, &ResultReleaser::cancelled, this, &VideoRepairPanel::_on_cancelled);
    connect(releaser, &ResultReleaser::progress, this, &VideoRepairPanel::_on_save_progress);
    _release_thread.setObjectName(QStringLiteral("video_repair_release"));
    _release_thread.start();
}

VideoRepairPanel::~VideoRepairPanel() {
    // The fields outlive this destructor by a moment: QWidget's deletes them,
    // and a field that loses the focus then reports editingFinished to a
    // panel that is no longer one.
    disconnect(in_path_input, nullptr, this, nullptr);
    disconnect(out_path_input, nullptr, this, nullptr);
    disconnect(reference_path_input, nullptr, this, nullptr);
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
    if (watched == _watched_window && event->type() == QEvent::Close && !repair_btn->isEnabled()) {
        if (!prompts.stop_running_repair(this)) {
            event->ignore();
            return true;
        }
        _cancel_repair();
    }
    return QWidget::eventFilter(watched, event);
}

void VideoRepairPanel::_browse_input() {
    const QStringList paths =
        QFileDialog::getOpenFileNames(this, QStringLiteral("Select broken video files"), QString(),
                                      QString::fromUtf8(FILE_FILTER));
    use_inputs(paths);
}

void VideoRepairPanel::use_input(const QString& path) {
    _leave_queue();
    in_path_input->setText(path);
    _follow_input();
}

void VideoRepairPanel::use_inputs(const QStringList& paths) {
    QStringList files;
    for (const QString& path : paths) {
        const QString absolute = absolute_normalised(path);
        if (!path.isEmpty() && !files.contains(absolute)) files.append(absolute);
    }
    if (files.size() == 1) {
        use_input(paths.first());
    } else if (files.size() > 1) {
        _enter_queue(files);
    }
}

void VideoRepairPanel::_follow_input() {
    if (_queue_mode()) return;
    const QString input = in_path_input->text().trimmed();
    if (input.isEmpty() || input == _followed_input) return;  // nothing newly chosen
    _followed_input = input;
    // An output that still reads as the panel filled it, or an empty one,
    // follows; anything else is the user's own choice and stays.
    const QString output = out_path_input->text();
    if (output.trimmed().isEmpty() || output == _followed_output) {
        _followed_output = repaired_name_for(input);
        out_path_input->setText(_followed_output);
    }
}

// The local files of a drop; nothing when anything else (a folder, a web
// address) is among them, so that a drop is taken whole or not at all.
QStringList VideoRepairPanel::_dropped_files(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls()) return {};
    QStringList paths;
    for (const QUrl& url : data->urls()) {
        const QString path = url.isLocalFile() ? url.toLocalFile() : QString();
        if (path.isEmpty() || QFileInfo(path).isDir()) return {};
        paths.append(path);
    }
    return paths;
}

void VideoRepairPanel::dragEnterEvent(QDragEnterEvent* event) {
    // While a repair runs the form shows the settings in use: no new input.
    if (repair_btn->isEnabled() && !_dropped_files(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void VideoRepairPanel::dropEvent(QDropEvent* event) {
    const QStringList paths = _dropped_files(event->mimeData());
    if (paths.isEmpty() || !repair_btn->isEnabled()) {
        event->ignore();
        return;
    }
    // One file dropped onto the rebuild offer is the healthy recording.
    if (paths.size() == 1 && _over_reference_row(event->position())) {
        reference_path_input->setText(paths.first());
    } else {
        use_inputs(paths);
    }
    event->acceptProposedAction();
}

bool VideoRepairPanel::_over_reference_row(const QPointF& position) const {
    if (reference_row->isHidden() || result_area->isHidden()) return false;
    return reference_row->rect().contains(reference_row->mapFrom(this, position.toPoint()));
}

void VideoRepairPanel::_browse_reference() {
    const QString path = QFileDialog::getOpenFileName(
        this, QStringLiteral("Select a healthy recording from the same camera"), QString(),
        QString::fromUtf8(FILE_FILTER));
    if (!path.isEmpty()) reference_path_input->setText(path);
}

// The same two paths as the failed repair, which the fields still hold, and
// the healthy recording: a rebuild runs as a repair does.
void VideoRepairPanel::_rebuild_from_reference() {
    if (!repair_btn->isEnabled() || reference_row->isHidden()) return;
    const QString reference = reference_path_input->text().trimmed();
    QString problem;
    if (reference.isEmpty() || !QFileInfo::exists(reference)) {
        problem = QStringLiteral("Select a healthy recording from the same camera or app to rebuild the index from.");
    } else if (QFileInfo(reference).isDir()) {
        problem = QStringLiteral("%1 is a folder -- select the healthy recording itself.")
                      .arg(QDir::toNativeSeparators(absolute_normalised(reference)));
    } else if (_names_the_input(in_path_input->text().trimmed(), reference)) {
        problem = QStringLiteral("The healthy recording must be another file than the damaged one.");
    }
    if (!problem.isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("Missing info"), problem);
        return;
    }
    _pending_reference = absolute_normalised(reference);
    _start_repair();
}

void VideoRepairPanel::_offer_reference(bool usable) {
    reference_row->setVisible(usable);
    for (QWidget* control : {static_cast<QWidget*>(reference_path_input), static_cast<QWidget*>(browse_reference_btn),
                             static_cast<QWidget*>(rebuild_btn)}) {
        control->setEnabled(usable);
    }
}

void VideoRepairPanel::_browse_output() {
    if (_queue_mode()) {
        const QString folder = QFileDialog::getExistingDirectory(
            this, QStringLiteral("Save the repaired copies in"), out_path_input->text());
        if (!folder.isEmpty()) out_path_input->setText(folder);
        return;
    }
    const QString path =
        QFileDialog::getSaveFileName(this, QStringLiteral("Save repaired video as"),
                                     out_path_input->text(), QString::fromUtf8(FILE_FILTER));
    if (path.isEmpty()) return;
    out_path_input->setText(path);
    // The save dialog has asked about a file already there.
    _confirmed_output = absolute_normalised(path);
}

bool VideoRepairPanel::_names_the_input(const QString& in_path, const QString& out_path) const {
    if (absolute_normalised(in_path) == absolute_normalised(out_path)) return true;
    // Another spelling of the same existing file (a link, letter case on a
    // file system that ignores it, a short name) would let the copy at the
    // end of the repair overwrite the original.
    return same_existing_file(to_fs_path(in_path), to_fs_path(out_path));
}

// The absolute path the copy is to be saved at, or nothing when the user
// turned the press down. A folder means the repaired name inside it; a file
// already there is replaced only with the user's consent.
std::optional<QString> VideoRepairPanel::_destination_for(const QString& in_path, const QString& out_path) {
    QString target = absolute_normalised(out_path);
    if (QFileInfo(target).isDir()) {
        target = QDir(target).filePath(QFileInfo(repaired_name_for(in_path)).fileName());
    }
    const bool taken = QFileInfo::exists(target) || QFileInfo(target).isSymLink();
    if (!taken || _confirmed_output == target) return target;
    QString alternative;
    for (int number = 2;; ++number) {
        alternative = numbered_name_for(target, number);
        if (!QFileInfo::exists(alternative) && !QFileInfo(alternative).isSymLink()) break;
    }
    switch (prompts.existing_file(this, target, alternative)) {
        case ExistingFileChoice::replace: return target;
        case ExistingFileChoice::keep_both: return alternative;
        case ExistingFileChoice::cancel: break;
    }
    return std::nullopt;
}

namespace {

bool name_too_long(const QString& path) {
    const QString name = QFileInfo(path).fileName();
#ifdef _WIN32
    return name.size() > MAX_FILE_NAME_LENGTH;
#else
    return QFile::encodeName(name).size() > MAX_FILE_NAME_LENGTH;
#endif
}

}  // namespace

void VideoRepairPanel::_start_repair() {
    if (!repair_btn->isEnabled()) return;  // Enter in a field while a repair runs
    // Only the press of Rebuild index that set it uses it.
    const std::optional<QString> reference = std::exchange(_pending_reference, std::nullopt);
    if (_queue_mode()) {
        _start_queue();
        return;
    }
    // Slots must not let an exception reach the event loop: a failure here
    // is shown in the log like any other, and Repair stays usable.
    try {
        _follow_input();
        const QString in_path = in_path_input->text().trimmed();
        const QString out_path = out_path_input->text().trimmed();
        if (in_path.isEmpty() || !QFileInfo::exists(in_path)) {
            QMessageBox::warning(this, QStringLiteral("Missing info"),
                                 QStringLiteral("Select a valid video file to repair."));
            return;
        }
        if (QFileInfo(in_path).isDir()) {
            QMessageBox::warning(this, QStringLiteral("Missing info"),
                                 QStringLiteral("%1 is a folder -- select the video file itself to repair.")
                                     .arg(QDir::toNativeSeparators(absolute_normalised(in_path))));
            return;
        }
        if (out_path.isEmpty()) {
            QMessageBox::warning(this, QStringLiteral("Missing info"),
                                 QStringLiteral("Choose where to save the repaired copy."));
            return;
        }
        const QString invalid_output = QStringLiteral(
            "Choose a different filename for the repaired copy -- this tool never overwrites the original.");
        if (_names_the_input(in_path, out_path)) {
            QMessageBox::warning(this, QStringLiteral("Invalid output"), invalid_output);
            return;
        }
        const std::optional<QString> destination = _destination_for(in_path, out_path);
        if (!destination) return;
        // So would a destination that names a folder (a link to one, a
        // folder in the way) holding the input under the copy's name, since
        // the release then puts the copy into that folder.
        const std::filesystem::path target = to_fs_path(*destination);
        if (_names_the_input(in_path, *destination) ||
            same_existing_file(to_fs_path(in_path), release_target(target.filename(), target))) {
            QMessageBox::warning(this, QStringLiteral("Invalid output"), invalid_output);
            return;
        }
        if (name_too_long(*destination)) {
            QMessageBox::warning(this, QStringLiteral("Invalid output"),
                                 QStringLiteral("The name %1 is too long for a file -- choose a shorter "
                                                "name for the repaired copy.")
                                     .arg(QFileInfo(*destination).fileName()));
            return;
        }

        _launch(in_path, *destination, reference);
    } catch (const std::exception& error) {
        _set_running(false);
        _show_finished(QStringLiteral("Not started"), false);
        _append_log(QStringLiteral("ERROR: ") + QString::fromUtf8(error.what()));
    }
}

void VideoRepairPanel::_launch(const QString& in_path, const QString& destination,
                               const std::optional<QString>& reference) {
    _real_out_path = destination;
    const QString folder = make_temp_folder();
    remove_at_exit(folder);
    _temp_folder = folder;
    _temp_out_path = folder + QLatin1Char('/') + QFileInfo(destination).fileName();

    _cancel_requested = false;
    if (!_queue_running) _saved_file.reset();
    _check_line.clear();
    _recovered_line.clear();
    _reference_run = reference;
    _ransomware_run = ransomware_checkbox->isChecked();
    _input_size = static_cast<quint64>(QFileInfo(in_path).size());
    _repair_total = 0;
    _set_running(true);
    _show_phase(reference ? QStringLiteral("Rebuilding the index...") : QStringLiteral("Checking the file..."), 0);
    if (!log->document()->isEmpty()) {
        _append_log(QString());
        _append_log(QString::fromLatin1(RUN_SEPARATOR));
    }
    if (reference) {
        _append_log(QStringLiteral("Rebuilding the index of %1 from %2 ...").arg(in_path, *reference));
    } else {
        _append_log(QStringLiteral("Repairing %1%2 ...")
                        .arg(in_path, _ransomware_run ? QStringLiteral(" (ransomware mode)") : QString()));
    }
    _show_log_end();  // a new run is what the user wants to see

    // The previous worker has delivered its result but its thread may
    // still be returning from run(); it must end before it is destroyed.
    if (worker) worker->wait();
    worker = std::make_unique<VideoRepairWorker>(in_path, *_temp_out_path, _ransomware_run, reference);
    connect(worker.get(), &VideoRepairWorker::finished_ok, this, &VideoRepairPanel::_on_done);
    connect(worker.get(), &VideoRepairWorker::failed, this, &VideoRepairPanel::_on_failed);
    connect(worker.get(), &VideoRepairWorker::cancelled, this, &VideoRepairPanel::_on_cancelled);
    connect(worker.get(), &VideoRepairWorker::progress, this, &VideoRepairPanel::_on_repair_progress);
    connect(worker.get(), &VideoRepairWorker::checking, this, &VideoRepairPanel::_on_checking);
    connect(worker.get(), &VideoRepairWorker::copy_checked, this, &VideoRepairPanel::_on_copy_checked);
    worker->start();
}

void VideoRepairPanel::_cancel_repair() {
    if (repair_btn->isEnabled() || _cancel_requested) return;  // nothing runs, or asked already
    _cancel_requested = true;
    cancel_btn->setText(QStringLiteral("Cancelling..."));
    if (worker) worker->cancel();
    releaser->cancel();
}

void VideoRepairPanel::_retry_in_ransomware_mode() {
    ransomware_checkbox->setChecked(true);
    _start_repair();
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
    if (!_check_line.isEmpty()) _append_log(_check_line);
    if (result.repaired) {
        _recovered_line = _recovered_text(result);
        _release_result();
        return;
    }
    if (_queue_running) {
        _append_log(QStringLiteral("\nCould not repair this file."));
        QString reason = result.notes.empty() ? QStringLiteral("Could not repair this file.")
                                              : QString::fromStdString(result.notes.front());
        if (result.index_lost) reason = QString::fromUtf8(INDEX_LOST_IN_QUEUE);
        _end_queue_item(QueueState::not_repaired, reason);
        return;
    }
    const bool offer_ransomware = _search_reach_ended_early(result);
    QString detail = QStringLiteral("The notes in the log below say why.");
    if (offer_ransomware) {
        detail = QStringLiteral(
                     "The normal search looked through the first %1 bytes of the file and found no intact "
                     "structure there -- the damage may reach further. Ransomware mode searches the whole "
                     "file.")
                     .arg(QString::fromStdString(
                         video_repair::detail::format_count(video_repair::DEFAULT_LEADING_SEARCH_CAP)));
        _append_log(detail + QStringLiteral(" Press \"Try ransomware mode\" to run it."));
    }
    if (result.index_lost) {
        if (_reference_run) {
            detail = QStringLiteral("The rebuild from %1 did not succeed -- the log below says why. Another "
                                    "healthy recording from the same camera or app may work:")
                         .arg(QFileInfo(*_reference_run).fileName());
        } else {
            _append_log(QString::fromUtf8(INDEX_LOST_LINE));
            detail = QString::fromUtf8(INDEX_LOST_DETAIL);
        }
    }
    _append_log(QStringLiteral("\nCould not repair this file."));
    _set_running(false);
    _show_finished(QStringLiteral("Finished -- not repaired"), true);
    _show_result(Outcome::failure, QString::fromUtf8(FAILURE_HEADLINE), detail);
    _offer(ransomware_offer_btn, offer_ransomware);
    _offer_reference(result.index_lost);
}

// "Rebuilt the index: 1,234 video frames and 2,000 audio frames, 41.2 s of
// the recording."; empty when the index was not rebuilt.
QString VideoRepairPanel::_recovered_text(const video_repair::RepairResult& result) const {
    if (!result.index_rebuilt || !result.recovered) return {};
    const auto count = [](std::uint64_t n) { return QString::fromStdString(video_repair::detail::format_count(n)); };
    QString text = QStringLiteral("Rebuilt the index: %1 video frames").arg(count(result.recovered->video_frames));
    if (result.recovered->audio_frames > 0)
        text += QStringLiteral(" and %1 audio frames").arg(count(result.recovered->audio_frames));
    return text + QStringLiteral(", %1 s of the recording.").arg(result.recovered->seconds, 0, 'f', 1);
}

// The normal mode found no structure within its reach, and the file goes on
// beyond it: ransomware mode, which searches the whole file, may still find
// where the intact part starts.
bool VideoRepairPanel::_search_reach_ended_early(const video_repair::RepairResult& result) const {
    return !_ransomware_run && !result.repaired && result.leading_search_cut_short;
}

void VideoRepairPanel::_release_result() {
    // Repair stays disabled until the release has ended, so at most one
    // press is in flight and the log's lines keep their order.
    _show_phase(QStringLiteral("Saving to %1...")
                    .arg(QDir::toNativeSeparators(QFileInfo(*_real_out_path).absolutePath())),
                progress_bar->value());
    releaser->arm();
    QMetaObject::invokeMethod(
        releaser,
        [target = releaser, staged = *_temp_out_path, destination = *_real_out_path] {
            target->release(staged, destination);
        },
        Qt::QueuedConnection);
}

void VideoRepairPanel::_on_released(const QString& written_path) {
    const QString saved = QFileInfo(written_path).absoluteFilePath();
    _append_log(QStringLiteral("\nDone. Repaired copy saved to: ") + QDir::toNativeSeparators(saved));
    remove_folder(*_temp_folder);
    _saved_file = saved;
    if (_queue_running) {
        QString result = QStringLiteral("Saved as %1").arg(QFileInfo(saved).fileName());
        if (!_check_line.isEmpty()) result += QStringLiteral(" -- ") + _check_line;
        _end_queue_item(QueueState::repaired, result);
        return;
    }
    _set_running(false);
    _show_finished(QStringLiteral("Done"), true);
    QString detail = QStringLiteral("Saved as %1").arg(QDir::toNativeSeparators(saved));
    if (!_recovered_line.isEmpty()) detail += QLatin1Char('\n') + _recovered_line;
    if (!_check_line.isEmpty()) detail += QLatin1Char('\n') + _check_line;
    _show_result(Outcome::success, QString::fromUtf8(SUCCESS_HEADLINE), detail);
    _offer(play_btn, true);
    _offer(open_folder_btn, true);
}

void VideoRepairPanel::_on_release_failed(const QString& message) {
    // The staged file stays in its folder until the process exits, and
    // "Done." is not written.
    _append_log(QStringLiteral("ERROR: ") + _in_user_terms(message));
    if (_queue_running) {
        _end_queue_item(QueueState::error, _in_user_terms(message));
        return;
    }
    _set_running(false);
    _show_finished(QStringLiteral("Finished -- not saved"), true);
    _show_result(Outcome::failure, QStringLiteral("Could not save the repaired copy"),
                 QStringLiteral("The log below says why."));
}

void VideoRepairPanel::_on_failed(const QString& message) {
    _append_log(QStringLiteral("ERROR: ") + _in_user_terms(message));
    if (_queue_running) {
        _end_queue_item(QueueState::error, _in_user_terms(message));
        return;
    }
    _set_running(false);
    _show_finished(QStringLiteral("Finished -- not repaired"), true);
    _show_result(Outcome::failure, QString::fromUtf8(FAILURE_HEADLINE), QStringLiteral("The log below says why."));
    // A rebuild that failed (a full disk, a file that went away) can be
    // tried again as it was: the healthy recording is still filled in.
    _offer_reference(_reference_run.has_value());
}

// The staged copy's private folder means nothing to the user: a message
// that names it names the destination instead.
QString VideoRepairPanel::_in_user_terms(QString message) const {
    if (_temp_out_path && _real_out_path) {
        message.replace(*_temp_out_path, *_real_out_path);
        message.replace(QDir::toNativeSeparators(*_temp_out_path), QDir::toNativeSeparators(*_real_out_path));
    }
    if (_temp_folder && _real_out_path) {
        const QString destination_folder = QFileInfo(*_real_out_path).absolutePath();
        message.replace(*_temp_folder, destination_folder);
        message.replace(QDir::toNativeSeparators(*_temp_folder), QDir::toNativeSeparators(destination_folder));
    }
    return message;
}

void VideoRepairPanel::_on_cancelled() {
    _append_log(QString::fromUtf8(CANCELLED_LINE));
    if (_temp_folder) remove_folder(*_temp_folder);
    if (_queue_running) {
        // The file in hand and every one after it.
        queue_list->set_state(*_queue_row, QueueState::cancelled, QStringLiteral("Nothing was saved"));
        queue_list->cancel_waiting();
        _finish_queue();
        return;
    }
    _set_running(false);
    _show_finished(QStringLiteral("Cancelled"), false);
    _show_result(Outcome::neutral, QString::fromUtf8(CANCELLED_LINE), QString());
    // So can a cancelled one.
    _offer_reference(_reference_run.has_value());
}

// The bar covers the whole job: the engine's bytes (reading the file, then
// writing the staged copy), then the save of a copy of the input's size.
void VideoRepairPanel::_on_repair_progress(quint64 done, quint64 total) {
    if (repair_btn->isEnabled()) return;  // a late report after the end
    _repair_total = total;
    const bool writing = total >= _input_size && done >= total - _input_size && done < total;
    if (writing) progress_bar->setFormat(QStringLiteral("Writing the repaired copy... %p%"));
    progress_bar->setValue(progress_steps(done, total + _input_size));
}

void VideoRepairPanel::_on_save_progress(quint64 done, quint64 total) {
    if (repair_btn->isEnabled()) return;
    const int steps = progress_steps(_repair_total + done, _repair_total + total);
    progress_bar->setValue(std::max(steps, progress_bar->value()));
}

void VideoRepairPanel::_on_checking() {
    if (repair_btn->isEnabled()) return;
    _show_phase(QStringLiteral("Checking that the copy plays..."), progress_bar->value());
}

void VideoRepairPanel::_on_copy_checked(const QString& line) { _check_line = line; }

// ---- The queue --------------------------------------------------------------

bool VideoRepairPanel::_queue_mode() const { return queue_list->topLevelItemCount() > 0; }

// The input field stands for the list below it; the output field now names
// the folder for every copy, or nothing for "beside each file".
void VideoRepairPanel::_enter_queue(const QStringList& paths) {
    queue_list->set_files(paths);
    queue_list->show();
    in_path_input->clear();
    in_path_input->setPlaceholderText(
        QStringLiteral("%1 files, listed below -- or type one file's path here").arg(paths.size()));
    _followed_input.clear();
    if (!QFileInfo(out_path_input->text().trimmed()).isDir()) out_path_input->clear();
    _followed_output.clear();
    out_path_input->setPlaceholderText(QString::fromUtf8(QUEUE_OUTPUT_PLACEHOLDER));
}

void VideoRepairPanel::_leave_queue() {
    if (!_queue_mode()) return;
    queue_list->clear();
    queue_list->hide();
    in_path_input->setPlaceholderText(QString::fromUtf8(INPUT_PLACEHOLDER));
    out_path_input->setPlaceholderText(QString::fromUtf8(OUTPUT_PLACEHOLDER));
}

void VideoRepairPanel::_on_input_edited() {
    if (!_queue_mode()) return;
    _leave_queue();
    // The output field follows the typed file as for any new input.
    if (out_path_input->text().trimmed().isEmpty()) _followed_output = out_path_input->text();
}

void VideoRepairPanel::_start_queue() {
    const QString folder = out_path_input->text().trimmed();
    if (!folder.isEmpty() && !QFileInfo(folder).isDir()) {
        QMessageBox::warning(this, QStringLiteral("Invalid output"),
                             QStringLiteral("%1 is not a folder -- choose the folder for the repaired copies, "
                                            "or leave the field empty to save each copy beside its file.")
                                 .arg(QDir::toNativeSeparators(absolute_normalised(folder))));
        return;
    }
    _queue_folder = folder.isEmpty() ? QString() : absolute_normalised(folder);
    queue_list->reset_states();
    _queue_running = true;
    _queue_row.reset();
    _saved_file.reset();
    _start_next_in_queue();
}

// Starts the next waiting file; one that cannot start is marked and passed.
void VideoRepairPanel::_start_next_in_queue() {
    while (const std::optional<int> row = queue_list->next_waiting()) {
        _queue_row = *row;
        const QString input = queue_list->file(*row);
        QString problem;
        if (!QFileInfo::exists(input)) {
            problem = QStringLiteral("%1 is no longer there.").arg(QDir::toNativeSeparators(input));
        } else if (QFileInfo(input).isDir()) {
            problem = QStringLiteral("%1 is a folder.").arg(QDir::toNativeSeparators(input));
        } else {
            const QString destination = free_copy_path(input, _queue_folder);
            if (name_too_long(destination)) {
                problem = QStringLiteral("The name %1 is too long for a file.").arg(QFileInfo(destination).fileName());
            } else {
                try {
                    queue_list->set_state(*row, QueueState::repairing);
                    _launch(input, destination);
                    return;
                } catch (const std::exception& error) {
                    problem = QString::fromUtf8(error.what());
                }
            }
        }
        _append_log(QStringLiteral("ERROR: ") + problem);
        queue_list->set_state(*row, QueueState::error, problem);
    }
    _finish_queue();
}

void VideoRepairPanel::_end_queue_item(QueueState state, const QString& result) {
    queue_list->set_state(*_queue_row, state, result);
    _start_next_in_queue();
}

void VideoRepairPanel::_finish_queue() {
    _queue_running = false;
    _queue_row.reset();
    _append_log(QString());
    _append_log(queue_list->summary());
    _set_running(false);
    _show_queue_result();
}

void VideoRepairPanel::_show_queue_result() {
    const int files = queue_list->topLevelItemCount();
    const int repaired = queue_list->count_of(QueueState::repaired);
    const bool cancelled = queue_list->count_of(QueueState::cancelled) > 0;
    QString detail = queue_list->summary() + QStringLiteral(".");
    if (repaired > 0) {
        detail += _queue_folder.isEmpty()
                      ? QStringLiteral(" Each copy is beside its file.")
                      : QStringLiteral(" The copies are in %1.").arg(QDir::toNativeSeparators(_queue_folder));
    }
    if (cancelled) {
        _show_finished(QStringLiteral("Cancelled"), false);
        _show_result(Outcome::neutral, QStringLiteral("Stopped -- the file in progress was not saved"), detail);
    } else if (repaired == files) {
        _show_finished(QStringLiteral("Done"), true);
        _show_result(Outcome::success, QStringLiteral("All %1 files repaired").arg(files), detail);
    } else {
        _show_finished(QStringLiteral("Finished -- not all repaired"), true);
        _show_result(Outcome::failure,
                     QStringLiteral("%1 of %2 files could not be repaired").arg(files - repaired).arg(files), detail);
    }
    _offer(open_folder_btn, _saved_file.has_value());
}

void VideoRepairPanel::_open_url(const QUrl& url, const QString& what) {
    if (!QDesktopServices::openUrl(url)) {
        _append_log(QStringLiteral("ERROR: Could not open %1.").arg(what));
    }
}

void VideoRepairPanel::_play_video() {
    if (!_saved_file) return;
    _open_url(QUrl::fromLocalFile(*_saved_file),
              QStringLiteral("%1 in a video player").arg(QDir::toNativeSeparators(*_saved_file)));
}

void VideoRepairPanel::_open_folder() {
    if (!_saved_file) return;
    const QString folder = QFileInfo(*_saved_file).absolutePath();
    _open_url(QUrl::fromLocalFile(folder),
              QStringLiteral("the folder %1 in the file manager").arg(QDir::toNativeSeparators(folder)));
}

void VideoRepairPanel::_offer(QPushButton* button, bool usable) {
    button->setEnabled(usable);
    button->setVisible(usable);
}

// While a repair runs the form shows the settings in use and cannot be
// changed; Cancel is the one live control.
void VideoRepairPanel::_set_running(bool running) {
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
    _offer(cancel_btn, running);
    if (running) {
        result_area->hide();
        for (QPushButton* offer : {play_btn, open_folder_btn, ransomware_offer_btn}) _offer(offer, false);
        _offer_reference(false);
        cancel_btn->setFocus(Qt::OtherFocusReason);
    } else if (focus_on_cancel || focusWidget() == nullptr) {
        repair_btn->setFocus(Qt::OtherFocusReason);
    }
}

void VideoRepairPanel::_show_phase(const QString& text, int value) {
    progress_bar->setFormat(text + QStringLiteral(" %p%"));
    progress_bar->setValue(value);
}

// The bar keeps the job's end in view until the next press.
void VideoRepairPanel::_show_finished(const QString& text, bool full) {
    progress_bar->setFormat(text);
    progress_bar->setValue(full ? PROGRESS_STEPS : 0);
}

void VideoRepairPanel::_show_result(Outcome outcome, const QString& headline, const QString& detail) {
    const char* outcome_name = outcome == Outcome::success   ? "success"
                               : outcome == Outcome::failure ? "failure"
                                                             : "";
    result_area->setProperty("outcome", QString::fromLatin1(outcome_name));
    const char* line_colour = outcome == Outcome::success   ? standalone_app::SUCCESS_COLOR
                              : outcome == Outcome::failure ? standalone_app::FAILURE_COLOR
                                                            : standalone_app::BORDER_COLOR;
    QPalette line_palette = result_line->palette();
    line_palette.setColor(QPalette::Window, QColor(QLatin1StringView(line_colour)));
    result_line->setPalette(line_palette);
    const QStyle::StandardPixmap icon = outcome == Outcome::success   ? QStyle::SP_DialogApplyButton
                                        : outcome == Outcome::failure ? QStyle::SP_MessageBoxCritical
                                                                      : QStyle::SP_MessageBoxInformation;
    const int side = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
    result_icon->setPixmap(style()->standardIcon(icon, nullptr, this).pixmap(QSize(side, side), devicePixelRatioF()));
    result_headline->setText(headline);
    result_detail->setText(detail);
    result_detail->setVisible(!detail.isEmpty());
    result_area->show();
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
    if (at_bottom) _show_log_end();
}

void VideoRepairPanel::_show_log_end() {
    log->moveCursor(QTextCursor::End);
    log->ensureCursorVisible();
}

}  // namespace video_repair_ui
