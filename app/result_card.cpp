/*
 * Builds a card once, hidden and with nothing offered, and then refills the same widgets for each
 * result. show_text() takes a ResultText and sets tone, icon, headline, detail and offers from it,
 * while clear() hides the card and withdraws the offers. No separate record of the offers is kept:
 * the hidden flags of the buttons and of the reference row are the state, and offers() and
 * offers_reference() read them back. Changes to visibility should therefore go through offer() and
 * offer_reference(), which keep the enabled state in step.
 */
#include "app/result_card.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "app/dark_theme.h"
#include "app/text_views.h"

namespace video_repair_ui {
namespace {

// The coloured line beside a result, wide enough to catch the eye.
constexpr int TONE_LINE_WIDTH = 4;

// These words are the values of the frame's "tone" property, so a style sheet that selects on them
// depends on their spelling. The switch has no default, which lets a compiler warn when a new Tone
// lacks a case.
const char* tone_name(Tone tone) {
    switch (tone) {
        case Tone::plays: return "plays";
        case Tone::doubt: return "doubt";
        case Tone::neutral: return "neutral";
        case Tone::failure: return "failure";
    }
    return "";
}

// A value outside the enum falls back to the border colour, the same as neutral.
const char* tone_colour(Tone tone) {
    switch (tone) {
        case Tone::plays: return standalone_app::SUCCESS_COLOR;
        case Tone::doubt: return standalone_app::WARNING_COLOR;
        case Tone::neutral: return standalone_app::BORDER_COLOR;
        case Tone::failure: return standalone_app::FAILURE_COLOR;
    }
    return standalone_app::BORDER_COLOR;
}

QStyle::StandardPixmap tone_icon(Tone tone) {
    switch (tone) {
        case Tone::plays: return QStyle::SP_DialogApplyButton;
        case Tone::doubt: return QStyle::SP_MessageBoxWarning;
        case Tone::neutral: return QStyle::SP_MessageBoxInformation;
        case Tone::failure: return QStyle::SP_MessageBoxCritical;
    }
    return QStyle::SP_MessageBoxInformation;
}

// The parent owns the button and deletes it, so callers keep a plain pointer and never free it.
QPushButton* offer_button(const char* text, const char* tooltip, QWidget* parent) {
    auto* button = new QPushButton(QString::fromUtf8(text), parent);
    button->setToolTip(QString::fromUtf8(tooltip));
    return button;
}

}  // namespace

ResultCard::ResultCard(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("result_card"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    tone_line = new QWidget(this);
    tone_line->setObjectName(QStringLiteral("tone_line"));
    tone_line->setFixedWidth(TONE_LINE_WIDTH);
    // Makes the widget paint its own background from the palette's Window colour, which is the
    // role show_text() changes to recolour the line.
    tone_line->setAutoFillBackground(true);
    row->addWidget(tone_line);
    auto* column = new QVBoxLayout;
    row->addLayout(column, 1);

    auto* headline_row = new QHBoxLayout;
    icon = new QLabel(this);
    headline = new QLabel(this);
    headline->setWordWrap(true);
    // Keeps Qt from reading markup into a headline that happens to contain angle brackets.
    headline->setTextFormat(Qt::PlainText);
    QFont bold = headline->font();
    bold.setBold(true);
    headline->setFont(bold);
    // Holds the icon at the first line when a long headline wraps.
    headline_row->addWidget(icon, 0, Qt::AlignTop);
    headline_row->addWidget(headline, 1);
    column->addLayout(headline_row);
    detail = new WrappingText(this);
    detail->setObjectName(QStringLiteral("result_detail"));
    column->addWidget(detail);

    // One row of offers; each shows only where it fits the outcome.
    auto* offers_row = new QHBoxLayout;
    play_btn = offer_button("Play video", "Open the repaired copy in your video player", this);
    open_folder_btn = offer_button("Open folder", "Show the repaired copy's folder in the file manager", this);
    ransomware_offer_btn =
        offer_button("Try ransomware mode", "Tick ransomware mode and repair again, searching the whole file", this);
    save_anyway_btn = offer_button("Save a copy anyway",
                                   "Save a copy of the file as it is -- identical to the original -- at the destination",
                                   this);
    save_elsewhere_btn = offer_button("Save elsewhere...", "Choose another place for the repaired copy", this);
    // A child widget would otherwise appear together with the card, so each button is hidden
    // explicitly. That also makes offers() right from the start.
    for (QPushButton* button : {play_btn, open_folder_btn, ransomware_offer_btn, save_anyway_btn, save_elsewhere_btn}) {
        offer(button, false);
        offers_row->addWidget(button);
    }
    offers_row->addStretch();
    column->addLayout(offers_row);

    reference_row = new QWidget(this);
    auto* reference_layout = new QHBoxLayout(reference_row);
    reference_layout->setContentsMargins(0, 0, 0, 0);
    reference_path_input = new QLineEdit(reference_row);
    // Short enough to show whole in the field of a small window; the
    // detail above says what the recording must be.
    reference_path_input->setPlaceholderText(QStringLiteral("Healthy recording from the same camera..."));
    reference_path_input->setAccessibleName(QStringLiteral("Healthy recording"));
    reference_path_input->setAcceptDrops(false);  // the panel takes drops onto this row
    browse_reference_btn =
        offer_button("Browse...", "Choose a healthy recording from the same camera or app", reference_row);
    browse_reference_folder_btn = offer_button(
        "Folder...", "Choose a folder of recordings from the same camera or app: the one that fits is used",
        reference_row);
    rebuild_btn = offer_button("Rebuild index",
                               "Rebuild the damaged file's index from the healthy recording and save the copy",
                               reference_row);
    reference_layout->addWidget(reference_path_input, 1);
    reference_layout->addWidget(browse_reference_btn);
    reference_layout->addWidget(browse_reference_folder_btn);
    reference_layout->addWidget(rebuild_btn);
    column->addWidget(reference_row);
    offer_reference(false);
    hide();
}

// Disabling as well as hiding matters because click() called from code still works on a hidden
// button, but does nothing on a disabled one.
void ResultCard::offer(QPushButton* button, bool usable) {
    button->setEnabled(usable);
    button->setVisible(usable);
}

void ResultCard::offer_reference(bool usable) {
    reference_row->setVisible(usable);
    // The casts give the braced list a single element type, which the loop needs to deduce what it
    // runs over.
    for (QWidget* control : {static_cast<QWidget*>(reference_path_input), static_cast<QWidget*>(browse_reference_btn),
                             static_cast<QWidget*>(browse_reference_folder_btn), static_cast<QWidget*>(rebuild_btn)}) {
        control->setEnabled(usable);
    }
}

// Sets each offer to shown or withdrawn, so nothing from the previous result stays behind and no
// clear() is needed between two results.
void ResultCard::show_text(const ResultText& text) {
    setProperty("tone", QString::fromLatin1(tone_name(text.tone)));
    QPalette line_palette = tone_line->palette();
    line_palette.setColor(QPalette::Window, QColor(QLatin1StringView(tone_colour(text.tone))));
    tone_line->setPalette(line_palette);
    const int side = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
    // Passing the device pixel ratio keeps the icon sharp on a scaled screen, while its size in
    // the layout stays that of the style's small icon.
    icon->setPixmap(
        style()->standardIcon(tone_icon(text.tone), nullptr, this).pixmap(QSize(side, side), devicePixelRatioF()));
    headline->setText(text.headline);
    detail->set_text(text.detail);
    // An empty detail is hidden so that it takes no room between headline and buttons.
    detail->setVisible(!text.detail.isEmpty());
    offer(play_btn, text.offers.play);
    offer(open_folder_btn, text.offers.open_folder);
    offer(ransomware_offer_btn, text.offers.ransomware);
    offer(save_anyway_btn, text.offers.save_anyway);
    offer(save_elsewhere_btn, text.offers.save_elsewhere);
    offer_reference(text.offers.reference);
    show();
    // Comes last, once the row is enabled and the card shown, because a disabled field cannot take
    // the focus.
    if (text.offers.reference) reference_path_input->setFocus(Qt::OtherFocusReason);
}

// Leaves the headline, the detail and the path in the healthy recording's field as they were; only
// visibility, tone and offers change.
void ResultCard::clear() {
    hide();
    setProperty("tone", QString());
    for (QPushButton* button : {play_btn, open_folder_btn, ransomware_offer_btn, save_anyway_btn, save_elsewhere_btn}) {
        offer(button, false);
    }
    offer_reference(false);
}

// isHidden() looks at the widget's own flag. isVisible() would also be false whenever a parent is
// not shown, and the answer would then depend on the window. The card is asked too, because the
// row's own flag says nothing about its parent.
bool ResultCard::offers_reference() const { return !isHidden() && !reference_row->isHidden(); }

Offers ResultCard::offers() const {
    if (isHidden()) return {};
    // The values are given by position, so their order must stay that of the fields in Offers.
    return {!play_btn->isHidden(),        !open_folder_btn->isHidden(),    !ransomware_offer_btn->isHidden(),
            !save_anyway_btn->isHidden(), !save_elsewhere_btn->isHidden(), !reference_row->isHidden()};
}

QString ResultCard::tone() const { return isHidden() ? QString() : property("tone").toString(); }

}  // namespace video_repair_ui
