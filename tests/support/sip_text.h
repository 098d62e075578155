// SIP message texts as the tests read and write them on the wire.
#ifndef GW_SIP_TEXT_H
#define GW_SIP_TEXT_H

#include <string>
#include <vector>

// Every value of the header lines "Name: value" in the head of a message
// text, in order; names compare without regard to case and the blanks
// before a value are dropped (the printer pads Content-Length).
std::vector<std::string> header_values(const std::string &text, const std::string &name);
// The first of them, or absent when there is none.
std::string header_line(const std::string &text, const std::string &name, const std::string &absent = "");
// How many lines after the first begin with prefix.
int count_lines(const std::string &text, const std::string &prefix);
std::string first_line(const std::string &text);
// What follows the blank line, "" without one.
std::string body_of(const std::string &text);
// A parameter of an authentication header value such as `nonce="x"` or
// `nc=00000001`, without its quotes; absent when it has none.
std::string auth_param(const std::string &header, const std::string &name, const std::string &absent = "<absent>");
// A response to a request text: its Via, From, To (with tag when the To
// has none and tag is not ""), Call-ID and CSeq, then extra header lines
// and the body.
std::string sip_answer(const std::string &request, int status, const std::string &extra = "",
                       const std::string &tag = "srv1", const std::string &body = "");

#endif
