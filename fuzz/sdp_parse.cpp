// SDP parser: whatever parses prints, the printed text parses again to the
// same text, and a copy prints the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sdp_message.h"

namespace {

std::string print_or_die(sdp_message *s) {
  char *text = nullptr;
  if (sdp_message_to_str(s, &text) != 0 || text == nullptr) abort();
  std::string out(text);
  free(text);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);  // NUL-terminated copy
  sdp_message *sdp = nullptr;
  if (sdp_message_init(&sdp) != 0) return 0;
  if (sdp_message_parse(sdp, text.c_str()) != 0) {
    sdp_message_free(sdp);
    return 0;
  }
  std::string first = print_or_die(sdp);

  sdp_message *again = nullptr;
  if (sdp_message_init(&again) != 0) abort();
  if (sdp_message_parse(again, first.c_str()) != 0) abort();
  if (print_or_die(again) != first) abort();

  sdp_message *copy = nullptr;
  if (sdp_message_clone(sdp, &copy) != 0) abort();
  if (print_or_die(copy) != first) abort();

  sdp_message_free(copy);
  sdp_message_free(again);
  sdp_message_free(sdp);
  return 0;
}
