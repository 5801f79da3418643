// Cameras: the handset's camera test program tests one camera and leaves a marker file when it passed.
#include "peripheral_cmds.h"

#include "agent_log.h"
#include "cmd_reply.h"

#include "handset/platform.h"

namespace {

constexpr const char *kCameraMarker = "/data/cam_auto_ok.tmp";

struct CameraPriv {
    int camera; // 0 or 1
};

int camera_cmd_execute(CmdInterface *thiz, Parcel *) {
    int camera = static_cast<CameraPriv *>(thiz->priv)->camera;
    hs::system(camera == 0 ? "/system/bin/camera_test_auto 0" : "/system/bin/camera_test_auto 1");
    struct stat st;
    bool passed = hs::stat(kCameraMarker, &st) == 0;
    if (passed) {
        LOGE("cam %d test ok", camera);
        hs::system("rm  /data/cam_auto_ok.tmp");
    }
    cmd_reply_verdict(thiz, passed);
    return 0;
}

CmdInterface *camera_cmd_create(CmdListener *listener, int id, int camera) {
    CmdInterface *thiz = cmd_interface_new(listener, id, camera_cmd_execute, sizeof(CameraPriv));
    if (thiz != nullptr)
        static_cast<CameraPriv *>(thiz->priv)->camera = camera;
    return thiz;
}

} // namespace

CmdInterface *camera0_cmd_create(CmdListener *listener, int id) {
    return camera_cmd_create(listener, id, 0);
}
CmdInterface *camera1_cmd_create(CmdListener *listener, int id) {
    return camera_cmd_create(listener, id, 1);
}
