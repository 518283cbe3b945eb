// The USB filter, the enumeration over a fixture sysfs tree and the USB port names resolved
// through the port listing.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "FindUsbList.h"
#include "PortListing.h"
#include "PortListingSourceImpl.h"
#include "RegistUsb.h"
#include "UsbFixture.h"
#include "UsbSysfs.h"
#include "ZRKDeviceTable.h"

using usbtest::UsbFixture;

namespace {

// The maker's vendor id as text; the filter and enumeration cases below build paths and ids from
// it rather than spelling it out.
const std::string kVid = kMakerUsbVendorId;

// Lower-cases byte by byte, so the cases can show that vendor ids, product ids and paths are
// matched whatever their case.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// AddFilter stores each entry in one form, "vid_xxxx&pid_yyyy" in lower case, with or without the
// prefixes given. Product "0000" stands for every product of the vendor, and an empty vendor is
// stored as "vid_0000", meaning any vendor.
TEST(UsbFilter, EntriesAndTheirMatchingRules) {
    CFindUsbList list;
    list.AddFilter(kVid.c_str(), "0000");  // every product of one vendor
    list.AddFilter("055D", "pid_4010");    // one product of a vendor, prefix given or not
    list.AddFilter("", "BEEF");            // one product id of any vendor
    // The same entry as the second once prefix and case are set aside, so the list keeps three
    // entries, not four.
    list.AddFilter("vid_055d", "4010");    // already there
    const XStringAList entries = list.GetEntries();
    ASSERT_EQ(entries.GetCount(), 3);
    EXPECT_EQ(entries.GetAt(0), XStringA(("vid_" + kVid + "&pid_0000").c_str()));
    EXPECT_EQ(entries.GetAt(1), XStringA("vid_055d&pid_4010"));
    EXPECT_EQ(entries.GetAt(2), XStringA("vid_0000&pid_beef"));

    struct Case {
        std::string vid;
        const char* pid;
        bool listed;
    } cases[] = {
        {kVid, "0001", true},    {kVid, "ffff", true},    {Lower(kVid), "0A21", true}, {"055d", "4010", true},
        {"055D", "4010", true},  {"055d", "4011", false}, {"1234", "beef", true},      {"1234", "BEEF", true},
        {"1234", "beee", false}, {"", "", false},         {"0000", "0000", false},
    };
    // For example, {"055d","4011"} is not listed, because that vendor has only 4010.
    // {"1234","beef"} is listed through the any-vendor entry. Empty ids and "0000"/"0000" match
    // nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vid + "/" + c.pid);
        EXPECT_EQ(list.Contains(c.vid.c_str(), c.pid), c.listed);
    }

    // IsListed finds the "vid_" and "pid_" fields inside a device path whatever their case, then
    // applies the same rules as Contains.
    struct PathCase {
        std::string path;
        bool listed;
    } paths[] = {
        {"\\\\?\\HID#VID_055D&PID_4010#x#1-1:1.0#{guid}", true},  // the prefixes in any case
        {"\\\\?\\usb#vid_055d&pid_4011#x#1-1:1.0#{guid}", false},
        {"\\\\?\\usb#Vid_" + kVid + "&Pid_0123##1-1:1.0#{guid}", true},
        {"\\\\?\\usb#pid_beef", true},  // no vid_: an empty vendor, which "any vendor" takes
        {"\\\\?\\usb#vid_1234", false},
        {"no ids at all", false},
    };
    for (const PathCase& c : paths) EXPECT_EQ(list.IsListed(c.path.c_str()), c.listed) << c.path;
}

// Constructing CRegistUsb five times must leave the process-wide list at five entries. The maker's
// catch-all entry comes first, then the partners' ids, with no repeats from the extra
// constructions.
TEST(UsbFilter, TheProcessListHoldsTheMakersAndThePartnersIdsOnce) {
    for (int i = 0; i < 5; ++i) CRegistUsb usb;
    const XStringAList entries = CFindUsbList::GetInstance().GetEntries();
    // Slot 0 is null because that entry depends on kVid and is checked on its own below.
    const char* const expected[] = {nullptr, "vid_055d&pid_4010", "vid_0419&pid_3c00", "vid_0419&pid_3c01",
                                    "vid_04d8&pid_003f"};
    ASSERT_EQ(entries.GetCount(), 5);
    EXPECT_EQ(entries.GetAt(0), XStringA(("vid_" + kVid + "&pid_0000").c_str()));
    for (int i = 1; i < 5; ++i) EXPECT_EQ(entries.GetAt(i), XStringA(expected[i]));
}

// Devices are added in scrambled socket order to test the sort. Also present: a listed vendor's
// unlisted product (1-5), a node the access check refuses (1-7, lp4), and a hidraw node with no
// USB parent. None of these three may appear among the records.
class UsbEnumerationTest : public testing::Test {
protected:
    void SetUp() override {
        // HID first whatever the socket; within a class, sockets in order (1-10 after 1-2).
        fixture.AddDevice("1-4", "055d", "4010", "P1");
        fixture.AddHidraw("1-4", 1);
        // The record's serial becomes "ab_12_x": lower case, with '#' and '|' turned into '_',
        // since those characters separate path fields and list entries.
        fixture.AddDevice("1-1", kVid.c_str(), "0A21", "Ab#12|x");  // upper-case ids as some firmwares give
        fixture.AddHidraw("1-1", 0);
        fixture.AddDevice("1-10", kVid.c_str(), "0b11", nullptr);
        fixture.AddUsblp("1-10", 1);
        fixture.AddDevice("1-2", kVid.c_str(), "0b11", "S2");
        fixture.AddUsblp("1-2", 0);
        fixture.AddDevice("1-6", "0419", "3c01", "S6");
        fixture.AddUsblp("1-6", 2);
        fixture.AddDevice("1-5", "055d", "4011", "foreign");  // a vendor's other product
        fixture.AddUsblp("1-5", 3);
        fixture.AddDevice("1-7", kVid.c_str(), "0b12", "locked");  // the user may not open it
        fixture.AddUsblp("1-7", 4);
        fixture.AddHidrawWithoutUsbParent(7);
        usbsysfs::SetAccessCheck([](const XStringA& node) { return !XStringA(node).EndsWith("/usb/lp4"); });
    }
    void TearDown() override { usbsysfs::SetAccessCheck(nullptr); }

    UsbFixture fixture;
};

// HID records come first (1-1, then 1-4), then usblp records by socket number (1-2, 1-6, 1-10).
// The USBnn: names run across both classes. 1-10 has ordinal 2 because it is the second record for
// this vendor's product 0b11.
TEST_F(UsbEnumerationTest, RecordsInClassAndSocketOrder) {
    CRegistUsb usb;
    usb.EnumDeviceInterfaces(UsbInterfaceClass::Hid);
    usb.EnumDeviceInterfaces(UsbInterfaceClass::UsbDevice);
    struct Expected {
        std::string path;
        const char* port;
        int ordinal;
        const char* vid;
        const char* pid;
        const char* serial;
        std::string node;
    } expected[] = {
        {UsbFixture::HidPath(kVid.c_str(), "0a21", "ab_12_x", "1-1"), "USB01:", 1, kVid.c_str(), "0a21",
         "ab_12_x", fixture.Dev() + "/hidraw0"},
        {UsbFixture::HidPath("055d", "4010", "p1", "1-4"), "USB02:", 1, "055d", "4010", "p1",
         fixture.Dev() + "/hidraw1"},
        {UsbFixture::UsbPath(kVid.c_str(), "0b11", "s2", "1-2"), "USB03:", 1, kVid.c_str(), "0b11", "s2",
         fixture.Dev() + "/usb/lp0"},
        {UsbFixture::UsbPath("0419", "3c01", "s6", "1-6"), "USB04:", 1, "0419", "3c01", "s6",
         fixture.Dev() + "/usb/lp2"},
        {UsbFixture::UsbPath(kVid.c_str(), "0b11", "", "1-10"), "USB05:", 2, kVid.c_str(), "0b11", "",
         fixture.Dev() + "/usb/lp1"},
    };
    ASSERT_EQ(usb.GetRecords().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const _USB_DEVICE_INFO_& record = *usb.GetRecords()[i];
        EXPECT_EQ(record.devicePath, XStringA(expected[i].path.c_str()));
        EXPECT_EQ(record.portName, XStringA(expected[i].port));
        EXPECT_EQ(record.ordinal, expected[i].ordinal);
        EXPECT_EQ(record.vid, XStringA(expected[i].vid));
        EXPECT_EQ(record.pid, XStringA(expected[i].pid));
        EXPECT_EQ(record.serial, XStringA(expected[i].serial));
        EXPECT_EQ(record.devNode, XStringA(expected[i].node.c_str()));
    }
    // One pid per record in record order, repeats kept, each followed by '|'.
    EXPECT_EQ(usb.GetPidList().Join(), XStringA("0a21|4010|0b11|3c01|0b11|"));
    // The pid is matched whatever its case, and several matching paths are joined with '|'. 0b12
    // finds nothing because the access check removed 1-7.
    EXPECT_EQ(usb.GetDevicePathByPid("0B11"), XStringA((expected[2].path + "|" + expected[4].path).c_str()));
    EXPECT_EQ(usb.GetDevicePathByPid("0b12"), XStringA());
    EXPECT_EQ(usb.GetDevicePathBySerial("S6"), XStringA(expected[3].path.c_str()));
    EXPECT_EQ(usb.FindByPath(Lower(expected[1].path).c_str()), usb.GetRecords()[1].get());

    // The presence watch sees what sysfs shows, whether or not the user may open it.
    CRegistUsb presence(CRegistUsb::OpenTest::Skipped);
    presence.EnumDeviceInterfaces(UsbInterfaceClass::UsbDevice);
    EXPECT_EQ(presence.GetRecords().size(), 4u);

    usb.RemoveAll();
    EXPECT_TRUE(usb.GetRecords().empty());
    EXPECT_EQ(usb.GetDevicePathByPid("0b11"), XStringA());
}

// The device path is built from ids, serial and socket, not from the node number, so a lookup by
// the old path still works once the node changes.
TEST_F(UsbEnumerationTest, APrinterKeepsItsPathAcrossAReplugAndDisappearsWhenUnplugged) {
    CRegistUsb before;
    before.EnumDeviceInterfaces(UsbInterfaceClass::Hid);
    ASSERT_EQ(before.GetRecords().size(), 2u);
    const XStringA path = before.GetRecords()[0]->devicePath;

    fixture.Unplug("1-1");
    CRegistUsb gone;
    gone.EnumDeviceInterfaces(UsbInterfaceClass::Hid);
    ASSERT_EQ(gone.GetRecords().size(), 1u);
    EXPECT_EQ(gone.FindByPath(path), nullptr);

    // Back in the same socket, the kernel gives it another node number.
    fixture.Replug("1-1");
    // Removing the old class link and interface folder, then adding hidraw9, mimics the kernel
    // numbering the replugged node anew.
    std::filesystem::remove(fixture.Sys() + "/class/hidraw/hidraw0");
    std::filesystem::remove_all(fixture.Sys() + "/devices/usb1/1-1/1-1:1.0");
    fixture.AddHidraw("1-1", 9);
    CRegistUsb after;
    after.EnumDeviceInterfaces(UsbInterfaceClass::Hid);
    const _USB_DEVICE_INFO_* record = after.FindByPath(path);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->devNode, XStringA((fixture.Dev() + "/hidraw9").c_str()));
}

// "USBnn:" picks the nth record, and a number past the end gives the last one. "USB0:" and a bare
// "usb:" resolve to nothing, while a name without a colon gives the first printer. A pid, a model
// name from the device table or a serial, in any case, gives every matching path.
TEST_F(UsbEnumerationTest, PortNamesResolveThroughTheListing) {
    SetPortListingSource(std::make_unique<CPortListingSourceImpl>());
    const std::string hid1 = UsbFixture::HidPath(kVid.c_str(), "0a21", "ab_12_x", "1-1");
    const std::string hid2 = UsbFixture::HidPath("055d", "4010", "p1", "1-4");
    const std::string lp0 = UsbFixture::UsbPath(kVid.c_str(), "0b11", "s2", "1-2");
    const std::string lp2 = UsbFixture::UsbPath("0419", "3c01", "s6", "1-6");
    const std::string lp1 = UsbFixture::UsbPath(kVid.c_str(), "0b11", "", "1-10");
    struct Case {
        const char* name;
        std::string path;
    } cases[] = {
        {"USB02:", hid2},
        {"usb2", hid1},  // without ":" the number is not read: the first printer
        {"USB", hid1},
        {"USB09:", lp1},  // beyond the attached printers: the last one
        {"usb0:", ""},
        {"usb:", ""},
        {"pid_0B11", lp0 + "|" + lp1},
        {"3c01", lp2},
        {"TL-400", lp0 + "|" + lp1},  // a model name of the table (product 0b11)
        {"QR-210", hid1},
        {"s2", lp0},  // a serial number
        {"AB_12_X", hid1},
        {"TL-300", ""},  // a model of the table that is not attached
        {"nothing", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ResolveUsbDevicePath(c.name), XStringA(c.path.c_str())) << c.name;

    // Only the USB records appear, in record order. The LPT and BLE bits add nothing here, as the
    // LPT-only list below shows.
    const XStringAList usbPorts = MakePortList(PORT_TYPE_USB | PORT_TYPE_LPT | PORT_TYPE_BLE);
    EXPECT_EQ(usbPorts.Join(),
              XStringA((hid1 + "|" + hid2 + "|" + lp0 + "|" + lp2 + "|" + lp1 + "|").c_str()));
    EXPECT_EQ(MakeUsbPidList().Join(), XStringA("0a21|4010|0b11|3c01|0b11|"));
    EXPECT_EQ(MakePortList(PORT_TYPE_LPT).GetCount(), 0);
    // The listing source is global; resetting it keeps other tests from resolving names through
    // it.
    SetPortListingSource(nullptr);
}

}  // namespace
