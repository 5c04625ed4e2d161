// "Einstellungen": the settings of ftpserv.ini in a dialog. OK refuses values that cannot be
// used and writes only what changed, keeping the rest of the file as the user wrote it.
#pragma once

#include "app/reload.h"
#include "app/settings_table.h"

#include <QDialog>
#include <QString>

#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QDialogButtonBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;

class TSettingsDialog : public QDialog {
    Q_OBJECT

public:
    // PortOverride: the port this run listens on because of --port, or empty. Fingerprint:
    // the SHA-1 of the certificate in use, as lftp shows it; empty when TLS is off.
    TSettingsDialog(const QString& SettingsFilePath, const std::string& PortOverride,
                    QWidget* Parent = nullptr, const std::string& Fingerprint = {});

    // A tab for each group of settings.
    QTabWidget* Tabs;
    QLineEdit* PortEdit;
    QLineEdit* AddrEdit;
    QLineEdit* PassiveAddressEdit;
    QLineEdit* PassivePortsEdit;
    QLineEdit* CertificateEdit;
    QPushButton* CertificateButton;
    QLineEdit* KeyEdit;
    QPushButton* KeyButton;
    QCheckBox* RequireTlsCheckBox;
    QCheckBox* RequireReuseCheckBox;
    QLineEdit* ImplicitPortEdit;
    // The certificate in use, as a client is told to trust it (read-only).
    QLabel* FingerprintLabel;
    QSpinBox* MaxClientsSpin;
    QSpinBox* MaxClientsPerAddressSpin;
    QSpinBox* MaxLoginFailuresSpin;
    QSpinBox* LoginFailureDelaySpin;
    QSpinBox* BanFailuresSpin;
    QSpinBox* BanWindowSpin;
    QSpinBox* BanTimeSpin;
    QSpinBox* LoginTimeoutSpin;
    QSpinBox* IdleTimeoutSpin;
    QSpinBox* DataConnectTimeoutSpin;
    QSpinBox* StallTimeoutSpin;
    QSpinBox* TransferThreadsSpin;
    QLabel* NextStartNote;
    QLabel* PortOverrideNote; // shown only for a run with --port
    QDialogButtonBox* Buttons;

    // The port field differs from what the file said.
    bool PortChanged() const;
    // Refuses a value that cannot be used, with a message naming its field, and stays open;
    // otherwise writes what changed and closes.
    void accept() override;

private:
    // A value as the dialog shows it, and as it was when the dialog opened.
    struct TField {
        const TSetting* Setting;
        QWidget* Widget;
        std::function<std::string()> Value;
        std::string Shown;
    };
    // The setting's field, by its kind, showing what Ini says.
    void AddField(const TSetting& Setting, TIniFile& Ini, QFormLayout* Form);
    QPushButton* BrowseButton(const QString& Name, QLineEdit* Edit, const QString& Caption);
    // Empty when every field can be used; else the message for the first that cannot, whose
    // tab is shown and whose field has the focus.
    QString Refusal();

    QString FSettingsFilePath;
    std::vector<TField> FFields;
};

// The message box text for a port the listener could not move to, in German; OldPort is where
// it still listens (empty: nowhere).
QString ListenRefusalText(const TListenRefusal& Refusal, const std::string& OldPort,
                          const QString& Program);
