#include "audio_cmds.h"
#include "tone_image.h"

#include "agent_log.h"

#include "handset/platform.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

// A tone file is written once per handset and kept across runs. A file left incomplete by a failed write
// would be kept too, and the player would fail on it at every start; so an incomplete file is removed, and
// the next start writes it again.
void ring_test_create_wav(const char *path, size_t size) {
    if (hs::access(path, F_OK) == 0)
        return;
    tone_file_write(path, size);
}

void tone_file_write(const char *path, size_t size) {
    int fd = hs::open(path, O_CREAT | O_RDWR | O_TRUNC, 0644);
    if (fd < 0) {
        LOGE("%s: open %s fail", "ring_test_create_wav", path);
        return;
    }
    uint8_t *image = static_cast<uint8_t *>(std::malloc(size));
    size_t done = 0;
    if (image != NULL) {
        tone_image_fill(image, size);
        while (done < size) {
            ssize_t n = hs::write(fd, image + done, size - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        std::free(image);
    }
    bool complete = done == size;
    if (!complete)
        LOGE("%s: fwrite wav data fail", "ring_test_create_wav");
    hs::fsync(fd);
    hs::close(fd);
    if (!complete)
        hs::unlink(path);
}
