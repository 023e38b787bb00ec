#pragma once
#include <functional>
#include <optional>

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

class QApplication;
class QMenu;
class QWebEnginePage;
class QWidget;

// Registers the shell's page scheme ("sorvalinth", host syntax, secure) with the page
// engine. Must run before the QApplication is created.
void register_page_scheme();

// Creates the window "main", hidden. Its page, and with it the page engine, is made when the
// window is first shown: a helper whose window is never opened runs no page engine at all.
QWidget* create_status_window(QApplication* app);

// The window with the given label, or nullptr.
QWidget* find_window(const QString& label);

// The status page of the window, or nullptr while the window has never been shown.
QWebEnginePage* status_page(QWidget* window);

// The window rule: a close request hides the window while `tray_present` says a tray icon is
// there to bring it back, and otherwise ends the application with code 0, so that closing
// never strands the user with a helper that can neither be seen nor quit.
void install_window_rule(QWidget* window, std::function<bool()> tray_present);

// Shows the window "main" (first making its page and fitting it to the screen), brings it out
// of a minimized state, raises and focuses it. Failures are ignored. Main thread.
void show_status_window();

// The page's right-click menu for a click on a selection and/or in an editable field: the
// page's own edit actions, nothing else; nullptr when there is nothing to offer.
QMenu* build_page_menu(QWebEnginePage* page, bool has_selection, bool editable);

// The page command "open_external": nothing on success, else the error text for the page.
std::optional<QString> open_external(QApplication* app, const QString& url);

// The page's way into the application: one command, "open_external". Exposed to the page
// over the web channel as the object "shell".
class PageCommands : public QObject {
    Q_OBJECT
public:
    explicit PageCommands(QApplication* app, QObject* parent = nullptr);

    // Answers {"ok": true, "value": null} or {"ok": false, "error": text}.
    Q_INVOKABLE QVariantMap invoke(const QString& command, const QVariant& args);

private:
    QApplication* app_;
};
