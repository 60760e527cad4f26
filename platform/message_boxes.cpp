#include "message_boxes.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

namespace kelmor {
namespace {

BoxAnswerer& answerer() {
    static BoxAnswerer instance;
    return instance;
}

// The plain and question boxes are the program's own dialogs: a fixed frame
// whose title bar offers only the close button.
void prepare(QMessageBox& box, const QString& caption, const QString& text) {
    box.setWindowTitle(caption);
    box.setText(text);
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                       Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
}

} // namespace

QString applicationTitleFromPath(const QString& programFile) {
    QString name = QFileInfo(programFile).fileName();
    name.truncate(name.indexOf(u'.') < 0 ? name.size() : name.indexOf(u'.'));
    if (name.size() > 1) name = name.first(1) + name.sliced(1).toLower();
    return name;
}

QString applicationTitle() {
    static const QString title = applicationTitleFromPath(QCoreApplication::applicationFilePath());
    return title;
}

std::string withFinalPeriod(std::string_view message) {
    std::string text(message);
    if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
    return text;
}

void setBoxAnswerer(BoxAnswerer a) {
    answerer() = std::move(a);
}

void showMessage(const QString& text) {
    if (answerer()) {
        answerer()({BoxKind::Plain, applicationTitle(), text});
        return;
    }
    QMessageBox box;
    prepare(box, applicationTitle(), text);
    box.setIcon(QMessageBox::NoIcon);
    QPushButton* ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.exec();
}

bool askYesNo(const QString& text) {
    if (answerer()) return answerer()({BoxKind::Question, QStringLiteral("Confirm"), text});
    QMessageBox box;
    prepare(box, QStringLiteral("Confirm"), text);
    box.setIcon(QMessageBox::Question);
    QPushButton* yes = box.addButton(QStringLiteral("&Yes"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QStringLiteral("&No"), QMessageBox::NoRole);
    box.setDefaultButton(yes);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
}

void showError(std::string_view message) {
    // Failure texts are the platform's English ones, so UTF-8 and ASCII agree.
    const QString text = QString::fromStdString(withFinalPeriod(message));
    if (answerer()) {
        answerer()({BoxKind::Error, applicationTitle(), text});
        return;
    }
    QMessageBox box(QMessageBox::Critical, applicationTitle(), text, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

} // namespace kelmor
