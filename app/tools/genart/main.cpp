// Draws the program's images (icons, buttons, backgrounds, animations), scales the flag
// set from Debian's famfamfam-flag-png package, and writes the resource collection file
// that lists them together with the data files and the translation.
//
//   genart <output folder> <flag folder> <data folder> <qm file>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>
#include <QtMath>

#include <cstdio>
#include <functional>

namespace {

// Colours shared by the drawings. Each member has its value as a default, which is what lets the
// constant below be declared without an initialiser.
struct Palette {
    QColor accent{0x1e, 0x88, 0xe5};
    QColor dark{0x1b, 0x26, 0x38};
    QColor light{0xf2, 0xf5, 0xf9};
    QColor gray{0x9a, 0xa5, 0xb1};
};
const Palette kColors;

QImage canvas(int w, int h)
{
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it has to be cleared before anything is drawn on it.
    img.fill(Qt::transparent);
    return img;
}

bool save(const QImage &img, const QString &path, const char *format)
{
    // A failure is reported and returned but does not end the run, so one run can name several
    // files that could not be written.
    if (!img.save(path, format)) {
        std::fprintf(stderr, "genart: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// A shield with a keyhole in the given colour: the application icon.
QImage shieldIcon(const QColor &color, int size)
{
    QImage img = canvas(size, size);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    QPainterPath shield;
    // The outline starts at the top centre, goes down the right side to the tip at 0.95 and comes
    // back up as its mirror image. All points are fractions of the size, so one drawing serves for
    // each icon size.
    shield.moveTo(s * 0.5, s * 0.06);
    shield.lineTo(s * 0.88, s * 0.2);
    shield.cubicTo(s * 0.88, s * 0.6, s * 0.7, s * 0.82, s * 0.5, s * 0.95);
    shield.cubicTo(s * 0.3, s * 0.82, s * 0.12, s * 0.6, s * 0.12, s * 0.2);
    shield.closeSubpath();
    p.fillPath(shield, color);
    // The outline never gets thinner than one pixel: at size 16 the value 0.5 is raised to 1, at
    // size 256 it is 8.
    p.setPen(QPen(color.darker(140), qMax(1.0, s / 32)));
    p.drawPath(shield);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    // The circle reaches down to 0.52 and the slot starts at 0.45, so the two overlap and form one
    // keyhole.
    p.drawEllipse(QPointF(s * 0.5, s * 0.42), s * 0.1, s * 0.1);
    p.drawRect(QRectF(s * 0.46, s * 0.45, s * 0.08, s * 0.24));
    return img;
}

// A Windows icon file with several sizes; Qt's ICO writer stores one image, so the file
// is assembled here from PNG-compressed entries, which every reader accepts.
bool writeIco(const QList<QImage> &images, const QString &path)
{
    QByteArray out;
    // Low byte first, as the icon format requires: 0x0102 is written as 02 01. put32 writes the
    // low half first for the same reason.
    auto put16 = [&out](quint16 v) { out.append(char(v & 0xff)).append(char(v >> 8)); };
    auto put32 = [&](quint32 v) { put16(v & 0xffff); put16(v >> 16); };
    // The images are encoded before anything is written, because the directory in front of them
    // needs their sizes.
    QList<QByteArray> pngs;
    for (const QImage &img : images) {
        QByteArray png;
        QBuffer buf(&png);
        buf.open(QIODevice::WriteOnly);
        img.save(&buf, "PNG");
        pngs << png;
    }
    // The header: a reserved zero, type 1 for icons, and the number of images.
    put16(0);
    put16(1);
    put16(quint16(images.size()));
    // The first image follows the 6-byte header and one 16-byte entry for each image: with six
    // images it starts at 6 + 96 = 102.
    quint32 offset = 6 + 16 * quint32(images.size());
    for (int i = 0; i < images.size(); ++i) {
        const int w = images[i].width();
        // Width and height have one byte each, and 0 stands for 256. The width is written for
        // both, so the images must be square.
        out.append(char(w >= 256 ? 0 : w)).append(char(w >= 256 ? 0 : w));
        out.append(char(0)).append(char(0));
        put16(1);
        put16(32);
        put32(quint32(pngs[i].size()));
        put32(offset);
        offset += quint32(pngs[i].size());
    }
    // The order must be that of the directory entries, since their offsets were added up in this
    // order.
    for (const QByteArray &png : pngs)
        out.append(png);
    QFile f(path);
    // A short write counts as a failure too.
    if (!f.open(QIODevice::WriteOnly) || f.write(out) != out.size()) {
        std::fprintf(stderr, "genart: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// An animated GIF from frames, with a 256-colour palette quantised from the first frame's
// colours (the drawings use few colours). The LZW stream resets its table before it would
// grow beyond 9-bit codes, which keeps the encoder tiny.
bool writeGif(const QList<QImage> &frames, int delayCs, const QString &path)
{
    // The list must not be empty, and the frames must all have the size of the first one, since
    // the file states a single size.
    const int w = frames.first().width();
    const int h = frames.first().height();
    QVector<QRgb> palette;
    // Maps a colour to its place in the palette. Both grow over all frames, in the order in which
    // colours first appear.
    QHash<QRgb, int> index;
    QList<QByteArray> pixels;
    for (const QImage &frame : frames) {
        const QImage f = frame.convertToFormat(QImage::Format_ARGB32);
        QByteArray px;
        px.reserve(w * h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                QRgb c = f.pixel(x, y);
                // Reduce to 6 levels per channel so any drawing fits the palette.
                const auto q = [](int v) { return (v * 5 + 127) / 255 * 51; };
                // Pixels less than half opaque become white, as the file uses no transparent
                // colour. The others are rounded to a multiple of 51: 30 gives 277 / 255 = 1, so
                // 51; 200 gives 1127 / 255 = 4, so 204.
                c = qAlpha(c) < 128 ? qRgb(255, 255, 255) : qRgb(q(qRed(c)), q(qGreen(c)), q(qBlue(c)));
                auto it = index.find(c);
                if (it == index.end()) {
                    // An index has to fit in one byte. Six levels in three channels make at most
                    // 216 colours, so the drawings stay below this limit.
                    if (palette.size() == 256)
                        return false;
                    it = index.insert(c, palette.size());
                    palette << c;
                }
                px.append(char(it.value()));
            }
        }
        pixels << px;
    }
    // The header announces 256 colours, so the table is filled up with black to exactly that
    // length.
    while (palette.size() < 256)
        palette << qRgb(0, 0, 0);

    QByteArray out("GIF89a");
    auto put16 = [&out](int v) { out.append(char(v & 0xff)).append(char((v >> 8) & 0xff)); };
    put16(w);
    put16(h);
    out.append(char(0xf7)).append(char(0)).append(char(0)); // global table of 256 colours
    for (QRgb c : palette)
        out.append(char(qRed(c))).append(char(qGreen(c))).append(char(qBlue(c)));
    // The length is passed because the bytes contain zeros, at which a plain string append would
    // stop.
    out.append("\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19); // loop for ever
    for (const QByteArray &px : pixels) {
        out.append("\x21\xf9\x04\x04", 4);
        // The delay is in hundredths of a second, so 6 shows each frame for 60 ms.
        put16(delayCs);
        out.append(char(0)).append(char(0));
        out.append(char(0x2c));
        // Each frame is placed at (0, 0) and covers the whole picture, so no frame depends on what
        // the one before it left.
        put16(0);
        put16(0);
        put16(w);
        put16(h);
        out.append(char(0));
        out.append(char(8)); // minimum code size
        // 9-bit codes: clear (256), literals, and a clear before the table would widen.
        QByteArray stream;
        quint32 bits = 0;
        int nbits = 0;
        auto put = [&](int code) {
            // Codes are packed from the lowest bit up. Clear (256) gives the byte 0x00 and leaves
            // one bit, a 1; a following 5 makes 5 * 2 + 1 = 11, so the next byte is 0x0b and two
            // bits are left over.
            bits |= quint32(code) << nbits;
            nbits += 9;
            while (nbits >= 8) {
                stream.append(char(bits & 0xff));
                bits >>= 8;
                nbits -= 8;
            }
        };
        put(256);
        int sinceClear = 0;
        for (char c : px) {
            // A decoder adds a table entry for each code after the first one since a clear,
            // starting at 258. After 254 literals the last entry is 510, so the table has not yet
            // reached the point where codes become 10 bits wide.
            if (sinceClear == 254) {
                put(256);
                sinceClear = 0;
            }
            // char may be signed; without the cast, an index above 127 would turn negative and
            // spoil the bits.
            put(uchar(c));
            ++sinceClear;
        }
        put(257);
        // The last bits are sent as a byte of their own, with zeros above them.
        if (nbits > 0)
            stream.append(char(bits & 0xff));
        // Each block carries its length in one byte, so 600 bytes are split into 255, 255 and 90.
        // The zero length after the loop ends the frame's data.
        for (int i = 0; i < stream.size(); i += 255) {
            const QByteArray block = stream.mid(i, 255);
            out.append(char(block.size())).append(block);
        }
        out.append(char(0));
    }
    out.append(char(0x3b));
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(out) == out.size();
}

// Draws an optional disc and then the glyph on top. An invalid colour, QColor(), means no disc.
// The glyph gets the size as its second argument and may leave the painter in any state, since
// nothing is drawn after it.
QImage roundButton(const QColor &fill, int size, const std::function<void(QPainter &, qreal)> &glyph)
{
    QImage img = canvas(size, size);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    if (fill.isValid()) {
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        // The half-pixel inset keeps the smoothed edge inside the image.
        p.drawEllipse(QRectF(0.5, 0.5, size - 1, size - 1));
    }
    glyph(p, size);
    return img;
}

void drawCross(QPainter &p, qreal s, const QColor &c)
{
    p.setPen(QPen(c, qMax(1.5, s / 10), Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(s * 0.3, s * 0.3), QPointF(s * 0.7, s * 0.7));
    p.drawLine(QPointF(s * 0.7, s * 0.3), QPointF(s * 0.3, s * 0.7));
}

void drawLock(QPainter &p, qreal s, const QColor &c)
{
    p.setPen(QPen(c, s / 9));
    p.setBrush(Qt::NoBrush);
    // Qt counts angles in sixteenths of a degree, anticlockwise from three o'clock, so this is the
    // upper half of the ellipse. It ends at about 0.35, where the two straight legs take over down
    // to the body at 0.45.
    p.drawArc(QRectF(s * 0.3, s * 0.12, s * 0.4, s * 0.45), 0, 180 * 16);
    p.drawLine(QPointF(s * 0.3, s * 0.35), QPointF(s * 0.3, s * 0.45));
    p.drawLine(QPointF(s * 0.7, s * 0.35), QPointF(s * 0.7, s * 0.45));
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(s * 0.2, s * 0.45, s * 0.6, s * 0.45), s * 0.06, s * 0.06);
}

void drawPin(QPainter &p, qreal s, const QColor &c)
{
    QPainterPath pin;
    pin.moveTo(s * 0.5, s * 0.92);
    // The two curves mirror each other about the middle, from the tip at the bottom to the top and
    // back.
    pin.cubicTo(s * 0.2, s * 0.55, s * 0.2, s * 0.1, s * 0.5, s * 0.1);
    pin.cubicTo(s * 0.8, s * 0.1, s * 0.8, s * 0.55, s * 0.5, s * 0.92);
    p.fillPath(pin, c);
    p.setBrush(Qt::white);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(s * 0.5, s * 0.38), s * 0.11, s * 0.11);
}

void drawGear(QPainter &p, qreal s, const QColor &c)
{
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.translate(s / 2, s / 2);
    // The turns add up: eight times 45 degrees makes a full circle. The teeth reach in to 0.25 and
    // the disc out to 0.3, so no gap shows between them. The origin stays at the centre when the
    // function returns.
    for (int i = 0; i < 8; ++i) {
        p.rotate(45);
        p.drawRect(QRectF(-s * 0.07, -s * 0.45, s * 0.14, s * 0.2));
    }
    p.drawEllipse(QPointF(0, 0), s * 0.3, s * 0.3);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(0, 0), s * 0.12, s * 0.12);
}

QImage background(const QColor &top, const QColor &bottom, int variant)
{
    // No clearing is needed here, because the opaque gradient covers each pixel.
    QImage img(400, 560, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&img);
    QLinearGradient g(0, 0, 0, img.height());
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    p.fillRect(img.rect(), g);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(255, 255, 255, 28), 2));
    // The circles are centred 60 pixels below the lower edge, so only their upper arcs can be
    // seen. The radii run from 120 to 420 for variant 0 and from 150 to 450 for variant 3, which
    // sets the pictures apart.
    for (int i = 0; i < 6; ++i)
        p.drawEllipse(QPointF(200, 620), 120 + i * 60 + variant * 10, 120 + i * 60 + variant * 10);
    return img;
}

QList<QImage> spinnerFrames(int size, int count, bool globe)
{
    QList<QImage> frames;
    for (int f = 0; f < count; ++f) {
        QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
        // The frames are opaque white, as the GIF writer has no transparency to offer.
        img.fill(Qt::white);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        if (globe) {
            p.setPen(QPen(kColors.accent, 3));
            p.setBrush(kColors.light);
            p.drawEllipse(QRectF(4, 4, size - 8, size - 8));
            const qreal phase = qreal(f) / count;
            for (int m = 0; m < 3; ++m) {
                // Three meridians, a third of a turn apart. The cosine's size repeats when the
                // phase wraps from 1 to 0, so the last frame leads into the first without a jump.
                const qreal x = std::fmod(phase + m / 3.0, 1.0);
                // The half-width makes a flat circle look turned: at size 96 frame 0 has
                // half-widths 44, 22 and 22.
                const qreal rx = (size - 8) / 2.0 * qAbs(qCos(x * M_PI));
                p.drawEllipse(QPointF(size / 2.0, size / 2.0), rx, (size - 8) / 2.0);
            }
            p.drawLine(QPointF(4, size / 2.0), QPointF(size - 4, size / 2.0));
        } else {
            p.translate(size / 2.0, size / 2.0);
            for (int i = 0; i < 12; ++i) {
                // The brightest spoke, shade 11, moves by one place with each frame, so 12 frames
                // make a full round. The brightness runs from 120 to 241 and stays within 255.
                const int shade = (i + f) % 12;
                p.setPen(QPen(QColor::fromHsv(210, 200, 120 + shade * 11), size / 12.0, Qt::SolidLine, Qt::RoundCap));
                p.drawLine(QPointF(0, -size * 0.22), QPointF(0, -size * 0.4));
                p.rotate(30);
            }
        }
        frames << img;
    }
    return frames;
}

} // namespace

int main(int argc, char **argv)
{
    // Lets the tool draw without a display. It must be set before the application object, which
    // loads the platform plugin; that object in turn is needed for drawing text.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr, "usage: genart <output folder> <flag folder> <data folder> <qm file>\n");
        // 2 stands for wrong arguments, 1 for output that could not be written.
        return 2;
    }
    const QString outDir = QString::fromLocal8Bit(argv[1]);
    const QString flagDir = QString::fromLocal8Bit(argv[2]);
    const QString dataDir = QString::fromLocal8Bit(argv[3]);
    const QString qmFile = QString::fromLocal8Bit(argv[4]);
    const QString imgDir = outDir + QStringLiteral("/img");
    QDir().mkpath(imgDir + QStringLiteral("/flags/24"));
    QDir().mkpath(imgDir + QStringLiteral("/flags/42"));

    QStringList files; // paths below img/
    bool ok = true;
    auto png = [&](const QString &name, const QImage &img) {
        // The call stands before && so that it still runs after an earlier failure. The name is
        // listed either way, and the exit code reports the failure.
        ok = save(img, imgDir + QLatin1Char('/') + name, "PNG") && ok;
        files << name;
    };

    const struct { const char *name; QColor color; } icons[] = {
        {"icon_red.ico", QColor(0xd3, 0x2f, 0x2f)},
        {"icon_green.ico", QColor(0x2e, 0x9d, 0x4f)},
        {"icon_blue.ico", kColors.accent},
    };
    for (const auto &icon : icons) {
        QList<QImage> sizes;
        for (int s : {16, 24, 32, 48, 64, 256})
            sizes << shieldIcon(icon.color, s);
        ok = writeIco(sizes, imgDir + QLatin1Char('/') + QLatin1String(icon.name)) && ok;
        files << QLatin1String(icon.name);
    }

    png(QStringLiteral("random.png"), roundButton(kColors.accent, 42, [](QPainter &p, qreal s) {
        p.setPen(QPen(Qt::white, s / 14));
        // The font size is cut to whole points: 42 * 0.4 = 16.8 gives 16.
        p.setFont(QFont(QStringLiteral("Open Sans"), int(s * 0.4), QFont::Bold));
        p.drawText(QRectF(0, 0, s, s), Qt::AlignCenter, QStringLiteral("?"));
    }));
    png(QStringLiteral("lock_gray.png"), roundButton(QColor(), 24, [](QPainter &p, qreal s) { drawLock(p, s, kColors.gray); }));
    png(QStringLiteral("lock_green.png"), roundButton(QColor(), 24, [](QPainter &p, qreal s) { drawLock(p, s, QColor(0x2e, 0x9d, 0x4f)); }));
    png(QStringLiteral("lock_red.png"), roundButton(QColor(), 24, [](QPainter &p, qreal s) { drawLock(p, s, QColor(0xd3, 0x2f, 0x2f)); }));
    png(QStringLiteral("close_gray.png"), roundButton(QColor(), 20, [](QPainter &p, qreal s) { drawCross(p, s, kColors.gray); }));
    png(QStringLiteral("close.png"), roundButton(QColor(), 20, [](QPainter &p, qreal s) { drawCross(p, s, kColors.dark); }));
    png(QStringLiteral("close_white.png"), roundButton(QColor(), 20, [](QPainter &p, qreal s) { drawCross(p, s, Qt::white); }));
    png(QStringLiteral("min.png"), roundButton(QColor(), 20, [](QPainter &p, qreal s) {
        p.setPen(QPen(kColors.dark, s / 10, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s * 0.3, s * 0.6), QPointF(s * 0.7, s * 0.6));
    }));
    png(QStringLiteral("reload_servers.png"), roundButton(QColor(), 24, [](QPainter &p, qreal s) {
        p.setPen(QPen(kColors.accent, s / 10, Qt::SolidLine, Qt::RoundCap));
        // The arc starts at 30 degrees and runs for 300, which leaves a gap of 60 degrees on the
        // right for the arrow head.
        p.drawArc(QRectF(s * 0.2, s * 0.2, s * 0.6, s * 0.6), 30 * 16, 300 * 16);
        p.drawLine(QPointF(s * 0.78, s * 0.22), QPointF(s * 0.78, s * 0.4));
        p.drawLine(QPointF(s * 0.78, s * 0.4), QPointF(s * 0.6, s * 0.4));
    }));
    png(QStringLiteral("pin.png"), roundButton(QColor(), 32, [](QPainter &p, qreal s) { drawPin(p, s, kColors.gray); }));
    png(QStringLiteral("pin_selected.png"), roundButton(QColor(), 32, [](QPainter &p, qreal s) { drawPin(p, s, kColors.accent); }));
    png(QStringLiteral("settings.png"), roundButton(QColor(), 32, [](QPainter &p, qreal s) { drawGear(p, s, kColors.gray); }));
    png(QStringLiteral("settings_selected.png"), roundButton(QColor(), 32, [](QPainter &p, qreal s) { drawGear(p, s, kColors.accent); }));
    png(QStringLiteral("checkbox_empty.png"), roundButton(QColor(), 18, [](QPainter &p, qreal s) {
        p.setPen(QPen(kColors.gray, 1.5));
        p.drawRoundedRect(QRectF(2, 2, s - 4, s - 4), 3, 3);
    }));
    png(QStringLiteral("checkbox_selected.png"), roundButton(QColor(), 18, [](QPainter &p, qreal s) {
        p.setPen(Qt::NoPen);
        p.setBrush(kColors.accent);
        // The same rectangle as in the empty box, so that the box does not jump when it is ticked.
        p.drawRoundedRect(QRectF(2, 2, s - 4, s - 4), 3, 3);
        p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s * 0.3, s * 0.5), QPointF(s * 0.45, s * 0.68));
        p.drawLine(QPointF(s * 0.45, s * 0.68), QPointF(s * 0.72, s * 0.32));
    }));
    png(QStringLiteral("arrow.png"), roundButton(QColor(), 14, [](QPainter &p, qreal s) {
        QPainterPath tri;
        tri.moveTo(s * 0.2, s * 0.35);
        tri.lineTo(s * 0.8, s * 0.35);
        tri.lineTo(s * 0.5, s * 0.7);
        tri.closeSubpath();
        p.fillPath(tri, kColors.dark);
    }));
    const QColor bgTop[] = {QColor(0x1e, 0x3c, 0x72), QColor(0x23, 0x4e, 0x52), QColor(0x3a, 0x2e, 0x5c), QColor(0x2b, 0x3a, 0x4a)};
    // File names count from 1 while the variant counts from 0: back-1.png is variant 0.
    for (int i = 0; i < 4; ++i)
        png(QStringLiteral("back-%1.png").arg(i + 1), background(bgTop[i], kColors.dark, i));

    QImage logo(400, 60, QImage::Format_ARGB32_Premultiplied);
    logo.fill(Qt::transparent);
    {
        // The inner block ends the painter before the image is saved.
        QPainter p(&logo);
        p.setRenderHint(QPainter::Antialiasing);
        p.drawImage(QPointF(8, 6), shieldIcon(kColors.accent, 48));
        // White on transparent: the text needs a dark background behind it, which the main
        // window's logo label provides.
        p.setPen(Qt::white);
        p.setFont(QFont(QStringLiteral("Open Sans"), 26, QFont::Bold));
        p.drawText(QRectF(64, 0, 330, 60), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("Kivo"));
    }
    png(QStringLiteral("logo.png"), logo);
    QImage footer(400, 48, QImage::Format_ARGB32_Premultiplied);
    footer.fill(kColors.dark);
    png(QStringLiteral("footer.png"), footer);

    // 24 frames of 60 ms make a loop of 1.44 s; the 12 frames of 80 ms below make one of 0.96 s.
    ok = writeGif(spinnerFrames(96, 24, true), 6, imgDir + QStringLiteral("/earth-animation.gif")) && ok;
    files << QStringLiteral("earth-animation.gif");
    ok = writeGif(spinnerFrames(48, 12, false), 8, imgDir + QStringLiteral("/loading-animation.gif")) && ok;
    files << QStringLiteral("loading-animation.gif");

    // Flags: the two-letter country images of the flag package, scaled up with a frame.
    const QStringList flags = QDir(flagDir).entryList({QStringLiteral("??.png")}, QDir::Files, QDir::Name);
    for (const QString &flag : flags) {
        const QImage src(flagDir + QLatin1Char('/') + flag);
        // A flag that cannot be read is left out of the collection and does not count as a
        // failure.
        if (src.isNull())
            continue;
        // Resource paths are case-sensitive, and the main window asks for upper-case codes.
        const QString code = QFileInfo(flag).baseName().toUpper();
        for (int size : {24, 42}) {
            // Only the width is fixed; the height follows from the flag's own proportions.
            const QImage scaled = src.scaledToWidth(size, Qt::SmoothTransformation);
            png(QStringLiteral("flags/%1/%2.png").arg(size).arg(code), scaled);
        }
    }

    // The collection file: images, the two data files, the translation.
    QFile qrc(outDir + QStringLiteral("/appres.qrc"));
    if (!qrc.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "genart: cannot write the collection file\n");
        return 1;
    }
    QTextStream ts(&qrc);
    ts << "<!DOCTYPE RCC><RCC version=\"1.0\">\n<qresource prefix=\"/appres\">\n";
    for (const QString &f : files) {
        // Icons are compressed whatever the gain, as the threshold is 0. The other images get no
        // attribute and follow the resource compiler's defaults.
        const bool compress = f.endsWith(QLatin1String(".ico"));
        // The alias gives the path inside the program, so the output folder does not show up in
        // it.
        ts << "  <file alias=\"img/" << f << "\"" << (compress ? " compression-algorithm=\"zlib\" threshold=\"0\"" : "")
           << ">" << imgDir << "/" << f << "</file>\n";
    }
    ts << "  <file alias=\"data/default_server_list.json\" compression-algorithm=\"none\">" << dataDir
       << "/default_server_list.json</file>\n";
    ts << "  <file alias=\"data/vms.xml\" compression-algorithm=\"zlib\" threshold=\"0\">" << dataDir
       << "/vms.xml</file>\n";
    ts << "  <file alias=\"trans/veltopro_ar.qm\">" << qmFile << "</file>\n";
    ts << "</qresource>\n</RCC>\n";
    // The collection is written even when an image failed, so the exit code is what tells the
    // caller.
    return ok ? 0 : 1;
}
