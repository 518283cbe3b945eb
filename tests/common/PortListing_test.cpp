// Port listing on a fixture /dev and /sys tree: the COMn / LPTn mapping and its reverse,
// the program folder's dev/COMn links, presence rules, list order by kind, and the USB
// port-name resolution over a scripted port-library source.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PortListing.h"
#include "TempFolder.h"
#include "WinHelper.h"

namespace {

// Copies each entry through GetString, so an entry ends at its first NUL byte.
std::vector<std::string> ToVector(const XStringAList& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.GetCount(); ++i) out.push_back(list.GetAt(i).GetString());
    return out;
}

using Names = std::vector<std::string>;

// Made-up vendor id; device paths in the shape the USB enumeration keeps.
const char* const kPathA = "\\\\?\\hid#vid_fa57&pid_a001#qa0001#{4d1e55b2}";
const char* const kPathB = "\\\\?\\usb#vid_fa57&pid_b002#qb0002#{a5dcbf10}";
// kPathC shares kPathA's pid a001, so lookups by pid can match two devices.
const char* const kPathC = "\\\\?\\usb#vid_fa57&pid_a001#qa0003#{a5dcbf10}";

// Returns the usb vector unchanged as the enumeration and maps two model names to pids. It records
// each network scan kind in call order and returns one address per kind, so the list order shows
// which scan produced which entry.
class ScriptedSource : public CPortListingSource {
public:
    std::vector<_USB_PORT_ENTRY_> EnumerateUsbPrinters() override { return usb; }
    XStringA GetModelPid(const XStringA& modelName) override {
        // The model table's keys: made-up label and receipt models.
        if (modelName == "zl-420") return XStringA("b002");
        if (modelName == "zr-80") return XStringA("c0c0");  // known model, nothing attached
        // Any other model has no pid, so a lookup by that model name finds nothing.
        return XStringA();
    }
    XStringAList ScanNetworkPrinters(int kind) override {
        scans.push_back(kind);
        XStringAList list;
        list.Add(XStringA(kind == NETWORK_DISCOVERY_ETHERNET ? "127.0.0.10" : "127.0.0.20"));
        return list;
    }
    std::vector<_USB_PORT_ENTRY_> usb;
    std::vector<int> scans;
};

// Installs a scripted source, which the listing owns from then on; the test keeps a reference.
ScriptedSource& InstallSource() {
    // The reference is taken before ownership moves, and it stays usable until TearDown replaces
    // the source with nullptr.
    auto owned = std::make_unique<ScriptedSource>();
    ScriptedSource& source = *owned;
    SetPortListingSource(std::move(owned));
    return source;
}

class PortListingTest : public ::testing::Test {
protected:
    // Each test gets fresh dev, sys/class/tty, program dev and bt folders. bt lies outside the dev
    // root, so rfcomm files placed there are reached only through program-folder links.
    void SetUp() override {
        m_root = m_temp.Path();
        ASSERT_FALSE(m_root.empty());
        m_dev = m_root + "/dev";
        m_sys = m_root + "/sys";
        m_prog = m_root + "/prog";
        for (const std::string& d :
             {m_dev, m_sys, m_sys + "/class", m_sys + "/class/tty", m_prog, m_prog + "/dev", m_root + "/bt"})
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
        // Device and sysfs lookups are redirected to the fixture, and m_program makes m_prog the
        // program folder whose dev/COMn links the listing reads.
        SetPortListingRoots(XStringA(m_dev.c_str()), XStringA(m_sys.c_str()));
        m_program.emplace(m_prog);
    }

    // The source and the roots are reset before the folder is removed, so no later test reads this
    // fixture's paths or scripted source.
    void TearDown() override {
        SetPortListingSource(nullptr);
        SetPortListingRoots(XStringA(), XStringA());
        m_program.reset();
        ASSERT_TRUE(m_temp.Remove());
    }

    // An empty regular file is enough for the listing to treat a ttyUSB, ttyACM or lp node as
    // present.
    void Node(const std::string& name) { std::ofstream(m_dev + "/" + name) << ""; }

    // A ttyS node whose sysfs entry reports a UART type (0: no UART behind the node).
    void Uart(int index, int type) {
        std::string name = "ttyS" + std::to_string(index);
        Node(name);
        std::string folder = m_sys + "/class/tty/" + name;
        mkdir(folder.c_str(), 0755);
        std::ofstream(folder + "/type") << type << "\n";
    }

    void Link(int com, const std::string& target) {
        std::string link = m_prog + "/dev/COM" + std::to_string(com);
        // symlink does not check its target, so a link may dangle.
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
    }

    testfs::TempFolder m_temp{"quillet_ports_"};
    std::optional<testfs::ProgramFolderScope> m_program;
    std::string m_root, m_dev, m_sys, m_prog;
};

TEST_F(PortListingTest, ComAndLptNumbersMapToDeviceFamilies) {
    // Each COM range maps to one device family with nodes counted from 0: COM1–32 to ttyS, 33–96
    // to ttyUSB, 97–160 to ttyACM, 161–224 to rfcomm. For example, COM40 is ttyUSB7 because 40 −
    // 33 = 7, and numbers outside 1–224 give an empty path.
    struct Case {
        int n;
        const char* node;  // below the /dev root; nullptr: no device
    } com[] = {
        {1, "ttyS0"},      {32, "ttyS31"},   {33, "ttyUSB0"},   {96, "ttyUSB63"}, {97, "ttyACM0"},
        {160, "ttyACM63"}, {161, "rfcomm0"}, {224, "rfcomm63"}, {225, nullptr},   {254, nullptr},
        {255, nullptr},    {0, nullptr},     {-3, nullptr},
    };
    for (const Case& c : com) {
        SCOPED_TRACE(c.n);
        std::string expected = c.node ? m_dev + "/" + c.node : "";
        EXPECT_EQ(std::string(ComPortDevicePath(c.n).GetString()), expected);
        if (c.node) {
            EXPECT_EQ(ComPortNumberFromDevicePath(XStringA(expected.c_str())), c.n);
        }
    }
    // LPTn maps to lp(n−1) for n from 1 to 254, so LPT254 is lp253, while 255 and 0 map to
    // nothing.
    Case lpt[] = {{1, "lp0"}, {3, "lp2"}, {254, "lp253"}, {255, nullptr}, {0, nullptr}};
    for (const Case& c : lpt) {
        SCOPED_TRACE(c.n);
        std::string expected = c.node ? m_dev + "/" + c.node : "";
        EXPECT_EQ(std::string(LptPortDevicePath(c.n).GetString()), expected);
        if (c.node) {
            EXPECT_EQ(LptPortNumberFromDevicePath(XStringA(expected.c_str())), c.n);
        }
    }
}

TEST_F(PortListingTest, EveryMappedComNumberRoundTrips) {
    // The reverse mapping must return the exact number for every COM number in the table.
    for (int n = 1; n <= 224; ++n) {
        XStringA path = ComPortDevicePath(n);
        ASSERT_TRUE(path.IsNotEmpty()) << n;
        EXPECT_EQ(ComPortNumberFromDevicePath(path), n) << path.GetString();
    }
}

TEST_F(PortListingTest, DevicePathsOutsideTheMapHaveNoNumber) {
    // ttyS32 would be COM33, which belongs to ttyUSB, so it has no number. Bare or non-numeric
    // suffixes, paths outside the dev root, and program-folder links outside 1–254 all give 0.
    for (std::string path : {m_dev + "/ttyUSB64", m_dev + "/ttyS32", m_dev + "/ttyS", m_dev + "/ttySx",
                             m_dev + "/rfcomm64", m_dev + "/tty0", std::string("/elsewhere/ttyS0"),
                             m_prog + "/dev/COM0", m_prog + "/dev/COM255", std::string("")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ComPortNumberFromDevicePath(XStringA(path.c_str())), 0);
    }
    EXPECT_EQ(LptPortNumberFromDevicePath(XStringA((m_dev + "/lp").c_str())), 0);
    EXPECT_EQ(LptPortNumberFromDevicePath(XStringA((m_dev + "/lp254").c_str())), 0);
    // A program-folder COM path yields its number even though no such link exists.
    EXPECT_EQ(ComPortNumberFromDevicePath(XStringA((m_prog + "/dev/COM7").c_str())), 7);
}

TEST_F(PortListingTest, PortNamesWithSettingsMapLikeTheirNumber) {
    // Names match regardless of case, and text after a colon that follows the number is ignored.
    // Trailing characters directly after the digits, a missing number, USB names and network
    // addresses all give an empty path.
    struct Case {
        const char* name;
        std::string expected;
    } cases[] = {
        {"COM3", m_dev + "/ttyS2"},
        {"com40:9600:8:0:0:0", m_dev + "/ttyUSB7"},
        {"LPT2", m_dev + "/lp1"},
        {"COM", ""},
        {"COM3x", ""},
        {"COMX", ""},
        {"USB01:", ""},
        {"192.168.0.5:9100", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(PortNameToDevicePath(XStringA(c.name)).GetString()), c.expected) << c.name;
}

TEST_F(PortListingTest, ProgramFolderLinkOverridesTableEvenWhileDangling) {
    Node("ttyUSB3");
    Link(5, m_dev + "/ttyUSB3");
    std::string link = m_prog + "/dev/COM5";
    // The link path itself is returned rather than its target, so later opens follow whatever the
    // link points at.
    EXPECT_EQ(std::string(ComPortDevicePath(5).GetString()), link);
    EXPECT_TRUE(IsComPortPresent(5));
    // Also above the table's ranges.
    Link(240, m_dev + "/ttyUSB3");
    // 240 lies outside every table range, yet it is present through its link.
    EXPECT_TRUE(IsComPortPresent(240));

    // Unplugged: the link stays the device (never /dev/ttyS4), but the port is absent.
    unlink((m_dev + "/ttyUSB3").c_str());
    EXPECT_EQ(std::string(ComPortDevicePath(5).GetString()), link);
    EXPECT_FALSE(IsComPortPresent(5));
}

TEST_F(PortListingTest, SerialPortsPresentOnlyWithRealUartOrDeviceNode) {
    Uart(0, 4);     // a 16550A
    Uart(1, 0);     // a node the driver made with nothing behind it
    Node("ttyS2");  // no sysfs entry at all
    Node("ttyUSB0");
    Node("ttyACM1");
    // ttyS ports count only when sysfs reports a non-zero UART type, so COM2 (a placeholder) and
    // COM3 (a node with no sysfs entry) are absent. ttyUSB and ttyACM count by their node alone;
    // COM98 is ttyACM1.
    struct Case {
        int n;
        bool present;
    } cases[] = {{1, true},  {2, false},  {3, false},  {4, false},
                 {33, true}, {34, false}, {97, false}, {98, true}};
    for (const Case& c : cases) EXPECT_EQ(IsComPortPresent(c.n), c.present) << c.n;
    // The list holds only present ports, in ascending number order.
    EXPECT_EQ(ToVector(MakeComPortList()), (Names{"COM1", "COM33", "COM98"}));
}

TEST_F(PortListingTest, LinkToPlaceholderUartIsAbsent) {
    Uart(3, 0);
    Link(9, m_dev + "/ttyS3");
    // The UART check follows the link to ttyS3, so a link cannot make a placeholder present.
    EXPECT_FALSE(IsComPortPresent(9));
}

TEST_F(PortListingTest, BluetoothPortsFollowSerialPortsAndLeaveSerialList) {
    for (int i = 0; i < 4; ++i) Uart(i, 4);
    // COM3 is a Bluetooth serial port: its device is an rfcomm node.
    std::ofstream(m_root + "/bt/rfcomm0") << "";
    unlink((m_dev + "/ttyS2").c_str());
    // COM3's link points at a file named rfcomm0, which makes it a Bluetooth port even though it
    // comes through the program folder.
    Link(3, m_root + "/bt/rfcomm0");
    EXPECT_TRUE(IsBluetoothComPort(3));
    // In a combined list, Bluetooth ports come after every serial port, so COM3 follows COM4.
    EXPECT_EQ(ToVector(MakePortList(PORT_TYPE_COM | PORT_TYPE_BLUETOOTH)),
              (Names{"COM1", "COM2", "COM4", "COM3"}));
    EXPECT_EQ(ToVector(MakePortList(PORT_TYPE_BLUETOOTH)), (Names{"COM3"}));
    EXPECT_EQ(ToVector(MakePortList(PORT_TYPE_COM)), (Names{"COM1", "COM2", "COM4"}));
}

TEST_F(PortListingTest, BluetoothPortIsRemovedAlsoWhenFirst) {
    Uart(1, 4);
    std::ofstream(m_root + "/bt/rfcomm4") << "";
    // COM1 is Bluetooth through its link and must still leave the serial list, even as its first
    // entry; the serial list then keeps only COM2 from ttyS1.
    Link(1, m_root + "/bt/rfcomm4");
    Node("rfcomm2");  // COM163 straight from the table
    EXPECT_EQ(ToVector(MakeComPortList()), (Names{"COM2"}));
    EXPECT_EQ(ToVector(MakeBluetoothPortList()), (Names{"COM1", "COM163"}));
}

TEST_F(PortListingTest, NumbersAbove254AreNeverListed) {
    Node("ttyUSB0");
    Link(254, m_dev + "/ttyUSB0");
    Link(255, m_dev + "/ttyUSB0");
    Link(300, m_dev + "/ttyUSB0");
    // COM33 comes from the table and COM254 from its link, while 255 and 300 lie past the listing
    // limit.
    EXPECT_EQ(ToVector(MakeDosDeviceList(XStringA("COM"))), (Names{"COM33", "COM254"}));
}

TEST_F(PortListingTest, ParallelPortsByDeviceNode) {
    Node("lp0");
    Node("lp2");
    Node("lp254");  // would be LPT255
    EXPECT_EQ(ToVector(MakePortList(PORT_TYPE_LPT)), (Names{"LPT1", "LPT3"}));
    // An unknown prefix such as AUX lists nothing.
    EXPECT_TRUE(MakeDosDeviceList(XStringA("AUX")).IsEmpty());
}

TEST_F(PortListingTest, EmptyOrBleOnlyMaskListsNothing) {
    Uart(0, 4);
    Node("lp0");
    ScriptedSource& source = InstallSource();
    source.usb = {{XStringA(kPathA), XStringA("a001"), XStringA("qa0001")}};
    // Even with a source that would give entries, a mask of 0 or BLE alone lists nothing and
    // starts no network scan.
    EXPECT_TRUE(MakePortList(0).IsEmpty());
    EXPECT_TRUE(MakePortList(PORT_TYPE_BLE).IsEmpty());
    EXPECT_TRUE(source.scans.empty());
}

TEST_F(PortListingTest, AllKindsInFixedOrderEachScanOnItsOwn) {
    Uart(0, 4);
    Node("lp1");
    std::ofstream(m_root + "/bt/rfcomm0") << "";
    Link(7, m_root + "/bt/rfcomm0");
    ScriptedSource& source = InstallSource();
    source.usb = {{XStringA(kPathA), XStringA("a001"), XStringA("qa0001")},
                  {XStringA(kPathB), XStringA("b002"), XStringA("qb0002")}};
    // 0x7f covers every kind used here. Entries come USB first in enumeration order, then serial,
    // Bluetooth, parallel, Ethernet and Wi-Fi.
    EXPECT_EQ(ToVector(MakePortList(0x7f)),
              (Names{kPathA, kPathB, "COM1", "COM7", "LPT2", "127.0.0.10", "127.0.0.20"}));
    // Each network kind is scanned once, Ethernet before Wi-Fi, and the same holds when only those
    // two kinds are requested.
    EXPECT_EQ(source.scans, (std::vector<int>{NETWORK_DISCOVERY_ETHERNET, NETWORK_DISCOVERY_WIFI}));
    source.scans.clear();
    MakePortList(PORT_TYPE_WIFI | PORT_TYPE_ETHERNET);
    EXPECT_EQ(source.scans, (std::vector<int>{NETWORK_DISCOVERY_ETHERNET, NETWORK_DISCOVERY_WIFI}));
}

TEST_F(PortListingTest, WithoutPortLibraryUsbAndNetworkKindsAreEmpty) {
    // No scripted source is installed here, and the source left in place gives no USB or network
    // entries.
    EXPECT_TRUE(MakePortList(PORT_TYPE_USB | PORT_TYPE_ETHERNET | PORT_TYPE_WIFI).IsEmpty());
    EXPECT_TRUE(MakeUsbPidList().IsEmpty());
    EXPECT_TRUE(ResolveUsbDevicePath(XStringA("USB01:")).IsEmpty());
    EXPECT_TRUE(ResolveUsbDevicePath(XStringA("usb")).IsEmpty());
    EXPECT_TRUE(ResolveUsbDevicePath(XStringA("zl-420")).IsEmpty());
}

TEST_F(PortListingTest, UsbPidListAndLookupsKeepEnumerationOrder) {
    ScriptedSource& source = InstallSource();
    source.usb = {{XStringA(kPathA), XStringA("a001"), XStringA("qa0001")},
                  {XStringA(kPathB), XStringA("b002"), XStringA("qb0002")},
                  {XStringA(kPathC), XStringA("a001"), XStringA("qa0003")}};
    // Repeated pids are kept, in enumeration order.
    EXPECT_EQ(ToVector(MakeUsbPidList()), (Names{"a001", "b002", "a001"}));
    // Pid lookup ignores case and joins every matching path with '|' in enumeration order.
    EXPECT_EQ(std::string(FindUsbDevicePathByPid(XStringA("A001")).GetString()),
              std::string(kPathA) + "|" + kPathC);
    EXPECT_EQ(std::string(FindUsbDevicePathBySerial(XStringA("qb0002")).GetString()), kPathB);
    EXPECT_TRUE(FindUsbDevicePathByPid(XStringA("ffff")).IsEmpty());
    // An empty serial matches nothing.
    EXPECT_TRUE(FindUsbDevicePathBySerial(XStringA("")).IsEmpty());
}

TEST_F(PortListingTest, UsbPortNamesResolveToDevicePaths) {
    ScriptedSource& source = InstallSource();
    source.usb = {{XStringA(kPathA), XStringA("a001"), XStringA("qa0001")},
                  {XStringA(kPathB), XStringA("b002"), XStringA("qb0002")}};
    // USBnn: is a 1-based index into the enumeration, clamped to the last printer and accepted
    // without the leading zero, and a bare "usb" means the first printer. pid_ needs the whole
    // pid. A device path matches regardless of case and returns the enumerated spelling, while one
    // not enumerated comes back unchanged. Model names go through GetModelPid, and serials match
    // regardless of case.
    struct Case {
        const char* name;
        std::string path;
    } cases[] = {
        {"USB01:", kPathA},
        {"USB02:", kPathB},
        {"USB03:", kPathB},  // past the count: the last printer
        {"usb2:", kPathB},   // the same printer without the leading zero
        {"usb", kPathA},
        {"USB", kPathA},
        {"usb:", ""},
        {"USB00:", ""},
        {"USBx:", ""},
        {"pid_b002", kPathB},
        {"PID_B002", kPathB},
        {"pid_b0", ""},
        {"pid_zzzz", ""},
        {"A001", kPathA},
        {"b002", kPathB},
        {"\\\\?\\HID#VID_FA57&PID_A001#QA0001#{4D1E55B2}", kPathA},
        {"\\\\?\\hid#vid_fa57&pid_9999#gone#{x}", "\\\\?\\hid#vid_fa57&pid_9999#gone#{x}"},
        {"ZL-420", kPathB},  // model name through the model table
        {"zr-80", ""},       // known model, none attached
        {"QA0001", kPathA},  // serial number
        {"no such printer", ""},
        // A /dev node is no USB port name: it is looked up like any other name.
        {"/dev/usb/lp0", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(ResolveUsbDevicePath(XStringA(c.name)).GetString()), c.path) << c.name;

    // A serial number that happens to begin with "/" is found like any other.
    source.usb.push_back({XStringA(kPathC), XStringA("c003"), XStringA("/q/c0003")});
    // The serial matches regardless of case, and its leading slash does not make it be treated as
    // a device path.
    EXPECT_EQ(std::string(ResolveUsbDevicePath(XStringA("/Q/C0003")).GetString()), kPathC);
}

TEST_F(PortListingTest, SharedPidOrSerialResolvesToAllPaths) {
    ScriptedSource& source = InstallSource();
    source.usb = {{XStringA(kPathA), XStringA("a001"), XStringA("dup")},
                  {XStringA(kPathC), XStringA("a001"), XStringA("dup")}};
    std::string both = std::string(kPathA) + "|" + kPathC;
    // Lookups by pid and by serial both return every matching path joined with '|'.
    EXPECT_EQ(std::string(ResolveUsbDevicePath(XStringA("pid_a001")).GetString()), both);
    EXPECT_EQ(std::string(ResolveUsbDevicePath(XStringA("DUP")).GetString()), both);
}

}  // namespace

// The listing owns what is installed: a replaced source goes once nobody lists on it any more,
// so a port thread still listing never finds it freed.
TEST(PortListingSource, AReplacedSourceLivesUntilItsLastUserIsDone) {
    struct CountedSource : CPortListingSource {
        // The referenced counter rises on construction and falls on destruction, so it shows how
        // many instances are alive.
        explicit CountedSource(int& alive) : m_alive(alive) { ++m_alive; }
        ~CountedSource() override { --m_alive; }
        int& m_alive;
    };
    int alive = 0;
    SetPortListingSource(std::make_unique<CountedSource>(alive));
    ASSERT_EQ(alive, 1);
    // GetPortListingSource hands out shared ownership, which keeps the source alive after it has
    // been replaced.
    std::shared_ptr<CPortListingSource> inUse = GetPortListingSource();
    // Replacing with nullptr installs a different, non-null source, as the two checks below show.
    SetPortListingSource(nullptr);
    EXPECT_EQ(alive, 1);
    EXPECT_NE(GetPortListingSource(), nullptr);
    EXPECT_NE(GetPortListingSource(), inUse);
    // Releasing inUse drops the last owner, so the counted source is destroyed now.
    inUse.reset();
    EXPECT_EQ(alive, 0);
}
