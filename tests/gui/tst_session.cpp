// The editor under a session manager: this test is one, speaking the X11
// session protocol (ICE and SM) to the real editor process on a real X
// server, as a desktop's manager does at a checkpoint and at a logout.

#include "editor_process.h"

#include <QFileInfo>
#include <QSocketNotifier>

#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>

#include <cstdlib>
#include <memory>

using namespace kelmor;
using namespace kelmor::testing;

namespace {

// Local connections only: a test has no business taking others'.
Bool localOnly(char* hostName) {
    const std::string_view host = hostName ? hostName : "";
    return host.starts_with("local/") || host.starts_with("unix/");
}

/// A session manager of one client at a time: listens, registers whoever
/// connects, and records what the client asks and sets.
class SessionManager {
  public:
    SessionManager() {
        char error[256] = {};
        // A client gone is noted where the messages are read (drop), not
        // answered by ICE's default of ending this process.
        IceSetIOErrorHandler([](IceConn) {});
        static const bool initialised =
            SmsInitialize("kelmor-test", "1", &SessionManager::newClient, nullptr, localOnly,
                          sizeof error, error) != 0;
        if (!initialised) {
            why_ = QStringLiteral("the SM library did not start: ") + error;
            return;
        }
        int count = 0;
        if (!IceListenForConnections(&count, &listeners_, sizeof error, error)) {
            why_ = QStringLiteral("no ICE listener: ") + error;
            return;
        }
        count_ = count;
        QStringList ids;
        for (int i = 0; i < count; ++i) {
            IceSetHostBasedAuthProc(listeners_[i], localOnly);
            char* id = IceGetListenConnectionString(listeners_[i]);
            if (localOnly(id)) ids << id;
            std::free(id);
            auto* notifier = new QSocketNotifier(IceGetListenConnectionNumber(listeners_[i]),
                                                 QSocketNotifier::Read);
            QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                             [this, i] { accept(listeners_[i]); });
            notifiers_.emplace_back(notifier);
        }
        address_ = ids.join(u',');
        current = this;
    }
    ~SessionManager() {
        current = nullptr;
        notifiers_.clear();
        if (ice_) drop();
        if (listeners_) IceFreeListenObjs(count_, listeners_);
    }
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    QString skipped() const { return why_; }
    /// What SESSION_MANAGER says to the client.
    QString address() const { return address_; }

    SmsConn client = nullptr;
    bool registered = false;
    QList<int> interactRequests;
    QList<bool> interactDone;     // each one's cancelShutdown
    QList<bool> saveYourselfDone; // each one's success
    QMap<QString, QStringList> properties;
    bool closed = false;

  private:
    void accept(IceListenObj listener) {
        IceAcceptStatus status = IceAcceptSuccess;
        IceConn ice = IceAcceptConnection(listener, &status);
        if (!ice) return;
        ice_ = ice;
        iceNotifier_ =
            std::make_unique<QSocketNotifier>(IceConnectionNumber(ice), QSocketNotifier::Read);
        QObject::connect(iceNotifier_.get(), &QSocketNotifier::activated, iceNotifier_.get(),
                         [this] { process(); });
        // The connection's setup may already be waiting.
        process();
    }
    void process() {
        if (!ice_) return;
        // Dropped once the client said goodbye or went away.
        if (IceProcessMessages(ice_, nullptr, nullptr) == IceProcessMessagesIOError || closed)
            drop();
    }
    void drop() {
        if (client) SmsCleanUp(client);
        client = nullptr;
        iceNotifier_.reset();
        IceSetShutdownNegotiation(ice_, False);
        IceCloseConnection(ice_);
        ice_ = nullptr;
        closed = true;
    }

    static Status newClient(SmsConn conn, SmPointer, unsigned long* mask, SmsCallbacks* callbacks,
                            char**) {
        if (!current) return 0;
        current->client = conn;
        *callbacks = {};
        callbacks->register_client.callback = [](SmsConn c, SmPointer, char* previous) -> Status {
            std::free(previous);
            char* id = SmsGenerateClientID(c);
            const Status ok = SmsRegisterClientReply(c, id);
            std::free(id);
            current->registered = true;
            // A new client saves its state once, as the protocol asks.
            SmsSaveYourself(c, SmSaveLocal, False, SmInteractStyleNone, False);
            return ok;
        };
        callbacks->interact_request.callback = [](SmsConn c, SmPointer, int type) {
            current->interactRequests << type;
            SmsInteract(c);
        };
        callbacks->interact_done.callback = [](SmsConn, SmPointer, Bool cancel) {
            current->interactDone << bool(cancel);
        };
        callbacks->save_yourself_request.callback = [](SmsConn, SmPointer, int, Bool, int, Bool,
                                                       Bool) {};
        callbacks->save_yourself_phase2_request.callback = [](SmsConn c, SmPointer) {
            SmsSaveYourselfPhase2(c);
        };
        callbacks->save_yourself_done.callback = [](SmsConn, SmPointer, Bool success) {
            current->saveYourselfDone << bool(success);
        };
        callbacks->close_connection.callback = [](SmsConn, SmPointer, int count, char** reasons) {
            SmFreeReasons(count, reasons);
            current->closed = true;
        };
        callbacks->set_properties.callback = [](SmsConn, SmPointer, int count, SmProp** props) {
            for (int i = 0; i < count; ++i) {
                QStringList values;
                for (int v = 0; v < props[i]->num_vals; ++v)
                    values << QString::fromUtf8(static_cast<const char*>(props[i]->vals[v].value),
                                                props[i]->vals[v].length);
                if (std::string_view(props[i]->type) != SmCARD8)
                    current->properties[props[i]->name] = values;
                SmFreeProperty(props[i]);
            }
            std::free(props);
        };
        callbacks->delete_properties.callback = [](SmsConn, SmPointer, int count, char** names) {
            for (int i = 0; i < count; ++i)
                std::free(names[i]);
            std::free(names);
        };
        callbacks->get_properties.callback = [](SmsConn c, SmPointer) {
            SmsReturnProperties(c, 0, nullptr);
        };
        *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
                SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask |
                SmsSaveYourselfDoneProcMask | SmsCloseConnectionProcMask |
                SmsSetPropertiesProcMask | SmsDeletePropertiesProcMask | SmsGetPropertiesProcMask;
        return 1;
    }

    static inline SessionManager* current = nullptr;
    IceListenObj* listeners_ = nullptr;
    int count_ = 0;
    IceConn ice_ = nullptr;
    std::unique_ptr<QSocketNotifier> iceNotifier_;
    std::vector<std::unique_ptr<QSocketNotifier>> notifiers_;
    QString address_;
    QString why_;
};

const QString question = "box " + u8("Внесены новые слова. Сохранить ли их?");

} // namespace

class TestSession : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void cleanupTestCase();
    void restartPlace();
    void saveYourself_data();
    void saveYourself();
    void answerHoldsUntilTheUserWorks();

  private:
    // The editor, registered with a fresh manager, its first save done.
    void startRegistered(EditorProcess& editor, SessionManager& manager, const QString& setup);

    std::unique_ptr<XServer> server_;
};

void TestSession::initTestCase() {
    server_ = std::make_unique<XServer>();
    if (!server_->skipped().isEmpty()) QSKIP(qPrintable(server_->skipped()));
}

void TestSession::cleanupTestCase() {
    server_.reset();
}

void TestSession::startRegistered(EditorProcess& editor, SessionManager& manager,
                                  const QString& setup) {
    if (!manager.skipped().isEmpty()) QSKIP(qPrintable(manager.skipped()));
    editor.environment().insert("SESSION_MANAGER", manager.address());
    // No ICE authority of the user's: the manager takes local connections.
    editor.environment().insert("ICEAUTHORITY", editor.topFolder() + "/iceauthority");
    writeFile(editor.topFolder() + "/iceauthority", "");
    QVERIFY(editor.start(setup).startsWith("ready"));
    QVERIFY(QTest::qWaitFor([&] { return manager.saveYourselfDone.size() == 1; }, 20000));
    QVERIFY(manager.registered);
    manager.saveYourselfDone.clear();
}

// What the manager would restart the editor with: the program by its
// absolute path, in the folder of the dictionary it works on.
void TestSession::restartPlace() {
    SessionManager manager;
    EditorProcess editor(server_->display());
    startRegistered(editor, manager, "plain");
    if (QTest::currentTestFailed()) return;
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    const QStringList restart = manager.properties.value(SmRestartCommand);
    QVERIFY2(restart.size() >= 3, qPrintable(restart.join(u' ')));
    QCOMPARE(QFileInfo(restart.front()).canonicalFilePath(), program);
    QVERIFY(QFileInfo(restart.front()).isAbsolute());
    QCOMPARE(restart.at(1), "-session");
    // And the folder as the programs' own last argument.
    QCOMPARE(restart.at(restart.size() - 2), "--");
    QCOMPARE(QFileInfo(restart.back()).canonicalFilePath(),
             QFileInfo(editor.folder()).canonicalFilePath());
    QCOMPARE(manager.properties.value(SmCurrentDirectory),
             QStringList{QFileInfo(editor.folder()).canonicalFilePath()});
    QCOMPARE(manager.properties.value(SmProgram), QStringList{restart.front()});
}

void TestSession::saveYourself_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("shutdown");    // a logout, not a checkpoint
    QTest::addColumn<bool>("mayAsk");      // interact style Any, else None
    QTest::addColumn<QStringList>("says"); // the child's lines while it saves
    QTest::addColumn<int>("interactions"); // interact requests the manager got
    QTest::addColumn<bool>("cancels");     // the logout cancelled
    QTest::addColumn<QString>("written");  // the kept copy, relative to the folder
    QTest::addColumn<bool>("saves");       // kelmor.crc holds the add afterwards
    const QString saved = "box " + u8("Изменения сохранены");
    const QString save = "kelmor.crc.save";
    QTest::newRow("checkpoint, asked, no")
        << "plain" << false << true << QStringList{question} << 1 << false << QString() << false;
    QTest::newRow("checkpoint, no questions")
        << "plain" << false << false << QStringList() << 0 << false << save << false;
    QTest::newRow("logout, asked, no")
        << "plain" << true << true << QStringList{question} << 1 << false << QString() << false;
    QTest::newRow("logout, asked, saved")
        << "yes" << true << true << QStringList{question, saved} << 1 << false << QString() << true;
    QTest::newRow("logout, asked, the save fails")
        << "yes,read-only" << true << true
        << QStringList{question, "box Cannot create file kelmor.crc."} << 1 << true << QString()
        << false;
    QTest::newRow("logout, no questions")
        << "plain" << true << false << QStringList() << 0 << false << save << false;
    QTest::newRow("logout while the question is open")
        << "real boxes" << true << true << QStringList() << 0 << false << save << false;
}

// One save-yourself round, then what the manager does next: a checkpoint's
// SaveComplete, a logout's Die, or ShutdownCancelled when a client cancelled.
void TestSession::saveYourself() {
    QFETCH(QString, setup);
    QFETCH(bool, shutdown);
    QFETCH(bool, mayAsk);
    QFETCH(QStringList, says);
    QFETCH(int, interactions);
    QFETCH(bool, cancels);
    QFETCH(QString, written);
    QFETCH(bool, saves);
    SessionManager manager;
    EditorProcess editor(server_->display());
    startRegistered(editor, manager, setup);
    if (QTest::currentTestFailed()) return;
    if (setup == "real boxes") {
        editor.send("close");
        QCOMPARE(editor.nextLine(), question);
    }

    SmsSaveYourself(manager.client, SmSaveBoth, shutdown,
                    mayAsk ? SmInteractStyleAny : SmInteractStyleNone, False);
    QVERIFY(QTest::qWaitFor([&] { return !manager.saveYourselfDone.isEmpty(); }, 20000));
    QCOMPARE(manager.saveYourselfDone, QList<bool>{!cancels});
    QCOMPARE(manager.interactRequests.size(), interactions);
    QCOMPARE(manager.interactDone, QList<bool>(interactions, cancels));
    QStringList said;
    while (said.size() < says.size()) {
        const QString line = editor.nextLine(5000);
        if (line.isEmpty()) break;
        said << line;
    }
    QCOMPARE(said, says);
    QCOMPARE(readFile(editor.folder() + "/kelmor.crc"), saves ? kelmor::testing::saved : sample);
    const QStringList kept = editor.saidOnStderr();
    QCOMPARE(kept.size(), written.isEmpty() ? 0 : 1);
    if (!written.isEmpty())
        QCOMPARE(readFile(editor.folder() + "/" + written), kelmor::testing::saved);

    QVERIFY2(manager.client, "the editor left the session before its end");
    if (!shutdown || cancels) {
        // The session goes on, and so does the editor.
        if (cancels)
            SmsShutdownCancelled(manager.client);
        else
            SmsSaveComplete(manager.client);
        QVERIFY(!editor.ended(1500));
        return;
    }
    // Only the manager's Die ends the editor, with nothing more asked or kept.
    QVERIFY(!editor.ended(500));
    SmsDie(manager.client);
    QVERIFY(editor.ended());
    QCOMPARE(editor.child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(editor.child.exitCode(), 0);
    QCOMPARE(editor.saidOnStderr(), QStringList());
    const QStringList afterDie = linesOf(editor.child.readAllStandardOutput(), "box ");
    QCOMPARE(afterDie, QStringList());
    QVERIFY(QTest::qWaitFor([&] { return manager.closed; }, 5000));
}

// A checkpoint's No holds for a logout right after it (nothing is kept), but
// once the user works in the window again a logout keeps the work.
void TestSession::answerHoldsUntilTheUserWorks() {
    SessionManager manager;
    EditorProcess editor(server_->display());
    startRegistered(editor, manager, "plain");
    if (QTest::currentTestFailed()) return;
    const auto saveYourself = [&](bool shutdown, int interactStyle) {
        manager.saveYourselfDone.clear();
        SmsSaveYourself(manager.client, SmSaveBoth, shutdown, interactStyle, False);
        return QTest::qWaitFor([&] { return !manager.saveYourselfDone.isEmpty(); }, 20000);
    };
    QVERIFY(saveYourself(false, SmInteractStyleAny));
    QCOMPARE(editor.nextLine(), question);
    SmsSaveComplete(manager.client);

    QVERIFY(saveYourself(true, SmInteractStyleNone));
    QCOMPARE(editor.saidOnStderr(), QStringList());
    SmsShutdownCancelled(manager.client);

    editor.send("click");
    QCOMPARE(editor.nextLine(), "clicked");
    QVERIFY(saveYourself(true, SmInteractStyleNone));
    QCOMPARE(editor.saidOnStderr().size(), 1);
    QCOMPARE(readFile(editor.folder() + "/kelmor.crc.save"), kelmor::testing::saved);
    SmsDie(manager.client);
    QVERIFY(editor.ended());
    QCOMPARE(editor.child.exitCode(), 0);
    QCOMPARE(manager.interactRequests.size(), 1); // the checkpoint's question only
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--child")
        return runEditorChild(argc, argv, argv[2]);
    // A client that went away must fail the case, not end the manager.
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    TestSession test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_session.moc"
