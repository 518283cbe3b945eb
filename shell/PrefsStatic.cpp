/*
 * Paints the caption strip from a cached background pixmap and lets it drag its window.
 * ComputeBands turns the strip's size into bands, each coloured by BandColor. RebuildBackground
 * paints them into m_bmBackground. resizeEvent drops that cache, and paintEvent rebuilds it
 * whenever the sizes differ, then draws the text over it. The text font is made once, on the first
 * paint, so font fields changed after that have no effect. The three mouse handlers share
 * m_bDragging and m_ptDragOffset to move the top-level window.
 */
#include "PrefsStatic.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>

#include <algorithm>

CPrefsStatic::CPrefsStatic(QWidget* parent) : QWidget(parent) {
    m_crTextColor = ButtonFaceColor();
    m_crGradientColor = ButtonFaceColor();
    // paintEvent covers every pixel with the pixmap, so Qt need not erase the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

QColor CPrefsStatic::ButtonFaceColor() {
    return QApplication::palette().color(QPalette::Active, QPalette::Button);
}

QColor CPrefsStatic::BandColor(const QColor& gradient, long long d, long long width) {
    // 64-bit: d * d * c overflows 32 bits on strips wider than about 2900 pixels.
    const long long ww = width * width;
    // With d equal to width a channel becomes 0 (black), and with d equal to 0 it keeps c; for
    // width 256, d 128 and c 196 it gives 196 - 3211264 / 65536 = 147.
    auto channel = [&](int c) { return static_cast<int>(c - (d * d * c) / ww); };
    return QColor(std::clamp(channel(gradient.red()), 0, 255), std::clamp(channel(gradient.green()), 0, 255),
                  std::clamp(channel(gradient.blue()), 0, 255));
}

std::vector<CPrefsStatic::Band> CPrefsStatic::ComputeBands(int width, int height, const QColor& gradient,
                                                           const QColor& buttonFace) {
    std::vector<Band> bands;
    // A strip of no width would divide by zero in the colour formula.
    if (width <= 0 || height <= 0) return bands;
    // One band per 128th of the width, but at least one pixel: a width of 300 gives 2-pixel bands.
    const int bandWidth = std::max(1, width / 128);
    if (gradient.rgb() != buttonFace.rgb()) {
        for (int k = 0;; ++k) {
            const int x = k * bandWidth;
            if (x > width) break;
            // For width 256 and bandWidth 2, band k=0 has d = 254 and is nearly black; d falls by
            // 2 per band, so the colour nears the gradient colour towards the right.
            const long long d = static_cast<long long>(width) - static_cast<long long>(k + 1) * bandWidth;
            bands.push_back({x, bandWidth, BandColor(gradient, d, width)});
        }
    } else {
        // For width 256 and bandWidth 2 this pushes bands at x = 254 (d = 2) down to x = 2 (d =
        // 254), then the black band {0, 2}.
        int x = width;
        while (x > bandWidth) {
            x -= bandWidth;
            bands.push_back({x, bandWidth, BandColor(gradient, width - x, width)});
        }
        bands.push_back({0, x, QColor(0, 0, 0)});
    }
    return bands;
}

void CPrefsStatic::UseDialogStyle() {
    m_strFontName = QStringLiteral("MS Shell Dlg");
    m_nFontHeight = 15;
    m_nFontWeight = 700;
    m_crTextColor = ButtonFaceColor();
    m_crGradientColor = QColor(0, 123, 196);
}

void CPrefsStatic::SetText(const QString& text) {
    m_strText = text;
    update();
}

void CPrefsStatic::RebuildBackground() {
    const QSize size = this->size();
    if (size.isEmpty()) {
        m_bmBackground = QPixmap();
        return;
    }
    m_bmBackground = QPixmap(size);
    // Black under the bands, so any pixel no band reaches stays black.
    m_bmBackground.fill(Qt::black);
    QPainter painter(&m_bmBackground);
    for (const Band& band : ComputeBands(size.width(), size.height(), m_crGradientColor, ButtonFaceColor())) {
        painter.fillRect(QRect(band.x, 0, band.width, size.height()), band.color);
    }
}

void CPrefsStatic::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Dropping the pixmap makes the next paint rebuild it at the new size.
    m_bmBackground = QPixmap();
}

void CPrefsStatic::paintEvent(QPaintEvent*) {
    if (m_bmBackground.size() != size()) RebuildBackground();
    QPainter painter(this);
    if (!m_bmBackground.isNull()) painter.drawPixmap(0, 0, m_bmBackground);
    if (!m_textFont) {
        if (!m_strFontName.isEmpty()) {
            QFont font(m_strFontName);
            // setPixelSize needs a positive value, so a height of 0 or less becomes 1.
            font.setPixelSize(std::max(1, m_nFontHeight));
            font.setWeight(m_nFontWeight >= 700 ? QFont::Bold : QFont::Normal);
            font.setStyleHint(QFont::SansSerif);
            m_textFont = font;
        } else if (parentWidget()) {
            m_textFont = parentWidget()->font();
        } else {
            m_textFont = font();
        }
    }
    painter.setFont(*m_textFont);
    painter.setPen(m_crTextColor);
    // Draws one line of text 5 pixels in from the left edge, centred vertically.
    painter.drawText(rect().adjusted(5, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     m_strText);
}

// The strip stands in for the title bar the windows do not have: a drag on it moves the window.
void CPrefsStatic::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_bDragging = true;
    // The offset is measured from the window's frame corner, so the window keeps its place under
    // the cursor and does not jump when the drag starts.
    m_ptDragOffset = event->globalPosition().toPoint() - window()->frameGeometry().topLeft();
    event->accept();
}

void CPrefsStatic::mouseMoveEvent(QMouseEvent* event) {
    if (!m_bDragging) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    window()->move(event->globalPosition().toPoint() - m_ptDragOffset);
    event->accept();
}

void CPrefsStatic::mouseReleaseEvent(QMouseEvent* event) {
    // A release of any button ends the drag.
    m_bDragging = false;
    QWidget::mouseReleaseEvent(event);
}
