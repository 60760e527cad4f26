#pragma once

#include "platform/controls.h"
#include "platform/form.h"
#include "platform/list_box.h"

namespace kelmor::editor {

/// The editor's window: search and show at the top, the list with its delete
/// button, and the add section at the bottom.
class TForm1 : public TForm {
    Q_OBJECT
  public:
    /// dictionary is the program's state; it must outlive the window.
    explicit TForm1(Dictionary& dictionary);

    TButton* Button1;
    TListBox* ListBox1;
    TEdit* Edit1;
    TButton* Button2;
    TEdit* Edit2;
    TMemo* Memo1;
    TEdit* Edit3;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* Image1;
    QLabel* Label3;
    QLabel* Label4;
    QLabel* Label5;
    QLabel* Label6;
    TButton* Button3;
    QLabel* Label7;
    QLabel* Label8;
    QLabel* Label9;
    QLabel* Label10;

    void Button1Click();
    void Button2Click();
    void FormCreate();
    void onclose();
    void Button3Click();
    void ListBox1Click();
};

} // namespace kelmor::editor
