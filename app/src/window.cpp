/*
 * Builds the hidden status window: a web view that loads a page embedded at build time, served
 * under the shell origin by a scheme handler on the default profile. The page reaches the
 * application only through a web channel object "shell", whose single command is open_external. A
 * script injected at document creation wraps that channel as a promise-based `invoke`.
 * register_page_scheme has to run before the application exists. create_status_window records the
 * view so find_window can return it. install_window_rule turns close requests into hides.
 */
#include "window.hpp"

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QFile>
#include <QPointer>
#include <QUrl>
#include <QWebChannel>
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
#include "tray.hpp"

namespace {

// "sorvalinth://localhost" gives the scheme and the host the page is served under, so that
// the page's requests carry exactly that origin.
QUrl shell_origin() { return QUrl(QString::fromUtf8(APP_SHELL_ORIGIN)); }

// A QPointer clears itself when the view is deleted, so find_window then yields nullptr instead of
// a dangling pointer.
QPointer<QWidget>& main_window() {
    static QPointer<QWidget> window;
    return window;
}

// Serves the page that was embedded at build time; nothing is read from disk at run time.
class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

    void requestStarted(QWebEngineUrlRequestJob* job) override {
        const QUrl url = job->requestUrl();
        const QString path = url.path();
        // Only a GET on the origin's host for an empty path, "/" or "/index.html" is served;
        // "/app.js", a POST or another host all fail with UrlNotFound.
        if (url.host() != shell_origin().host() || job->requestMethod() != "GET" ||
            !(path.isEmpty() || path == QLatin1String("/") || path == QLatin1String("/index.html"))) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        QFile page(QStringLiteral(":/page/index.html"));
        if (!page.open(QIODevice::ReadOnly)) {
            job->fail(QWebEngineUrlRequestJob::RequestFailed);
            return;
        }
        // The buffer is parented to the job, so it is freed with the job; it is opened before
        // reply so the engine can read it.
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
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        return url.scheme() == shell_origin().scheme() && url.host() == shell_origin().host();
    }
};

class CloseHides : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close) {
            // Ignoring the event and returning true keeps the widget from ever seeing the close,
            // so it stays alive and only hides.
            event->ignore();
            if (auto* w = qobject_cast<QWidget*>(watched)) w->hide();
            return true;
        }
        return false;  // every other event goes on as usual
    }
};

// Makes `window.sorvalinthShell.invoke(command, args)` available to the page: a promise that
// resolves with the command's value or rejects with its error text.
QString bootstrap_script() {
    QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    channel.open(QIODevice::ReadOnly);
    // The channel library comes first, so QWebChannel is defined when the wrapper below runs.
    return QString::fromUtf8(channel.readAll()) + QStringLiteral(R"JS(
;(function () {
  if (window.sorvalinthShell) return;
  var shellObject = new Promise(function (resolve) {
    new QWebChannel(qt.webChannelTransport, function (channel) { resolve(channel.objects.shell); });
  });
  window.sorvalinthShell = Object.freeze({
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
)JS");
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

// Every answer carries "ok", so the page's promise can tell success from failure. For example,
// {url: 5} is rejected before open_external runs, and an error text returned by open_external is
// passed through.
QVariantMap PageCommands::invoke(const QString& command, const QVariant& args) {
    if (command != QLatin1String("open_external"))
        return {{"ok", false}, {"error", QStringLiteral("command %1 not found").arg(command)}};
    const QVariant url = args.toMap().value(QStringLiteral("url"));
    if (url.typeId() != QMetaType::QString)
        return {{"ok", false},
                {"error", QStringLiteral("invalid args `url` for command `open_external`: expected a string")}};
    if (auto error = open_external(app_, url.toString())) return {{"ok", false}, {"error", *error}};
    return {{"ok", true}, {"value", QVariant()}};
}

QWidget* create_status_window(QApplication* app) {
    auto* view = new QWebEngineView;
    view->setObjectName(QStringLiteral("main"));
    view->setWindowTitle(QString::fromUtf8(APP_PRODUCT_NAME));
    view->resize(720, 560);
    view->setMinimumSize(480, 360);

    QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
    // The handler is installed once per profile and parented to it; a second window reuses it.
    if (!profile->urlSchemeHandler(shell_origin().scheme().toUtf8()))
        profile->installUrlSchemeHandler(shell_origin().scheme().toUtf8(), new PageSchemeHandler(profile));

    // Page, channel and commands are parented in a chain under the view, so deleting the view
    // frees them all.
    auto* page = new StatusPage(profile, view);
    page->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
    auto* channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("shell"), new PageCommands(app, channel));
    page->setWebChannel(channel);

    QWebEngineScript script;
    script.setName(QStringLiteral("sorvalinth-shell"));
    script.setSourceCode(bootstrap_script());
    // Injected at document creation in the main world, so the page's own scripts already find
    // window.sorvalinthShell; the script's guard stops a second run from replacing it.
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    page->scripts().insert(script);

    view->setPage(page);
    QUrl url = shell_origin();
    url.setPath(QStringLiteral("/index.html"));
    view->load(url);
    // A later call replaces the recorded window.
    main_window() = view;
    return view;  // created hidden: shown only from the tray
}

QWidget* find_window(const QString& label) {
    QWidget* window = main_window();
    return window && window->objectName() == label ? window : nullptr;
}

// The filter is parented to the window and is deleted with it.
void install_window_rule(QWidget* window) { window->installEventFilter(new CloseHides(window)); }
