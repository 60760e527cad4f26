#include "form1.h"

int main(int argc, char* argv[]) {
    kelmor::TApplication Application(argc, argv);
    kelmor::Dictionary dictionary;
    kelmor::viewer::TForm1 Form1(dictionary);
    Application.CreateForm(Form1);
    return Application.Run();
}
