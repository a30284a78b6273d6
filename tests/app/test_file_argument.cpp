// The file given on the desktop program's command line (a file manager's
// "Open with"): the real panel under the offscreen platform, real files in a
// temporary folder.
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "app/file_argument.h"
#include "app/repair_panel.h"
#include "app_test_support.h"

using video_repair_ui::VideoRepairPanel;

class FileArgumentTest : public QObject {
    Q_OBJECT

    QTemporaryDir work_;

private slots:
    void initTestCase() {
        QVERIFY(work_.isValid());
        QVERIFY(QDir::setCurrent(work_.path()));
    }

    // Arguments after the program's name, and what the two fields then
    // show; "@" stands for the working folder.
    void fields_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("output");
        QTest::newRow("no argument: starts as usual") << QStringList{} << "" << "";
        QTest::newRow("an empty argument") << QStringList{QString()} << "" << "";
        QTest::newRow("absolute path") << QStringList{"/media/card/DCIM/clip 01.MOV"}
                                       << "/media/card/DCIM/clip 01.MOV" << "/media/card/DCIM/clip 01_repaired.MOV";
        QTest::newRow("relative path, against the working folder")
            << QStringList{"sub/../holiday.mp4"} << "@/holiday.mp4" << "@/holiday_repaired.mp4";
        QTest::newRow("the same file twice: one file") << QStringList{"/v/a.3gp", "/v/../v/a.3gp"} << "/v/a.3gp"
                                                       << "/v/a_repaired.3gp";
        QTest::newRow("empty arguments around one file") << QStringList{"", "/v/a.3gp", ""} << "/v/a.3gp"
                                                         << "/v/a_repaired.3gp";
        QTest::newRow("dot in a folder, none in the name")
            << QStringList{"/v/card.backup/clip"} << "/v/card.backup/clip" << "/v/card.backup/clip_repaired";
    }

    void fields() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, input);
        QFETCH(QString, output);
        const QString here = QDir::currentPath();
        input.replace(QLatin1Char('@'), here);
        output.replace(QLatin1Char('@'), here);

        VideoRepairPanel panel;
        video_repair_app::open_file_argument(panel, QStringList{QStringLiteral("video_repair_app")} + arguments);
        QCOMPARE(panel.in_path_input->text(), QDir::toNativeSeparators(input));
        QCOMPARE(panel.out_path_input->text(), QDir::toNativeSeparators(output));
    }

    // Opened from the command line, then Repair pressed: the copy lands at
    // the suggested name beside the original, which stays as it was.
    void opened_file_repairs() {
        const QByteArray damaged = app_test::damaged_start_video();
        const QString input =
            app_test::write_file(QDir(work_.path()).filePath(QStringLiteral("from file manager.mp4")), damaged);
        QVERIFY(!input.isEmpty());

        VideoRepairPanel panel;
        video_repair_app::open_file_argument(panel, {QStringLiteral("video_repair_app"), input});
        panel.repair_btn->click();
        const QString output = QDir(work_.path()).filePath(QStringLiteral("from file manager_repaired.mp4"));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(output), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(panel.repair_btn->isEnabled(), 60000);
        QCOMPARE(app_test::read_file(input), damaged);
        QCOMPARE(app_test::read_file(output).size(), damaged.size());
    }
};

QTEST_MAIN(FileArgumentTest)
#include "test_file_argument.moc"
