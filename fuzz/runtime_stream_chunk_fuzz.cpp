// Server-sent event framing and chunk reading of the streamed decode, and the
// engine answer records, on arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cvn/runtime/engine_records.hpp"
#include "cvn/runtime/stream_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  static const cvn::runtime::token_vocabulary vocab = [] {
    cvn::runtime::token_vocabulary v;
    v.eos_token_id = 2;
    v.token_ids["a"] = 5;
    v.token_ids["hi"] = 7;
    return v;
  }();

  cvn::runtime::decode_stream_state state;
  state.max_tokens = 8;
  state.eos = vocab.eos_token_id;
  cvn::runtime::throughput_record throughput;
  cvn::runtime::sse_event_buffer events;
  // The first byte picks where the body is split into two pieces.
  const std::size_t split = size == 0 ? 0 : static_cast<std::uint8_t>(in[0]) % size;
  for (const auto piece : {in.substr(0, split), in.substr(split)}) {
    events.append(piece);
    while (auto e = events.next_event()) {
      auto outcome = cvn::runtime::parse_stream_chunk(state, *e, size % 2 ? &vocab : nullptr, throughput);
      if (outcome.end_marker) break;
    }
  }
  (void)cvn::runtime::read_completions_response(in);
  (void)cvn::runtime::read_models_response(in);
  (void)cvn::runtime::read_tokenize_response(in);
  return 0;
}
