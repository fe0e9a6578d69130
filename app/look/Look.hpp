#pragma once

// The app's shared look: six colours, the pairing QR image, the logo mark and two buttons, the
// windows' header and their labels, and a window's picture.

#include <QColor>
#include <QFont>
#include <QImage>
#include <optional>
#include <string>

class QLabel;
class QWidget;

namespace qv::app::Look {

inline QColor rgb(double r, double g, double b) { return QColor::fromRgbF(r, g, b, 1.0); }

const QColor& paper();   // window and panel backgrounds
const QColor& ink();     // main text
const QColor& muted();   // secondary text
const QColor& violet();  // the logo mark, the pairing code
const QColor& go();      // the primary button, finished steps
const QColor& bad();     // error text, failed steps

// The QR code of `text` (error correction M), 10 pixels a module; nothing when no code can be
// made (an empty or too long text).
std::optional<QImage> qr(const std::string& text);

// Paints `widget`'s background in paper, its text in ink.
void onPaper(QWidget* widget);

// "#rrggbb" of a colour, for style sheets.
QString css(const QColor& color, double opacity = 1.0);

// A label in `color` whose text is never read as markup (it can carry the service's words);
// `pixels` > 0 sets the font's size and weight.
QLabel* label(const QString& text, const QColor& color, int pixels = 0,
              QFont::Weight weight = QFont::Normal, bool wrap = true, QWidget* parent = nullptr);

// A window's header: the logo mark, `mark` points square, and the name beside it in bold.
QWidget* header(int mark, int namePixels, QWidget* parent = nullptr);

// A picture of `window` as a person sees it: the layouts that changes have asked for (the
// event loop would handle them next) are done before it is drawn.
QImage picture(QWidget& window);

}  // namespace qv::app::Look
