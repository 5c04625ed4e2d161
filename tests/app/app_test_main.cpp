// Test main for the windows: a QApplication on the offscreen platform with a 1024 x 768 screen,
// the locale and time zone pinned, and configuration and runtime folders of its own, so that
// nothing reaches the user's real settings.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QTemporaryDir Scratch;
    if (!Scratch.isValid()) return 2;
    const QString Screens = Scratch.filePath("screens.json");
    QFile Json(Screens);
    if (!Json.open(QIODevice::WriteOnly)) return 2;
    Json.write(R"({"screens": [{"name": "Test", "x": 0, "y": 0, "width": 1024, "height": 768,
                   "logicalDpi": 96, "logicalBaseDpi": 96}]})");
    Json.close();
    const QString Runtime = Scratch.filePath("runtime");
    QDir().mkpath(Runtime);
    QFile::setPermissions(Runtime,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + Screens).toUtf8());
    qputenv("XDG_CONFIG_HOME", Scratch.filePath("config").toUtf8());
    qputenv("XDG_RUNTIME_DIR", Runtime.toUtf8());
    qputenv("LC_ALL", "de_DE.UTF-8");
    qputenv("TZ", "UTC");

    QApplication Application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationDisplayName("Hollimer-FTP-Server");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
