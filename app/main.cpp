/*
 * Starts the program. The text shaping variable and the scaling attribute are set before the
 * application object exists, because Qt needs them by then. The window is destroyed before the
 * application object.
 */
#include "kivomainwindow.h"

#include <shell/veltoapplication.h>

#include <platform/quitsignals.h>

#include <veltobuildconfig.h>

int main(int argc, char **argv)
{
    qputenv("QT_HARFBUZZ", "old");
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);

    QVelto::VeltoApplication app(argc, argv, QStringLiteral("Kivo Service"),
                                 QStringLiteral(VELTO_ORGANIZATION_DOMAIN), QStringLiteral("Kivo"),
                                 QStringLiteral("2.5.1"), QStringLiteral(VELTO_APPLICATION_ID));
    VeltoPlatform::installQuitSignalHandlers();
    KivoMainWindow window;
    const int result = app.execVelto(&window);
    return result;
}
