#include "shell/window.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QLibrary>
#include <QOpenGLContext>
#include <QPointer>
#include <QRect>
#include <QScreen>
#include <QSurfaceFormat>
#include <QVBoxLayout>
#include <QWidget>

#include "app_info.hpp"
#include "shell/shell_rules.hpp"

// Qt's global share context, which the page engine uses: exported by Qt's GUI library and
// declared here as the page engine declares it.
QT_BEGIN_NAMESPACE
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);
Q_GUI_EXPORT QOpenGLContext* qt_gl_global_share_context();
QT_END_NAMESPACE

namespace {

QPointer<QWidget>& main_window() {
    static QPointer<QWidget> window;
    return window;
}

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

// The page library's entry: the one linked in, or the library beside the executable, loaded
// once. Failure policy: a library that cannot be loaded leaves the window without a page, with
// one line on standard error.
MakeStatusView& view_maker() {
    static MakeStatusView maker = nullptr;
    return maker;
}

MakeStatusView load_view_maker() {
    if (view_maker()) return view_maker();
    static QLibrary library(QCoreApplication::applicationDirPath() + QStringLiteral("/libsorvalinth-helper-page.so"));
    auto maker = reinterpret_cast<MakeStatusView>(library.resolve("sorv_make_status_view"));
    if (!maker) {
        std::fprintf(stderr, "[helper] status page could not be loaded: %s\n",
                     library.errorString().toUtf8().constData());
        return nullptr;
    }
    view_maker() = maker;
    return maker;
}

// The page engine draws with OpenGL contexts that share with one global context. Qt makes that
// context at start when asked to; it is made here instead, before the first page, so that an
// application whose window never shows loads no graphics driver.
void share_graphics_context() {
    if (qt_gl_global_share_context()) return;
    auto* context = new QOpenGLContext(qApp);
    context->setFormat(QSurfaceFormat::defaultFormat());
    context->create();
    qt_gl_set_global_share_context(context);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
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

    QWidget* view() const { return view_; }

    void setVisible(bool visible) override {
        if (visible && !tried_) {
            tried_ = true;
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
        const MakeStatusView maker = load_view_maker();
        if (!maker) return;
        share_graphics_context();
        const auto& rule = tray_present_rule();
        view_ = maker(this, app_, !rule || rule());
    }

    QApplication* app_;
    QWidget* view_ = nullptr;
    bool tried_ = false;
};

}  // namespace

QWidget* create_status_window(QApplication* app) {
    auto* window = new StatusWindow(app);
    main_window() = window;
    return window;  // created hidden: shown from the tray, or at once without one
}

QWidget* find_window(const QString& label) {
    QWidget* window = main_window();
    return window && window->objectName() == label ? window : nullptr;
}

QWidget* status_view(QWidget* window) {
    auto* status = dynamic_cast<StatusWindow*>(window);
    return status ? status->view() : nullptr;
}

void set_status_view_maker(MakeStatusView maker) { view_maker() = maker; }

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
