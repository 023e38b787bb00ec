#include "shell/window.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QMenu>
#include <QPointer>
#include <QRect>
#include <QScreen>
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

// A close request hides the window while a tray icon can bring it back; without one it ends
// the application, which is then the way out.
class CloseRule : public QObject {
public:
    CloseRule(std::function<bool()> tray_present, QObject* parent)
        : QObject(parent), tray_present_(std::move(tray_present)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Close) return false;  // every other event goes on as usual
        event->ignore();
        if (tray_present_()) {
            if (auto* w = qobject_cast<QWidget*>(watched)) w->hide();
        } else {
            QCoreApplication::exit(0);
        }
        return true;
    }

private:
    std::function<bool()> tray_present_;
};

// Whether the page is told that a tray icon keeps the helper after the window closes; set by
// the window rule, read when the page is made.
std::function<bool()>& tray_present_rule() {
    static std::function<bool()> rule;
    return rule;
}

// Makes `window.sorvalinthShell.invoke(command, args)` available to the page: a promise that
// resolves with the command's value or rejects with its error text.
QString bootstrap_script(bool tray_available) {
    QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    channel.open(QIODevice::ReadOnly);
    return QString::fromUtf8(channel.readAll()) + QStringLiteral(R"JS(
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
)JS").arg(tray_available ? QStringLiteral("true") : QStringLiteral("false"));
}

// The window "main". Its page is made on the way to the first show, before the window is
// mapped, and the window's first size is fitted to the screen then.
class StatusWindow : public QWidget {
public:
    explicit StatusWindow(QApplication* app) : app_(app) {
        setObjectName(QStringLiteral("main"));
        setWindowTitle(QString::fromUtf8(APP_PRODUCT_NAME));
        resize(shell::DEFAULT_WINDOW_SIZE.width, shell::DEFAULT_WINDOW_SIZE.height);
        setMinimumSize(shell::MINIMUM_WINDOW_SIZE.width, shell::MINIMUM_WINDOW_SIZE.height);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }

    QWebEnginePage* page() const { return page_; }

    void setVisible(bool visible) override {
        if (visible && !page_) {
            fit_to_screen();
            make_page();
        }
        QWidget::setVisible(visible);
    }

private:
    // The room a window manager's frame takes before the window has been framed once: a title
    // bar and thin borders.
    static constexpr shell::Size FRAME_ALLOWANCE{8, 40};

    void fit_to_screen() {
        QScreen* screen = this->screen();
        if (!screen) return;
        const QRect free = screen->availableGeometry();
        const auto size = shell::first_window_size({free.width(), free.height()}, FRAME_ALLOWANCE);
        resize(size.width, size.height);
        const int x = free.x() + std::max(0, (free.width() - size.width - FRAME_ALLOWANCE.width) / 2);
        const int y = free.y() + std::max(0, (free.height() - size.height - FRAME_ALLOWANCE.height) / 2);
        move(x, y);
    }

    void make_page() {
        QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
        if (!profile->urlSchemeHandler(shell_origin().scheme().toUtf8()))
            profile->installUrlSchemeHandler(shell_origin().scheme().toUtf8(), new PageSchemeHandler(profile));

        auto* view = new QWebEngineView(this);
        layout()->addWidget(view);
        setFocusProxy(view);

        page_ = new StatusPage(profile, view);
        page_->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
        auto* channel = new QWebChannel(page_);
        channel->registerObject(QStringLiteral("shell"), new PageCommands(app_, channel));
        page_->setWebChannel(channel);

        const auto& rule = tray_present_rule();
        QWebEngineScript script;
        script.setName(QStringLiteral("sorvalinth-shell"));
        script.setSourceCode(bootstrap_script(!rule || rule()));
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(false);
        page_->scripts().insert(script);
        view->setPage(page_);

        // A right click offers editing the page's text, never the browser's own entries.
        view->setContextMenuPolicy(Qt::CustomContextMenu);
        QObject::connect(view, &QWidget::customContextMenuRequested, view, [view](const QPoint& at) {
            const QWebEngineContextMenuRequest* request = view->lastContextMenuRequest();
            if (!request) return;
            QMenu* menu = build_page_menu(view->page(), !request->selectedText().isEmpty(),
                                          request->isContentEditable());
            if (!menu) return;
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->popup(view->mapToGlobal(at));
        });

        QUrl url = shell_origin();
        url.setPath(QStringLiteral("/index.html"));
        view->load(url);
    }

    QApplication* app_;
    QWebEnginePage* page_ = nullptr;
};

}  // namespace

void register_page_scheme() {
    QWebEngineUrlScheme scheme(shell_origin().scheme().toUtf8());
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

PageCommands::PageCommands(QApplication* app, QObject* parent) : QObject(parent), app_(app) {}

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
    auto* window = new StatusWindow(app);
    main_window() = window;
    return window;  // created hidden: shown from the tray, or at once without one
}

QWidget* find_window(const QString& label) {
    QWidget* window = main_window();
    return window && window->objectName() == label ? window : nullptr;
}

QWebEnginePage* status_page(QWidget* window) {
    auto* status = dynamic_cast<StatusWindow*>(window);
    return status ? status->page() : nullptr;
}

void install_window_rule(QWidget* window, std::function<bool()> tray_present) {
    tray_present_rule() = tray_present;
    window->installEventFilter(new CloseRule(std::move(tray_present), window));
}

void show_status_window() {
    // Failures to show or focus are ignored; without the window nothing happens.
    if (QWidget* window = find_window(QStringLiteral("main"))) {
        // A minimized window stays iconified through show() and raise(): leave that state first.
        if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
        window->show();
        window->raise();
        window->activateWindow();
    }
}

QMenu* build_page_menu(QWebEnginePage* page, bool has_selection, bool editable) {
    const auto entries = shell::page_menu_entries(has_selection, editable);
    if (!page || entries.empty()) return nullptr;
    auto* menu = new QMenu;
    for (const shell::PageEdit entry : entries) {
        switch (entry) {
        case shell::PageEdit::cut: menu->addAction(page->action(QWebEnginePage::Cut)); break;
        case shell::PageEdit::copy: menu->addAction(page->action(QWebEnginePage::Copy)); break;
        case shell::PageEdit::paste: menu->addAction(page->action(QWebEnginePage::Paste)); break;
        case shell::PageEdit::select_all: menu->addAction(page->action(QWebEnginePage::SelectAll)); break;
        }
    }
    return menu;
}

std::optional<QString> open_external(QApplication*, const QString& url) {
    const std::string text = url.toStdString();
    if (!shell::external_url_allowed(text, APP_WEB_ORIGIN)) return QStringLiteral("refused to open %1").arg(url);
    if (!QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode)))
        return QStringLiteral("could not open %1 in the default browser").arg(url);
    return std::nullopt;
}
