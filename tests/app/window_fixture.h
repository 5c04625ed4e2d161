// Main windows whose hosts listen on loopback, for the tests with real widgets on the offscreen
// platform.
#pragma once

#include "app/ftp_server_form.h"
#include "tests/app/host_fixture.h"

#include <memory>
#include <string>

// A main window with a host of its own, which goes with it.
class TOwnHost {
protected:
    std::unique_ptr<TFtpHost> OwnHost = std::make_unique<TFtpHost>();
};
class TTestForm : private TOwnHost, public TFtpServerForm {
public:
    TTestForm() : TFtpServerForm(*OwnHost) {}
};

class WindowFixture : public HostFixture {
protected:
    // A main window for DataDir whose server listens on 127.0.0.1, on a port of the system's
    // choice unless Port is given.
    std::unique_ptr<TFtpServerForm> NewForm(const std::string& Port = "0");
    // Shows the window and waits until its start-up has run (the server listens, or the
    // start-up has failed, or the window closed itself).
    void StartUp(TFtpServerForm& Form);
    // A main window started up on a user file holding Table.
    std::unique_ptr<TFtpServerForm> StartedForm(const TUserTable& Table);
    using HostFixture::ListeningPort;
    std::uint16_t ListeningPort(const TFtpServerForm& Form) const;
};

// What the window's activity log shows.
QStringList LogLines(const TFtpServerForm& Form);
testing::AssertionResult LogHasLine(const TFtpServerForm& Form, const std::string& Expected);
