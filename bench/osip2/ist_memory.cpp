// Anonymous memory of the process around bursts of 1,000 INVITE server
// transactions (a scanner's INVITEs, as a SIPp scenario sends them): idle,
// with them alive, and after they are all freed, with and without handing
// the C library's free memory back (malloc_trim).
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "anon_memory.h"
#include "osip2.h"

namespace {

std::string invite(int i)
{
    const std::string n = std::to_string(i);
    const std::string sdp = "v=0\r\no=user1 53655765 2353687637 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\n"
                            "t=0 0\r\nm=audio 6000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    std::string s = "INVITE sip:100@127.0.0.1 SIP/2.0\r\n";
    s += "Via: SIP/2.0/UDP 127.0.0.2:5061;branch=z9hG4bK-" + n + "\r\n";
    s += "From: sipp <sip:sipp@127.0.0.2:5061>;tag=" + n + "\r\n";
    s += "To: <sip:100@127.0.0.1>\r\n";
    s += "Call-ID: " + n + "-scan@127.0.0.2\r\n";
    s += "CSeq: 1 INVITE\r\nContact: <sip:sipp@127.0.0.2:5061>\r\nMax-Forwards: 70\r\n";
    s += "Subject: Performance Test\r\nContent-Type: application/sdp\r\n";
    s += "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    return s;
}

} // namespace

int main()
{
    osip_t *osip = nullptr;
    if (osip_init(&osip) != 0)
        return 1;
    const long idle = anon_kb();
    for (int round = 0; round < 4; round++) {
        const bool trim = round >= 2;
        for (int i = 0; i < 1000; i++) {
            osip_event_t *evt = osip_parse(invite(round * 1000 + i).c_str());
            osip_transaction_t *tr = osip_create_transaction(osip, evt);
            osip_transaction_add_event(tr, evt);
        }
        osip_ist_execute(osip);
        const long live = anon_kb();
        osip_list_t *li = osip->osip_ist_transactions;
        while (osip_list_size(li) > 0) {
            osip_transaction_t *tr = static_cast<osip_transaction_t *>(osip_list_get(li, 0));
            osip_remove_transaction(osip, tr);
            osip_transaction_free2(tr);
        }
        if (trim)
            malloc_trim(0);
        printf("burst %d: idle %ld kB, 1000 alive %ld kB (%.1f kB each), all freed %ld kB%s\n", round + 1, idle, live,
               (live - idle) / 1000.0, anon_kb(), trim ? " after malloc_trim" : "");
    }
    osip_release(osip);
    return 0;
}
