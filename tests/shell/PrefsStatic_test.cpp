// The caption strip's colour bands.

#include <QImage>
#include <QMouseEvent>
#include <QWidget>

#include "PrefsStatic.h"
#include "ShellTestSupport.h"

using namespace shelltest;

namespace {

// Checks the caption strip three ways. A table of widths drives CPrefsStatic::ComputeBands, and
// its bands are probed for position, width and colour. A painted 256-pixel strip is sampled at
// both ends. Mouse events sent to a strip must move its parent window. Each test first calls App()
// so a QApplication exists before any widget is built.
const QColor kBlue(0, 123, 196);
const QColor kFace(240, 240, 240);

// Each case gives the expected band count and probes a few bands by index. The button-face cases
// are the ones where the gradient colour equals the face colour.
TEST(PrefsStaticBands, LayoutAndColoursFollowTheStripWidth) {
    App();
    struct Probe {
        int index;  // -1: the last band
        int x;
        int width;
        QColor color;
    };
    struct Case {
        const char* name;
        int width;
        QColor gradient;
        QColor face;
        size_t count;
        std::vector<Probe> probes;
    } cases[] = {
        // Band width 256 / 128 = 2; bands at 0, 2, ..., 256 (x may reach the width).
        {"gradient, 256",
         256,
         kBlue,
         kFace,
         129,
         {{0, 0, 2, QColor(0, 2, 4)},           // d = 254: c - 254*254*c/65536
          {64, 128, 2, QColor(0, 94, 149)},     // d = 126
          {-1, 256, 2, QColor(0, 123, 196)}}},  // d = -2: the gradient colour
        // Narrower than 128 pixels: bands of 1.
        {"gradient, 100",
         100,
         kBlue,
         kFace,
         101,
         {{0, 0, 1, QColor(0, 3, 4)}, {-1, 100, 1, QColor(0, 123, 196)}}},
        // Wide strips need 64-bit products: 4961 * 4961 * 196 exceeds 32 bits.
        {"gradient, 5000",
         5000,
         kBlue,
         kFace,
         129,
         {{0, 0, 39, QColor(0, 2, 4)}, {-1, 4992, 39, QColor(0, 123, 196)}}},
        // Gradient colour equal to the button face: from the right edge to black at x = 1.
        {"button face, 10",
         10,
         kFace,
         kFace,
         10,
         {{0, 9, 1, QColor(238, 238, 238)},  // d = 1
          {8, 1, 1, QColor(46, 46, 46)},     // d = 9
          {-1, 0, 1, QColor(0, 0, 0)}}},     // the rest, black
        {"button face, 300",
         300,
         kFace,
         kFace,
         150,
         {{0, 298, 2, QColor(240, 240, 240)}, {-1, 0, 2, QColor(0, 0, 0)}}},
        {"empty", 0, kBlue, kFace, 0, {}},
        {"negative", -5, kBlue, kFace, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bands = CPrefsStatic::ComputeBands(c.width, 20, c.gradient, c.face);
        ASSERT_EQ(bands.size(), c.count);
        for (const Probe& p : c.probes) {
            // An index of -1 is resolved against the actual count, so the last band is probed
            // without writing its index into each case. The ASSERT_EQ on the size above keeps
            // every probed index in range.
            const auto& band = bands[p.index < 0 ? bands.size() - 1 : size_t(p.index)];
            EXPECT_EQ(band.x, p.x) << "band " << p.index;
            EXPECT_EQ(band.width, p.width) << "band " << p.index;
            // Comparing rgb() values compares only the colour channels (alpha is always opaque in
            // rgb()), not how each QColor was constructed. The band's name() is printed on
            // failure.
            EXPECT_EQ(band.color.rgb(), p.color.rgb())
                << "band " << p.index << ": " << band.color.name().toStdString();
        }
    }
    // A height of zero yields no bands even with a positive width.
    EXPECT_TRUE(CPrefsStatic::ComputeBands(100, 0, kBlue, kFace).empty());
}

TEST(PrefsStaticBands, ThePaintedStripRunsFromDarkToTheGradientColour) {
    App();
    QWidget parent;
    CPrefsStatic strip(&parent);
    strip.m_crGradientColor = kBlue;
    strip.resize(256, 20);
    // grab() renders the widget into a pixmap, so the strip's own painting is sampled on the
    // offscreen platform.
    const QImage image = strip.grab().toImage();
    const QColor left = image.pixelColor(0, 10);
    const QColor right = image.pixelColor(255, 10);
    // The thresholds leave room around the table's numbers: the first band of a 256-pixel strip
    // has blue 4, and kBlue itself has blue 196 and green 123.
    EXPECT_LT(left.blue(), 10);
    EXPECT_GT(right.blue(), 185);
    EXPECT_GT(right.green(), 110);
}

TEST(PrefsStaticDrag, DraggingTheStripMovesItsWindow) {
    App();
    QWidget window;
    window.setGeometry(100, 100, 300, 200);
    CPrefsStatic strip(&window);
    strip.setGeometry(0, 0, 300, 20);
    window.show();
    const QPoint start = window.pos();
    // The press at local (10,10) fixes the grab point. The move's global position is that point
    // plus (30,20), and exactly this difference is expected in the window's position.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(10, 10), strip.mapToGlobal(QPointF(10, 10)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&strip, &press);
    QMouseEvent move(QEvent::MouseMove, QPointF(40, 30), strip.mapToGlobal(QPointF(10, 10)) + QPointF(30, 20),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&strip, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(40, 30), strip.mapToGlobal(QPointF(40, 30)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&strip, &release);
    EXPECT_EQ(window.pos() - start, QPoint(30, 20));
}

}  // namespace
