/*
 * Declares a main window that adds its own content and a location label to the base window.
 */
#pragma once

#include <ui/appwindow.h>

class QLabel;

// The program's main window.
class KivoMainWindow : public QVelto::AppWindow
{
    Q_OBJECT

public:
    explicit KivoMainWindow(QWidget *parent = nullptr);

    void setupUi(QVelto::VpnConnectionManager *manager) override;
    void showServerLocation(const QString &countryCode, const QString &serverName) override;

private:
    // Null until setupUi creates it.
    QLabel *label_location_ = nullptr;
};
