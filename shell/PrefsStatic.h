#pragma once
// CPrefsStatic: the gradient caption strip of the main dialog and the message window. It
// paints vertical colour bands that run from nearly black to its gradient colour, draws its
// text on them, and acts as the window's title bar: dragging it moves the window.

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QPoint>
#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

class CPrefsStatic : public QWidget {
    Q_OBJECT
public:
    // One full-height band of the strip's background.
    struct Band {
        int x;
        int width;
        QColor color;
        bool operator==(const Band& o) const { return x == o.x && width == o.width && color == o.color; }
    };

    explicit CPrefsStatic(QWidget* parent = nullptr);

    // The bands of a strip of client size width x height. When gradient differs from
    // buttonFace, bands run from the left edge and end in the gradient colour; when they are
    // equal, from the right edge leftwards, and the rest (0 to the last band) is one black
    // band, the last element. An empty strip (width or height 0 or less) has no bands.
    static std::vector<Band> ComputeBands(int width, int height, const QColor& gradient,
                                          const QColor& buttonFace);
    // The colour of one band: each channel c becomes c - (d * d * c) / (width * width).
    static QColor BandColor(const QColor& gradient, long long d, long long width);

    // The system's button-face colour (the palette's button colour).
    static QColor ButtonFaceColor();

    // The caption look the main dialog and the message window share: bold 15-pixel text in
    // the button-face colour on a blue gradient.
    void UseDialogStyle();

    void SetText(const QString& text);
    QString GetText() const { return m_strText; }

    // Set directly after creation, as the dialogs do.
    QString m_strFontName;    // empty: the parent window's font
    int m_nFontHeight = 12;   // pixels
    int m_nFontWeight = 400;  // 400 normal, 700 bold
    QColor m_crTextColor;
    QColor m_crGradientColor;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void RebuildBackground();

    QString m_strText;
    std::optional<QFont> m_textFont;  // made on first paint
    QPixmap m_bmBackground;
    bool m_bDragging = false;
    QPoint m_ptDragOffset;
};
