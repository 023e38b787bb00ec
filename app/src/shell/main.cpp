// The desktop application: tray icon and menu, the hidden status window, and the core's
// servers and update loop around them.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QMenu>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include "app_info.hpp"
#include "config/config.hpp"
#include "proxy/server.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"
#include "updater/updater.hpp"

namespace {

struct SetupFailure {
    std::string message;
};

// Runs once on the main thread when the event loop is ready. Throws SetupFailure when the
// tray cannot be made, which stops start-up.
void setup(QApplication* app) {
    // 1. The per-user application-data directory, named by the identifier.
    // A relative location (from a relative HOME) counts as none: the configuration never lands
    // under the working directory.
    const QString data_dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (data_dir.isEmpty() || QDir::isRelativePath(data_dir)) {
        // Without it the configuration keeps its defaults: no pairing token, nothing persisted.
        std::fprintf(stderr, "[helper] could not resolve app data dir: %s\n", "no writable application-data location");
    } else {
        config::init(std::filesystem::path(data_dir.toStdString()));
    }

    // 2. and 3. The tray menu and icon; the window icon is the tray icon.
    QMenu* menu = build_tray_menu(app);
    if (!menu) throw SetupFailure{"could not build the tray menu"};
    auto* icon = new QSystemTrayIcon(QApplication::windowIcon(), app);
    icon->setContextMenu(menu);
    QObject::connect(icon, &QSystemTrayIcon::activated, app,
                     [app](QSystemTrayIcon::ActivationReason reason) { handle_tray_click(app, reason); });
    icon->show();

    // 4. The records the menu rebuild needs; set once.
    QApplication* expected = nullptr;
    APP_HANDLE.compare_exchange_strong(expected, app);
    {
        std::lock_guard lock(TRAY.mutex);
        if (!TRAY.icon) TRAY.icon = icon;
    }

    // 5. The update loop; its callback queues the rebuild to this thread.
    updater::spawn_loop([] { rebuild_tray_menu(); });

    // 6. Closing the status window hides it while a tray icon can bring it back, and quits
    // the application when there is none (the tray host may also come or go while it runs).
    if (QWidget* window = find_window(QStringLiteral("main")))
        install_window_rule(window, [] { return QSystemTrayIcon::isSystemTrayAvailable(); });

    // 7. The servers, last; nothing waits for them.
    proxy::spawn_server_task();

    // Without a tray host (a desktop session without one) the icon shows nowhere: the window
    // is shown at once instead of never, and closing it quits.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        std::fprintf(stderr, "[helper] no system tray available: the status window stays open, and closing it quits\n");
        show_status_window();
    }
}

}  // namespace

int main(int argc, char** argv) {
    int exit_code = 0;
    std::signal(SIGPIPE, SIG_IGN);  // a peer that goes away is an error value, not a signal
    try {
        // The page engine is loaded with the window's first show (window.cpp), which also sets
        // up the graphics context it shares; nothing of it is made here.
        // The helper takes no command-line options, Qt's own included.
        int qt_argc = argc > 0 ? 1 : 0;
        // Never destroyed: the core's threads may still queue work to it until the process ends.
        auto* app = new QApplication(qt_argc, argv);
        QApplication::setApplicationName(QString::fromUtf8(APP_IDENTIFIER));
        QApplication::setApplicationDisplayName(QString::fromUtf8(APP_PRODUCT_NAME));
        QApplication::setApplicationVersion(QString::fromUtf8(APP_VERSION));
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/icon.png")));
        QApplication::setQuitOnLastWindowClosed(false);

        QWidget* window = create_status_window(app);

        std::string failure;
        QTimer::singleShot(0, app, [app, &failure] {
            try {
                setup(app);
            } catch (const SetupFailure& e) {
                failure = e.message;
                app->exit(1);
            }
        });
        exit_code = app->exec();
        if (!failure.empty()) {
            std::fprintf(stderr, "error while running Sorvalinth Helper: %s\n", failure.c_str());
            exit_code = 1;
        }
        // Take down the tray icon and the page (which ends the page engine's processes);
        // the rest ends with the process.
        {
            std::lock_guard lock(TRAY.mutex);
            if (TRAY.icon) {
                QMenu* menu = TRAY.icon->contextMenu();
                TRAY.icon->hide();
                delete TRAY.icon;
                TRAY.icon = nullptr;
                delete menu;
            }
        }
        delete window;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error while running Sorvalinth Helper: %s\n", e.what());
        exit_code = 1;
    }
    // The servers and the update loop run on their own threads until the process ends;
    // leave without running static destructors under them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(exit_code);
}
