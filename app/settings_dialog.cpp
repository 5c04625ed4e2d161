// The dialog's fields in groups, a tab each, as the table of settings places them, and what OK
// refuses and writes.
#include "app/settings_dialog.h"

#include "app/message_box.h"
#include "app/settings.h"
#include "app/settings_table.h"
#include "engine/ftp_types.h"
#include "platform/sysutils.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>

namespace {

// The spin boxes' top; far beyond any sensible limit, and within what the file's integers hold.
constexpr int NumberMaximum = 999999;

// Both the value remembered when the dialog opens and the one compared at OK pass through here, so
// blanks typed around an entry don't count as a change.
std::string TextOf(const QLineEdit* Edit) {
    return Trim(Edit->text().toUtf8().toStdString());
}

// "A, B und C".
QString Enumeration(const QStringList& Items) {
    // With three items, mid(0, 2) joins to "A, B" and back() adds " und C". A single item would
    // come out as " und A" without this check, and back() must not be called on an empty list.
    if (Items.size() < 2) return Items.join("");
    return QStringList(Items.mid(0, Items.size() - 1)).join(", ") + " und " + Items.back();
}

} // namespace

// Builds a page per group from the table, then fetches the widgets by name, then adds the note and
// the buttons below the tabs. FFields, filled by AddField, is what PortChanged(), Refusal() and
// accept() work from later.
TSettingsDialog::TSettingsDialog(const QString& SettingsFilePath, const std::string& PortOverride,
                                 QWidget* Parent, const std::string& Fingerprint)
    : QDialog(Parent), FSettingsFilePath(SettingsFilePath) {
    setObjectName("SettingsDialog");
    setWindowTitle("Einstellungen");
    auto* Layout = new QVBoxLayout(this);
    // On tabs, the tallest group decides the height: one above the other they were taller than
    // a 1024 x 768 screen.
    Tabs = new QTabWidget;
    Tabs->setObjectName("SettingsTabs");
    Layout->addWidget(Tabs);
    // Used for reading alone: with nothing pending, its destructor's Save() returns at once and
    // leaves the file untouched. accept() opens the file anew.
    TIniFile Ini(SettingsFilePath);
    for (const TSettingGroup& Group : SettingGroups()) {
        auto* Page = new QWidget;
        Page->setObjectName(Group.Name);
        auto* Form = new QFormLayout(Page);
        Tabs->addTab(Page, QString::fromUtf8(Group.Title));
        // Fields appear in the table's order within their group. A setting with a null Group gets
        // no field; that test has to come first, as a string_view cannot be made from null.
        for (const TSetting& Setting : SettingsTable())
            if (Setting.Group && std::string_view(Setting.Group) == Group.Name)
                AddField(Setting, Ini, Form);
        if (std::string_view(Group.Name) == "ConnectionGroup") {
            PortOverrideNote = new QLabel("Dieser Lauf hört wegen --port auf Port " +
                                          QString::fromStdString(PortOverride) +
                                          ". Ein hier geänderter Port gilt sofort an seiner "
                                          "Stelle.");
            PortOverrideNote->setObjectName("PortOverrideNote");
            PortOverrideNote->setWordWrap(true);
            PortOverrideNote->setVisible(!PortOverride.empty());
            Form->addRow(PortOverrideNote);
        } else if (std::string_view(Group.Name) == "TlsGroup") {
            // What an lftp user sets to trust the certificate made for this machine.
            FingerprintLabel = new QLabel(
                Fingerprint.empty() ? QString("TLS ist aus")
                                    : "set ssl:verify-certificate/" +
                                          QString::fromStdString(Fingerprint) + " no");
            FingerprintLabel->setObjectName("FingerprintLabel");
            // The line is meant to be copied into lftp's settings, and a label's text cannot be
            // selected by default.
            FingerprintLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
            FingerprintLabel->setWordWrap(true);
            Form->addRow("Fingerabdruck (SHA-1, für lftp)", FingerprintLabel);
        } else if (std::string_view(Group.Name) == "LimitsGroup") {
            // The spin boxes show "aus" in place of 0, so the number to type would not be visible
            // otherwise.
            auto* ZeroNote = new QLabel("0 = aus");
            ZeroNote->setObjectName("ZeroNote");
            Form->addRow(ZeroNote);
        }
    }
    // The names are those AddField makes, Setting.Field plus a suffix for the kind: "Port" gives
    // "PortEdit". These lookups must follow the loop above, and a field renamed in the table or
    // given another kind of widget leaves its pointer null here.
    PortEdit = findChild<QLineEdit*>("PortEdit");
    AddrEdit = findChild<QLineEdit*>("AddrEdit");
    PassiveAddressEdit = findChild<QLineEdit*>("PassiveAddressEdit");
    PassivePortsEdit = findChild<QLineEdit*>("PassivePortsEdit");
    CertificateEdit = findChild<QLineEdit*>("CertificateEdit");
    CertificateButton = findChild<QPushButton*>("CertificateButton");
    KeyEdit = findChild<QLineEdit*>("KeyEdit");
    KeyButton = findChild<QPushButton*>("KeyButton");
    RequireTlsCheckBox = findChild<QCheckBox*>("RequireTlsCheckBox");
    RequireReuseCheckBox = findChild<QCheckBox*>("RequireReuseCheckBox");
    ImplicitPortEdit = findChild<QLineEdit*>("ImplicitPortEdit");
    MaxClientsSpin = findChild<QSpinBox*>("MaxClientsSpin");
    MaxClientsPerAddressSpin = findChild<QSpinBox*>("MaxClientsPerAddressSpin");
    MaxLoginFailuresSpin = findChild<QSpinBox*>("MaxLoginFailuresSpin");
    LoginFailureDelaySpin = findChild<QSpinBox*>("LoginFailureDelaySpin");
    BanFailuresSpin = findChild<QSpinBox*>("BanFailuresSpin");
    BanWindowSpin = findChild<QSpinBox*>("BanWindowSpin");
    BanTimeSpin = findChild<QSpinBox*>("BanTimeSpin");
    LoginTimeoutSpin = findChild<QSpinBox*>("LoginTimeoutSpin");
    IdleTimeoutSpin = findChild<QSpinBox*>("IdleTimeoutSpin");
    DataConnectTimeoutSpin = findChild<QSpinBox*>("DataConnectTimeoutSpin");
    StallTimeoutSpin = findChild<QSpinBox*>("StallTimeoutSpin");
    TransferThreadsSpin = findChild<QSpinBox*>("TransferThreadsSpin");

    // Collected from the table, so the note follows when a setting's Effect changes. Settings
    // without a field are left out, since the user cannot change them here.
    QStringList Later;
    for (const TSetting& Setting : SettingsTable())
        if (Setting.Group && Setting.Effect == TTakesEffect::NextStart)
            Later << QString::fromUtf8(Setting.Label);
    NextStartNote = new QLabel(Enumeration(Later) + " gelten ab dem nächsten Start, alles andere "
                                                    "sofort.");
    NextStartNote->setObjectName("NextStartNote");
    NextStartNote->setWordWrap(true);
    Layout->addWidget(NextStartNote);

    Buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    Buttons->setObjectName("Buttons");
    Buttons->button(QDialogButtonBox::Ok)->setText("OK");
    Buttons->button(QDialogButtonBox::Cancel)->setText("Abbrechen");
    // OK goes through this class's accept(), which may keep the dialog open. Until then the edits
    // live in the widgets alone, so cancelling has nothing to undo in the file.
    connect(Buttons, &QDialogButtonBox::accepted, this, &TSettingsDialog::accept);
    connect(Buttons, &QDialogButtonBox::rejected, this, &TSettingsDialog::reject);
    Layout->addWidget(Buttons);
}

// Makes the widget for the setting's kind, fills it from the file and records it in FFields. The
// record keeps the address of Setting, so it must be the table's own entry, which outlives the
// dialog, and not a copy.
void TSettingsDialog::AddField(const TSetting& Setting, TIniFile& Ini, QFormLayout* Form) {
    const QString Label = QString::fromUtf8(Setting.Label);
    const QString Stem = QString::fromUtf8(Setting.Field);
    const std::string Value = ReadSetting(Ini, Setting);
    // Gives the widget's present value in the form the file stores. Each lambda holds a plain
    // pointer to its widget and must not be called once that is gone.
    std::function<std::string()> Shown;
    QWidget* Widget = nullptr;
    switch (Setting.Kind) {
    case TSettingKind::Flag: {
        auto* Box = new QCheckBox(Label);
        Box->setObjectName(Stem + "CheckBox");
        Box->setChecked(Value == "1");
        Shown = [Box] { return std::string(Box->isChecked() ? "1" : "0"); };
        Widget = Box;
        Form->addRow(Box);
        break;
    }
    case TSettingKind::Limit:
    case TSettingKind::Threads: {
        auto* Spin = new QSpinBox;
        Spin->setObjectName(Stem + "Spin");
        if (Setting.Kind == TSettingKind::Limit) {
            Spin->setRange(0, NumberMaximum);
            // Qt shows the special text at the range's minimum: 0 here, -1 for the threads, where
            // 0 stays a plain number.
            Spin->setSpecialValueText("aus");
        } else {
            // Below 0 the file means one per core; 0 keeps every transfer on the main thread.
            Spin->setRange(-1, 1024);
            Spin->setSpecialValueText("einer je Kern");
        }
        if (Setting.Unit) Spin->setSuffix(" " + QString::fromUtf8(Setting.Unit));
        // The range must be set before the value: a new spin box ends at 99 and would turn 900
        // into 99. std::stoi throws on text that is no number, so ReadSetting has to give an
        // integer for these two kinds.
        Spin->setValue(std::stoi(Value));
        // value(), not text(), which would carry the unit or read "aus".
        Shown = [Spin] { return std::to_string(Spin->value()); };
        Widget = Spin;
        Form->addRow(Label, Spin);
        break;
    }
    default: {
        auto* Edit = new QLineEdit;
        Edit->setObjectName(Stem + "Edit");
        Edit->setText(QString::fromUtf8(Trim(Value)));
        Shown = [Edit] { return TextOf(Edit); };
        Widget = Edit;
        // Hint serves two ends: the grey text in an empty plain field, or the title of the file
        // dialog. A file's field goes on below to get its button.
        if (Setting.Kind != TSettingKind::File) {
            if (Setting.Hint) Edit->setPlaceholderText(QString::fromUtf8(Setting.Hint));
            Form->addRow(Label, Edit);
            break;
        }
        auto* Row = new QHBoxLayout;
        Row->addWidget(Edit, 1);
        Row->addWidget(BrowseButton(Stem + "Button", Edit, QString::fromUtf8(Setting.Hint)));
        Form->addRow(Label, Row);
    }
    }
    // Must come after the widget is filled, since Shown() is read right here. If the file holds
    // "abc" for a limit, a fault is noted and the spin box stands at 0, the record keeps "abc";
    // accept() then finds "0" different and writes it.
    const QString Note = SettingFaultNote(Ini, Setting);
    // OK writes the value shown in place of one that cannot be used, also when left alone.
    FFields.push_back(
        {&Setting, Widget, Shown,
         Note.isEmpty() ? Shown() : Ini.ReadString(Setting.Section, Setting.Key, "")});
    if (!Note.isEmpty()) {
        auto* Fault = new QLabel(Note);
        Fault->setObjectName(Stem + "Fault");
        Fault->setWordWrap(true);
        Form->addRow(Fault);
    }
}

// The button is returned without a parent; the layout the caller puts it in hands it to the page.
// Choosing a file changes the field, and the settings file not before OK.
QPushButton* TSettingsDialog::BrowseButton(const QString& Name, QLineEdit* Edit,
                                           const QString& Caption) {
    auto* Button = new QPushButton("…");
    Button->setObjectName(Name);
    Button->setMaximumWidth(Button->fontMetrics().horizontalAdvance("…") * 4);
    connect(Button, &QPushButton::clicked, this, [this, Edit, Caption] {
        const QString File = QFileDialog::getOpenFileName(this, Caption, Edit->text(),
                                                          "PEM-Dateien (*.pem);;Alle Dateien (*)");
        // The name is empty when the user cancels, and the old path then stays.
        if (!File.isEmpty()) Edit->setText(File);
    });
    return Button;
}

// Compares with the value recorded at the opening, which accept() does not update, so the answer
// still holds after OK. It is also true for an untouched port when the file's own was faulty and
// differs from the one shown. The entry is found by address, so SettingOf must return the table's
// own object.
bool TSettingsDialog::PortChanged() const {
    for (const TField& Field : FFields)
        if (Field.Setting == &SettingOf("Data", "Port")) return Field.Value() != Field.Shown;
    return false;
}

// Checks every field, changed or not, and stops at the first one refused, so further faults turn
// up at the next OK. Besides giving the reason, it leads the user to the field.
QString TSettingsDialog::Refusal() {
    for (const TField& Field : FFields) {
        const QString Why = SettingRefusal(*Field.Setting, Field.Value());
        if (Why.isEmpty()) continue;
        // The field may be on a hidden page; that page comes to the front before the field takes
        // the focus.
        for (int Tab = 0; Tab < Tabs->count(); ++Tab)
            if (Tabs->widget(Tab)->isAncestorOf(Field.Widget)) Tabs->setCurrentIndex(Tab);
        Field.Widget->setFocus();
        return Why;
    }
    return {};
}

// Refuses, writes, then closes. After a refusal or a failed write the dialog stays open with its
// entries, and OK can be tried again.
void TSettingsDialog::accept() {
    if (const QString Why = Refusal(); !Why.isEmpty()) {
        ShowMessage(this, TMessageKind::Error, Why);
        return;
    }
    TIniFile Ini(FSettingsFilePath);
    // A value left alone is not written: a key missing from the file stays missing and goes on
    // following the program's default. With no change at all, Save() does not touch the file.
    for (const TField& Field : FFields)
        if (Field.Value() != Field.Shown)
            Ini.WriteString(Field.Setting->Section, Field.Setting->Key, Field.Value());
    // Saved explicitly because the destructor would drop the error.
    if (const std::string Error = Ini.Save(); !Error.empty()) {
        ShowMessage(this, TMessageKind::Error,
                    FSettingsFilePath +
                        " kann nicht geschrieben werden: " + QString::fromUtf8(Error));
        return;
    }
    QDialog::accept();
}

// An empty OldPort means that the server listens on no port now.
QString ListenRefusalText(const TListenRefusal& Refusal, const std::string& OldPort,
                          const QString& Program) {
    const QString Port = QString::fromStdString(FtpServicePort(Refusal.Port));
    QString Reason;
    // The cases are errno values; a code from another numbering, such as Winsock's own, ends in
    // the default with the message that came along.
    switch (Refusal.Code) {
    case EACCES:
        // setcap marks a file, so Program should be a path the user's shell can find. No full stop
        // follows, so that the command can be copied to the line's end.
        Reason = "Ports unter 1024 brauchen Rechte: einen Port ab 1024 wählen, oder dem Programm "
                 "die Fähigkeit geben: sudo setcap cap_net_bind_service=+ep " +
                 Program;
        break;
    case EADDRINUSE:
        Reason = "ein anderes Programm benutzt ihn.";
        break;
    case EADDRNOTAVAIL:
        Reason = QString::fromStdString(Refusal.Addr) + " ist keine Adresse dieses Rechners.";
        break;
    default:
        Reason = QString::fromUtf8(Refusal.Message);
    }
    // The second line tells what still works: with OldPort "2121" it reads "Der Server hört weiter
    // auf Port 2121."
    const QString Stays = OldPort.empty() ? QString("Der Server hört auf keinem Port.")
                                          : "Der Server hört weiter auf Port " +
                                                QString::fromStdString(OldPort) + ".";
    return "Auf Port " + Port + " kann der Server nicht hören: " + Reason + "\n" + Stays;
}
