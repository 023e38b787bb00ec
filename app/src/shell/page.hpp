#pragma once
#include <optional>

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

class QApplication;
class QMenu;
class QWebEnginePage;
class QWidget;

// The status window's page and everything of the page engine. It is a library of its own,
// "sorvalinth-helper-page", that the window loads when it is first shown: an application whose
// window is never opened never loads the page engine, which sets up its graphics as it loads.

// Registers the shell's page scheme ("sorvalinth", host syntax, secure) with the page
// engine. Must run before the engine's first page.
void register_page_scheme();

// Makes the status page's view inside `window` (added to its layout) and starts loading the
// embedded page. The page learns whether a tray icon keeps the helper after its window closes.
QWidget* make_status_view(QWidget* window, QApplication* app, bool tray_available);

// The library's entry, which the window resolves by this name: registers the scheme the first
// time, then makes the view.
extern "C" QWidget* sorv_make_status_view(QWidget* window, QApplication* app, bool tray_available);
using MakeStatusView = QWidget* (*)(QWidget* window, QApplication* app, bool tray_available);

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
