// Label commands behind the function names of a request given with "mode". Most of them put a
// default in place of a value out of range and write the command anyway.

#include <algorithm>
#include <cstring>

#include "LabelImageFacade.h"
#include "PortFacade.h"
#include "TraceManager.h"
#include "ZrkSDK.h"
#include "ZrkSDKInternal.h"

using zrk_detail::Bytes;
using zrk_detail::Format;
using zrk_detail::WriteText;

namespace {

// Brings a value into low to high: Clamp(7, 0, 5) is 5 and Clamp(-2, 0, 5) is 0.
int Clamp(int value, int low, int high) { return std::min(std::max(value, low), high); }
// Replaces rather than limits: Within(95, 3, 90, 30) gives 30 where Clamp would give 90. Values
// inside the range pass unchanged.
int Within(int value, int low, int high, int fallback) {
    return value < low || value > high ? fallback : value;
}

// The orientation line both configurations end with.
std::string OrientationLine(int orientation) { return orientation == 1 ? "SOB\r\n" : "SOT\r\n"; }

// A TrueType text as a raster command.
bool TrueTypeText(CPortFacade& f, int x, int y, const XStringA& face, int points, int rotation, bool italic,
                  bool bold, bool underline, const XStringA& text, bool compressed, TextWidthRule rule,
                  int codePage) {
    CLabelImageFacade image;
    // The text is measured with the given width rule and read in codePage; a failure names the
    // face in the trace.
    if (!image.LoadText(text, face, points, bold, italic, underline, rule, codePage)) {
        TRACE_ERR("the text cannot be drawn in %s", face.GetString());
        return false;
    }
    // Conversion and write failures share one trace.
    if (!image.TextToRaster(rotation, x, y, compressed) || !zrk_detail::WriteRaster(f, image)) {
        TRACE_ERR("Can't write port!");
        return false;
    }
    return true;
}

// A picture file through the converter; width -11 or the picture's own width keeps its size
// (the height is then not used, whatever it is).
bool PictureFile(CPortFacade& f, int x, int y, int width, int height, const XStringA& fileName, int method,
                 bool compressed) {
    std::vector<uint8_t> bytes;
    if (!zrk_detail::ReadRequestFile(zrk_detail::PicturePath(fileName), bytes)) return false;
    CLabelImageFacade image;
    if (!zrk_detail::LoadPicture(image, bytes)) return false;
    // The file bytes are wiped once the converter holds the picture.
    std::fill(bytes.begin(), bytes.end(), 0);
    // Resampling happens only when width is neither -11 nor the picture's own width. In that case
    // both width and height must pass PictureSizeAllowed, so a height of 0 refuses the request. A
    // 300-wide picture asked at 300 prints as is, whatever the height.
    if (width != -11 && width != image.GetWidth() &&
        (!zrk_detail::PictureSizeAllowed(width, height) || !image.Resample(width, height)))
        return false;
    // The converter works at the picture's current width, which after Resample is the width asked
    // for. Compressed output uses level 255.
    bool converted = compressed ? image.ImageToCompressedRaster(image.GetWidth(), method, x, y, 255)
                                : image.ImageToRaster(image.GetWidth(), method, x, y);
    return converted && zrk_detail::WriteRaster(f, image);
}

}  // namespace

namespace CZrkSDK {

bool SetConfigOfPrinter(CPortFacade& f, int speed, int density, int orientation, int cutter, int cutCount,
                        int backFeed) {
    // Speed is clamped to 0 to 5. A negative density becomes 1 and one above 20 becomes 20, so
    // speed 7 with density -3 writes SS5 and SD1.
    speed = Clamp(speed, 0, 5);
    density = density < 0 ? 1 : std::min(density, 20);
    std::string text;
    // The count is sent only when cutter and cutCount are both nonzero, e.g. "CUTy,3". Otherwise
    // CUT goes out with y or n alone, so cutter 1 with count 0 gives "CUTy".
    if (cutter != 0 && cutCount != 0)
        text = Format("SS%d\r\nSD%d\r\nSF%d\r\nCUTy,%d\r\n", speed, density, backFeed ? 1 : 0, cutCount);
    else
        text =
            Format("SS%d\r\nSD%d\r\nSF%d\r\nCUT%c\r\n", speed, density, backFeed ? 1 : 0, cutter ? 'y' : 'n');
    // Any nonzero backFeed is sent as SF1. Orientation 1 gives SOB and any other value SOT.
    return WriteText(f, text + OrientationLine(orientation));
}

bool SetConfigOfPrinterII(CPortFacade& f, int speed, int density, int orientation, int cutter, int cutCount) {
    speed = Clamp(speed, 0, 5);
    density = density < 0 ? 1 : std::min(density, 20);
    // The cut count goes out before each print, from Prints.
    f.SetCutter(cutter ? 'y' : 'n', cutCount);
    std::string text;
    // When both cutter and count are nonzero, no CUT line is sent here; Prints sends "CUTy,count"
    // later, and only for a positive count.
    if (cutter != 0 && cutCount != 0)
        text = Format("SS%d\r\nSD%d\r\n", speed, density);
    else
        text = Format("SS%d\r\nSD%d\r\nCUT%c\r\n", speed, density, cutter ? 'y' : 'n');
    return WriteText(f, text + OrientationLine(orientation));
}

bool SetPaper(CPortFacade& f, int p0, int p1, int p2, int p3, int p4, int p5, int p6) {
    // p4 1 gives C, 2 gives B, and any other value gives G.
    char media = p4 == 1 ? 'C' : p4 == 2 ? 'B' : 'G';
    // The arguments are placed out of order: SM takes p0 and p1, SL takes p3, p6, the media letter
    // and p5, and SW takes p2. None is range-checked.
    return WriteText(f, Format("SM%d,%d\r\nSL%d,%d,%c,%d\r\nSW%d\r\n", p0, p1, p3, p6, media, p5, p2));
}

bool SetPaperII(CPortFacade& f, int p0, int p1, int p2, int p3, int p4) {
    // KA takes p4 before p3.
    return WriteText(f, Format("SM%d,%d\r\nSW%d\r\nKA%d,%d\r\n", p0, p1, p2, p4, p3));
}

bool PrintDeviceFont(CPortFacade& f, int x, int y, int font, int p3, int p4, int rotation, int bold,
                     const XStringA& text) {
    // Fonts above 9 are named by a letter (100 is 'd'); compared without sign, as the printer's
    // own tools do, so a negative number takes the letter form too.
    std::string line =
        static_cast<unsigned>(font) > 9
            ? Format("T%d,%d,%c,%d,%d,0,%d,N,", x, y, static_cast<char>(font), p3, p4, rotation)
            : Format("T%d,%d,%d,%d,%d,0,%d,N,", x, y, font, p3, p4, rotation);
    line += bold ? "B,'" : "N,'";
    line += Bytes(text);
    line += "'\r\n";
    // The line, CR LF included, must fit in 1023 bytes; a longer text is refused.
    if (line.size() + 1 > 1024) return false;
    TRACE_APP(TRACE_LEVEL_NORMAL, "%s", line.c_str());
    return WriteText(f, line);
}

bool PrintVectorFont(CPortFacade& f, int x, int y, const XStringA& font, int width, int height,
                     const XStringA& p5, int bold, int reverse, int italic, int rotation,
                     const XStringA& alignment, int p11, const XStringA& text) {
    // Nothing is checked. font, p5 and alignment are inserted as given text, with p5 where
    // drawVectorFont puts its fixed 0.
    std::string line =
        Format("V%d,%d,", x, y) + Bytes(font) + Format(",%d,%d,", width, height) + Bytes(p5) + ",";
    line += bold ? "B," : "N,";
    line += reverse ? "R," : "N,";
    line += italic ? "I," : "N,";
    line += Format("%d,", rotation) + Bytes(alignment) + Format(",%d,'", p11);
    line += Bytes(text);
    line += "'\r\n";
    // The line may be at most 2047 bytes.
    if (line.size() + 1 > 2048) return false;
    TRACE_APP(TRACE_LEVEL_NORMAL, "%s", line.c_str());
    return WriteText(f, line);
}

bool PrintTrueFont(CPortFacade& f, int x, int y, const XStringA& face, int points, int rotation, int italic,
                   int bold, int underline, const XStringA& text, int compressed, int codePage) {
    return TrueTypeText(f, x, y, face, points, rotation, italic != 0, bold != 0, underline != 0, text,
                        compressed != 0, TextWidthRule::Tight, codePage);
}

bool PrintTrueFontLib(CPortFacade& f, int x, int y, const XStringA& face, int points, int rotation,
                      int italic, int bold, int underline, const XStringA& text, int compressed,
                      int codePage) {
    // This differs from PrintTrueFont only in using the Extent width rule instead of Tight.
    return TrueTypeText(f, x, y, face, points, rotation, italic != 0, bold != 0, underline != 0, text,
                        compressed != 0, TextWidthRule::Extent, codePage);
}

bool Print1DBarcode(CPortFacade& f, int p0, int p1, int p2, int p3, int p4, int p5, int p6, int p7,
                    const XStringA& data) {
    if (data.GetLength() > 1024) {
        TRACE_APP(TRACE_LEVEL_NORMAL, "THE SIZE OF DATA TO PRINT IS BIGGER THAN 1024.");
        return false;
    }
    // Only p7 is limited, clamped to 0 to 8; p0 to p6 go out as given.
    p7 = Clamp(p7, 0, 8);
    std::string line =
        Format("B1%d,%d,%d,%d,%d,%d,%d,%d,'", p0, p1, p2, p3, p4, p5, p6, p7) + Bytes(data) + "'\r\n";
    // Lines of at most 1049 bytes are accepted. With 1024 data bytes and one-digit numbers the
    // line is 19 + 1024 + 3 = 1046 bytes, which leaves three more digits for the numbers.
    if (line.size() + 1 > 1050) return false;
    return WriteText(f, line);
}

bool PrintPDF417(CPortFacade& f, int p0, int p1, int p2, int p3, int p4, int p5, int p6, int p7, int p8,
                 int p9, int p10, const XStringA& data) {
    if (data.GetLength() > 4096) {
        TRACE_APP(TRACE_LEVEL_NORMAL, "THE SIZE OF DATA TO PRINT IS BIGGER THAN 4096.");
        return false;
    }
    // Out-of-range values take defaults: p2 30, p3 5, p4 0, p5 0, p8 3, p9 10 and p10 0. p0 and p1
    // go out as given.
    p2 = Within(p2, 3, 90, 30);
    p3 = Within(p3, 1, 30, 5);
    p4 = Within(p4, 0, 8, 0);
    p5 = Within(p5, 0, 2, 0);
    p8 = Within(p8, 2, 9, 3);
    p9 = Within(p9, 4, 99, 10);
    p10 = Within(p10, 0, 3, 0);
    // p6 counts as 1 only when exactly 1, while any nonzero p7 counts as 1.
    return WriteText(f, Format("B2%d,%d,P,%d,%d,%d,%d,%d,%d,%d,%d,%d,'", p0, p1, p2, p3, p4, p5,
                               p6 == 1 ? 1 : 0, p7 ? 1 : 0, p8, p9, p10) +
                            Bytes(data) + "'\r\n");
}

bool PrintQRCode(CPortFacade& f, int x, int y, int model, int level, int p4, int p5, const XStringA& data) {
    if (data.GetLength() > 4096) {
        TRACE_APP(TRACE_LEVEL_NORMAL, "THE SIZE OF DATA TO PRINT IS BIGGER THAN 4096.");
        return false;
    }
    // Level 2, 3 and 4 give M, Q and H. Any other level, 1 and 0 included, gives L.
    char letter = level == 2 ? 'M' : level == 3 ? 'Q' : level == 4 ? 'H' : 'L';
    p5 = Within(p5, 0, 3, 0);
    // A zero or negative p4 becomes 4; larger values go out as given.
    if (p4 <= 0) p4 = 4;
    // Model 1 goes out as 1 and any other model as 2.
    return WriteText(f, Format("B2%d,%d,Q,%d,%c,%d,%d,'", x, y, model == 1 ? 1 : 2, letter, p4, p5) +
                            zrk_detail::AnsiToUtf8(data, 4095) + "'\r\n");
}

bool PrintDataMatrix(CPortFacade& f, int x, int y, int p2, int p3, int p4, const XStringA& data) {
    // A p2 outside 1 to 4 becomes 4. A nonzero p3 gives R, and p4 goes out unchecked.
    p2 = Within(p2, 1, 4, 4);
    return WriteText(f, Format("B2%d,%d,D,%d,%c,%d,'", x, y, p2, p3 ? 'R' : 'N', p4) + Bytes(data) + "'\r\n");
}

bool PrintMaxiCode(CPortFacade& f, int x, int y, int p2, const XStringA& data) {
    if (data.GetLength() > 4096) {
        TRACE_APP(TRACE_LEVEL_NORMAL, "THE SIZE OF DATA TO PRINT IS BIGGER THAN 4096.");
        return false;
    }
    // p2 goes out as given.
    return WriteText(f, Format("B2%d,%d,M,%d,'", x, y, p2) + Bytes(data) + "'\r\n");
}

bool PrintImageLib(CPortFacade& f, int x, int y, const XStringA& fileName, int method, int compressed) {
    // Passing -11 as the width keeps the picture's own size.
    return PictureFile(f, x, y, -11, -11, fileName, method, compressed != 0);
}

bool PrintImageLibWithSize(CPortFacade& f, int x, int y, int width, int height, const XStringA& fileName,
                           int method, int compressed) {
    return PictureFile(f, x, y, width, height, fileName, method, compressed != 0);
}

bool PrintBinaryFile(CPortFacade& f, const XStringA& fileName) {
    // The bytes go to the printer unchanged, so a page could send any file the user can read
    // and learn from the result whether it exists: only files of the program folder qualify.
    std::vector<uint8_t> bytes;
    if (!zrk_detail::ReadRequestFile(zrk_detail::ProgramFolderPath(fileName), bytes)) return false;
    // An empty file gives false, because Write refuses a count of zero.
    bool written = Write(static_cast<int>(bytes.size()), f, bytes.data());
    // The bytes are wiped whether or not the write succeeded.
    std::fill(bytes.begin(), bytes.end(), 0);
    return written;
}

bool PrintBlock(CPortFacade& f, int x1, int y1, int x2, int y2, int kind, int p5) {
    // Kinds 1 to 4 give E, D, S and B; any other value gives O.
    char letter = kind == 1 ? 'E' : kind == 2 ? 'D' : kind == 3 ? 'S' : kind == 4 ? 'B' : 'O';
    std::string line = Format("BD%d,%d,%d,%d,%c", x1, y1, x2, y2, letter);
    // Only S and B carry p5.
    line += (letter == 'S' || letter == 'B') ? Format(",%d\r\n", p5) : "\r\n";
    return WriteText(f, line);
}

bool PrintCircle(CPortFacade& f, int x, int y, int p2, int p3) {
    // Unlike drawCircle, out-of-range values are clamped and the circle is still drawn.
    return WriteText(f, Format("CD%d,%d,%d,%d\r\n", x, y, Clamp(p2, 1, 6), Clamp(p3, 1, 4)));
}

bool RFIDSetup(CPortFacade& f, int p0, int p1, int p2, int p3) {
    // All four values go out unchecked.
    return WriteText(f, Format(">RFS,%d,%d,%d,%d\r\n", p0, p1, p2, p3));
}

bool RFIDCalibration(CPortFacade& f) { return WriteText(f, ">RFCP\r\n"); }

bool RFIDWrite(CPortFacade& f, int kind, int p1, int p2, const XStringA& data) {
    if (kind < 1 || kind > 3) return false;
    // The check above keeps the index between 0 and 2, picking A, H or U.
    const char letter = "AHU"[kind - 1];
    std::string line = Format(">RFW,%c,%d,%d,'", letter, p1, p2) + Bytes(data) + "'\r\n";
    // The line, CR LF included, may be at most 127 bytes.
    if (line.size() > 127) return false;
    return WriteText(f, line);
}

bool RFIDPassword(CPortFacade& f, const XStringA& p0, const XStringA& p1, const XStringA& p2,
                  const XStringA& p3) {
    // The four values are joined by commas inside one quoted field.
    std::string line = ">RFZ,'" + Bytes(p0) + "," + Bytes(p1) + "," + Bytes(p2) + "," + Bytes(p3) + "'\r\n";
    // Lines over 63 bytes are refused without writing.
    bool fits = line.size() <= 63;
    bool written = fits && WriteText(f, line);
    // The line is wiped whether it was written or not.
    std::fill(line.begin(), line.end(), '\0');
    return written;
}

bool RFIDLock(CPortFacade& f) { return WriteText(f, ">RFLK\r\n"); }

}  // namespace CZrkSDK
