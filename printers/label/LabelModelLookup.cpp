/*
 * Finds a reported model's record in the device table, and that record's class code.
 */
#include "LabelModelLookup.h"

#include "Ports.h"

const CZRKDeviceInfo* FindLabelModel(const XStringA& name) {
    return CZRKDeviceTable::GetInstance().Find(name);
}

int LabelModelClassCode(const CZRKDeviceInfo& model) { return model.m_nClassCode; }
