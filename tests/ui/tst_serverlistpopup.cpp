// The program's server list popup over a small catalogue: the panel's window and shadow, the
// columns, the proxy model's flags, Random row and locks, the delegate's coloured round-trip
// times, selection, close, reload with real pings over loopback, dragging by the header,
// placement beside the main window and the left-to-right list in right-to-left mode.

#include "kivopinginfodelegate.h"
#include "kivoserverlistform.h"
#include "kivoserverlistmodel.h"
#include "serverlistfixture.h"

#include "servers/serverlistmodel.h"
#include "support/common/testsupport.h"
#include "ui/customshadoweffect.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QtTest>

using QVelto::ServerListModel;

namespace {

constexpr int kFlagColumn = 1;
// The private column serves two purposes: it shows the lock, and the delegate writes the
// round-trip time into it.
constexpr int kLockColumn = ServerListModel::PrivateColumn;

// Looks the table up by its object name. The callers use the result without a null check, so
// renaming the widget in the form breaks them.
QTableView *tableOf(KivoServerListForm &form)
{
    return form.findChild<QTableView *>(QStringLiteral("tableView"));
}

// The cell as the delegate paints it on white.
QImage paintCell(KivoPingInfoDelegate &delegate, QTableView *table, const QModelIndex &index)
{
    // The height is that of a table row, 67. The image must be filled before painting, since
    // QImage starts with undefined pixels and strongestInk() measures against white.
    QImage image(55, 67, QImage::Format_RGB32);
    image.fill(Qt::white);
    QStyleOptionViewItem option;
    // initFrom() brings in the table's font and palette, but also its rectangle and state. Both
    // are therefore set afterwards: the rectangle to the image, the state to enabled alone, so
    // that no focus or selection tints the cell.
    option.initFrom(table);
    option.rect = image.rect();
    option.state = QStyle::State_Enabled;
    QPainter painter(&image);
    delegate.paint(&painter, option, index);
    return image;
}

// The painted pixel farthest from white: the core of the text, in the pen's colour.
QColor strongestInk(const QImage &image)
{
    // Antialiased edges are blends with white and so lie nearer to it than the core of a stroke.
    // For the green (75, 205, 138) the distance is 180 + 50 + 117 = 347. A blank cell returns
    // white.
    QColor best(Qt::white);
    int bestDistance = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const int distance = (255 - c.red()) + (255 - c.green()) + (255 - c.blue());
            if (distance > bestDistance) {
                bestDistance = distance;
                best = c;
            }
        }
    return best;
}

// A double click as a mouse delivers it: press, release, double click, release.
void doubleClick(QWidget *widget, const QPoint &pos)
{
    QTest::mousePress(widget, Qt::LeftButton, Qt::NoModifier, pos);
    QTest::mouseRelease(widget, Qt::LeftButton, Qt::NoModifier, pos);
    QTest::mouseDClick(widget, Qt::LeftButton, Qt::NoModifier, pos);
    QTest::mouseRelease(widget, Qt::LeftButton, Qt::NoModifier, pos);
}

QImage argb(const QImage &image)
{
    // QImage compares unequal when the formats differ in kind, so both sides of a comparison are
    // brought to one format first.
    return image.convertToFormat(QImage::Format_ARGB32);
}

bool near(const QColor &a, const QColor &b)
{
    // The 24 levels allow for text whose thickest stroke is still slightly blended. The three time
    // colours stay distinct: the closest pair, amber and red, differ by 102 in green.
    return qAbs(a.red() - b.red()) <= 24 && qAbs(a.green() - b.green()) <= 24 && qAbs(a.blue() - b.blue()) <= 24;
}

} // namespace

class TestServerListPopup : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function, and again before each data row.
    void init();

    void panelIsAFramelessShadowedWindow();
    void columnsShowMarginFlagNameAndLock();
    void proxyModelReplacesTheDecorations();
    void lockFollowsTheLockDisplay();
    void roundTripColours_data();
    void roundTripColours();
    void delegatePaintsTheTimeOnlyForUnlockedServers_data();
    void delegatePaintsTheTimeOnlyForUnlockedServers();
    void clickSelectsDoubleClickCloses();
    void closeButtonOnlyHides();
    void reloadMeasuresEveryServerAgain();
    void headerDragsThePanel();
    void opensBesideTheMainWindow();
    void listStaysLeftToRight();

private:
    // Points to the object held by owned_ and is set together with it in init().
    ServerListFixture *fixture_ = nullptr;
    std::unique_ptr<ServerListFixture> owned_;
};

void TestServerListPopup::init()
{
    // A new fixture for each run keeps changes such as setShowLock() or a selection from reaching
    // the next test. If build() fails, Qt Test does not run the test function.
    owned_ = std::make_unique<ServerListFixture>();
    fixture_ = owned_.get();
    QVERIFY(fixture_->build());
}

void TestServerListPopup::panelIsAFramelessShadowedWindow()
{
    QWidget window;
    KivoServerListForm form(fixture_->model(), &window);
    QVERIFY(!form.isVisible());
    // Only these two bits are compared. Window types such as Qt::Dialog contain the Qt::Window bit
    // and pass as well.
    QCOMPARE(form.windowFlags() & (Qt::Window | Qt::FramelessWindowHint), Qt::Window | Qt::FramelessWindowHint);
    QVERIFY(form.testAttribute(Qt::WA_TranslucentBackground));
    QVERIFY(!form.isModal());
    QCOMPARE(form.windowModality(), Qt::NonModal);

    auto *main = form.findChild<QWidget *>(QStringLiteral("widget_main"));
    QVERIFY(main);
    // The cast gives null both for no effect and for an effect of another class.
    auto *shadow = qobject_cast<QVelto::CustomShadowEffect *>(main->graphicsEffect());
    QVERIFY(shadow);
    QCOMPARE(shadow->blurRadius(), 15.0);
    QCOMPARE(shadow->distance(), 0.0);
    QCOMPARE(shadow->color(), QColor(50, 50, 50, 255));
    QCOMPARE(form.findChild<QLabel *>(QStringLiteral("label"))->text(), QStringLiteral("Kivo Server List"));
}

void TestServerListPopup::columnsShowMarginFlagNameAndLock()
{
    KivoServerListForm form(fixture_->model());
    QTableView *table = tableOf(form);
    // The view must sit on the proxy, not on the server model itself; its rows match the source
    // one to one, as the last line checks.
    QVERIFY(qobject_cast<KivoServerListModel *>(table->model()));
    QVERIFY(qobject_cast<KivoPingInfoDelegate *>(table->itemDelegate()));
    QList<int> visible;
    for (int column = 0; column < table->model()->columnCount(); ++column)
        if (!table->isColumnHidden(column))
            visible << column;
    // The loop collects columns in ascending order, so this also relies on the name column's
    // number lying between those of the flag and the lock. Every other column has to be hidden.
    QCOMPARE(visible, QList<int>({0, kFlagColumn, ServerListModel::NameColumn, kLockColumn}));
    QCOMPARE(table->columnWidth(0), 15);
    QCOMPARE(table->columnWidth(kFlagColumn), 57);
    QCOMPARE(table->columnWidth(ServerListModel::NameColumn), 210);
    QCOMPARE(table->verticalHeader()->defaultSectionSize(), 67);
    QVERIFY(table->horizontalHeader()->isHidden());
    QVERIFY(table->verticalHeader()->isHidden());
    // The last visible section takes the remaining width, which is why no width is checked for the
    // lock column.
    QVERIFY(table->horizontalHeader()->stretchLastSection());
    QCOMPARE(table->model()->rowCount(), fixture_->model()->rowCount());
}

void TestServerListPopup::proxyModelReplacesTheDecorations()
{
    KivoServerListModel proxy(fixture_->model());
    // A cell without a decoration gives a null pixmap here. Two null images compare equal, so each
    // comparison with a resource is paired with a check that the pixmap is not null.
    const auto pixmap = [&](int row, int column) {
        return qvariant_cast<QPixmap>(proxy.index(row, column).data(Qt::DecorationRole));
    };
    const int zero = fixture_->rowOf(QStringLiteral("zero.localhost"));
    const int random = fixture_->randomRow();
    const int noFlag = fixture_->rowOf(QStringLiteral("noflag.localhost"));

    QCOMPARE(argb(pixmap(zero, kFlagColumn).toImage()), argb(QImage(QStringLiteral(":/appres/img/flags/42/DE.png"))));
    QVERIFY(!pixmap(zero, kFlagColumn).isNull());
    QCOMPARE(argb(pixmap(random, kFlagColumn).toImage()), argb(QImage(QStringLiteral(":/appres/img/random.png"))));
    QVERIFY(!pixmap(random, kFlagColumn).isNull());
    // A country the flag sets lack leaves the cell empty.
    QVERIFY(pixmap(noFlag, kFlagColumn).isNull());

    QCOMPARE(proxy.index(random, ServerListModel::NameColumn).data().toString(), QStringLiteral("Fastest Server"));
    QCOMPARE(proxy.index(zero, ServerListModel::NameColumn).data().toString(), QStringLiteral("Name of zero.localhost"));
    // Each column carries one kind of content: the name only text, the flag and lock columns no
    // text, the margin neither. The Random row follows the same rule.
    for (int row : {zero, random}) {
        QVERIFY(!proxy.index(row, ServerListModel::NameColumn).data(Qt::DecorationRole).isValid());
        QVERIFY(!proxy.index(row, 0).data().isValid());
        QVERIFY(!proxy.index(row, 0).data(Qt::DecorationRole).isValid());
        QVERIFY(!proxy.index(row, kFlagColumn).data().isValid());
        QVERIFY(!proxy.index(row, kLockColumn).data().isValid());
    }
    // Hidden columns pass through.
    QCOMPARE(proxy.index(zero, ServerListModel::RttColumn).data().toInt(), 0);
    QCOMPARE(proxy.index(zero, ServerListModel::SshUserColumn).data().toString(), QStringLiteral("tunnel"));
}

void TestServerListPopup::lockFollowsTheLockDisplay()
{
    KivoServerListModel proxy(fixture_->model());
    const int priv = fixture_->rowOf(QStringLiteral("private.localhost"));
    const int open = fixture_->rowOf(QStringLiteral("zero.localhost"));
    QVERIFY(!proxy.index(priv, kLockColumn).data(Qt::DecorationRole).isValid());

    // The switch is made on the source model while the proxy already exists, so the proxy has to
    // reflect it at the next read, in both directions.
    fixture_->model()->setShowLock(true);
    const QPixmap lock = qvariant_cast<QPixmap>(proxy.index(priv, kLockColumn).data(Qt::DecorationRole));
    QVERIFY(!lock.isNull());
    QCOMPARE(argb(lock.toImage()), argb(QImage(QStringLiteral(":/appres/img/lock_gray.png"))));
    // Even with the locks shown, a server that is not private and the Random row get none.
    QVERIFY(!proxy.index(open, kLockColumn).data(Qt::DecorationRole).isValid());
    QVERIFY(!proxy.index(fixture_->randomRow(), kLockColumn).data(Qt::DecorationRole).isValid());

    fixture_->model()->setShowLock(false);
    QVERIFY(!proxy.index(priv, kLockColumn).data(Qt::DecorationRole).isValid());
}

void TestServerListPopup::roundTripColours_data()
{
    QTest::addColumn<int>("rtt");
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<QString>("text");
    // The limits are inclusive: up to 150 is green, 151 to 300 amber, and from 301 on red. The
    // rows sit on both sides of each limit. A negative time means not measured and gives red with
    // an empty text, so nothing of that red is seen.
    const QColor green(75, 205, 138), amber(254, 185, 61), red(252, 83, 52);
    QTest::newRow("0") << 0 << green << "0\nms";
    QTest::newRow("150") << 150 << green << "150\nms";
    QTest::newRow("151") << 151 << amber << "151\nms";
    QTest::newRow("300") << 300 << amber << "300\nms";
    QTest::newRow("301") << 301 << red << "301\nms";
    QTest::newRow("not measured") << -1 << red << "";
}

void TestServerListPopup::roundTripColours()
{
    QFETCH(int, rtt);
    QFETCH(QColor, colour);
    QFETCH(QString, text);
    // Both are static, so the limits can be checked without a form or a painter.
    QCOMPARE(KivoPingInfoDelegate::rttColor(rtt), colour);
    QCOMPARE(KivoPingInfoDelegate::rttText(rtt), text);
}

void TestServerListPopup::delegatePaintsTheTimeOnlyForUnlockedServers_data()
{
    // Rows name servers by domain, not by row number, because Qt Test calls the data function
    // before init() has built the fixture for the test.
    QTest::addColumn<QString>("domain");
    QTest::addColumn<bool>("showLock");
    QTest::addColumn<QColor>("ink"); // invalid: nothing painted
    const QColor green(75, 205, 138), amber(254, 185, 61), red(252, 83, 52);
    QTest::newRow("green") << "green.localhost" << false << green;
    QTest::newRow("amber") << "amber2.localhost" << false << amber;
    QTest::newRow("red") << "red.localhost" << false << red;
    QTest::newRow("not measured") << "silent.localhost" << false << QColor();
    // Being private does not hide the time by itself; only together with the lock display, as in
    // the next row, does the lock take its place.
    QTest::newRow("private, unlocked") << "private.localhost" << false << green;
    QTest::newRow("private, locked") << "private.localhost" << true << QColor();
    QTest::newRow("random row") << "" << false << QColor();
}

void TestServerListPopup::delegatePaintsTheTimeOnlyForUnlockedServers()
{
    QFETCH(QString, domain);
    QFETCH(bool, showLock);
    QFETCH(QColor, ink);
    fixture_->model()->setShowLock(showLock);
    KivoServerListForm form(fixture_->model());
    QTableView *table = tableOf(form);
    auto *delegate = qobject_cast<KivoPingInfoDelegate *>(table->itemDelegate());
    // An empty domain stands for the Random row.
    const int row = domain.isEmpty() ? fixture_->randomRow() : fixture_->rowOf(domain);
    const QImage cell = paintCell(*delegate, table, table->model()->index(row, kLockColumn));
    if (!ink.isValid()) {
        // Only the base class painted: no text, and for a locked server its lock.
        QVERIFY(!cell.isNull());
        if (showLock) {
            QVERIFY(strongestInk(cell) != QColor(Qt::white));
            // The time of this server is painted green when unlocked, so green ink here would mean
            // that the time was drawn along with the lock.
            QVERIFY(!near(strongestInk(cell), QColor(75, 205, 138)));
        } else {
            QCOMPARE(strongestInk(cell), QColor(Qt::white));
        }
        return;
    }
    // On failure the message gives the colour that was found.
    QVERIFY2(near(strongestInk(cell), ink), qPrintable(strongestInk(cell).name()));
    // Other columns are the base class's alone.
    const QImage name = paintCell(*delegate, table, table->model()->index(row, 0));
    QCOMPARE(strongestInk(name), QColor(Qt::white));
}

void TestServerListPopup::clickSelectsDoubleClickCloses()
{
    QWidget window;
    // The popup takes the height of its main window. With rows of 67 pixels, 560 leaves room for
    // several, so that the clicked server lies in view.
    window.setGeometry(30, 30, 200, 560);
    window.show();
    KivoServerListForm form(fixture_->model(), &window);
    form.resizeAndShow();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QVERIFY(form.grab().save(VeltoTest::testHome() + QStringLiteral("/serverlistpopup.png")));
    QTableView *table = tableOf(form);

    const int green = fixture_->rowOf(QStringLiteral("green.localhost"));
    // visualRect() gives viewport coordinates, so the clicks below go to the viewport and not to
    // the table.
    const QPoint at = table->visualRect(table->model()->index(green, ServerListModel::NameColumn)).center();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    // The selection is read from the server model, which shows that the click got past the view
    // and its proxy.
    QCOMPARE(fixture_->model()->selectedServerNameIndex().row(), green);
    QVERIFY(form.isVisible());
    table->setFocus();
    QTest::keyClick(table, Qt::Key_Down);
    // Moving the current row by keyboard selects too. This needs a row below the green server in
    // the fixture.
    QCOMPARE(fixture_->model()->selectedServerNameIndex().row(), green + 1);

    const int random = fixture_->randomRow();
    // Scrolling comes before the position is computed, as a row out of view has a rectangle
    // outside the viewport and the click would miss it.
    table->scrollTo(table->model()->index(random, 0));
    const QPoint randomAt = table->visualRect(table->model()->index(random, ServerListModel::NameColumn)).center();
    doubleClick(table->viewport(), randomAt);
    QCOMPARE(fixture_->model()->selectedServerNameIndex().row(), random);
    QVERIFY(!form.isVisible());
}

void TestServerListPopup::closeButtonOnlyHides()
{
    // The form is on the heap, behind a QPointer, so that a deletion on closing would show as null
    // instead of a crash at the end of scope.
    QPointer<KivoServerListForm> form = new KivoServerListForm(fixture_->model());
    form->resizeAndShow();
    QVERIFY(form->isVisible());
    QTest::mouseClick(form->findChild<QPushButton *>(QStringLiteral("pushButton_close")), Qt::LeftButton);
    QVERIFY(!form->isVisible());
    // deleteLater() only posts an event. Delivering it now makes a form that deletes itself on
    // closing vanish before the next check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(form);
    form->resizeAndShow();
    QVERIFY(form->isVisible());
    delete form;
}

void TestServerListPopup::reloadMeasuresEveryServerAgain()
{
    VELTO_REQUIRE_ROOT();
    ServerListModel *model = fixture_->model();
    KivoServerListForm form(model);
    form.resizeAndShow();
    model->resumePing();
    // Let the measurement of the resume end first.
    const auto allMeasured = [&] {
        for (int row = 0; row < model->rowCount(); ++row)
            if (row != fixture_->randomRow() && model->indexRtt(model->index(row, 0)) < 0)
                return false;
        return true;
    };
    // A late answer from this first round could otherwise arrive after the reload and be taken for
    // a result of the second. The Random row is left out of the wait.
    QTRY_VERIFY_WITH_TIMEOUT(allMeasured(), 20000);
    // Created after the first round, so that it counts only the signal of the reload.
    QSignalSpy refreshed(model, &ServerListModel::contentRefreshed);

    QTest::mouseClick(form.findChild<QPushButton *>(QStringLiteral("pushButton_reload")), Qt::LeftButton);
    QCOMPARE(refreshed.count(), 1);
    // Checked straight after the click, without waiting, so the old times must be cleared at once
    // and not when new ones arrive. The Random row is included.
    for (int row = 0; row < model->rowCount(); ++row)
        QCOMPARE(model->indexRtt(model->index(row, 0)), -1);
    QTableView *table = tableOf(form);
    auto *delegate = qobject_cast<KivoPingInfoDelegate *>(table->itemDelegate());
    const int red = fixture_->rowOf(QStringLiteral("red.localhost"));
    // With its time cleared, the server that was painted red before must now have an empty cell.
    QCOMPARE(strongestInk(paintCell(*delegate, table, table->model()->index(red, kLockColumn))), QColor(Qt::white));

    // Loopback answers at once: every server comes back green.
    QTRY_VERIFY_WITH_TIMEOUT(allMeasured(), 20000);
    // Going from red to green proves that the painted time is a new measurement and not the one
    // the fixture started with.
    QVERIFY(near(strongestInk(paintCell(*delegate, table, table->model()->index(red, kLockColumn))),
                 QColor(75, 205, 138)));
}

void TestServerListPopup::headerDragsThePanel()
{
    KivoServerListForm form(fixture_->model());
    form.resizeAndShow();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.move(100, 20);
    // The window system may apply a move later, so the start position has to be reached before the
    // drag is measured from it.
    QTRY_COMPARE(form.pos(), QPoint(100, 20));

    auto *label = form.findChild<QLabel *>(QStringLiteral("label"));
    const QPoint grip(30, 20);
    QTest::mousePress(label, Qt::LeftButton, Qt::NoModifier, grip);
    // Built by hand so that it carries both the held left button and a global position, 40 to the
    // right and 25 down from the press. From (100, 20) the panel must reach (140, 45).
    QMouseEvent move(QEvent::MouseMove, grip + QPoint(40, 25), label->mapToGlobal(grip + QPoint(40, 25)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(label, &move);
    QTRY_COMPARE(form.pos(), QPoint(140, 45));
    QTest::mouseRelease(label, Qt::LeftButton, Qt::NoModifier, grip + QPoint(40, 25));

    // After the release a move drags nothing.
    QMouseEvent after(QEvent::MouseMove, grip, label->mapToGlobal(grip + QPoint(60, 60)), Qt::NoButton, Qt::NoButton,
                      Qt::NoModifier);
    QApplication::sendEvent(label, &after);
    // Lets a move that was wrongly started take effect before the position is compared.
    QCoreApplication::processEvents();
    QCOMPARE(form.pos(), QPoint(140, 45));

    // A press on the list does not start a drag.
    QTableView *table = tableOf(form);
    // The pointer travels 50 pixels each way with the button held; treated as a drag, this would
    // put the panel at (190, 95).
    QTest::mousePress(table->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(100, 30));
    QMouseEvent onTable(QEvent::MouseMove, QPoint(150, 80), table->viewport()->mapToGlobal(QPoint(150, 80)),
                        Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(table->viewport(), &onTable);
    QTest::mouseRelease(table->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(150, 80));
    QCoreApplication::processEvents();
    QCOMPARE(form.pos(), QPoint(140, 45));
}

void TestServerListPopup::opensBesideTheMainWindow()
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QWidget window;
    window.setGeometry(10, 20, 150, 500);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    KivoServerListForm form(fixture_->model(), &window);
    form.resizeAndShow();
    QCOMPARE(form.height(), window.height());
    // Equal limits mean that the popup's width is fixed.
    QCOMPARE(form.minimumWidth(), form.maximumWidth());
    // The popup opens on the right only when it fits there, so a narrow screen would fail the next
    // check for no fault of the placement.
    QVERIFY2(window.frameGeometry().right() + form.width() <= screen.right(), "the screen is too small for this test");
    // QRect::right() is the last pixel inside the frame, so the two windows share one column.
    // Without a frame, a window at x 10 with width 150 puts the popup at 159.
    QCOMPARE(form.pos(), QPoint(window.frameGeometry().right(), window.frameGeometry().top()));

    form.hide();
    // Leaves only a few pixels to the right of the main window, so the popup has to change sides
    // and keeps a gap of 5 there. On a screen 1920 wide the window starts at 1919 - 150 - 5 =
    // 1764.
    window.move(screen.right() - window.width() - 5, 20);
    // The placement reads the main window's frame, so the move must have arrived before the popup
    // is shown again.
    QTRY_COMPARE(window.frameGeometry().left(), screen.right() - window.width() - 5);
    form.resizeAndShow();
    QCOMPARE(form.pos(), QPoint(window.frameGeometry().left() - form.width() - 5, window.frameGeometry().top()));
}

void TestServerListPopup::listStaysLeftToRight()
{
    // Set before the form is built, which then takes the direction over, as the first check
    // confirms. The inner block destroys the form before the direction is changed back.
    QApplication::setLayoutDirection(Qt::RightToLeft);
    {
        KivoServerListForm form(fixture_->model());
        QCOMPARE(form.layoutDirection(), Qt::RightToLeft);
        QTableView *table = tableOf(form);
        QCOMPARE(table->layoutDirection(), Qt::LeftToRight);
        form.resizeAndShow();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        const int row = fixture_->rowOf(QStringLiteral("zero.localhost"));
        // Positions on screen are compared, since the column numbers would be the same in a
        // mirrored table.
        const int flagX = table->visualRect(table->model()->index(row, kFlagColumn)).x();
        const int nameX = table->visualRect(table->model()->index(row, ServerListModel::NameColumn)).x();
        const int lockX = table->visualRect(table->model()->index(row, kLockColumn)).x();
        QVERIFY(flagX < nameX);
        QVERIFY(nameX < lockX);
    }
    // The direction belongs to the whole application and would otherwise carry over into any test
    // run after this one.
    QApplication::setLayoutDirection(Qt::LeftToRight);
}

QTEST_MAIN(TestServerListPopup)
#include "tst_serverlistpopup.moc"
