#include "app/message_boxes.h"

#include "app/message_box.h"

#include <QGuiApplication>
#include <QMessageBox>

void UseMessageBoxes() {
    SetMessageBoxes([](QWidget* Parent, TMessageKind Kind, const QString& Text) {
        const QString Title = QGuiApplication::applicationDisplayName();
        if (Kind == TMessageKind::Error)
            QMessageBox::critical(Parent, Title, Text);
        else
            QMessageBox::information(Parent, Title, Text);
    });
}
