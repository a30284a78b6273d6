/*
 * Two text widgets that adapt to the width a layout gives them: one stays on a single line and
 * drops its middle, the other wraps and reports the height its lines need. Both setters end in
 * updateGeometry(), so the layout asks for the size hints again. After a resize the single line is
 * cut afresh, while the wrapping text requests a new height if its width changed.
 */
#include "app/text_views.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <QAbstractTextDocumentLayout>
#include <QFontMetrics>
#include <QResizeEvent>
#include <QTextDocument>

#include "app/dark_theme.h"

namespace video_repair_ui {
namespace {

// What an elided line asks for at least: a few characters around the "...".
constexpr int MIN_ELIDED_CHARACTERS = 12;
// The width wrapped text prefers before its layout gives it any.
constexpr int PREFERRED_WRAP_CHARACTERS = 60;

}  // namespace

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    // The width hint is ignored, so a long text cannot push the window wider; the height still
    // follows the hint.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::set_full_text(const QString& text) {
    full_text_ = text;
    show_fitting_text();
    updateGeometry();
}

QSize ElidedLabel::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    return {metrics.averageCharWidth() * MIN_ELIDED_CHARACTERS + margins.left() + margins.right(),
            metrics.height() + margins.top() + margins.bottom()};
}

// Measured on the full text: the label's own text may already be cut, and its width would
// understate what is wanted.
QSize ElidedLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    return {metrics.horizontalAdvance(full_text_) + margins.left() + margins.right(),
            metrics.height() + margins.top() + margins.bottom()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    show_fitting_text();
}

// Cuts from full_text_, never from the shown text, so a wider label regains its characters.
// Setting only a changed text spares a needless layout request on each resize, and the tooltip
// appears only while something is cut.
void ElidedLabel::show_fitting_text() {
    const QString shown = QFontMetrics(font()).elidedText(full_text_, Qt::ElideMiddle, contentsRect().width());
    if (shown != text()) setText(shown);
    setToolTip(shown == full_text_ ? QString() : full_text_);
}

WrappingText::WrappingText(QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setAcceptRichText(false);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFocusPolicy(Qt::ClickFocus);
    setFrameShape(QFrame::NoFrame);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    document()->setDocumentMargin(0);
    // Reads as a label on the window, not as a field; the keyboard focus
    // still shows. A widget's own sheet wins over the application's.
    setStyleSheet(QStringLiteral("QTextEdit { background: transparent; border: 1px solid transparent; }"
                                 "QTextEdit:focus { border: 1px solid %1; }")
                      .arg(QLatin1StringView(standalone_app::FOCUS_COLOR)));
    viewport()->setAutoFillBackground(false);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Without this flag the layout would not consult heightForWidth().
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void WrappingText::set_text(const QString& text) {
    setPlainText(text);
    updateGeometry();
}

// Lays out a clone, so that measuring leaves the displayed document's wrapping alone. With margins
// of 1 on each side, width 300 wraps at 298, and a text height of 50.2 gives 51 + 2 = 53. The
// floor of 1 matters because a negative text width turns wrapping off.
int WrappingText::heightForWidth(int width) const {
    const std::unique_ptr<QTextDocument> copy(document()->clone());
    const QMargins margins = contentsMargins();
    copy->setTextWidth(std::max(1, width - margins.left() - margins.right()));
    return static_cast<int>(std::ceil(copy->size().height())) + margins.top() + margins.bottom();
}

QSize WrappingText::sizeHint() const {
    const int width = fontMetrics().averageCharWidth() * PREFERRED_WRAP_CHARACTERS;
    return {width, heightForWidth(width)};
}

QSize WrappingText::minimumSizeHint() const {
    const int width = fontMetrics().averageCharWidth() * MIN_ELIDED_CHARACTERS;
    return {width, fontMetrics().height()};
}

void WrappingText::resizeEvent(QResizeEvent* event) {
    QTextEdit::resizeEvent(event);
    // Another width gives another number of lines: the layout asks again.
    if (event->oldSize().width() != event->size().width()) updateGeometry();
}

}  // namespace video_repair_ui
