#pragma once
// CZrkSDK: the label command builder. Each operation takes a label printer's CPortFacade and
// writes one command of the printer's text language (ASCII lines ending in CR LF, numbers in
// decimal), or reads the printer's answers.
//
// The old-interface operations (a request with "mode") put defaults in place of most values
// out of range; the new-interface ones refuse them and write nothing. Pictures and TrueType
// text become raster commands through the label image converter.

#include <cstddef>
#include <cstdint>

#include "XString.h"

class CPortFacade;

// Status codes of a label printer.
enum : unsigned {
    LABEL_STATUS_OK = 0,
    LABEL_STATUS_PAPER_EMPTY = 1,
    LABEL_STATUS_COVER_OPEN = 2,
    LABEL_STATUS_CUTTER_JAMMED = 3,
    LABEL_STATUS_HEAD_OVERHEAT = 4,
    LABEL_STATUS_GAP_ERROR = 5,
    LABEL_STATUS_RIBBON_END = 6,
    LABEL_STATUS_PORT_OPEN_ERROR = 71,
    LABEL_STATUS_UNKNOWN_MODEL = 72,
    LABEL_STATUS_OTHER = 99,
    LABEL_STATUS_NONE_PENDING = 100,
};

namespace CZrkSDK {

// Files named by a request are read up to this size.
inline constexpr int64_t kMaxFileBytes = 16 * 1024 * 1024;
// Widths and heights a request may ask a picture for: what a raster command's 16-bit fields
// can carry (bytes per row and rows), and the most pixels a picture may have.
inline constexpr int kMaxPictureWidth = 65535 * 8;
inline constexpr int kMaxPictureHeight = 65535;
inline constexpr int64_t kMaxPicturePixels = 64 * 1024 * 1024;

// The status code of one status byte (taken as a whole: two bits set give 99).
unsigned DecodeStatusByte(uint8_t byte);

// --- Port I/O, connect, status and model checks ---
bool Write(int count, CPortFacade& facade, const void* bytes);
bool Read(CPortFacade& facade, uint8_t* buffer, int size, int& count);
unsigned ConnectPrinter(int portType, CPortFacade& facade, const XStringA& portName);
unsigned CheckStatus(CPortFacade& facade);
bool CheckModel(CPortFacade& facade);
// The printer's answer to the model query with the line end it sent (empty when it sent
// nothing). Always true.
bool GetModelName(CPortFacade& facade, XStringA& modelName);
bool Prints(CPortFacade& facade, int first, int second);
bool ClearBuffer(CPortFacade& facade);
unsigned ReadStatus(CPortFacade& facade);

// Writes length bytes of text (zero bytes included). With addLineEnd, a text that does not end
// in CR LF gets one (a text ending in a lone CR only the LF). Empty text: false.
bool PrintDirect(CPortFacade& facade, const void* text, size_t length, bool addLineEnd);
bool PrintDirect(CPortFacade& facade, const XStringA& text, bool addLineEnd);

// --- Old interface ---
bool SetConfigOfPrinter(CPortFacade& f, int speed, int density, int orientation, int cutter, int cutCount,
                        int backFeed);
bool SetConfigOfPrinterII(CPortFacade& f, int speed, int density, int orientation, int cutter, int cutCount);
bool SetPaper(CPortFacade& f, int p0, int p1, int p2, int p3, int p4, int p5, int p6);
bool SetPaperII(CPortFacade& f, int p0, int p1, int p2, int p3, int p4);
bool PrintDeviceFont(CPortFacade& f, int x, int y, int font, int p3, int p4, int rotation, int bold,
                     const XStringA& text);
bool PrintVectorFont(CPortFacade& f, int x, int y, const XStringA& font, int width, int height,
                     const XStringA& p5, int bold, int reverse, int italic, int rotation,
                     const XStringA& alignment, int p11, const XStringA& text);
// face and text are in codePage (the test labels' Korean text is code page 949 whatever the
// locale).
bool PrintTrueFont(CPortFacade& f, int x, int y, const XStringA& face, int points, int rotation, int italic,
                   int bold, int underline, const XStringA& text, int compressed,
                   int codePage = CODE_PAGE_ANSI);
bool PrintTrueFontLib(CPortFacade& f, int x, int y, const XStringA& face, int points, int rotation,
                      int italic, int bold, int underline, const XStringA& text, int compressed,
                      int codePage = CODE_PAGE_ANSI);
bool Print1DBarcode(CPortFacade& f, int p0, int p1, int p2, int p3, int p4, int p5, int p6, int p7,
                    const XStringA& data);
bool PrintPDF417(CPortFacade& f, int p0, int p1, int p2, int p3, int p4, int p5, int p6, int p7, int p8,
                 int p9, int p10, const XStringA& data);
bool PrintQRCode(CPortFacade& f, int x, int y, int model, int level, int p4, int p5, const XStringA& data);
bool PrintDataMatrix(CPortFacade& f, int x, int y, int p2, int p3, int p4, const XStringA& data);
bool PrintMaxiCode(CPortFacade& f, int x, int y, int p2, const XStringA& data);
bool PrintImageLib(CPortFacade& f, int x, int y, const XStringA& fileName, int method, int compressed);
bool PrintImageLibWithSize(CPortFacade& f, int x, int y, int width, int height, const XStringA& fileName,
                           int method, int compressed);
bool PrintBinaryFile(CPortFacade& f, const XStringA& fileName);
bool PrintBlock(CPortFacade& f, int x1, int y1, int x2, int y2, int kind, int p5);
bool PrintCircle(CPortFacade& f, int x, int y, int p2, int p3);
bool RFIDSetup(CPortFacade& f, int p0, int p1, int p2, int p3);
bool RFIDCalibration(CPortFacade& f);
bool RFIDWrite(CPortFacade& f, int kind, int p1, int p2, const XStringA& data);
bool RFIDPassword(CPortFacade& f, const XStringA& p0, const XStringA& p1, const XStringA& p2,
                  const XStringA& p3);
bool RFIDLock(CPortFacade& f);

// --- New interface ---
bool drawDeviceFont(CPortFacade& f, const XStringA& text, int x, int y, const XStringA& font, int p4, int p5,
                    int p6, bool reverse, bool bold, int alignment);
bool drawVectorFont(CPortFacade& f, const XStringA& text, int x, int y, const XStringA& font, int width,
                    int height, bool bold, bool reverse, bool italic, int rotation, int alignment, bool p11);
bool drawTrueTypeFont(CPortFacade& f, const XStringA& text, int x, int y, const XStringA& face, int points,
                      int rotation, bool italic, bool bold, bool underline, bool compressed);
bool draw1DBarcode(CPortFacade& f, const XStringA& data, int p1, int p2, int p3, int p4, int p5, int p6,
                   int p7, int p8);
bool drawMaxiCode(CPortFacade& f, const XStringA& data, int x, int y, int p3);
bool drawPDF417(CPortFacade& f, const XStringA& data, int p1, int p2, int p3, int p4, int p5, int p6, bool p7,
                int p8, int p9, int p10, int p11);
bool drawQRCode(CPortFacade& f, const XStringA& data, int x, int y, int model, const XStringA& level, int p5,
                int p6);
bool drawDataMatrix(CPortFacade& f, const XStringA& data, int x, int y, int p3, bool p4, int p5);
bool drawAztec(CPortFacade& f, const XStringA& data, int x, int y, int p3, bool p4, int p5, bool p6, int p7,
               int p8, int p9);
bool drawCode49(CPortFacade& f, const XStringA& data, int p1, int p2, int p3, int p4, int p5, int p6, int p7,
                int p8);
bool drawCODABLOCK(CPortFacade& f, const XStringA& data, int p1, int p2, int p3, int p4, int p5, bool p6,
                   int p7, const XStringA& mode, int p9);
bool drawMicroPDF(CPortFacade& f, const XStringA& data, int p1, int p2, int p3, int p4, int p5, int p6);
bool drawIMB(CPortFacade& f, const XStringA& data, int x, int y, int p3, bool p4);
bool drawMSIBarcode(CPortFacade& f, const XStringA& data, int p1, int p2, int p3, int p4, int p5, int p6,
                    bool p7, int p8, int p9);
bool drawPlesseyBarcode(CPortFacade& f, const XStringA& data, int p1, int p2, int p3, int p4, int p5, bool p6,
                        int p7, int p8);
bool drawTLC39Barcode(CPortFacade& f, const XStringA& data, int p1, int p2, int p3, int p4, int p5, int p6,
                      int p7, int p8);
bool drawRSSBarcode(CPortFacade& f, const XStringA& data, int p1, int p2, int p3, int p4, int p5, int p6,
                    int p7, int p8);
bool drawCircle(CPortFacade& f, int x, int y, int p2, int p3);
bool drawBlock(CPortFacade& f, int x1, int y1, int x2, int y2, const XStringA& kind, int p5);
// base64 is the image file's bytes in base64 (no data-URL head).
bool drawBitmap(CPortFacade& f, const XStringA& base64, int x, int y, int width, int dithering);
bool drawBitmapFile(CPortFacade& f, const XStringA& fileName, int x, int y, int width, int dithering);
bool setPrintingType(CPortFacade& f, const XStringA& type);
bool setMargin(CPortFacade& f, int horizontal, int vertical);
bool setBackFeedOption(CPortFacade& f, int p0, int p1);
bool setLength(CPortFacade& f, int length, int p1, const XStringA& media, int p3);
bool setWidth(CPortFacade& f, int width);
bool setSpeed(CPortFacade& f, int speed);
bool setDensity(CPortFacade& f, int density);
bool setOrientation(CPortFacade& f, const XStringA& orientation);
bool setOffset(CPortFacade& f, int offset);
bool setTearoffPosition(CPortFacade& f, int position);
bool setAutoCutter(CPortFacade& f, bool enabled, int quantity);
bool setCharacterset(CPortFacade& f, int first, int second);

}  // namespace CZrkSDK
