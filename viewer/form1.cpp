#include "form1.h"

#include "platform/message_boxes.h"
#include "platform/notices.h"
#include "platform/screen_order.h"
#include "platform/window_load.h"

#include "core/dictionary_file.h"
#include "core/dictionary_rescue.h"

#include <QScopeGuard>

namespace kelmor::viewer {

TForm1::TForm1(Dictionary& dictionary) : TForm(dictionary, {233, 144}, {688, 394}, {665, 389}) {
    QWidget* c = client();

    Label1 = makeLabel(c, "Label1", {40, 16}, QStringLiteral("ввод слова"));
    Label2 = makeLabel(c, "Label2", {424, 16}, QStringLiteral("перевод слова"));
    makeLegend(c, {576, 232, 97, 121}, {416, 248}, Image1, Label6);
    Label3 = makeLabel(c, "Label3", {16, 376}, creditLine());
    Label4 = makeLabel(c, "Label4", {368, 40}, QStringLiteral("=>"), designFont(16, true));
    markDecorative(Label4);
    Button1 = makeButton(c, "Button1", {248, 32, 113, 33}, QStringLiteral("искать в словаре"));
    ListBox1 = makeListBox(c, dictionary.list(), {16, 96, 353, 217});
    Edit2 = makeEdit(c, "Edit2", {16, 40, 217, 21}, Label1->text());
    Memo1 = makeMemo(c, "Memo1", {400, 32, 265, 177}, Label2->text());

    setTabOrder({Button1, ListBox1, Edit2, Memo1});

    showDisplayIn(Memo1);

    OnCreate = [this] { FormCreate(); };
    OnClose = [this] { onclose(); };
    connect(Button1, &TButton::clicked, this, handler(&TForm1::Button1Click));
    connect(ListBox1, &TListBox::OnClick, this, handler(&TForm1::ListBox1Click));
}

void TForm1::FormCreate() {
    const auto startState = qScopeGuard([this] { dictionary().resetStartState(); });
    // The load's own error box first. The viewer never writes: a file torn
    // by a save cut off is read from its copy.
    runHandler([this] { reportLoad(loadForWindow(*this, dictionary(), Recovery::ReadCopy)); });
    // Started from a menu, standard error goes nowhere a person looks: the
    // box is how they learn that the editor has words to take in.
    for (const FoundRescue& rescue : FindRescues()) {
        reportRescue(rescue);
        showMessage(rescueFoundText(rescue) +
                    QStringLiteral(". Внести их в словарь предложит редактор."));
    }
}

void TForm1::Button1Click() {
    dictionary().FindNext(Edit2->bytes());
}

void TForm1::ListBox1Click() {
    dictionary().ShowSelected();
}

// Nothing in this window adds or deletes, so there is never anything to save.
void TForm1::onclose() {}

} // namespace kelmor::viewer
