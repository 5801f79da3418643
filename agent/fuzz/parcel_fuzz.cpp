// Any bytes the station line can carry, parsed as a received block: the codec must stay inside the block and keep
// its record consistent, whatever the bytes say.
#include "fake_platform.h"
#include "parcel.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static hs::fake::FakePlatform *fake = [] {
        auto *f = new hs::fake::FakePlatform();
        hs::set_backend(f);
        return f;
    }();
    (void)fake;
    // A copy of exactly `size` bytes, so the sanitizer sees any read past the block.
    uint8_t *block = static_cast<uint8_t *>(std::malloc(size > 0 ? size : 1));
    if (size > 0)
        std::memcpy(block, data, size);
    Parcel *p = parcel_create();
    if (parcel_set_buf(p, block, size) == PARCEL_OK) {
        uint8_t *buf = nullptr;
        int n = parcel_get_buf(p, &buf);
        if (n != p->len + 2 || buf[0] != 0x7E || buf[n - 1] != 0x7E || (buf[5] | (buf[6] << 8)) != p->len)
            std::abort();
        if (p->len > 8 && std::memcmp(p->content, buf + 9, p->len - 8u) != 0)
            std::abort();
        // Replying with what arrived must give the same frame back.
        Parcel *echo = parcel_create();
        parcel_set_main_cmd(echo, p->main_cmd);
        parcel_set_sub_cmd(echo, p->sub_cmd);
        parcel_set_content(echo, p->content, p->len - 8u);
        uint8_t *ebuf = nullptr;
        int en = parcel_get_buf(echo, &ebuf);
        if (en != n || std::memcmp(ebuf + 7, buf + 7, static_cast<size_t>(n - 7)) != 0)
            std::abort();
        parcel_destroy(echo);
    }
    parcel_destroy(p);
    std::free(block);
    return 0;
}
