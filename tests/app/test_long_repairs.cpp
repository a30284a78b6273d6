// The panel with files of real size: progress that rises to its total,
// Cancel during the repair, during a rebuild from a reference and during the
// release of its copy, a window that
// keeps working while the copy is written, and the buttons that open the
// copy and its folder.
#include <sys/stat.h>

#include <algorithm>

#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QUrl>

#include "panel_test_support.h"

using video_repair_ui::VideoRepairPanel;
using video_repair_ui::VideoRepairWorker;

namespace {

constexpr qint64 MiB = 1024 * 1024;
constexpr int TIMEOUT_MS = 120000;

bool wait_until_idle(VideoRepairPanel& panel) {
    return QTest::qWaitFor([&] { return !panel.busy(); }, TIMEOUT_MS);
}

// A large clean file whose first box no longer is one: its repair writes a
// copy that differs from it, which is then saved.
QString write_large_damaged_video(const QString& path, qint64 media_bytes) {
    if (app_test::write_large_clean_video(path, media_bytes).isEmpty()) return {};
    QFile head(path);
    const QByteArray unknown = app_test::box("abcd", QByteArray(8, '\0'));
    if (!head.open(QIODevice::ReadWrite) || head.write(unknown) != unknown.size()) return {};
    return path;
}

dev_t device_of(const QString& path) {
    struct stat status {};
    ::stat(QFile::encodeName(path).constData(), &status);
    return status.st_dev;
}

const QString CANCELLED = QString::fromUtf8(video_repair_ui::CANCELLED_LINE);

QString sample(const char* name) { return QDir(QStringLiteral(VR_SAMPLES_DIR)).filePath(QString::fromLatin1(name)); }

// A recording whose index was never written, behind a camera's preallocated
// tail of `zero_bytes` zero bytes (real ones, not a hole): the sample victim
// cut where its moov starts, then the zeros a rebuild reads through to the
// end of the file.
QString write_lost_index_with_zero_tail(const QString& path, qint64 zero_bytes) {
    QByteArray bytes = app_test::read_file(sample("reference_pairs/h264_baseline_aac_mono_victim.mp4"));
    const qsizetype moov = bytes.indexOf(QByteArray("moov", 4));
    if (moov < 4) return {};
    bytes.truncate(moov - 4);
    if (app_test::write_file(path, bytes).isEmpty()) return {};
    QFile file(path);
    if (!file.open(QIODevice::Append)) return {};
    const QByteArray zeros(4 * 1024 * 1024, '\0');
    for (qint64 left = zero_bytes; left > 0; left -= zeros.size()) {
        const qint64 n = std::min<qint64>(left, zeros.size());
        if (file.write(zeros.constData(), n) != n) return {};
    }
    return path;
}

video_repair_ui::ExistingFileChoice replace_it(QWidget*, const QString&, const QString&) {
    return video_repair_ui::ExistingFileChoice::replace;
}

// Receives the default handler's calls for file URLs.
class FolderOpener : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.append(url); }
};

}  // namespace

class LongRepairsTest : public QObject {
    Q_OBJECT

    QTemporaryDir files_;  // inputs and destinations, on the disk
    QTemporaryDir temp_root_;
    QByteArray saved_tmpdir_;

    QString file(const QString& name) const { return QDir(files_.path()).filePath(name); }

    // Staging folders on a second file system, so that the release is a real
    // copy; false when the machine has none.
    bool stage_on_another_file_system(QTemporaryDir& staging) {
        if (!QFileInfo(QStringLiteral("/dev/shm")).isDir()) return false;
        if (device_of(QStringLiteral("/dev/shm")) == device_of(files_.path())) return false;
        if (!staging.isValid()) return false;
        qputenv("TMPDIR", QFile::encodeName(staging.path()));
        return true;
    }

private slots:
    void initTestCase() {
        saved_tmpdir_ = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(temp_root_.path()));
    }
    void cleanup() { qputenv("TMPDIR", QFile::encodeName(temp_root_.path())); }
    void cleanupTestCase() { qputenv("TMPDIR", saved_tmpdir_); }

    // The engine's reports, through the worker's queued signal: one total,
    // bytes done never falling, the last report at the total.
    void progress_rises_to_its_total_data() {
        QTest::addColumn<bool>("ransomware");
        QTest::newRow("normal mode") << false;
        QTest::newRow("ransomware mode") << true;
    }

    void progress_rises_to_its_total() {
        QFETCH(bool, ransomware);
        QByteArray damaged = app_test::box("abcd", QByteArray(8, '\0'));
        const QString input = file(QStringLiteral("progress.mp4"));
        QVERIFY(!app_test::write_large_clean_video(input, 96 * MiB).isEmpty());
        if (ransomware) {
            QFile head(input);
            QVERIFY(head.open(QIODevice::ReadWrite));
            QCOMPARE(head.write(damaged), damaged.size());  // the start no longer intact
        }
        const QString staged = QDir(temp_root_.path()).filePath(QStringLiteral("progress_staged.mp4"));
        VideoRepairWorker worker(input, staged, ransomware);
        QList<QPair<quint64, quint64>> reports;
        connect(&worker, &VideoRepairWorker::progress, this,
                [&](quint64 done, quint64 total) { reports.append({done, total}); });
        // Counted on this thread: the worker emits from its own, and a
        // QSignalSpy would record there while this thread reads it.
        int done = 0;
        connect(&worker, &VideoRepairWorker::finished_ok, this, [&] { ++done; });
        worker.start();
        QVERIFY(QTest::qWaitFor([&] { return done > 0; }, TIMEOUT_MS));
        QCoreApplication::processEvents();

        QVERIFY(!reports.isEmpty());
        const quint64 total = reports.first().second;
        QVERIFY(total >= quint64(96 * MiB));
        for (qsizetype i = 0; i < reports.size(); ++i) {
            QCOMPARE(reports[i].second, total);
            QVERIFY(reports[i].first <= total);
            if (i > 0) QVERIFY2(reports[i].first >= reports[i - 1].first, "progress went backwards");
        }
        QCOMPARE(reports.last().first, total);
        QFile::remove(staged);
        QFile::remove(input);
    }

    // A cancel raised before the engine starts: the engine stops at once,
    // the worker says so through `cancelled` alone, and no staged file exists.
    void worker_cancelled_before_it_starts() {
        const QString staged = QDir(temp_root_.path()).filePath(QStringLiteral("never.mp4"));
        app_test::write_file(file(QStringLiteral("clip.mp4")), app_test::clean_video());
        VideoRepairWorker worker(file(QStringLiteral("clip.mp4")), staged);
        int cancelled = 0;
        int done = 0;
        int failed = 0;
        connect(&worker, &VideoRepairWorker::cancelled, this, [&] { ++cancelled; });
        connect(&worker, &VideoRepairWorker::finished_ok, this, [&] { ++done; });
        connect(&worker, &VideoRepairWorker::failed, this, [&] { ++failed; });
        worker.cancel();
        worker.start();
        QVERIFY(QTest::qWaitFor([&] { return cancelled > 0; }, TIMEOUT_MS));
        QVERIFY(worker.wait(TIMEOUT_MS));
        QCoreApplication::processEvents();
        QCOMPARE(cancelled, 1);
        QCOMPARE(done + failed, 0);
        QVERIFY(!QFileInfo::exists(staged));
    }

    // Cancel while the engine works through a large file: one log line, an
    // existing file at the destination untouched, the staging folder gone,
    // Repair usable again and the bar reset.
    void cancel_during_the_repair() {
        const QString input = file(QStringLiteral("large.mp4"));
        QVERIFY(!app_test::write_large_clean_video(input, 512 * MiB).isEmpty());
        const QString output = app_test::write_file(file(QStringLiteral("large_repaired.mp4")), "older copy");

        VideoRepairPanel panel;
        panel.prompts.existing_file = replace_it;
        panel.in_path_input->setText(input);
        panel.out_path_input->setText(output);
        panel.repair_btn->click();
        QVERIFY(!panel.repair_btn->isEnabled());
        QVERIFY(panel.cancel_btn->isEnabled() && !panel.cancel_btn->isHidden());
        QVERIFY(panel.worker->isRunning());
        panel.cancel_btn->click();
        QCOMPARE(panel.cancel_btn->text(), QStringLiteral("Cancelling..."));
        panel.cancel_btn->click();  // one press is enough; a second changes nothing
        QVERIFY(wait_until_idle(panel));

        QCOMPARE(app_test::log_lines(panel.log),
                 QStringList({QStringLiteral("Repairing %1 ...").arg(input), CANCELLED}));
        QCOMPARE(app_test::read_file(output), QByteArray("older copy"));
        QVERIFY(app_test::staging_folders(temp_root_.path()).isEmpty());
        QVERIFY(!panel.cancel_btn->isEnabled() && panel.cancel_btn->isHidden());
        QVERIFY(!panel.result_card->open_folder_btn->isEnabled() && panel.result_card->open_folder_btn->isHidden());
        QCOMPARE(panel.progress_bar->text(), QStringLiteral("Cancelled"));
        QCOMPARE(panel.result_card->headline->text(), CANCELLED);
        QFile::remove(input);
    }

    // Cancel during a rebuild from a healthy recording: the state of a
    // cancelled repair. Nothing beside the input or at the destination, no
    // staging folder, the input unchanged, the form usable again.
    void cancel_during_a_rebuild() {
        QDir(file(QStringLiteral("rebuild"))).removeRecursively();
        const QString input = file(QStringLiteral("rebuild/lost_index.mp4"));
        QVERIFY(!write_lost_index_with_zero_tail(input, 512 * MiB).isEmpty());
        const qint64 input_size = QFileInfo(input).size();
        const QString reference = sample("reference_pairs/h264_baseline_aac_mono_reference.mp4");
        const QString output = file(QStringLiteral("rebuild/lost_index_repaired.mp4"));

        VideoRepairPanel panel;
        panel.in_path_input->setText(input);
        panel.out_path_input->setText(output);
        panel.repair_btn->click();
        QVERIFY(wait_until_idle(panel));
        QVERIFY2(!panel.result_card->reference_row->isHidden(), "no rebuild offered for a lost index");
        panel.result_card->reference_path_input->setText(reference);
        const QStringList before = app_test::log_lines(panel.log);
        // Neither the repair that found the index lost nor the rebuild
        // leaves a staging folder behind.
        const QStringList staged_before = app_test::staging_folders(temp_root_.path());
        QVERIFY(staged_before.isEmpty());

        panel.result_card->rebuild_btn->click();
        QVERIFY(panel.worker->isRunning());
        QCOMPARE(panel.worker->reference, std::optional<QString>(reference));
        QCOMPARE(panel.progress_bar->format(), QStringLiteral("Rebuilding the index... %p%"));
        QVERIFY(panel.cancel_btn->isEnabled() && !panel.cancel_btn->isHidden());
        panel.cancel_btn->click();
        QCOMPARE(panel.cancel_btn->text(), QStringLiteral("Cancelling..."));
        QVERIFY(wait_until_idle(panel));

        QCOMPARE(app_test::log_lines(panel.log).mid(before.size()),
                 QStringList({QString(), QString::fromLatin1(video_repair_ui::RUN_SEPARATOR),
                              QStringLiteral("Rebuilding the index of %1 from %2 ...").arg(input, reference), CANCELLED}));
        QCOMPARE(panel.progress_bar->text(), QStringLiteral("Cancelled"));
        QCOMPARE(panel.result_card->headline->text(), CANCELLED);
        QCOMPARE(QDir(file(QStringLiteral("rebuild"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("lost_index.mp4")});
        QCOMPARE(app_test::staging_folders(temp_root_.path()), staged_before);
        for (const QString& folder : staged_before)
            QCOMPARE(QDir(QDir(temp_root_.path()).filePath(folder))
                         .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                     QStringList());
        QCOMPARE(QFileInfo(input).size(), input_size);
        for (QWidget* control : QList<QWidget*>{panel.in_path_input, panel.browse_input_btn, panel.out_path_input,
                                                panel.browse_output_btn, panel.ransomware_checkbox, panel.repair_btn})
            QVERIFY2(control->isEnabled(), qPrintable(control->objectName()));
        QVERIFY(!panel.cancel_btn->isEnabled() && panel.cancel_btn->isHidden());
        QVERIFY(!panel.result_card->play_btn->isEnabled() && panel.result_card->play_btn->isHidden());
        QCOMPARE(panel.in_path_input->text(), input);
        QCOMPARE(panel.out_path_input->text(), output);
        // The rebuild can be started again as it was.
        QVERIFY2(!panel.result_card->reference_row->isHidden() && panel.result_card->rebuild_btn->isEnabled(), "the rebuild is not offered again");
        QVERIFY(!panel.result_card->reference_path_input->text().isEmpty());
        QFile::remove(input);
    }

    // While a repair runs, the form shows the settings in use and only
    // Cancel can be used; Enter in a field starts the repair and Esc
    // cancels it. A drop is refused meanwhile.
    void keyboard_and_the_locked_form() {
        const QString input = file(QStringLiteral("large.mp4"));
        QVERIFY(!app_test::write_large_clean_video(input, 512 * MiB).isEmpty());
        QFile::remove(file(QStringLiteral("large_repaired.mp4")));
        VideoRepairPanel panel;
        panel.show();
        QVERIFY(QTest::qWaitForWindowActive(&panel));
        QVERIFY(panel.in_path_input->hasFocus());  // ready to type at once
        QTest::keyClicks(panel.in_path_input, input);
        QTest::keyClick(panel.in_path_input, Qt::Key_Return);

        QVERIFY(!panel.repair_btn->isEnabled());
        QCOMPARE(panel.out_path_input->text(), file(QStringLiteral("large_repaired.mp4")));
        const QList<QWidget*> locked{panel.in_path_input,       panel.browse_input_btn,  panel.out_path_input,
                                     panel.browse_output_btn,   panel.ransomware_checkbox, panel.ransomware_label,
                                     panel.repair_btn};
        for (QWidget* control : locked) QVERIFY2(!control->isEnabled(), qPrintable(control->metaObject()->className()));
        QVERIFY(panel.cancel_btn->isEnabled() && panel.cancel_btn->hasFocus());
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(input)});
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&panel, &enter);
        QVERIFY(!enter.isAccepted());

        QTest::keyClick(panel.cancel_btn, Qt::Key_Escape);
        QVERIFY(wait_until_idle(panel));
        QCOMPARE(app_test::log_lines(panel.log).last(), CANCELLED);
        for (QWidget* control : locked) QVERIFY(control->isEnabled());
        QVERIFY(panel.repair_btn->hasFocus());
        QFile::remove(input);
    }

    // One bar for the whole job: it names each phase in words, never goes
    // back, and ends full instead of emptying.
    void one_bar_for_the_whole_job() {
        QTemporaryDir staging(QStringLiteral("/dev/shm/long-repairs-XXXXXX"));
        const bool copied = stage_on_another_file_system(staging);
        const QString input = file(QStringLiteral("phases.mp4"));
        QVERIFY(!write_large_damaged_video(input, 256 * MiB).isEmpty());
        const QString output = file(QStringLiteral("phases_repaired.mp4"));
        QFile::remove(output);

        VideoRepairPanel panel;
        QStringList phases;
        QList<int> values;
        const auto record = [&] {
            QString phase = panel.progress_bar->format();
            if (phases.isEmpty() || phases.last() != phase) phases << phase;
            values << panel.progress_bar->value();
        };
        connect(panel.progress_bar, &QProgressBar::valueChanged, this, record);
        panel.in_path_input->setText(input);
        panel.out_path_input->setText(output);
        panel.repair_btn->click();
        QVERIFY(wait_until_idle(panel));
        record();  // the end may come with the bar already full

        // Which phases a run shows depends on how often the engine reports
        // (a few times a second) and whether the save is a copy; their order
        // never changes.
        QStringList order{QStringLiteral("Checking the file... %p%"),
                          QStringLiteral("Writing the repaired copy... %p%")};
        if (copied) order << QStringLiteral("Saving to %1... %p%").arg(files_.path());
        order << QStringLiteral("Done");
        QVERIFY2(phases.first() == order.first() && phases.last() == order.last(), qPrintable(phases.join('|')));
        qsizetype at = 0;
        for (const QString& phase : phases) {
            while (at < order.size() && order[at] != phase) ++at;
            QVERIFY2(at < order.size(), qPrintable(phases.join('|')));
        }
        for (int i = 1; i < values.size(); ++i) QVERIFY2(values[i] >= values[i - 1], "the bar went back");
        QCOMPARE(panel.progress_bar->value(), panel.progress_bar->maximum());
        QCOMPARE(panel.progress_bar->text(), QStringLiteral("Done"));
        QFile::remove(input);
        QFile::remove(output);
    }

    // The engine's progress names the phase: its reading of the file, then
    // its writing of the copy (the last input-sized stretch of its bytes);
    // the bar counts the save of a copy of the input's size after both.
    void phase_words_follow_the_engine() {
        const QString input = file(QStringLiteral("large.mp4"));
        const qint64 media = 1024 * MiB;
        QVERIFY(!app_test::write_large_clean_video(input, media).isEmpty());
        const auto size = static_cast<quint64>(QFileInfo(input).size());
        VideoRepairPanel panel;
        panel.in_path_input->setText(input);
        panel.out_path_input->setText(file(QStringLiteral("phase_words_repaired.mp4")));
        panel.repair_btn->click();
        QVERIFY(panel.worker->isRunning());
        QCOMPARE(panel.progress_bar->format(), QStringLiteral("Checking the file... %p%"));

        // Reported here as the engine's thread would, between its own reports.
        emit panel.worker->progress(size / 2, 2 * size);
        QCOMPARE(panel.progress_bar->format(), QStringLiteral("Checking the file... %p%"));
        QCOMPARE(panel.progress_bar->value(), 1000 / 6);  // half of the reading, a sixth of the job
        emit panel.worker->progress(size + size / 2, 2 * size);
        QCOMPARE(panel.progress_bar->format(), QStringLiteral("Writing the repaired copy... %p%"));
        QCOMPARE(panel.progress_bar->value(), 1000 / 2);
        panel.cancel_btn->click();
        QVERIFY(wait_until_idle(panel));
        QFile::remove(input);
    }

    // Closing the window while a repair runs asks first: "keep repairing"
    // leaves window and repair alone; "stop" cancels and lets it close.
    void closing_while_a_repair_runs_asks() {
        const QString input = file(QStringLiteral("large.mp4"));
        QVERIFY(!app_test::write_large_clean_video(input, 1024 * MiB).isEmpty());
        const QString output = file(QStringLiteral("closing_repaired.mp4"));
        QFile::remove(output);
        QMainWindow window;
        auto* panel = new VideoRepairPanel;
        window.setCentralWidget(panel);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        bool stop = false;
        int asked = 0;
        panel->prompts.stop_running_repair = [&](QWidget* parent) {
            ++asked;
            [&] { QCOMPARE(parent, panel); }();
            return stop;
        };
        QVERIFY(window.close());  // idle: closes without a question
        QCOMPARE(asked, 0);
        window.show();
        panel->in_path_input->setText(input);
        panel->out_path_input->setText(output);
        panel->repair_btn->click();
        QVERIFY(!window.close());
        QCOMPARE(asked, 1);
        QVERIFY(window.isVisible() && panel->worker->isRunning());
        stop = true;
        QVERIFY(window.close());
        QCOMPARE(asked, 2);
        QVERIFY(wait_until_idle(*panel));
        QCOMPARE(app_test::log_lines(panel->log).last(), CANCELLED);
        QVERIFY(!QFileInfo::exists(output));
        QFile::remove(input);
    }

    // While the copy to the destination is written, the GUI thread keeps
    // serving events: the copy's own progress report is delivered to a
    // receiver on the GUI thread while the copy waits for it. Repair stays
    // disabled until the copy has ended; the log's lines keep their order.
    void window_works_during_the_release_copy() {
        QTemporaryDir staging(QStringLiteral("/dev/shm/long-repairs-XXXXXX"));
        if (!stage_on_another_file_system(staging)) QSKIP("no second file system (/dev/shm) on this machine");
        const QString input = file(QStringLiteral("copied.mp4"));
        QVERIFY(!write_large_damaged_video(input, 64 * MiB).isEmpty());
        const QString output = file(QStringLiteral("copied_repaired.mp4"));
        QFile::remove(output);
        const panel_test::EngineAnswer expected = panel_test::ask_engine(input, false, files_.path());

        VideoRepairPanel panel;
        struct Seen {
            bool repair_enabled = true;
            bool cancel_enabled = false;
            bool destination_exists = true;
            QString format;
            QStringList log;
        };
        QList<Seen> seen;
        connect(panel.releaser, &video_repair_ui::CopyReleaser::progress, this,
                [&](quint64, quint64) {
                    seen.append({panel.repair_btn->isEnabled(), panel.cancel_btn->isEnabled(),
                                 QFileInfo::exists(output), panel.progress_bar->format(),
                                 app_test::log_lines(panel.log)});
                },
                Qt::BlockingQueuedConnection);
        panel.in_path_input->setText(input);
        panel.out_path_input->setText(output);
        panel.repair_btn->click();
        QVERIFY(wait_until_idle(panel));

        QVERIFY(!seen.isEmpty());
        const QStringList before_done = QStringList{QStringLiteral("Repairing %1 ...").arg(input)} +
                                        panel_test::note_lines(expected.result) + app_test::check_lines(output);
        for (const Seen& moment : seen) {
            QVERIFY(!moment.repair_enabled);
            QVERIFY(moment.cancel_enabled);
            QVERIFY(!moment.destination_exists);
            QCOMPARE(moment.format, QStringLiteral("Saving to %1... %p%").arg(files_.path()));
            QCOMPARE(moment.log, before_done);
        }
        QCOMPARE(app_test::log_lines(panel.log),
                 before_done + QStringList({QString(), QStringLiteral("Done. Repaired copy saved to: ") + output}));
        QCOMPARE(QFileInfo(output).size(), QFileInfo(input).size());
        QVERIFY(app_test::staging_folders(staging.path()).isEmpty());
        QCOMPARE(panel.progress_bar->text(), QStringLiteral("Done"));
        QFile::remove(input);
        QFile::remove(output);
    }

    // Cancel while the copy is written: nothing new at the destination, the
    // staged copy removed with its folder.
    void cancel_during_the_release_copy() {
        QTemporaryDir staging(QStringLiteral("/dev/shm/long-repairs-XXXXXX"));
        if (!stage_on_another_file_system(staging)) QSKIP("no second file system (/dev/shm) on this machine");
        const QString input = file(QStringLiteral("copied.mp4"));
        QVERIFY(!write_large_damaged_video(input, 64 * MiB).isEmpty());
        const QString output = app_test::write_file(file(QStringLiteral("kept.mp4")), "older copy");
        const panel_test::EngineAnswer expected = panel_test::ask_engine(input, false, files_.path());

        VideoRepairPanel panel;
        panel.prompts.existing_file = replace_it;
        connect(panel.releaser, &video_repair_ui::CopyReleaser::progress, &panel,
                [&](quint64, quint64) { panel.cancel_btn->click(); }, Qt::BlockingQueuedConnection);
        panel.in_path_input->setText(input);
        panel.out_path_input->setText(output);
        panel.repair_btn->click();
        QVERIFY(wait_until_idle(panel));

        // The staged copy was checked before the cancel.
        const QString engine_copy = app_test::write_file(file(QStringLiteral("engine_copy.mp4")), expected.bytes);
        QCOMPARE(app_test::log_lines(panel.log), QStringList{QStringLiteral("Repairing %1 ...").arg(input)} +
                                                     panel_test::note_lines(expected.result) +
                                                     app_test::check_lines(engine_copy) + QStringList{CANCELLED});
        QFile::remove(engine_copy);
        QCOMPARE(app_test::read_file(output), QByteArray("older copy"));
        QCOMPARE(QDir(files_.path()).entryList({QStringLiteral("*.partial")}, QDir::Files | QDir::Hidden),
                 QStringList());
        QVERIFY(app_test::staging_folders(staging.path()).isEmpty());
        QVERIFY(!panel.result_card->open_folder_btn->isEnabled());
        QFile::remove(input);
    }

    // After a successful repair, "Open folder" shows the copy's folder; it is
    // off again while the next repair runs and after one that saved nothing.
    void open_folder_after_success() {
        FolderOpener opener;
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "open");
        const QString input = app_test::write_file(file(QStringLiteral("clip.mp4")), app_test::damaged_start_video());
        const QString destination_folder = file(QStringLiteral("saved here"));
        QDir().mkpath(destination_folder);

        VideoRepairPanel panel;
        panel.in_path_input->setText(input);
        panel.out_path_input->setText(destination_folder);  // a folder: the copy goes inside
        panel.repair_btn->click();
        QVERIFY(!panel.result_card->open_folder_btn->isEnabled());
        QVERIFY(wait_until_idle(panel));
        QVERIFY(QFileInfo::exists(QDir(destination_folder).filePath(QStringLiteral("clip_repaired.mp4"))));
        QVERIFY(panel.result_card->open_folder_btn->isEnabled() && !panel.result_card->open_folder_btn->isHidden());
        panel.result_card->open_folder_btn->click();
        QCOMPARE(opener.opened, QList<QUrl>{QUrl::fromLocalFile(destination_folder)});
        // "Play video" hands the copy itself to the user's player.
        QVERIFY(panel.result_card->play_btn->isEnabled() && !panel.result_card->play_btn->isHidden());
        panel.result_card->play_btn->click();
        QCOMPARE(opener.opened.last(),
                 QUrl::fromLocalFile(QDir(destination_folder).filePath(QStringLiteral("clip_repaired.mp4"))));

        panel.in_path_input->setText(
            app_test::write_file(file(QStringLiteral("no_index.mp4")), app_test::no_index_video()));
        panel.out_path_input->setText(file(QStringLiteral("no_index_repaired.mp4")));
        panel.repair_btn->click();
        QVERIFY(!panel.result_card->open_folder_btn->isEnabled());
        QVERIFY(wait_until_idle(panel));
        QVERIFY(!panel.result_card->open_folder_btn->isEnabled() && panel.result_card->open_folder_btn->isHidden());
        QVERIFY(panel.result_card->play_btn->isHidden());
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    }
};

QTEST_MAIN(LongRepairsTest)
#include "test_long_repairs.moc"
