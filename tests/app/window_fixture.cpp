#include "tests/app/window_fixture.h"

#include "tests/support/event_loop.h"

#include <QPlainTextEdit>

std::unique_ptr<TFtpServerForm> WindowFixture::NewForm(const std::string& Port) {
    auto Form = std::make_unique<TTestForm>();
    Form->Host.DataFolder = DataDir;
    Form->Host.Server().Addr = "127.0.0.1";
    Form->Host.PortOverride = Port;
    return Form;
}

void WindowFixture::StartUp(TFtpServerForm& Form) {
    const std::size_t MessagesBefore = Messages.size();
    Form.show();
    EXPECT_TRUE(WaitUntil([&] {
        return Form.Host.Server().Active() || Messages.size() > MessagesBefore || !Form.isVisible();
    })) << "the start-up did not finish";
}

std::unique_ptr<TFtpServerForm> WindowFixture::StartedForm(const TUserTable& Table) {
    WriteUserFile(Table);
    auto Form = NewForm();
    StartUp(*Form);
    return Form;
}

std::uint16_t WindowFixture::ListeningPort(const TFtpServerForm& Form) const {
    return ListeningPort(Form.Host);
}

QStringList LogLines(const TFtpServerForm& Form) {
    const QString Text = Form.InfoMemo->toPlainText();
    return Text.isEmpty() ? QStringList() : Text.split('\n');
}

testing::AssertionResult LogHasLine(const TFtpServerForm& Form, const std::string& Expected) {
    return HasLine(LogLines(Form), Expected);
}
