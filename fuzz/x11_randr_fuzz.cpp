// The RandR monitor reply walk over whatever an X server may send: any bytes as a whole reply,
// and the same bytes framed as a reply whose counts agree with them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libs/pixora/src/common/randr_monitors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using pixora::common::parse_randr_monitors;
  auto raw = parse_randr_monitors({data, size});
  if (raw && 32 + raw->size() * 24 > size) std::abort();  // more monitors than bytes

  // Monitor records made from the input, each with a small output list, behind a head that
  // counts them: the walk must find every one, in order.
  std::vector<std::uint8_t> reply(32, 0);
  std::uint32_t count = 0;
  std::vector<std::int16_t> xs;
  for (std::size_t at = 0; at + 24 <= size && count < 4096; at += 24) {
    std::uint8_t record[24];
    std::memcpy(record, data + at, 24);
    const std::uint16_t outputs = record[6] % 4;
    std::memcpy(record + 6, &outputs, 2);
    reply.insert(reply.end(), record, record + 24);
    reply.insert(reply.end(), std::size_t{outputs} * 4, 0xEE);
    std::int16_t x;
    std::memcpy(&x, record + 8, 2);
    xs.push_back(x);
    ++count;
  }
  std::memcpy(reply.data() + 12, &count, 4);
  auto framed = parse_randr_monitors(reply);
  if (!framed || framed->size() != count) std::abort();
  for (std::uint32_t i = 0; i < count; ++i)
    if ((*framed)[i].x != xs[i]) std::abort();
  // The same reply cut short anywhere inside its last monitor is refused.
  if (count > 0 && parse_randr_monitors({reply.data(), reply.size() - 1})) std::abort();
  return 0;
}
