// Wi-Fi: one scan runs in the background from the moment the command is created (at start-up); the command
// reports whether it found access points.
//
// The scan thread holds the Wi-Fi mutex for the whole scan. The first execute joins the thread before it
// takes the mutex, so an early command waits for the scan even if the thread has not got the mutex yet; later
// executes find the thread joined. destroy joins it if no execute did.
#include "radio_cmds.h"

#include "agent_log.h"
#include "cmd_reply.h"
#include "input/node_text.h"

#include "handset/platform.h"

#include <fcntl.h>
#include <mutex>

namespace {

constexpr const char *kScanResults = "/data/wifi_test.txt";
constexpr int kRequiredLines = 3; // a header and at least two access points

std::mutex wifi_mutex;
int wifi_first_scan = 1;

struct WifiPriv {
    int result; // 1 = access points found; written and read under the Wi-Fi mutex
    hs::thread_t scan_thread;
    int scan_started;
    int scan_joined;
};

void wifi_test(int mode) {
    LOGE("%s Start", __func__);
    if (mode == 0) {
        hs::system("rm -f /data/wifi_test.txt");
        return;
    }
    if (wifi_first_scan == 1) {
        hs::system("cat  /system/etc/wifi/wpa_supplicant.conf  > /data/misc/wifi/wpa_supplicant.conf");
        hs::system("chmod 644 /data/misc/wifi/wpa_supplicant.conf");
        hs::system("chown system.wifi /data/misc/wifi/wpa_supplicant.conf");
        LOGE("%s:********* rmmod 8189es****************\n", __func__);
        hs::system("rmmod 8189es");
        hs::sleep(1);
        LOGE("%s: insmod 8189es", __func__);
        hs::system("insmod /system/lib/modules/8189es.ko");
        hs::system("sleep 7");
        hs::system("setprop ctl.start wpa_supplicant");
        hs::system("sleep 2");
        hs::system("wpa_cli scan");
        hs::system("sleep 2");
        hs::system("wpa_cli scan_results > /data/wifi_test.txt");
        hs::sleep_ms(200);
        wifi_first_scan = 0;
    } else if (wifi_first_scan == 0) {
        hs::system("wpa_cli scan");
        hs::system("sleep 2");
        hs::system("wpa_cli scan_results > /data/wifi_test.txt");
        hs::sleep_ms(100);
    } else {
        hs::system("rm -f /data/wifi_test.txt");
    }
}

int count_result_lines() {
    int fd = hs::open(kScanResults, O_RDONLY);
    if (fd < 0)
        return 0;
    TextLines lines;
    text_lines_init(&lines, fd);
    char line[1024];
    int count = 0;
    while (count < kRequiredLines && text_lines_next(&lines, line, sizeof(line)))
        ++count;
    hs::close(fd);
    return count;
}

void *wifi_scan_thread(void *arg) {
    WifiPriv *priv = static_cast<WifiPriv *>(arg);
    std::lock_guard<std::mutex> hold(wifi_mutex);
    wifi_test(1);
    int result = count_result_lines() == kRequiredLines ? 1 : 0;
    wifi_test(0);
    priv->result = result;
    return nullptr;
}

void wait_for_scan(WifiPriv *priv) {
    if (priv->scan_started && !priv->scan_joined) {
        hs::thread_join(priv->scan_thread);
        priv->scan_joined = 1;
    }
}

int wifi_cmd_execute(CmdInterface *thiz, Parcel *) {
    WifiPriv *priv = static_cast<WifiPriv *>(thiz->priv);
    wait_for_scan(priv);
    bool passed;
    {
        std::lock_guard<std::mutex> hold(wifi_mutex);
        passed = priv->result == 1;
    }
    cmd_reply_verdict(thiz, passed);
    return 0;
}

void wifi_cmd_destroy(CmdInterface *thiz) {
    wait_for_scan(static_cast<WifiPriv *>(thiz->priv));
    cmd_interface_default_destroy(thiz);
}

} // namespace

void wifi_test_reset_first_scan() {
    std::lock_guard<std::mutex> hold(wifi_mutex);
    wifi_first_scan = 1;
}

CmdInterface *wifi_cmd_create(CmdListener *listener, int id) {
    CmdInterface *thiz = cmd_interface_new(listener, id, wifi_cmd_execute, sizeof(WifiPriv));
    if (thiz == nullptr)
        return nullptr;
    thiz->destroy = wifi_cmd_destroy;
    WifiPriv *priv = static_cast<WifiPriv *>(thiz->priv);
    priv->scan_started = hs::thread_create(&priv->scan_thread, wifi_scan_thread, priv) == 0;
    if (!priv->scan_started)
        LOGE("%s: create scan thread fail", __func__);
    return thiz;
}
