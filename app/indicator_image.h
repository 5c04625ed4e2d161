// The start/stop indicator: a small lamp drawn in code that reports double-clicks.
#pragma once

#include <QLabel>

#include <functional>

class TIndicatorImage : public QLabel {
public:
    // Lamp is the colour of the light; the image is 9 x 15 pixels.
    TIndicatorImage(const QColor& Lamp, QWidget* Parent);

    std::function<void()> OnDblClick;

protected:
    void mouseDoubleClickEvent(QMouseEvent* Event) override;
};
