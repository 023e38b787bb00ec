/*
 * Serves the status window's embedded page under the shell's own scheme and builds the web view
 * that shows it. make_status_view installs the scheme handler on the default profile, wraps the
 * page in a StatusPage that refuses outside navigation, connects a web channel carrying
 * PageCommands, injects the bootstrap script and loads index.html. The page calls back through
 * invoke, whose only command checks the URL against the shell rules before handing it to the
 * desktop. The scheme must be registered before the engine's first page, which
 * sorv_make_status_view arranges on its first call.
 */
#include "shell/page.hpp"

#include <QApplication>
#include <QBuffer>
#include <QDesktopServices>
#include <QEvent>
#include <QFile>
#include <QMenu>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineContextMenuRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include "app_info.hpp"
#include "shell/shell_rules.hpp"

namespace {

// "sorvalinth://localhost" gives the scheme and the host the page is served under, so that
// the page's requests carry exactly that origin.
QUrl shell_origin() { return QUrl(QString::fromUtf8(APP_SHELL_ORIGIN)); }

// Serves the page that was embedded at build time; nothing is read from disk at run time.
class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

    // Only GET requests for the origin's host, with an empty path, "/" or "/index.html", are
    // answered. A request for "/style.css" or a POST fails as not found, so no other path under
    // this scheme serves anything.
    void requestStarted(QWebEngineUrlRequestJob* job) override {
        const QUrl url = job->requestUrl();
        const QString path = url.path();
        if (url.host() != shell_origin().host() || job->requestMethod() != "GET" ||
            !(path.isEmpty() || path == QLatin1String("/") || path == QLatin1String("/index.html"))) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        // The page comes from Qt's resource system. A failed open answers RequestFailed rather
        // than not found.
        QFile page(QStringLiteral(":/page/index.html"));
        if (!page.open(QIODevice::ReadOnly)) {
            job->fail(QWebEngineUrlRequestJob::RequestFailed);
            return;
        }
        // The buffer is parented to the job, so it lives as long as the reply reads from it and is
        // deleted with the job.
        auto* body = new QBuffer(job);
        body->setData(page.readAll());
        body->open(QIODevice::ReadOnly);
        job->reply("text/html", body);
    }
};

// The window never navigates away from its own page: links leave through open_external.
class StatusPage : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    // A navigation is accepted only when both scheme and host match the shell origin, whatever its
    // type or whether the user started it.
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        return url.scheme() == shell_origin().scheme() && url.host() == shell_origin().host();
    }
};

// A page whose window is hidden is frozen (its script, timers and rendering stop) and woken
// before the window shows again; the page itself stops polling as it is hidden, and polls at
// once as it is shown.
class FreezeWhileHidden : public QObject {
public:
    FreezeWhileHidden(QWebEnginePage* page, QObject* parent) : QObject(parent), page_(page) {}

protected:
    // Show wakes the page at once, so it is active again before the window paints.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            page_->setLifecycleState(QWebEnginePage::LifecycleState::Active);
        } else if (event->type() == QEvent::Hide) {
            // Queued: the view hides after its window, and only a hidden page may be frozen.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    // Checked again when the queued call runs: if the window was shown in between,
                    // the page stays active.
                    if (!page_->isVisible()) page_->setLifecycleState(QWebEnginePage::LifecycleState::Frozen);
                },
                Qt::QueuedConnection);
        }
        // Returning false lets the window still handle every event, Show and Hide included.
        return false;
    }

private:
    QWebEnginePage* page_;
};

// Makes `window.sorvalinthShell.invoke(command, args)` available to the page: a promise that
// resolves with the command's value or rejects with its error text.
QString bootstrap_script(bool tray_available) {
    // The web channel's client script comes first because the bootstrap uses QWebChannel and
    // qt.webChannelTransport. %1 becomes true or false for trayAvailable. The guard on
    // window.sorvalinthShell keeps a second run from replacing the frozen object.
    QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    channel.open(QIODevice::ReadOnly);
    return QString::fromUtf8(channel.readAll()) +
           QStringLiteral(R"JS(
;(function () {
  if (window.sorvalinthShell) return;
  var shellObject = new Promise(function (resolve) {
    new QWebChannel(qt.webChannelTransport, function (channel) { resolve(channel.objects.shell); });
  });
  window.sorvalinthShell = Object.freeze({
    trayAvailable: %1,
    invoke: function (command, args) {
      return shellObject.then(function (shell) {
        return new Promise(function (resolve, reject) {
          shell.invoke(String(command), args === undefined ? {} : args, function (answer) {
            if (answer && answer.ok) resolve(answer.value === undefined ? null : answer.value);
            else reject(answer ? answer.error : "no answer from the application");
          });
        });
      });
    }
  });
})();
)JS")
               .arg(tray_available ? QStringLiteral("true") : QStringLiteral("false"));
}

}  // namespace

void register_page_scheme() {
    QWebEngineUrlScheme scheme(shell_origin().scheme().toUtf8());
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

PageCommands::PageCommands(QApplication* app, QObject* parent) : QObject(parent), app_(app) {}

// The answer has the shape the bootstrap script reads: ok true resolves the page's promise with
// value, ok false rejects it with error. Any command other than open_external is rejected by name.
QVariantMap PageCommands::invoke(const QString& command, const QVariant& args) {
    if (command != QLatin1String("open_external"))
        return {{"ok", false}, {"error", QStringLiteral("command %1 not found").arg(command)}};
    // Args that are not a map give an empty map, so url is then an invalid variant and fails the
    // string check below.
    const QVariant url = args.toMap().value(QStringLiteral("url"));
    if (url.typeId() != QMetaType::QString)
        return {{"ok", false},
                {"error", QStringLiteral("invalid args `url` for command `open_external`: expected a string")}};
    if (auto error = open_external(app_, url.toString())) return {{"ok", false}, {"error", *error}};
    return {{"ok", true}, {"value", QVariant()}};
}

QWidget* make_status_view(QWidget* window, QApplication* app, bool tray_available) {
    // The handler is installed only when the profile has none for the scheme, so a later view
    // reuses the first one.
    QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
    if (!profile->urlSchemeHandler(shell_origin().scheme().toUtf8()))
        profile->installUrlSchemeHandler(shell_origin().scheme().toUtf8(), new PageSchemeHandler(profile));

    auto* view = new QWebEngineView(window);
    // The view joins the window's layout when there is one; otherwise it is only a child widget.
    if (window->layout()) window->layout()->addWidget(view);
    window->setFocusProxy(view);

    // The page is parented to the view, the channel to the page and the commands object to the
    // channel, so all of them are deleted with the view.
    auto* page = new StatusPage(profile, view);
    page->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
    auto* channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("shell"), new PageCommands(app, channel));
    page->setWebChannel(channel);

    QWebEngineScript script;
    script.setName(QStringLiteral("sorvalinth-shell"));
    script.setSourceCode(bootstrap_script(tray_available));
    // Injected at document creation in the main world, so window.sorvalinthShell exists before the
    // page's own scripts run. Subframes do not get it.
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    page->scripts().insert(script);
    view->setPage(page);
    // The freeze filter watches the window, not the view, because Show and Hide come from the
    // window; the view owns the filter.
    window->installEventFilter(new FreezeWhileHidden(page, view));

    // A right click offers editing the page's text, never the browser's own entries.
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    // lastContextMenuRequest describes the click behind this signal. With no request, or nothing
    // to offer, no menu appears.
    QObject::connect(view, &QWidget::customContextMenuRequested, view, [view](const QPoint& at) {
        const QWebEngineContextMenuRequest* request = view->lastContextMenuRequest();
        if (!request) return;
        QMenu* menu = build_page_menu(view->page(), !request->selectedText().isEmpty(), request->isContentEditable());
        if (!menu) return;
        // Deleted once it closes, so each right click makes a fresh menu without the old ones
        // piling up.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(view->mapToGlobal(at));
    });

    // The origin with the path "/index.html", one of the paths the scheme handler answers.
    QUrl url = shell_origin();
    url.setPath(QStringLiteral("/index.html"));
    view->load(url);
    return view;
}

// Returns nullptr for a null page or an empty entry list; otherwise the caller owns the menu. The
// actions stay owned by the page, and the menu only refers to them.
QMenu* build_page_menu(QWebEnginePage* page, bool has_selection, bool editable) {
    const auto entries = shell::page_menu_entries(has_selection, editable);
    if (!page || entries.empty()) return nullptr;
    auto* menu = new QMenu;
    for (const shell::PageEdit entry : entries) {
        switch (entry) {
            case shell::PageEdit::cut:
                menu->addAction(page->action(QWebEnginePage::Cut));
                break;
            case shell::PageEdit::copy:
                menu->addAction(page->action(QWebEnginePage::Copy));
                break;
            case shell::PageEdit::paste:
                menu->addAction(page->action(QWebEnginePage::Paste));
                break;
            case shell::PageEdit::select_all:
                menu->addAction(page->action(QWebEnginePage::SelectAll));
                break;
        }
    }
    return menu;
}

std::optional<QString> open_external(QApplication*, const QString& url) {
    const std::string text = url.toStdString();
    // Refused unless the URL lies within the web origin, as external_url_allowed decides.
    if (!shell::external_url_allowed(text, APP_WEB_ORIGIN)) return QStringLiteral("refused to open %1").arg(url);
    // StrictMode parsing keeps a malformed URL from being repaired before it is opened.
    if (!QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode)))
        return QStringLiteral("could not open %1 in the default browser").arg(url);
    return std::nullopt;
}

// The function-local static runs register_page_scheme on the first call only, before the first
// view is made. Later calls just make another view.
extern "C" Q_DECL_EXPORT QWidget* sorv_make_status_view(QWidget* window, QApplication* app, bool tray_available) {
    // Loaded into a running application, before its first page: the scheme is registered here,
    // once, before the page engine starts.
    static const bool registered = (register_page_scheme(), true);
    (void)registered;
    return make_status_view(window, app, tray_available);
}
