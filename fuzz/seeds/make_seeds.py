#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into the seed folders beside
this script: binary ones (DNS answers, GGUF headers, peer frames, relay
protobuf messages, certificate key extensions), tokens that need base64, and
inputs whose first byte picks the reader. Run it again after changing it;
plain JSON and text seeds of other targets are kept by hand."""
import base64
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(here, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# --- DNS answers --------------------------------------------------------
def dns_name(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\x00"


def dns_answer(qtype, answers, rcode=0, truncated=False):
    flags = 0x8180 | rcode | (0x0200 if truncated else 0)
    head = struct.pack(">HHHHHH", 0x1234, flags, 1, len(answers), 0, 0)
    question = dns_name("hub.example.net") + struct.pack(">HH", qtype, 1)
    body = b""
    for rtype, rdata in answers:
        # The owner is a pointer to the question's name at offset 12.
        body += b"\xc0\x0c" + struct.pack(">HHIH", rtype, 1, 300, len(rdata)) + rdata
    return head + question + body


write("dns_answer", "a_two", dns_answer(1, [(1, bytes([127, 0, 0, 1])), (1, bytes([127, 0, 0, 2]))]))
write("dns_answer", "aaaa", dns_answer(28, [(28, bytes(15) + b"\x01")]))
cname = dns_name("edge.example.net")
write("dns_answer", "cname_then_a", dns_answer(1, [(5, cname), (1, bytes([127, 0, 0, 3]))]))
write("dns_answer", "nxdomain", dns_answer(1, [], rcode=3))
write("dns_answer", "truncated_flag", dns_answer(1, [(1, bytes([127, 0, 0, 1]))], truncated=True))
# A pointer that points at itself.
write("dns_answer", "pointer_loop", dns_answer(1, [])[:-4 - len(dns_name("hub.example.net"))] + b"\xc0\x0c\x00\x01\x00\x01")


# --- GGUF headers -------------------------------------------------------
def gguf_str(s):
    b = s.encode() if isinstance(s, str) else s
    return struct.pack("<Q", len(b)) + b


def kv_string(key, value):
    return gguf_str(key) + struct.pack("<I", 8) + gguf_str(value)


def kv_u32(key, value):
    return gguf_str(key) + struct.pack("<II", 4, value)


def kv_string_array(key, items):
    out = gguf_str(key) + struct.pack("<IIQ", 9, 8, len(items))
    for item in items:
        out += gguf_str(item)
    return out


def gguf(kvs, version=3):
    return b"GGUF" + struct.pack("<IQQ", version, 0, len(kvs)) + b"".join(kvs)


tokens = ["<unk>", "<s>", "</s>", "\u0120the", "\u0120a", "hello", "<0x0A>", "\u2581world"]
llama = [
    kv_string("general.architecture", "llama"),
    kv_string("general.name", "tiny"),
    kv_u32("llama.context_length", 4096),
    kv_string("tokenizer.ggml.model", "gpt2"),
    kv_string_array("tokenizer.ggml.tokens", tokens),
    kv_u32("tokenizer.ggml.eos_token_id", 2),
]
for target in ("types_gguf_reader", "types_gguf_vocabulary"):
    write(target, "llama_gpt2", gguf(llama))
    write(target, "sentencepiece", gguf(llama[:3] + [kv_string("tokenizer.ggml.model", "llama"),
                                                     kv_string_array("tokenizer.ggml.tokens", tokens),
                                                     kv_u32("tokenizer.ggml.eos_token_id", 7)]))
    write(target, "version2", gguf(llama[:2], version=2))
    # A string that announces far more bytes than follow.
    write(target, "huge_string", b"GGUF" + struct.pack("<IQQ", 3, 0, 1) + struct.pack("<Q", 1 << 40) + b"key")
    # An array that announces far more elements than follow.
    write(target, "huge_array", b"GGUF" + struct.pack("<IQQ", 3, 0, 1) + gguf_str("tokenizer.ggml.tokens") +
          struct.pack("<IIQ", 9, 8, 1 << 40) + gguf_str("a"))
    # Arrays nested in arrays.
    nested = gguf_str("nested") + struct.pack("<IIQ", 9, 9, 1) + struct.pack("<IQ", 9, 1) + \
        struct.pack("<IQ", 4, 1) + struct.pack("<I", 5)
    write(target, "nested_arrays", b"GGUF" + struct.pack("<IQQ", 3, 0, 1) + nested)


# --- Peer frames (first byte: piece size) -------------------------------
def frame(doc):
    return struct.pack(">I", len(doc)) + doc


hello = b'{"type":"hello","v":1}'
write("transport_frame", "two_frames", b"\x07" + frame(hello) + frame(b'{"type":"ping","n":3}'))
write("transport_frame", "byte_by_byte", b"\x00" + frame(hello))
write("transport_frame", "split_prefix", b"\x02" + frame(hello) + frame(hello)[:3])
write("transport_frame", "zero_length", b"\x10" + struct.pack(">I", 0))
write("transport_frame", "over_limit", b"\x10" + struct.pack(">I", 262145) + b"{}")


# --- Relay protobuf messages --------------------------------------------
def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field_varint(num, n):
    return varint(num << 3) + varint(n)


def field_bytes(num, b):
    return varint((num << 3) | 2) + varint(len(b)) + b


peer_id = bytes([0x00, 0x24, 0x08, 0x01, 0x12, 0x20]) + bytes(range(32))
addr = bytes([0x04, 127, 0, 0, 1, 0x91, 0x02, 0x10, 0x2f])
peer = field_bytes(1, peer_id) + field_bytes(2, addr)
reservation = field_varint(1, 1767225600) + field_bytes(2, addr) + field_bytes(3, b"voucher")
limit = field_varint(1, 120) + field_varint(2, 1 << 17)
write("transport_relay_message", "hop_reserve", field_varint(1, 0))
write("transport_relay_message", "hop_connect", field_varint(1, 1) + field_bytes(2, peer))
write("transport_relay_message", "hop_status_ok",
      field_varint(1, 2) + field_bytes(3, reservation) + field_bytes(4, limit) + field_varint(5, 100))
write("transport_relay_message", "hop_refused", field_varint(1, 2) + field_varint(5, 200))
write("transport_relay_message", "stop_connect", field_varint(1, 0) + field_bytes(2, peer) + field_bytes(3, limit))
write("transport_relay_message", "stop_status", field_varint(1, 1) + field_varint(4, 100))
write("transport_relay_message", "long_varint", b"\xff" * 10 + b"\x01")


# --- The certificate's signed key extension (DER) ------------------------
def der(tag, value):
    n = len(value)
    if n < 0x80:
        length = bytes([n])
    elif n < 0x100:
        length = bytes([0x81, n])
    else:
        length = bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + length + value


ed_key = field_varint(1, 1) + field_bytes(2, bytes(range(32)))
signature = bytes(range(64))
write("transport_signed_key", "ed25519", der(0x30, der(0x04, ed_key) + der(0x04, signature)))
write("transport_signed_key", "public_key_only", ed_key)
write("transport_signed_key", "rsa_type", der(0x30, der(0x04, field_varint(1, 0) + field_bytes(2, b"\x30\x00")) +
                                                   der(0x04, signature)))
write("transport_signed_key", "long_form_length", der(0x30, der(0x04, ed_key) + der(0x04, bytes(200))))
write("transport_signed_key", "trailing_bytes", der(0x30, der(0x04, ed_key) + der(0x04, signature)) + b"\x00")


# --- Inputs whose first byte picks the reader ----------------------------
def picked(target, name, selector, text):
    write(target, name, bytes([selector]) + (text.encode() if isinstance(text, str) else text))


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


peer = "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV"
installation = "3HhGPB6ht33n51YFaocqBtGePb3xqT4VgnjYbd81eeZW"
ticket = ('{"expires_at":"2025-01-01T00:10:00Z","installation_id":"%s","issued_at":"2025-01-01T00:00:00Z",'
          '"nonce":"00112233445566778899aabbccddeeff","peer_id":"%s"}' % (installation, peer))
lease = ('{"audit_epoch":7,"can_consume":true,"can_host":true,"challenge_id":"ch-1",'
         '"expires_at":"2025-01-01T01:00:00Z","installation_id":"%s","issued_at":"2025-01-01T00:00:00Z",'
         '"lease_expires_at":"2025-01-01T01:00:00Z",'
         '"model_profile_id":"cvn1:9372c470eeadd5ecd9c3c74c2b3cb633f8e2f2fad799250a0f70d652b6b825e4",'
         '"nonce":"n-1","peer_id":"%s","slots":4,"verified_capacity":"gpu_mid"}' % (installation, peer))
sig = bytes(range(64))
picked("eligibility_tokens", "ticket", 0, b64url(ticket.encode()) + "." + b64url(sig))
picked("eligibility_tokens", "ticket_wrong_ttl", 0,
       b64url(ticket.replace("00:10:00Z", "00:10:01Z").encode()) + "." + b64url(sig))
picked("eligibility_tokens", "lease_token", 1, b64url(lease.encode()) + "." + b64url(sig))
picked("eligibility_tokens", "lease_token_padded", 1, base64.urlsafe_b64encode(lease.encode()).decode() + "." +
       b64url(sig))
picked("eligibility_tokens", "lease_payload", 2, lease)
picked("eligibility_tokens", "lease_payload_float_slots", 2, lease.replace('"slots":4', '"slots":4.0'))

picked("identity_codecs", "base58", 0, "3HhGPB6ht33n51YFaocqBtGePb3xqT4VgnjYbd81eeZW")
picked("identity_codecs", "base58_leading_ones", 0, "11112")
picked("identity_codecs", "base64", 1, "aGVsbG8gd29ybGQ=")
picked("identity_codecs", "base64_url", 1, "-_-_aGk")
picked("identity_codecs", "peer_id", 2, peer)
picked("identity_codecs", "rfc3339", 3, "2025-01-01T00:10:00Z")
picked("identity_codecs", "rfc3339_offset_fraction", 3, "2024-02-29T23:59:59.123456+05:30")
picked("identity_codecs", "rfc3339_leap_second", 3, "2016-12-31T23:59:60Z")

key_line = base64.b64encode(b"Ed" + bytes(range(8)) + bytes(range(32))).decode()
sig_line = base64.b64encode(b"ED" + bytes(range(8)) + bytes(range(64))).decode()
global_sig = base64.b64encode(bytes(range(64))).decode()
picked("desktop_update_manifest", "manifest", 0,
       '{"notes":["Faster start"],"signature":"c2ln","url":"https://dl.example/corvandel-0.3.0.zip",'
       '"version":"0.3.0"}')
picked("desktop_update_manifest", "manifest_duplicate", 0,
       '{"version":"0.3.0","version":"0.4.0","url":"https://dl.example/x.zip","signature":"s"}')
picked("desktop_update_manifest", "signature", 1,
       "untrusted comment: signature from minisign secret key\n" + sig_line + "\n"
       "trusted comment: timestamp:1767225600\tfile:corvandel-0.3.0.zip\tversion:0.3.0\n" + global_sig + "\n")
picked("desktop_update_manifest", "public_key", 1, "untrusted comment: minisign public key 0706050403020100\n" +
       key_line + "\n")
picked("desktop_update_manifest", "version", 2, "1.2.3-rc.1+build.5")
picked("desktop_update_manifest", "version_leading_zero", 2, "01.2.3")
picked("desktop_update_manifest", "config", 3,
       '{"allow_content_carriage":false,"allow_swarm_pairing":true,"assistant_enabled":false,'
       '"preset":"balanced","tracker":"https://hub.example.net"}')
picked("desktop_update_manifest", "config_blank_tracker", 3, '{"tracker":"  "}')

# The first byte splits the body in two pieces.
picked("node_cloud_stream", "two_deltas", 17,
       'data: {"choices":[{"delta":{"content":"Hel"},"index":0}]}\n\n'
       'data: {"choices":[{"delta":{"content":"lo"},"finish_reason":"stop","index":0}]}\n\n'
       'data: [DONE]\n\n')
picked("node_cloud_stream", "crlf_and_comment", 3,
       ': keep-alive\r\n\r\ndata: {"choices":[{"delta":{"role":"assistant"},"index":0}]}\r\n\r\n'
       'event: error\r\ndata: {"error":{"message":"rate limited"}}\r\n\r\n')
picked("node_cloud_stream", "multi_line_data", 40,
       'data: {"choices":\ndata: [{"delta":{"content":"x"}}]}\n\ndata: [DONE]\n\n')

picked("runtime_stream_chunk", "two_chunks", 30,
       'data: {"content":"hi","stop":false,"completion_probabilities":[{"id":7,"token":"hi","bytes":[104,105],'
       '"logprob":-0.1}]}\n\n'
       'data: {"content":"","stop":true,"stop_type":"eos","timings":{"predicted_n":2,"predicted_ms":10.5,'
       '"prompt_n":3,"prompt_ms":4.0}}\n\n')
picked("runtime_stream_chunk", "error_event", 5, 'error: {"code":500,"message":"slot unavailable"}\n\n')
write("runtime_stream_chunk", "completion_answer",
      b'{"content":"Hello","stop":true,"tokens_predicted":1,"tokens_evaluated":4,"stop_type":"limit"}')
write("runtime_stream_chunk", "models_answer",
      b'{"object":"list","data":[{"id":"model.gguf","object":"model","meta":{"n_ctx_train":4096}}]}')
write("runtime_stream_chunk", "tokenize_answer", b'{"tokens":[{"id":1,"piece":"<s>"},{"id":7,"piece":[104,105]}]}')
