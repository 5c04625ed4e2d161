/*
 * Installs two functions in message_box.h that show Qt's modal boxes, one for messages and one for
 * questions. Both return only when the box has closed, so the caller waits for the user while Qt
 * goes on handling events.
 */
#include "app/message_boxes.h"

#include "app/message_box.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>

#include <map>

void UseMessageBoxes() {
    SetMessageBoxes([](QWidget* Parent, TMessageKind Kind, const QString& Text) {
        const QString Title = QGuiApplication::applicationDisplayName();
        if (Kind == TMessageKind::Error)
            QMessageBox::critical(Parent, Title, Text);
        else
            QMessageBox::information(Parent, Title, Text);
    });
    SetQuestionBoxes([](QWidget* Parent, const QString& Text, const std::vector<TAnswer>& Answers) {
        QMessageBox Box(QMessageBox::Question, QGuiApplication::applicationDisplayName(), Text,
                        QMessageBox::NoButton, Parent);
        std::map<QAbstractButton*, TAnswer> Buttons;
        for (TAnswer Answer : Answers) {
            // Not making a folder changes nothing, as cancelling does.
            const bool Rejects = Answer == TAnswer::Cancel || Answer == TAnswer::DontMake;
            // The role tells Qt how to place the button for the platform. {Save, Discard, Cancel}
            // gives accept, destructive and reject.
            const QMessageBox::ButtonRole Role = Rejects ? QMessageBox::RejectRole
                                                 : Answer == TAnswer::Discard
                                                     ? QMessageBox::DestructiveRole
                                                     : QMessageBox::AcceptRole;
            QPushButton* Button = Box.addButton(AnswerText(Answer), Role);
            Buttons[Button] = Answer;
            if (Rejects) Box.setEscapeButton(Button);
            // The size is 1 only after the first answer went in, so Enter picks the same answer
            // that AskQuestion takes when there is no box.
            if (Buttons.size() == 1) Box.setDefaultButton(Button);
        }
        Box.exec();
        // A box closed another way (the program ending meanwhile) changes nothing.
        const auto Chosen = Buttons.find(Box.clickedButton());
        return Chosen == Buttons.end() ? TAnswer::Cancel : Chosen->second;
    });
}
