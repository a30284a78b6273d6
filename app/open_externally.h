// Handing a file, a folder or a web address to the program the desktop has
// for it (a video player, a file manager, a web browser), and saying what to
// do when there is none.
#pragma once

#include <QString>

class QWidget;

namespace standalone_app {

// Opens `target`, a local path or a web address ("https://..."). Where no
// program takes it, shows a message box titled `title` with `what` (what
// could not be done and what to do instead) and the path or address itself,
// selectable and with a button that copies it (or `shown` instead, when
// given: the file in a folder that could not be shown). False in that case.
bool open_or_explain(QWidget* parent, const QString& target, const QString& title, const QString& what,
                     const QString& shown = {});

// The message box alone.
void show_cannot_open(QWidget* parent, const QString& title, const QString& what, const QString& shown_target);

}  // namespace standalone_app
