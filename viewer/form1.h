#pragma once

#include "platform/controls.h"
#include "platform/form.h"
#include "platform/list_box.h"

namespace kelmor::viewer {

/// The viewer's window: search and show only. Nothing here can add, delete
/// or save, so the dictionary file is never written.
class TForm1 : public TForm {
    Q_OBJECT
  public:
    /// dictionary is the program's state; it must outlive the window.
    explicit TForm1(Dictionary& dictionary);

    TButton* Button1;
    TListBox* ListBox1;
    TEdit* Edit2;
    TMemo* Memo1;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* Image1;
    QLabel* Label6;
    QLabel* Label3;
    QLabel* Label4;

    void Button1Click();
    void FormCreate();
    void onclose();
    void ListBox1Click();
};

} // namespace kelmor::viewer
