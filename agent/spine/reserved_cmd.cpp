#include "command_table.h"

#include "cmd_reply.h"

namespace {

int reserved_cmd_execute(CmdInterface *thiz, Parcel *) {
    cmd_reply_once(thiz, AUTOTEST_RET_OK);
    return 0;
}

} // namespace

CmdInterface *reserved_cmd_create(CmdListener *listener, int id) {
    return cmd_interface_new(listener, id, reserved_cmd_execute, 0);
}
