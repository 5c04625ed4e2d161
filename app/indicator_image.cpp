// Drawing the indicator lamp and passing on its double-clicks.
#include "app/indicator_image.h"

#include "app/message_box.h"

#include <QPainter>
#include <QPixmap>
#include <QRadialGradient>

namespace {

// The lamp is painted once, at construction, into a pixmap the label then shows at that fixed
// size.
constexpr int LampWidth = 9;
constexpr int LampHeight = 15;

QPixmap DrawLamp(const QColor& Lamp) {
    QPixmap Picture(LampWidth, LampHeight);
    Picture.fill(Qt::transparent);
    QPainter Painter(&Picture);
    Painter.setRenderHint(QPainter::Antialiasing);
    QRadialGradient Glow(QPointF(3.5, 4.5), 7.0);
    Glow.setColorAt(0.0, Lamp.lighter(170));
    Glow.setColorAt(1.0, Lamp.darker(130));
    Painter.setBrush(Glow);
    Painter.setPen(QPen(QColor(64, 64, 64), 1.0));
    // Half a pixel of inset keeps the 1-pixel outline whole: across, the rectangle runs from 0.5
    // to 8.5, so its stroke covers 0 to 9.
    Painter.drawRoundedRect(QRectF(0.5, 0.5, LampWidth - 1.0, LampHeight - 1.0), 3.5, 3.5);
    return Picture;
}

} // namespace

TIndicatorImage::TIndicatorImage(const QColor& Lamp, QWidget* Parent) : QLabel(Parent) {
    setPixmap(DrawLamp(Lamp));
    setFixedSize(LampWidth, LampHeight);
}

void TIndicatorImage::mouseDoubleClickEvent(QMouseEvent*) {
    // Calling an empty std::function would throw, so without a handler the double-click does
    // nothing.
    if (OnDblClick) HandleExceptions(OnDblClick);
}
