// The outcome of the last run, at a glance: a line and an icon in the
// result's tone, a headline, the detail (a path in it wraps and can be
// copied), and the offers that fit it in one row. Built from one
// ResultText, which run_report.h makes from one run's report.
#pragma once

#include <QFrame>

#include "app/run_report.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace video_repair_ui {

class WrappingText;

class ResultCard : public QFrame {
    Q_OBJECT
public:
    explicit ResultCard(QWidget* parent = nullptr);

    // Shows `text`: its tone, headline, detail and exactly its offers. When
    // it offers the rebuild, the cursor goes to the healthy recording's
    // field, ready for it to be typed.
    void show_text(const ResultText& text);
    // Hides the card and withdraws every offer.
    void clear();
    bool offers_reference() const;
    Offers offers() const;
    // The card's tone as a word ("plays", "doubt", "neutral", "failure");
    // empty while hidden. Also the frame's property "tone", for the sheet.
    QString tone() const;

    QWidget* tone_line;
    QLabel* icon;
    QLabel* headline;
    WrappingText* detail;
    QPushButton* play_btn;              // the saved copy in the user's player
    QPushButton* open_folder_btn;       // the saved copy's folder
    QPushButton* ransomware_offer_btn;  // the normal search's reach ended before any structure
    QPushButton* save_anyway_btn;       // an intact file: save its identical copy after all
    QPushButton* save_elsewhere_btn;    // the save failed: another place for the kept copy
    // The file's index is lost: a healthy recording from the same camera,
    // typed, browsed for or dropped onto this row, rebuilds it.
    QWidget* reference_row;
    QLineEdit* reference_path_input;
    QPushButton* browse_reference_btn;
    QPushButton* browse_reference_folder_btn;
    QPushButton* rebuild_btn;

private:
    static void offer(QPushButton* button, bool usable);
    void offer_reference(bool usable);
};

}  // namespace video_repair_ui
