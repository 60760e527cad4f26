#include "form1.h"

#include "platform/program_icon.h"

int main(int argc, char* argv[]) {
    kelmor::TApplication Application(argc, argv);
    Application.setWindowIcon(kelmor::programIcon(QStringLiteral("kelmor-editor")));
    QGuiApplication::setDesktopFileName(QStringLiteral("kelmor-editor"));
    kelmor::Dictionary dictionary;
    kelmor::editor::TForm1 Form1(dictionary);
    Application.CreateForm(Form1);
    return Application.Run();
}
