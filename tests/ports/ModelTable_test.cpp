// The built-in model table: its lookups, its rows' shape and the descriptor reader.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "TextUtils.h"
#include "ZRKDeviceTable.h"

namespace {

// Lowercases byte by byte through an unsigned char cast, since std::tolower on a negative char
// value is undefined. The tests use it to check that keys and the vendor id are already lower
// case, and to compare model names without regard to case.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Every key goes through all five lookups, so each row states the whole outcome. With full set,
// the type is the row's class code; without it, the type is the kind, which in every row here is
// the tens digit (41 gives 4).
TEST(ModelTable, LookupsByPidPrefixedPidAndModelName) {
    const CZRKDeviceTable& table = CZRKDeviceTable::GetInstance();
    struct Case {
        const char* key;
        const char* model;  // "" when nothing is found
        const char* pid;
        int fullType, kind;
    } cases[] = {
        {"0b11", "TL-400", "0b11", 11, 1},
        {"pid_0b11", "TL-400", "0b11", 11, 1},
        {"PID_0b11", "TL-400", "0b11", 11, 1},       // the prefix in any case
        {"Pid_0b11&rest", "TL-400", "0b11", 11, 1},  // four characters after the prefix
        {"0B11", "", "", 0, 0},                      // keys compare exactly
        {"pid_0B11", "", "", 0, 0},
        {"tl-400", "TL-400", "0b11", 11, 1},  // a model name in any case
        {"TL-540D", "TL-540D", "0b03", 13, 1},
        {"VD-110", "VD-110", "0d02", 41, 4},
        {"QR-210", "QR-210", "0a21", 21, 2},
        {"QM-30", "QM-30", "0c03", 32, 3},
        {"qd-22", "QD-22", "0f02", 52, 5},
        {"QX-Hub 30", "QX-Hub 30", "0e01", 61, 6},
        {"9999", "", "", 0, 0},  // four hex digits not in the table: names are not searched
        {"pid_", "", "", 0, 0},
        {"TL-40", "", "", 0, 0},
        {"neither", "", "", 0, 0},
        {"", "", "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(table.GetDeviceName(c.key), XStringA(c.model));
        EXPECT_EQ(table.GetDevicePid(c.key), XStringA(c.pid));
        EXPECT_EQ(table.GetDeviceType(c.key, true), c.fullType);
        EXPECT_EQ(table.GetDeviceType(c.key, false), c.kind);
        // Find returns a record exactly when a model is expected, so the empty model string
        // doubles as the case's not-found flag.
        EXPECT_EQ(table.Find(c.key) != nullptr, c.model[0] != '\0');
    }
    // Lookups hand out the table's own record, every time the same one.
    EXPECT_EQ(table.Find("pid_0b11"), table.Find("TL-400"));

    // The partners' devices that the USB filter admits are models of the table.
    for (const char* pid : {"4010", "3c00", "3c01", "003f"}) EXPECT_NE(table.Find(pid), nullptr) << pid;
}

// The record and descriptor counts are 112, while Rows() holds 113 (checked in the next test): the
// one repeated key folds two rows into a single record.
TEST(ModelTable, RecordsAndTheRepeatedKey) {
    const CZRKDeviceTable& table = CZRKDeviceTable::GetInstance();
    EXPECT_EQ(table.GetRecordCount(), 112);
    EXPECT_EQ(table.GetDescriptorCount(), 112);

    // The one key that stands twice keeps its later row.
    std::map<std::string, std::vector<std::string>> byKey;
    // Rows are pushed in table order, so for each key descriptors.front() is the earlier row and
    // descriptors.back() the later one.
    for (const ModelTableRow& row : CZRKDeviceTable::Rows()) byKey[row.key].push_back(row.descriptor);
    int repeated = 0;
    for (const auto& [key, descriptors] : byKey) {
        if (descriptors.size() < 2) continue;
        ++repeated;
        EXPECT_EQ(descriptors.size(), 2u) << key;
        // Both the descriptor and the model name come from the later row. The name is the text
        // before the first comma; substr with npos would take a comma-less descriptor whole.
        EXPECT_EQ(table.GetDescriptor(key.c_str()), XStringA(descriptors.back().c_str()));
        const std::string later = descriptors.back().substr(0, descriptors.back().find(','));
        const std::string earlier = descriptors.front().substr(0, descriptors.front().find(','));
        EXPECT_EQ(table.GetDeviceName(key.c_str()), XStringA(later.c_str()));
        // The earlier row's model name finds nothing, so name lookups reach only the surviving
        // record, not every row that was loaded.
        EXPECT_EQ(table.Find(earlier.c_str()), nullptr) << "the replaced row left no model behind";
    }
    EXPECT_EQ(repeated, 1);

    // Each key, the repeated one too, must resolve to a record whose maker, vendor id and three
    // settings hold the same constants FillDeviceInfo writes in the last test.
    for (const auto& [key, descriptors] : byKey) {
        const CZRKDeviceInfo* record = table.Find(key.c_str());
        ASSERT_NE(record, nullptr) << key;
        EXPECT_EQ(record->m_strMaker, XStringA("MORVENA"));
        EXPECT_EQ(record->m_strVid, XStringA(kMakerUsbVendorId));
        EXPECT_EQ(record->m_strPid, XStringA(key.c_str()));
        EXPECT_TRUE(record->m_bSetting1);
        EXPECT_EQ(record->m_nSetting2, 4096);
        EXPECT_EQ(record->m_nSetting3, 0);
    }
    // An upper-case vendor id would never match the lower-case one in a device path.
    EXPECT_TRUE(IsFourHexDigits(kMakerUsbVendorId));
    EXPECT_EQ(Lower(kMakerUsbVendorId), std::string(kMakerUsbVendorId));
    // The vendor id must also differ from each of these four ids; EXPECT_STRNE compares the text,
    // not the pointers.
    for (const char* reserved : {"0000", "055d", "0419", "04d8"}) EXPECT_STRNE(kMakerUsbVendorId, reserved);
}

// The rows in their six groups: counts, forms, class codes and the ranges of the numbers.
TEST(ModelTable, RowsHaveTheShapeOfTheirGroup) {
    // One group's expectations. rows counts all its rows, shortRows the two-field ones, and
    // flagged the six-field rows whose last field is "1". shortCodes and longCodes are the exact
    // sets of class codes per form, and widthInchesFirst tells which width field holds inches.
    struct Group {
        ModelGroup group;
        const char* name;
        const char* prefix;
        int rows, shortRows, flagged;
        std::set<int> shortCodes, longCodes, dpis;
        bool widthInchesFirst;
        std::set<int> inches;
        int minDots, maxDots;
    };
    // Listed in the order the rows must appear; 47, 13, 1, 43, 6 and 3 add up to 113, the size
    // Rows() must have. Customer displays have only short rows, so their number ranges stay empty.
    const Group groups[] = {
        {ModelGroup::Receipt,
         "receipt",
         "QR-",
         47,
         6,
         5,
         {22, 24, 25},
         {20, 21, 23, 26},
         {180, 203, 300},
         true,
         {2, 3},
         384,
         864},
        {ModelGroup::Mobile, "mobile", "QM-", 13, 0, 0, {}, {31, 32}, {203}, true, {2, 3, 4}, 384, 832},
        {ModelGroup::Other, "other", "QX-", 1, 0, 0, {}, {61}, {203}, true, {3}, 576, 576},
        {ModelGroup::Label,
         "label",
         "TL-",
         43,
         0,
         0,
         {},
         {11, 12, 13, 14, 15, 16},
         {203, 300, 500},
         false,
         {2, 3, 4},
         432,
         2496},
        {ModelGroup::InterfaceBox,
         "interface box",
         "VD-",
         6,
         2,
         2,
         {40, 41},
         {40},
         {180, 203},
         true,
         {3},
         512,
         576},
        {ModelGroup::CustomerDisplay, "customer display", "QD-", 3, 3, 0, {51, 52}, {}, {}, true, {}, 0, 0},
    };

    const std::vector<ModelTableRow>& rows = CZRKDeviceTable::Rows();
    ASSERT_EQ(rows.size(), 113u);
    std::set<std::string> names;
    size_t index = 0;
    // index carries over from group to group. Each inner loop consumes the run of rows tagged with
    // its group, starting where the previous run stopped, so a group split in two or out of order
    // leaves index short of the end.
    for (const Group& g : groups) {
        SCOPED_TRACE(g.name);
        int count = 0, shortRows = 0, flagged = 0;
        std::set<int> shortCodes, longCodes;
        // Groups load in their fixed order, each as one block.
        for (; index < rows.size() && rows[index].group == g.group; ++index, ++count) {
            const ModelTableRow& row = rows[index];
            SCOPED_TRACE(row.descriptor);
            EXPECT_TRUE(IsFourHexDigits(row.key));
            EXPECT_EQ(Lower(row.key), std::string(row.key));
            // A descriptor has either two fields (name and class code) or six (name, code, dpi,
            // two widths and a flag).
            const XStringAList fields = XStringA(row.descriptor).Split(",", false);
            ASSERT_TRUE(fields.GetCount() == 2 || fields.GetCount() == 6);
            const std::string name = fields.GetAt(0).c_str();
            EXPECT_EQ(name.rfind(g.prefix, 0), 0u);
            EXPECT_LE(name.size(), 31u);
            // A name of four hex digits, or one starting with pid_, would be taken as a pid key.
            // The first test shows names are never searched for those forms, so such a model could
            // not be found by name.
            EXPECT_FALSE(IsFourHexDigits(name.c_str()));
            EXPECT_NE(Lower(name).rfind("pid_", 0), 0u);
            EXPECT_TRUE(names.insert(Lower(name)).second) << "model names are unique ignoring case";
            const int code = std::stoi(fields.GetAt(1).c_str());
            if (fields.GetCount() == 2) {
                ++shortRows;
                shortCodes.insert(code);
                continue;
            }
            longCodes.insert(code);
            const int dpi = std::stoi(fields.GetAt(2).c_str());
            const int w1 = std::stoi(fields.GetAt(3).c_str());
            const int w2 = std::stoi(fields.GetAt(4).c_str());
            // Label rows give dots first; the other groups give inches first. For example,
            // "TL-9,13,300,1248,4,0" has 1248 dots and 4 inches, while "QR-9,21,203,3,576,1" has 3
            // inches and 576 dots.
            const int inches = g.widthInchesFirst ? w1 : w2;
            const int dots = g.widthInchesFirst ? w2 : w1;
            EXPECT_TRUE(g.dpis.count(dpi)) << dpi;
            EXPECT_TRUE(g.inches.count(inches)) << inches;
            EXPECT_GE(dots, g.minDots);
            EXPECT_LE(dots, g.maxDots);
            const std::string flag = fields.GetAt(5).c_str();
            EXPECT_TRUE(flag == "0" || flag == "1");
            if (flag == "1") ++flagged;
        }
        EXPECT_EQ(count, g.rows);
        EXPECT_EQ(shortRows, g.shortRows);
        EXPECT_EQ(flagged, g.flagged);
        EXPECT_EQ(shortCodes, g.shortCodes);
        EXPECT_EQ(longCodes, g.longCodes);
    }
    EXPECT_EQ(index, rows.size()) << "rows outside the six groups, or a group out of order";
}

// FillDeviceInfo reads fields by position and stores both widths as written, without swapping them
// per group. Whatever the row lacks is filled in: a missing code becomes -1, missing dpi and
// widths 0, and a missing flag false.
TEST(ModelTable, FillDeviceInfoReadsOddDescriptors) {
    struct Case {
        const char* descriptor;
        const char* model;
        int code, dpi, width1, width2;
        bool flag;
    } cases[] = {
        {"QR-9,22", "QR-9", 22, 0, 0, 0, false},  // short form
        {"TL-9,13,300,1248,4,0", "TL-9", 13, 300, 1248, 4, false},
        {"QR-9,21,203,3,576,1", "QR-9", 21, 203, 3, 576, true},
        {"QR-9,21,,3,576,0", "QR-9", 21, -1, 3, 576, false},  // an empty number is -1
        {"QR-9,", "QR-9", -1, 0, 0, 0, false},
        {"QR-9", "QR-9", -1, 0, 0, 0, false},  // no code field at all
        {"", "", -1, 0, 0, 0, false},
        {"QR-9,21,203", "QR-9", 21, 203, 0, 0, false},  // fields up to where the row ends
        {"QR-9,21,203,3,576,false", "QR-9", 21, 203, 3, 576, false},
        {"QR-9,21,203,3,576,FALSE", "QR-9", 21, 203, 3, 576, false},
        {"QR-9,21,203,3,576,no", "QR-9", 21, 203, 3, 576, true},  // any other text is true
        {"QR-9,21,203,3,576,", "QR-9", 21, 203, 3, 576, true},
        {"QR-9, 21,x,-3,99999999999,1,extra", "QR-9", 21, 0, -3, 2147483647, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.descriptor);
        CZRKDeviceInfo record;
        // In the last case, a space before 21 is accepted, x reads as 0, 99999999999 clamps to
        // 2147483647 and the seventh field is ignored. Among these cases the flag is false only
        // for 0, false and FALSE; even an empty flag field reads as true.
        CZRKDeviceTable::FillDeviceInfo(record, "0abc", c.descriptor);
        // The pid is the key passed in, not anything from the descriptor, and maker, vendor id and
        // settings are fixed whatever the descriptor holds.
        EXPECT_EQ(record.m_strPid, XStringA("0abc"));
        EXPECT_EQ(record.m_strMaker, XStringA("MORVENA"));
        EXPECT_EQ(record.m_strVid, XStringA(kMakerUsbVendorId));
        EXPECT_EQ(record.m_strModelName, XStringA(c.model));
        EXPECT_EQ(record.m_nClassCode, c.code);
        EXPECT_EQ(record.m_nDpi, c.dpi);
        EXPECT_EQ(record.m_nWidth1, c.width1);
        EXPECT_EQ(record.m_nWidth2, c.width2);
        EXPECT_EQ(record.m_bFlag, c.flag);
        EXPECT_TRUE(record.m_bSetting1);
        EXPECT_EQ(record.m_nSetting2, 4096);
    }
}

}  // namespace
