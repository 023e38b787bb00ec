// The tray menu, the URL, window-size and page-menu rules as data, and their Qt form on an
// offscreen display.
#include <fstream>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_info.hpp"
#include "shell/page.hpp"
#include "shell/shell_rules.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

namespace {

// The fields of a menu entry that the tests compare; the defaulted equality lets one EXPECT_EQ
// check a whole menu, so any row out of place or order fails.
struct Row {
    bool separator;
    std::string id, text;
    bool enabled;
    bool operator==(const Row&) const = default;
};

// Copies separator, id, text and enabled from each entry in order, so the comparison ignores any
// other member a MenuEntry may carry.
std::vector<Row> rows(const std::vector<shell::MenuEntry>& entries) {
    std::vector<Row> out;
    for (const auto& e : entries) out.push_back({e.separator, e.id, e.text, e.enabled});
    return out;
}

// The shared offline switches for the page engine, as one QTWEBENGINE_CHROMIUM_FLAGS value
// (switches holding blanks quoted, which the engine's parser keeps together).
QByteArray offline_switches() {
    // SORV_OFFLINE_FLAGS names a JSON file with a "switches" array; nlohmann's parse throws when
    // the file is missing or empty, which fails the whole suite at setup.
    std::ifstream file(SORV_OFFLINE_FLAGS);
    const auto list = nlohmann::json::parse(file);
    std::string flags;
    for (const auto& s : list.at("switches")) {
        const std::string text = s.get<std::string>();
        if (!flags.empty()) flags += ' ';
        // Switches are joined by single blanks, with none before the first, and one holding a
        // blank is wrapped in double quotes: ["--a", "--b=x y"] gives --a "--b=x y".
        flags += text.find(' ') == std::string::npos ? text : '"' + text + '"';
    }
    return QByteArray::fromStdString(flags);
}

updater::UpdateStatus known(const std::string& version) {
    return {version, "https://" + std::string(APP_RELEASE_HOST) + "/helper/Sorvalinth-" + version + ".dmg"};
}

}  // namespace

// Seven rows: LAN mode changes only the text of row 3, and a known update replaces row 4 with a
// different id and text.
TEST(TrayMenuEntries, FollowLanModeAndTheKnownUpdate) {
    const std::vector<Row> at_start = {
        {false, "open", "Open status", true},
        {false, "visit", "Open Sorvalinth in browser", true},
        {true, "", "", true},
        {false, "lan", "LAN mode: OFF", false},
        {false, "update_check", "Check for updates (v0.2.20 current)", true},
        {true, "", "", true},
        {false, "quit", "Quit", true},
    };
    // The empty braces stand for no known update.
    EXPECT_EQ(rows(shell::tray_menu_entries(false, {})), at_start);

    // Starting from a copy and changing one field means that any other difference from the first
    // menu fails the check.
    auto lan_on = at_start;
    lan_on[3].text = "LAN mode: ON";
    EXPECT_EQ(rows(shell::tray_menu_entries(true, {})), lan_on);

    auto update = at_start;
    // The whole row is replaced, the id included, so a click on it reaches the install action
    // rather than the check.
    update[4] = {false, "update_install", "Update to v0.2.21", true};
    EXPECT_EQ(rows(shell::tray_menu_entries(false, known("0.2.21"))), update);
}

// Only the origin itself, or the origin followed by a path that starts with "/", is allowed; a
// longer host, a port, a query or fragment straight after the host, userinfo, another scheme,
// other letter case or a shorter host are all refused.
TEST(ShellUrlRules, OpenExternalAcceptsOnlyTheWebOrigin) {
    const std::string origin = "https://app.sorvalinth.example";
    struct Case {
        std::string url;
        bool allowed;
    };
    const Case cases[] = {
        {origin, true},
        {origin + "/", true},
        {origin + "/help", true},
        {origin + "/help?x=1#y", true},
        {origin + ".evil.example", false},
        {origin + ":8443", false},
        {origin + ":8443/help", false},
        {origin + "?x", false},
        {origin + "#x", false},
        {origin + "@evil.example", false},
        {"http://app.sorvalinth.example", false},
        {"HTTPS://APP.SORVALINTH.EXAMPLE", false},
        {"https://app.Sorvalinth.example/help", false},
        {"https://app.sorvalinth.exampl", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::external_url_allowed(c.url, origin), c.allowed) << c.url;
    // With an empty origin, every URL is refused.
    EXPECT_FALSE(shell::external_url_allowed("anything", ""));
}

// Allowed only over https on exactly the given host, in its given case, with a path: a bare host,
// an explicit port even 443, userinfo or a host that merely starts or appears in the path with the
// release host are refused.
TEST(ShellUrlRules, DownloadMustBeOnTheReleaseHostOverHttps) {
    const std::string host = "releases.sorvalinth.example";
    struct Case {
        std::string url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://" + host + "/helper/Sorvalinth-0.2.21.dmg", true},
        {"https://" + host + "/", true},
        {"http://" + host + "/helper/x.dmg", false},
        {"https://" + host, false},
        {"https://" + host + ":443/x.dmg", false},
        {"https://user@" + host + "/x.dmg", false},
        {"https://" + host + ".evil.example/x.dmg", false},
        {"https://" + host + "@evil.example/x.dmg", false},
        {"https://RELEASES.sorvalinth.example/x.dmg", false},
        {"https://evil.example/" + host + "/x.dmg", false},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::download_url_allowed(c.url, host), c.allowed) << c.url;
}

TEST(StatusWindowRules, FirstSizeKeepsTheDefaultWhereItFitsAndNeverGoesBelowTheMinimum) {
    using shell::Size;
    // The window frame, added around the content: 8 across and 40 down.
    const Size frame{8, 40};
    struct Case {
        Size available;
        Size expected;
    };
    // Content is the available size minus the frame, capped at the default 720x560 and floored at
    // 480x360: {640,480} minus {8,40} gives {632,440}; {500,380} gives {492,340}, whose height
    // rises to 360.
    const Case cases[] = {
        {{1600, 1000}, {720, 560}},  // room to spare
        {{728, 600}, {720, 560}},    // exactly room for the framed default
        {{800, 500}, {720, 460}},    // 1600 x 1000 at scale 2: the height shrinks to the screen
        {{640, 480}, {632, 440}},    // both shrink
        {{500, 380}, {492, 360}},    // the height at its minimum, though the frame no longer fits
        {{484, 370}, {480, 360}},    // both at the minimum
        {{320, 240}, {480, 360}},    // never below the minimum
        {{0, 0}, {480, 360}},        // a screen that reports nothing
    };
    for (const auto& c : cases) {
        const Size got = shell::first_window_size(c.available, frame);
        EXPECT_EQ(got, c.expected) << c.available.width << "x" << c.available.height << " gave " << got.width << "x"
                                   << got.height;
    }
    // With no frame and a large screen the default comes back unchanged.
    EXPECT_EQ(shell::first_window_size({1920, 1080}, {0, 0}), shell::DEFAULT_WINDOW_SIZE);
}

// The second flag alone decides the four field edits; with it clear, the first flag gives just
// Copy, and with both clear there is no menu.
TEST(StatusWindowRules, PageMenuOffersEditingOnly) {
    using shell::PageEdit;
    EXPECT_EQ(shell::page_menu_entries(false, false), std::vector<PageEdit>{}) << "no menu on the bare page";
    EXPECT_EQ(shell::page_menu_entries(true, false), std::vector<PageEdit>{PageEdit::copy});
    const std::vector<PageEdit> field = {PageEdit::cut, PageEdit::copy, PageEdit::paste, PageEdit::select_all};
    EXPECT_EQ(shell::page_menu_entries(false, true), field);
    EXPECT_EQ(shell::page_menu_entries(true, true), field);
}

// The Qt side on the offscreen platform: URLs opened go to a recording handler, never
// to a browser.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // The URLs handed to the recorder, as strings, in the order they arrived.
    std::vector<QString> opened;
public slots:
    // QDesktopServices calls this slot by the name "open" given in SetUp, so it must stay a slot
    // under that name.
    void open(const QUrl& url) { opened.push_back(url.toString()); }
};

class ShellOffscreen : public ::testing::Test {
protected:
    // Runs once for the suite, and only one QApplication is ever made; argc and argv are static
    // because QApplication keeps references to them for its whole life.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "test_shell";
        static char* argv[] = {name, nullptr};
        // No display needed; the page engine's sandbox cannot run as root in CI.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        // The page engine talks to nothing but loopback.
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", offline_switches());
        // Done before the QApplication exists, together with the shared OpenGL context attribute,
        // which Qt only honours when set before the application object is made.
        register_page_scheme();
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        // Never deleted: the application lives until the test process ends.
        app_ = new QApplication(argc, argv);
        // The page is linked in here; the application loads it from its library instead.
        set_status_view_maker(&make_status_view);
    }
    // Every http or https URL the shell opens reaches this test's recorder instead of a browser.
    void SetUp() override {
        QDesktopServices::setUrlHandler("https", &recorder_, "open");
        QDesktopServices::setUrlHandler("http", &recorder_, "open");
    }
    // The handlers are removed because the recorder is a member of this test object and is gone
    // once the test ends.
    void TearDown() override {
        QDesktopServices::unsetUrlHandler("https");
        QDesktopServices::unsetUrlHandler("http");
    }
    // Static so the static suite setup can create it and lambdas run by timers can reach it
    // without a capture.
    static QApplication* app_;
    UrlRecorder recorder_;
};
QApplication* ShellOffscreen::app_ = nullptr;

TEST_F(ShellOffscreen, BuiltMenuCarriesTheEntriesAsActions) {
    // The caller owns the returned menu; this test deletes it at the end.
    QMenu* menu = build_tray_menu(app_);
    ASSERT_NE(menu, nullptr);
    const auto actions = menu->actions();
    ASSERT_EQ(actions.size(), 7);
    // A null id marks where a separator must stand.
    const char* ids[] = {"open", "visit", nullptr, "lan", "update_check", nullptr, "quit"};
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        if (!ids[i]) {
            EXPECT_TRUE(actions[i]->isSeparator());
            continue;
        }
        EXPECT_EQ(actions[i]->objectName(), QString::fromLatin1(ids[i]));
        // Each entry is a plain action: no shortcut, not checkable, no icon.
        EXPECT_TRUE(actions[i]->shortcut().isEmpty());
        EXPECT_FALSE(actions[i]->isCheckable());
        EXPECT_TRUE(actions[i]->icon().isNull());
    }
    EXPECT_EQ(actions[3]->text(), "LAN mode: OFF");
    EXPECT_FALSE(actions[3]->isEnabled());
    EXPECT_EQ(actions[4]->text(), "Check for updates (v0.2.20 current)");

    // Choosing "visit" opens the web origin exactly as configured.
    actions[1]->trigger();
    // trigger() runs the action at once, so the recorder already holds the URL here.
    ASSERT_EQ(recorder_.opened.size(), 1u);
    EXPECT_EQ(recorder_.opened[0], QString::fromUtf8(APP_WEB_ORIGIN));
    delete menu;
}

TEST_F(ShellOffscreen, IdsWithoutAnActionDoNothing) {
    // Ids that differ from real ones by case or a trailing blank, the empty id, the disabled LAN
    // row and an update install with no known update: none of them opens a URL.
    for (const char* id : {"lan", "Open", "", "quit ", "update_install"}) handle_menu_event(app_, id);
    EXPECT_TRUE(recorder_.opened.empty());
}

TEST_F(ShellOffscreen, QuitEndsTheEventLoopWithCodeZero) {
    // Both timers fire only once exec runs: the first sends "quit", and the second exits with 7
    // after five seconds, so a quit that does nothing shows as 7 instead of a hang.
    QTimer::singleShot(0, app_, [] { handle_menu_event(ShellOffscreen::app_, "quit"); });
    QTimer::singleShot(5000, app_, [] { ShellOffscreen::app_->exit(7); });
    EXPECT_EQ(app_->exec(), 0);
}

TEST_F(ShellOffscreen, PageCommandOpensOnlyTheWebOrigin) {
    PageCommands commands(app_);
    const QString origin = QString::fromUtf8(APP_WEB_ORIGIN);

    // A reply holds "ok" and, on success, a null "value", or on failure an "error" text.
    auto ok = commands.invoke("open_external", QVariantMap{{"url", origin + "/help"}});
    EXPECT_TRUE(ok.value("ok").toBool());
    EXPECT_TRUE(ok.value("value").isNull());
    ASSERT_EQ(recorder_.opened.size(), 1u);
    EXPECT_EQ(recorder_.opened[0], origin + "/help");

    for (const QString& url : {origin + ".evil.example", origin + ":8443", QString("https://evil.example/")}) {
        auto refused = commands.invoke("open_external", QVariantMap{{"url", url}});
        EXPECT_FALSE(refused.value("ok").toBool());
        EXPECT_EQ(refused.value("error").toString(), "refused to open " + url);
    }

    auto no_url = commands.invoke("open_external", QVariantMap{});
    EXPECT_FALSE(no_url.value("ok").toBool());
    EXPECT_TRUE(no_url.value("error").toString().contains("url"));
    // A url that is not a string is refused as well.
    auto number_url = commands.invoke("open_external", QVariantMap{{"url", 42}});
    EXPECT_FALSE(number_url.value("ok").toBool());

    // An unknown command name is refused with its name in the error.
    auto other = commands.invoke("open_internal", QVariantMap{{"url", origin}});
    EXPECT_FALSE(other.value("ok").toBool());
    EXPECT_EQ(other.value("error").toString(), "command open_internal not found");

    // None of the refused calls reached the recorder.
    EXPECT_EQ(recorder_.opened.size(), 1u) << "nothing refused was opened";
}

TEST_F(ShellOffscreen, RebuildFromAnotherThreadReplacesTheMenuOnTheMainThread) {
    // With no icon stored in TRAY and no application handle, the rebuild returns without doing
    // anything.
    rebuild_tray_menu();  // nothing stored yet: nothing happens
    QCoreApplication::processEvents();

    QSystemTrayIcon icon;
    QMenu* first = build_tray_menu(app_);
    icon.setContextMenu(first);
    // The rebuild reads APP_HANDLE and the icon in TRAY; the icon is set under the mutex because
    // the rebuild reads it from another thread.
    APP_HANDLE = app_;
    {
        std::lock_guard lock(TRAY.mutex);
        TRAY.icon = &icon;
    }
    // The QPointer turns null once the old menu is deleted, which lets the loop below see the
    // deletion.
    QPointer<QMenu> old(first);
    // The thread has ended before any event has been processed here, so any change to the menu
    // must still be waiting in the main thread's queue.
    std::thread([] { rebuild_tray_menu(); }).join();
    EXPECT_EQ(icon.contextMenu(), first) << "the rebuild waits for the main thread";

    QElapsedTimer timer;
    timer.start();
    // Waits, at most five seconds, until the menu is replaced and the old one deleted; the
    // deletion can arrive after the replacement.
    while ((icon.contextMenu() == first || old) && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QMenu* now = icon.contextMenu();
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now, first);
    EXPECT_TRUE(old.isNull()) << "the old menu is deleted";
    // The new menu belongs to the main thread, not to the thread that asked for it.
    EXPECT_EQ(now->thread(), app_->thread());
    ASSERT_EQ(now->actions().size(), 7);
    EXPECT_EQ(now->actions()[4]->objectName(), "update_check");
    {
        std::lock_guard lock(TRAY.mutex);
        // Cleared so that a later rebuild in this process finds no icon and does nothing.
        TRAY.icon = nullptr;
    }
    APP_HANDLE = nullptr;
    // The icon does not delete its context menu, so the test deletes the replacement itself.
    delete now;
}

// Runs the script in the page and waits for the promise it stores in window.__answer.
QString page_answer(QWebEnginePage* page, const QString& script) {
    // The script runs inside a promise chain, so plain values and promises settle alike; the
    // result is stored as "value:" plus its JSON or "error:" plus the error, after clearing any
    // answer left by an earlier call.
    page->runJavaScript("window.__answer = undefined; Promise.resolve().then(() => " + script +
                        ").then(v => { window.__answer = 'value:' + JSON.stringify(v); },"
                        " e => { window.__answer = 'error:' + e; });");
    QString answer;
    QElapsedTimer timer;
    timer.start();
    // runJavaScript answers through an asynchronous callback, so each read pumps events until the
    // callback ran, and the read repeats while the promise is pending; after 15 seconds the empty
    // string comes back.
    while (answer.isEmpty() && timer.elapsed() < 15000) {
        bool done = false;
        page->runJavaScript("window.__answer === undefined ? '' : window.__answer", [&](const QVariant& v) {
            answer = v.toString();
            done = true;
        });
        while (!done && timer.elapsed() < 15000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return answer;
}

// The page of the status window's view, or nullptr while it has none.
QWebEnginePage* status_page(QWidget* window) {
    // qobject_cast gives null when the view is absent or not a web view.
    auto* view = qobject_cast<QWebEngineView*>(status_view(window));
    return view ? view->page() : nullptr;
}

// Waits until the page's title is the document's.
bool page_loaded(QWebEnginePage* page) {
    QElapsedTimer timer;
    timer.start();
    // Polls the title every 50 ms for up to 20 seconds.
    while (page->title() != "Sorvalinth Helper" && timer.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // Checked again so a timeout gives false.
    return page->title() == "Sorvalinth Helper";
}

TEST_F(ShellOffscreen, EmbeddedPageIsMadeAtTheFirstShowAndReachesTheAppThroughItsShellInterface) {
    QWidget* window = create_status_window(app_);
    ASSERT_EQ(find_window("main"), window);
    EXPECT_FALSE(window->isVisible()) << "created hidden";
    EXPECT_EQ(window->windowTitle(), "Sorvalinth Helper");
    EXPECT_EQ(window->minimumSize(), QSize(480, 360));
    EXPECT_EQ(window->size(), QSize(720, 560));
    EXPECT_EQ(status_page(window), nullptr) << "no page engine for a window never shown";
    // The rule callback answering true stands for a tray being present, as trayAvailable and the
    // close below bear out.
    install_window_rule(window, [] { return true; });

    show_status_window();
    QWebEnginePage* page = status_page(window);
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(window->isVisible());
    ASSERT_TRUE(page_loaded(page)) << "the embedded page loads once the window shows";
    EXPECT_EQ(page->url().toString(), "sorvalinth://localhost/index.html");
    // Answers come in page_answer's form: "value:" followed by JSON, so a string keeps its quotes.
    EXPECT_EQ(page_answer(page, "location.origin"), "value:\"sorvalinth://localhost\"");
    EXPECT_EQ(page_answer(page, "window.sorvalinthShell.trayAvailable"), "value:true");

    const QString origin = QString::fromUtf8(APP_WEB_ORIGIN);
    EXPECT_EQ(page_answer(page, "window.sorvalinthShell.invoke('open_external', {url: '" + origin + "/help'})"),
              "value:null");
    ASSERT_EQ(recorder_.opened.size(), 1u);
    EXPECT_EQ(recorder_.opened[0], origin + "/help");

    EXPECT_EQ(page_answer(page, "window.sorvalinthShell.invoke('open_external', {url: '" + origin + ":8443'})"),
              "error:refused to open " + origin + ":8443");
    // A missing url fails in the argument check, before any URL rule.
    EXPECT_TRUE(
        page_answer(page, "window.sorvalinthShell.invoke('open_external', {})").startsWith("error:invalid args"));
    EXPECT_EQ(page_answer(page, "window.sorvalinthShell.invoke('other', {url: '" + origin + "'})"),
              "error:command other not found");
    EXPECT_EQ(recorder_.opened.size(), 1u);

    // The window rule with a tray: a close request hides the window and keeps the same page.
    EXPECT_FALSE(window->close());
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(find_window("main"), window);
    show_status_window();
    EXPECT_EQ(status_page(window), page) << "shown again, the same page";
    delete window;
}

TEST_F(ShellOffscreen, WithoutATrayACloseRequestQuitsWithCodeZero) {
    QWidget* window = create_status_window(app_);
    // Answering false stands for no tray, so a close request ends the application.
    install_window_rule(window, [] { return false; });
    show_status_window();
    ASSERT_NE(status_page(window), nullptr);
    EXPECT_TRUE(page_loaded(status_page(window)));
    EXPECT_EQ(page_answer(status_page(window), "window.sorvalinthShell.trayAvailable"), "value:false");
    EXPECT_EQ(page_answer(status_page(window), "document.getElementById('close-hint').textContent"),
              "value:\"No system tray is available: closing this window quits the helper.\"");
    // The close is queued so that it happens inside exec, where quitting can end the loop.
    QTimer::singleShot(0, app_, [window] { window->close(); });
    QTimer::singleShot(5000, app_, [] { ShellOffscreen::app_->exit(7); });
    EXPECT_EQ(app_->exec(), 0);
    delete window;
}

TEST_F(ShellOffscreen, PageMenuHoldsOnlyThePageEditActions) {
    QWidget* window = create_status_window(app_);
    show_status_window();
    QWebEnginePage* page = status_page(window);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(build_page_menu(page, false, false), nullptr) << "nothing to offer on the bare page";

    QMenu* selection = build_page_menu(page, true, false);
    ASSERT_NE(selection, nullptr);
    // The menu holds the page's own action objects, compared by pointer.
    EXPECT_EQ(selection->actions(), QList<QAction*>{page->action(QWebEnginePage::Copy)});
    delete selection;

    QMenu* field = build_page_menu(page, false, true);
    ASSERT_NE(field, nullptr);
    const QList<QAction*> edits = {page->action(QWebEnginePage::Cut), page->action(QWebEnginePage::Copy),
                                   page->action(QWebEnginePage::Paste), page->action(QWebEnginePage::SelectAll)};
    EXPECT_EQ(field->actions(), edits);
    // Navigation, saving, page source and the inspector never appear among the edits.
    for (const auto never : {QWebEnginePage::Back, QWebEnginePage::Forward, QWebEnginePage::Reload,
                             QWebEnginePage::SavePage, QWebEnginePage::ViewSource, QWebEnginePage::InspectElement})
        EXPECT_FALSE(field->actions().contains(page->action(never))) << never;
    delete field;

    // The view asks the shell for its menu instead of showing the page engine's own.
    auto* view = window->findChild<QWebEngineView*>();
    ASSERT_NE(view, nullptr);
    // With CustomContextMenu the view emits customContextMenuRequested instead of showing the
    // engine's own menu.
    EXPECT_EQ(view->contextMenuPolicy(), Qt::CustomContextMenu);
    delete window;
}

TEST_F(ShellOffscreen, OpenStatusAndALeftClickBringBackAMinimizedWindow) {
    QWidget* window = create_status_window(app_);
    window->show();
    // The right button or a double click leave a minimized window as it is.
    window->showMinimized();
    // Context is the right button; neither it nor DoubleClick restores the window.
    handle_tray_click(app_, QSystemTrayIcon::Context);
    handle_tray_click(app_, QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(window->isMinimized());

    window->showMinimized();
    // Trigger, the left click, restores a minimized window.
    handle_tray_click(app_, QSystemTrayIcon::Trigger);
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(window->isVisible());

    window->showMinimized();
    handle_menu_event(app_, QStringLiteral("open"));
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(window->isVisible());

    // A hidden window shows, and one that was maximized before it was minimized stays maximized.
    window->showMaximized();
    window->showMinimized();
    handle_tray_click(app_, QSystemTrayIcon::Trigger);
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(window->isMaximized());
    // Hidden rather than minimized, the window is shown again by "open".
    window->hide();
    handle_menu_event(app_, QStringLiteral("open"));
    EXPECT_TRUE(window->isVisible());
    delete window;
}

#include "menu_test.moc"
