// "Einstellungen": the dialog shows what ftpserv.ini says, refuses what cannot be used, writes
// only what changed on OK and applies it as a reload does, moving the listener to a new port.
#include "app/settings_dialog.h"
#include "platform/tls.h"
#include "tests/app/window_fixture.h"
#include "tests/support/event_loop.h"
#include "tests/support/test_client.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

#include <cerrno>

namespace {

// Drives the settings dialog through the main form: a test writes ftpserv.ini, starts the form,
// opens the dialog by its action, fills in fields and presses a button. The outcome is read back
// from the file, the running server, the log and the messages collected in Messages. Tests that
// expect an unchanged file read it after the start-up, because the start-up itself adds Port=ftp.
// A dialog that was closed is gone after Press, so each further round opens a new one. The last
// test calls the refusal text directly, without a window.
class SettingsDialog : public WindowFixture {
protected:
    // The action has to return while the dialog is still open, so the dialog is modal without a
    // loop of its own; otherwise the test could not go on to fill it in. The lookup takes the
    // first dialog found, which is why an earlier one must be closed and gone. The check here does
    // not end the test, so callers assert the pointer before using it.
    TSettingsDialog* Open(TFtpServerForm& Form) {
        Form.SettingsAction->trigger();
        auto* Dialog = Form.findChild<TSettingsDialog*>();
        EXPECT_TRUE(Dialog && Dialog->isVisible() && Dialog->isModal());
        return Dialog;
    }
    // Presses the button and lets a closed dialog go.
    static void Press(TSettingsDialog* Dialog, QDialogButtonBox::StandardButton Which) {
        QTest::mouseClick(Dialog->Buttons->button(Which), Qt::LeftButton);
        // If the press closed the dialog, the pointer must not be used after this; a refused OK
        // leaves it open and valid.
        PumpEvents(5);
    }
    // A port nobody listens on just now.
    static std::uint16_t UnusedPort() {
        TWSocket Probe;
        Probe.SetAddr("127.0.0.1");
        // Port 0 lets the system choose a free port, whose number is read back once the socket
        // listens. After Close nothing reserves it, so a caller must be ready to find it taken.
        Probe.SetPort("0");
        Probe.Listen();
        const std::uint16_t Port = Probe.GetSockName().Port;
        Probe.Close();
        return Port;
    }
    // The greeting is compared as well, since a connection alone would also succeed with some
    // other program on that port.
    static bool Serves(std::uint16_t Port) {
        TTestClient Client;
        return Client.Connect(Port, 2000) && Client.ReadLine() == "220 Hollimer FTP Server ready";
    }
};

// Comments, a blank line, odd spacing and a key the program does not know.
const std::string HandWritten = "; my server\n"
                                "[Data]\n"
                                "Addr = 127.0.0.1\n"
                                "# the router forwards these\n"
                                "PassivePorts=21000-21010\n"
                                "Colour=blue\n"
                                "\n"
                                "[Limits]\n"
                                "IdleTimeout=60 ; short\n";

} // namespace

TEST_F(SettingsDialog, ShowsWhatTheFileSaysAndTheDefaultsForTheRest) {
    // HandWritten ends inside [Limits], so BanTime lands in that section. [Data] comes a second
    // time at the end, and its TransferThreads must be found there too.
    WriteSettings(HandWritten + "BanTime=-4\n[TLS]\nRequire=1\nRequireReuse=0\n"
                                "CertificateFile=/etc/ftp/cert.pem\n[Data]\nTransferThreads=2\n");
    auto Form = NewForm();
    StartUp(*Form);
    TSettingsDialog* Dialog = Open(*Form);
    ASSERT_TRUE(Dialog);
    EXPECT_EQ(Dialog->windowTitle(), "Einstellungen");
    const std::pair<QLineEdit*, const char*> Texts[] = {
        {Dialog->PortEdit, "ftp"},
        {Dialog->AddrEdit, "127.0.0.1"},
        {Dialog->PassiveAddressEdit, ""},
        {Dialog->PassivePortsEdit, "21000-21010"},
        {Dialog->CertificateEdit, "/etc/ftp/cert.pem"},
        {Dialog->KeyEdit, ""},
        {Dialog->ImplicitPortEdit, ""},
    };
    for (const auto& [Edit, Text] : Texts)
        EXPECT_EQ(Edit->text(), Text) << Edit->objectName().toStdString();
    // From the file come IdleTimeout 60, read without its "; short", and TransferThreads 2.
    // BanTime=-4 shows as 0, which the spin box words as "aus". The other numbers are defaults.
    const std::pair<QSpinBox*, int> Numbers[] = {
        {Dialog->MaxClientsSpin, 0},       {Dialog->MaxClientsPerAddressSpin, 16},
        {Dialog->MaxLoginFailuresSpin, 3}, {Dialog->LoginFailureDelaySpin, 1},
        {Dialog->BanFailuresSpin, 10},     {Dialog->BanWindowSpin, 10},
        {Dialog->BanTimeSpin, 0},          {Dialog->LoginTimeoutSpin, 60},
        {Dialog->IdleTimeoutSpin, 60},     {Dialog->DataConnectTimeoutSpin, 60},
        {Dialog->StallTimeoutSpin, 300},   {Dialog->TransferThreadsSpin, 2},
    };
    for (const auto& [Spin, Value] : Numbers)
        EXPECT_EQ(Spin->value(), Value) << Spin->objectName().toStdString();
    EXPECT_TRUE(Dialog->RequireTlsCheckBox->isChecked());
    EXPECT_FALSE(Dialog->RequireReuseCheckBox->isChecked());
    EXPECT_EQ(Dialog->FingerprintLabel->text(), "TLS ist aus") << "the certificate is missing";
    // Units in German, and off at 0.
    EXPECT_EQ(Dialog->IdleTimeoutSpin->text(), "60 Sekunden");
    EXPECT_EQ(Dialog->BanWindowSpin->text(), "10 Minuten");
    EXPECT_EQ(Dialog->BanTimeSpin->text(), "aus");
    QStringList Groups;
    for (int Tab = 0; Tab < Dialog->Tabs->count(); ++Tab)
        Groups << Dialog->Tabs->tabText(Tab);
    EXPECT_EQ(Groups, QStringList({"Verbindung", "Passiv", "TLS", "Grenzen", "Übertragung", "Fenster"}));
    EXPECT_EQ(Dialog->CertificateButton->text(), "…");
    EXPECT_EQ(Dialog->KeyButton->text(), "…");
    EXPECT_TRUE(Dialog->NextStartNote->text().contains("ab dem nächsten Start"));
    // This run has --port 0.
    EXPECT_FALSE(Dialog->PortOverrideNote->isHidden());
    EXPECT_EQ(Dialog->PortOverrideNote->text(),
              "Dieser Lauf hört wegen --port auf Port " + QString::number(ListeningPort(*Form)) +
                  ". Ein hier geänderter Port gilt sofort an seiner Stelle.");
    Press(Dialog, QDialogButtonBox::Cancel);

    // Without a file every field shows its default; one per core is said in words.
    UseConfigFolder("empty");
    // The empty argument makes a run without --port, so the note about the override has to stay
    // hidden further down.
    auto Fresh = NewForm("");
    Fresh->Host.Server().Port = "0";
    Dialog = Open(*Fresh);
    ASSERT_TRUE(Dialog);
    EXPECT_EQ(Dialog->AddrEdit->text(), "::");
    // The server's Port was just set to "0", yet the field says "ftp": it shows the setting, not
    // what the server object holds.
    EXPECT_EQ(Dialog->PortEdit->text(), "ftp");
    EXPECT_EQ(Dialog->TransferThreadsSpin->text(), "einer je Kern");
    EXPECT_TRUE(Dialog->RequireReuseCheckBox->isChecked());
    EXPECT_EQ(Dialog->IdleTimeoutSpin->value(), 900);
    EXPECT_TRUE(Dialog->PortOverrideNote->isHidden());
    Press(Dialog, QDialogButtonBox::Cancel);
}

TEST_F(SettingsDialog, AFieldWhoseValueInTheFileCannotBeUsedSaysSoUnderIt) {
    WriteSettings("[Data]\nAddr=not..an..addr\n[Limits]\nMaxClients=abc\nIdleTimeout=60\n"
                  "[TLS]\nRequire=yes\n");
    auto Form = NewForm();
    StartUp(*Form);
    TSettingsDialog* Dialog = Open(*Form);
    ASSERT_TRUE(Dialog);
    // The value in force in the field, the file's under it.
    EXPECT_EQ(Dialog->AddrEdit->text(), "::");
    EXPECT_EQ(Dialog->MaxClientsSpin->value(), 0);
    EXPECT_FALSE(Dialog->RequireTlsCheckBox->isChecked());
    const std::string File = Form->Host.IniFileName().toStdString();
    // Each note is a label named after its field with "Fault" added. It exists only for a field
    // whose value was refused, so the lookups for IdleTimeout and Port below find nothing.
    const std::pair<const char*, std::string> Notes[] = {
        {"AddrFault", File + " [Data] Addr=not..an..addr: not an IP address; using :: (every "
                             "address)"},
        {"MaxClientsFault", File + " [Limits] MaxClients=abc: not a number; using 0 (no limit)"},
        {"RequireTlsFault", File + " [TLS] Require=yes: not 0 or 1; using 0"},
    };
    for (const auto& [Name, Fault] : Notes) {
        const auto* Note = Dialog->findChild<QLabel*>(Name);
        ASSERT_NE(Note, nullptr) << Name;
        EXPECT_EQ(Note->text().toStdString(),
                  "Nicht verwendbar, daher gilt der angezeigte Wert: " + Fault);
        EXPECT_FALSE(Note->isHidden());
    }
    // A value taken as written has no note.
    EXPECT_EQ(Dialog->findChild<QLabel*>("IdleTimeoutFault"), nullptr);
    EXPECT_EQ(Dialog->findChild<QLabel*>("PortFault"), nullptr);

    // OK puts what is shown in their place, and the file is whole again.
    Press(Dialog, QDialogButtonBox::Ok);
    // No field was touched, yet these keys are written: OK compares the fields with the text in
    // the file, so "abc" gives way to the 0 that was shown. IdleTimeout=60 was usable and stays.
    EXPECT_EQ(Setting("Data/Addr"), "::");
    EXPECT_EQ(Setting("Limits/MaxClients"), "0");
    EXPECT_EQ(Setting("Limits/IdleTimeout"), "60");
    EXPECT_EQ(Setting("TLS/Require"), "0");
    // A new dialog reads the mended file, so no label whose name ends in "Fault" may be left.
    Dialog = Open(*Form);
    ASSERT_TRUE(Dialog);
    EXPECT_TRUE(Dialog->findChildren<QLabel*>(QRegularExpression("Fault$")).isEmpty());
    Press(Dialog, QDialogButtonBox::Cancel);
}

TEST_F(SettingsDialog, ShowsTheCertificatesFingerprintAsLftpTakesIt) {
    auto Form = NewForm();
    StartUp(*Form);
    const TFtpServer& Server = Form->Host.Server();
    // Without a certificate in use there is no fingerprint to compare, and the next lines would
    // follow a null pointer.
    ASSERT_TRUE(Server.Tls);
    TSettingsDialog* Dialog = Open(*Form);
    ASSERT_TRUE(Dialog);
    EXPECT_EQ(Dialog->FingerprintLabel->text().toStdString(),
              "set ssl:verify-certificate/" + Server.Tls->Sha1Fingerprint() + " no");
    // 20 bytes of two hex digits make 40 characters, and the 19 colons between them bring it to
    // 59.
    EXPECT_EQ(Server.Tls->Sha1Fingerprint().size(), 59u) << "20 bytes as AB:CD:...";
}

TEST_F(SettingsDialog, OkWritesOnlyWhatChangedAndAppliesItAsAReloadDoes) {
    WriteSettings(HandWritten);
    auto Form = NewForm();
    StartUp(*Form);
    // Kept from before OK, because a new thread count waits for the next start: the running server
    // must still have this number afterwards, while the file has one more.
    const unsigned Threads = Form->Host.Server().TransferThreads;
    TSettingsDialog* Dialog = Open(*Form);
    ASSERT_TRUE(Dialog);
    Dialog->IdleTimeoutSpin->setValue(120);
    // The blanks around the range are dropped before it is written, as the expected file shows.
    Dialog->PassivePortsEdit->setText(" 50000-50100 ");
    Dialog->PassiveAddressEdit->setText("localhost");
    Dialog->RequireTlsCheckBox->setChecked(true);
    Dialog->TransferThreadsSpin->setValue(static_cast<int>(Threads) + 1);
    Press(Dialog, QDialogButtonBox::Ok);
    EXPECT_FALSE(Form->findChild<TSettingsDialog*>());
    EXPECT_TRUE(Messages.empty());

    // The whole file is compared, to show how keys are placed. A known key is changed where it
    // stands and keeps its trailing comment, a new key goes to the end of its section before the
    // blank line, and a new section is added at the end after a blank line. Comments, the unknown
    // Colour key and the spacing of Addr stay as they were.
    EXPECT_EQ(ReadBytes(SettingsFile()),
              "; my server\n"
              "[Data]\n"
              "Addr = 127.0.0.1\n"
              "# the router forwards these\n"
              "PassivePorts=50000-50100\n"
              "Colour=blue\n"
              "Port=ftp\n" // the start-up writes it
              "PassiveAddress=localhost\n"
              "TransferThreads=" +
                  std::to_string(Threads + 1) +
                  "\n"
                  "\n"
                  "[Limits]\n"
                  "IdleTimeout=120 ; short\n"
                  "\n"
                  "[TLS]\n"
                  "Require=1\n");
    EXPECT_EQ(Form->Host.Server().Limits.IdleTimeout, std::chrono::seconds(120));
    EXPECT_TRUE(Form->Host.Server().RequireTls);
    EXPECT_EQ(Form->Host.Server().TransferThreads, Threads);
    // What is live and what waits for the next start are logged as two separate lines. Port is in
    // neither, as its value did not change.
    EXPECT_TRUE(LogHasLine(*Form, "<stamp> ! Reloaded ftpserv.ini: [Data] PassiveAddress (none) "
                                  "-> localhost, [Data] PassivePorts 21000-21010 -> "
                                  "50000-50100, [Limits] IdleTimeout 60 -> 120, [TLS] Require "
                                  "0 -> 1"));
    EXPECT_TRUE(LogHasLine(*Form, "<stamp> ! Reloaded ftpserv.ini, for the next start: [Data] "
                                  "TransferThreads " +
                                      std::to_string(Threads) + " -> " +
                                      std::to_string(Threads + 1)));
}

TEST_F(SettingsDialog, CancelAndAnOkWithoutChangesWriteNothing) {
    WriteSettings(HandWritten);
    auto Form = NewForm();
    StartUp(*Form);
    const std::string Before = ReadBytes(SettingsFile());
    // Taken after the start-up, so that a single further line, such as one about a reload, would
    // show that Cancel did something.
    const QStringList Log = LogLines(*Form);

    TSettingsDialog* Dialog = Open(*Form);
    ASSERT_TRUE(Dialog);
    Dialog->IdleTimeoutSpin->setValue(5);
    Dialog->PortEdit->setText("2199");
    Dialog->RequireTlsCheckBox->setChecked(true);
    Press(Dialog, QDialogButtonBox::Cancel);
    EXPECT_FALSE(Form->findChild<TSettingsDialog*>());
    EXPECT_EQ(ReadBytes(SettingsFile()), Before);
    EXPECT_EQ(Form->Host.Server().Limits.IdleTimeout, std::chrono::seconds(60));
    EXPECT_FALSE(Form->Host.Server().RequireTls);
    EXPECT_EQ(LogLines(*Form), Log);

    Dialog = Open(*Form);
    ASSERT_TRUE(Dialog);
    // Nothing is edited this time, so OK must leave the file byte for byte as it was, odd spacing
    // included.
    Press(Dialog, QDialogButtonBox::Ok);
    EXPECT_EQ(ReadBytes(SettingsFile()), Before);
    EXPECT_TRUE(Messages.empty());
}

TEST_F(SettingsDialog, AValueThatCannotBeUsedIsRefusedAndTheDialogStaysOpen) {
    WriteSettings(HandWritten);
    auto Form = NewForm();
    StartUp(*Form);
    const std::string Before = ReadBytes(SettingsFile());
    const struct {
        // A pointer to member names the field without needing a dialog, so each case can apply it
        // to the one it opens.
        QLineEdit* TSettingsDialog::*Field;
        const char* Value;
        // Only the beginning of the message, as far as the case needs it; the rest of the text is
        // left open.
        const char* Message;
    } Cases[] = {
        {&TSettingsDialog::PortEdit, "70000", "Port: „70000“ ist kein Port."},
        {&TSettingsDialog::PortEdit, "0", "Port: „0“ ist kein Port."},
        {&TSettingsDialog::PortEdit, "ftps", "Port: „ftps“ ist kein Port."},
        {&TSettingsDialog::AddrEdit, "my host", "Adresse: „my host“ ist keine IP-Adresse"},
        {&TSettingsDialog::AddrEdit, "", "Adresse: „“ ist keine IP-Adresse"},
        {&TSettingsDialog::PassiveAddressEdit, "-router", "Passive Adresse: „-router“ ist weder"},
        {&TSettingsDialog::PassivePortsEdit, "50000", "Portbereich: „50000“ ist kein Bereich"},
        {&TSettingsDialog::PassivePortsEdit, "50100-50000", "Portbereich: „50100-50000“"},
        {&TSettingsDialog::ImplicitPortEdit, "99999", "Implizit-Port: „99999“ ist kein Port."},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Value);
        Messages.clear();
        // Each case gets a new dialog, filled from the unchanged file, so the bad value of one
        // case does not reach the next.
        TSettingsDialog* Dialog = Open(*Form);
        ASSERT_TRUE(Dialog);
        (Dialog->*Case.Field)->setText(Case.Value);
        // A good change beside the bad one: OK must write both or neither, so the file has to stay
        // equal to Before.
        Dialog->IdleTimeoutSpin->setValue(5);
        // Pressed on the tab of the limits: the refused field's own tab is shown.
        Dialog->Tabs->setCurrentWidget(Dialog->findChild<QWidget*>("LimitsGroup"));
        Press(Dialog, QDialogButtonBox::Ok);
        // A field on a tab that is not in front counts as not visible, so this holds only if the
        // refusal brought up the field's tab.
        EXPECT_TRUE((Dialog->*Case.Field)->isVisible());
        // Stops the test here when there is no message, as the next lines read the first one.
        ASSERT_EQ(Messages.size(), 1u);
        EXPECT_EQ(Messages[0].Kind, TMessageKind::Error);
        EXPECT_TRUE(Messages[0].Text.startsWith(Case.Message)) << Messages[0].Text.toStdString();
        EXPECT_TRUE(Dialog->isVisible());
        EXPECT_EQ(ReadBytes(SettingsFile()), Before);
        Press(Dialog, QDialogButtonBox::Cancel);
    }
    // Host names and addresses of both kinds are taken.
    TSettingsDialog* Dialog = Open(*Form);
    ASSERT_TRUE(Dialog);
    // The last refused case left its message behind, which would be taken for a refusal of the
    // good values.
    Messages.clear();
    Dialog->PassiveAddressEdit->setText("localhost");
    Dialog->AddrEdit->setText("127.0.0.1");
    Dialog->ImplicitPortEdit->setText("990");
    Press(Dialog, QDialogButtonBox::Ok);
    // The text after << is evaluated only when the check fails, and then there is a message to
    // read.
    EXPECT_TRUE(Messages.empty()) << Messages[0].Text.toStdString();
    EXPECT_FALSE(Form->findChild<TSettingsDialog*>());
}

TEST_F(SettingsDialog, ANewPortIsListenedOnAtOnceAndTheOldOneCloses) {
    WriteSettings(HandWritten);
    auto Form = NewForm();
    StartUp(*Form);
    // The run was started with port 0, so the system chose the number and it has to be asked for.
    const std::uint16_t Old = ListeningPort(*Form);
    ASSERT_TRUE(Serves(Old));
    // 0 stands for "not moved yet" and keeps the loop going, for at most five attempts.
    std::uint16_t New = 0;
    // Someone may take the port between the probe and OK; then another is tried.
    for (int Attempt = 0; Attempt < 5 && New == 0; ++Attempt) {
        const std::uint16_t Port = UnusedPort();
        // An empty list after OK is the sign that the port was taken over, so a message from an
        // earlier attempt must not remain.
        Messages.clear();
        TSettingsDialog* Dialog = Open(*Form);
        ASSERT_TRUE(Dialog);
        Dialog->PortEdit->setText(QString::number(Port));
        Press(Dialog, QDialogButtonBox::Ok);
        if (Messages.empty()) New = Port;
    }
    ASSERT_NE(New, 0);
    EXPECT_EQ(ListeningPort(*Form), New);
    EXPECT_TRUE(Serves(New));
    TTestClient Refused;
    // The old listener must be closed, not just joined by the new one.
    EXPECT_FALSE(Refused.Connect(Old, 2000));
    EXPECT_EQ(Setting("Data/Port"), QString::number(New));
    // The old value in the log is the setting "ftp", not the number this run was listening on
    // because of --port.
    EXPECT_TRUE(LogHasLine(*Form, "<stamp> ! Reloaded ftpserv.ini: [Data] Port ftp -> " +
                                      std::to_string(New)));
    EXPECT_TRUE(LogHasLine(*Form, "<stamp> ! Listening on port " + std::to_string(New) + "<rest>"));
    // The dialog's port replaced this run's --port, and the close keeps it.
    EXPECT_TRUE(Form->Host.PortOverride.empty());
    Form->close();
    EXPECT_EQ(Setting("Data/Port"), QString::number(New));
}

TEST_F(SettingsDialog, APortThatCannotBeListenedOnLeavesTheOldOneServing) {
    WriteSettings(HandWritten);
    auto Form = NewForm();
    StartUp(*Form);
    const std::uint16_t Old = ListeningPort(*Form);
    // Holds its port for as long as it lives, so it has to stay until the end of the test;
    // released earlier, the port could be listened on after all.
    const std::unique_ptr<TWSocket> Blocker = TakenPort();
    const std::string Held = std::to_string(Blocker->GetSockName().Port);

    TSettingsDialog* Dialog = Open(*Form);
    ASSERT_TRUE(Dialog);
    Dialog->PortEdit->setText(QString::fromStdString(Held));
    Press(Dialog, QDialogButtonBox::Ok);
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].Kind, TMessageKind::Error);
    EXPECT_EQ(Messages[0].Text, QString::fromStdString("Auf Port " + Held +
                                                       " kann der Server nicht hören: ein anderes "
                                                       "Programm benutzt ihn.\nDer Server hört "
                                                       "weiter auf Port " +
                                                       std::to_string(Old) + "."));
    EXPECT_EQ(ListeningPort(*Form), Old);
    // Asks for the greeting on top of the port number, to show that the server still answers there
    // after the failed move.
    EXPECT_TRUE(Serves(Old));
    EXPECT_TRUE(LogHasLine(*Form, "<stamp> ! Cannot listen on 127.0.0.1 port " + Held +
                                      " (cannot listen on port " + Held +
                                      " at 127.0.0.1: another program uses it<rest>), back on "
                                      "127.0.0.1 port " +
                                      std::to_string(Old)));
    // The port that could not be taken is not kept for the next start, nor shown as in force;
    // this run's --port still counts.
    EXPECT_EQ(Setting("Data/Port"), "ftp");
    EXPECT_EQ(Form->Host.PortOverride, "0");
    Dialog = Open(*Form);
    ASSERT_TRUE(Dialog);
    EXPECT_EQ(Dialog->PortEdit->text(), "ftp");
    Press(Dialog, QDialogButtonBox::Cancel);
    // Closing must not bring the refused port into the file either, so the setting is read once
    // more afterwards.
    Form->close();
    EXPECT_EQ(Setting("Data/Port"), "ftp");
}

// Started with --port, which adds its note: OK and Abbrechen are within a 1024 x 768 screen,
// a window frame around the dialog included.
TEST_F(SettingsDialog, FitsA1024By768ScreenWithOkAndAbbrechenInSight) {
    auto Form = NewForm();
    StartUp(*Form);
    TSettingsDialog* Dialog = Open(*Form);
    ASSERT_TRUE(Dialog);
    // The note adds to the height, so without it the dialog would be measured smaller than it can
    // get.
    ASSERT_FALSE(Dialog->PortOverrideNote->isHidden());
    const QRect Screen = Dialog->screen()->availableGeometry();
    // The sizes below mean something only on a screen of exactly this size with nothing taken off
    // for panels, so the test stops on another one.
    ASSERT_EQ(Screen.size(), QSize(1024, 768));
    // Borders of 8 pixels and a title bar of 32, as desktops draw them.
    const QSize Room = Screen.size() - QSize(2 * 8, 8 + 32);
    // Room is 1008 x 728, from 1024 - 16 and 768 - 40. The size hint is checked beside the real
    // size because a window can be made smaller than its contents ask for, which would pass while
    // they are squeezed.
    EXPECT_LE(Dialog->sizeHint().width(), Room.width());
    EXPECT_LE(Dialog->sizeHint().height(), Room.height());
    EXPECT_LE(Dialog->width(), Room.width());
    EXPECT_LE(Dialog->height(), Room.height());
    for (const auto Which : {QDialogButtonBox::Ok, QDialogButtonBox::Cancel}) {
        // A button's position is relative to the button box it sits in, so it is mapped to the
        // dialog before the two rectangles are compared.
        QPushButton* Button = Dialog->Buttons->button(Which);
        EXPECT_TRUE(Button->isVisible());
        EXPECT_TRUE(
            Dialog->rect().contains(QRect(Button->mapTo(Dialog, QPoint(0, 0)), Button->size())))
            << Button->text().toStdString();
    }
    Press(Dialog, QDialogButtonBox::Cancel);
}

TEST(ListenRefusal, TheMessageNamesThePortAndWhatToDo) {
    // One case for each kind of text. EACCES gives advice with the program's path in the command,
    // EADDRNOTAVAIL names the address, and EMFILE, which has no wording of its own, passes on the
    // system's text. The port may be a service name: "ftp" is shown as 21.
    const struct {
        int Code;
        const char* Port;
        QString Text;
    } Cases[] = {
        {EACCES, "ftp",
         "Auf Port 21 kann der Server nicht hören: Ports unter 1024 brauchen Rechte: einen Port "
         "ab 1024 wählen, oder dem Programm die Fähigkeit geben: sudo setcap "
         "cap_net_bind_service=+ep /opt/ftpserv\nDer Server hört weiter auf Port 2121."},
        {EADDRNOTAVAIL, "2122",
         "Auf Port 2122 kann der Server nicht hören: 192.0.2.1 ist keine Adresse dieses "
         "Rechners.\nDer Server hört weiter auf Port 2121."},
        {EMFILE, "2122",
         "Auf Port 2122 kann der Server nicht hören: Too many open files\nDer Server hört weiter "
         "auf Port 2121."},
    };
    for (const auto& Case : Cases)
        EXPECT_EQ(ListenRefusalText({"192.0.2.1", Case.Port, Case.Code, "Too many open files"},
                                    "2121", "/opt/ftpserv"),
                  Case.Text);
    // An empty old port means there was none to go back to, and the closing sentence changes to
    // say so.
    EXPECT_TRUE(ListenRefusalText({"::", "2122", EADDRINUSE, ""}, "", "/opt/ftpserv")
                    .endsWith("\nDer Server hört auf keinem Port."));
}
