#include "handset/platform.h"

#include <cstdlib>

namespace hs {

namespace {
Backend *g_backend = nullptr;
thread_local Backend *t_backend = nullptr;
} // namespace

Backend &backend() {
    if (t_backend != nullptr)
        return *t_backend;
    if (g_backend == nullptr) {
        const char *root = std::getenv("TESTAGENT_ROOT");
        g_backend = (root != nullptr && root[0] != '\0') ? host_backend(root) : device_backend();
    }
    return *g_backend;
}

void set_backend(Backend *b) {
    g_backend = b;
}
void set_thread_backend(Backend *b) {
    t_backend = b;
}

} // namespace hs

int property_get(const char *key, char *value, const char *default_value) {
    return hs::backend().property_get(key, value, default_value);
}

int property_set(const char *key, const char *value) {
    return hs::backend().property_set(key, value);
}

int property_list(void (*propfn)(const char *key, const char *value, void *cookie), void *cookie) {
    return hs::backend().property_list(propfn, cookie);
}

int engapi_open(int channel) {
    return hs::backend().engapi_open(channel);
}
int engapi_write(int handle, const char *data, int length) {
    return hs::backend().engapi_write(handle, data, length);
}
int engapi_read(int handle, char *buf, int size) {
    return hs::backend().engapi_read(handle, buf, size);
}
void engapi_close(int handle) {
    hs::backend().engapi_close(handle);
}
