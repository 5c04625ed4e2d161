// Test main for what of the host needs no window: a QCoreApplication, no display of any kind,
// the locale and time zone pinned, and configuration and runtime folders of its own, so that
// nothing reaches the user's real settings.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QTemporaryDir Scratch;
    if (!Scratch.isValid()) return 2;
    const QString Runtime = Scratch.filePath("runtime");
    QDir().mkpath(Runtime);
    QFile::setPermissions(Runtime,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_CONFIG_HOME", Scratch.filePath("config").toUtf8());
    qputenv("XDG_RUNTIME_DIR", Runtime.toUtf8());
    qputenv("LC_ALL", "de_DE.UTF-8");
    qputenv("TZ", "UTC");
    // Nothing here may need a display: a platform plugin asked for would fail to load.
    qputenv("QT_QPA_PLATFORM", "nosuchplugin");

    QCoreApplication Application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
