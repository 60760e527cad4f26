/*
 * Starts the viewer: prepares the streams and command line, sets up the dictionary and its load,
 * then runs the window.
 */
#include "form1.h"

#include "platform/command_line.h"
#include "platform/program_icon.h"
#include "platform/standard_streams.h"
#include "platform/window_load.h"

int main(int argc, char* argv[]) {
    kelmor::openClosedStandardStreams();
    kelmor::takeCommandLine(argc, argv, kelmor::ViewerUsage);
    // Declared before loading and Form1, so it is destroyed after both.
    kelmor::Dictionary dictionary;
    const kelmor::EarlyLoad loading(dictionary, kelmor::Recovery::ReadCopy);
    kelmor::TApplication Application(argc, argv);
    Application.setWindowIcon(kelmor::programIcon(QStringLiteral("kelmor-viewer")));
    QGuiApplication::setDesktopFileName(QStringLiteral("kelmor-viewer"));
    kelmor::viewer::TForm1 Form1(dictionary);
    Application.CreateForm(Form1);
    return Application.Run();
}
