// The ESC/POS bytes each entry point sends to the printer, and the arguments it refuses.

#include "KassixApi.h"

#include <functional>

namespace kassix_test {
namespace {

using Call = std::function<int32_t(KassixApi&, int32_t)>;

// One table row: a label for SCOPED_TRACE, the call on the fixture's handle, its expected return
// code, and the exact bytes it should send.
struct CommandCase {
    const char* name;
    Call call;
    int32_t result;
    Bytes bytes;  // nothing is sent when the call fails
};

class EscPosTest : public KassixPrinterTest {
protected:
    // Runs each case and collects the bytes the call sends; comparing hex strings makes a mismatch
    // print readable bytes.
    void RunTable(const std::vector<CommandCase>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            int32_t result = 0;
            Bytes got = BytesOf([&] { return c.call(api, h); }, &result);
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(quillet_test::ToHex(got), quillet_test::ToHex(c.bytes));
        }
    }
};

// Plain ASCII text as bytes, for building expected output.
Bytes Text(const std::string& s) { return quillet_test::ToBytes(s); }

// cutPaper's value goes out as the GS V byte: 0 and 1 alone, 65 followed by a feed of 0, and 2 is
// refused. openDrawer 0 pulses pin 0 with ESC p 0 25 250, 2 pulses pins 0 and 1 in turn, 5 uses
// the real-time DLE DC4 command, and 3 is refused. Page mode 1 enters with ESC L, and 0 prints and
// leaves with FF. ESC W takes x, y, width and height low byte first, so 512 is 00 02 and 300 is 2C
// 01.
TEST_F(EscPosTest, PaperDrawerAndPageModeCommands) {
    // Direction 3 goes out as ESC T 3 and 4 is refused; position 300, 2 becomes ESC $ 2C 01 and GS
    // $ 02 00. The international set is sent as a single ESC R byte, so 256 is refused.
    // setCharacterset maps a code page to the printer's table (437 to 0, 1252 to 16, 857 to 13,
    // 775 to 33, 864 to 37), sends a small value like 27 as the table number, and refuses 949.
    // Command mode 1 is accepted without sending anything, and 0 is refused.
    RunTable({
        {"full cut", [](KassixApi& a, int32_t h) { return a.cutPaper(h, 0); }, 0, B({0x1D, 0x56, 0})},
        {"partial cut", [](KassixApi& a, int32_t h) { return a.cutPaper(h, 1); }, 0, B({0x1D, 0x56, 1})},
        {"feed and cut", [](KassixApi& a, int32_t h) { return a.cutPaper(h, 65); }, 0,
         B({0x1D, 0x56, 65, 0})},
        {"unknown cut", [](KassixApi& a, int32_t h) { return a.cutPaper(h, 2); }, KASSIX_ERR_ARG, {}},
        {"drawer pin 2", [](KassixApi& a, int32_t h) { return a.openDrawer(h, 0); }, 0,
         B({0x1B, 0x70, 0, 25, 250})},
        {"drawer both pins", [](KassixApi& a, int32_t h) { return a.openDrawer(h, 2); }, 0,
         B({0x1B, 0x70, 0, 25, 250, 0x1B, 0x70, 1, 25, 250})},
        {"drawer real-time pulse", [](KassixApi& a, int32_t h) { return a.openDrawer(h, 5); }, 0,
         B({0x10, 0x14, 1, 0, 5})},
        {"drawer 3", [](KassixApi& a, int32_t h) { return a.openDrawer(h, 3); }, KASSIX_ERR_ARG, {}},
        {"page mode on", [](KassixApi& a, int32_t h) { return a.setPagemode(h, 1); }, 0, B({0x1B, 0x4C})},
        {"page mode off prints", [](KassixApi& a, int32_t h) { return a.setPagemode(h, 0); }, 0, B({0x0C})},
        {"page mode 2", [](KassixApi& a, int32_t h) { return a.setPagemode(h, 2); }, KASSIX_ERR_ARG, {}},
        {"print area", [](KassixApi& a, int32_t h) { return a.setPagemodePrintArea(h, 0, 0, 512, 300); }, 0,
         B({0x1B, 0x57, 0, 0, 0, 0, 0, 2, 0x2C, 1})},
        {"empty print area",
         [](KassixApi& a, int32_t h) { return a.setPagemodePrintArea(h, 0, 0, 0, 10); },
         KASSIX_ERR_ARG,
         {}},
        {"negative print area",
         [](KassixApi& a, int32_t h) { return a.setPagemodePrintArea(h, -1, 0, 10, 10); },
         KASSIX_ERR_ARG,
         {}},
        {"direction 3", [](KassixApi& a, int32_t h) { return a.setPagemodeDirection(h, 3); }, 0,
         B({0x1B, 0x54, 3})},
        {"direction 4",
         [](KassixApi& a, int32_t h) { return a.setPagemodeDirection(h, 4); },
         KASSIX_ERR_ARG,
         {}},
        {"position", [](KassixApi& a, int32_t h) { return a.setPagemodePosition(h, 300, 2); }, 0,
         B({0x1B, 0x24, 0x2C, 1, 0x1D, 0x24, 2, 0})},
        {"international set", [](KassixApi& a, int32_t h) { return a.setInternationalCharacterset(h, 3); }, 0,
         B({0x1B, 0x52, 3})},
        {"international set 256",
         [](KassixApi& a, int32_t h) { return a.setInternationalCharacterset(h, 256); },
         KASSIX_ERR_ARG,
         {}},
        {"table by code page", [](KassixApi& a, int32_t h) { return a.setCharacterset(h, 437); }, 0,
         B({0x1B, 0x74, 0})},
        {"table by number", [](KassixApi& a, int32_t h) { return a.setCharacterset(h, 27); }, 0,
         B({0x1B, 0x74, 27})},
        {"table 1252", [](KassixApi& a, int32_t h) { return a.setCharacterset(h, 1252); }, 0,
         B({0x1B, 0x74, 16})},
        {"table 857", [](KassixApi& a, int32_t h) { return a.setCharacterset(h, 857); }, 0,
         B({0x1B, 0x74, 13})},
        {"table 775", [](KassixApi& a, int32_t h) { return a.setCharacterset(h, 775); }, 0,
         B({0x1B, 0x74, 33})},
        {"table 864", [](KassixApi& a, int32_t h) { return a.setCharacterset(h, 864); }, 0,
         B({0x1B, 0x74, 37})},
        {"table 949", [](KassixApi& a, int32_t h) { return a.setCharacterset(h, 949); }, KASSIX_ERR_ARG, {}},
        {"command mode 1", [](KassixApi& a, int32_t h) { return a.selectCommandMode(h, 1); }, 0, {}},
        {"command mode 0",
         [](KassixApi& a, int32_t h) { return a.selectCommandMode(h, 0); },
         KASSIX_ERR_ARG,
         {}},
    });
}

// A zero count sends nothing and succeeds; a null pointer with a count, or a negative count, is
// refused.
TEST_F(EscPosTest, DirectBytesGoOutUnchanged) {
    // Static storage lets the capture-free lambdas below refer to it.
    static const uint8_t raw[] = {0x1B, 0x40, 0x00, 0x0A, 0xFF};
    RunTable({
        {"bytes", [](KassixApi& a, int32_t h) { return a.directIO(h, raw, 5); }, 0,
         B({0x1B, 0x40, 0x00, 0x0A, 0xFF})},
        {"no bytes", [](KassixApi& a, int32_t h) { return a.directIO(h, raw, 0); }, 0, {}},
        {"null with a count",
         [](KassixApi& a, int32_t h) { return a.directIO(h, nullptr, 2); },
         KASSIX_ERR_ARG,
         {}},
        {"negative count",
         [](KassixApi& a, int32_t h) { return a.directIO(h, raw, -1); },
         KASSIX_ERR_ARG,
         {}},
    });
}

// The arguments after the data are symbology, height, module width, alignment and text position.
// 110 becomes GS k 73, 101 becomes 65, and 108 becomes 69. Height 0 leaves out GS h, alignment 0
// leaves out ESC a, and the text position goes out as GS H.
TEST_F(EscPosTest, OneDimensionalBarcodes) {
    Bytes code128 =
        Cat(Cat(B({0x1B, 0x61, 1, 0x1D, 0x48, 2, 0x1D, 0x68, 100, 0x1D, 0x77, 3, 0x1D, 0x6B, 73, 18}),
                Text("{B1234567890123456")),
            B({0x1B, 0x61, 0}));
    Bytes upca = Cat(B({0x1D, 0x48, 0, 0x1D, 0x77, 2, 0x1D, 0x6B, 65, 12}), Text("012345678905"));
    Bytes code39 = Cat(B({0x1D, 0x48, 1, 0x1D, 0x77, 2, 0x1D, 0x6B, 69, 4}), Text("AB12"));
    // A brace in Code 128 data is doubled (A{1 becomes {BA{{1, 6 bytes), while data that starts
    // with a code-set selector such as {C goes out unchanged. Symbology 105, module width 7,
    // height 256, and non-ASCII, empty or null data are each refused with nothing sent.
    RunTable({
        {"code 128, centred, text below",
         [](KassixApi& a, int32_t h) { return a.print1DBarcode(h, u"1234567890123456", 110, 100, 3, 1, 2); },
         0, code128},
        {"UPC-A at the default height",
         [](KassixApi& a, int32_t h) { return a.print1DBarcode(h, u"012345678905", 101, 0, 2, 0, 0); }, 0,
         upca},
        {"108 is code 39",
         [](KassixApi& a, int32_t h) { return a.print1DBarcode(h, u"AB12", 108, 0, 2, 0, 1); }, 0, code39},
        {"code 128 braces are doubled",
         [](KassixApi& a, int32_t h) { return a.print1DBarcode(h, u"A{1", 110, 0, 2, 0, 0); }, 0,
         Cat(B({0x1D, 0x48, 0, 0x1D, 0x77, 2, 0x1D, 0x6B, 73, 6}), Text("{BA{{1"))},
        {"code 128 data that picks its code set",
         [](KassixApi& a, int32_t h) { return a.print1DBarcode(h, u"{C1234", 110, 0, 2, 0, 0); }, 0,
         Cat(B({0x1D, 0x48, 0, 0x1D, 0x77, 2, 0x1D, 0x6B, 73, 6}), Text("{C1234"))},
        {"105 is no symbology",
         [](KassixApi& a, int32_t h) { return a.print1DBarcode(h, u"AB12", 105, 0, 2, 0, 1); },
         KASSIX_ERR_ARG,
         {}},
        {"module width 7",
         [](KassixApi& a, int32_t h) { return a.print1DBarcode(h, u"AB12", 108, 0, 7, 0, 1); },
         KASSIX_ERR_ARG,
         {}},
        {"height 256",
         [](KassixApi& a, int32_t h) { return a.print1DBarcode(h, u"AB12", 108, 256, 2, 0, 1); },
         KASSIX_ERR_ARG,
         {}},
        {"non-ASCII data",
         [](KassixApi& a, int32_t h) { return a.print1DBarcode(h, u"caf\u00e9", 108, 0, 2, 0, 1); },
         KASSIX_ERR_ARG,
         {}},
        {"empty data",
         [](KassixApi& a, int32_t h) { return a.print1DBarcode(h, u"", 108, 0, 2, 0, 1); },
         KASSIX_ERR_ARG,
         {}},
        {"null data",
         [](KassixApi& a, int32_t h) { return a.print1DBarcode(h, nullptr, 108, 0, 2, 0, 1); },
         KASSIX_ERR_ARG,
         {}},
    });
}

TEST_F(EscPosTest, TwoDimensionalCodes) {
    // The QR data goes out as UTF-8 ("é" = C3 A9), counted in pL pH with its 3 header bytes.
    Bytes qr = Cat(Cat(B({0x1D, 0x28, 0x6B, 4,  0, 0x31, 0x41, 50,  0,  // model 2
                          0x1D, 0x28, 0x6B, 3,  0, 0x31, 0x43, 4,       // module size
                          0x1D, 0x28, 0x6B, 3,  0, 0x31, 0x45, 49,      // level M
                          0x1D, 0x28, 0x6B, 23, 0, 0x31, 0x50, 0x30}),  // store 20 bytes
                       Cat(Text("https://x.example/"), B({0xC3, 0xA9}))),
                   B({0x1D, 0x28, 0x6B, 3, 0, 0x31, 0x51, 0x30}));
    // The printPDF417 arguments map as follows: 202 selects the truncated form, alignment 1 wraps
    // the symbol in ESC a 1 and ESC a 0, then 3 columns, 0 rows for automatic, and row height 0,
    // which leaves out function 0x44. Module width is 2, and level 56 is sent after a 48. The
    // store length 6 is 3 + "PDF".
    Bytes pdf = Cat(Cat(B({0x1B, 0x61, 1,    0x1D, 0x28, 0x6B, 3,    0,   0x30, 0x41, 3,  // columns
                           0x1D, 0x28, 0x6B, 3,    0,    0x30, 0x42, 0,                   // rows: auto
                           0x1D, 0x28, 0x6B, 3,    0,    0x30, 0x43, 2,                   // module width
                           0x1D, 0x28, 0x6B, 4,    0,    0x30, 0x45, 48,  56,             // level 8
                           0x1D, 0x28, 0x6B, 3,    0,    0x30, 0x46, 1,                   // truncated
                           0x1D, 0x28, 0x6B, 6,    0,    0x30, 0x50, 0x30}),
                        Text("PDF")),
                    B({0x1D, 0x28, 0x6B, 3, 0, 0x30, 0x51, 0x30, 0x1B, 0x61, 0}));
    // Alignment 2 wraps the symbol in ESC a 2 and ESC a 0, module size 3 goes out through function
    // 0x43, and the store length 5 is 3 + "DM".
    Bytes matrix =
        Cat(Cat(B({0x1B, 0x61, 2, 0x1D, 0x28, 0x6B, 5,    0,    0x36, 0x41, 0, 0,    0,    0x1D, 0x28,
                   0x6B, 3,    0, 0x36, 0x43, 3,    0x1D, 0x28, 0x6B, 5,    0, 0x36, 0x50, 0x30}),
                Text("DM")),
            B({0x1D, 0x28, 0x6B, 3, 0, 0x36, 0x51, 0x30, 0x1B, 0x61, 0}));
    // Symbology 134 becomes GS k 75 with a 13-byte length, and module width 2 goes out through GS
    // w.
    Bytes databar = Cat(B({0x1D, 0x77, 2, 0x1D, 0x6B, 75, 13}), Text("0123456789012"));
    // Width 2 goes into function 0x3C. The linear part is stored with 'B' (17 = 3 + 1 + 13) and
    // the composite part with 'A' (9 = 3 + 1 + 5), and then 0x51 prints both.
    Bytes composite = Cat(
        Cat(Cat(B({0x1D, 0x28, 0x6B, 3, 0, 0x34, 0x3C, 2, 0x1D, 0x28, 0x6B, 17, 0, 0x34, 0x50, 0x30, 'B'}),
                Text("0123456789012")),
            Cat(B({0x1D, 0x28, 0x6B, 9, 0, 0x34, 0x50, 0x31, 'A'}), Text("21ABC"))),
        B({0x1D, 0x28, 0x6B, 3, 0, 0x34, 0x51, 0x30}));
    // Each refused case changes one argument from a working call: QR model 203, level 52 or empty
    // data; PDF417 level 57 or 2 rows; DataMatrix module 1; DataBar 136; composite type 143 or no
    // composite data.
    RunTable({
        {"QR code",
         [](KassixApi& a, int32_t h) { return a.printQRCode(h, u"https://x.example/\u00e9", 205, 0, 4, 49); },
         0, qr},
        {"QR model 203",
         [](KassixApi& a, int32_t h) { return a.printQRCode(h, u"x", 203, 0, 4, 49); },
         KASSIX_ERR_ARG,
         {}},
        {"QR level 52",
         [](KassixApi& a, int32_t h) { return a.printQRCode(h, u"x", 204, 0, 4, 52); },
         KASSIX_ERR_ARG,
         {}},
        {"QR without data",
         [](KassixApi& a, int32_t h) { return a.printQRCode(h, u"", 204, 0, 4, 48); },
         KASSIX_ERR_ARG,
         {}},
        {"PDF417", [](KassixApi& a, int32_t h) { return a.printPDF417(h, u"PDF", 202, 1, 3, 0, 0, 2, 56); },
         0, pdf},
        {"PDF417 row height 1 is the printer's lowest, 2",
         [](KassixApi& a, int32_t h) { return a.printPDF417(h, u"PDF", 201, 0, 3, 0, 1, 2, 48); }, 0,
         Cat(Cat(B({0x1D, 0x28, 0x6B, 3,    0,    0x30, 0x41, 3,    0x1D, 0x28, 0x6B, 3,    0,    0x30, 0x42,
                    0,    0x1D, 0x28, 0x6B, 3,    0,    0x30, 0x43, 2,    0x1D, 0x28, 0x6B, 3,    0,    0x30,
                    0x44, 2,    0x1D, 0x28, 0x6B, 4,    0,    0x30, 0x45, 48,   48,   0x1D, 0x28, 0x6B, 3,
                    0,    0x30, 0x46, 0,    0x1D, 0x28, 0x6B, 6,    0,    0x30, 0x50, 0x30}),
                 Text("PDF")),
             B({0x1D, 0x28, 0x6B, 3, 0, 0x30, 0x51, 0x30}))},
        {"PDF417 level 9",
         [](KassixApi& a, int32_t h) { return a.printPDF417(h, u"PDF", 201, 1, 3, 0, 0, 2, 57); },
         KASSIX_ERR_ARG,
         {}},
        {"PDF417 two rows",
         [](KassixApi& a, int32_t h) { return a.printPDF417(h, u"PDF", 201, 1, 3, 2, 0, 2, 50); },
         KASSIX_ERR_ARG,
         {}},
        {"DataMatrix", [](KassixApi& a, int32_t h) { return a.printDataMatrix(h, u"DM", 2, 3); }, 0, matrix},
        {"DataMatrix module 1",
         [](KassixApi& a, int32_t h) { return a.printDataMatrix(h, u"DM", 0, 1); },
         KASSIX_ERR_ARG,
         {}},
        {"GS1 DataBar omnidirectional",
         [](KassixApi& a, int32_t h) { return a.printGS1Databar(h, u"0123456789012", 134, 0, 2); }, 0,
         databar},
        {"GS1 DataBar 136",
         [](KassixApi& a, int32_t h) { return a.printGS1Databar(h, u"0123", 136, 0, 2); },
         KASSIX_ERR_ARG,
         {}},
        {"composite",
         [](KassixApi& a, int32_t h) {
             // Linear symbology 138 with composite type 141.
             return a.printCompositeBarcode(h, u"0123456789012", 138, u"21ABC", 141, 0, 2);
         },
         0, composite},
        {"composite type 143",
         [](KassixApi& a, int32_t h) {
             // Only the composite type differs from the good case above, so 143 alone causes the
             // refusal.
             return a.printCompositeBarcode(h, u"0123456789012", 138, u"21ABC", 143, 0, 2);
         },
         KASSIX_ERR_ARG,
         {}},
        {"composite without composite data",
         [](KassixApi& a, int32_t h) {
             // Null composite data is refused even with a valid composite type.
             return a.printCompositeBarcode(h, u"0123456789012", 138, nullptr, 141, 0, 2);
         },
         KASSIX_ERR_ARG,
         {}},
    });
}

// The attribute is passed only when withAttribute is set; otherwise printText gets null.
struct TextCase {
    const char* name;
    std::u16string text;
    bool withAttribute;
    // The styled case shows the order of its seven fields: alignment, character size, emphasis,
    // underline, reverse, font and code page.
    _TEXT_ATTRIBUTE_ attribute;
    int32_t result;
    Bytes bytes;
};

TEST_F(EscPosTest, TextWithAttributesAndCodePages) {
    // Each attribute is set before the text and reset to 0 after it, in the same order.
    Bytes styled = Cat(
        Cat(B({0x1B, 0x61, 1, 0x1D, 0x21, 0x21, 0x1B, 0x45, 1, 0x1B, 0x2D, 1, 0x1D, 0x42, 1, 0x1B, 0x4D, 1}),
            Text("Hi")),
        B({0x1B, 0x61, 0, 0x1D, 0x21, 0, 0x1B, 0x45, 0, 0x1B, 0x2D, 0, 0x1D, 0x42, 0, 0x1B, 0x4D, 0}));
    // Code page 437 is in force at power-on, so é is 82, and characters it lacks, such as €,
    // become ?. A record's code page with a printer table (1252 is table 16) is selected around
    // the text, then table 0 is selected again, and the table already in use is not sent again.
    // 949 and 65001 convert without any ESC t. A surrogate pair or a lone surrogate each becomes
    // one ?.
    const std::vector<TextCase> cases = {
        {"plain, no record", u"Hello\n", false, {}, 0, Text("Hello\n")},
        {"every attribute, undone after", u"Hi", true, {1, 0x21, 1, 1, 1, 1, 0}, 0, styled},
        {"all-zero record adds nothing", u"ab", true, {0, 0, 0, 0, 0, 0, 0}, 0, Text("ab")},
        {"power-on table is 437", u"\u00e9", false, {}, 0, B({0x82})},
        {"missing character becomes ?", u"\u00e9\u20ac!", false, {}, 0, B({0x82, '?', '!'})},
        // The printer's table for the record's code page, then the table in use again.
        {"code page 1252 from the record",
         u"\u00e9\u20ac",
         true,
         {0, 0, 0, 0, 0, 0, 1252},
         0,
         B({0x1B, 0x74, 16, 0xE9, 0x80, 0x1B, 0x74, 0})},
        {"the table in use is not selected again", u"\u00e9", true, {0, 0, 0, 0, 0, 0, 437}, 0, B({0x82})},
        {"code page 949", u"\ud55c", true, {0, 0, 0, 0, 0, 0, 949}, 0, B({0xC7, 0xD1})},
        {"UTF-8", u"\u00e9", true, {0, 0, 0, 0, 0, 0, 65001}, 0, B({0xC3, 0xA9})},
        {"a surrogate pair is one ?", u"a\U0001F600b", false, {}, 0, Text("a?b")},
        {"an unpaired surrogate is one ?",
         std::u16string(u"a") + char16_t(0xD800) + u"b",
         false,
         {},
         0,
         Text("a?b")},
        {"unknown code page", u"x", true, {0, 0, 0, 0, 0, 0, 12345}, KASSIX_ERR_ENCODING, {}},
        {"alignment 3", u"x", true, {3, 0, 0, 0, 0, 0, 0}, KASSIX_ERR_ARG, {}},
        {"height nibble 8", u"x", true, {0, 0x08, 0, 0, 0, 0, 0}, KASSIX_ERR_ARG, {}},
        {"width nibble 8", u"x", true, {0, 0x80, 0, 0, 0, 0, 0}, KASSIX_ERR_ARG, {}},
        {"emphasis 2", u"x", true, {0, 0, 2, 0, 0, 0, 0}, KASSIX_ERR_ARG, {}},
        {"font 3", u"x", true, {0, 0, 0, 0, 0, 3, 0}, KASSIX_ERR_ARG, {}},
        {"negative code page", u"x", true, {0, 0, 0, 0, 0, 0, -1}, KASSIX_ERR_ARG, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t result = 0;
        Bytes got = BytesOf(
            [&] { return api.printText(h, c.text.c_str(), c.withAttribute ? &c.attribute : nullptr); },
            &result);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(quillet_test::ToHex(got), quillet_test::ToHex(c.bytes));
    }
    // Null text is refused.
    EXPECT_EQ(api.printText(h, nullptr, nullptr), KASSIX_ERR_ARG);
}

TEST_F(EscPosTest, TextEncodingFollowsTheHandlesSettings) {
    const char16_t* text = u"\u00e9\u0142";  // é ł
    // 1252 has é (E9) but not ł, which becomes 3F, the ? byte.
    EXPECT_EQ(api.setTextEncoding(h, 1252), 0);
    EXPECT_EQ(quillet_test::ToHex(BytesOf([&] { return api.printText(h, text, nullptr); })), "E93F");
    EXPECT_EQ(api.setTextEncoding(h, 999), KASSIX_ERR_ENCODING);
    // The failed call leaves the encoding as it was.
    EXPECT_EQ(quillet_test::ToHex(BytesOf([&] { return api.printText(h, text, nullptr); })), "E93F");
    // Selecting the printer's table for a code page also converts texts with it.
    EXPECT_EQ(quillet_test::ToHex(BytesOf([&] { return api.setCharacterset(h, 852); })), "1B7412");
    EXPECT_EQ(quillet_test::ToHex(BytesOf([&] { return api.printText(h, text, nullptr); })), "8288");
    // A plain table number leaves the conversion alone.
    EXPECT_EQ(quillet_test::ToHex(BytesOf([&] { return api.setCharacterset(h, 1); })), "1B7401");
    // The conversion is still 852, so the output matches the call before setCharacterset(h, 1).
    EXPECT_EQ(quillet_test::ToHex(BytesOf([&] { return api.printText(h, text, nullptr); })), "8288");
    // Each handle has its own encoding: a fresh one starts at 437 again.
    int32_t other = api.selectInterface(2, printer.PortString16().c_str());
    // A second handle on the same port, opened on its own.
    ASSERT_EQ(api.openService(other), 0);
    // Drops earlier bytes, so only this call's output is checked.
    printer.ClearReceived();
    EXPECT_EQ(api.printText(other, u"\u00e9", nullptr), 0);
    // Waits for the first byte to arrive before reading what the printer received.
    EXPECT_TRUE(printer.WaitForBytes(1, 3000));
    EXPECT_EQ(quillet_test::ToHex(printer.Received()), "82");
    api.closeService(other, 0);
}

}  // namespace
}  // namespace kassix_test
