/*
 * Both calls ignore their arguments and report no device found and nothing switched.
 */
#include "DevManHelper.h"

int CDevManHelper::getUsage(const XStringW&) { return DEVICE_USAGE_NOT_FOUND; }

int CDevManHelper::setUsage(const XStringW&, bool) { return 0; }
