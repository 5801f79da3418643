#include "cmd_interface.h"

#include "agent_log.h"

#include <cstdlib>

CmdInterface *cmd_interface_new(CmdListener *listener, int id, int (*execute)(CmdInterface *, Parcel *),
                                size_t priv_size) {
    CmdInterface *thiz = static_cast<CmdInterface *>(std::calloc(1, sizeof(CmdInterface) + priv_size));
    if (thiz == NULL)
        return NULL;
    thiz->execute = execute;
    thiz->destroy = cmd_interface_default_destroy;
    thiz->id = id;
    thiz->listener = listener;
    thiz->priv = priv_size > 0 ? static_cast<void *>(thiz + 1) : NULL;
    return thiz;
}

void cmd_interface_default_destroy(CmdInterface *thiz) {
    std::free(thiz);
}

int cmd_interface_get_cmd(CmdInterface *thiz) {
    return_val_if_fail(thiz != NULL, -1);
    return thiz->id;
}

int cmd_interface_execute(CmdInterface *thiz, Parcel *parcel) {
    return_val_if_fail(thiz != NULL, -1);
    return thiz->execute(thiz, parcel);
}
