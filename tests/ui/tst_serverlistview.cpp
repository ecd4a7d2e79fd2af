// The core library's server chooser: the view over the server list model (visible columns,
// selection by mouse and keyboard without submission, no images in the core bundle), the
// dialog around it (title, double click, placement beside its parent window) and the
// placement rule it shares with the program's popup.

#include "serverlistfixture.h"
#include "serverstestutil.h"

#include "servers/serverlistmodel.h"
#include "support/common/testsupport.h"
#include "ui/besidewindow.h"
#include "ui/serverlistdialog.h"
#include "ui/serverlistview.h"

#include <QApplication>
#include <QHeaderView>
#include <QPixmap>
#include <QScreen>
#include <QtTest>

using namespace QVelto;

class TestServerListView : public QObject
{
    Q_OBJECT

private slots:
    void viewShowsNameLockAndRoundTrip();
    void movingTheCurrentRowSelectsWithoutSubmitting();
    void coreBundleHasNoImages();
    void dialogDoubleClickSelectsAndCloses();
    void dialogOpensBesideItsParent();
    void dialogWithoutParentIsCentred();
    void placementBesideAWindow_data();
    void placementBesideAWindow();
};

void TestServerListView::viewShowsNameLockAndRoundTrip()
{
    ServerListFixture fixture;
    QVERIFY(fixture.build());
    ServerListView view;
    QCOMPARE(view.serverListModel(), nullptr);
    view.setServerListModel(fixture.model());
    QCOMPARE(view.serverListModel(), fixture.model());
    QCOMPARE(view.model(), fixture.model());

    QList<int> visible;
    for (int column = 0; column < fixture.model()->columnCount(); ++column)
        if (!view.isColumnHidden(column))
            visible << column;
    QCOMPARE(visible, QList<int>({ServerListModel::NameColumn, ServerListModel::PrivateColumn, ServerListModel::RttColumn}));
    QCOMPARE(view.columnWidth(ServerListModel::NameColumn), 200);
    QVERIFY(view.horizontalHeader()->isHidden());
    QVERIFY(view.verticalHeader()->isHidden());
    QVERIFY(!view.showGrid());
    QCOMPARE(view.selectionBehavior(), QAbstractItemView::SelectRows);

    const int red = fixture.rowOf(QStringLiteral("red.localhost"));
    QCOMPARE(view.model()->index(red, ServerListModel::NameColumn).data().toString(),
             QStringLiteral("Name of red.localhost"));
    QCOMPARE(view.model()->index(red, ServerListModel::RttColumn).data().toInt(), 301);
    QVERIFY(!view.model()->index(red, ServerListModel::PrivateColumn).data().isValid());
    QCOMPARE(view.model()->index(fixture.rowOf(QStringLiteral("silent.localhost")), ServerListModel::RttColumn).data().toInt(), -1);
}

void TestServerListView::movingTheCurrentRowSelectsWithoutSubmitting()
{
    ServerListFixture fixture;
    QVERIFY(fixture.build());
    const QString storedSelection = ServersTest::selectedDomain();
    ServerListView view;
    view.setServerListModel(fixture.model());
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    const int amber = fixture.rowOf(QStringLiteral("amber.localhost"));
    const QRect cell = view.visualRect(view.model()->index(amber, ServerListModel::NameColumn));
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QCOMPARE(fixture.model()->selectedServerNameIndex().row(), amber);

    QTest::keyClick(&view, Qt::Key_Down);
    QCOMPARE(fixture.model()->selectedServerNameIndex().row(), amber + 1);
    QTest::keyClick(&view, Qt::Key_Up);
    QTest::keyClick(&view, Qt::Key_Up);
    QCOMPARE(fixture.model()->selectedServerNameIndex().row(), amber - 1);

    // Exactly one row is selected, and the file still holds the old selection.
    int selected = 0;
    for (int row = 0; row < fixture.model()->rowCount(); ++row)
        selected += fixture.model()->index(row, ServerListModel::SelectedColumn).data().toInt();
    QCOMPARE(selected, 1);
    QCOMPARE(ServersTest::selectedDomain(), storedSelection);
}

void TestServerListView::coreBundleHasNoImages()
{
    ServerListFixture fixture;
    QVERIFY(fixture.build());
    fixture.model()->setShowLock(true);
    ServerListView view;
    view.setServerListModel(fixture.model());
    const QAbstractItemModel *model = view.model();
    for (const int row : {fixture.rowOf(QStringLiteral("zero.localhost")), fixture.randomRow()})
        QVERIFY(qvariant_cast<QPixmap>(model->index(row, ServerListModel::NameColumn).data(Qt::DecorationRole)).isNull());
    const QModelIndex lock = model->index(fixture.rowOf(QStringLiteral("private.localhost")), ServerListModel::PrivateColumn);
    QVERIFY(qvariant_cast<QPixmap>(lock.data(Qt::DecorationRole)).isNull());
    QVERIFY(!lock.data(Qt::DisplayRole).isValid());
}

void TestServerListView::dialogDoubleClickSelectsAndCloses()
{
    ServerListFixture fixture;
    QVERIFY(fixture.build());
    QCoreApplication::setApplicationName(QStringLiteral("Kivo"));
    QWidget window;
    window.setGeometry(40, 40, 300, 400);
    window.show();
    ServerListDialog dialog(fixture.model(), &window);
    QCOMPARE(dialog.objectName(), QStringLiteral("QVelto__ServerListDialog"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Kivo Server list"));
    QVERIFY(!dialog.windowFlags().testFlag(Qt::WindowContextHelpButtonHint));
    QVERIFY(!dialog.isVisible());

    dialog.resizeAndShow();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *view = dialog.findChild<ServerListView *>(QStringLiteral("serverListView"));
    QVERIFY(view);
    QCOMPARE(view->verticalHeader()->defaultSectionSize(), 40);
    QCOMPARE(view->selectionMode(), QAbstractItemView::SingleSelection);
    QCOMPARE(view->editTriggers(), QAbstractItemView::NoEditTriggers);
    QVERIFY(dialog.grab().save(VeltoTest::testHome() + QStringLiteral("/serverlistdialog.png")));

    const int red = fixture.rowOf(QStringLiteral("red.localhost"));
    const QPoint at = view->visualRect(view->model()->index(red, ServerListModel::NameColumn)).center();
    // As a mouse delivers it: press, release, double click, release.
    QTest::mousePress(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QCOMPARE(fixture.model()->selectedServerNameIndex().row(), red);
    QVERIFY(!dialog.isVisible());

    // Closing only hid it.
    dialog.resizeAndShow();
    QVERIFY(dialog.isVisible());
}

void TestServerListView::dialogOpensBesideItsParent()
{
    ServerListFixture fixture;
    QVERIFY(fixture.build());
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QWidget window;
    window.setGeometry(20, 30, 200, 350);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    ServerListDialog dialog(fixture.model(), &window);
    dialog.resizeAndShow();

    QCOMPARE(dialog.height(), window.height());
    QCOMPARE(dialog.minimumWidth(), dialog.maximumWidth());
    const QRect frame = window.frameGeometry();
    QVERIFY2(frame.right() + dialog.width() <= screen.right(), "the screen is too small for this test");
    QCOMPARE(dialog.pos(), QPoint(frame.right(), frame.top()));

    // Near the right screen edge the dialog goes to the left with a 5 px gap.
    dialog.hide();
    window.move(screen.right() - window.width() - 10, 30);
    QTRY_COMPARE(window.frameGeometry().topLeft(), QPoint(screen.right() - window.width() - 10, 30));
    dialog.resizeAndShow();
    QCOMPARE(dialog.pos(), QPoint(window.frameGeometry().left() - dialog.width() - 5, window.frameGeometry().top()));
}

void TestServerListView::dialogWithoutParentIsCentred()
{
    ServerListFixture fixture;
    QVERIFY(fixture.build());
    ServerListDialog dialog(fixture.model());
    dialog.resizeAndShow();
    QVERIFY(dialog.isVisible());
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QCOMPARE(dialog.pos(), screen.center() - QRect(QPoint(0, 0), dialog.size()).center());
}

void TestServerListView::placementBesideAWindow_data()
{
    QTest::addColumn<QRect>("frame");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QPoint>("expected");
    const QSize popup(367, 572);
    // Screen 1920 x 1080 at the origin.
    QTest::newRow("room on the right") << QRect(100, 50, 400, 600) << popup << QPoint(499, 50);
    QTest::newRow("right edge exactly") << QRect(1920 - 367 - 400 + 1, 0, 400, 600) << popup << QPoint(1920 - 367, 0);
    QTest::newRow("one pixel too far: left") << QRect(1920 - 367 - 400 + 2, 0, 400, 600) << popup
                                             << QPoint(1920 - 367 - 400 + 2 - 367 - 5, 0);
    QTest::newRow("near the right edge") << QRect(1400, 100, 400, 600) << popup << QPoint(1400 - 367 - 5, 100);
    QTest::newRow("neither side: centred") << QRect(200, 100, 1500, 600) << popup << QPoint(959 - 183, 539 - 285);
    QTest::newRow("too low: centred") << QRect(100, 600, 400, 600) << popup << QPoint(959 - 183, 539 - 285);
    QTest::newRow("larger than the screen") << QRect(0, 0, 100, 100) << QSize(2000, 1200) << QPoint(-40, -60);
}

void TestServerListView::placementBesideAWindow()
{
    QFETCH(QRect, frame);
    QFETCH(QSize, size);
    QFETCH(QPoint, expected);
    QCOMPARE(positionBesideWindow(QRect(0, 0, 1920, 1080), frame, size), expected);
}

QTEST_MAIN(TestServerListView)
#include "tst_serverlistview.moc"
