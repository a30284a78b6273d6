#include "app/standalone_app_common.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <QtGlobal>

#include "app/dark_theme.h"
#include "app/open_externally.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
#endif

namespace standalone_app {

const char WEBSITE[] = VR_WEBSITE;
const char WHATSAPP[] = VR_WHATSAPP;
const char APP_VERSION[] = VR_VERSION;

void apply_rendering_defaults() {
    for (const char* name : RENDERING_VARIABLES) {
        if (!qEnvironmentVariableIsSet(name)) qputenv(name, RENDERING_DEFAULT);
    }
}

namespace {

// The defaults must be in place before the application object is created;
// a static initialiser of this file, which every program with this shell
// links, runs before main().
[[maybe_unused]] const bool rendering_defaults_in_place = (apply_rendering_defaults(), true);

// The program's first argument, the path it was started by, without loss.
QString first_argument(int argc, char** argv) {
#ifdef _WIN32
    // argv holds the ANSI code page's rendering; the wide command line
    // keeps every character of a non-ASCII folder name.
    (void)argc;
    (void)argv;
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
    QString first;
    if (args != nullptr && count > 0) first = QString::fromWCharArray(args[0]);
    LocalFree(args);
    return first;
#else
    return argc > 0 && argv[0] != nullptr ? QFile::decodeName(argv[0]) : QString();
#endif
}

// The folder of the program as it was named on the command line, made
// absolute against the working folder now, at start-up.
QString base_folder(int argc, char** argv) {
    const QString first = first_argument(argc, argv);
    if (first.isEmpty()) return QDir::currentPath();
    return QFileInfo(QDir::current().absoluteFilePath(first)).absolutePath();
}

QString bold(const QString& text) { return QStringLiteral("<b>%1</b>").arg(text); }

}  // namespace

StandaloneMainWindow::StandaloneMainWindow(const QString& app_name, const QString& logo_path,
                                           QWidget* panel_widget) {
    setWindowTitle(QStringLiteral("%1  (%2)").arg(app_name, QString::fromUtf8(WEBSITE)));

    // Only existence is tested: an entry that holds no readable image still
    // wins, and simply gives no usable icon.
    const QString icon_path = QFileInfo(logo_path).dir().filePath(QString::fromLatin1(ICON_FILE));
    if (QFileInfo::exists(icon_path)) {
        setWindowIcon(QIcon(icon_path));
    } else if (QFileInfo::exists(logo_path)) {
        setWindowIcon(QIcon(logo_path));
    }

    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("central"));
    auto* layout = new QVBoxLayout(central);
    auto* header = new QHBoxLayout;
    layout->addLayout(header);

    if (QFileInfo::exists(logo_path)) {
        auto* logo_label = new QLabel(central);
        logo_label->setObjectName(QStringLiteral("logo_label"));
        logo_label->setPixmap(
            QPixmap(logo_path).scaledToHeight(HEADER_LOGO_HEIGHT, Qt::SmoothTransformation));
        header->addWidget(logo_label);
    }
    auto* name_label = new QLabel(bold(app_name), central);
    name_label->setObjectName(QStringLiteral("name_label"));
    name_label->setTextFormat(Qt::RichText);
    header->addWidget(name_label);
    header->addStretch();
    auto* about_btn = new QPushButton(QStringLiteral("About"), central);
    about_btn->setObjectName(QStringLiteral("about_btn"));
    header->addWidget(about_btn);

    // On a small screen, or at a large scale factor, the window can be
    // smaller than the panel needs: the panel then scrolls instead of being
    // squeezed until its texts and buttons are cut off. With room to spare
    // it fills the window.
    auto* panel_area = new QScrollArea(central);
    panel_area->setObjectName(QStringLiteral("panel_area"));
    panel_area->setFrameShape(QFrame::NoFrame);
    panel_area->setWidgetResizable(true);
    panel_area->setWidget(panel_widget);
    layout->addWidget(panel_area);
    setCentralWidget(central);

    // Each press shows a dialog built afresh, so a logo added meanwhile
    // shows; it is gone again once its modal run ends.
    connect(about_btn, &QPushButton::clicked, this, [this, app_name, logo_path] {
        AboutDialog dialog(app_name, logo_path, this);
        dialog.exec();
    });
}

AboutDialog::AboutDialog(const QString& app_name, const QString& logo_path, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("About %1").arg(app_name));
    auto* layout = new QVBoxLayout(this);

    if (QFileInfo::exists(logo_path)) {
        auto* logo_label = new QLabel(this);
        logo_label->setObjectName(QStringLiteral("logo_label"));
        logo_label->setPixmap(
            QPixmap(logo_path).scaledToWidth(ABOUT_LOGO_WIDTH, Qt::SmoothTransformation));
        logo_label->setAlignment(Qt::AlignCenter);
        layout->addWidget(logo_label);
    }

    auto* title = new QLabel(
        QStringLiteral("%1<br>Version %2").arg(bold(app_name), QString::fromLatin1(APP_VERSION)), this);
    title->setObjectName(QStringLiteral("title"));
    title->setTextFormat(Qt::RichText);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);

    const QString website = QString::fromUtf8(WEBSITE);
    auto* info = new QLabel(QStringLiteral("Website: <a href='https://%1'>%1</a><br>WhatsApp: %2")
                                .arg(website, QString::fromUtf8(WHATSAPP)),
                            this);
    info->setObjectName(QStringLiteral("info"));
    info->setTextFormat(Qt::RichText);
    info->setAlignment(Qt::AlignCenter);
    // Opened here rather than by the label, which would say nothing when no
    // browser takes the address.
    info->setOpenExternalLinks(false);
    info->setTextInteractionFlags(Qt::TextBrowserInteraction);
    connect(info, &QLabel::linkActivated, this, [this](const QString& link) {
        open_or_explain(this, link, QStringLiteral("No web browser found"),
                        QStringLiteral("No web browser could be opened. The web address is:"));
    });
    layout->addWidget(info);

    auto* requirements = new QLabel(QString::fromLatin1(REQUIREMENTS_TEXT), this);
    requirements->setObjectName(QStringLiteral("requirements"));
    requirements->setAlignment(Qt::AlignCenter);
    requirements->setStyleSheet(QStringLiteral("color: #888888;"));
    layout->addWidget(requirements);

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("ok"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(ok);
}

int run_standalone_app(int& argc, char** argv, const QString& app_name,
                       const PanelFactory& panel_factory, int width, int height) {
    const QString base_dir = base_folder(argc, argv);
    const QString logo_path = QDir(base_dir).filePath(QString::fromLatin1(LOGO_FILE));

    QApplication app(argc, argv);
    _apply_dark_theme(app);
    QWidget* panel = panel_factory();

    // Declared after the application, so it is destroyed first: the panel's
    // clean-up (waiting for a repair still running) happens while Qt is up.
    StandaloneMainWindow win(app_name, logo_path, panel);
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect available = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, width, height);
    win.resize(fitted_window_size(QSize(width, height), available.size()));
    win.showNormal();
    // The window manager's frame is known only once the window is shown;
    // where frame and window together overflow the free area, the window
    // gives up the difference and moves into it.
    QTimer::singleShot(0, &win, [&win, available] {
        const QRect frame = win.frameGeometry();
        if (available.contains(frame)) return;
        const QSize extra = frame.size() - win.size();
        win.resize(fitted_window_size(win.size(), available.size() - extra));
        win.move(available.topLeft());
    });
    bool is_number = false;
    const int quit_after_ms = qEnvironmentVariableIntValue(QUIT_AFTER_VARIABLE, &is_number);
    if (is_number && quit_after_ms >= 0) QTimer::singleShot(quit_after_ms, &win, &QWidget::close);
    return QApplication::exec();
}

QSize fitted_window_size(const QSize& wanted, const QSize& available) {
    return wanted.boundedTo(available).expandedTo(QSize(1, 1));
}

}  // namespace standalone_app
