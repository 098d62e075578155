/*
 * Reads and builds SIP messages by searching their text, relying on CRLF line ends. header_values
 * walks the head of a message and header_line takes its first hit, which sip_answer uses to echo a
 * request's headers. auth_param works on one header value that has already been cut out.
 */
#include "sip_text.h"

#include <strings.h>

std::vector<std::string> header_values(const std::string &text, const std::string &name)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos)
            end = text.size();
        // An empty line ends the head, so a body line that looks like a header is not returned.
        if (end == pos)
            break;
        // The length test keeps the colon's index inside this line; the colon keeps "To" from
        // matching a longer name such as "Topic".
        if (end - pos > name.size() && strncasecmp(text.c_str() + pos, name.c_str(), name.size()) == 0 &&
            text[pos + name.size()] == ':') {
            size_t v = pos + name.size() + 1;
            while (v < end && text[v] == ' ')
                ++v;
            out.push_back(text.substr(v, end - v));
        }
        pos = end + 2;
    }
    return out;
}

std::string header_line(const std::string &text, const std::string &name, const std::string &absent)
{
    std::vector<std::string> v = header_values(text, name);
    return v.empty() ? absent : v[0];
}

int count_lines(const std::string &text, const std::string &prefix)
{
    int n = 0;
    size_t pos = 0;
    while ((pos = text.find("\r\n" + prefix, pos)) != std::string::npos) {
        ++n;
        // Steps over the CRLF alone, so that the one ending this line can still start the next
        // match. The body is searched too.
        pos += 2;
    }
    return n;
}

// Without a CRLF find gives npos, and the whole text is returned.
std::string first_line(const std::string &text) { return text.substr(0, text.find("\r\n")); }

std::string body_of(const std::string &text)
{
    size_t p = text.find("\r\n\r\n");
    return p == std::string::npos ? "" : text.substr(p + 4);
}

std::string auth_param(const std::string &header, const std::string &name, const std::string &absent)
{
    size_t p = 0;
    while ((p = header.find(name + "=", p)) != std::string::npos) {
        // A hit counts only where a parameter begins: for "nonce" in `cnonce="a", nonce="b"` the
        // first hit follows a 'c' and is passed over, the second follows a blank.
        if (p == 0 || header[p - 1] == ' ' || header[p - 1] == ',')
            break;
        p += name.size();
    }
    if (p == std::string::npos)
        return absent;
    p += name.size() + 1;
    if (p < header.size() && header[p] == '"') {
        size_t e = header.find('"', p + 1);
        return header.substr(p + 1, e == std::string::npos ? std::string::npos : e - p - 1);
    }
    // An unquoted value ends at a comma, blank or CR: `nc=00000001, qop=auth` gives 00000001.
    size_t e = header.find_first_of(", \r", p);
    return header.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

std::string sip_answer(const std::string &request, int status, const std::string &extra, const std::string &tag,
                       const std::string &body)
{
    const std::string to = header_line(request, "To");
    std::string r = "SIP/2.0 " + std::to_string(status) + " X\r\n";
    r += "Via: " + header_line(request, "Via") + "\r\n";
    r += "From: " + header_line(request, "From") + "\r\n";
    // A To that already carries a tag is echoed unchanged, so a request inside a dialog keeps its
    // tag.
    r += "To: " + to + (!tag.empty() && to.find("tag=") == std::string::npos ? ";tag=" + tag : "") + "\r\n";
    r += "Call-ID: " + header_line(request, "Call-ID") + "\r\n";
    r += "CSeq: " + header_line(request, "CSeq") + "\r\n";
    // extra goes in as it is, so each of its header lines must bring its own CRLF.
    r += extra;
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return r;
}
