// The add/edit dialog's own model table.

#include <gtest/gtest.h>

#include "ZRKCustomerTable.h"
#include "ZRKDeviceTable.h"

namespace {

TEST(CustomerTable, LookupsByPidPrefixedPidAndModelName) {
    const CZRKCustomerTable& table = CZRKCustomerTable::GetInstance();
    struct Case {
        const char* maker;
        const char* key;
        const char* model;  // "" when nothing is found
    } cases[] = {
        {"QN4", "0a21", "QR-210"},
        {"QN4", "0a22", "QR-380"},
        {"QN4", "pid_0a21", "QR-210"},
        {"QN4", "PID_0a22", "QR-380"},  // the prefix in any case
        {"QN4", "pid_0A22", ""},        // the keys themselves compare exactly
        {"QN4", "0A21", ""},
        {"QN4", "pid_0a21&more", "QR-210"},  // four characters after the prefix
        {"QN4", "0b11", ""},                 // a label printer of the other maker
        {"Tallowby", "0b11", "TL-400"},
        {"QN4", "qr-380", "QR-380"},  // a model name, case ignored
        {"QN4", "TL-300", "TL-300"},  // ... whatever its maker
        {"QN4", "QR-2100", ""},
        {"QN4", "0a01", ""},  // a model of the big table the dialog does not offer
        {"QN4", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.maker << " / " << c.key);
        EXPECT_EQ(table.GetModelName(c.maker, c.key), XStringA(c.model));
        EXPECT_EQ(table.Find(c.maker, c.key) != nullptr, c.model[0] != '\0');
    }
    EXPECT_EQ(table.GetPid("QN4", "QR-380"), XStringA("0a22"));
    EXPECT_EQ(table.GetPid("QN4", "nothing"), XStringA());
}

// What the dialog offers must be what the port library resolves and connects: each row is
// the model table's record of its product id, under the same vendor id.
TEST(CustomerTable, RowsAgreeWithTheModelTable) {
    const CZRKDeviceInfo* receipt = CZRKCustomerTable::GetInstance().Find("QN4", "0a22");
    ASSERT_NE(receipt, nullptr);
    EXPECT_EQ(receipt->m_strMaker, XStringA("QN4"));
    EXPECT_EQ(receipt->m_strPid, XStringA("0a22"));
    EXPECT_EQ(receipt->m_strVid, XStringA(kMakerUsbVendorId));
    EXPECT_EQ(receipt->m_nDpi, 180);
    EXPECT_EQ(receipt->m_nWidth1, 3);
    EXPECT_EQ(receipt->m_nWidth2, 512);
    EXPECT_TRUE(receipt->m_bFlag);
    EXPECT_TRUE(receipt->m_bSetting1);
    EXPECT_EQ(receipt->m_nSetting2, 4096);
    EXPECT_EQ(receipt->m_nSetting3, 0);

    const CZRKDeviceTable& models = CZRKDeviceTable::GetInstance();
    int receipts = 0, labels = 0;
    for (const auto& [key, descriptor] : CZRKCustomerTable::Rows()) {
        SCOPED_TRACE(key.c_str());
        CZRKDeviceInfo info;
        CZRKCustomerTable::FillRecord(key, descriptor, info);
        const CZRKDeviceInfo* model = models.Find(info.m_strPid);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(info.m_strVid, model->m_strVid);
        EXPECT_EQ(info.m_strModelName, model->m_strModelName);
        EXPECT_EQ(models.GetDevicePid(info.m_strModelName), info.m_strPid);
        EXPECT_EQ(info.m_nClassCode, model->m_nClassCode);
        EXPECT_EQ(info.m_nDpi, model->m_nDpi);
        EXPECT_EQ(info.m_nWidth1, model->m_nWidth1);
        EXPECT_EQ(info.m_nWidth2, model->m_nWidth2);
        EXPECT_EQ(info.m_bFlag, model->m_bFlag);
        if (info.m_strMaker == "QN4") {
            EXPECT_EQ(info.m_nClassCode, 21);
            ++receipts;
        } else {
            EXPECT_EQ(info.m_nClassCode, 11);
            ++labels;
        }
    }
    EXPECT_EQ(receipts, 2);
    EXPECT_EQ(labels, 2);
}

TEST(CustomerTable, ShortAndOddDescriptors) {
    struct Case {
        const char* key;
        const char* descriptor;
        const char* maker;
        const char* pid;
        int classCode, dpi, width1, width2;
        bool flag;
    } cases[] = {
        {"0c01", "abcd,M1,22", "MORVENA", "0c01", 22, 0, 0, 0, false},
        {"X|0c02", "abcd,M2,,203,,576,1", "X", "0c02", -1, 203, -1, 576, true},
        {"0c03", "abcd,M3", "MORVENA", "0c03", -1, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.descriptor);
        CZRKDeviceInfo info;
        CZRKCustomerTable::FillRecord(c.key, c.descriptor, info);
        EXPECT_EQ(info.m_strMaker, XStringA(c.maker));
        EXPECT_EQ(info.m_strPid, XStringA(c.pid));
        EXPECT_EQ(info.m_nClassCode, c.classCode);
        EXPECT_EQ(info.m_nDpi, c.dpi);
        EXPECT_EQ(info.m_nWidth1, c.width1);
        EXPECT_EQ(info.m_nWidth2, c.width2);
        EXPECT_EQ(info.m_bFlag, c.flag);
    }
}

}  // namespace
