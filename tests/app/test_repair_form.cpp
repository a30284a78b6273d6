// The repair panel's form as a user fills it in: what it shows when it
// opens, how the destination follows each new input, the file dialogs, the
// checks of a press and their messages, drops of files and folders, a new
// choice clearing the last result, long names, and the rebuild offer. Real
// widgets under the offscreen platform, real files in temporary folders;
// message boxes and file dialogs are real too, answered by a catcher.
#include <unistd.h>

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <QVBoxLayout>

#include "app/destination.h"
#include "panel_test_support.h"

using app_test::ModalCatcher;
using video_repair_ui::VideoRepairPanel;

namespace {

// What a file dialog showed when it opened.
struct DialogSeen {
    QString caption;
    QStringList filters;
    QString folder;
    QStringList selection;
    QSize size;
    bool columns_whole = true;
    QWidget* parent = nullptr;
};

// Presses `button`, records the file dialog it opens, and accepts `chosen`
// in it (or cancels it when `chosen` is empty).
DialogSeen through_dialog(QPushButton* button, const QString& chosen = {}) {
    DialogSeen seen;
    ModalCatcher catcher([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (dialog == nullptr) {
            modal->close();
            return;
        }
        seen.caption = dialog->windowTitle();
        seen.filters = dialog->nameFilters();
        seen.folder = dialog->directory().absolutePath();
        seen.selection = dialog->selectedFiles();
        seen.size = dialog->size();
        seen.parent = dialog->parentWidget();
        // Qt's own dialog lists the files in columns: once the folder has
        // loaded, every one shows whole, and all fit the dialog.
        for (auto* view : dialog->findChildren<QTreeView*>()) {
            if (!view->isVisible()) continue;
            (void)QTest::qWaitFor([&] { return view->model()->rowCount(view->rootIndex()) > 0; }, 2000);
            QCoreApplication::processEvents();
            if (view->header()->length() > view->viewport()->width()) seen.columns_whole = false;
            for (int column = 1; column < view->header()->count(); ++column) {
                if (!view->header()->isSectionHidden(column) &&
                    view->header()->sectionSize(column) < static_cast<QAbstractItemView*>(view)->sizeHintForColumn(column))
                    seen.columns_whole = false;
            }
        }
        if (chosen.isEmpty()) {
            dialog->reject();
            return;
        }
        app_test::choose_in_dialog(dialog, chosen);
    });
    button->click();
    return seen;
}

// The user's video folder, where a dialog opens when there is no file in hand.
QString videos_or_home() {
    const QString videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    return QFileInfo(videos).isDir() ? videos : QDir::homePath();
}

void type_into(QLineEdit* field, const QString& text) {
    field->setFocus();
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Delete);
    QTest::keyClicks(field, text);
}

}  // namespace

class RepairFormTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_root_;  // the system's folder for temporary files, for this test
    QTemporaryDir files_;      // inputs and destinations
    QString saved_cwd_;
    QByteArray saved_tmpdir_;

    QString file(const QString& name) const { return QDir(files_.path()).filePath(name); }
    QStringList staging() const { return app_test::staging_folders(temp_root_.path()); }
    QString fill(QString text) const { return text.replace(QStringLiteral("{d}"), files_.path()); }

private slots:
    void initTestCase() {
        QVERIFY(temp_root_.isValid() && files_.isValid());
        saved_tmpdir_ = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(temp_root_.path()));
        saved_cwd_ = QDir::currentPath();
        QVERIFY(!app_test::write_file(file(QStringLiteral("clip.mp4")), app_test::clean_video()).isEmpty());
    }

    void cleanupTestCase() { qputenv("TMPDIR", saved_tmpdir_); }

    void cleanup() {
        QDir::setCurrent(saved_cwd_);
        for (const QString& folder : staging()) QDir(QDir(temp_root_.path()).filePath(folder)).removeRecursively();
    }

    // Top to bottom: the explanation, the two paths with their Browse
    // buttons, ransomware mode, the (hidden) queue, Repair, the progress,
    // the (hidden) result, and the log taking the height that is left.
    void the_form_as_it_opens() {
        VideoRepairPanel panel;
        QVERIFY(panel.parentWidget() == nullptr);
        auto* column = qobject_cast<QVBoxLayout*>(panel.layout());
        QVERIFY(column != nullptr);

        auto* explanation = qobject_cast<QLabel*>(column->itemAt(0)->widget());
        QVERIFY(explanation != nullptr);
        QVERIFY(explanation->wordWrap());
        QCOMPARE(explanation->textFormat(), Qt::RichText);
        QCOMPARE(explanation->text(),
                 QStringLiteral("Fixes a video file that won't open because of a missing/corrupted header or a "
                                "damaged index -- no reference file needed. An index that's completely gone "
                                "is rebuilt from a healthy recording of the same camera/software.<br><b>Can't "
                                "fix:</b> missing footage in the middle of the file."));

        const auto check_row = [&](int index, QLineEdit* field, QPushButton* browse, const QString& placeholder) {
            auto* row = qobject_cast<QHBoxLayout*>(column->itemAt(index)->layout());
            QVERIFY(row != nullptr);
            QCOMPARE(row->count(), 2);
            QCOMPARE(row->itemAt(0)->widget(), field);
            QCOMPARE(row->itemAt(1)->widget(), browse);
            QCOMPARE(field->placeholderText(), placeholder);
            QCOMPARE(browse->text(), QStringLiteral("Browse..."));
        };
        check_row(1, panel.in_path_input, panel.browse_input_btn, QStringLiteral("Select the broken video file..."));
        check_row(2, panel.out_path_input, panel.browse_output_btn, QStringLiteral("Save the repaired copy as..."));

        // The box's caption is a label beside it that wraps, so the panel can
        // be narrower than the caption's one line.
        auto* ransomware_row = qobject_cast<QHBoxLayout*>(column->itemAt(3)->layout());
        QVERIFY(ransomware_row != nullptr);
        QCOMPARE(ransomware_row->itemAt(0)->widget(), panel.ransomware_checkbox);
        QCOMPARE(ransomware_row->itemAt(1)->widget(), panel.ransomware_label);
        const QString caption = QStringLiteral(
            "Ransomware mode -- only the start of the file looks encrypted/corrupted, the rest should be intact");
        QCOMPARE(panel.ransomware_label->text(), caption);
        QCOMPARE(panel.ransomware_checkbox->accessibleName(), caption);
        QVERIFY(panel.ransomware_label->wordWrap());
        const QString tooltip = QStringLiteral(
            "Many ransomware strains only encrypt the first chunk of a large file to save time. If a working "
            "index is found further in, this recovers everything after the damaged section -- content inside "
            "that section itself stays lost unless the file can be decrypted. Try regular Repair first; use "
            "this only if it reports no structure found at all.");
        QCOMPARE(panel.ransomware_checkbox->toolTip(), tooltip);
        QCOMPARE(panel.ransomware_label->toolTip(), tooltip);
        QVERIFY(!panel.ransomware_checkbox->isChecked());
        QVERIFY(panel.minimumSizeHint().width() < 500);

        QCOMPARE(column->itemAt(4)->widget(), panel.queue_list);
        QVERIFY(panel.queue_list->isHidden());
        QCOMPARE(column->itemAt(5)->widget(), panel.repair_btn);
        QCOMPARE(panel.repair_btn->text(), QStringLiteral("Repair"));
        QVERIFY(panel.repair_btn->isEnabled());

        // The progress's words above its bar, Cancel beside the bar; then
        // the result card, all idle.
        QCOMPARE(column->itemAt(6)->widget(), panel.progress_label);
        QVERIFY(panel.progress_label->isHidden());
        auto* progress_row = qobject_cast<QHBoxLayout*>(column->itemAt(7)->layout());
        QVERIFY(progress_row != nullptr);
        QCOMPARE(progress_row->itemAt(0)->widget(), panel.progress_bar);
        QCOMPARE(progress_row->itemAt(1)->widget(), panel.cancel_btn);
        QVERIFY(!panel.progress_bar->isTextVisible());
        QVERIFY(panel.progress_bar->text().isEmpty());
        QCOMPARE(panel.cancel_btn->text(), QStringLiteral("Cancel"));
        QCOMPARE(column->itemAt(8)->widget(), panel.result_card);
        QVERIFY(panel.result_card->isHidden());
        const video_repair_ui::ResultCard& card = *panel.result_card;
        QCOMPARE(card.play_btn->text(), QStringLiteral("Play video"));
        QCOMPARE(card.open_folder_btn->text(), QStringLiteral("Open folder"));
        QCOMPARE(card.ransomware_offer_btn->text(), QStringLiteral("Try ransomware mode"));
        QCOMPARE(card.save_anyway_btn->text(), QStringLiteral("Save a copy anyway"));
        QCOMPARE(card.save_elsewhere_btn->text(), QStringLiteral("Save elsewhere..."));
        for (QPushButton* idle : {panel.cancel_btn, card.play_btn, card.open_folder_btn, card.ransomware_offer_btn,
                                  card.save_anyway_btn, card.save_elsewhere_btn}) {
            QVERIFY(!idle->isEnabled());
            QVERIFY(idle->isHidden());
        }
        QVERIFY(card.reference_row->isHidden());

        QCOMPARE(column->itemAt(9)->widget(), panel.log);
        QVERIFY(panel.log->isReadOnly());
        QVERIFY(panel.log->toPlainText().isEmpty());
        for (int i = 0; i < column->count(); ++i) QCOMPARE(column->stretch(i), i == 9 ? 1 : 0);
        QVERIFY(panel.worker == nullptr);
    }

    // A click on the caption ticks and unticks the box, as a click on a
    // check box's own text does.
    void caption_toggles_the_box() {
        VideoRepairPanel panel;
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QTest::mouseClick(panel.ransomware_label, Qt::LeftButton);
        QVERIFY(panel.ransomware_checkbox->isChecked());
        QTest::mouseClick(panel.ransomware_label, Qt::LeftButton);
        QVERIFY(!panel.ransomware_checkbox->isChecked());
    }

    // The destination was chosen for the input before it: a second input
    // gets its own copy's name, beside it or in the folder the user chose;
    // a folder stays; an emptied field fills again, also for the same input.
    void destination_follows_each_new_input_data() {
        QTest::addColumn<QString>("typed_output");  // typed after the first input; "-" for none
        QTest::addColumn<QString>("after_leaving");  // the field once the user has left it
        QTest::addColumn<QString>("after_second");
        QTest::newRow("untouched") << "-" << "{d}/first_repaired.mp4" << "{d}/second_repaired.mov";
        QTest::newRow("the very name the program chose, typed again")
            << "{d}/first_repaired.mp4" << "{d}/first_repaired.mp4" << "{d}/second_repaired.mov";
        QTest::newRow("another name beside the first input")
            << "{d}/holiday.mp4" << "{d}/holiday.mp4" << "{d}/second_repaired.mov";
        QTest::newRow("a name in another folder: the folder stays")
            << "{d}/elsewhere/holiday.mp4" << "{d}/elsewhere/holiday.mp4" << "{d}/elsewhere/second_repaired.mov";
        QTest::newRow("a folder stays") << "{d}/copies" << "{d}/copies" << "{d}/copies";
        QTest::newRow("emptied: fills again, for the same input too")
            << "" << "{d}/first_repaired.mp4" << "{d}/second_repaired.mov";
    }

    void destination_follows_each_new_input() {
        QFETCH(QString, typed_output);
        QFETCH(QString, after_leaving);
        QFETCH(QString, after_second);
        QDir().mkpath(file(QStringLiteral("copies")));
        app_test::write_file(file(QStringLiteral("first.mp4")), app_test::clean_video());
        app_test::write_file(file(QStringLiteral("second.mov")), app_test::clean_video());
        VideoRepairPanel panel;
        panel.show();
        QVERIFY(QTest::qWaitForWindowActive(&panel));

        // Typed into the input field, then left with Tab.
        type_into(panel.in_path_input, file(QStringLiteral("first.mp4")));
        QTest::keyClick(panel.in_path_input, Qt::Key_Tab);
        QCOMPARE(panel.out_path_input->text(), file(QStringLiteral("first_repaired.mp4")));
        if (typed_output != QStringLiteral("-")) {
            type_into(panel.out_path_input, fill(typed_output));
            QTest::keyClick(panel.out_path_input, Qt::Key_Tab);
        }
        QCOMPARE(panel.out_path_input->text(), fill(after_leaving));

        // The second input dropped on the panel: no question about the first
        // file's copy, since the destination is the second's.
        panel_test::drop_files(panel, {file(QStringLiteral("second.mov"))}, QPoint(5, 5));
        QCOMPARE(panel.in_path_input->text(), file(QStringLiteral("second.mov")));
        QCOMPARE(panel.out_path_input->text(), fill(after_second));
    }

    // The dialogs open where the file in hand is, not in the folder the
    // program was started from, and large enough that their columns show.
    void file_dialogs_open_where_the_file_is_data() {
        QTest::addColumn<QString>("button");  // input, output, reference
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("folder");  // "videos": the user's video folder, or home
        QTest::newRow("input: the input's folder") << "input" << "{d}/sub/clip.mp4" << "" << "{d}/sub";
        QTest::newRow("input: the destination's folder when no input is given")
            << "input" << "" << "{d}/out/clip_repaired.mp4" << "{d}/out";
        QTest::newRow("input: nothing given yet") << "input" << "" << "" << "videos";
        QTest::newRow("output: the destination's folder") << "output" << "{d}/sub/clip.mp4" << "{d}/out/x.mp4"
                                                          << "{d}/out";
        QTest::newRow("output: the input's folder when the field is empty")
            << "output" << "{d}/sub/clip.mp4" << "" << "{d}/sub";
        QTest::newRow("healthy recording: the damaged file's folder") << "reference" << "{d}/sub/clip.mp4" << ""
                                                                      << "{d}/sub";
    }

    void file_dialogs_open_where_the_file_is() {
        QFETCH(QString, button);
        QFETCH(QString, input);
        QFETCH(QString, output);
        QFETCH(QString, folder);
        QDir().mkpath(file(QStringLiteral("sub")));
        QDir().mkpath(file(QStringLiteral("out")));
        app_test::write_file(file(QStringLiteral("sub/clip.mp4")), app_test::clean_video());
        VideoRepairPanel panel;
        panel.in_path_input->setText(fill(input));
        panel.out_path_input->setText(fill(output));
        QPushButton* pressed = panel.browse_input_btn;
        if (button == QStringLiteral("output")) pressed = panel.browse_output_btn;
        if (button == QStringLiteral("reference")) {
            video_repair_ui::ResultText offer;
            offer.offers.reference = true;
            panel.result_card->show_text(offer);
            pressed = panel.result_card->browse_reference_btn;
        }
        const DialogSeen seen = through_dialog(pressed);
        QCOMPARE(seen.folder, folder == QStringLiteral("videos") ? videos_or_home() : fill(folder));
        QCOMPARE(seen.parent, &panel);
        const QSize wanted = video_repair_ui::file_dialog_size(&panel);
        QCOMPARE(seen.size, wanted);
        QVERIFY2(wanted.width() >= 900 || wanted.width() >= panel.screen()->availableSize().width() * 0.85,
                 qPrintable(QString::number(wanted.width())));
        QVERIFY2(seen.columns_whole, "the dialog's columns are cut");
    }

    // Choosing the input through the real open dialog: its caption and
    // filter; cancelling changes nothing.
    void browse_input_data() {
        QTest::addColumn<QString>("output_before");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<QString>("output_after");
        QTest::newRow("empty output is filled") << "" << false << "{d}/clip_repaired.mp4";
        QTest::newRow("spaces count as empty") << "   " << false << "{d}/clip_repaired.mp4";
        QTest::newRow("an output typed before any input stays") << "/somewhere/keep.mp4" << false
                                                                 << "/somewhere/keep.mp4";
        QTest::newRow("cancel changes nothing") << "" << true << "";
    }

    void browse_input() {
        QFETCH(QString, output_before);
        QFETCH(bool, cancel);
        QFETCH(QString, output_after);
        VideoRepairPanel panel;
        QTest::keyClicks(panel.out_path_input, output_before);  // as the user types it
        const DialogSeen seen =
            through_dialog(panel.browse_input_btn, cancel ? QString() : file(QStringLiteral("clip.mp4")));
        QCOMPARE(seen.caption, QStringLiteral("Select broken video files"));
        QCOMPARE(seen.filters, QStringList({QStringLiteral("Video files (*.mp4 *.mov *.m4v *.3gp)"),
                                            QStringLiteral("All files (*.*)")}));
        QCOMPARE(panel.in_path_input->text(), cancel ? QString() : file(QStringLiteral("clip.mp4")));
        QCOMPARE(panel.out_path_input->text(), fill(output_after));
    }

    // The save dialog suggests the output field's text in its folder.
    void browse_output_data() {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("chosen") << false;
        QTest::newRow("cancelled") << true;
    }

    void browse_output() {
        QFETCH(bool, cancel);
        const QString start = file(QStringLiteral("start_name.mp4"));
        const QString chosen = file(QStringLiteral("chosen_name.mp4"));
        VideoRepairPanel panel;
        panel.out_path_input->setText(start);
        const DialogSeen seen = through_dialog(panel.browse_output_btn, cancel ? QString() : chosen);
        QCOMPARE(seen.caption, QStringLiteral("Save repaired video as"));
        QCOMPARE(seen.filters.size(), 2);
        QCOMPARE(seen.folder, files_.path());
        QCOMPARE(seen.selection, QStringList{start});
        QCOMPARE(panel.out_path_input->text(), cancel ? start : chosen);
    }

    // What a press refuses before anything starts, in its order, each with
    // a message that says what happened and what to do; nothing else
    // changes.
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
        QTest::newRow("input of spaces") << "   " << "{d}/out.mp4" << "Missing info" << missing_input;
        QTest::newRow("input names nothing")
            << "{d}/nothing.mp4" << "{d}/out.mp4" << "File not found"
            << "There is no file at {d}/nothing.mp4. Check the name and the folder, or choose the file with Browse...";
        QTest::newRow("input is a folder") << "{d}" << "{d}/out.mp4" << "Missing info"
                                           << "{d} is a folder -- select the video file itself to repair.";
        QTest::newRow("input is empty")
            << "{d}/empty.mp4" << "{d}/out.mp4" << "Empty file"
            << "{d}/empty.mp4 is empty (0 bytes) -- there is no video in it to repair. If it came from a camera or "
               "a memory card, copy it from there again.";
        QTest::newRow("input cannot be read")
            << "{d}/locked.mp4" << "{d}/out.mp4" << "Cannot read the file"
            << "You are not allowed to read {d}/locked.mp4. Copy it into one of your own folders, or ask the file's "
               "owner for access, then try again.";
        QTest::newRow("no output") << "{d}/clip.mp4" << "" << "Missing info" << missing_output;
        QTest::newRow("output of spaces") << "{d}/clip.mp4" << "  \t " << "Missing info" << missing_output;
        QTest::newRow("same path") << "{d}/clip.mp4" << "{d}/clip.mp4" << "Invalid output" << same;
        QTest::newRow("same path with spaces around") << "  {d}/clip.mp4" << "{d}/clip.mp4  " << "Invalid output" << same;
        QTest::newRow("relative and absolute") << "cd:clip.mp4" << "{d}/clip.mp4" << "Invalid output" << same;
        QTest::newRow("dot segment") << "{d}/clip.mp4" << "{d}/./clip.mp4" << "Invalid output" << same;
        QTest::newRow("dot-dot segment") << "{d}/clip.mp4" << "{d}/sub/../clip.mp4" << "Invalid output" << same;
        QTest::newRow("doubled separator") << "{d}/clip.mp4" << "{d}//clip.mp4" << "Invalid output" << same;
        QTest::newRow("symbolic link to the input") << "{d}/clip.mp4" << "{d}/link.mp4" << "Invalid output" << same;
        QTest::newRow("hard link to the input") << "{d}/clip.mp4" << "{d}/hard.mp4" << "Invalid output" << same;
        QTest::newRow("input reached through a linked folder") << "{d}/linked_folder/clip.mp4" << "{d}/clip.mp4"
                                                               << "Invalid output" << same;
        const QString long_name = QString(260, QLatin1Char('n')) + QStringLiteral(".mp4");
        QTest::newRow("name too long for a file")
            << "{d}/clip.mp4" << "{d}/" + long_name << "Cannot save there"
            << "The name " + long_name + " is too long for a file -- choose a shorter name for the repaired copy.";
        // 200 characters of two bytes each: 400 bytes, beyond the 255 a name may hold.
        const QString wide_name = QString(200, QChar(0x00e9)) + QStringLiteral(".mp4");
        QTest::newRow("name of wide characters too long")
            << "{d}/clip.mp4" << "{d}/" + wide_name << "Cannot save there"
            << "The name " + wide_name + " is too long for a file -- choose a shorter name for the repaired copy.";
        // Found at the press, not after a repair of many gigabytes.
        QTest::newRow("a file where a folder should be")
            << "{d}/clip.mp4" << "{d}/plain_file/sub/out.mp4" << "Cannot save there"
            << "The copy cannot be saved in {d}/plain_file/sub: {d}/plain_file is a file, not a folder. Choose "
               "another place for the repaired copy.";
        QTest::newRow("a folder nobody may write in")
            << "{d}/clip.mp4" << "/sys/quorvel_test/out.mp4" << "Cannot save there"
            << "The copy cannot be saved in /sys/quorvel_test: " +
                   QString::fromStdString(std::make_error_code(std::errc::permission_denied).message()) +
                   ". Choose another place for the repaired copy.";
    }

    void checks_of_the_repair_press() {
        QFETCH(QString, input);
        QFETCH(QString, output);
        QFETCH(QString, title);
        QFETCH(QString, text);
        if (QTest::currentDataTag() == QByteArray("input cannot be read") && ::geteuid() == 0)
            QSKIP("root may read every file");
        if (QTest::currentDataTag() == QByteArray("a folder nobody may write in") && !QFileInfo(QStringLiteral("/sys")).isDir())
            QSKIP("no /sys on this machine");
        const QString d = files_.path();
        QFile::link(file(QStringLiteral("clip.mp4")), file(QStringLiteral("link.mp4")));
        QFile::link(d, file(QStringLiteral("linked_folder")));
        app_test::write_file(file(QStringLiteral("plain_file")), QByteArray("a file, not a folder"));
        app_test::write_file(file(QStringLiteral("empty.mp4")), QByteArray());
        app_test::write_file(file(QStringLiteral("locked.mp4")), app_test::clean_video());
        QFile::setPermissions(file(QStringLiteral("locked.mp4")), QFileDevice::WriteOwner);
        if (!QFileInfo::exists(file(QStringLiteral("hard.mp4")))) {
            QCOMPARE(::link(QFile::encodeName(file(QStringLiteral("clip.mp4"))).constData(),
                            QFile::encodeName(file(QStringLiteral("hard.mp4"))).constData()),
                     0);
        }
        if (input.startsWith(QStringLiteral("cd:"))) {
            input = input.mid(3);
            QDir::setCurrent(d);
        }
        input = fill(input);
        output = fill(output);
        text = fill(text);
        const QByteArray original = app_test::read_file(file(QStringLiteral("clip.mp4")));

        VideoRepairPanel panel;
        // The input chosen and left, which fills the output; then the output
        // as the user made it.
        panel.in_path_input->setText(input);
        emit panel.in_path_input->editingFinished();
        panel.out_path_input->setText(output);
        const std::optional<panel_test::Message> warning = panel_test::press(panel.repair_btn);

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
        QVERIFY(!QFileInfo::exists(file(QStringLiteral("plain_file/sub"))));
    }

    // Dropped or chosen together: a file is the input, a folder stands for
    // the videos directly inside it, in the order a file manager lists
    // them; a folder without any says so; anything but local paths is
    // refused whole.
    void drops_of_files_and_folders_data() {
        QTest::addColumn<QStringList>("dropped");  // "web:" marks a web address
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("input");         // the input field afterwards
        QTest::addColumn<QStringList>("queue");     // the queue's files afterwards
        QTest::addColumn<QString>("message");       // a message box's text, if one shows
        QTest::newRow("one file") << QStringList{"{d}/drops/one.mov"} << true << "{d}/drops/one.mov" << QStringList{}
                                  << "";
        QTest::newRow("a folder: its videos in name order, not its subfolders'")
            << QStringList{"{d}/drops/card"} << true << ""
            << QStringList{"{d}/drops/card/a.mp4", "{d}/drops/card/B.MOV", "{d}/drops/card/clip2.mp4",
                           "{d}/drops/card/clip10.mp4"}
            << "";
        QTest::newRow("a file and a folder") << QStringList{"{d}/drops/one.mov", "{d}/drops/card"} << true << ""
                                             << QStringList{"{d}/drops/one.mov", "{d}/drops/card/a.mp4",
                                                            "{d}/drops/card/B.MOV", "{d}/drops/card/clip2.mp4",
                                                            "{d}/drops/card/clip10.mp4"}
                                             << "";
        QTest::newRow("a folder with one video: that file") << QStringList{"{d}/drops/single"} << true
                                                            << "{d}/drops/single/only.3gp" << QStringList{} << "";
        QTest::newRow("a folder without videos")
            << QStringList{"{d}/drops/notes"} << true << "" << QStringList{}
            << "{d}/drops/notes holds no video files (MP4, MOV, M4V or 3GP) -- choose or drop the videos themselves, "
               "or the folder that holds them. Folders inside it are not searched.";
        QTest::newRow("a web address among them: refused") << QStringList{"{d}/drops/one.mov", "web:clip.mp4"} << false
                                                           << "" << QStringList{} << "";
    }

    void drops_of_files_and_folders() {
        QFETCH(QStringList, dropped);
        QFETCH(bool, accepted);
        QFETCH(QString, input);
        QFETCH(QStringList, queue);
        QFETCH(QString, message);
        QDir(file(QStringLiteral("drops"))).removeRecursively();
        for (const char* name : {"one.mov", "card/clip10.mp4", "card/a.mp4", "card/B.MOV", "card/clip2.mp4",
                                 "card/notes.txt", "card/deeper/inner.mp4", "single/only.3gp", "notes/readme.txt"}) {
            app_test::write_file(file(QStringLiteral("drops/") + QString::fromLatin1(name)), app_test::clean_video());
        }
        QList<QUrl> urls;
        for (const QString& path : dropped) {
            urls << (path.startsWith(QStringLiteral("web:"))
                         ? QUrl(QStringLiteral("https://www.example.com/") + path.mid(4))
                         : QUrl::fromLocalFile(fill(path)));
        }
        QStringList expected_queue;
        for (const QString& path : queue) expected_queue << fill(path);

        VideoRepairPanel panel;
        panel.resize(700, 600);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QMimeData data;
        data.setUrls(urls);
        const QPoint over_log = panel.log->geometry().center();
        QDragEnterEvent enter(over_log, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&panel, &enter);
        QCOMPARE(enter.isAccepted(), accepted);
        QString shown;
        ModalCatcher catcher([&](QWidget* modal) {
            if (auto* box = qobject_cast<QMessageBox*>(modal)) shown = box->text();
            modal->close();
        });
        if (accepted) panel_test::drop(panel, urls, over_log);

        QCOMPARE(shown, fill(message));
        QCOMPARE(panel.in_path_input->text(), fill(input));
        QCOMPARE(panel.queue_list->files(), expected_queue);
        QCOMPARE(panel.queue_list->isHidden(), expected_queue.isEmpty());
        if (!input.isEmpty()) QCOMPARE(panel.out_path_input->text(), video_repair_ui::repaired_name_for(fill(input)));
    }

    // Qt hands a drop to the innermost widget under the mouse that accepts
    // drops; over every part of the panel that is the panel itself.
    void drops_anywhere_on_the_panel_reach_it() {
        VideoRepairPanel panel;
        panel.resize(700, 600);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        video_repair_ui::ResultText shown;
        shown.headline = QStringLiteral("A result");
        shown.detail = QStringLiteral("Its detail");
        panel.result_card->show_text(shown);
        QVERIFY(QTest::qWaitFor([&] { return panel.result_card->detail->isVisible(); }));
        const QList<QWidget*> parts{panel.in_path_input,      panel.out_path_input,       panel.log->viewport(),
                                    panel.ransomware_checkbox, panel.repair_btn,          panel.progress_bar,
                                    panel.findChild<QLabel*>(), panel.result_card->detail->viewport()};
        for (QWidget* part : parts) {
            const QPoint at = part->mapTo(&panel, part->rect().center());
            QWidget* target = panel.childAt(at);
            QVERIFY(target != nullptr);
            while (target != &panel && !target->acceptDrops()) target = target->parentWidget();
            QCOMPARE(target, &panel);
        }
    }

    // Another file chosen, typed or dropped is another job: the last
    // result and every offer of it go, and a copy kept for "Save a copy
    // anyway" is deleted; nothing of the earlier run reaches the new one.
    void a_new_choice_clears_the_last_result_data() {
        QTest::addColumn<QString>("first");   // deep: the ransomware offer; intact: a kept copy
        QTest::addColumn<QString>("choice");  // chosen, typed, queue dropped, folder dropped
        for (const char* first : {"deep", "intact"}) {
            for (const char* choice : {"chosen", "typed", "queue dropped", "folder dropped"}) {
                QTest::addRow("%s, then another file %s", first, choice) << first << choice;
            }
        }
    }

    void a_new_choice_clears_the_last_result() {
        QFETCH(QString, first);
        QFETCH(QString, choice);
        QDir(file(QStringLiteral("choices"))).removeRecursively();
        const QString deep = app_test::write_file(file(QStringLiteral("choices/deep.mp4")),
                                                  QByteArray(9 * 1024 * 1024, '\0') + app_test::clean_video());
        const QString intact = app_test::write_file(file(QStringLiteral("choices/intact.mp4")), app_test::clean_video());
        const QStringList others{app_test::write_file(file(QStringLiteral("choices/more/a.mp4")),
                                                      app_test::damaged_start_video()),
                                 app_test::write_file(file(QStringLiteral("choices/more/b.mp4")),
                                                      app_test::damaged_start_video())};

        VideoRepairPanel panel;
        panel.show();
        QVERIFY(QTest::qWaitForWindowActive(&panel));
        panel.use_input(first == QStringLiteral("deep") ? deep : intact);
        panel_test::repair(panel);
        const video_repair_ui::Offers before = panel.result_card->offers();
        QVERIFY(first == QStringLiteral("deep") ? before.ransomware : before.save_anyway);
        QCOMPARE(staging().size(), first == QStringLiteral("deep") ? 0 : 1);

        if (choice == QStringLiteral("chosen")) panel.use_input(others.first());
        if (choice == QStringLiteral("typed")) type_into(panel.in_path_input, others.first());
        if (choice == QStringLiteral("queue dropped")) panel_test::drop_files(panel, others, QPoint(5, 5));
        if (choice == QStringLiteral("folder dropped"))
            panel_test::drop_files(panel, {file(QStringLiteral("choices/more"))}, QPoint(5, 5));

        QVERIFY(panel.result_card->isHidden());
        QCOMPARE(panel.result_card->offers(), video_repair_ui::Offers{});
        for (QPushButton* offer : {panel.result_card->ransomware_offer_btn, panel.result_card->play_btn,
                                   panel.result_card->save_anyway_btn}) {
            QVERIFY(offer->isHidden() && !offer->isEnabled());
        }
        QVERIFY(staging().isEmpty());
        // What the user starts now is the new job, in the normal mode.
        if (choice == QStringLiteral("typed")) QTest::keyClick(panel.in_path_input, Qt::Key_Tab);
        panel_test::repair(panel);
        QVERIFY(!panel.worker->ransomware_mode);
        QVERIFY(!panel.log->toPlainText().contains(QStringLiteral("(ransomware mode)")));
    }

    // A 187-character name, wrapped where it is read and shortened in its
    // middle where it is glanced at, never widens the window: at 1366 x 768
    // and at 700 x 700 the window keeps its width and the log its lines.
    void long_names_keep_the_window_on_the_screen_data() {
        QTest::addColumn<QSize>("window");
        QTest::addColumn<bool>("queue");
        for (const QSize size : {QSize(1366, 768), QSize(700, 700)}) {
            for (const bool queue : {false, true}) {
                QTest::addRow("%dx%d, %s", size.width(), size.height(), queue ? "a queue" : "one file")
                    << size << queue;
            }
        }
    }

    void long_names_keep_the_window_on_the_screen() {
        QFETCH(QSize, window);
        QFETCH(bool, queue);
        QDir(file(QStringLiteral("long"))).removeRecursively();
        const QString name = QString(183, QLatin1Char('v')) + QStringLiteral(".mp4");
        QCOMPARE(name.size(), 187);
        const QString input =
            app_test::write_damaged_recording(QStringLiteral(VR_SAMPLES_DIR), file(QStringLiteral("long/") + name));
        QVERIFY(!input.isEmpty());
        const QString second = app_test::write_file(file(QStringLiteral("long/short.mp4")), app_test::damaged_start_video());

        panel_test::PanelWindow shown(window);
        QMainWindow& main = shown.main;
        VideoRepairPanel* panel = shown.panel;
        if (queue) {
            panel->use_inputs({input, second});
        } else {
            panel->use_input(input);
        }
        const auto check_fits = [&](const char* when) {
            QCoreApplication::processEvents();
            QVERIFY2(main.minimumSizeHint().width() <= window.width(),
                     qPrintable(QStringLiteral("%1: the window needs %2 px").arg(QLatin1StringView(when)).arg(main.minimumSizeHint().width())));
            QVERIFY2(main.width() == window.width(), when);
            const int log_lines = panel->log->viewport()->height() / panel->log->fontMetrics().lineSpacing();
            QVERIFY2(log_lines >= 5, qPrintable(QStringLiteral("%1: the log shows %2 lines").arg(QLatin1StringView(when)).arg(log_lines)));
        };
        check_fits("chosen");
        panel->repair_btn->click();
        check_fits("running");
        QVERIFY(panel_test::wait_until_idle(*panel));
        check_fits("done");
        if (!queue) {
            // The path in the result is all there, to be read and copied.
            QVERIFY(panel->result_card->detail->text().contains(QDir::toNativeSeparators(panel->report().saved_at.value())));
            QVERIFY(panel->result_card->detail->width() <= window.width());
        }
    }

    // The rebuild offer: its field's hint shows whole at 700 px in a
    // desktop's usual 10-point font, and the cursor waits in it, ready for
    // the healthy recording's path.
    void rebuild_offer_is_ready_to_type() {
        const QString input = app_test::write_file(file(QStringLiteral("lost/no_index.mp4")), app_test::no_index_video());
        QMainWindow main;
        QFont desktop = main.font();
        desktop.setPointSize(10);
        main.setFont(desktop);
        auto* panel = new VideoRepairPanel;
        main.setCentralWidget(panel);
        main.resize(700, 700);
        main.show();
        QVERIFY(QTest::qWaitForWindowActive(&main));
        panel->use_input(input);
        panel_test::repair(*panel);
        QVERIFY(panel->result_card->offers_reference());
        QLineEdit* field = panel->result_card->reference_path_input;
        QTRY_VERIFY(field->hasFocus());
        QCoreApplication::processEvents();
        // The text's room: the field less its frame and Qt's own margins
        // on either side of the text.
        const int room = field->width() - 2 * 6;
        QVERIFY2(field->fontMetrics().horizontalAdvance(field->placeholderText()) <= room,
                 qPrintable(QStringLiteral("%1 px of hint in %2 px").arg(field->fontMetrics().horizontalAdvance(field->placeholderText())).arg(room)));
        QTest::keyClicks(field, QStringLiteral("typed"));
        QCOMPARE(field->text(), QStringLiteral("typed"));
    }
};

QTEST_MAIN(RepairFormTest)
#include "test_repair_form.moc"
