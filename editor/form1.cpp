/*
 * Builds the editor's window and turns its events into calls on one Dictionary, which the caller
 * owns. The constructor creates the controls, sets the form's create, close and unasked-end hooks
 * and connects the buttons and the list. Creation loads the dictionary and then offers the rescues
 * found, one at a time. Edits change the Dictionary in memory; the close asks whether to save
 * them, while an end without that question writes a rescue instead.
 */
#include "form1.h"

#include "platform/message_boxes.h"
#include "platform/notices.h"
#include "platform/screen_order.h"
#include "platform/wait_cursor.h"
#include "platform/window_load.h"

#include "core/dictionary_file.h"
#include "core/dictionary_rescue.h"

#include <QScopeGuard>

namespace kelmor::editor {
namespace {

// Asks whether to take in what a rescue holds beyond the file (nothing is
// written until the close's save); after a failed load there is no telling
// that, so the box only says where it is.
void offerRescue(Dictionary& dictionary, const FoundRescue& rescue) {
    if (!canTakeRescue(dictionary)) {
        showMessage(rescueFoundText(rescue) + u'.');
        return;
    }
    RescueChanges changes;
    {
        // The block ends the wait cursor before the question box opens.
        const WaitCursor busy;
        changes = ReadRescue(dictionary, rescue);
    }
    if (changes.empty()) return; // the session holds it all already
    const QString question = rescueFoundText(rescue) +
                             QStringLiteral(" (добавлено: %1, удалено: %2). Внести их в словарь?")
                                 .arg(changes.added.size())
                                 .arg(changes.deleted.size());
    if (askYesNo(question)) dictionary.takeChanges(changes.added, changes.deleted);
}

} // namespace

TForm1::TForm1(Dictionary& dictionary) : TForm(dictionary, {214, 104}, {711, 529}, {689, 525}) {
    QWidget* c = client();
    const QFont arrow = designFont(19, true);

    Label1 = makeLabel(c, "Label1", {40, 16}, QStringLiteral("ввод слова"));
    Edit2 = makeEdit(c, "Edit2", {32, 32, 217, 21}, Label1->text());
    Button1 = makeButton(c, "Button1", {264, 24, 113, 33}, QStringLiteral("искать в словаре"));
    Label10 = makeLabel(c, "Label10", {384, 32}, QStringLiteral("=>"), arrow);
    markDecorative(Label10);
    Label2 = makeLabel(c, "Label2", {424, 16}, QStringLiteral("перевод слова"));
    Memo1 = makeMemo(c, "Memo1", {416, 32, 273, 177}, Label2->text());
    ListBox1 = makeListBox(c, dictionary.list(), {24, 88, 361, 217});
    Button3 =
        makeButton(c, "Button3", {40, 312, 169, 33}, QStringLiteral("удалить выделенное слово"));
    Button3->setCursor(Qt::ForbiddenCursor);
    Button3->setLayoutDirection(Qt::LeftToRight);
    Button3->setFont(designFont());
    makeLegend(c, {592, 216, 97, 121}, {416, 256}, Image1, Label6);

    Label9 = makeLabel(c, "Label9", {24, 368}, QString(110, u'_'));
    markDecorative(Label9);
    Label9->setFixedSize(660, 13);
    // A label leaves its background to its parent unless told to fill it; without this the
    // highlight colour set below would not show.
    Label9->setAutoFillBackground(true);
    QPalette band = Label9->palette();
    band.setColor(QPalette::Window, band.color(QPalette::Highlight));
    Label9->setPalette(band);

    Label3 = makeLabel(c, "Label3", {232, 400}, QStringLiteral("ввести новое слово в словарь"),
                       designFont(16, true));
    Label4 = makeLabel(c, "Label4", {40, 424}, QStringLiteral("слово"));
    Edit1 = makeEdit(c, "Edit1", {32, 440, 305, 21}, Label4->text());
    Label8 = makeLabel(c, "Label8", {352, 440}, QStringLiteral("=>"), arrow);
    markDecorative(Label8);
    Label5 = makeLabel(c, "Label5", {408, 424}, QStringLiteral("перевод"));
    Edit3 = makeEdit(c, "Edit3", {384, 440, 297, 21}, Label5->text());
    Button2 = makeButton(c, "Button2", {304, 472, 113, 33}, QStringLiteral("добавить слово"));
    Label7 = makeLabel(c, "Label7", {0, 512}, creditLine());

    // Not the order of creation: Edit2 is the first input made but comes fifth here. The pointers
    // must all be set by now.
    setTabOrder({Button1, ListBox1, Edit1, Button2, Edit2, Memo1, Edit3, Button3});

    showDisplayIn(Memo1);

    OnCreate = [this] { FormCreate(); };
    OnClose = [this] { onclose(); };
    OnEndUnasked = [this] {
        // The constructor's parameter hides the dictionary() accessor, so the lambda has to reach
        // it through this.
        const RescueReport kept = RescueDictionary(this->dictionary());
        if (!kept.backup.empty()) reportBackup(kept.backup);
        reportUnmerged(kept);
        return kept.path;
    };
    connect(Button1, &TButton::clicked, this, handler(&TForm1::Button1Click));
    connect(Button2, &TButton::clicked, this, handler(&TForm1::Button2Click));
    connect(Button3, &TButton::clicked, this, handler(&TForm1::Button3Click));
    connect(ListBox1, &TListBox::OnClick, this, handler(&TForm1::ListBox1Click));
}

void TForm1::Button1Click() {
    dictionary().FindNext(Edit2->bytes());
}

void TForm1::Button2Click() {
    // Local copies, because AddEntry changes its arguments. If it throws, the setBytes calls are
    // skipped and both edits still hold what was typed.
    std::string word = Edit1->bytes();
    std::string translation = Edit3->bytes();
    dictionary().AddEntry(word, translation);
    Edit1->setBytes(word); // emptied, or as typed when the add failed
    Edit3->setBytes(translation);
}

void TForm1::FormCreate() {
    // Runs on every way out of the function, so the start state is reset after the load and the
    // rescues, not before them.
    const auto startState = qScopeGuard([this] { dictionary().resetStartState(); });
    // The load's own error box first: the rescues are offered after it.
    runHandler([this] { reportLoad(loadForWindow(*this, dictionary(), Recovery::Restore)); });
    // Each rescue is compared with the dictionary as the earlier ones left it, so the counts in a
    // question include what was taken just before. A runHandler per offer keeps one failure from
    // ending the loop.
    for (const FoundRescue& rescue : FindRescues()) {
        reportRescue(rescue);
        runHandler([&] { offerRescue(dictionary(), rescue); });
    }
}

void TForm1::onclose() {
    if (dictionary().ChangeCount <= 0) return;
    if (!askYesNo(QStringLiteral("Внесены новые слова. Сохранить ли их?"))) return;
    SaveReport saved;
    {
        const WaitCursor busy;
        // If this throws, neither box below appears: the success message is shown only after a
        // save that returned.
        saved = SaveDictionary(dictionary());
    }
    if (!saved.backup.empty()) reportBackup(saved.backup);
    showMessage(QStringLiteral("Изменения сохранены"));
}

void TForm1::Button3Click() {
    // onclose asks about saving only when the count is above zero, so a deletion has to count as
    // well.
    dictionary().countChange();
    dictionary().RemoveSelected();
}

void TForm1::ListBox1Click() {
    dictionary().ShowSelected();
}

} // namespace kelmor::editor
