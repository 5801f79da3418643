#include "agent_rows.h"

#include "autobit.h"
#include "parcel.h"
#include "partition_backends.h"
#include "run_bits.h"

#include <cstdio>
#include <vector>

namespace bench {
namespace {

const uint8_t kPayload[32] = {'b', 'e', 'n', 'c', 'h'};

void codec_rows(std::vector<Row> &rows, const Size &size) {
    Row encode = measure("agent", "frame encode (32-byte payload)", 0, size.min_s, [](uint64_t n) {
        Parcel *p = parcel_create();
        for (uint64_t i = 0; i < n; ++i) {
            parcel_set_main_cmd(p, 0x01);
            parcel_set_sub_cmd(p, uint8_t(i & 0x1F));
            parcel_set_content(p, kPayload, sizeof kPayload);
            uint8_t *buf = nullptr;
            asm volatile("" : : "r"(parcel_get_buf(p, &buf)), "r"(buf) : "memory");
        }
        parcel_destroy(p);
    });
    encode.note = "frames/s = 1e6 / wall us/op";
    rows.push_back(encode);

    std::vector<uint8_t> frame;
    {
        Parcel *p = parcel_create();
        parcel_set_main_cmd(p, 0x01);
        parcel_set_sub_cmd(p, 0x05);
        parcel_set_content(p, kPayload, sizeof kPayload);
        uint8_t *buf = nullptr;
        int n = parcel_get_buf(p, &buf);
        frame.assign(buf, buf + n);
        parcel_destroy(p);
    }
    Row decode = measure("agent", "frame decode (32-byte payload)", 0, size.min_s, [&](uint64_t n) {
        Parcel *p = parcel_create();
        for (uint64_t i = 0; i < n; ++i) {
            asm volatile("" : : "r"(parcel_set_buf(p, frame.data(), frame.size())) : "memory");
        }
        parcel_destroy(p);
    });
    decode.note = "frames/s = 1e6 / wall us/op";
    rows.push_back(decode);
}

// On the host image: real files and fsync, the settling pauses counted instead of slept.
void record_rows(std::vector<Row> &rows, const Size &size) {
    auto partition = make_partition_bench(BenchKind::host_image);
    partition->make_partition(0xFF);
    autobit_first_init();
    Row row =
        measure("agent", "result record update, pauses out (host image file)", 0, size.min_s, [](uint64_t n) {
            for (uint64_t i = 0; i < n; ++i) {
                recv_bits |= 1u << (i % 20);
                pass_bits |= 1u << (i % 20);
                autobit_update();
            }
        });
    int64_t before = partition->slept_ms();
    autobit_update();
    char note[96];
    std::snprintf(note, sizeof note, "mandated pause taken out: %lld ms per update",
                  static_cast<long long>(partition->slept_ms() - before));
    row.note = note;
    rows.push_back(row);
    autobit_reset_process_state();
}

} // namespace

void add_agent_rows(std::vector<Row> &rows, const Size &size) {
    codec_rows(rows, size);
    record_rows(rows, size);
}

} // namespace bench
