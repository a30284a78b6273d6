// The repair panel with its worker, as a user drives it: real widgets under
// the offscreen platform, real files in temporary folders, the real engine.
// Message boxes and file dialogs are real too; a catcher answers them.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "app/dark_theme.h"
#include "app/path_conversion.h"
#include "app/temp_folders.h"
#include "app/video_repair_ui.h"
#include "app_test_support.h"
#include "engine/video_repair.h"

using app_test::ModalCatcher;
using video_repair_ui::ExistingFileChoice;
using video_repair_ui::VideoRepairPanel;
using video_repair_ui::VideoRepairWorker;
namespace fs = std::filesystem;

namespace {

// One minute in milliseconds. It is only an upper limit: the waits using it return as soon as
// their condition holds, so a quick repair costs a passing test nothing extra.
constexpr int REPAIR_TIMEOUT_MS = 60000;

// Facts copied out of a message box while it is open. The tests compare them after the click has
// returned, when the box itself may already be destroyed.
struct Warning {
    QString title;
    QString text;
    bool warning_icon = false;
    bool ok_only = false;
    // Compared by address with the panel under test, to show that the box belongs to its window.
    // It is never dereferenced.
    QWidget* parent = nullptr;
};

// Presses Repair and answers the message box it shows, if any.
std::optional<Warning> press_repair(VideoRepairPanel& panel) {
    // Stays empty when no message box appears, which is how callers tell an accepted press from a
    // refused one.
    std::optional<Warning> seen;
    // The catcher has to exist before the click. A modal box runs its own event loop inside
    // click(), so the click does not return until something answers the box.
    ModalCatcher catcher([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box == nullptr) {
            // Any other modal widget is closed unrecorded. Left open, it would hold up the click
            // below.
            modal->close();
            return;
        }
        // Every field is read before Ok is pressed, because that press closes the box.
        seen = Warning{box->windowTitle(), box->text(), box->icon() == QMessageBox::Warning,
                       box->standardButtons() == QMessageBox::Ok, box->parentWidget()};
        // button() returns null for a box without an Ok button, so this helper suits plain
        // warnings only. Tests that expect the question about an existing file put their own
        // function in prompts.existing_file, and no box opens.
        box->button(QMessageBox::Ok)->click();
    });
    panel.repair_btn->click();
    return seen;
}

// Takes an enabled Repair button as the sign that no repair is running. qWaitFor() keeps
// processing events while it waits, which lets signals from the worker's thread reach the panel; a
// plain sleep would hold them back. If Repair was never disabled, as when the temporary folder
// cannot be made, it returns true at once.
bool wait_until_idle(VideoRepairPanel& panel) {
    return QTest::qWaitFor([&] { return panel.repair_btn->isEnabled(); }, REPAIR_TIMEOUT_MS);
}

// Turns the engine's notes into the lines the panel should log, in the same order: a note "abc"
// becomes "- abc". No notes give an empty list, which adds nothing when appended to the expected
// lines.
QStringList as_log_lines(const video_repair::RepairResult& result) {
    QStringList lines;
    for (const auto& note : result.notes) lines << QStringLiteral("- ") + QString::fromStdString(note);
    return lines;
}

// What the engine itself answers for `input`, written to a copy of our own.
struct EngineAnswer {
    video_repair::RepairResult result;
    // Read from the scratch file before that is deleted, so it stays usable after the path in
    // `result` no longer names a file.
    QByteArray bytes;
};

// Runs the engine directly on the calling thread, giving the tests an expected answer that owes
// nothing to the panel or its worker. An exception from the engine passes through to the caller,
// which engine_error() uses to learn the message. The calls share one scratch name, so they must
// not overlap in the same folder.
EngineAnswer ask_engine(const QString& input, bool ransomware, const QString& scratch) {
    const QString output = QDir(scratch).filePath(QStringLiteral("engine_answer.out"));
    // A call that threw never reached the removal at the end. Clearing the name first keeps an
    // older run's bytes from being taken for this answer.
    QFile::remove(output);
    EngineAnswer answer;
    const fs::path in = video_repair_ui::to_fs_path(input);
    const fs::path out = video_repair_ui::to_fs_path(output);
    answer.result = ransomware ? video_repair::repair_ransomware_prefix(in, out) : video_repair::repair_mp4(in, out);
    answer.bytes = app_test::read_file(output);
    QFile::remove(output);
    return answer;
}

// The result area after a run: its outcome, the line's colour as drawn,
// the headline and the detail line.
void check_result(const VideoRepairPanel& panel, const char* outcome, const QString& headline,
                  const QString& detail) {
    // isHidden() is asked instead of isVisible() because most tests never show the panel, and a
    // child of an unshown window is not visible whatever its own state. A failed check in this
    // helper returns from the helper only; the calling test is marked as failed but runs on.
    QVERIFY(!panel.result_area->isHidden());
    QCOMPARE(panel.result_area->property("outcome").toString(), QString::fromLatin1(outcome));
    // An outcome other than "success" is expected in the failure colour.
    const QColor expected(QLatin1StringView(qstrcmp(outcome, "success") == 0 ? standalone_app::SUCCESS_COLOR
                                                                             : standalone_app::FAILURE_COLOR));
    // The panel may never have been laid out, so the line gets a known size. In a 4 by 20 image
    // the pixel at (1, 10) lies inside the line, away from its edges.
    panel.result_line->resize(4, 20);
    // grab() paints the widget into a pixmap, so the comparison sees the colour that styling
    // really produces and not merely a property that was set.
    const QImage line = panel.result_line->grab().toImage();
    // name() gives the "#rrggbb" form, so alpha and the way each colour is stored do not affect
    // the comparison.
    QCOMPARE(line.pixelColor(1, 10).name(), expected.name());
    QCOMPARE(panel.result_headline->text(), headline);
    QCOMPARE(panel.result_detail->text(), detail);
}

// Asks the running platform for its wording of an error, so the expected text need not be spelled
// out here and follows the system the test runs on.
QString platform_words(std::errc error) {
    return QString::fromStdString(std::make_error_code(error).message());
}

}  // namespace

// Qt Test runs the private slots in the order they are declared, and a slot ending in _data
// supplies the rows for the slot of the same name. Each test builds its own panel, but all share
// the two folders and clip.mp4, which is written once. A test must therefore leave clip.mp4 as it
// found it.
class VideoRepairPanelTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_root_;  // the system's folder for temporary files, for this test
    // Lives as long as the test object, so files made by one test or row are still there for the
    // next. A test that needs a free destination removes the file first or uses a name of its own.
    QTemporaryDir files_;      // inputs and destinations
    QString saved_cwd_;
    QByteArray saved_tmpdir_;

    QString file(const QString& name) const { return QDir(files_.path()).filePath(name); }
    // Lists the folders anew at each call, so a list taken during a repair can be compared with
    // one taken after it.
    QStringList staging() const { return app_test::staging_folders(temp_root_.path()); }

private slots:
    void initTestCase() {
        // The constructor of QTemporaryDir reports no error by itself; isValid() is where a failed
        // creation shows.
        QVERIFY(temp_root_.isValid() && files_.isValid());
        saved_tmpdir_ = qgetenv("TMPDIR");
        // From here on this process makes its temporary folders under temp_root_, where staging()
        // can list them and nothing else interferes.
        qputenv("TMPDIR", QFile::encodeName(temp_root_.path()));
        // Confirms that Qt follows the new TMPDIR. If it did not, staging folders would land
        // elsewhere, staging() would find none, and the checks for an empty list would pass
        // without proving anything.
        QCOMPARE(QDir::tempPath(), temp_root_.path());
        saved_cwd_ = QDir::currentPath();
        QVERIFY(!app_test::write_file(file(QStringLiteral("clip.mp4")), app_test::clean_video()).isEmpty());
    }

    void cleanupTestCase() { qputenv("TMPDIR", saved_tmpdir_); }

    // Runs after every test function and every data row, including those that stopped at a failed
    // check. Tests can therefore change the working folder or TMPDIR and return early without
    // restoring them.
    void cleanup() {
        QDir::setCurrent(saved_cwd_);
        // failures_on_the_gui_thread() points TMPDIR at a folder that does not exist. The next row
        // or test needs a usable one again.
        qputenv("TMPDIR", QFile::encodeName(temp_root_.path()));
        // A repair that fails leaves its staging folder behind. Removing those here lets each test
        // count staging folders from zero.
        for (const QString& folder : staging()) QDir(QDir(temp_root_.path()).filePath(folder)).removeRecursively();
    }

    // Pins the order of the column by index: explanation 0, input row 1, output row 2, ransomware
    // row 3, queue 4, Repair 5, progress row 6, result area 7, log 8. Adding an item in between
    // shifts the later numbers, and the browse tests also find their buttons through rows 1 and 2.
    void layout_and_texts() {
        VideoRepairPanel panel;
        QVERIFY(panel.parentWidget() == nullptr);
        auto* column = qobject_cast<QVBoxLayout*>(panel.layout());
        QVERIFY(column != nullptr);

        auto* explanation = qobject_cast<QLabel*>(column->itemAt(0)->widget());
        QVERIFY(explanation != nullptr);
        QVERIFY(explanation->wordWrap());
        // The text holds <br> and <b>, which would appear as typed characters if the label showed
        // plain text.
        QCOMPARE(explanation->textFormat(), Qt::RichText);
        QCOMPARE(explanation->text(),
                 QStringLiteral("Fixes a video file that won't open because of a missing/corrupted header or a "
                                "damaged index -- no reference file needed. An index that's completely gone "
                                "is rebuilt from a healthy recording of the same camera/software.<br><b>Can't "
                                "fix:</b> missing footage in the middle of the file."));

        // Checks one path row: the field first, then its Browse button, and nothing more. A failed
        // check returns from the lambda only, so the second row is still examined after the first
        // has failed.
        const auto check_row = [&](int index, QLineEdit* field, const QString& placeholder) {
            auto* row = qobject_cast<QHBoxLayout*>(column->itemAt(index)->layout());
            QVERIFY(row != nullptr);
            QCOMPARE(row->count(), 2);
            QCOMPARE(row->itemAt(0)->widget(), field);
            QCOMPARE(field->placeholderText(), placeholder);
            auto* browse = qobject_cast<QPushButton*>(row->itemAt(1)->widget());
            QVERIFY(browse != nullptr);
            QCOMPARE(browse->text(), QStringLiteral("Browse..."));
        };
        check_row(1, panel.in_path_input, QStringLiteral("Select the broken video file..."));
        check_row(2, panel.out_path_input, QStringLiteral("Save the repaired copy as..."));

        // The box's caption is a label beside it that wraps, so the panel can
        // be narrower than the caption's one line.
        auto* ransomware_row = qobject_cast<QHBoxLayout*>(column->itemAt(3)->layout());
        QVERIFY(ransomware_row != nullptr);
        QCOMPARE(ransomware_row->itemAt(0)->widget(), panel.ransomware_checkbox);
        QCOMPARE(ransomware_row->itemAt(1)->widget(), panel.ransomware_label);
        const QString caption = QStringLiteral(
            "Ransomware mode -- only the start of the file looks encrypted/corrupted, the rest should be intact");
        QCOMPARE(panel.ransomware_label->text(), caption);
        // The visible caption is a separate label, so the check box needs the same words as its
        // accessible name for a screen reader to announce what it does.
        QCOMPARE(panel.ransomware_checkbox->accessibleName(), caption);
        QVERIFY(panel.ransomware_label->wordWrap());
        const QString tooltip = QStringLiteral(
            "Many ransomware strains only encrypt the first chunk of a large file to save time. If a working "
            "index is found further in, this recovers everything after the damaged section -- content inside "
            "that section itself stays lost unless the file can be decrypted. Try regular Repair first; use "
            "this only if it reports no structure found at all.");
        QCOMPARE(panel.ransomware_checkbox->toolTip(), tooltip);
        // Both halves of the row carry the tooltip, so it appears wherever the pointer rests.
        QCOMPARE(panel.ransomware_label->toolTip(), tooltip);
        QVERIFY(!panel.ransomware_checkbox->isChecked());
        QVERIFY(panel.minimumSizeHint().width() < 500);

        // The queue's list, hidden until several files are chosen.
        QCOMPARE(column->itemAt(4)->widget(), panel.queue_list);
        QVERIFY(panel.queue_list->isHidden());
        QCOMPARE(column->itemAt(5)->widget(), panel.repair_btn);
        QCOMPARE(panel.repair_btn->text(), QStringLiteral("Repair"));
        QVERIFY(panel.repair_btn->isEnabled());

        // Below Repair: the progress bar and Cancel, then the result area
        // with its offers, all idle.
        auto* progress_row = qobject_cast<QHBoxLayout*>(column->itemAt(6)->layout());
        QVERIFY(progress_row != nullptr);
        QCOMPARE(progress_row->count(), 2);
        QCOMPARE(progress_row->itemAt(0)->widget(), panel.progress_bar);
        QCOMPARE(progress_row->itemAt(1)->widget(), panel.cancel_btn);
        QCOMPARE(panel.cancel_btn->text(), QStringLiteral("Cancel"));
        QCOMPARE(column->itemAt(7)->widget(), panel.result_area);
        QVERIFY(panel.result_area->isHidden());
        QCOMPARE(panel.play_btn->text(), QStringLiteral("Play video"));
        QCOMPARE(panel.open_folder_btn->text(), QStringLiteral("Open folder"));
        QCOMPARE(panel.ransomware_offer_btn->text(), QStringLiteral("Try ransomware mode"));
        // Hidden and disabled are separate states and both are wanted at the start: hiding takes a
        // button off the screen, while disabling also makes click() called from code do nothing.
        for (QPushButton* idle : {panel.cancel_btn, panel.play_btn, panel.open_folder_btn, panel.ransomware_offer_btn}) {
            QVERIFY(!idle->isEnabled());
            QVERIFY(idle->isHidden());
        }
        QVERIFY(panel.progress_bar->text().isEmpty());

        QCOMPARE(column->itemAt(8)->widget(), panel.log);
        QVERIFY(panel.log->isReadOnly());
        QVERIFY(panel.log->toPlainText().isEmpty());
        // The log at index 8 is the only item with a stretch factor, so extra height in a taller
        // window goes to the log and not to gaps between the controls.
        for (int i = 0; i < column->count(); ++i) QCOMPARE(column->stretch(i), i == 8 ? 1 : 0);
        // The worker is created only when a repair is accepted. Later tests use the same null
        // check to show that a press was refused.
        QVERIFY(panel.worker == nullptr);
    }

    // A click on the caption ticks and unticks the box, as a click on a
    // check box's own text does.
    void caption_toggles_the_box() {
        VideoRepairPanel panel;
        // The window has to be shown and laid out first, because mouseClick() aims at the middle
        // of the label and needs its real geometry.
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QTest::mouseClick(panel.ransomware_label, Qt::LeftButton);
        QVERIFY(panel.ransomware_checkbox->isChecked());
        QTest::mouseClick(panel.ransomware_label, Qt::LeftButton);
        QVERIFY(!panel.ransomware_checkbox->isChecked());
    }

    // "_repaired", and the number "Keep both" adds, go in front of the
    // extension of the last component.
    void repaired_name_rule_data() {
        // Both expected names are derived from `input`. The number is added to the name as given,
        // so clip.mp4 becomes "clip (2).mp4" and not "clip_repaired (2).mp4".
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("numbered");
        QTest::newRow("extension") << "C:/v/clip.mp4" << "C:/v/clip_repaired.mp4" << "C:/v/clip (2).mp4";
        // Only the last dot starts the extension: "archive.tar" is the stem and ".mov" the
        // extension, so the addition lands between them.
        QTest::newRow("two dots") << "C:/v/archive.tar.mov" << "C:/v/archive.tar_repaired.mov"
                                  << "C:/v/archive.tar (2).mov";
        QTest::newRow("no extension") << "C:/v/clip" << "C:/v/clip_repaired" << "C:/v/clip (2)";
        // A dot at the very start of a name does not begin an extension. The whole of ".mp4" is
        // the stem, and the addition goes at the end.
        QTest::newRow("only a leading dot") << "C:/v/.mp4" << "C:/v/.mp4_repaired" << "C:/v/.mp4 (2)";
        // Only the last component is searched for a dot. Searching the whole path would split this
        // one inside "v.old".
        QTest::newRow("dot in a folder name") << "C:/v.old/clip" << "C:/v.old/clip_repaired" << "C:/v.old/clip (2)";
        // The leading dots are passed over, but a later dot still counts: the stem is "..clip" and
        // the extension ".mp4".
        QTest::newRow("leading dots then extension") << "/v/..clip.mp4" << "/v/..clip_repaired.mp4"
                                                     << "/v/..clip (2).mp4";
        QTest::newRow("dots only") << "/v/..." << "/v/..._repaired" << "/v/... (2)";
        // A final dot is an extension with nothing after it, so it stays last: "clip" and "."
        // become "clip_repaired.".
        QTest::newRow("trailing dot") << "/v/clip." << "/v/clip_repaired." << "/v/clip (2).";
        QTest::newRow("bare name") << "clip.3gp" << "clip_repaired.3gp" << "clip (2).3gp";
    }

    void repaired_name_rule() {
        QFETCH(QString, input);
        QFETCH(QString, output);
        QFETCH(QString, numbered);
        // The rule is checked on text alone. No row creates a file, so the Windows-style paths
        // serve as well as the others.
        QCOMPARE(video_repair_ui::repaired_name_for(input), output);
        QCOMPARE(video_repair_ui::numbered_name_for(input, 2), numbered);
    }

    // The output field follows each newly chosen input, typed and left or
    // dropped, until the user edits it; emptying it by hand restores the
    // following.
    void output_follows_input_data() {
        QTest::addColumn<QString>("typed_output");  // typed between the two inputs; "-" for none
        QTest::addColumn<QString>("after_second");
        QTest::newRow("follows a second input") << "-" << "{d}/second_repaired.mov";
        QTest::newRow("an edited output stays") << "{d}/mine.mp4" << "{d}/mine.mp4";
        QTest::newRow("an output emptied by hand follows again") << "" << "{d}/second_repaired.mov";
    }

    // Traces the output field through two inputs. Typing first.mp4 and leaving the field gives
    // first_repaired.mp4; dropping second.mov then gives second_repaired.mov, unless the user has
    // put a name such as mine.mp4 there in between.
    void output_follows_input() {
        QFETCH(QString, typed_output);
        QFETCH(QString, after_second);
        const QString d = files_.path();
        after_second.replace(QStringLiteral("{d}"), d);
        typed_output.replace(QStringLiteral("{d}"), d);
        VideoRepairPanel panel;
        panel.show();
        // Focus changes, and the editingFinished signal they cause, need an active window. A
        // window that is merely shown is not enough for the Tab key below.
        QVERIFY(QTest::qWaitForWindowActive(&panel));

        // Typed into the input field, then left with Tab.
        panel.in_path_input->setFocus();
        QTest::keyClicks(panel.in_path_input, d + QStringLiteral("/first.mp4"));
        // Leaving the field is what makes a line edit emit editingFinished; the typed characters
        // alone do not.
        QTest::keyClick(panel.in_path_input, Qt::Key_Tab);
        QCOMPARE(panel.out_path_input->text(), d + QStringLiteral("/first_repaired.mp4"));
        // "-" means the output is left alone. It has to differ from an empty text, because a field
        // the user emptied by hand is a case of its own.
        if (typed_output != QStringLiteral("-")) {
            panel.out_path_input->setFocus();
            // Real key presses are used because a line edit emits textEdited for those and not for
            // setText(). For the row with an empty text, keyClicks() below sends nothing and the
            // field stays cleared.
            QTest::keyClick(panel.out_path_input, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(panel.out_path_input, Qt::Key_Delete);
            QTest::keyClicks(panel.out_path_input, typed_output);
        }
        // Dropped on the panel.
        app_test::write_file(file(QStringLiteral("second.mov")), app_test::clean_video());
        // The events hold only a pointer to this object, so it has to outlive both of them.
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(file(QStringLiteral("second.mov")))});
        // A drop is preceded by a drag entering the widget, so the two events are sent in that
        // order. sendEvent() delivers each one before it returns, and the fields can be read
        // straight afterwards.
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&panel, &enter);
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&panel, &drop);
        QCOMPARE(panel.in_path_input->text(), file(QStringLiteral("second.mov")));
        QCOMPARE(panel.out_path_input->text(), after_second);
    }

    // Choosing the input through the real open dialog; the output field is
    // filled only when it is empty or holds only spaces.
    void browse_input_data() {
        QTest::addColumn<QString>("output_before");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<QString>("output_after");
        const QString repaired = QDir(QDir::tempPath()).filePath(QStringLiteral("x"));
        // "<repaired>" is a marker that the test replaces with the full path of clip_repaired.mp4
        // in the fixtures' folder.
        QTest::newRow("empty output is filled") << "" << false << "<repaired>";
        QTest::newRow("spaces count as empty") << "   " << false << "<repaired>";
        QTest::newRow("an output typed by the user stays") << "/somewhere/keep.mp4" << false << "/somewhere/keep.mp4";
        QTest::newRow("cancel changes nothing") << "" << true << "";
    }

    void browse_input() {
        QFETCH(QString, output_before);
        QFETCH(bool, cancel);
        QFETCH(QString, output_after);
        const QString chosen = file(QStringLiteral("clip.mp4"));
        if (output_after == QStringLiteral("<repaired>")) output_after = file(QStringLiteral("clip_repaired.mp4"));

        VideoRepairPanel panel;
        // A recognisable old value: after a cancelled dialog it must still be there.
        panel.in_path_input->setText(QStringLiteral("before"));
        QTest::keyClicks(panel.out_path_input, output_before);  // as the user types it
        QString caption;
        QStringList filters;
        QWidget* parent = nullptr;
        // What the dialog shows is copied into locals here, because the dialog may be gone once
        // the click returns. A failed check inside the lambda leaves only the lambda.
        ModalCatcher catcher([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            QVERIFY(dialog != nullptr);
            caption = dialog->windowTitle();
            filters = dialog->nameFilters();
            parent = dialog->parentWidget();
            if (cancel) {
                dialog->reject();
            } else {
                dialog->selectFile(chosen);
                // accept() is protected in QFileDialog but public in QDialog, so the call goes
                // through the base class. It is virtual, and the file dialog's own version still
                // runs.
                static_cast<QDialog*>(dialog)->accept();
            }
        });
        auto* row = panel.layout()->itemAt(1)->layout();
        qobject_cast<QPushButton*>(row->itemAt(1)->widget())->click();

        // Shows that a dialog really opened. Without it the cancel row would give less away, since
        // a button that does nothing also leaves both fields unchanged.
        QVERIFY(catcher.seen());
        QCOMPARE(caption, QStringLiteral("Select broken video files"));
        QCOMPARE(filters, QStringList({QStringLiteral("Video files (*.mp4 *.mov *.m4v *.3gp)"),
                                       QStringLiteral("All files (*.*)")}));
        QCOMPARE(parent, &panel);
        QCOMPARE(panel.in_path_input->text(), cancel ? QStringLiteral("before") : chosen);
        QCOMPARE(panel.out_path_input->text(), output_after);
    }

    void browse_output_data() {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("chosen") << false;
        QTest::newRow("cancelled") << true;
    }

    // The save dialog starts at the output field's text, untrimmed.
    void browse_output() {
        QFETCH(bool, cancel);
        const QString start = file(QStringLiteral("start_name.mp4"));
        const QString chosen = file(QStringLiteral("chosen_name.mp4"));
        VideoRepairPanel panel;
        panel.out_path_input->setText(start);
        QString caption;
        QStringList filters;
        QString start_folder;
        QStringList start_selection;
        ModalCatcher catcher([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            QVERIFY(dialog != nullptr);
            caption = dialog->windowTitle();
            filters = dialog->nameFilters();
            start_folder = dialog->directory().absolutePath();
            // Has to be read before selectFile() below, which replaces the starting selection with
            // the chosen name.
            start_selection = dialog->selectedFiles();
            if (cancel) {
                dialog->reject();
            } else {
                dialog->selectFile(chosen);
                static_cast<QDialog*>(dialog)->accept();
            }
        });
        auto* row = panel.layout()->itemAt(2)->layout();
        qobject_cast<QPushButton*>(row->itemAt(1)->widget())->click();

        QVERIFY(catcher.seen());
        QCOMPARE(caption, QStringLiteral("Save repaired video as"));
        // Only the number of filters is checked here; their wording is pinned for the open dialog.
        QCOMPARE(filters.size(), 2);
        QCOMPARE(start_folder, files_.path());
        QCOMPARE(start_selection, QStringList{start});
        // The chosen file does not exist, so accepting it raises no question about replacing
        // anything.
        QCOMPARE(panel.out_path_input->text(), cancel ? start : chosen);
    }

    // The three checks, in their order; a failed check shows its warning and
    // changes nothing else.
    void checks_of_the_repair_press_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        const QString missing_input = QStringLiteral("Select a valid video file to repair.");
        const QString missing_output = QStringLiteral("Choose where to save the repaired copy.");
        const QString same = QStringLiteral(
            "Choose a different filename for the repaired copy -- this tool never overwrites the original.");
        // {d} stands for the folder of the fixtures; a row starting with
        // "cd:" runs with that folder as the working folder.
        QTest::newRow("both empty: only the input warning") << "" << "" << "Missing info" << missing_input;
        // The output is a usable path here, so the warning can only come from the input, whose
        // spaces count as nothing entered.
        QTest::newRow("input of spaces") << "   " << "{d}/out.mp4" << "Missing info" << missing_input;
        QTest::newRow("input names nothing") << "{d}/nothing.mp4" << "{d}/out.mp4" << "Missing info" << missing_input;
        QTest::newRow("no output") << "{d}/clip.mp4" << "" << "Missing info" << missing_output;
        QTest::newRow("output of spaces") << "{d}/clip.mp4" << "  \t " << "Missing info" << missing_output;
        QTest::newRow("same path") << "{d}/clip.mp4" << "{d}/clip.mp4" << "Invalid output" << same;
        QTest::newRow("same path with spaces around") << "  {d}/clip.mp4" << "{d}/clip.mp4  " << "Invalid output" << same;
        // Run with the fixtures' folder as the working folder, so "clip.mp4" and the absolute path
        // name one file although the two texts differ.
        QTest::newRow("relative and absolute") << "cd:clip.mp4" << "{d}/clip.mp4" << "Invalid output" << same;
        QTest::newRow("dot segment") << "{d}/clip.mp4" << "{d}/./clip.mp4" << "Invalid output" << same;
        // Nothing here creates "sub", so the file system cannot follow this path step by step. The
        // two names are recognised as equal only if "sub/.." is folded away as text.
        QTest::newRow("dot-dot segment") << "{d}/clip.mp4" << "{d}/sub/../clip.mp4" << "Invalid output" << same;
        QTest::newRow("doubled separator") << "{d}/clip.mp4" << "{d}//clip.mp4" << "Invalid output" << same;
        // The two paths differ as text even after folding. They match only once the link is
        // followed to its target.
        QTest::newRow("symbolic link to the input") << "{d}/clip.mp4" << "{d}/link.mp4" << "Invalid output" << same;
        // A hard link has no target to follow: both names are equal entries for one file. Only the
        // file's identity on disk shows that writing to one would overwrite the other.
        QTest::newRow("hard link to the input") << "{d}/clip.mp4" << "{d}/hard.mp4" << "Invalid output" << same;
        QTest::newRow("input reached through a linked folder") << "{d}/linked_folder/clip.mp4" << "{d}/clip.mp4"
                                                               << "Invalid output" << same;
        QTest::newRow("input is a folder") << "{d}" << "{d}/out.mp4" << "Missing info"
                                           << "{d} is a folder -- select the video file itself to repair.";
        // 260 letters and the four of ".mp4" make 264 bytes, over the 255 that common file systems
        // allow for one name.
        const QString long_name = QString(260, QLatin1Char('n')) + QStringLiteral(".mp4");
        QTest::newRow("name too long for a file")
            << "{d}/clip.mp4" << "{d}/" + long_name << "Invalid output"
            << "The name " + long_name + " is too long for a file -- choose a shorter name for the repaired copy.";
        // 200 characters of two bytes each: 400 bytes, beyond the 255 a name may hold.
        const QString wide_name = QString(200, QChar(0x00e9)) + QStringLiteral(".mp4");
        // With its extension the name has only 204 characters, so a limit counted in characters
        // would let it through. The length has to be measured in encoded bytes.
        QTest::newRow("name of wide characters too long")
            << "{d}/clip.mp4" << "{d}/" + wide_name << "Invalid output"
            << "The name " + wide_name + " is too long for a file -- choose a shorter name for the repaired copy.";
    }

    // Each row is a press that must be refused. After the warning itself, the checks establish
    // that the refusal came before any side effect: no log line, no worker, no staging folder, and
    // the input's bytes unchanged.
    void checks_of_the_repair_press() {
        QFETCH(QString, input);
        QFETCH(QString, output);
        QFETCH(QString, title);
        QFETCH(QString, text);
        const QString d = files_.path();
        // Both links are made by the first row and kept for the others. Later calls fail because
        // the names exist, and their results are left unread for that reason.
        QFile::link(file(QStringLiteral("clip.mp4")), file(QStringLiteral("link.mp4")));
        QFile::link(d, file(QStringLiteral("linked_folder")));
        // link() fails on an existing name and its result is checked below, so the hard link is
        // made only once for all rows.
        if (!QFileInfo::exists(file(QStringLiteral("hard.mp4")))) {
            QCOMPARE(::link(QFile::encodeName(file(QStringLiteral("clip.mp4"))).constData(),
                            QFile::encodeName(file(QStringLiteral("hard.mp4"))).constData()),
                     0);
        }
        // "cd:" is cut off before the path is used. cleanup() restores the working folder after
        // the row.
        if (input.startsWith(QStringLiteral("cd:"))) {
            input = input.mid(3);
            QDir::setCurrent(d);
        }
        input.replace(QStringLiteral("{d}"), d);
        output.replace(QStringLiteral("{d}"), d);
        text.replace(QStringLiteral("{d}"), d);
        const QByteArray original = app_test::read_file(file(QStringLiteral("clip.mp4")));

        VideoRepairPanel panel;
        // The input chosen and left, which fills the output; then the output
        // as the user made it.
        panel.in_path_input->setText(input);
        // setText() does not emit editingFinished, so the signal is raised by hand. The output is
        // set after it; in the other order the panel's derived name could replace the row's text.
        emit panel.in_path_input->editingFinished();
        panel.out_path_input->setText(output);
        const std::optional<Warning> warning = press_repair(panel);

        QVERIFY(warning.has_value());
        QCOMPARE(warning->title, title);
        QCOMPARE(warning->text, text);
        QVERIFY(warning->warning_icon);
        QVERIFY(warning->ok_only);
        QCOMPARE(warning->parent, &panel);
        QVERIFY(panel.log->toPlainText().isEmpty());
        QVERIFY(panel.repair_btn->isEnabled());
        QVERIFY(panel.worker == nullptr);
        QVERIFY(staging().isEmpty());
        QCOMPARE(app_test::read_file(file(QStringLiteral("clip.mp4"))), original);
    }

    // A repair through the worker: the log's lines in order, the destination
    // holding exactly the engine's copy, the staging folder gone.
    void successful_repair_data() {
        QTest::addColumn<QString>("input_name");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("written_at");
        QTest::addColumn<bool>("damaged_start");
        // The output folder and its parent are both absent, so the save has to create two levels.
        QTest::newRow("clean file, new nested folders")
            << "ok/clip.mp4" << "{d}/new/deeper/clip_repaired.mp4" << "{d}/new/deeper/clip_repaired.mp4" << false;
        QTest::newRow("damaged start") << "ok/start.mp4" << "{d}/ok/start_repaired.mp4"
                                       << "{d}/ok/start_repaired.mp4" << true;
        // The name entered is an existing folder, so `written_at` differs from `output`: the copy
        // is expected at ok/folder/clip_repaired.mp4.
        QTest::newRow("existing folder: the copy goes inside under the repaired name")
            << "ok/clip.mp4" << "{d}/ok/folder" << "{d}/ok/folder/clip_repaired.mp4" << false;
        QTest::newRow("relative destination without a folder part")
            << "ok/clip.mp4" << "cd:here_repaired.mp4" << "{d}/here_repaired.mp4" << false;
        QTest::newRow("names in other scripts") << QStringLiteral("Ördner/видео_映像.mp4")
                                                << QStringLiteral("{d}/Ördner/видео_映像_repaired.mp4")
                                                << QStringLiteral("{d}/Ördner/видео_映像_repaired.mp4") << true;
        // Paths with tags and an entity must come out letter for letter. If the log or the result
        // read them as rich text, "<b>" would vanish and "&amp;" would shrink to "&".
        QTest::newRow("names that look like markup") << "ok/<b>clip &amp; more.mp4" << "{d}/ok/<i>out.mp4"
                                                     << "{d}/ok/<i>out.mp4" << false;
    }

    void successful_repair() {
        QFETCH(QString, input_name);
        QFETCH(QString, output);
        QFETCH(QString, written_at);
        QFETCH(bool, damaged_start);
        const QString d = files_.path();
        const QString input = file(input_name);
        QVERIFY(!app_test::write_file(input, damaged_start ? app_test::damaged_start_video()
                                                           : app_test::clean_video())
                     .isEmpty());
        QDir().mkpath(file(QStringLiteral("ok/folder")));
        // Keeps the destination of the folder row free. A file there would bring up the question
        // about replacing it, which this test does not answer.
        QFile::remove(file(QStringLiteral("ok/folder/clip_repaired.mp4")));
        if (output.startsWith(QStringLiteral("cd:"))) {
            output = output.mid(3);
            QDir::setCurrent(d);
        }
        output.replace(QStringLiteral("{d}"), d);
        written_at.replace(QStringLiteral("{d}"), d);
        const QByteArray original = app_test::read_file(input);
        // The scratch folder is files_, not temp_root_, so the direct engine run leaves nothing
        // where staging folders are counted.
        const EngineAnswer expected = ask_engine(input, false, d);
        QVERIFY(expected.result.repaired);
        // A clean video has to come through unchanged, byte for byte, so for those rows the input
        // itself is a second reference beside the engine's answer.
        if (!damaged_start) QCOMPARE(expected.bytes, original);

        VideoRepairPanel panel;
        panel.in_path_input->setText(input);
        panel.out_path_input->setText(output);
        QVERIFY(!press_repair(panel).has_value());
        // Holds however fast the repair is: the worker's result is handed over through the event
        // loop, which has not run again since the click.
        QVERIFY(!panel.repair_btn->isEnabled());
        QVERIFY(wait_until_idle(panel));

        // The log and the result both name the copy by its full path.
        QStringList lines{QStringLiteral("Repairing %1 ...").arg(input)};
        // Fixes the order of the log: the engine's notes, the lines about checking the copy, an
        // empty line, then the closing sentence with the absolute path, even where a relative one
        // was entered.
        lines << as_log_lines(expected.result) << app_test::check_lines(written_at) << QString()
              << QStringLiteral("Done. Repaired copy saved to: ") + written_at;
        QCOMPARE(app_test::log_lines(panel.log), lines);
        if (!damaged_start) QCOMPARE(lines[1], QStringLiteral("- ") + app_test::CLEAN_NOTE);
        QCOMPARE(app_test::read_file(written_at), expected.bytes);
        QCOMPARE(app_test::read_file(input), original);
        QVERIFY(staging().isEmpty());
        check_result(panel, "success", QString::fromUtf8(video_repair_ui::SUCCESS_HEADLINE),
                     app_test::saved_detail(written_at));
        QVERIFY(!panel.play_btn->isHidden() && !panel.open_folder_btn->isHidden());
        QVERIFY(panel.ransomware_offer_btn->isHidden());
        QCOMPARE(panel.progress_bar->value(), panel.progress_bar->maximum());
        QCOMPARE(panel.progress_bar->text(), QStringLiteral("Done"));
    }

    // A file already at the destination that the user did not confirm in
    // the save dialog is replaced only when the user says so.
    void existing_destination_data() {
        QTest::addColumn<QString>("output");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<QString>("written_at");  // empty: nothing written
        const int replace = int(ExistingFileChoice::replace);
        const int keep_both = int(ExistingFileChoice::keep_both);
        const int cancel = int(ExistingFileChoice::cancel);
        QTest::newRow("replace") << "{d}/taken/clip_repaired.mp4" << replace << true << "{d}/taken/clip_repaired.mp4";
        // clip_repaired.mp4 and "clip_repaired (2).mp4" are both taken before the press, so 3 is
        // the first free number.
        QTest::newRow("keep both: the next free number")
            << "{d}/taken/clip_repaired.mp4" << keep_both << true << "{d}/taken/clip_repaired (3).mp4";
        QTest::newRow("cancel") << "{d}/taken/clip_repaired.mp4" << cancel << true << "";
        // Entering the folder gives the derived name clip_repaired.mp4 inside it, which exists.
        // The question is therefore asked about the derived path and not about the folder.
        QTest::newRow("a folder's derived name is taken") << "{d}/taken" << keep_both << true
                                                          << "{d}/taken/clip_repaired (3).mp4";
        QTest::newRow("confirmed in the save dialog") << "save:{d}/taken/clip_repaired.mp4" << cancel << false
                                                      << "{d}/taken/clip_repaired.mp4";
        // In the rows where no question is expected the prepared answer is cancel. If the question
        // came up after all, nothing would be written and the row would fail.
        QTest::newRow("free: no question") << "{d}/taken/free.mp4" << cancel << false << "{d}/taken/free.mp4";
    }

    void existing_destination() {
        QFETCH(QString, output);
        QFETCH(int, answer);
        QFETCH(bool, asked);
        QFETCH(QString, written_at);
        const QString d = files_.path();
        output.replace(QStringLiteral("{d}"), d);
        written_at.replace(QStringLiteral("{d}"), d);
        // Rows replace or add files in this folder, so it is built afresh each time with the same
        // two older copies.
        QDir(file(QStringLiteral("taken"))).removeRecursively();
        const QByteArray older("an older copy");
        for (const char* name : {"clip_repaired.mp4", "clip_repaired (2).mp4"}) {
            app_test::write_file(file(QStringLiteral("taken/") + QString::fromLatin1(name)), older);
        }
        const QStringList before = QDir(file(QStringLiteral("taken"))).entryList(QDir::Files);

        VideoRepairPanel panel;
        panel.in_path_input->setText(file(QStringLiteral("clip.mp4")));
        if (output.startsWith(QStringLiteral("save:"))) {
            output = output.mid(5);
            // The save dialog itself asks whether to replace the file there;
            // the user says yes.
            QTimer confirm;
            // The question opens inside the dialog's accept(), while the catcher's function is
            // still running and waiting for it. A timer goes on firing in that nested event loop
            // and can press Yes from there.
            confirm.setInterval(5);
            connect(&confirm, &QTimer::timeout, this, [&] {
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                    // Stopped before the click so that no later tick answers twice. It also leaves
                    // a trace: an inactive timer below proves that the dialog did ask.
                    confirm.stop();
                    box->button(QMessageBox::Yes)->click();
                }
            });
            // Started before the dialog opens, because from accept() onwards this function is
            // blocked until the question is answered.
            confirm.start();
            // Lives only in this block, so it is gone before press_repair() sets up a catcher of
            // its own.
            ModalCatcher catcher([&](QWidget* modal) {
                auto* dialog = qobject_cast<QFileDialog*>(modal);
                dialog->selectFile(output);
                static_cast<QDialog*>(dialog)->accept();
            });
            panel.browse_output_btn->click();
            QVERIFY(!confirm.isActive());
            QCOMPARE(panel.out_path_input->text(), output);
        } else {
            panel.out_path_input->setText(output);
        }
        QStringList questions;
        // Takes the place of the real message box and is called during the press. It records both
        // paths it is offered and gives the row's answer at once, so nothing modal opens.
        panel.prompts.existing_file = [&](QWidget* parent, const QString& existing, const QString& alternative) {
            questions << existing << alternative;
            // On failure QCOMPARE runs a bare return, which would not compile in a function that
            // returns a value. The inner lambda returns nothing and makes it usable here.
            [&] { QCOMPARE(parent, &panel); }();
            return ExistingFileChoice(answer);
        };
        QVERIFY(!press_repair(panel).has_value());
        QVERIFY(wait_until_idle(panel));

        if (asked) {
            // The list holds one pair, so the question was asked exactly once, about the taken
            // name and with the first free number as the alternative.
            QCOMPARE(questions, QStringList({file(QStringLiteral("taken/clip_repaired.mp4")),
                                             file(QStringLiteral("taken/clip_repaired (3).mp4"))}));
        } else {
            QVERIFY(questions.isEmpty());
        }
        QStringList files = QDir(file(QStringLiteral("taken"))).entryList(QDir::Files);
        // Cancel ends the press before anything begins: the folder's listing is the same, and
        // there is no log line, worker or staging folder.
        if (written_at.isEmpty()) {
            QCOMPARE(files, before);
            QVERIFY(panel.log->toPlainText().isEmpty());
            QVERIFY(panel.worker == nullptr);
            QVERIFY(staging().isEmpty());
        } else {
            QCOMPARE(app_test::read_file(written_at), app_test::clean_video());
            QCOMPARE(app_test::log_lines(panel.log).last(), QStringLiteral("Done. Repaired copy saved to: ") + written_at);
        }
        // Every other file there is as it was.
        for (const QString& name : before) {
            const QString path = QDir(file(QStringLiteral("taken"))).filePath(name);
            // After "Replace" only clip_repaired.mp4 may differ from the older bytes; after "Keep
            // both" neither older copy may.
            if (path != written_at) QCOMPARE(app_test::read_file(path), older);
        }
    }

    // The question itself: the existing file's name, the name "Keep both"
    // would give, three answers; Enter keeps both.
    void existing_file_question_box_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("answer");
        QTest::newRow("Replace") << "Replace" << int(ExistingFileChoice::replace);
        QTest::newRow("Keep both") << "Keep both" << int(ExistingFileChoice::keep_both);
        QTest::newRow("Cancel") << "Cancel" << int(ExistingFileChoice::cancel);
    }

    // Exercises the real box from message_box_prompts(), which existing_destination() replaces
    // with its own function. The call below returns only after the catcher has pressed the row's
    // button.
    void existing_file_question_box() {
        QFETCH(QString, button);
        QFETCH(int, answer);
        QWidget parent;
        QString text;
        QStringList buttons;
        QString default_button;
        ModalCatcher catcher([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            text = box->text();
            // Button texts may contain "&" to mark a keyboard shortcut, so it is removed before
            // comparing. text() returns a copy, and the button itself is not changed.
            for (QAbstractButton* each : box->buttons()) buttons << each->text().remove(QLatin1Char('&'));
            default_button = box->defaultButton()->text();
            for (QAbstractButton* each : box->buttons()) {
                if (each->text().remove(QLatin1Char('&')) == button) each->click();
            }
        });
        const ExistingFileChoice choice = video_repair_ui::message_box_prompts().existing_file(
            &parent, QStringLiteral("/v/clip_repaired.mp4"), QStringLiteral("/v/clip_repaired (2).mp4"));
        QCOMPARE(int(choice), answer);
        // The existing file is named by its full path, the alternative by its file name only,
        // since it would go in the same folder.
        QCOMPARE(text, QStringLiteral("/v/clip_repaired.mp4 already exists.\n\nReplace it, or keep both and save "
                                      "the repaired copy as clip_repaired (2).mp4?"));
        // The order of buttons in a message box depends on the platform's style, so the texts are
        // sorted and only the set is compared.
        buttons.sort();
        QCOMPARE(buttons, QStringList({QStringLiteral("Cancel"), QStringLiteral("Keep both"), QStringLiteral("Replace")}));
        QCOMPARE(default_button, QStringLiteral("Keep both"));
    }

    // Not repaired: the notes, an empty line, the closing sentence; nothing
    // at the destination, and the empty staging folder waits for the exit.
    void result_not_repaired() {
        const QString input = app_test::write_file(file(QStringLiteral("no_index.mp4")), app_test::no_index_video());
        const QString output = file(QStringLiteral("no_index_repaired.mp4"));
        const EngineAnswer expected = ask_engine(input, false, files_.path());
        // Checks the fixture before the panel: if the engine could repair this file, the rest
        // would test the wrong path.
        QVERIFY(!expected.result.repaired);
        QVERIFY(!expected.result.notes.empty());

        VideoRepairPanel panel;
        panel.in_path_input->setText(input);
        panel.out_path_input->setText(output);
        press_repair(panel);
        QVERIFY(wait_until_idle(panel));

        QStringList lines{QStringLiteral("Repairing %1 ...").arg(input)};
        // The index is lost: the rebuild is offered.
        QVERIFY(expected.result.index_lost);
        // The line offering the rebuild follows the engine's notes and comes before the empty line
        // that sets off the closing sentence.
        lines << as_log_lines(expected.result) << QString::fromUtf8(video_repair_ui::INDEX_LOST_LINE) << QString()
              << QStringLiteral("Could not repair this file.");
        QCOMPARE(app_test::log_lines(panel.log), lines);
        QVERIFY(!QFileInfo::exists(output));
        const QStringList folders = staging();
        QCOMPARE(folders.size(), 1);
        QVERIFY(QDir(QDir(temp_root_.path()).filePath(folders[0])).isEmpty());
        check_result(panel, "failure", QString::fromUtf8(video_repair_ui::FAILURE_HEADLINE),
                     QString::fromUtf8(video_repair_ui::INDEX_LOST_DETAIL));
        QVERIFY(!panel.reference_row->isHidden());
        for (QPushButton* offer : {panel.play_btn, panel.open_folder_btn, panel.ransomware_offer_btn}) {
            QVERIFY(offer->isHidden());
        }
        // A full bar means that the run has ended, not that it succeeded. A failed repair fills it
        // as well.
        QCOMPARE(panel.progress_bar->value(), panel.progress_bar->maximum());
    }

    // When the normal search ran out of reach before finding any structure,
    // the log says so in plain words and Repair offers ransomware mode,
    // which searches the whole file; a file the search covered whole gets
    // no such offer.
    void ransomware_offer_data() {
        QTest::addColumn<qint64>("damaged_bytes");
        QTest::addColumn<bool>("offered");
        // 9 MiB is 9,437,184 bytes of zeros, more than the 8,388,608 the normal search covers, so
        // the clean video behind them is out of its reach.
        QTest::newRow("damage beyond the normal reach") << qint64(9) * 1024 * 1024 << true;
        // Here the file is 4,096 zeros and 64 further bytes, 4,160 in all. The normal search sees
        // the whole of it, and a wider one could find nothing more.
        QTest::newRow("whole file searched") << qint64(4096) << false;
    }

    void ransomware_offer() {
        QFETCH(qint64, damaged_bytes);
        QFETCH(bool, offered);
        // Zeros where the start was (no valid box), then a clean file; with
        // 4 KiB of zeros there is no structure after them either.
        const QByteArray tail = offered ? app_test::clean_video() : QByteArray(64, '\x11');
        const QString input =
            app_test::write_file(file(QStringLiteral("deep.mp4")), QByteArray(damaged_bytes, '\0') + tail);
        const QString output = file(QStringLiteral("deep_repaired.mp4"));
        // Both rows use the same names, and the offered row ends by writing this file. Left in
        // place, it would bring up the question about replacing it.
        QFile::remove(output);
        const EngineAnswer normal = ask_engine(input, false, files_.path());
        QVERIFY(!normal.result.repaired);

        VideoRepairPanel panel;
        panel.in_path_input->setText(input);
        panel.out_path_input->setText(output);
        press_repair(panel);
        QVERIFY(wait_until_idle(panel));

        // Used twice: the log adds a sentence naming the button to press, while the result area
        // shows the hint alone.
        const QString hint = QStringLiteral(
            "The normal search looked through the first 8,388,608 bytes of the file and found no intact "
            "structure there -- the damage may reach further. Ransomware mode searches the whole file.");
        QStringList lines{QStringLiteral("Repairing %1 ...").arg(input)};
        lines << as_log_lines(normal.result);
        if (offered) lines << hint + QStringLiteral(" Press \"Try ransomware mode\" to run it.");
        lines << QString() << QStringLiteral("Could not repair this file.");
        QCOMPARE(app_test::log_lines(panel.log), lines);
        QCOMPARE(panel.ransomware_offer_btn->isHidden(), !offered);
        if (!offered) return;
        check_result(panel, "failure", QString::fromUtf8(video_repair_ui::FAILURE_HEADLINE), hint);

        // No path is entered again: the offer starts a new run on the same input and output, with
        // ransomware mode ticked for the user.
        panel.ransomware_offer_btn->click();
        QVERIFY(panel.ransomware_checkbox->isChecked());
        QVERIFY(wait_until_idle(panel));
        QVERIFY(panel.worker->ransomware_mode);
        const EngineAnswer ransomware = ask_engine(input, true, files_.path());
        QVERIFY(ransomware.result.repaired);
        QCOMPARE(app_test::read_file(output), ransomware.bytes);
        QVERIFY(panel.ransomware_offer_btn->isHidden());
        // The log now holds both runs, so only the second run's opening line is looked for.
        QVERIFY(panel.log->toPlainText().contains(QStringLiteral("Repairing %1 (ransomware mode) ...").arg(input)));
    }

    // An error raised by the engine arrives through `failed` as one line.
    void engine_error() {
        // A socket exists but cannot be opened for reading.
        const QString input = file(QStringLiteral("a_socket.mp4"));
        // bind() fails if its path already exists, so the name has to be free.
        QFile::remove(input);
        const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(sock >= 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray encoded = QFile::encodeName(input);
        // The address holds the path in a small fixed array. Requiring a strictly shorter path
        // leaves at least one byte for the closing zero, which the empty braces above already put
        // there.
        QVERIFY(encoded.size() < qsizetype(sizeof(address.sun_path)));
        std::memcpy(address.sun_path, encoded.constData(), static_cast<std::size_t>(encoded.size()));
        // bind() is what creates the socket's entry in the folder. The panel's check that the
        // input exists then passes, and the failure comes from the engine.
        QCOMPARE(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        const QString output = file(QStringLiteral("from_a_socket.mp4"));
        QString engine_message;
        try {
            // The scratch file is placed under temp_root_ on purpose: if the engine named its
            // output in the message, that folder would appear in the text, which is checked
            // further down.
            ask_engine(input, false, temp_root_.path());
        } catch (const std::exception& error) {
            engine_message = QString::fromUtf8(error.what());
        }
        QVERIFY(!engine_message.isEmpty());

        VideoRepairPanel panel;
        panel.in_path_input->setText(input);
        panel.out_path_input->setText(output);
        QVERIFY(!press_repair(panel).has_value());
        QVERIFY(wait_until_idle(panel));

        // The whole log is two lines. After an exception there is no result, so no notes and no
        // closing sentence follow.
        QCOMPARE(app_test::log_lines(panel.log),
                 QStringList({QStringLiteral("Repairing %1 ...").arg(input), QStringLiteral("ERROR: ") + engine_message}));
        QVERIFY(!QFileInfo::exists(output));
        QCOMPARE(staging().size(), 1);
        QVERIFY(!engine_message.contains(temp_root_.path()));
        check_result(panel, "failure", QString::fromUtf8(video_repair_ui::FAILURE_HEADLINE),
                     QStringLiteral("The log below says why."));
        ::close(sock);
        // Closing a socket does not remove its entry from the folder.
        QFile::remove(input);
    }

    // The worker alone: exactly one signal per run, carried across threads.
    void worker_reports_through_one_signal_data() {
        QTest::addColumn<bool>("input_is_a_folder");
        QTest::newRow("result") << false;
        QTest::newRow("error") << true;
    }

    void worker_reports_through_one_signal() {
        QFETCH(bool, input_is_a_folder);
        // The panel turns a folder away before any worker starts, so the worker is given one
        // directly here to make the engine fail.
        const QString input = input_is_a_folder ? files_.path() : file(QStringLiteral("clip.mp4"));
        const QString staged = QDir(temp_root_.path()).filePath(QStringLiteral("worker_only.mp4"));
        VideoRepairWorker worker(input, staged);
        QCOMPARE(worker.input_path, input);
        QCOMPARE(worker.output_path, staged);
        QVERIFY(!worker.ransomware_mode);
        // Counted on this thread: the worker emits from its own, and a
        // QSignalSpy would record there while this thread reads it.
        int done = 0;
        int failed = 0;
        std::optional<video_repair::RepairResult> received;
        // With `this` as context the lambda runs on the test's thread: a signal from the worker's
        // thread is queued and delivered by the event loop. The counters therefore need no lock.
        connect(&worker, &VideoRepairWorker::finished_ok, this, [&](const video_repair::RepairResult& result) {
            ++done;
            received = result;
        });
        connect(&worker, &VideoRepairWorker::failed, this, [&] { ++failed; });
        worker.start();
        // Both conditions are needed. The thread can be finished while its signal is still queued,
        // and the signal can arrive shortly before the thread ends.
        QVERIFY(QTest::qWaitFor([&] { return worker.isFinished() && done + failed > 0; }, REPAIR_TIMEOUT_MS));
        // Delivers anything still in the queue, so a second signal would be counted before the
        // comparison.
        QCoreApplication::processEvents();
        QCOMPARE(done + failed, 1);
        QCOMPARE(failed, input_is_a_folder ? 1 : 0);
        if (!input_is_a_folder) {
            QVERIFY(received.has_value());
            QVERIFY(received->repaired);
            QCOMPARE(received->output_path, std::optional<fs::path>(video_repair_ui::to_fs_path(staged)));
            QCOMPARE(app_test::read_file(staged), app_test::clean_video());
        }
        // This copy lies directly in temp_root_ and not in a staging folder, so it is removed
        // here.
        QFile::remove(staged);
    }

    // The check box selects the engine's ransomware mode, and the first log
    // line says so.
    void ransomware_routing_data() {
        QTest::addColumn<bool>("ransomware");
        QTest::addColumn<bool>("damaged_start");
        QTest::newRow("ransomware mode, intact start: turned away") << true << false;
        QTest::newRow("ransomware mode, damaged start") << true << true;
        QTest::newRow("normal mode, intact start") << false << false;
        QTest::newRow("normal mode, damaged start") << false << true;
    }

    void ransomware_routing() {
        QFETCH(bool, ransomware);
        QFETCH(bool, damaged_start);
        const QString input = app_test::write_file(
            file(QStringLiteral("routing.mp4")),
            damaged_start ? app_test::damaged_start_video() : app_test::clean_video());
        const QString output = file(QStringLiteral("routing_repaired.mp4"));
        // All four rows write to the same destination. A copy left by the previous row would raise
        // the question about replacing it.
        QFile::remove(output);
        const EngineAnswer expected = ask_engine(input, ransomware, files_.path());

        VideoRepairPanel panel;
        panel.in_path_input->setText(input);
        panel.out_path_input->setText(output);
        panel.ransomware_checkbox->setChecked(ransomware);
        press_repair(panel);
        QVERIFY(wait_until_idle(panel));
        QVERIFY(panel.worker != nullptr);
        QCOMPARE(panel.worker->ransomware_mode, ransomware);

        // The form of arg() with two values fills both places in one pass, so a path that itself
        // contains "%2" is not altered.
        QStringList lines{QStringLiteral("Repairing %1%2 ...")
                              .arg(input, ransomware ? QStringLiteral(" (ransomware mode)") : QString())};
        lines << as_log_lines(expected.result);
        // Only a repaired copy is checked afterwards, so a refused file has no such lines.
        if (expected.result.repaired) lines << app_test::check_lines(output);
        lines << QString()
              << (expected.result.repaired ? QStringLiteral("Done. Repaired copy saved to: ") + output
                                           : QStringLiteral("Could not repair this file."));
        QCOMPARE(app_test::log_lines(panel.log), lines);
        QCOMPARE(QFileInfo::exists(output), expected.result.repaired);
        if (expected.result.repaired) QCOMPARE(app_test::read_file(output), expected.bytes);
        // The other comparisons would pass if panel and engine were wrong in the same way. This
        // one fixes the outcome itself: of the four combinations only ransomware mode on an intact
        // start is turned away.
        QCOMPARE(expected.result.repaired, !(ransomware && !damaged_start));
    }

    // Two accepted presses: two staging folders of their own, and the log
    // keeps the first repair's lines before the second's.
    void two_presses_in_a_row() {
        // The first input cannot be repaired, so its staging folder stays and there is something
        // to count beside the second one.
        const QString first = app_test::write_file(file(QStringLiteral("first.mp4")), app_test::no_index_video());
        const QString second = file(QStringLiteral("clip.mp4"));
        const EngineAnswer first_answer = ask_engine(first, false, files_.path());

        VideoRepairPanel panel;
        panel.in_path_input->setText(first);
        panel.out_path_input->setText(file(QStringLiteral("first_repaired.mp4")));
        press_repair(panel);
        QVERIFY(wait_until_idle(panel));
        const QStringList after_first = staging();
        QCOMPARE(after_first.size(), 1);

        panel.in_path_input->setText(second);
        panel.out_path_input->setText(file(QStringLiteral("second_repaired.mp4")));
        press_repair(panel);
        // Listed before events are processed again, so the second repair cannot have cleaned up
        // yet: the folder left by the first and the new one make two.
        const QStringList during_second = staging();
        QVERIFY(wait_until_idle(panel));

        QCOMPARE(during_second.size(), 2);
        QStringList lines{QStringLiteral("Repairing %1 ...").arg(first)};
        lines << as_log_lines(first_answer.result) << QString::fromUtf8(video_repair_ui::INDEX_LOST_LINE) << QString()
              << QStringLiteral("Could not repair this file.")
              << QString() << QString::fromLatin1(video_repair_ui::RUN_SEPARATOR)
              << QStringLiteral("Repairing %1 ...").arg(second) << QStringLiteral("- ") + app_test::CLEAN_NOTE
              << app_test::check_lines(file(QStringLiteral("second_repaired.mp4"))) << QString()
              << QStringLiteral("Done. Repaired copy saved to: ") + file(QStringLiteral("second_repaired.mp4"));
        QCOMPARE(app_test::log_lines(panel.log), lines);
        // The second repair succeeded and removed its own folder only; the first one's is
        // untouched.
        QCOMPARE(staging(), after_first);
    }

    // Failures on the GUI thread end in one "ERROR: " line with the
    // platform's words; Repair is usable again and the staged copy stays.
    void failures_on_the_gui_thread_data() {
        QTest::addColumn<QString>("output");
        QTest::addColumn<bool>("temp_folder_fails");
        QTest::addColumn<QString>("error_start");
        QTest::addColumn<QString>("platform_message");
        QTest::newRow("temporary folder cannot be made")
            << "{d}/never.mp4" << true << "ERROR: Could not create a temporary folder in "
            << platform_words(std::errc::no_such_file_or_directory);
        // "plain_file" is an ordinary file, so no folder can be made beneath it, and the platform
        // answers that it is not a directory.
        QTest::newRow("destination's folder cannot be made")
            << "{d}/plain_file/sub/out.mp4" << false << "ERROR: Could not create the folder '{d}/plain_file/sub': "
            << platform_words(std::errc::not_a_directory);
        // "blocked" is a folder, so the copy should go to blocked/clip_repaired.mp4. That is a
        // folder too, which leads to blocked/clip_repaired.mp4/clip_repaired.mp4, again a folder,
        // and there the write fails.
        QTest::newRow("the copy cannot be written")
            << "{d}/blocked" << false
            << "ERROR: Could not save the repaired copy as '{d}/blocked/clip_repaired.mp4/clip_repaired.mp4': "
            << platform_words(std::errc::is_a_directory);
    }

    void failures_on_the_gui_thread() {
        QFETCH(QString, output);
        QFETCH(bool, temp_folder_fails);
        QFETCH(QString, error_start);
        QFETCH(QString, platform_message);
        const QString d = files_.path();
        output.replace(QStringLiteral("{d}"), d);
        error_start.replace(QStringLiteral("{d}"), d);
        app_test::write_file(file(QStringLiteral("plain_file")), QByteArray("a file, not a folder"));
        app_test::write_file(file(QStringLiteral("blocked/clip_repaired.mp4/clip_repaired.mp4/inside")),
                             QByteArray("keeps the folder"));
        const QString input = file(QStringLiteral("clip.mp4"));
        // Set after the fixtures are written and before the press, which is when the panel makes
        // its staging folder.
        if (temp_folder_fails) qputenv("TMPDIR", QFile::encodeName(file(QStringLiteral("no_such_folder"))));

        VideoRepairPanel panel;
        panel.in_path_input->setText(input);
        panel.out_path_input->setText(output);
        // A destination that is already taken may raise the question. Answering with replace lets
        // the run go on to the save, whose failure is the point of the row.
        panel.prompts.existing_file = [](QWidget*, const QString&, const QString&) {
            return ExistingFileChoice::replace;
        };
        QVERIFY(!press_repair(panel).has_value());
        QVERIFY(wait_until_idle(panel));

        const QStringList lines = app_test::log_lines(panel.log);
        const QString error_line = lines.last();
        // Only the start and the end of the line are compared, so what stands between them, such
        // as the temporary folder's path, is left open.
        QVERIFY2(error_line.startsWith(error_start), qPrintable(error_line));
        QVERIFY2(error_line.endsWith(QStringLiteral(": ") + platform_message), qPrintable(error_line));
        QVERIFY(panel.repair_btn->isEnabled());
        QVERIFY(!panel.log->toPlainText().contains(QStringLiteral("Done.")));
        if (temp_folder_fails) {
            QCOMPARE(lines.size(), 1);  // before the "Repairing" line
            QVERIFY(panel.worker == nullptr);
            return;
        }
        QCOMPARE(lines.mid(0, 2), QStringList({QStringLiteral("Repairing %1 ...").arg(input),
                                               QStringLiteral("- ") + app_test::CLEAN_NOTE}));
        // The staged copy was checked before its save failed.
        QCOMPARE(lines.size(), video_repair_ui::playback_check_built() ? 4 : 3);
        const QStringList folders = staging();
        QCOMPARE(folders.size(), 1);
        // The staged copy has the name it was to be saved under. For the row that enters the
        // folder "blocked" that is the derived clip_repaired.mp4, otherwise the last part of the
        // output path.
        const QString staged = QDir(QDir(temp_root_.path()).filePath(folders[0]))
                                   .filePath(QFileInfo(output).fileName() == QStringLiteral("blocked")
                                                 ? QStringLiteral("clip_repaired.mp4")
                                                 : QFileInfo(output).fileName());
        // The finished repair is not lost with the failed save: the complete copy is still in the
        // staging folder.
        QCOMPARE(app_test::read_file(staged), app_test::clean_video());
        // Hidden files are counted too, so a partly written helper file beside the copy would also
        // be noticed.
        QVERIFY(QDir(QDir(temp_root_.path()).filePath(folders[0])).entryList(QDir::Files | QDir::Hidden).size() == 1);
    }

    // Each staging folder is new, made atomically and open to its owner only.
    void temporary_folders_are_private() {
        const QString first = video_repair_ui::make_temp_folder();
        const QString second = video_repair_ui::make_temp_folder();
        QVERIFY(first != second);
        for (const QString& folder : {first, second}) {
            const QFileInfo info(folder);
            QVERIFY(info.isDir());
            QCOMPARE(info.absolutePath(), temp_root_.path());
            QVERIFY(info.fileName().startsWith(QStringLiteral("quorvel_video_repair_")));
            QVERIFY(info.fileName().size() > int(sizeof(video_repair_ui::TEMP_FOLDER_PREFIX)));
            struct stat status {};
            QCOMPARE(::stat(QFile::encodeName(folder).constData(), &status), 0);
            // The mask drops the bits for the file's type and keeps the permissions: 0700 lets the
            // owner read, write and enter, and gives the group and others nothing.
            QCOMPARE(status.st_mode & 0777, 0700u);
        }
        video_repair_ui::remove_folder(first);
        video_repair_ui::remove_folder(second);
        QVERIFY(!QFileInfo::exists(first) && !QFileInfo::exists(second));
        video_repair_ui::remove_folder(first);  // gone already: ignored
    }

    // Destroying the panel while its worker runs stops the repair and waits
    // for the worker: no thread outlives its object, nothing is written at
    // the destination.
    void panel_destroyed_while_a_repair_runs() {
        // 256 MiB makes the repair long enough to be still under way when the panel is deleted.
        const QString input =
            app_test::write_large_clean_video(file(QStringLiteral("large.mp4")), 256LL * 1024 * 1024);
        QVERIFY(!input.isEmpty());
        const QString output = file(QStringLiteral("large_repaired.mp4"));

        auto* panel = new VideoRepairPanel;
        panel->in_path_input->setText(input);
        panel->out_path_input->setText(output);
        press_repair(*panel);
        QVERIFY(panel->worker != nullptr);
        // A QPointer turns null when its object is destroyed, so it can be asked about the worker
        // after the panel that owned it is gone.
        QPointer<VideoRepairWorker> worker = panel->worker.get();
        // Makes sure the delete below really falls in the middle of a run; with a finished worker
        // the test would prove nothing.
        QVERIFY(worker->isRunning());
        // Must not return before the thread has ended, since Qt aborts the program when a QThread
        // object is destroyed while its thread still runs.
        delete panel;
        QVERIFY(worker.isNull());
        QVERIFY(!QFileInfo::exists(output));
        const QStringList folders = staging();
        // Stopping midway leaves the staging folder in place, as a failed repair does. cleanup()
        // removes it afterwards.
        QCOMPARE(folders.size(), 1);
        QFile::remove(input);
    }
};

// Supplies main() with the QApplication that widgets need. The include below brings in the code
// moc generates, which is necessary because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(VideoRepairPanelTest)
#include "test_video_repair_panel.moc"
