/*
 * Starts the editor: the load begins before the application object exists, and the dictionary,
 * declared ahead of both the load and the window, outlives them.
 */
#include "form1.h"

#include "platform/command_line.h"
#include "platform/program_icon.h"
#include "platform/standard_streams.h"
#include "platform/window_load.h"

int main(int argc, char* argv[]) {
    kelmor::openClosedStandardStreams();
    kelmor::takeCommandLine(argc, argv, kelmor::EditorUsage);
    kelmor::Dictionary dictionary;
    const kelmor::EarlyLoad loading(dictionary, kelmor::Recovery::Restore);
    kelmor::TApplication Application(argc, argv);
    Application.setWindowIcon(kelmor::programIcon(QStringLiteral("kelmor-editor")));
    QGuiApplication::setDesktopFileName(QStringLiteral("kelmor-editor"));
    kelmor::editor::TForm1 Form1(dictionary);
    // The form's creation step runs here, before Run shows the window.
    Application.CreateForm(Form1);
    return Application.Run();
}
