// The address book cache as the program reads it after opening and unpacking: any bytes, made
// valid UTF-8 first.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libs/vqz_common/config/address_book.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)vqz_common::config::parse_ab(vqz_common::config::utf8_lossy(bytes));
  return 0;
}
