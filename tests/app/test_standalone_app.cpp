// The application shell inside one process: the rendering defaults, the main
// window with its header row and icon, and the About dialog, with and
// without the image files beside the program.
#include <QClipboard>
#include <QDesktopServices>
#include <QDialog>
#include <QMessageBox>
#include <QUrl>
#include <QDir>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QVBoxLayout>

#include "app/standalone_app_common.h"
#include "app_test_support.h"

using standalone_app::AboutDialog;
using standalone_app::StandaloneMainWindow;

namespace {

// Stands for the desktop's web browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Kept as a list so that the test can tell one opening from two: it compares the whole list
    // with a single address.
    QList<QUrl> opened;
public slots:
    // QDesktopServices looks this slot up by the name "open" given as a string, so renaming it
    // would break the browser case at run time, not at compile time.
    void open(const QUrl& url) { opened.append(url); }
};

// Two clearly different colours, so that the centre pixel of a window icon tells which file it was
// made from.
const QColor LOGO_COLOUR(200, 30, 30);
const QColor ICON_COLOUR(30, 30, 200);

// Which of the two optional image files lie in `folder`.
enum Images { NO_IMAGES = 0, LOGO = 1, ICON = 2, BOTH = 3, LOGO_AND_UNREADABLE_ICON = 5 };

// `images` is a set of bits: 5 is 1 + 4, a proper logo plus an icon.ico that holds text. A failed
// QVERIFY in here marks the test as failed but returns only from this helper, so the caller
// carries on.
void place_images(const QString& folder, int images) {
    if (images & LOGO) {
        // Twice as wide as high. The sizes expected later depend on it: 80 x 40 in the header row
        // and 160 x 80 in the About dialog.
        QImage logo(200, 100, QImage::Format_RGB32);
        logo.fill(LOGO_COLOUR);
        QVERIFY(logo.save(QDir(folder).filePath(QStringLiteral("logo.png")), "PNG"));
    }
    if (images & ICON) {
        QImage icon(32, 32, QImage::Format_ARGB32);
        icon.fill(ICON_COLOUR);
        // Writing ICO depends on Qt's image plugin for that format; without it save() returns
        // false and the check fails here.
        QVERIFY(icon.save(QDir(folder).filePath(QStringLiteral("icon.ico")), "ICO"));
    }
    // Writes to the same name as the real icon, so this bit and ICON are alternatives. An empty
    // return from write_file is taken as a failed write.
    if (images & 4) {
        QVERIFY(!app_test::write_file(QDir(folder).filePath(QStringLiteral("icon.ico")),
                                      QByteArray("not an image"))
                     .isEmpty());
    }
}

// An icon with nothing to draw gives an invalid QColor, which is what the rows without a usable
// icon expect. The centre is worked out from the image received, because QIcon may return less
// than the 32 x 32 asked for, as with a logo that is wider than high.
QColor icon_colour(const QIcon& icon) {
    const QImage image = icon.pixmap(32, 32).toImage();
    return image.isNull() ? QColor() : image.pixelColor(image.width() / 2, image.height() / 2);
}

// Finds the header row by position, as the first item in the central widget's column. The result
// is null if the column is not a vertical layout or that item is not a horizontal one.
QHBoxLayout* header_of(QMainWindow& window) {
    auto* column = qobject_cast<QVBoxLayout*>(window.centralWidget()->layout());
    return column != nullptr ? qobject_cast<QHBoxLayout*>(column->itemAt(0)->layout()) : nullptr;
}

}  // namespace

class StandaloneAppTest : public QObject {
    Q_OBJECT

private slots:
    // ctest starts this program with QT_OPENGL present but empty,
    // QT_QUICK_BACKEND absent and QT_ANGLE_PLATFORM set to "d3d9"; the shell
    // has handled them before main() ran.
    void rendering_defaults_before_main() {
        // Asked separately because qgetenv returns an empty array both for an empty variable and
        // for an absent one.
        QVERIFY(qEnvironmentVariableIsSet("QT_OPENGL"));
        QCOMPARE(qgetenv("QT_OPENGL"), QByteArray());
        QCOMPARE(qgetenv("QT_QUICK_BACKEND"), QByteArray("software"));
        QCOMPARE(qgetenv("QT_ANGLE_PLATFORM"), QByteArray("d3d9"));
    }

    void rendering_defaults_data() {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<bool>("present");
        QTest::addColumn<QByteArray>("preset");
        QTest::addColumn<QByteArray>("expected");
        // Walks the shell's own list, so a variable added there gets its three rows without a
        // change here. Only an absent variable becomes "software"; an empty one counts as a choice
        // and stays empty.
        for (const char* name : standalone_app::RENDERING_VARIABLES) {
            const QByteArray variable(name);
            QTest::addRow("%s absent", name) << variable << false << QByteArray() << QByteArray("software");
            QTest::addRow("%s empty", name) << variable << true << QByteArray("") << QByteArray("");
            QTest::addRow("%s set", name) << variable << true << QByteArray("desktop") << QByteArray("desktop");
        }
    }

    void rendering_defaults() {
        QFETCH(QByteArray, variable);
        QFETCH(bool, present);
        QFETCH(QByteArray, preset);
        QFETCH(QByteArray, expected);
        // Both the value and its presence are kept, since an empty variable and an absent one must
        // be restored differently.
        const QByteArray saved = qgetenv(variable.constData());
        const bool was_set = qEnvironmentVariableIsSet(variable.constData());
        if (present) {
            qputenv(variable.constData(), preset);
        } else {
            qunsetenv(variable.constData());
        }
        standalone_app::apply_rendering_defaults();
        // The outcome is read into locals and the environment put back before anything is checked.
        // A failing QVERIFY or QCOMPARE returns at once and would otherwise leave the altered
        // variable to the tests that follow.
        const bool now_set = qEnvironmentVariableIsSet(variable.constData());
        const QByteArray now = qgetenv(variable.constData());
        if (was_set) {
            qputenv(variable.constData(), saved);
        } else {
            qunsetenv(variable.constData());
        }
        QVERIFY(now_set);
        QCOMPARE(now, expected);
    }

    void title_has_two_spaces_before_the_web_address() {
        // A path that does not exist stands for a program without a logo. The window takes the
        // bare widget into its own tree and deletes it, so nothing here has to.
        StandaloneMainWindow window(QStringLiteral("Quorvel Video Repair"), QStringLiteral("/nonexistent/logo.png"),
                                    new QWidget);
        QCOMPARE(window.windowTitle(),
                 QStringLiteral("Quorvel Video Repair  (") + QString::fromUtf8(standalone_app::WEBSITE) +
                     QLatin1Char(')'));
    }

    // A central widget holding the header row and the panel (in an area
    // that scrolls when the window is too small for it), and nothing else:
    // no menu, tool or status bar.
    void window_embeds_the_panel_below_the_header() {
        // Created on the heap because it becomes a descendant of the window, which deletes it; a
        // panel on the stack would be destroyed twice.
        auto* panel = new QWidget;
        StandaloneMainWindow window(QStringLiteral("Name"), QStringLiteral("/nonexistent/logo.png"), panel);
        auto* column = qobject_cast<QVBoxLayout*>(window.centralWidget()->layout());
        QVERIFY(column != nullptr);
        QCOMPARE(column->count(), 2);
        QVERIFY(column->itemAt(0)->layout() != nullptr);
        auto* area = qobject_cast<QScrollArea*>(column->itemAt(1)->widget());
        QVERIFY(area != nullptr);
        QCOMPARE(area->widget(), panel);
        QVERIFY(area->widgetResizable());
        // The scroll area has no stretch factor; its own size policy is what lets it take the
        // spare height.
        QCOMPARE(column->stretch(1), 0);
        QCOMPARE(panel->window(), &window);
        // menuWidget() and the child searches only look. QMainWindow's menuBar() and statusBar()
        // create the bar when there is none, so calling them would make these checks fail by
        // themselves.
        QVERIFY(window.menuWidget() == nullptr);
        QVERIFY(window.findChildren<QToolBar*>().isEmpty());
        QVERIFY(window.findChild<QStatusBar*>() == nullptr);
    }

    void images_beside_the_program_data() {
        QTest::addColumn<int>("images");
        QTest::addColumn<bool>("header_logo");
        QTest::addColumn<QColor>("window_icon");
        // The casts give the streamed value the column's type, int; QFETCH(int, images) relies on
        // the two matching.
        QTest::newRow("neither") << int(NO_IMAGES) << false << QColor();
        QTest::newRow("only icon.ico") << int(ICON) << false << ICON_COLOUR;
        // Without an icon.ico the logo doubles as the window icon.
        QTest::newRow("only logo.png") << int(LOGO) << true << LOGO_COLOUR;
        QTest::newRow("both") << int(BOTH) << true << ICON_COLOUR;
        // The presence of icon.ico decides, not whether it can be read: the window ends up with no
        // drawable icon instead of falling back to the logo, while the header row still shows the
        // logo.
        QTest::newRow("unreadable icon.ico still wins") << int(LOGO_AND_UNREADABLE_ICON) << true << QColor();
    }

    void images_beside_the_program() {
        QFETCH(int, images);
        QFETCH(bool, header_logo);
        QFETCH(QColor, window_icon);
        QTemporaryDir base;
        // Must come before the window is built, because the header row and the icon are settled at
        // construction and do not follow later changes in the folder.
        place_images(base.path(), images);
        const QString logo_path = QDir(base.path()).filePath(QStringLiteral("logo.png"));

        StandaloneMainWindow window(QStringLiteral("Name"), logo_path, new QWidget);
        QCOMPARE(icon_colour(window.windowIcon()), window_icon);
        // Set on the window itself, not application-wide.
        QVERIFY(QApplication::windowIcon().isNull());

        QHBoxLayout* header = header_of(window);
        QVERIFY(header != nullptr);
        // Name, spacer and About button make 3 items; a logo in front makes 4. No empty
        // placeholder is left when the logo is absent.
        QCOMPARE(header->count(), header_logo ? 4 : 3);
        // Advances with each item taken, so the same checks fit both header shapes: the name is
        // item 1 with a logo and item 0 without.
        int item = 0;
        if (header_logo) {
            auto* logo = qobject_cast<QLabel*>(header->itemAt(item++)->widget());
            QVERIFY(logo != nullptr);
            // The 200 x 100 file scaled by 0.4, with its proportions kept.
            QCOMPARE(logo->pixmap().size(), QSize(80, 40));
        }
        auto* name = qobject_cast<QLabel*>(header->itemAt(item++)->widget());
        QVERIFY(name != nullptr);
        QCOMPARE(name->text(), QStringLiteral("<b>Name</b>"));
        QCOMPARE(name->textFormat(), Qt::RichText);
        QVERIFY(header->itemAt(item++)->spacerItem() != nullptr);
        auto* about = qobject_cast<QPushButton*>(header->itemAt(item++)->widget());
        QVERIFY(about != nullptr);
        QCOMPARE(about->text(), QStringLiteral("About"));

        // Declared after its parent window, so it is destroyed first and is gone before the window
        // deletes its remaining children.
        AboutDialog dialog(QStringLiteral("Name"), logo_path, &window);
        auto* about_logo = dialog.findChild<QLabel*>(QStringLiteral("logo_label"));
        QCOMPARE(about_logo != nullptr, header_logo);
        if (about_logo != nullptr) {
            // The same file scaled by 0.8, twice the header size, and placed above the other
            // contents of the dialog.
            QCOMPARE(about_logo->pixmap().size(), QSize(160, 80));
            QCOMPARE(about_logo->alignment(), Qt::AlignCenter);
            QCOMPARE(dialog.layout()->itemAt(0)->widget(), about_logo);
        }
    }

    void about_dialog_contents() {
        QWidget parent;
        AboutDialog dialog(QStringLiteral("Quorvel Video Repair"), QStringLiteral("/nonexistent/logo.png"), &parent);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("About Quorvel Video Repair"));
        QCOMPARE(dialog.parentWidget(), &parent);
        // These are a widget's default limits, so the dialog has no fixed, minimum or maximum size
        // imposed on it.
        QVERIFY(dialog.minimumSize() == QSize(0, 0) && dialog.maximumSize() == QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));

        const QString website = QString::fromUtf8(standalone_app::WEBSITE);
        const QString whatsapp = QString::fromUtf8(standalone_app::WHATSAPP);
        auto* layout = dialog.layout();
        // Four items because there is no logo. With one, it would be item 0 and the positions used
        // below would shift by one.
        QCOMPARE(layout->count(), 4);
        auto* title = qobject_cast<QLabel*>(layout->itemAt(0)->widget());
        auto* info = qobject_cast<QLabel*>(layout->itemAt(1)->widget());
        auto* requirements = qobject_cast<QLabel*>(layout->itemAt(2)->widget());
        auto* ok = qobject_cast<QPushButton*>(layout->itemAt(3)->widget());
        QVERIFY(title && info && requirements && ok);

        // Exactly two dots: a form such as 1.2.3 passes and 1.2 does not.
        QVERIFY(QByteArray(standalone_app::APP_VERSION).count('.') == 2);
        QCOMPARE(title->text(), QStringLiteral("<b>Quorvel Video Repair</b><br>Version %1")
                                    .arg(QString::fromLatin1(standalone_app::APP_VERSION)));
        QCOMPARE(title->textFormat(), Qt::RichText);
        QCOMPARE(title->alignment(), Qt::AlignCenter);

        // Both values go into one arg() call, which fills every placeholder in a single pass; the
        // address is used twice, as the target and as the visible text.
        QCOMPARE(info->text(), QStringLiteral("Website: <a href='https://%1'>%1</a><br>WhatsApp: %2")
                                   .arg(website, whatsapp));
        QCOMPARE(info->textFormat(), Qt::RichText);
        QCOMPARE(info->alignment(), Qt::AlignCenter);
        // The dialog opens the link itself, so it can say so when nothing
        // takes it.
        QVERIFY(!info->openExternalLinks());
        QVERIFY(info->textInteractionFlags().testFlag(Qt::LinksAccessibleByMouse));

        // The line holds for the platform the program runs on.
#ifdef _WIN32
        QCOMPARE(requirements->text(),
                 QStringLiteral("Requires Windows 10 / Windows Server 2019 or later (64-bit)."));
#else
        QCOMPARE(requirements->text(), QStringLiteral("Requires a 64-bit Linux desktop with Qt 6.4 or later."));
#endif
        QCOMPARE(requirements->styleSheet(), QStringLiteral("color: #888888;"));
        QCOMPARE(requirements->alignment(), Qt::AlignCenter);

        QCOMPARE(ok->text(), QStringLiteral("OK"));
        QVERIFY(ok->isDefault());
        QCOMPARE(dialog.findChildren<QPushButton*>().size(), 1);
        // Shown without exec(), so the test keeps control and can press the button itself. The
        // press must both set the result to Accepted and hide the dialog.
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        ok->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());
    }

    // Each press of "About" shows a modal dialog built afresh, as a child of
    // the window; a logo added while the program runs shows in dialogs opened
    // afterwards but not in the header row.
    // The web address goes to the desktop's browser; where there is none, a
    // message shows the address, selectable and with a button that copies
    // it.
    void about_link_with_and_without_a_browser_data() {
        QTest::addColumn<bool>("browser");
        QTest::newRow("a browser takes it") << true;
        QTest::newRow("no browser") << false;
    }

    void about_link_with_and_without_a_browser() {
        QFETCH(bool, browser);
        AboutDialog dialog(QStringLiteral("Name"), QStringLiteral("/nonexistent/logo.png"));
        auto* info = dialog.findChild<QLabel*>(QStringLiteral("info"));
        const QString link = QStringLiteral("https://%1").arg(QString::fromUtf8(standalone_app::WEBSITE));
        UrlCatcher catcher;
        // Without a handler the offscreen platform, like a desktop without
        // any browser, opens nothing.
        if (browser) QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
        // Filled from inside the callback and checked after the box has closed, when the box
        // itself can no longer be asked.
        QString text;
        bool selectable = false;
        // Set up before the link is activated, since a modal box holds up the caller until
        // something answers it. With a browser present no box should appear and the callback stays
        // unused.
        app_test::ModalCatcher boxes([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            text = box->text();
            selectable = box->textInteractionFlags().testFlag(Qt::TextSelectableByMouse);
            // The copy button is found by its label, and pressed before OK so that the clipboard
            // is filled while the box is being handled.
            for (QAbstractButton* each : box->buttons()) {
                if (each->text() == QStringLiteral("Copy")) each->click();
            }
            box->button(QMessageBox::Ok)->click();
        });
        // Sends the label's own signal in place of a mouse click on the link, so the test does not
        // depend on where the text is laid out.
        emit info->linkActivated(link);
        // Done before the checks, because a failing one returns early and would leave the handler
        // registered for a catcher that no longer exists.
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QCOMPARE(boxes.seen(), !browser);
        if (browser) {
            QCOMPARE(catcher.opened, QList<QUrl>{QUrl(link)});
            return;
        }
        QCOMPARE(text, QStringLiteral("No web browser could be opened. The web address is:\n\n") + link);
        QVERIFY(selectable);
        // The clipboard gets the bare address, without the sentence shown before it.
        QCOMPARE(QGuiApplication::clipboard()->text(), link);
    }

    void about_button_opens_a_fresh_dialog_each_time() {
        QTemporaryDir base;
        // Only the path is settled here. The file does not exist until place_images runs between
        // the two presses.
        const QString logo_path = QDir(base.path()).filePath(QStringLiteral("logo.png"));
        StandaloneMainWindow window(QStringLiteral("Name"), logo_path, new QWidget);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* about = window.findChild<QPushButton*>(QStringLiteral("about_btn"));
        QVERIFY(about != nullptr);

        // Plain values copied while the dialog is open, because the dialog is gone by the time
        // they are compared. The defaults make a modal widget of another type fail the checks
        // below.
        struct Showing {
            QString title;
            bool modal = false;
            bool child_of_window = false;
            bool logo = false;
        };
        QList<Showing> showings;
        // Presses About once and closes what appears, with OK or with Escape, so both ways out are
        // covered. The QVERIFY at its end returns from the lambda only, so the number of showings
        // is checked again afterwards.
        const auto press_and_close = [&](bool accept) {
            app_test::ModalCatcher catcher([&](QWidget* modal) {
                auto* dialog = qobject_cast<AboutDialog*>(modal);
                Showing showing;
                if (dialog != nullptr) {
                    showing = {dialog->windowTitle(), dialog->isModal(), dialog->parentWidget() == &window,
                               dialog->findChild<QLabel*>(QStringLiteral("logo_label")) != nullptr};
                }
                showings.append(showing);
                if (accept) {
                    dialog->findChild<QPushButton*>(QStringLiteral("ok"))->click();
                } else {
                    QTest::keyClick(modal, Qt::Key_Escape);
                }
            });
            // The dialog is opened and answered during this click, which is why the catcher is
            // created first and seen() can be asked straight after.
            about->click();
            QVERIFY(catcher.seen());
        };

        press_and_close(true);
        // Placed between the presses: the first dialog must lack the logo and the second must have
        // it, which shows that the file is looked up at each opening.
        place_images(base.path(), LOGO);
        press_and_close(false);

        QCOMPARE(showings.size(), 2);
        for (const Showing& showing : showings) {
            QCOMPARE(showing.title, QStringLiteral("About Name"));
            QVERIFY(showing.modal);
            QVERIFY(showing.child_of_window);
        }
        QVERIFY(!showings[0].logo);
        QVERIFY(showings[1].logo);
        // Closed dialogs must not pile up as children of the window, however they were dismissed.
        QVERIFY(window.findChildren<AboutDialog*>().isEmpty());
        // Still name, spacer and button, and still no window icon, although logo.png now exists:
        // the window does not look at the folder again.
        QCOMPARE(header_of(window)->count(), 3);
        QVERIFY(window.windowIcon().isNull());
    }
};

// Creates a full QApplication, which the widgets, the clipboard and the window icons need. The
// .moc include below supplies the meta-object code for both Q_OBJECT classes defined in this
// source file.
QTEST_MAIN(StandaloneAppTest)
#include "test_standalone_app.moc"
