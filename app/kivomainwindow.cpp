/*
 * Builds the main window's content on top of what the base class sets up: a logo above a label for
 * the chosen server. The label exists only once setupUi has run, so showServerLocation does
 * nothing before that.
 */
#include "kivomainwindow.h"

#include <QIcon>
#include <QLabel>
#include <QVBoxLayout>

KivoMainWindow::KivoMainWindow(QWidget *parent)
    : QVelto::AppWindow(parent)
{
    setObjectName(QStringLiteral("KivoMainWindow"));
}

void KivoMainWindow::setupUi(QVelto::VpnConnectionManager *manager)
{
    AppWindow::setupUi(manager);
    setWindowTitle(tr("Kivo"));
    setWindowIcon(QIcon(QStringLiteral(":/appres/img/icon_blue.ico")));
    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    auto *logo = new QLabel(central);
    logo->setPixmap(QPixmap(QStringLiteral(":/appres/img/logo.png")));
    logo->setStyleSheet(QStringLiteral("background: #1b2638;"));
    label_location_ = new QLabel(central);
    label_location_->setObjectName(QStringLiteral("label_location"));
    layout->addWidget(logo);
    layout->addWidget(label_location_);
    setCentralWidget(central);
    resize(400, 560);
}

void KivoMainWindow::showServerLocation(const QString &countryCode, const QString &serverName)
{
    if (!label_location_)
        return;
    // The label shows rich text, so both values are escaped. Code "us" loads flags/24/US.png, as
    // the flag files have upper-case names.
    label_location_->setText(QStringLiteral("<img src=\":/appres/img/flags/24/%1.png\"> %2")
                                 .arg(countryCode.toUpper().toHtmlEscaped(), serverName.toHtmlEscaped()));
}
