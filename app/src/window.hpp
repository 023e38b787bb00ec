#pragma once
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

class QApplication;
class QWidget;

// Registers the shell's page scheme ("sorvalinth", host syntax, secure) with the page
// engine. Must run before the QApplication is created.
void register_page_scheme();

// Creates the window "main" (hidden) with the embedded status page loading in it.
QWidget* create_status_window(QApplication* app);

// The window with the given label, or nullptr.
QWidget* find_window(const QString& label);

// The window rule: a close request hides the window instead of closing it.
void install_window_rule(QWidget* window);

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
