#include "command_table.h"

namespace {

int reserved_cmd_execute(CmdInterface *thiz, Parcel *) {
    cmd_reply_once(thiz, AUTOTEST_RET_OK);
    return 0;
}

} // namespace

CmdInterface *reserved_cmd_create(CmdListener *listener, int id) {
    return cmd_interface_new(listener, id, reserved_cmd_execute, 0);
}

CmdInterface *reserved_cmd_0d_create(CmdListener *listener) { return reserved_cmd_create(listener, 0x0D); }
CmdInterface *reserved_cmd_12_create(CmdListener *listener) { return reserved_cmd_create(listener, 0x12); }
CmdInterface *reserved_cmd_13_create(CmdListener *listener) { return reserved_cmd_create(listener, 0x13); }
