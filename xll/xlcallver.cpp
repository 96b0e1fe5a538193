// The module's own forwarder to the host's interface version.
#include "platform/export.h"
#include "platform/xlcall.h"

XLL_EXPORT_AT0(int, xll_forward_XLCallVer, "_XLCallVer")
{
    return XLCallVer();
}
