#pragma once
// The label printer's view of the model table: the record of a model name a printer reported.

#include "XString.h"

class CZRKDeviceInfo;

// The model table's record for a name (a model name, ignoring case, or a product id), or null.
const CZRKDeviceInfo* FindLabelModel(const XStringA& name);
// The record's class code (tens digit 1: a label printer).
int LabelModelClassCode(const CZRKDeviceInfo& model);
