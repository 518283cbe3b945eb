/*
 * Tests for CDeviceInfo and CDevicesList, most of them against a quillet.ini in a temporary
 * program folder. They cover how a device's port string is built from its port type, printer type
 * text, the logical name rule, loading and saving device sections, list order, HTML escaping, and
 * concurrent use. Each fixture test seeds the file with Write, drives a CDevicesList, and then
 * checks either the whole file bytes via Read or single keys via Value. Every device is built by
 * Device and handed to AddDevice.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DevicesList.h"
#include "IniFile.h"
#include "TempFolder.h"
#include "WinHelper.h"

namespace {

// Copies by length rather than through a C string, so embedded NUL bytes and UTF-8 bytes take part
// in the comparison.
std::string Text(const XStringA& s) { return std::string(s.GetString(), s.GetLength()); }

class DevicesListTest : public testfs::ProgramFolderTest {
protected:
    DevicesListTest() : ProgramFolderTest("quillet-devices-") {}
    std::string Value(const char* section, const char* key) const {
        CIniFile ini("quillet.ini");
        XStringA value;
        ini.GetString(section, key, value, "<none>");
        return Text(value);
    }
};

CDeviceInfo* Device(const char* name, int printerType, int portType, const char* port, int baud = 9600) {
    auto* device = new CDeviceInfo();
    device->m_LogicalName = name;
    device->SetPrinterType(printerType);
    device->m_Physical = "Model X1";
    device->m_PortType = portType;
    device->m_BaudRate = baud;
    device->SetPortName(port);
    return device;
}

// For types 1 and 2 the baud is appended as a TCP port unless it is 9100 or the name already has
// one. Type 4 appends only the baud, and type 32 appends baud:data bits:parity:stop bits:flow. In
// every case a suffix already present is kept over the fields. Types 16 and 64 keep the name,
// while 8 and 0 leave the previous string.
TEST(DeviceInfo, PortStringByPortType) {
    const struct {
        int portType;
        const char* name;
        int baud, dataBits, parity, stopBits, flow;
        const char* expected;
    } cases[] = {
        {2, "192.168.0.20", 9100, 8, 0, 0, 0, "192.168.0.20"},
        {2, "10.0.0.5", 6101, 8, 0, 0, 0, "10.0.0.5:6101"},
        {1, "10.0.0.5", 6101, 8, 0, 0, 0, "10.0.0.5:6101"},
        {2, "10.0.0.5:6101", 9200, 8, 0, 0, 0, "10.0.0.5:6101"},
        {4, "COM40", 115200, 8, 0, 0, 0, "COM40:115200"},
        {4, "COM40:9600", 115200, 8, 0, 0, 0, "COM40:9600"},
        {32, "COM3", 19200, 8, 2, 0, 2, "COM3:19200:8:2:0:2"},
        {32, "COM3:19200:8:2:0:2", 9600, 7, 1, 1, 1, "COM3:19200:8:2:0:2"},
        {16, "Model X1", 9600, 8, 0, 0, 0, "Model X1"},
        {64, "LPT1", 9600, 8, 0, 0, 0, "LPT1"},
        {8, "ignored", 9600, 8, 0, 0, 0, "previous"},
        {0, "ignored", 9600, 8, 0, 0, 0, "previous"},
    };
    for (const auto& c : cases) {
        // A fresh device each case, seeded with "previous", so the types that do not touch the
        // port string show it unchanged.
        CDeviceInfo device;
        device.m_PortString = "previous";
        device.m_PortType = c.portType;
        device.m_BaudRate = c.baud;
        device.m_DataBits = c.dataBits;
        device.m_Parity = c.parity;
        device.m_StopBits = c.stopBits;
        device.m_FlowControl = c.flow;
        device.SetPortName(c.name);
        EXPECT_EQ(Text(device.GetPortName()), c.expected) << c.portType << " " << c.name;
    }
}

TEST(DeviceInfo, PrinterTypeTextFollowsOnlyKnownTypes) {
    // One device is reused across cases. Types 1 to 3 get their own text, while 4 and every other
    // value tried here (7 and 0) read "V-dock".
    CDeviceInfo device;
    const struct {
        int type;
        const char* text;
    } cases[] = {{1, "LabelPrinter"}, {2, "POSPrinter"}, {3, "MobilePrinter"},
                 {4, "V-dock"},       {7, "V-dock"},     {0, "V-dock"}};
    for (const auto& c : cases) {
        device.SetPrinterType(c.type);
        EXPECT_EQ(device.m_PrinterType, c.type);
        EXPECT_EQ(Text(device.m_PrinterTypeText), c.text) << c.type;
    }
}

// The rule is case-sensitive: "quillet" and "devices" pass, but the exact section names "Quillet"
// and "Devices" fail. Path, query, ini and URL-escape punctuation are rejected, as are control
// bytes including DEL and leading or trailing spaces. UTF-8 bytes and dots are allowed.
TEST(DevicesListNames, LogicalNameRule) {
    const struct {
        const char* name;
        bool ok;
    } cases[] = {
        {"Printer1", true},    {"Kitchen POS", true}, {"devices", true}, {"quillet", true},
        {"caf\xc3\xa9", true}, {"a.zrk", true},       {"", false},       {"Quillet", false},
        {"Devices", false},    {"a/b", false},        {"a?b", false},    {"a#b", false},
        {"a%20", false},       {"a|b", false},        {"[a", false},     {"a]", false},
        {"a=b", false},        {"a\tb", false},       {"a\nb", false},   {"a\x7f", false},
        {" lead", false},      {"trail ", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CDevicesList::IsValidLogicalName(c.name), c.ok) << "\"" << c.name << "\"";
    }
    // Four bytes with a NUL inside, so the check must go by the string's length and not stop at
    // the NUL.
    XStringA inner;
    inner.AppendBytes("ab\0c", 4);
    EXPECT_FALSE(CDevicesList::IsValidLogicalName(inner));
}

// A network device stores its TCP port in BaudRate. PortName carries ":port" only when that port
// is not 9100, and no serial keys such as DataBits are written.
TEST_F(DevicesListTest, NetworkPrinterRoundTrip) {
    Write("[Quillet]\r\nListenPort=8080\r\n");
    CDevicesList list;
    list.Load();
    EXPECT_EQ(list.GetCount(), 0);

    EXPECT_TRUE(list.AddDevice(Device("Net9100", 2, 2, "10.0.0.5", 9100)));
    EXPECT_TRUE(list.AddDevice(Device("Net6101", 2, 2, "10.0.0.5", 6101)));
    EXPECT_EQ(Value("Net9100", "PortName"), "10.0.0.5");
    EXPECT_EQ(Value("Net9100", "BaudRate"), "9100");
    EXPECT_EQ(Value("Net6101", "PortName"), "10.0.0.5:6101");
    EXPECT_EQ(Value("Net6101", "BaudRate"), "6101");
    EXPECT_EQ(Value("Net6101", "DataBits"), "<none>");

    // Loading and saving again, any number of times, changes nothing.
    const std::string saved = Read();
    // Three rounds of reload and re-save must leave the file byte-for-byte as first saved.
    for (int i = 0; i < 3; ++i) {
        CDevicesList again;
        again.Load();
        ASSERT_EQ(again.GetCount(), 2);
        for (int k = 0; k < again.GetCount(); ++k) {
            CDeviceInfo device;
            ASSERT_TRUE(again.GetAt(k, device));
            EXPECT_TRUE(again.SaveDevice(device));
        }
        EXPECT_EQ(Read(), saved);
    }

    // Editing: the dialog hands the address without the port.
    EXPECT_TRUE(list.AddDevice(Device("Net6101", 2, 2, "10.0.0.5", 9100)));
    // Re-adding the same name replaces the record. A 9100 port drops the suffix, another port puts
    // it back, and the count stays at two.
    EXPECT_EQ(Value("Net6101", "PortName"), "10.0.0.5");
    EXPECT_EQ(Value("Net6101", "BaudRate"), "9100");
    EXPECT_TRUE(list.AddDevice(Device("Net6101", 2, 2, "10.0.0.5", 6102)));
    EXPECT_EQ(Value("Net6101", "PortName"), "10.0.0.5:6102");
    EXPECT_EQ(Value("Net6101", "BaudRate"), "6102");
    EXPECT_EQ(list.GetCount(), 2);
}

TEST_F(DevicesListTest, LoadReadsKeysByPortAndPrinterType) {
    // Eight sections, of which six are devices: "[Quillet]" and "[Devices]" are skipped, but the
    // lower-case "[devices]" is loaded.
    Write(
        "[Quillet]\r\nListenPort=8080\r\n"
        "[Devices]\r\nPrinterType=2\r\n"
        "[devices]\r\nPrinterType=2\r\nPortType=64\r\nPortName=LPT1\r\nCheckStatus=1\r\n"
        "[Serial]\r\nPrinterType=3\r\nPhysical=Model M2\r\nPortType=32\r\n"
        "PortName=COM3:19200:8:2:0:2\r\nBaudRate=9600\r\nDataBits=7\r\nParity=1\r\n"
        "StopBits=2\r\nFlowControl=1\r\nCheckStatus=1\r\n"
        "[SerialBare]\r\nPortType=32\r\nPortName=COM4\r\nBaudRate=38400\r\n"
        "[Label]\r\nPrinterType=1\r\nPortType=16\r\nPortName=Model L1\r\nCheckStatus=1\r\n"
        "BaudRate=1200\r\n"
        "[Empty]\r\n"
        "[Odd]\r\nPrinterType=9\r\nPortType=\r\n");
    CDevicesList list;
    list.Load();
    EXPECT_EQ(list.GetCount(), 6);
    EXPECT_FALSE(list.Contains("Devices"));
    EXPECT_FALSE(list.Contains("Quillet"));

    // Defaults are filled in for absent keys: PrinterType 1, PortType 16, baud 9600, 8 data bits.
    // An empty PortType reads as -1, and unknown printer type 9 loads with empty text. Serial
    // "COM4" is completed from BaudRate 38400, while "Serial" keeps its port string even though
    // its separate keys differ. "Label" ignores its BaudRate and its CheckStatus.
    const struct {
        const char* name;
        int printerType;
        const char* typeText;
        int portType;
        const char* port;
        int baud, dataBits, parity, stopBits, flow, checkStatus;
    } cases[] = {
        {"devices", 2, "POSPrinter", 64, "LPT1", 9600, 8, 0, 0, 0, 1},
        {"Serial", 3, "MobilePrinter", 32, "COM3:19200:8:2:0:2", 9600, 7, 1, 2, 1, 1},
        {"SerialBare", 1, "LabelPrinter", 32, "COM4:38400:8:0:0:0", 38400, 8, 0, 0, 0, 0},
        {"Label", 1, "LabelPrinter", 16, "Model L1", 9600, 8, 0, 0, 0, 0},
        {"Empty", 1, "LabelPrinter", 16, "", 9600, 8, 0, 0, 0, 0},
        {"Odd", 9, "", -1, "", 9600, 8, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        CDeviceInfo device;
        ASSERT_TRUE(list.GetDeviceInfo(c.name, device)) << c.name;
        EXPECT_EQ(device.m_PrinterType, c.printerType) << c.name;
        EXPECT_EQ(Text(device.m_PrinterTypeText), c.typeText) << c.name;
        EXPECT_EQ(device.m_PortType, c.portType) << c.name;
        EXPECT_EQ(Text(device.m_PortString), c.port) << c.name;
        EXPECT_EQ(device.m_BaudRate, c.baud) << c.name;
        EXPECT_EQ(device.m_DataBits, c.dataBits) << c.name;
        EXPECT_EQ(device.m_Parity, c.parity) << c.name;
        EXPECT_EQ(device.m_StopBits, c.stopBits) << c.name;
        EXPECT_EQ(device.m_FlowControl, c.flow) << c.name;
        EXPECT_EQ(device.m_CheckStatus, c.checkStatus) << c.name;
        EXPECT_EQ(list.GetPrinterType(c.name), c.printerType) << c.name;
    }
    // An unknown name gives printer type 0, and GetDeviceInfo reports false.
    EXPECT_EQ(list.GetPrinterType("missing"), 0);
    CDeviceInfo untouched;
    EXPECT_FALSE(list.GetDeviceInfo("missing", untouched));
}

TEST_F(DevicesListTest, SaveWritesOnlyTheKeysTheTypesUse) {
    Write("[Quillet]\r\nListenPort=8080\r\n\r\n");
    CDevicesList list;
    list.Load();
    CDeviceInfo* serial = Device("P", 1, 32, "COM3");
    serial->m_BaudRate = 19200;
    serial->m_Parity = 2;
    serial->SetPortName("COM3");
    EXPECT_TRUE(list.AddDevice(serial));
    // Exact bytes of a save: every key after Physical is followed by an empty line, and Physical
    // is quoted. A serial device writes all five serial fields, and a label printer writes no
    // CheckStatus.
    EXPECT_EQ(Read(),
              "[Quillet]\r\nListenPort=8080\r\n\r\n[P]\r\nPrinterType=1\r\nPhysical=\"Model X1\"\r\n"
              "\r\nPortType=32\r\n\r\nPortName=COM3:19200:8:2:0:0\r\n\r\nBaudRate=19200\r\n\r\n"
              "DataBits=8\r\n\r\nParity=2\r\n\r\nStopBits=0\r\n\r\nFlowControl=0\r\n\r\n");

    // Serial to USB: the serial keys stay in the section, unused. A label printer gets no
    // CheckStatus; a receipt printer does.
    EXPECT_TRUE(list.AddDevice(Device("P", 2, 16, "Model X1")));
    // The save rewrites the keys the new port type uses and leaves the old serial keys in the
    // section. Receipt printer type 2 gets CheckStatus=0.
    EXPECT_EQ(Value("P", "PortType"), "16");
    EXPECT_EQ(Value("P", "PortName"), "Model X1");
    EXPECT_EQ(Value("P", "BaudRate"), "19200");
    EXPECT_EQ(Value("P", "FlowControl"), "0");
    EXPECT_EQ(Value("P", "CheckStatus"), "0");
    EXPECT_TRUE(list.AddDevice(Device("L", 1, 16, "Model X1")));
    EXPECT_EQ(Value("L", "CheckStatus"), "<none>");

    CDevicesList reloaded;
    reloaded.Load();
    CDeviceInfo device;
    ASSERT_TRUE(reloaded.GetDeviceInfo("P", device));
    // BaudRate is still in the file, but for port type 16 it is not read, so the default 9600
    // comes back.
    EXPECT_EQ(device.m_BaudRate, 9600);  // not read for USB
    EXPECT_EQ(Text(device.m_Physical), "Model X1");
}

TEST_F(DevicesListTest, AddReplacesInPlaceAndRemoveLeavesOtherSections) {
    const std::string service = "; comment\r\n[Quillet]\r\nListenPort=8080\r\n\r\n";
    Write(service);
    CDevicesList list;
    list.Load();
    // The second add with the same name replaces the first in place, so the count stays at one
    // with the later values.
    EXPECT_TRUE(list.AddDevice(Device("A", 2, 64, "LPT1")));
    EXPECT_TRUE(list.AddDevice(Device("A", 3, 64, "LPT2")));
    EXPECT_EQ(list.GetCount(), 1);
    EXPECT_EQ(list.GetPrinterType("A"), 3);
    EXPECT_EQ(Text(list.GetPortNameAt(0)), "LPT2");

    // The flag reports whether the file was rewritten; a missing name leaves it false and returns
    // false.
    bool written = false;
    EXPECT_FALSE(list.RemoveDevice("missing", &written));
    EXPECT_FALSE(written);
    EXPECT_TRUE(list.RemoveDevice("A", &written));
    EXPECT_TRUE(written);
    EXPECT_EQ(list.GetCount(), 0);
    // Removing the only device restores the file exactly, comment line and trailing blank line
    // included.
    EXPECT_EQ(Read(), service);
}

// A reserved name, a bad character, a newline in Physical and nullptr are each refused, and none
// reach memory or the file.
TEST_F(DevicesListTest, RefusedRecordsChangeNothing) {
    const std::string original = "[Quillet]\r\nListenPort=8080\r\n";
    Write(original);
    CDevicesList list;
    list.Load();
    EXPECT_FALSE(list.AddDevice(Device("Quillet", 2, 64, "LPT1")));
    EXPECT_FALSE(list.AddDevice(Device("a/b", 2, 64, "LPT1")));
    CDeviceInfo* badPhysical = Device("Good", 2, 64, "LPT1");
    badPhysical->m_Physical = "line\nbreak";
    EXPECT_FALSE(list.AddDevice(badPhysical));
    EXPECT_FALSE(list.AddDevice(nullptr));
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(Read(), original);
}

// With no ini file, AddDevice returns false yet keeps the device in memory. RemoveDevice succeeds
// with the flag false, and no file is created.
TEST_F(DevicesListTest, WithoutAFileChangesStayInMemory) {
    CDevicesList list;
    list.Load();
    EXPECT_FALSE(list.AddDevice(Device("A", 2, 64, "LPT1")));
    EXPECT_TRUE(list.Contains("A"));
    bool written = true;
    EXPECT_TRUE(list.RemoveDevice("A", &written));
    EXPECT_FALSE(written);
    EXPECT_EQ(access(Path().c_str(), F_OK), -1);
}

TEST_F(DevicesListTest, OrderByBucketThenMostRecentFirst) {
    // "A" hashes to 65, "b" to 98, "c" and "ab" (97 * 33 + 98 = 3299) both to 99.
    EXPECT_EQ(CDevicesList::BucketOf("ab"), 99u);
    // The hash multiplies by 33 and adds each byte, reduced to a bucket.
    EXPECT_EQ(CDevicesList::BucketOf("c"), 99u);
    // Bytes above 127 count as negative.
    EXPECT_EQ(CDevicesList::BucketOf("\xe1"), 97u);

    // "\xe1" enters the hash as -31, which the bucket reduction brings to 97.
    Write("[Quillet]\r\nListenPort=8080\r\n");
    CDevicesList list;
    for (const char* name : {"c", "ab", "b", "A"}) list.AddDevice(Device(name, 2, 64, "LPT1"));
    // Order is by ascending bucket, then newest first within a bucket: "ab" was added after "c",
    // so it comes first in bucket 99.
    const char* expected[] = {"A", "b", "ab", "c"};
    ASSERT_EQ(list.GetCount(), 4);
    const std::vector<CDeviceInfo> all = list.GetDevices();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Text(list.GetLogicalNameAt(i)), expected[i]);
        EXPECT_EQ(Text(all[static_cast<size_t>(i)].m_LogicalName), expected[i]);
    }
    // The text joins printer type text, Physical and logical name with "|". Out-of-range indexes,
    // negative ones included, give empty text or false.
    EXPECT_EQ(Text(list.GetDeviceTextAt(0)), "POSPrinter|Model X1|A");
    EXPECT_EQ(Text(list.GetDeviceTextAt(4)), "");
    EXPECT_EQ(Text(list.GetLogicalNameAt(-1)), "");
    CDeviceInfo device;
    EXPECT_FALSE(list.GetAt(4, device));
}

TEST_F(DevicesListTest, HtmlTableEscapesEveryText) {
    const std::string head =
        "<table border=\"1\">\n  <thead>\n    <tr>\n      <th>LogicalName</th>\n"
        "      <th>Printer Name</th>\n      <th>Port</th>\n    </tr>\n  </thead>\n\n  <tbody>\n";
    CDevicesList list;
    // An empty list still produces the full head and closing tags.
    EXPECT_EQ(Text(list.MakeHtmlTable()), head + "  </tbody>\n</table>\n");

    Write("[Quillet]\r\nListenPort=8080\r\n");
    CDeviceInfo* device = Device("R&D <1>", 2, 16, "x");
    device->m_Physical = "<script>alert('x')</script>";
    device->SetPortName("\"usb\"");
    list.AddDevice(device);
    // All three columns escape &, <, >, ' and ", and the type 16 port string is the raw "\"usb\""
    // before escaping.
    EXPECT_EQ(Text(list.MakeHtmlTable()),
              head +
                  "    <tr>\n      <td>R&amp;D &lt;1&gt;</td>\n"
                  "      <td>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</td>\n"
                  "      <td>&quot;usb&quot;</td>\n    </tr>\n  </tbody>\n</table>\n");
}

TEST_F(DevicesListTest, ReadersSeeWholeRecordsWhileTheListChanges) {
    Write("[Quillet]\r\nListenPort=8080\r\n");
    CDevicesList list;
    list.AddDevice(Device("Stay", 2, 64, "LPT1"));
    std::atomic<bool> stop{false};
    std::atomic<int> broken{0};
    // GetDevices returns a vector by value, so each reader walks its own copy. A record with an
    // empty name, or a moment without "Stay", counts as broken.
    auto reader = [&] {
        for (int i = 0; i < 100000 && !stop; ++i) {
            for (const CDeviceInfo& d : list.GetDevices()) {
                if (d.m_LogicalName.GetLength() == 0) ++broken;
            }
            if (!list.Contains("Stay")) ++broken;
            list.MakeHtmlTable();
            list.GetPrinterType("Moving");
        }
    };
    std::thread a(reader);
    std::thread b(reader);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Forty add and remove cycles of "Moving", bounded by a five-second deadline, run while both
    // readers loop.
    for (int i = 0; i < 40 && std::chrono::steady_clock::now() < deadline; ++i) {
        list.AddDevice(Device("Moving", 2, 2, "10.0.0.7", 6000 + i));
        list.RemoveDevice("Moving");
    }
    stop = true;
    a.join();
    b.join();
    EXPECT_EQ(broken.load(), 0);
    EXPECT_EQ(list.GetCount(), 1);
}

// Each save rewrites the whole file: saves racing one another must not drop a section that
// another thread has just written.
TEST_F(DevicesListTest, EightThreadsSavingAtOnceLeaveEverySectionInTheFile) {
    // Each thread adds its own four records and then saves each one again. A per-thread baud of
    // 9000 + t makes a section rewritten with another thread's data show up.
    Write("[Quillet]\r\nListenPort=8080\r\n");
    CDevicesList list;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 4;
    std::atomic<int> failed{0};
    std::vector<std::thread> savers;
    for (int t = 0; t < kThreads; ++t) {
        savers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::string name = "P" + std::to_string(t) + "_" + std::to_string(i);
                if (!list.AddDevice(Device(name.c_str(), 2, 2, "10.0.0.9", 9000 + t))) ++failed;
                CDeviceInfo saved;
                if (!list.GetDeviceInfo(name.c_str(), saved) || !list.SaveDevice(saved)) ++failed;
            }
        });
    }
    for (auto& s : savers) s.join();
    EXPECT_EQ(failed.load(), 0);

    CIniFile ini("quillet.ini");
    XStringAList sections = ini.GetSectionNames();
    // The file must hold the Quillet section plus all 32 device sections, with the service's own
    // key intact.
    EXPECT_EQ(sections.GetCount(), 1 + kThreads * kPerThread);
    EXPECT_EQ(Value("Quillet", "ListenPort"), "8080");
    CDevicesList reread;
    reread.Load();
    EXPECT_EQ(reread.GetCount(), kThreads * kPerThread);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            const std::string name = "P" + std::to_string(t) + "_" + std::to_string(i);
            SCOPED_TRACE(name);
            EXPECT_EQ(Value(name.c_str(), "BaudRate"), std::to_string(9000 + t));
            EXPECT_EQ(reread.GetPrinterType(name.c_str()), 2);
        }
    }
}

}  // namespace
