// The dialog's fields in groups, what OK refuses and writes, and how the main window applies
// it: through the same path as a reload of ftpserv.ini.
#include "app/settings_dialog.h"

#include "app/ftp_server_form.h"
#include "app/message_box.h"
#include "app/settings.h"
#include "engine/ftp_types.h"
#include "platform/sysutils.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>

namespace {

// The spin boxes' top; far beyond any sensible limit, and within what the file's integers hold.
constexpr int NumberMaximum = 999999;

// Gives the same form as a trimmed ReadString, local 8-bit without outer blanks. Both the
// remembered and the current value of a text field come from here, so added blanks alone do not
// count as a change.
std::string TextOf(const QLineEdit* Edit) {
    return Trim(Edit->text().toLocal8Bit().toStdString());
}

// A name as RFC 1123 allows it: labels of letters, digits and inner hyphens, up to 63 each.
bool IsHostName(const std::string& Name) {
    if (Name.empty() || Name.size() > 253) return false;
    std::size_t Start = 0;
    while (true) {
        const std::size_t Dot = Name.find('.', Start);
        const std::string Label =
            Name.substr(Start, Dot == std::string::npos ? std::string::npos : Dot - Start);
        // An empty label covers "a..b", a leading dot and a trailing one: for "host." Start ends
        // up equal to the length, where substr still is valid and returns an empty string. The
        // emptiness test must come first, since front and back need a character.
        if (Label.empty() || Label.size() > 63 || Label.front() == '-' || Label.back() == '-' ||
            Label.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                    "0123456789-") != std::string::npos)
            return false;
        if (Dot == std::string::npos) return true;
        Start = Dot + 1;
    }
}

bool IsAddressOrHostName(const std::string& Text) {
    // setAddress only parses and looks nothing up. It is what lets IPv6 text such as "::" through,
    // because a colon is not allowed in a host name.
    return QHostAddress().setAddress(QString::fromStdString(Text)) || IsHostName(Text);
}

QString Quoted(const std::string& Text) {
    return "„" + QString::fromLocal8Bit(Text) + "“";
}

// Returns the new box and points Form at its layout, so the addRow calls that follow land in this
// group until the next call of Group. The box has no parent until the caller adds it to a layout.
QGroupBox* Group(const char* Name, const char* Title, QFormLayout*& Form) {
    auto* Box = new QGroupBox(Title);
    Box->setObjectName(Name);
    Form = new QFormLayout(Box);
    return Box;
}

} // namespace

// Builds the groups from top to bottom. TextField, NumberField and Flag each create a widget, fill
// it from the file and add an entry to FFields, which accept later compares and writes; a setting
// without such an entry would be shown but never saved.
TSettingsDialog::TSettingsDialog(const QString& SettingsFilePath, const std::string& PortOverride,
                                 QWidget* Parent)
    : QDialog(Parent), FSettingsFilePath(SettingsFilePath) {
    setObjectName("SettingsDialog");
    setWindowTitle("Einstellungen");
    auto* Layout = new QVBoxLayout(this);
    QFormLayout* Form = nullptr;

    Layout->addWidget(Group("ConnectionGroup", "Verbindung", Form));
    // Has to be the first field created: PortChanged takes the front entry of FFields as the port.
    PortEdit = TextField("PortEdit", "Data", "Port", DefaultPort);
    Form->addRow("Port", PortEdit);
    AddrEdit = TextField("AddrEdit", "Data", "Addr", DefaultListenAddress);
    Form->addRow("Adresse", AddrEdit);
    PortOverrideNote = new QLabel("Dieser Lauf hört wegen --port auf Port " +
                                  QString::fromStdString(PortOverride) +
                                  ". Ein hier geänderter Port gilt sofort an seiner Stelle.");
    PortOverrideNote->setObjectName("PortOverrideNote");
    PortOverrideNote->setWordWrap(true);
    PortOverrideNote->setVisible(!PortOverride.empty());
    Form->addRow(PortOverrideNote);

    Layout->addWidget(Group("PassiveGroup", "Passiv", Form));
    PassiveAddressEdit = TextField("PassiveAddressEdit", "Data", "PassiveAddress", "");
    Form->addRow("Passive Adresse", PassiveAddressEdit);
    PassivePortsEdit = TextField("PassivePortsEdit", "Data", "PassivePorts", "");
    PassivePortsEdit->setPlaceholderText("z. B. 50000-50100");
    Form->addRow("Portbereich", PassivePortsEdit);

    Layout->addWidget(Group("TlsGroup", "TLS", Form));
    const auto WithButton = [](QLineEdit* Edit, QPushButton* Button) {
        auto* Row = new QHBoxLayout;
        // The stretch of 1 gives the spare width to the edit, not to the button.
        Row->addWidget(Edit, 1);
        Row->addWidget(Button);
        return Row;
    };
    CertificateEdit = TextField("CertificateEdit", "TLS", "CertificateFile", "");
    CertificateButton = BrowseButton("CertificateButton", CertificateEdit, "Zertifikat wählen");
    Form->addRow("Zertifikat", WithButton(CertificateEdit, CertificateButton));
    KeyEdit = TextField("KeyEdit", "TLS", "KeyFile", "");
    KeyButton = BrowseButton("KeyButton", KeyEdit, "Schlüssel wählen");
    Form->addRow("Schlüssel", WithButton(KeyEdit, KeyButton));
    // Serves the check boxes and the thread count below, for reading only; accept opens its own
    // TIniFile to write.
    TIniFile Ini(SettingsFilePath);
    // Called only within this constructor, so capturing its locals by reference is fine here.
    const auto Flag = [&](const char* Name, const char* Text, const char* Key, bool Default) {
        auto* Box = new QCheckBox(Text);
        Box->setObjectName(Name);
        Box->setChecked(Ini.ReadInteger("TLS", Key, Default) != 0);
        // The remembered value is "1" or "0" as shown, not the file's text: Require=5 opens
        // checked, and leaving it alone writes nothing. The inner lambda outlives this call and
        // therefore copies the Box pointer.
        FFields.push_back({"TLS", Key, [Box] { return std::string(Box->isChecked() ? "1" : "0"); },
                           Box->isChecked() ? "1" : "0"});
        Form->addRow(Box);
        return Box;
    };
    RequireTlsCheckBox = Flag("RequireTlsCheckBox", "TLS verlangen", "Require", DefaultRequireTls);
    RequireReuseCheckBox =
        Flag("RequireReuseCheckBox", "TLS-Sitzung der Datenverbindung wiederverwenden",
             "RequireReuse", DefaultRequireTlsReuse);
    ImplicitPortEdit = TextField("ImplicitPortEdit", "TLS", "ImplicitPort", "");
    ImplicitPortEdit->setPlaceholderText("keiner, z. B. 990");
    Form->addRow("Implizit-Port", ImplicitPortEdit);

    Layout->addWidget(Group("LimitsGroup", "Grenzen", Form));
    MaxClientsSpin = NumberField("MaxClientsSpin", "MaxClients", DefaultMaxClients, "");
    Form->addRow("Sitzungen höchstens", MaxClientsSpin);
    MaxClientsPerAddressSpin = NumberField("MaxClientsPerAddressSpin", "MaxClientsPerAddress",
                                           DefaultMaxClientsPerAddress, "");
    Form->addRow("Sitzungen je Adresse", MaxClientsPerAddressSpin);
    MaxLoginFailuresSpin =
        NumberField("MaxLoginFailuresSpin", "MaxLoginFailures", DefaultMaxLoginFailures, "");
    Form->addRow("Fehlversuche je Verbindung", MaxLoginFailuresSpin);
    LoginFailureDelaySpin = NumberField("LoginFailureDelaySpin", "LoginFailureDelay",
                                        DefaultLoginFailureDelay, "Sekunden");
    Form->addRow("Wartezeit nach Fehlversuch", LoginFailureDelaySpin);
    BanFailuresSpin = NumberField("BanFailuresSpin", "BanFailures", DefaultBanFailures, "");
    Form->addRow("Sperre nach Fehlversuchen", BanFailuresSpin);
    BanWindowSpin = NumberField("BanWindowSpin", "BanWindow", DefaultBanWindow, "Minuten");
    Form->addRow("innerhalb von", BanWindowSpin);
    BanTimeSpin = NumberField("BanTimeSpin", "BanTime", DefaultBanTime, "Minuten");
    Form->addRow("Sperrdauer", BanTimeSpin);
    LoginTimeoutSpin =
        NumberField("LoginTimeoutSpin", "LoginTimeout", DefaultLoginTimeout, "Sekunden");
    Form->addRow("Zeit bis zur Anmeldung", LoginTimeoutSpin);
    IdleTimeoutSpin = NumberField("IdleTimeoutSpin", "IdleTimeout", DefaultIdleTimeout, "Sekunden");
    Form->addRow("Leerlauf bis zur Trennung", IdleTimeoutSpin);
    DataConnectTimeoutSpin = NumberField("DataConnectTimeoutSpin", "DataConnectTimeout",
                                         DefaultDataConnectTimeout, "Sekunden");
    Form->addRow("Warten auf die Datenverbindung", DataConnectTimeoutSpin);
    StallTimeoutSpin =
        NumberField("StallTimeoutSpin", "StallTimeout", DefaultStallTimeout, "Sekunden");
    Form->addRow("Stillstand einer Übertragung", StallTimeoutSpin);
    auto* ZeroNote = new QLabel("0 = aus");
    ZeroNote->setObjectName("ZeroNote");
    Form->addRow(ZeroNote);

    Layout->addWidget(Group("TransferGroup", "Übertragung", Form));
    TransferThreadsSpin = new QSpinBox;
    TransferThreadsSpin->setObjectName("TransferThreadsSpin");
    // Below 0 the file means one per core; 0 keeps every transfer on the main thread.
    TransferThreadsSpin->setRange(-1, 1024);
    // Shown in place of the number at the minimum, here -1.
    TransferThreadsSpin->setSpecialValueText("einer je Kern");
    // Every negative number means the same, so -4 in the file is shown as -1. The spin box itself
    // cuts values above its maximum.
    TransferThreadsSpin->setValue(
        std::max(-1, Ini.ReadInteger("Data", "TransferThreads", DefaultTransferThreads)));
    // Read back from the spin box after the clamping. A file value of 5000 is shown and remembered
    // as 1024, and thus stays in the file until the user picks another number.
    FFields.push_back({"Data", "TransferThreads",
                       [this] { return std::to_string(TransferThreadsSpin->value()); },
                       std::to_string(TransferThreadsSpin->value())});
    Form->addRow("Übertragungs-Threads", TransferThreadsSpin);

    NextStartNote = new QLabel("Übertragungs-Threads, Zertifikat, Schlüssel und Implizit-Port "
                               "gelten ab dem nächsten Start, alles andere sofort.");
    NextStartNote->setObjectName("NextStartNote");
    NextStartNote->setWordWrap(true);
    Layout->addWidget(NextStartNote);

    Buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    Buttons->setObjectName("Buttons");
    Buttons->button(QDialogButtonBox::Ok)->setText("OK");
    Buttons->button(QDialogButtonBox::Cancel)->setText("Abbrechen");
    // Goes to the overridden accept, which may refuse and leave the dialog open.
    connect(Buttons, &QDialogButtonBox::accepted, this, &TSettingsDialog::accept);
    connect(Buttons, &QDialogButtonBox::rejected, this, &TSettingsDialog::reject);
    Layout->addWidget(Buttons);
}

// Creates an edit holding the file's value, or Default when the key is missing, and registers it
// in FFields. A default shown this way is not written unless the user changes it.
QLineEdit* TSettingsDialog::TextField(const char* Name, const char* Section, const char* Key,
                                      const std::string& Default) {
    auto* Edit = new QLineEdit;
    Edit->setObjectName(Name);
    const std::string Value = Trim(TIniFile(FSettingsFilePath).ReadString(Section, Key, Default));
    Edit->setText(QString::fromLocal8Bit(Value));
    // The remembered text is taken from the edit, not from Value, so accept compares two texts
    // that went through the same conversions. Edit is captured by value because the lambda is
    // called long after this function returns.
    FFields.push_back({Section, Key, [Edit] { return TextOf(Edit); }, TextOf(Edit)});
    return Edit;
}

// Makes the spin box for a key of [Limits] and registers it in FFields. Unit is only a suffix for
// display; the stored text comes from value() and is the bare number.
QSpinBox* TSettingsDialog::NumberField(const char* Name, const char* Key, int Default,
                                       const char* Unit) {
    auto* Spin = new QSpinBox;
    Spin->setObjectName(Name);
    // Must come before setValue: a new QSpinBox ranges from 0 to 99 and would cut an idle timeout
    // of 900 to 99.
    Spin->setRange(0, NumberMaximum);
    // Replaces the number at the minimum, so 0 reads "aus" without a unit, while 60 reads "60
    // Sekunden".
    Spin->setSpecialValueText("aus");
    if (*Unit) Spin->setSuffix(QString(" ") + Unit);
    // A negative number is no limit either, as the server reads it.
    Spin->setValue(std::max(0, TIniFile(FSettingsFilePath).ReadInteger("Limits", Key, Default)));
    FFields.push_back({"Limits", Key, [Spin] { return std::to_string(Spin->value()); },
                       std::to_string(Spin->value())});
    return Spin;
}

// The button only fills Edit with the chosen path. Nothing reaches the file until OK, and a typed
// path is handled in the same way as a chosen one. Edit has to exist before this call.
QPushButton* TSettingsDialog::BrowseButton(const char* Name, QLineEdit* Edit,
                                           const QString& Caption) {
    auto* Button = new QPushButton("…");
    Button->setObjectName(Name);
    // Measured in the button's own font, so the width follows the font size.
    Button->setMaximumWidth(Button->fontMetrics().horizontalAdvance("…") * 4);
    connect(Button, &QPushButton::clicked, this, [this, Edit, Caption] {
        const QString File = QFileDialog::getOpenFileName(this, Caption, Edit->text(),
                                                          "PEM-Dateien (*.pem);;Alle Dateien (*)");
        // A cancelled file dialog returns an empty string, and the text already there is kept.
        if (!File.isEmpty()) Edit->setText(File);
    });
    return Button;
}

bool TSettingsDialog::PortChanged() const {
    // Compared as text, not as port numbers: going from "ftp" to "21" counts as a change. When the
    // file has no port, the default shown is what it is compared with.
    return TextOf(PortEdit) != FFields.front().Shown;
}

// Checks the fields in the order they are shown and stops at the first bad one. Port and address
// must be filled, since their tests refuse empty text; the passive address, port range and
// implicit port may be empty. The certificate and key paths are not checked here, and the numbers
// need no test because their spin boxes limit them.
QString TSettingsDialog::Refusal() const {
    const std::string Port = TextOf(PortEdit);
    if (!IsPortSetting(Port))
        return "Port: " + Quoted(Port) + " ist kein Port. Erlaubt sind 1 bis 65535 oder „ftp“.";
    const std::string Addr = TextOf(AddrEdit);
    if (!IsAddressOrHostName(Addr))
        return "Adresse: " + Quoted(Addr) + " ist weder eine IP-Adresse noch ein Rechnername.";
    const std::string Passive = TextOf(PassiveAddressEdit);
    if (!Passive.empty() && !IsAddressOrHostName(Passive))
        return "Passive Adresse: " + Quoted(Passive) +
               " ist weder eine IP-Adresse noch ein Rechnername.";
    const std::string Range = TextOf(PassivePortsEdit);
    if (!Range.empty() && !ParsePortRange(Range))
        return "Portbereich: " + Quoted(Range) +
               " ist kein Bereich wie 50000-50100 (erster bis letzter Port, 1 bis 65535).";
    const std::string Implicit = TextOf(ImplicitPortEdit);
    if (!Implicit.empty() && !IsPortSetting(Implicit))
        return "Implizit-Port: " + Quoted(Implicit) + " ist kein Port. Erlaubt sind 1 bis 65535.";
    return {};
}

// Runs in a fixed order: check, write, then close. Either failure returns before QDialog::accept,
// so the dialog stays open with the input intact and the accepted signal is not sent.
void TSettingsDialog::accept() {
    if (const QString Why = Refusal(); !Why.isEmpty()) {
        ShowMessage(this, TMessageKind::Error, Why);
        return;
    }
    TIniFile Ini(FSettingsFilePath);
    // Only changed fields are queued. If IdleTimeout is missing, 900 is shown; setting it to 600
    // writes that one key, and the other defaults stay out of the file. With no change at all Save
    // returns at once, the file is not touched and the dialog still closes as accepted.
    for (const TField& Field : FFields)
        if (Field.Value() != Field.Shown) Ini.WriteString(Field.Section, Field.Key, Field.Value());
    // Saved explicitly because the destructor of TIniFile would drop the error text.
    if (const std::string Error = Ini.Save(); !Error.empty()) {
        ShowMessage(this, TMessageKind::Error,
                    FSettingsFilePath +
                        " kann nicht geschrieben werden: " + QString::fromLocal8Bit(Error));
        // The remembered values are not updated, so another OK compares against the same state and
        // tries all changes again.
        return;
    }
    // Emits accepted, which makes the main window reload the settings; the file must be complete
    // by then.
    QDialog::accept();
}

// Builds two lines: why the wanted port failed, chosen by the errno value in Refusal.Code, and
// where the server listens now. With OldPort "2121" the second line names that port; with an empty
// one it says that the server listens on none.
QString ListenRefusalText(const TListenRefusal& Refusal, const std::string& OldPort,
                          const QString& Program) {
    const QString Port = QString::fromStdString(FtpServicePort(Refusal.Port));
    QString Reason;
    switch (Refusal.Code) {
    case EACCES:
        // Program ends the setcap command, so it should be the full path of the executable for the
        // line to work when copied.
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
        // Other codes fall back to the message that came with the refusal, which is in the local
        // 8-bit encoding.
        Reason = QString::fromLocal8Bit(Refusal.Message);
    }
    const QString Stays = OldPort.empty() ? QString("Der Server hört auf keinem Port.")
                                          : "Der Server hört weiter auf Port " +
                                                QString::fromStdString(OldPort) + ".";
    return "Auf Port " + Port + " kann der Server nicht hören: " + Reason + "\n" + Stays;
}

// ---------------------------------------------------------------- in the main window

void TFtpServerForm::SettingsClick() {
    // "--port 0" is named by the port the system chose.
    const std::string Overriding = PortOverride.empty() || !FtpServer->Active()
                                       ? PortOverride
                                       : std::to_string(FtpServer->ListeningPort());
    // Allocated on the heap because open() below returns while the dialog is still showing;
    // WA_DeleteOnClose then frees it.
    auto* Dialog = new TSettingsDialog(SettingsFilePath, Overriding, this);
    Dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(Dialog, &QDialog::accepted, this, [this, Dialog] {
        // Read while the dialog still exists and handed on by value, so SettingsAccepted does not
        // depend on a dialog that is about to be deleted.
        const bool PortChanged = Dialog->PortChanged();
        HandleExceptions([this, PortChanged] { SettingsAccepted(PortChanged); });
    });
    // Returns at once, so the outcome arrives through the accepted signal and not as a return
    // value. Cancelling changes nothing.
    Dialog->open();
}

// Runs after the dialog has written the file. A refused port therefore stays in the file as typed,
// and the user is told that the server could not move to it.
void TFtpServerForm::SettingsAccepted(bool PortChanged) {
    if (FShuttingDown) return;
    // The port typed is the port meant: it takes the place of this run's --port.
    if (PortChanged) PortOverride.clear();
    const std::optional<TListenRefusal> Refusal = ReloadSettings();
    if (!Refusal) return;
    // Asked after the reload, so the message names the port in use now; empty stands for a server
    // that is not listening.
    const std::string OldPort =
        FtpServer->Active() ? std::to_string(FtpServer->ListeningPort()) : std::string();
    ShowMessage(this, TMessageKind::Error,
                ListenRefusalText(*Refusal, OldPort, QCoreApplication::applicationFilePath()));
}
