// The job receipt's value form from arbitrary JSON: the reader never
// crashes, and a receipt it accepts writes to a value that reads back as the
// same receipt.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cvn/types/json_reader.hpp"
#include "cvn/types/receipt_v2.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = cvn::parse_json(text);
  if (!value) return 0;
  auto receipt = cvn::decode_receipt_v2(*value);
  if (!receipt) return 0;
  auto again = cvn::decode_receipt_v2(cvn::receipt_v2_to_value(*receipt));
  if (!again || !(*again == *receipt)) std::abort();
  (void)cvn::to_job_receipt(*receipt);
  return 0;
}
