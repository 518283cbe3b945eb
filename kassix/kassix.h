/*
 * kassix.h - the C interface of libkassix.so, our stand-in for the outside POS-printer
 * library. Quillet loads it with dlopen from its program folder and binds the 37 entry
 * points below by name; nothing else is exported.
 *
 * Conventions
 *   - Every function but selectInterface takes the interface handle first and returns a
 *     32-bit result: KASSIX_SUCCESS (0) or one of the negative KASSIX_ERR_* / KASSIX_STS_*
 *     codes. Handles are never reused within a process; an unknown or closed handle gives
 *     KASSIX_ERR_BAD_HANDLE (isOpen gives 0).
 *   - Wide texts are zero-terminated UTF-16 (char16_t). Flags are ints: 0 off, 1 on.
 *   - Output is standard ESC/POS. Outside a transaction each call sends its bytes in one
 *     write; setTransaction(h, 1) collects them until setTransaction(h, 0) sends them all.
 *
 * Transports (selectInterface port type, port string)
 *   1, 2   TCP: "a.b.c.d[:port]" (IPv4, default port 9100); connect and writes bounded.
 *   32, 4  serial / Bluetooth serial: "COMn[:baud[:data bits[:parity[:stop bits[:flow]]]]]",
 *          defaults 115200, 8, 0, 0, 0; empty fields are skipped. Parity 0 none, 1 odd,
 *          2 even, 3 mark, 4 space; stop bits 0 one, 1 one and a half (sent as two), 2 two;
 *          flow 0 hardware, 1 Xon/Xoff with hardware, 2 none. Port type 4 always uses 8 data
 *          bits, no parity, one stop bit, flow 0. COMn is found through the program's
 *          COM-port mapping; an absolute device path ("/dev/ttyUSB0:9600") is used as is.
 *   16     USB printer class device: "USBn[:...]" is /dev/usb/lp(n-1), "lpN" is
 *          /dev/usb/lpN; an absolute device path is used as is.
 *   64     parallel: "LPTn" through the program's LPT mapping, or an absolute device path.
 *   Device paths must name character devices (serial ones terminals).
 *   Other port types (8 BLE, 0) fail at openService with KASSIX_ERR_PORT.
 *
 * Values passed through by Quillet
 *   _TEXT_ATTRIBUTE_ fields: [0] alignment 0 left, 1 centre, 2 right; [1] character size,
 *     width multiplier - 1 in the high nibble and height multiplier - 1 in the low nibble,
 *     each 0..7 (GS !); [2] emphasis; [3] underline; [4] reverse (white on black); [5] font
 *     0 A, 1 B, 2 C; [6] code page of the text (0 = the handle's text encoding); a code page
 *     with a printer table has that table selected for the text. Attributes apply to that
 *     one text and are reset after it. A null record prints with the printer's current
 *     settings.
 *   Code pages are Windows code page numbers (437, 850, 1252, 949, 65001 = UTF-8, ...). The
 *     text encoding of a new handle is 437, the printer's power-on table. Characters that
 *     the code page lacks are printed as "?".
 *   setCharacterset(n): n < 256 selects printer table n (ESC t n) and leaves the text
 *     encoding alone; a code page number selects the printer's table for it and also makes
 *     it the text encoding. setTextEncoding(n) only changes the text encoding.
 *   Alignment arguments of the barcode and image functions: 0 left, 1 centre, 2 right.
 *   print1DBarcode(data, symbology, height 0..255 dots (0 printer default), module width
 *     1..6, alignment, text position 0 none, 1 above, 2 below, 3 both); symbologies
 *     101 UPC-A, 102 UPC-E, 103 EAN-13, 104 EAN-8, 106 ITF, 107 Codabar, 108 Code 39,
 *     109 Code 93, 110 Code 128 (105 is not a symbology). Data must be printable ASCII;
 *     Code 128 data that does not begin with "{A", "{B" or "{C" is printed in code set B.
 *   printQRCode(data, 204 model 1 / 205 model 2, alignment, module size 0..16 (0 printer
 *     default), error correction '0'..'3' (48..51) = L, M, Q, H). Data is sent as UTF-8.
 *   printPDF417(data, 201 standard / 202 truncated, alignment, columns 0..30 (0 auto),
 *     rows 0 or 3..90 (0 auto), row height 0..8 module widths (0 printer default, 1 taken
 *     as 2), module width 2..8, error correction level '0'..'8' (48..56)).
 *   printGS1Databar(data, 134 omnidirectional / 133 expanded / 135 truncated / 139 limited,
 *     alignment, module width 1..8).
 *   printCompositeBarcode(data, linear symbology, composite data, 141 CC-A/B (auto) /
 *     142 CC-C, alignment, module width 1..8); linear symbologies 131 EAN-8, 132 UPC-E,
 *     133 GS1 DataBar expanded, 134 omnidirectional, 135 truncated, 136 stacked,
 *     137 UPC-A, 138 EAN-13, 139 limited, 140 GS1-128, 143 expanded stacked.
 *   printDataMatrix(data, alignment, module size 2..16).
 *   printBitmap(byte count, image bytes, width, alignment, level, dither, compress) and
 *   printBitmapFile(file name, width, alignment, level, dither, compress): the image (PNG,
 *     JPEG, GIF, BMP, TIFF; files: regular files of at most 16 MiB, memory images too) is
 *     turned to 1 bit and sent as GS v 0 raster in bands of at most 256 rows. width: -1
 *     the full printer width (576 dots), -2 or 0 the image's own width, 1..576 that width;
 *     wider images are scaled down to 576; the aspect ratio is kept. level 0..100: darkness
 *     in percent of the standard threshold (0 means 100, the standard). dither: error
 *     diffusion instead of a plain threshold. compress is accepted and has no effect.
 *   cutPaper(n): 0/48 full cut, 1/49 partial cut (GS V n); 65/66 feed to the cutting
 *     position, then full/partial cut (GS V n 0).
 *   openDrawer(n): 0 pulse on pin 2, 1 on pin 5, 2 on both (ESC p), 5 real-time pulse on
 *     pin 2 of 500 ms (DLE DC4).
 *   setPagemode(1) enters page mode (ESC L), setPagemode(0) prints the page and returns to
 *     standard mode (FF). setPagemodePrintArea(x, y, width, height) (ESC W, 0..65535),
 *     setPagemodeDirection(0..3) (ESC T), setPagemodePosition(x, y) (ESC $ and GS $).
 *   selectCommandMode(1): ESC/POS, the only mode. asbEnable(flag): GS a 255 / GS a 0, then
 *     a real-time status query confirms that the printer answers.
 *   checkPrinterStatus: real-time status queries (DLE EOT 1, then 2 or 4), each answer
 *     awaited for at most KASSIX_STATUS_WAIT_MS: 0 ready, KASSIX_STS_* for the printer's
 *     state, KASSIX_ERR_TIMEOUT without an answer.
 *   getModelName(buffer of 128 wide characters): asks GS I 67; the answer "_" name NUL
 *     (bytes taken as Latin-1) is written zero-terminated, at most 127 characters. Without
 *     an answer within KASSIX_STATUS_WAIT_MS the buffer holds the empty text and the result
 *     is KASSIX_ERR_TIMEOUT.
 *   closeService(h, 0): sends what an open transaction still holds, closes the port and
 *     ends the handle.
 *   getResult(h): the result of the handle's last call (other than getResult and isOpen).
 *   setTimeout, openServiceById, openUSBSerial, getDeviceId, convertHID,
 *     setStatusUpdateEvent, setDataEvent, checkBattStatus: KASSIX_ERR_UNSUPPORTED.
 *
 * Test hooks: on every call the library reads "kassix-test-hooks.<pid>" (KASSIX_TEST_HOOKS_FILE
 * and the process id) in the program folder, the folder of /proc/self/exe. Only tests create
 * it; the process id keeps test programs that share a folder apart. Without the file there
 * are no hooks. One hook a line:
 *   log: every call appends one line to the file of the same name plus ".log", before it runs:
 *       name(arg,arg,...)\n
 *     ints (handles, flags included) in decimal; wide texts as "..." in UTF-8 with \" \\ \n
 *     \r \t escaped and other bytes below 0x20 as \xHH; byte buffers as [HEX] in upper-case
 *     hex digits, two a byte; the text attribute record as {f0,f1,f2,f3,f4,f5,f6}; a null
 *     pointer as null; an output buffer (getModelName, getDeviceId) as buf. Examples:
 *       selectInterface(2,"127.0.0.1:9100")
 *       printText(1,"Total\n",{1,17,1,0,0,0,0})
 *       printText(1,"x",null)
 *       directIO(1,[1B40],2)
 *       getModelName(1,buf)
 *   fail=<name>=<code>[,<name>=<code>...]: the named functions return the code (after
 *     logging, without doing anything); for selectInterface the code is returned in place
 *     of a handle.
 */
#ifndef KASSIX_KASSIX_H
#define KASSIX_KASSIX_H

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#define KASSIX_API __attribute__((visibility("default")))

/* The test hooks' file name in the program folder, before ".<pid>" (see above). */
#define KASSIX_TEST_HOOKS_FILE "kassix-test-hooks"

#define KASSIX_SUCCESS 0
#define KASSIX_ERR_BAD_HANDLE (-1)  /* unknown or closed handle */
#define KASSIX_ERR_NOT_OPEN (-2)    /* openService has not succeeded */
#define KASSIX_ERR_ARG (-3)         /* an argument out of its range, a null pointer */
#define KASSIX_ERR_PORT (-4)        /* port string or type unusable, open/connect failed */
#define KASSIX_ERR_WRITE (-5)       /* the printer did not take the bytes in time */
#define KASSIX_ERR_TIMEOUT (-6)     /* the printer did not answer in time */
#define KASSIX_ERR_UNSUPPORTED (-7) /* the entry point is not implemented, or no image support */
#define KASSIX_ERR_FILE (-8)        /* not a regular file, too large, unreadable */
#define KASSIX_ERR_IMAGE (-9)       /* image data that cannot be decoded */
#define KASSIX_ERR_ENCODING (-10)   /* unknown code page */
#define KASSIX_STS_OFFLINE (-20)    /* the printer is off-line for no reason below */
#define KASSIX_STS_COVER_OPEN (-21)
#define KASSIX_STS_PAPER_EMPTY (-22)
#define KASSIX_STS_ERROR (-23) /* mechanical, cutter or unrecoverable error */

#define KASSIX_DEFAULT_TCP_PORT 9100
#define KASSIX_CONNECT_WAIT_MS 3000
#define KASSIX_WRITE_WAIT_MS 5000
#define KASSIX_STATUS_WAIT_MS 500
#define KASSIX_PRINTER_WIDTH_DOTS 576
#define KASSIX_MAX_IMAGE_FILE_BYTES (16 * 1024 * 1024)
#define KASSIX_MODEL_NAME_CHARS 128

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _TEXT_ATTRIBUTE_ {
    int32_t alignment;
    int32_t characterSize;
    int32_t emphasis;
    int32_t underline;
    int32_t reverse;
    int32_t font;
    int32_t codePage;
} _TEXT_ATTRIBUTE_;

typedef void (*KassixStatusCallback)(int32_t handle, int32_t status);
typedef void (*KassixDataCallback)(int32_t handle, const uint8_t* data, int32_t length);

/* In the order of Quillet's binding record; KASSIX_ENTRY_POINTS lists the names in the same
   order, for code that binds them all by name. */
#define KASSIX_ENTRY_POINTS(X)                                                                             \
    X(selectInterface)                                                                                     \
    X(selectCommandMode)                                                                                   \
    X(setTimeout) X(openService) X(openServiceById) X(openUSBSerial) X(closeService) X(isOpen)             \
        X(getDeviceId) X(directIO) X(setTransaction) X(convertHID) X(getResult) X(setStatusUpdateEvent)    \
            X(setDataEvent) X(printText) X(setTextEncoding) X(setCharacterset)                             \
                X(setInternationalCharacterset) X(cutPaper) X(setPagemode) X(setPagemodePrintArea)         \
                    X(setPagemodeDirection) X(setPagemodePosition) X(printBitmap) X(printBitmapFile)       \
                        X(print1DBarcode) X(printQRCode) X(printPDF417) X(printGS1Databar)                 \
                            X(printCompositeBarcode) X(printDataMatrix) X(checkPrinterStatus) X(asbEnable) \
                                X(openDrawer) X(checkBattStatus) X(getModelName)

KASSIX_API int32_t selectInterface(int32_t portType, const char16_t* port);
KASSIX_API int32_t selectCommandMode(int32_t h, int32_t mode);
KASSIX_API int32_t setTimeout(int32_t h, int32_t milliseconds);
KASSIX_API int32_t openService(int32_t h);
KASSIX_API int32_t openServiceById(int32_t h, int32_t deviceId);
KASSIX_API int32_t openUSBSerial(int32_t h, const char16_t* serialNumber);
KASSIX_API int32_t closeService(int32_t h, int32_t reserved);
KASSIX_API int32_t isOpen(int32_t h);
KASSIX_API int32_t getDeviceId(int32_t h, char16_t* buffer, int32_t bufferChars);
KASSIX_API int32_t directIO(int32_t h, const uint8_t* data, int32_t length);
KASSIX_API int32_t setTransaction(int32_t h, int32_t begin);
KASSIX_API int32_t convertHID(int32_t h, int32_t enable);
KASSIX_API int32_t getResult(int32_t h);
KASSIX_API int32_t setStatusUpdateEvent(int32_t h, KassixStatusCallback callback);
KASSIX_API int32_t setDataEvent(int32_t h, KassixDataCallback callback);
KASSIX_API int32_t printText(int32_t h, const char16_t* text, const _TEXT_ATTRIBUTE_* attribute);
KASSIX_API int32_t setTextEncoding(int32_t h, int32_t codePage);
KASSIX_API int32_t setCharacterset(int32_t h, int32_t characterSet);
KASSIX_API int32_t setInternationalCharacterset(int32_t h, int32_t country);
KASSIX_API int32_t cutPaper(int32_t h, int32_t type);
KASSIX_API int32_t setPagemode(int32_t h, int32_t on);
KASSIX_API int32_t setPagemodePrintArea(int32_t h, int32_t x, int32_t y, int32_t width, int32_t height);
KASSIX_API int32_t setPagemodeDirection(int32_t h, int32_t direction);
KASSIX_API int32_t setPagemodePosition(int32_t h, int32_t x, int32_t y);
KASSIX_API int32_t printBitmap(int32_t h, int32_t length, const uint8_t* image, int32_t width,
                               int32_t alignment, int32_t level, int32_t dither, int32_t compress);
KASSIX_API int32_t printBitmapFile(int32_t h, const char16_t* fileName, int32_t width, int32_t alignment,
                                   int32_t level, int32_t dither, int32_t compress);
KASSIX_API int32_t print1DBarcode(int32_t h, const char16_t* data, int32_t symbology, int32_t height,
                                  int32_t width, int32_t alignment, int32_t textPosition);
KASSIX_API int32_t printQRCode(int32_t h, const char16_t* data, int32_t model, int32_t alignment,
                               int32_t moduleSize, int32_t eccLevel);
KASSIX_API int32_t printPDF417(int32_t h, const char16_t* data, int32_t type, int32_t alignment,
                               int32_t columns, int32_t rows, int32_t rowHeight, int32_t moduleWidth,
                               int32_t eccLevel);
KASSIX_API int32_t printGS1Databar(int32_t h, const char16_t* data, int32_t type, int32_t alignment,
                                   int32_t moduleWidth);
KASSIX_API int32_t printCompositeBarcode(int32_t h, const char16_t* data, int32_t symbology,
                                         const char16_t* compositeData, int32_t compositeType,
                                         int32_t alignment, int32_t moduleWidth);
KASSIX_API int32_t printDataMatrix(int32_t h, const char16_t* data, int32_t alignment, int32_t moduleSize);
KASSIX_API int32_t checkPrinterStatus(int32_t h);
KASSIX_API int32_t asbEnable(int32_t h, int32_t enable);
KASSIX_API int32_t openDrawer(int32_t h, int32_t pin);
KASSIX_API int32_t checkBattStatus(int32_t h);
KASSIX_API int32_t getModelName(int32_t h, char16_t* buffer);

#ifdef __cplusplus
}
#endif

#endif /* KASSIX_KASSIX_H */
