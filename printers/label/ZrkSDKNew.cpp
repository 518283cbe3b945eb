// Label commands behind the function names of a request given without "mode". A value out of
// its range makes the operation return false before anything is written.

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "Base64.h"
#include "LabelImageFacade.h"
#include "PortFacade.h"
#include "TextUtils.h"
#include "TraceManager.h"
#include "ZrkSDK.h"
#include "ZrkSDKInternal.h"

using zrk_detail::Bytes;
using zrk_detail::Format;
using zrk_detail::WriteText;

namespace {

// Both bounds are inclusive: In(4, 1, 4) is true and In(0, 1, 4) is false.
bool In(int value, int low, int high) { return value >= low && value <= high; }

bool OneOf(const XStringA& text, std::initializer_list<const char*> allowed) {
    // Each listed string must match the whole text, so "UU" does not pass for "U".
    for (const char* a : allowed)
        if (text == a) return true;
    return false;
}

// Byte-wise text order, as strcmp on unsigned bytes.
bool Between(const XStringA& text, const char* low, const char* high) {
    // Both bounds are inclusive in text order, so longer texts can pass. For "0" to "9", both "10"
    // and "5x" lie between the bounds, while "9a" sorts above "9" and is refused.
    return text.Compare(low) >= 0 && text.Compare(high) <= 0;
}

bool DataFits(const XStringA& data, int limit) {
    // The limit counts the bytes of the text as given, before any conversion. A text of exactly
    // limit bytes still fits.
    if (data.GetLength() <= limit) return true;
    TRACE_APP(TRACE_LEVEL_NORMAL, "THE SIZE OF DATA TO PRINT IS BIGGER THAN %d.", limit);
    return false;
}

// Puts the data between single quotes and ends the line: ABC becomes 'ABC'\r\n.
std::string Quoted(const XStringA& data) { return "'" + Bytes(data) + "'\r\n"; }

int Flag(bool value) { return value ? 1 : 0; }

// Resamples to width, the height in proportion, and converts into one compressed raster
// command at a level found from the picture.
bool PictureToRaster(CPortFacade& f, CLabelImageFacade& image, int x, int y, int width, int method) {
    // Example: a 400×300 picture asked at width 200 gives factor 0.5 and height 150. That height
    // serves only the size check; the converter gets just the width.
    const double factor = static_cast<double>(width) / image.GetWidth();
    const double height = std::trunc(image.GetHeight() * factor);
    // A tiny source width can make the height huge, so it is capped at 1e12 before the cast to
    // int64. The cast stays in range and the size check then refuses it.
    if (!zrk_detail::PictureSizeAllowed(
            width, height > 1e12 ? static_cast<int64_t>(1e12) : static_cast<int64_t>(height)))
        return false;
    // The converter is given level -1. The raster is written only when conversion succeeded.
    return image.ImageToCompressedRaster(width, method, x, y, -1) && zrk_detail::WriteRaster(f, image);
}

}  // namespace

namespace CZrkSDK {

bool drawDeviceFont(CPortFacade& f, const XStringA& text, int x, int y, const XStringA& font, int p4, int p5,
                    int p6, bool reverse, bool bold, int alignment) {
    // Every range check comes before the line is built, so an out-of-range value writes nothing.
    if (!In(p4, 1, 4) || !In(p5, 1, 4) || !In(p6, 0, 3) || !In(alignment, 0, 2)) return false;
    // The font is taken as one text, compared in Between's order against two ranges, "0" to "9"
    // and "a" to "j". A font like "10" therefore passes.
    if (!Between(font, "0", "9") && !Between(font, "a", "j")) return false;
    // A fixed 0 sits between p5 and p6 in the command.
    std::string line = Format("T%d,%d,", x, y) + Bytes(font) + Format(",%d,%d,0,%d,", p4, p5, p6);
    line += reverse ? "R," : "N,";
    line += bold ? "B," : "N,";
    // alignment 0, 1 and 2 go out as F, L and R.
    line += alignment == 0 ? "F,'" : alignment == 1 ? "L,'" : "R,'";
    line += Bytes(text) + "'\r\n";
    // The whole line, CR LF included, must fit in 1023 bytes. A longer text is refused, not cut.
    if (line.size() + 1 > 1024) return false;
    TRACE_APP(TRACE_LEVEL_NORMAL, "%s", line.c_str());
    return WriteText(f, line);
}

bool drawVectorFont(CPortFacade& f, const XStringA& text, int x, int y, const XStringA& font, int width,
                    int height, bool bold, bool reverse, bool italic, int rotation, int alignment, bool p11) {
    // Only these seven font letters are accepted, compared as whole texts.
    if (!OneOf(font, {"U", "K", "B", "G", "J", "a", "b"}) || !In(rotation, 0, 3) || !In(alignment, 0, 2))
        return false;
    std::string line = Format("V%d,%d,", x, y) + Bytes(font) + Format(",%d,%d,0,", width, height);
    line += bold ? "B," : "N,";
    line += reverse ? "R," : "N,";
    line += italic ? "I," : "N,";
    // Here alignment 0, 1 and 2 go out as L, R and C, unlike drawDeviceFont's F, L and R. p11
    // follows as 1 or 0.
    line += Format("%d,%s,%d,'", rotation, alignment == 0 ? "L" : alignment == 1 ? "R" : "C", Flag(p11));
    line += Bytes(text) + "'\r\n";
    // The line may be at most 2047 bytes, CR LF included.
    if (line.size() + 1 > 2048) return false;
    TRACE_APP(TRACE_LEVEL_NORMAL, "%s", line.c_str());
    return WriteText(f, line);
}

bool drawTrueTypeFont(CPortFacade& f, const XStringA& text, int x, int y, const XStringA& face, int points,
                      int rotation, bool italic, bool bold, bool underline, bool compressed) {
    // Only rotation is checked here; face, points and text are left to the converter. A LoadText
    // failure returns false untraced.
    if (!In(rotation, 0, 3)) return false;
    CLabelImageFacade image;
    // This uses the Tight width rule, as the old PrintTrueFont does, and passes no code page.
    if (!image.LoadText(text, face, points, bold, italic, underline, TextWidthRule::Tight)) return false;
    if (!image.TextToRaster(rotation, x, y, compressed) || !zrk_detail::WriteRaster(f, image)) {
        TRACE_ERR("Can't write port!");
        return false;
    }
    return true;
}

bool draw1DBarcode(CPortFacade& f, const XStringA& data, int p1, int p2, int p3, int p4, int p5, int p6,
                   int p7, int p8) {
    // Only the data length (at most 1024 bytes), p3, p7 and p8 are checked. p1, p2, p4, p5 and p6
    // go out as given.
    if (!DataFits(data, 1024) || !In(p3, 0, 16) || !In(p7, 0, 3) || !In(p8, 0, 8)) return false;
    return WriteText(f, Format("B1%d,%d,%d,%d,%d,%d,%d,%d,", p1, p2, p3, p4, p5, p6, p7, p8) + Quoted(data));
}

bool drawMaxiCode(CPortFacade& f, const XStringA& data, int x, int y, int p3) {
    if (!DataFits(data, 4096) || !In(p3, 0, 4)) return false;
    // The letter after x and y selects the symbol within the shared B2 command, here M.
    return WriteText(f, Format("B2%d,%d,M,%d,", x, y, p3) + Quoted(data));
}

bool drawPDF417(CPortFacade& f, const XStringA& data, int p1, int p2, int p3, int p4, int p5, int p6, bool p7,
                int p8, int p9, int p10, int p11) {
    // p7 is a bool, so it needs no check. The other ten ranges are all tested before anything is
    // written.
    if (!DataFits(data, 4096) || !In(p3, 3, 90) || !In(p4, 1, 30) || !In(p5, 0, 8) || !In(p6, 0, 2) ||
        !In(p8, 0, 1) || !In(p9, 2, 9) || !In(p10, 4, 99) || !In(p11, 0, 3))
        return false;
    // p7 goes out as 1 or 0, between p6 and p8.
    return WriteText(f, Format("B2%d,%d,P,%d,%d,%d,%d,%d,%d,%d,%d,%d,", p1, p2, p3, p4, p5, p6, Flag(p7), p8,
                               p9, p10, p11) +
                            Quoted(data));
}

bool drawQRCode(CPortFacade& f, const XStringA& data, int x, int y, int model, const XStringA& level, int p5,
                int p6) {
    // The level must be one of the four letters and is sent as given. The 4096-byte limit counts
    // the ANSI bytes before conversion.
    if (!OneOf(level, {"L", "M", "Q", "H"}) || !In(model, 0, 1) || !In(p5, 0, 4) || !In(p6, 0, 3) ||
        !DataFits(data, 4096))
        return false;
    // model 0 or 1 goes out as 1 or 2. The data becomes UTF-8 cut to 4095 bytes at a character
    // boundary, so text that grows in conversion is shortened, not refused.
    return WriteText(f, Format("B2%d,%d,Q,%d,%s,%d,%d,'", x, y, model + 1, level.GetString(), p5, p6) +
                            zrk_detail::AnsiToUtf8(data, 4095) + "'\r\n");
}

bool drawDataMatrix(CPortFacade& f, const XStringA& data, int x, int y, int p3, bool p4, int p5) {
    // Only p3 and p5 are checked; this command sets no length limit on the data.
    if (!In(p3, 1, 4) || !In(p5, 0, 3)) return false;
    // p4 selects R or N.
    return WriteText(f, Format("B2%d,%d,D,%d,%c,%d,", x, y, p3, p4 ? 'R' : 'N', p5) + Quoted(data));
}

bool drawAztec(CPortFacade& f, const XStringA& data, int x, int y, int p3, bool p4, int p5, bool p6, int p7,
               int p8, int p9) {
    // p4 and p6 go out as 1 or 0; the other five numbers are range-checked.
    if (!In(p3, 1, 10) || !In(p5, 0, 300) || !In(p7, 1, 26) || !In(p8, 0, 24) || !In(p9, 0, 3)) return false;
    return WriteText(f,
                     Format("B2%d,%d,A,%d,%d,%d,%d,%d,%d,%d,", x, y, p3, Flag(p4), p5, Flag(p6), p7, p8, p9) +
                         Quoted(data));
}

bool drawCode49(CPortFacade& f, const XStringA& data, int p1, int p2, int p3, int p4, int p5, int p6, int p7,
                int p8) {
    // p6 to p8 are checked; p1 to p5 go out as given.
    if (!In(p6, 0, 3) || !In(p7, 0, 7) || !In(p8, 0, 3)) return false;
    return WriteText(f,
                     Format("B2%d,%d,F,%d,%d,%d,%d,%d,%d,", p1, p2, p3, p4, p5, p6, p7, p8) + Quoted(data));
}

bool drawCODABLOCK(CPortFacade& f, const XStringA& data, int p1, int p2, int p3, int p4, int p5, bool p6,
                   int p7, const XStringA& mode, int p9) {
    if (!In(p7, 2, 62)) return false;
    // mode and p9 are checked together. "A" allows p9 from 1 to 18, "E" or "F" allow 2 to 4, and
    // any other mode is refused. So p9 10 passes with "A" but not with "E".
    if (!(mode == "A" && In(p9, 1, 18)) && !((mode == "E" || mode == "F") && In(p9, 2, 4))) return false;
    // A fixed 0 closes the parameter list before the quoted data.
    return WriteText(f, Format("B2%d,%d,C,%d,%d,%d,%d,%d,%s,%d,0,", p1, p2, p3, p4, p5, Flag(p6), p7,
                               mode.GetString(), p9) +
                            Quoted(data));
}

bool drawMicroPDF(CPortFacade& f, const XStringA& data, int p1, int p2, int p3, int p4, int p5, int p6) {
    // Four ranges are checked; p1 and p2 go out as given.
    if (!In(p3, 2, 8) || !In(p4, 1, 99) || !In(p5, 0, 33) || !In(p6, 0, 3)) return false;
    return WriteText(f, Format("B2%d,%d,B,%d,%d,%d,%d,", p1, p2, p3, p4, p5, p6) + Quoted(data));
}

bool drawIMB(CPortFacade& f, const XStringA& data, int x, int y, int p3, bool p4) {
    if (!In(p3, 0, 3)) return false;
    // This symbol uses the B3 prefix with the letter I.
    return WriteText(f, Format("B3%d,%d,I,%d,%d,", x, y, p3, Flag(p4)) + Quoted(data));
}

bool drawMSIBarcode(CPortFacade& f, const XStringA& data, int p1, int p2, int p3, int p4, int p5, int p6,
                    bool p7, int p8, int p9) {
    // Only p6 can refuse the call.
    if (!In(p6, 0, 3)) return false;
    // An out-of-range p8 or p9 is not refused but sent as 0; for example, p8 = 5 goes out as 0.
    return WriteText(f, Format("B3%d,%d,M,%d,%d,%d,%d,%d,%d,%d,", p1, p2, p3, p4, p5, p6, Flag(p7),
                               In(p8, 0, 3) ? p8 : 0, In(p9, 0, 1) ? p9 : 0) +
                            Quoted(data));
}

bool drawPlesseyBarcode(CPortFacade& f, const XStringA& data, int p1, int p2, int p3, int p4, int p5, bool p6,
                        int p7, int p8) {
    // Only p7 and p8 are checked; p6 goes out as 1 or 0.
    if (!In(p7, 0, 3) || !In(p8, 0, 2)) return false;
    return WriteText(
        f, Format("B3%d,%d,P,%d,%d,%d,%d,%d,%d,", p1, p2, p3, p4, p5, Flag(p6), p7, p8) + Quoted(data));
}

bool drawTLC39Barcode(CPortFacade& f, const XStringA& data, int p1, int p2, int p3, int p4, int p5, int p6,
                      int p7, int p8) {
    // p6 from 1 to 255, p7 from 1 to 10 and p8 from 0 to 3 are required; the first five numbers
    // are unchecked.
    if (!In(p6, 1, 255) || !In(p7, 1, 10) || !In(p8, 0, 3)) return false;
    return WriteText(f,
                     Format("B3%d,%d,T,%d,%d,%d,%d,%d,%d,", p1, p2, p3, p4, p5, p6, p7, p8) + Quoted(data));
}

bool drawRSSBarcode(CPortFacade& f, const XStringA& data, int p1, int p2, int p3, int p4, int p5, int p6,
                    int p7, int p8) {
    // Five of the eight numbers are range-checked; p1, p2 and p6 go out as given.
    if (!In(p3, 0, 11) || !In(p4, 1, 10) || !In(p5, 1, 2) || !In(p7, 0, 22) || !In(p8, 0, 3)) return false;
    return WriteText(f,
                     Format("B3%d,%d,R,%d,%d,%d,%d,%d,%d,", p1, p2, p3, p4, p5, p6, p7, p8) + Quoted(data));
}

bool drawCircle(CPortFacade& f, int x, int y, int p2, int p3) {
    // Values outside 1 to 6 for p2 or 1 to 4 for p3 are refused here, whereas PrintCircle clamps
    // them.
    if (!In(p2, 1, 6) || !In(p3, 1, 4)) return false;
    return WriteText(f, Format("CD%d,%d,%d,%d\r\n", x, y, p2, p3));
}

bool drawBlock(CPortFacade& f, int x1, int y1, int x2, int y2, const XStringA& kind, int p5) {
    // The kind must be one of five whole-text letters.
    if (!OneOf(kind, {"O", "E", "D", "S", "B"})) return false;
    std::string line = Format("BD%d,%d,%d,%d,%s", x1, y1, x2, y2, kind.GetString());
    // Only kinds S and B carry p5. For O, E and D, p5 is left out of the line.
    line += (kind == "S" || kind == "B") ? Format(",%d\r\n", p5) : "\r\n";
    return WriteText(f, line);
}

bool drawBitmap(CPortFacade& f, const XStringA& base64, int x, int y, int width, int dithering) {
    // dithering must be exactly 0 or 1, and width is checked before any decoding.
    if ((dithering != 0 && dithering != 1) || width <= 0 || width > kMaxPictureWidth) return false;
    unsigned char* decoded = nullptr;
    // The decoded buffer is copied into the vector and then released by FreeString. A decode that
    // yields no bytes leaves the vector empty for LoadPicture to judge.
    int count = Base64Decode(base64, &decoded);
    std::vector<uint8_t> bytes;
    if (count > 0 && decoded != nullptr) bytes.assign(decoded, decoded + count);
    FreeString(count, &decoded);
    CLabelImageFacade image;
    if (!zrk_detail::LoadPicture(image, bytes)) return false;
    // dithering 1 selects method 0, and 0 selects -1.
    return PictureToRaster(f, image, x, y, width, dithering == 1 ? 0 : -1);
}

bool drawBitmapFile(CPortFacade& f, const XStringA& fileName, int x, int y, int width, int dithering) {
    // dithering is not checked here: any value other than 1 gives method -1.
    if (width <= 0 || width > kMaxPictureWidth) return false;
    std::vector<uint8_t> bytes;
    if (!zrk_detail::ReadRequestFile(zrk_detail::PicturePath(fileName), bytes)) return false;
    CLabelImageFacade image;
    if (!zrk_detail::LoadPicture(image, bytes)) return false;
    return PictureToRaster(f, image, x, y, width, dithering == 1 ? 0 : -1);
}

bool setPrintingType(CPortFacade& f, const XStringA& type) {
    if (type != "t" && type != "d") return false;
    // PrintDirect adds the line end, so the printer gets "STt\r\n" or "STd\r\n".
    return PrintDirect(f, type == "t" ? XStringA("STt") : XStringA("STd"), true);
}

bool setMargin(CPortFacade& f, int horizontal, int vertical) {
    // Negative margins become 0; larger values go out unchecked.
    return WriteText(f, Format("SM%d,%d\r\n", horizontal < 0 ? 0 : horizontal, vertical < 0 ? 0 : vertical));
}

bool setBackFeedOption(CPortFacade& f, int p0, int p1) {
    // p0 is forced to 0 or 1: -3 becomes 0 and 5 becomes 1. A negative p1 becomes 0.
    p0 = p0 < 0 ? 0 : p0 > 1 ? 1 : p0;
    return WriteText(f, Format("SF%d,%d\r\n", p0, p1 < 0 ? 0 : p1));
}

bool setLength(CPortFacade& f, int length, int p1, const XStringA& media, int p3) {
    // media must be G, C or B, and length must be 1 to 2432. Negative p1 and p3 become 0 rather
    // than refusing.
    if (!OneOf(media, {"G", "C", "B"}) || !In(length, 1, 2432)) return false;
    return WriteText(
        f, Format("SL%d,%d,%s,%d\r\n", length, p1 < 0 ? 0 : p1, media.GetString(), p3 < 0 ? 0 : p3));
}

bool setWidth(CPortFacade& f, int width) {
    // The && means the write happens only for widths from 1 to 832.
    return In(width, 1, 832) && WriteText(f, Format("SW%d\r\n", width));
}

bool setSpeed(CPortFacade& f, int speed) {
    return In(speed, 0, 6) && WriteText(f, Format("SS%d\r\n", speed));
}

bool setDensity(CPortFacade& f, int density) {
    return In(density, 0, 20) && WriteText(f, Format("SD%d\r\n", density));
}

bool setOrientation(CPortFacade& f, const XStringA& orientation) {
    if (orientation != "B" && orientation != "T") return false;
    // PrintDirect adds CR LF, giving "SOB\r\n" or "SOT\r\n".
    return PrintDirect(f, orientation == "B" ? XStringA("SOB") : XStringA("SOT"), true);
}

bool setOffset(CPortFacade& f, int offset) {
    // Only offsets from -100 to 100 are written, as SL followed by the offset alone.
    return In(offset, -100, 100) && WriteText(f, Format("SL%d\r\n", offset));
}

bool setTearoffPosition(CPortFacade& f, int position) {
    // Positions outside -100 to 100 write nothing.
    return In(position, -100, 100) && WriteText(f, Format("TA%d\r\n", position));
}

bool setAutoCutter(CPortFacade& f, bool enabled, int quantity) {
    // quantity is unchecked and the line is always sent: setAutoCutter(f, true, 2) writes
    // "CUTy,2\r\n".
    return WriteText(f, Format("CUT%c,%d\r\n", enabled ? 'y' : 'n', quantity));
}

bool setCharacterset(CPortFacade& f, int first, int second) {
    // Only second is checked, from 0 to 10; first goes out as given.
    return In(second, 0, 10) && WriteText(f, Format("CS%d,%d\r\n", first, second));
}

}  // namespace CZrkSDK
