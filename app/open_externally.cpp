/*
 * Passes a path or an address to the desktop and, when that is refused, falls back to a modal
 * message box that shows the target as text to copy.
 */
#include "app/open_externally.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

namespace standalone_app {

void show_cannot_open(QWidget* parent, const QString& title, const QString& what, const QString& shown_target) {
    QMessageBox box(QMessageBox::Information, title, QStringLiteral("%1\n\n%2").arg(what, shown_target),
                    QMessageBox::NoButton, parent);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QPushButton* copy = box.addButton(QStringLiteral("Copy"), QMessageBox::ActionRole);
    copy->setToolTip(QStringLiteral("Copy it to the clipboard"));
    // A press copies without closing the box, so the text stays in view.
    copy->disconnect();
    QObject::connect(copy, &QPushButton::clicked, &box,
                     [shown_target] { QGuiApplication::clipboard()->setText(shown_target); });
    // With OK as the default, Enter closes the box instead of copying.
    box.setDefaultButton(box.addButton(QMessageBox::Ok));
    box.exec();
}

bool open_or_explain(QWidget* parent, const QString& target, const QString& title, const QString& what,
                     const QString& shown) {
    // "://" tells an address from a path: "C:/v" has no such run, and read as an address its "C"
    // would be taken for the scheme. Only paths get native separators below.
    const bool address = target.contains(QStringLiteral("://"));
    if (QDesktopServices::openUrl(address ? QUrl(target) : QUrl::fromLocalFile(target))) return true;
    const QString named = shown.isEmpty() ? target : shown;
    show_cannot_open(parent, title, what, address ? named : QDir::toNativeSeparators(named));
    return false;
}

}  // namespace standalone_app
