// Replies of the media gateway: frames from a stream and the records inside.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mgproto.h"
#include "mgrec.h"

namespace {

// Decodes a reply payload as the client would, and encodes what was read.
void decode_reply(const uint8_t *p, int len)
{
    if (len < 1)
        return;
    uint8_t out[4096];
    switch (p[0] % 4) {
    case 0: {
        media_gateway_info m{};
        m.device_count = MG_MAX_DEVICES;
        if (decode_media_gateway_info(p + 1, len - 1, &m) >= 0)
            encode_media_gateway_info(&m, out, sizeof out);
        media_gateway_info_free(&m);
        break;
    }
    case 1: {
        channel_info c{};
        if (decode_channel_info(p + 1, len - 1, &c) >= 0)
            encode_channel_info(&c, out, sizeof out);
        channel_info_free(&c);
        break;
    }
    case 2: {
        device_info d{};
        d.format_count = p[0] >> 4;
        if (decode_device_info(p + 1, len - 1, &d) >= 0)
            encode_device_info(&d, out, sizeof out);
        device_info_free(&d);
        break;
    }
    default: {
        media_fmt f{};
        if (decode_media_fmt(p + 1, len - 1, &f) >= 0)
            encode_media_fmt(&f, out, sizeof out);
        media_fmt_free(&f);
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        mgcli_set_timeout(50);
        return true;
    }();
    (void)once;
    if (size < 1)
        return 0;
    // An exact-size heap copy so that a read past the end is seen.
    uint8_t *buf = static_cast<uint8_t *>(malloc(size));
    memcpy(buf, data, size);
    if (buf[0] & 0x80) {
        decode_reply(buf + 1, (int)size - 1);
    } else if (size <= 8192) {
        // The bytes as a stream of frames, read with a small capacity.
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            send(sv[0], buf + 1, size - 1, MSG_NOSIGNAL);
            shutdown(sv[0], SHUT_WR);
            int cap = 1 + (buf[0] & 0x7f) * 8;
            uint8_t *reply = static_cast<uint8_t *>(malloc((size_t)cap));
            int n;
            while ((n = mgcli_recv_packet(sv[1], reply, cap)) >= 0)
                decode_reply(reply, n);
            free(reply);
            close(sv[0]);
            close(sv[1]);
        }
    }
    free(buf);
    return 0;
}
